#!/usr/bin/env python3
"""Fault run: the children the daemon waits for hang or die. Covered: the decoders (sox,
mpg123, ogg123) dying in the middle of a track and hanging, the mail program dying and
hanging, and a cdrecord that falls silent while it writes (Kivsim's `fault DRIVE hang`).

Each tool is a stand-in script (named by soxPath, mpg123Path and ogg123Path; `mail` first on
the daemon's PATH) that runs the real program until the run gives it a mode in a file beside
it: "hang" starts a helper in its process group and waits for ever without reading or
writing, "die" reads a little, writes a little and kills itself with SIGKILL. The decoder
limit is shortened to 2 s and cdrecord's silence limit to 3 s (KivserverTimeLimits); the mail
program has the daemon's fixed 60 s.

Checked: every upload with a failing decoder ends with "ERR unexpected end of converter"
within its bound and the next track of the same connection is stored; a hung tool's helper
does not outlive it; a failed mail gives the client its error and leaves no account behind;
a silent cdrecord ends its burn with "ERR cdrecord timeout", also when its client has gone
away, and the writer burns again; a cdrecord that hangs while it blanks is ended by the
client's cancel ("ERR blanking cancelled") and by the client going away; the daemon serves throughout, and at the end has no child
left and no more descriptors than before.

  fault/hung-tools.py
"""

import os
import stat
import subprocess
import sys
import threading
import time

import faultlib
from faultlib import check, final_line

DECODER_LIMIT = 2
CDRECORD_SILENCE = 3
MAIL_LIMIT = 60  # the daemon's own, not shortened

WAV_HEADER = (b"RIFF" + (36 + 176400).to_bytes(4, "little") + b"WAVEfmt " +
              (16).to_bytes(4, "little") + (1).to_bytes(2, "little") + (2).to_bytes(2, "little") +
              (44100).to_bytes(4, "little") + (176400).to_bytes(4, "little") +
              (4).to_bytes(2, "little") + (16).to_bytes(2, "little") + b"data" +
              (176400).to_bytes(4, "little"))


class StandIn:
    """A script in place of a tool: the real program unless its mode file says otherwise."""

    def __init__(self, folder, name, real, die, hang_reads=False):
        self.path = os.path.join(folder, name)
        self.mode_file = self.path + ".mode"
        self.helper_file = self.path + ".helper"
        # The helper is the process group's second member: killing only the script would
        # leave it running.
        hang = (f"sleep 3600 & echo $! > {self.helper_file}.new && "
                f"mv {self.helper_file}.new {self.helper_file}; wait")
        if hang_reads:
            hang = "cat > /dev/null; " + hang
        with open(self.path, "w") as f:
            f.write(f'#!/bin/sh\ncase "$(cat {self.mode_file} 2>/dev/null)" in\n'
                    f"  hang) {hang} ;;\n  die) {die} ;;\nesac\n"
                    f'exec {real} "$@"\n')
        os.chmod(self.path, os.stat(self.path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        self.set(None)

    def set(self, mode):
        if os.path.exists(self.helper_file):
            os.unlink(self.helper_file)
        if mode is None:
            if os.path.exists(self.mode_file):
                os.unlink(self.mode_file)
        else:
            with open(self.mode_file, "w") as f:
                f.write(mode + "\n")

    def helper_gone(self, within=10):
        """Whether the helper of a hung run has ended (or never started)."""
        try:
            pid = int(open(self.helper_file).read())
        except (OSError, ValueError):
            return False, "no helper was started"
        until = time.time() + within
        while time.time() < until:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        return True, f"helper {pid} ended"
            except OSError:
                return True, f"helper {pid} ended"
            time.sleep(0.1)
        return False, f"helper {pid} still runs"


def timed(action):
    start = time.time()
    try:
        reply = action()
    except (OSError, RuntimeError) as e:
        reply = "no reply: " + str(e)
    return reply, time.time() - start


def encode(work, tool, *args):
    subprocess.run([tool, *args], cwd=work, check=True, capture_output=True)


def main():
    faultlib.require_build()
    first = faultlib.Daemon(writers=1)
    work = first.work
    tools = os.path.join(work, "tools")
    os.makedirs(tools)
    # A decoder that dies has taken some input and given some output first: mid-track.
    die = "head -c 65536 > /dev/null; head -c 8192 /dev/zero; kill -9 $$"
    sox = StandIn(tools, "sox", "/usr/bin/sox", die)
    mpg123 = StandIn(tools, "mpg123", "/usr/bin/mpg123", die)
    ogg123 = StandIn(tools, "ogg123", "/usr/bin/ogg123", die)
    mail = StandIn(tools, "mail", "/usr/bin/mail", "head -c 10 > /dev/null; kill -9 $$",
                   hang_reads=True)
    limits = f"converterIdle={DECODER_LIMIT},cdrecordSilence={CDRECORD_SILENCE}"
    daemon = faultlib.Daemon(
        work=work,
        env={"KivserverTimeLimits": limits, "PATH": tools + ":" + os.environ["PATH"]},
        extra_config=f"soxPath = {sox.path}\nmpg123Path = {mpg123.path}\n"
                     f"ogg123Path = {ogg123.path}\nejectOnReservation = off\n")
    try:
        # Real tracks of every kind for the uploads that must work.
        wav = WAV_HEADER + bytes(range(256)) * 689 + b"\0" * 16
        with open(os.path.join(work, "a.wav"), "wb") as f:
            f.write(wav)
        encode(work, "/usr/bin/lame", "--quiet", "-b", "128", "a.wav", "a.mp3")
        encode(work, "/usr/bin/oggenc", "-Q", "-o", "a.ogg", "a.wav")
        tracks = {kind: open(os.path.join(work, "a." + kind), "rb").read()
                  for kind in ("wav", "mp3", "ogg")}
        # The disc stays in the tray at the reservation; the loader puts in the next one.
        daemon.kivsim("insert", "1", "CD-R")
        daemon.kivsim("auto", "1", "CD-R")
        daemon.start()
        pid = daemon.proc.pid
        time.sleep(1)
        fds0 = faultlib.fd_count(pid)

        s = daemon.session()
        s.settimeout(120)

        def put_track(kind, data):
            s.sendall(f"putTrack {kind} {len(data)}\n".encode() + data)
            return final_line(s)

        # More than the pipe to the decoder holds, so that the server is still sending.
        noise = os.urandom(2_000_000)
        for kind, tool, modes in (("wav", sox, ("die",)), ("mp3", mpg123, ("die", "hang")),
                                  ("ogg", ogg123, ("die", "hang"))):
            name = os.path.basename(tool.path)
            for mode in modes:
                tool.set(mode)
                bound = 20 if mode == "die" else DECODER_LIMIT + 20
                reply, took = timed(lambda: put_track(kind, noise))
                check(reply == "ERR unexpected end of converter" and took < bound,
                      f"{name} that {'dies' if mode == 'die' else 'hangs'} mid-track: {reply!r} "
                      f"after {took:.1f} s (bound {bound} s)")
                if mode == "hang":
                    gone, what = tool.helper_gone()
                    check(gone, f"{name} that hangs is killed with its process group: {what}")
                tool.set(None)
                reply, _ = timed(lambda: put_track(kind, tracks[kind]))
                check(reply == "OK file stored", f"the next {kind} track is stored: {reply!r}")
                # The reply comes while the track's decoder may still be a stand-in that has
                # not yet read its mode: the next mode waits until it runs the real program.
                check(stand_ins_decided(pid), f"the {kind} track's decoder is the real one")
        s.close()
        kills = open(os.path.join(work, "daemon.out"), errors="replace").read().count(
            "AudioToWAV: ")
        check(kills == 2, f"only the two hanging decoders were killed: {kills} killed")

        def new_account(user):
            c = daemon.connect(timeout=MAIL_LIMIT + 60)
            c.sendall(f"KivP\r\nnewAccount {user} {user}@example.org\n".encode())
            final_line(c)
            reply = final_line(c)
            c.close()
            return reply

        accounts = os.path.join(work, "accounts")
        for mode, bound in (("die", 20), ("hang", MAIL_LIMIT + 30)):
            user = "bob" + mode
            mail.set(mode)
            served = []
            if mode == "hang":
                # The hanging mail holds its connection only.
                watcher = threading.Timer(5, lambda: served.append(daemon.greets()))
                watcher.start()
            reply, took = timed(lambda: new_account(user))
            want = f"ERR Sending an eMail to {user}@example.org failed."
            low = MAIL_LIMIT - 1 if mode == "hang" else 0
            check(reply == want and low <= took < bound,
                  f"a mail program that {'dies' if mode == 'die' else 'hangs'}: {reply!r} after "
                  f"{took:.1f} s (bound {low}-{bound} s)")
            held = os.path.exists(accounts) and f"\n{user}:" in "\n" + open(accounts).read()
            check(not held, f"no account {user} is left behind")
            if mode == "hang":
                watcher.join()
                check(served == [True], "another client is greeted while the mail hangs")
                gone, what = mail.helper_gone()
                check(gone, f"the hanging mail is killed with its process group: {what}")
            mail.set(None)

        # The only writer of the bay is drive 1: the fault is on the drive the burn takes.
        def burn(session):
            session.sendall(b"burnSession\n")
            return final_line(session)

        def faulted_burn():
            s = daemon.session()
            s.settimeout(CDRECORD_SILENCE + 120)
            s.sendall(b"putFile a.bin 100000 0644 0\n" + b"a" * 100000)
            final_line(s)
            daemon.kivsim("fault", "1", "hang")
            return s

        s = faulted_burn()
        reply, took = timed(lambda: burn(s))
        bound = CDRECORD_SILENCE + 60
        check(reply == "ERR cdrecord timeout" and took < bound,
              f"a cdrecord that falls silent ends the burn: {reply!r} after {took:.1f} s "
              f"(bound {bound} s)")
        check("fault=none" in drive_status(daemon) and not cdrecords(pid),
              "the burn met the fault of its drive, and the hung cdrecord is gone")
        reply, _ = timed(lambda: burn(s))
        check(reply == "OK cdrecord success", f"the writer burns again afterwards: {reply!r}")
        s.close()

        # The same with nobody left to tell: the writer comes back by the silence limit alone.
        s = faulted_burn()
        s.sendall(b"burnSession\n")
        hung = wait_until(lambda: cdrecords(pid) and "fault=none" in drive_status(daemon), 60)
        s.close()
        took = wait_until(lambda: not cdrecords(pid), CDRECORD_SILENCE + 60)
        check(hung is not None and took is not None,
              f"a silent cdrecord whose client has gone is ended "
              f"{'after %.1f s' % took if took is not None else 'never'}"
              f"{'' if hung is not None else ' (it never ran)'}")
        s = daemon.session()
        s.settimeout(120)
        s.sendall(b"putFile b.bin 1000 0644 0\n" + b"b" * 1000)
        final_line(s)
        reply, _ = timed(lambda: burn(s))
        check(reply == "OK cdrecord success", f"and the writer burns for the next client: {reply!r}")
        s.close()

        # Nothing but its client bounds a blank: a cancel or the client going away ends it.
        daemon.kivsim("auto", "1", "off")
        for how in ("cancel", "gone"):
            if "medium=none" not in drive_status(daemon):
                daemon.kivsim("remove", "1")
            daemon.kivsim("insert", "1", "CD-RW", "--used")
            daemon.kivsim("fault", "1", "hang")
            s = daemon.session()
            s.settimeout(60)
            s.sendall(b"setMedium CD-RW\n")
            final_line(s)
            s.sendall(b"blank fast\n")
            hung = wait_until(lambda: cdrecords(pid) and "fault=none" in drive_status(daemon), 60)
            start = time.time()
            if how == "cancel":
                s.sendall(b"cancel\n")
                try:
                    reply = final_line(s)
                except (OSError, RuntimeError) as e:
                    reply = "no reply: " + str(e)
            s.close()
            took = wait_until(lambda: not cdrecords(pid), 30)
            what = ("a hung blank that its client cancels ends: " + repr(reply) if how == "cancel"
                    else "a hung blank whose client has gone ends")
            check(hung is not None and took is not None and
                  (how != "cancel" or reply == "ERR blanking cancelled"),
                  f"{what}, its cdrecord ended "
                  f"{'after %.1f s' % (time.time() - start) if took is not None else 'never'}"
                  f"{'' if hung is not None else ' (it never ran)'}")
        daemon.kivsim("remove", "1")
        daemon.kivsim("insert", "1", "CD-RW", "--used")
        s = daemon.session()
        s.settimeout(120)
        s.sendall(b"setMedium CD-RW\n")
        final_line(s)
        reply, _ = timed(lambda: (s.sendall(b"blank fast\n"), final_line(s))[1])
        check(reply == "OK cdrecord success", f"and the writer blanks for the next client: {reply!r}")
        s.close()

        time.sleep(3)
        left = faultlib.children(pid)
        check(not left, f"no child of the daemon is left: {left or 'none'}")
        fds1 = faultlib.fd_count(pid)
        check(fds1 <= fds0 + 2, f"descriptors: {fds0} before, {fds1} after")
        check(daemon.proc.poll() is None, "the daemon still runs")
    finally:
        daemon.clean()
    return faultlib.finish()


def drive_status(daemon):
    return subprocess.run([os.path.join(faultlib.BINDIR, "Kivsim"), "status"], cwd=daemon.sim,
                          env=daemon.env, capture_output=True, text=True).stdout


def cdrecords(pid):
    """The daemon's children that run the simulated cdrecord."""
    found = []
    for child in faultlib.children(pid):
        try:
            if open(f"/proc/{child}/comm").read().strip() == "cdrecord-dummy":
                found.append(child)
        except OSError:
            pass
    return found


def stand_ins_decided(pid, within=30):
    """Whether every child of pid runs a program other than a shell, as the stand-ins do once
    they have looked at their mode."""
    until = time.time() + within
    shell = os.path.realpath("/bin/sh")
    while time.time() < until:
        programs = []
        for child in faultlib.children(pid):
            try:
                programs.append(os.path.realpath(f"/proc/{child}/exe"))
            except OSError:
                pass
        if shell not in programs:
            return True
        time.sleep(0.05)
    return False


def wait_until(condition, within):
    """Seconds until condition held, or None when it did not within the time given."""
    start = time.time()
    while time.time() - start < within:
        if condition():
            return time.time() - start
        time.sleep(0.2)
    return None


if __name__ == "__main__":
    sys.exit(main())

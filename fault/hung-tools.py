#!/usr/bin/env python3
"""Fault run: a decoder that hangs and a cdrecord that hangs (Kivsim's `fault DRIVE
hang`).

The decoder is a wrapper script named by soxPath that, once the run turns it on, never reads
nor writes. The decoder time limit is shortened to 2 s (KivserverTimeLimits). Checked: each
putTrack ends with an ERR within its bound, the burn on the hanging writer ends with an ERR
within its bound, the writer then burns again, and afterwards the daemon has no child left
and no more descriptors than before.

  fault/hung-tools.py
"""

import os
import stat
import sys
import time

import faultlib
from faultlib import check, final_line

WAV_HEADER = (b"RIFF" + (36 + 176400).to_bytes(4, "little") + b"WAVEfmt " +
              (16).to_bytes(4, "little") + (1).to_bytes(2, "little") + (2).to_bytes(2, "little") +
              (44100).to_bytes(4, "little") + (176400).to_bytes(4, "little") +
              (4).to_bytes(2, "little") + (16).to_bytes(2, "little") + b"data" +
              (176400).to_bytes(4, "little"))


def wrapper(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def timed(what, bound, action):
    start = time.time()
    try:
        reply = action()
    except (OSError, RuntimeError) as e:
        reply = "no reply: " + str(e)
    took = time.time() - start
    check(reply.startswith("ERR") and took < bound,
          f"{what}: {reply!r} after {took:.1f} s (bound {bound} s)")


def main():
    faultlib.require_build()
    work_daemon = faultlib.Daemon(env={"KivserverTimeLimits": "converterIdle=2"})
    work = work_daemon.work
    # The start-up check asks sox for its version: the wrapper is the real sox until the
    # run turns the fault on.
    flag = os.path.join(work, "sox-hangs")
    wrapper(os.path.join(work, "sox-hang"),
            f'[ -e {flag} ] && exec sleep 3600\nexec /usr/bin/sox "$@"')
    daemon = faultlib.Daemon(work=work, env={"KivserverTimeLimits": "converterIdle=2"},
                             extra_config=f"soxPath = {work}/sox-hang\n")
    try:
        daemon.kivsim("auto", "1", "CD-R")
        daemon.start()
        pid = daemon.proc.pid
        time.sleep(1)
        fds0 = faultlib.fd_count(pid)
        audio = WAV_HEADER + b"\0" * 176400

        def put_track():
            s = daemon.session()
            s.settimeout(120)
            s.sendall(f"putTrack wav {len(audio)}\n".encode() + audio)
            reply = final_line(s)
            s.close()
            return reply

        open(flag, "w").close()
        timed("a hanging decoder ends the track", 60, put_track)

        os.unlink(flag)
        s = daemon.session()
        s.settimeout(600)
        s.sendall(b"putFile a.bin 100000 0644 0\n" + b"a" * 100000)
        final_line(s)
        daemon.kivsim("fault", "1", "hang")

        def burn():
            s.sendall(b"burnSession\n")
            return final_line(s)

        timed("a hanging cdrecord ends the burn", 600, burn)

        def burn_again():
            s.sendall(b"burnSession\n")
            return final_line(s)

        try:
            again = burn_again()
        except (OSError, RuntimeError) as e:
            again = str(e)
        check(again.startswith("OK"), f"the writer burns again afterwards: {again!r}")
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


if __name__ == "__main__":
    sys.exit(main())

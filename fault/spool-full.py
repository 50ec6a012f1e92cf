#!/usr/bin/env python3
"""Fault run: the spool on a tiny file system that fills up (a 16 MB tmpfs; needs root).

A filler file beside the spool takes most of the room. Checked: an upload larger than what is
left fails with "out of disk space", and so does a second try; nothing of the failed uploads
stays in the session (no file under the name, no other file than those uploaded whole); the
daemon keeps serving (a new client's greeting, the status page, a small upload); and once the
filler is gone the large upload works. The tmpfs is unmounted whatever happens.

  fault/spool-full.py
"""

import os
import subprocess
import sys

import faultlib
from faultlib import check, final_line

MB = 1 << 20


def put(sock, name, size):
    sock.sendall(f"putFile {name} {size} 0644 0\n".encode())
    chunk = b"k" * MB
    sent = 0
    try:
        while sent < size:
            n = min(len(chunk), size - sent)
            sock.sendall(chunk[:n])
            sent += n
    except OSError as e:
        return "send failed: " + str(e)
    return final_line(sock)


def spool_files(spool):
    found = {}
    for top, _, files in os.walk(spool):
        for name in files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, spool)] = os.path.getsize(path)
    return found


def main():
    if os.geteuid() != 0:
        print("the tiny file system is a tmpfs mount: run as root", file=sys.stderr)
        return 2
    faultlib.require_build()
    daemon = faultlib.Daemon()
    fs = os.path.join(daemon.work, "fs")
    os.makedirs(fs)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", fs], check=True)
    try:
        spool = os.path.join(fs, "spool")
        os.makedirs(spool)
        daemon = faultlib.Daemon(work=daemon.work, spool=spool,
                                 extra_config="reservedMBytes = 0\n")
        daemon.start()
        filler = os.path.join(fs, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (12 * MB))
        s = daemon.session()
        check(put(s, "small.bin", MB).startswith("OK"), "a 1 MB upload fits")
        for attempt in ("first", "second"):
            reply = put(s, "large.bin", 6 * MB)
            check(reply.startswith("ERR") and "out of disk space" in reply,
                  f"the {attempt} 6 MB upload on the full spool fails: {reply!r}")
        files = spool_files(spool)
        stray = {k: v for k, v in files.items()
                 if os.path.basename(k) not in ("small.bin", "Kivserver.info")}
        check(not stray, f"nothing half-written stays in the spool: {sorted(stray) or 'none'}")
        check(any(k.endswith("small.bin") and v == MB for k, v in files.items()),
              "the file uploaded before stays whole")
        check(daemon.greets(), "a new client gets its greeting")
        check(" 200 " in daemon.status_page(), "the status page answers")
        s2 = daemon.session("127.0.0.3")
        check(put(s2, "tiny.bin", 1000).startswith("OK"), "a small upload of another client fits")
        os.unlink(filler)
        reply = put(s, "large.bin", 6 * MB)
        check(reply.startswith("OK"), f"after space is freed the 6 MB upload works: {reply!r}")
        files = spool_files(spool)
        check(any(k.endswith("large.bin") and v == 6 * MB for k, v in files.items()),
              "the large file stands whole under its name")
        s.close()
        s2.close()
        check(daemon.proc.poll() is None, "the daemon still runs")
    finally:
        daemon.stop()
        subprocess.run(["umount", "-l", fs])
        daemon.clean()
    return faultlib.finish()


if __name__ == "__main__":
    sys.exit(main())

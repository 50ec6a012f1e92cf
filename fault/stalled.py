#!/usr/bin/env python3
"""Fault run: 2000 stalled connections while a client burns a disc.

Connections come in waves below the daemon's limits (512 at once, 64 per peer address: they are
spread over 127.0.0.x) and stall in four ways: nothing sent at all, the protocol's first line
and then nothing, half a command line, and an upload whose data stop after 100 bytes. The time
limits are shortened (KivserverTimeLimits), so each wave must be dropped by the daemon within a
few seconds. Meanwhile Kivclient burns a folder on a paced virtual writer. Checked: the burn
ends OK, a new client gets its greeting and the status page answers during the waves, every
stalled connection is closed by the daemon, and the daemon's memory and descriptors come back
near where they started.

  fault/stalled.py [--connections 2000] [--wave 400]
"""

import argparse
import os
import select
import subprocess
import sys
import time

import faultlib
from faultlib import check

PER_ADDRESS = 50
LIMIT_S = 2


def stall(daemon, i):
    source = "127.0.0.%d" % (10 + (i // PER_ADDRESS) % 200)
    kind = i % 4
    if kind == 3:
        s = daemon.session(source)
        s.sendall(b"putFile stalled.bin 100000000 0644 0\n" + b"x" * 100)
        return s
    s = daemon.connect(source)
    if kind == 1:
        s.sendall(b"KivP\r\n")
    elif kind == 2:
        s.sendall(b"KivP\r\nnewSes")
    return s


def wait_closed(sockets, deadline):
    """The sockets the daemon has not closed by the deadline."""
    open_ = {s.fileno(): s for s in sockets}
    while open_ and time.time() < deadline:
        ready, _, _ = select.select(list(open_), [], [], 0.5)
        for fd in ready:
            s = open_[fd]
            try:
                if s.recv(65536) == b"":
                    del open_[fd]
                    s.close()
            except OSError:
                del open_[fd]
                s.close()
    return list(open_.values())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--wave", type=int, default=400)
    args = parser.parse_args()
    faultlib.require_build()
    limits = f"firstCommand={LIMIT_S},uploadIdle={LIMIT_S},request={LIMIT_S}"
    daemon = faultlib.Daemon(env={"KivserverTimeLimits": limits, "KIVSIM_SPEED": "8"},
                             extra_config=f"maxOpenSessions = {args.wave + 10}\n"
                             f"maxOpenConnections = {args.wave + 20}\n")
    try:
        daemon.kivsim("auto", "1", "CD-R")
        daemon.start()
        pid = daemon.proc.pid
        time.sleep(1)
        rss0, fds0 = faultlib.rss_kib(pid), faultlib.fd_count(pid)
        print(f"before: VmRSS {rss0} KiB, {fds0} descriptors")
        tree = os.path.join(daemon.work, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "data.bin"), "wb") as f:
            f.write(os.urandom(4 << 20))
        burn = subprocess.Popen([os.path.join(faultlib.BINDIR, "Kivclient"), "--server",
                                 f"127.0.0.1:{daemon.port}", "burn", tree], env=daemon.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        peak, opened, left, waves = rss0, 0, 0, 0
        greet_ok = status_ok = True
        while opened < args.connections:
            n = min(args.wave, args.connections - opened)
            sockets = [stall(daemon, opened + i) for i in range(n)]
            opened += n
            waves += 1
            greet_ok &= daemon.greets("127.0.0.2")
            line = daemon.status_page()
            if not status_ok or " 200 " not in line:
                print("status page: " + line)
            status_ok &= " 200 " in line
            peak = max(peak, faultlib.rss_kib(pid))
            left += len(wait_closed(sockets, time.time() + 4 * LIMIT_S + 10))
        check(left == 0, f"{opened} stalled connections in {waves} waves, "
                         f"{left} not dropped by their time limits")
        check(greet_ok, "a new client got its greeting during every wave")
        check(status_ok, "the status page answered during every wave")
        try:
            out, _ = burn.communicate(timeout=600)
        except subprocess.TimeoutExpired:
            burn.kill()
            out, _ = burn.communicate()
        check(burn.returncode == 0, f"the burn beside them ended with status {burn.returncode}")
        if burn.returncode != 0:
            print(out[-2000:])
        time.sleep(2)
        rss1, fds1 = faultlib.rss_kib(pid), faultlib.fd_count(pid)
        print(f"peak: VmRSS {peak} KiB; after: VmRSS {rss1} KiB, {fds1} descriptors")
        check(peak - rss0 < 256 << 10, f"memory stayed bounded: peak {peak - rss0} KiB above start")
        check(rss1 - rss0 < 64 << 10, f"memory came back: {rss1 - rss0} KiB above start")
        check(fds1 <= fds0 + 4, f"descriptors came back: {fds0} before, {fds1} after")
        check(daemon.proc.poll() is None, "the daemon still runs")
    finally:
        daemon.clean()
    return faultlib.finish()


if __name__ == "__main__":
    sys.exit(main())

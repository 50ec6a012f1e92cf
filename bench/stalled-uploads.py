#!/usr/bin/env python3
"""Memory held by stalled uploads: starts the optimised daemon, opens N command connections
that each begin a putFile and send only a few of its bytes, and prints the daemon's resident
memory before and after, and the difference per stalled upload.

  bench/stalled-uploads.py [--uploads N] [--sessions-only] [--binary build/bin/Kivserver]
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

PER_ADDRESS = 50  # below the daemon's limit of connections from one peer address


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def final_line(sock):
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed: " + data.decode(errors="replace"))
        data += chunk
        for line in data.split(b"\n"):
            if line.startswith(b"OK") or line.startswith(b"ERR"):
                return line.decode(errors="replace").rstrip("\r")


def wait_for_port(port, deadline):
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("daemon did not listen")


def settle(pid):
    """The resident size once it stops changing."""
    last = rss_kib(pid)
    for _ in range(50):
        time.sleep(0.1)
        now = rss_kib(pid)
        if now == last:
            return now
        last = now
    return last


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--uploads", type=int, default=200)
    parser.add_argument("--sessions-only", action="store_true",
                        help="open the sessions without beginning an upload, for comparison")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--binary", default=os.path.join(root, "build", "bin", "Kivserver"))
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="kiv-bench-stalled-")
    for sub in ("spool", "log"):
        os.makedirs(os.path.join(work, sub))
    port = free_port()
    bindir = os.path.dirname(os.path.abspath(args.binary))
    sim = os.path.join(work, "sim")
    os.makedirs(sim)
    subprocess.run([os.path.join(bindir, "Kivsim"), "init", "--writers", "1"], cwd=sim,
                   env=dict(os.environ, KIVSIM_DIR=sim), check=True, stdout=subprocess.DEVNULL)
    config = os.path.join(work, "config")
    with open(config, "w") as f:
        f.write(f"portNo = {port}\nlogDir = {work}/log\nspoolDir = {work}/spool\n"
                f"exportDir = {work}\nprojectsDir = {work}\nlogLevel = 1\n"
                f"maxOpenSessions = {args.uploads + 10}\nmaxOpenConnections = {args.uploads + 10}\n"
                # Simulation mode: without drives and their tools every connection gets the
                # configuration error.
                f"simulation = on\nmkisofsInternalPath = {bindir}/mkisofs-sim\n"
                f"dvd+rw-mediainfoPath = /bin/true\n")
    if os.geteuid() == 0:
        with open(config + "-root", "w") as f:
            f.write("user root\ngroup root\n")
    env = dict(os.environ, KivserverConfig=config, pidFile=os.path.join(work, "pid"),
               BINDIR=bindir, KIVSIM_DIR=sim)
    daemon = subprocess.Popen([args.binary, "--fg", "--config=" + config], env=env,
                              stdout=subprocess.DEVNULL)
    sockets = []
    try:
        wait_for_port(port, time.time() + 60)
        before = settle(daemon.pid)
        for i in range(args.uploads):
            source = "127.0.0.%d" % (2 + i // PER_ADDRESS)
            s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
            s.sendall(b"KivP\r\n")
            greeting = final_line(s)
            if greeting != "OK connected":
                raise RuntimeError("no greeting: " + greeting)
            s.sendall(b"newSession\n")
            if final_line(s) != "OK ":
                raise RuntimeError("newSession refused")
            # A large upload of which only the first bytes arrive.
            if not args.sessions_only:
                s.sendall(b"putFile stalled.bin 100000000 0644 0\n" + b"x" * 100)
            sockets.append(s)
        after = settle(daemon.pid)
        per = (after - before) / args.uploads
        print(f"stalled uploads: {args.uploads}")
        print(f"VmRSS before: {before} KiB, after: {after} KiB")
        print(f"per stalled upload: {per:.1f} KiB")
    finally:
        for s in sockets:
            s.close()
        daemon.terminate()
        daemon.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())

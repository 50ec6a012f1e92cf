#!/usr/bin/env python3
"""Fault run: kill -9 of the daemon at random points of 100 uploads (every fifth followed by
a burn), each followed by a restart on the same spool.

Each round logs in as alice, opens one of four sessions, uploads a file of random size and
content known from its number, and on every fifth round burns the session; the daemon is
killed with SIGKILL at a random moment of that. After every restart: every upload that was
answered "OK file stored" is there whole; every uploaded file present is whole (no
half-written file under a final name); nothing else but the info files is left in the spool;
each session's Kivserver.info counts the files it holds.

  fault/kill9.py [--rounds 100] [--seed N]
"""

import argparse
import hashlib
import os
import random
import re
import subprocess
import sys
import threading

import faultlib
from faultlib import check, final_line

SESSIONS = 4


def content(i):
    size = random.Random(i).randrange(100_000, 4_000_000)
    seed = hashlib.sha256(str(i).encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def login(daemon):
    s = daemon.connect()
    s.sendall(b"KivP\r\nsetProtocol 4\nlogin alice pw\n")
    for _ in range(3):
        reply = final_line(s)
    if reply != "OK LOGIN completed":
        raise RuntimeError("login: " + reply)
    return s


def round_(daemon, i, confirmed):
    s = login(daemon)
    name = f"s{i % SESSIONS}"
    s.sendall(f"openSession {name}\n".encode())
    if not final_line(s).startswith("OK"):
        s.sendall(f"newSession {name}\n".encode())
        final_line(s)
    data = content(i)
    s.sendall(f"putFile r{i}.bin {len(data)} 0644 0\n".encode() + data)
    if final_line(s) == "OK file stored":
        confirmed[i] = name
    if i % 5 == 0:
        s.sendall(b"burnSession\n")
        final_line(s)
    s.close()


def consistent(daemon, confirmed, i):
    spool = daemon.spool
    bad = []
    held = {}
    for session in sorted(os.listdir(spool)):
        top = os.path.join(spool, session)
        count = 0
        for dirpath, _, files in os.walk(top):
            for f in files:
                path = os.path.join(dirpath, f)
                if f == "Kivserver.info" and dirpath == top:
                    continue
                m = re.fullmatch(r"r(\d+)\.bin", f)
                if not m:
                    bad.append(f"stray file {os.path.relpath(path, spool)}")
                    continue
                count += 1
                held[int(m.group(1))] = session
                with open(path, "rb") as fh:
                    if fh.read() != content(int(m.group(1))):
                        bad.append(f"{os.path.relpath(path, spool)} is not whole")
        info = os.path.join(top, "Kivserver.info")
        if os.path.exists(info):
            m = re.search(r"^files=(\d+)$", open(info).read(), re.M)
            if not m or int(m.group(1)) != count:
                bad.append(f"{session}/Kivserver.info counts {m and m.group(1)} files, holds {count}")
    for k, session in confirmed.items():
        if held.get(k) != "alice-" + session:
            bad.append(f"confirmed upload r{k}.bin of {session} is missing")
    for b in bad:
        print("      " + b)
    return not bad, len(held)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    faultlib.require_build()
    rng = random.Random(args.seed)
    daemon = faultlib.Daemon(extra_config="maxMBytesPerSession = 4000\n")
    try:
        open(os.path.join(daemon.work, "accounts"), "w").close()
        subprocess.run([os.path.join(faultlib.BINDIR, "Kivuseradd"), "alice"], input="pw\npw\n",
                       text=True, env=daemon.env, check=True, capture_output=True)
        daemon.kivsim("auto", "1", "CD-R")
        confirmed = {}
        all_ok = True
        for i in range(args.rounds):
            daemon.start()
            ok, held = consistent(daemon, confirmed, i)
            all_ok &= ok
            if not ok:
                print(f"FAIL  round {i}: the spool after restart is not consistent")
            killer = threading.Timer(rng.uniform(0.0, 0.4), daemon.kill9)
            killer.start()
            try:
                round_(daemon, i, confirmed)
            except (OSError, RuntimeError):
                pass
            killer.join()
            if daemon.proc.poll() is None:
                daemon.kill9()
        daemon.start()
        ok, held = consistent(daemon, confirmed, args.rounds)
        all_ok &= ok
        check(all_ok, f"{args.rounds} kills: every restart found the spool consistent")
        print(f"      {len(confirmed)} uploads confirmed, {held} files held at the end")
        check(daemon.greets(), "the daemon serves after the last restart")
    finally:
        daemon.clean()
    return faultlib.finish()


if __name__ == "__main__":
    sys.exit(main())

"""What the fault runs share: a daemon of the optimised build (build/bin) with its state in a
temporary folder, a virtual drive bay, and the protocol's plain lines."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINDIR = os.environ.get("KIV_BIN_DIR", os.path.join(ROOT, "build", "bin"))
failures = []
# A run stopped with SIGTERM (or by timeout) still ends its daemon and removes its state.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


def check(ok, what):
    """Prints what was checked and remembers a failure; the run's exit status follows them."""
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def finish():
    print(f"{'FAILED' if failures else 'passed'}: {len(failures)} failed check(s)", flush=True)
    return 1 if failures else 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def children(pid):
    """The processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                found.append(int(entry))
        except OSError:
            pass
    return found


_pending = {}


def final_line(sock, lines=None):
    """Reads up to the next final reply (OK or ERR); the lines before it go to lines. What
    arrived after that reply is kept for the next call on the same socket."""
    data = _pending.pop(sock.fileno(), b"")
    while True:
        while b"\n" in data:
            line, data = data.split(b"\n", 1)
            text = line.decode(errors="replace").rstrip("\r")
            if text.startswith("OK") or text.startswith("ERR"):
                if data:
                    _pending[sock.fileno()] = data
                return text
            if lines is not None:
                lines.append(text)
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed: " + data.decode(errors="replace"))
        data += chunk


class Daemon:
    """The optimised daemon on loopback with its own spool, log and drive bay."""

    def __init__(self, extra_config="", env=None, writers=1, work=None, spool=None):
        self.work = work or tempfile.mkdtemp(prefix="kiv-fault-")
        self.spool = spool or os.path.join(self.work, "spool")
        for sub in ("log", "export", "projects", "sim"):
            os.makedirs(os.path.join(self.work, sub), exist_ok=True)
        os.makedirs(self.spool, exist_ok=True)
        self.sim = os.path.join(self.work, "sim")
        self.env = dict(os.environ, KIVSIM_DIR=self.sim, BINDIR=BINDIR,
                        pidFile=os.path.join(self.work, "pid"), **(env or {}))
        if not os.path.exists(os.path.join(self.sim, "bay")) and not os.listdir(self.sim):
            self.kivsim("init", "--writers", str(writers))
        self.port = free_port()
        self.config = os.path.join(self.work, "config")
        with open(self.config, "w") as f:
            f.write(f"portNo = {self.port}\nlogDir = {self.work}/log\nspoolDir = {self.spool}\n"
                    f"exportDir = {self.work}/export\nprojectsDir = {self.work}/projects\n"
                    f"logLevel = 1\nhttpDir = {ROOT}/www\nsimulation = on\n"
                    f"mkisofsInternalPath = {BINDIR}/mkisofs-sim\n"
                    f"dvd+rw-mediainfoPath = /bin/true\n" + extra_config)
        if os.geteuid() == 0:
            with open(self.config + "-root", "w") as f:
                f.write("user root\ngroup root\n")
        self.env["KivserverConfig"] = self.config
        self.proc = None

    def kivsim(self, *args):
        subprocess.run([os.path.join(BINDIR, "Kivsim"), *args], cwd=self.sim, env=self.env,
                       check=True, stdout=subprocess.DEVNULL)

    def start(self):
        self.log = open(os.path.join(self.work, "daemon.out"), "ab")
        self.proc = subprocess.Popen([os.path.join(BINDIR, "Kivserver"), "--fg", "--stdout",
                                      "--config=" + self.config], env=self.env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                with self.connect() as s:
                    if s.recv(100):
                        return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the daemon did not listen")

    def connect(self, source="127.0.0.1", timeout=30):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                     source_address=(source, 0))
        return s

    def session(self, source="127.0.0.1"):
        """A logged-in command connection with a new session open."""
        s = self.connect(source)
        s.sendall(b"KivP\r\n")
        greeting = final_line(s)
        if greeting != "OK connected":
            raise RuntimeError("no greeting: " + greeting)
        s.sendall(b"newSession\n")
        reply = final_line(s)
        if not reply.startswith("OK"):
            raise RuntimeError("newSession: " + reply)
        return s

    def greets(self, source="127.0.0.1"):
        try:
            with self.connect(source, timeout=10) as s:
                s.sendall(b"KivP\r\n")
                return final_line(s) == "OK connected"
        except (OSError, RuntimeError):
            return False

    def status_page(self):
        try:
            with self.connect(timeout=10) as s:
                s.sendall(b"GET /status.json HTTP/1.0\r\n\r\n")
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                return data.split(b"\r\n", 1)[0].decode(errors="replace")
        except OSError as e:
            return str(e)

    def kill9(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def clean(self):
        self.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def kivclient(daemon, *args, timeout=300):
    return subprocess.run([os.path.join(BINDIR, "Kivclient"), "--server",
                           f"127.0.0.1:{daemon.port}", *args], env=daemon.env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def require_build():
    if not os.access(os.path.join(BINDIR, "Kivserver"), os.X_OK):
        print(f"no optimised build in {BINDIR}: scripts/build.sh makes it", file=sys.stderr)
        sys.exit(2)

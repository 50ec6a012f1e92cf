// The daemon the browser tests talk to: a free port, waiting for the daemon's first page,
// starting it in simulation mode on a virtual bay with a state directory of its own, and a
// client of its command protocol.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// An HTTP answer once the daemon listens; the daemon takes a moment to check its tools.
export async function waitForPage(port, deadlineMs) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1");
      let answer = "";
      socket.on("data", (d) => (answer += d));
      socket.on("end", () => resolve(answer.startsWith("HTTP/1.0 200")));
      socket.on("error", () => resolve(false));
      socket.on("connect", () => socket.write("HEAD /status.html HTTP/1.0\r\n\r\n"));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the daemon did not answer on port ${port}`);
}

// The daemon on a bay of two writers and a reader, in a fresh state directory, with the web
// root given; extraConfig lines come before the simulation's, env on top of the daemon's
// environment. Its output goes to logName in outDir. The answer names the state directory
// (where the daemon leaves password.initial) and the configuration file, which the web
// configuration editor saves to; stop() ends the daemon and removes the state.
export async function startDaemon({
  binDir,
  webRoot,
  outDir,
  extraConfig = "",
  env = {},
  logName = "daemon.log",
}) {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), "kiv-browser-"));
  const dir = (name) => path.join(state, name);
  for (const name of ["log", "spool", "export", "projects", "kivsim", "kivsim-init"]) {
    fs.mkdirSync(dir(name));
  }
  fs.mkdirSync(outDir, { recursive: true });
  const bay = { ...process.env, KIVSIM_DIR: dir("kivsim") };
  execFileSync(path.join(binDir, "Kivsim"), ["init", "--writers", "2", "--reader"], {
    cwd: dir("kivsim-init"),
    env: bay,
    stdio: "inherit",
  });
  const port = await freePort();
  const config = dir("config");
  let lines =
    `portNo = ${port}\nlogDir = ${dir("log")}\nspoolDir = ${dir("spool")}\n` +
    `exportDir = ${dir("export")}\nprojectsDir = ${dir("projects")}\nlogLevel = 5\n` +
    `httpDir = ${path.resolve(webRoot)}\n${extraConfig}simulation = on\n` +
    `mkisofsInternalPath = ${path.join(binDir, "mkisofs-sim")}\n`;
  // The simulator has no dvd+rw-mediainfo, and Debian's growisofs package leaves it out.
  if (!fs.existsSync("/usr/bin/dvd+rw-mediainfo")) lines += "dvd+rw-mediainfoPath = /bin/true\n";
  fs.writeFileSync(config, lines);
  // A root run stays root: whether the default service account exists must not matter.
  if (process.getuid?.() === 0) fs.writeFileSync(config + "-root", "user root\ngroup root\n");

  const log = fs.openSync(path.join(outDir, logName), "w");
  const daemon = spawn(path.join(binDir, "Kivserver"), ["--fg", `--config=${config}`, "--stdout"], {
    cwd: state,
    env: {
      PATH: process.env.PATH,
      pidFile: dir("Kivserver.pid"),
      KivserverConfig: config,
      BINDIR: binDir,
      KIVSIM_DIR: dir("kivsim"),
      ...env,
    },
    stdio: ["ignore", log, log],
  });
  const stop = async () => {
    if (daemon.exitCode === null) {
      daemon.kill("SIGTERM");
      await new Promise((r) => (daemon.exitCode !== null ? r() : daemon.once("exit", r)));
    }
    fs.rmSync(state, { recursive: true, force: true });
  };
  try {
    await waitForPage(port, 30000);
  } catch (e) {
    await stop();
    throw e;
  }
  // The bay's control panel, with the daemon's timing.
  const sim = (...args) =>
    execFileSync(path.join(binDir, "Kivsim"), args, {
      cwd: dir("kivsim-init"),
      env: { ...bay, ...env },
    }).toString();
  return { port, daemon, state, config, sim, stop };
}

// A command-protocol client on a raw TCP connection, entered with the "KivP" method word.
export class CommandClient {
  static async connect(port) {
    const client = new CommandClient();
    await new Promise((resolve, reject) => {
      client.socket = net.connect(port, "127.0.0.1", resolve);
      client.socket.once("error", reject);
    });
    client.socket.on("data", (d) => {
      client.buffer += d.toString("latin1");
      client.wake?.();
    });
    client.socket.on("close", () => {
      client.closed = true;
      client.wake?.();
    });
    client.socket.write("KivP\r\n");
    return client;
  }
  constructor() {
    this.buffer = "";
    this.closed = false;
  }
  // The next line, without its end; null when the connection ended or nothing came in time.
  async line(deadlineMs = 60000) {
    const until = Date.now() + deadlineMs;
    for (;;) {
      const end = this.buffer.indexOf("\n");
      if (end >= 0) {
        const line = this.buffer.slice(0, end).replace(/\r$/, "");
        this.buffer = this.buffer.slice(end + 1);
        return line;
      }
      const left = until - Date.now();
      if (this.closed || left <= 0) return null;
      await new Promise((r) => {
        const timer = setTimeout(r, left);
        this.wake = () => {
          clearTimeout(timer);
          r();
        };
      });
    }
  }
  // Lines up to and including the first final (OK or ERR) one, or the one given.
  async until(wanted = null, deadlineMs = 60000) {
    const lines = [];
    for (;;) {
      const line = await this.line(deadlineMs);
      if (line === null) return lines;
      lines.push(line);
      if (line === wanted || line.startsWith("OK ") || line.startsWith("ERR ")) return lines;
    }
  }
  async command(text) {
    this.socket.write(text + "\n");
    return (await this.until()).at(-1);
  }
  send(bytes) {
    this.socket.write(bytes);
  }
  close() {
    this.socket.destroy();
  }
}

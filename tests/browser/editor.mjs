// The configuration editor as an administrator uses it: the real daemon in simulation mode,
// with a state directory of its own and the checkout's www/ as its web root, is edited in
// Chromium. A setting is changed on the general page and saved, first with a wrong password
// (the page says so in red and keeps what was typed into the settings), then with the
// password the daemon left in password.initial; the reload that follows puts the change in
// force, which the configuration view shows. Screenshots are left in the output folder.
//
//   node editor.mjs BIN_DIR WEB_ROOT OUTPUT_DIR
//
// The browser is Debian's chromium, found on PATH or named by the variable CHROMIUM.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const [binDir, webRoot, outDir] = process.argv.slice(2);
if (!binDir || !webRoot || !outDir) {
  console.error("usage: node editor.mjs BIN_DIR WEB_ROOT OUTPUT_DIR");
  process.exit(2);
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  return null;
}

function freePort() {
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
async function waitForPage(port, deadlineMs) {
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

const failures = [];
function check(what, condition) {
  console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
  if (!condition) failures.push(what);
}

const browserPath = findChromium();
if (!browserPath) {
  console.error("chromium is not installed (apt-get install chromium, see scripts/deps.sh)");
  process.exit(1);
}

const state = fs.mkdtempSync(path.join(os.tmpdir(), "kiv-editor-"));
const dir = (name) => path.join(state, name);
for (const name of ["log", "spool", "export", "projects", "kivsim", "kivsim-init"]) {
  fs.mkdirSync(dir(name));
}
fs.mkdirSync(outDir, { recursive: true });

let daemon = null;
let browser = null;
try {
  execFileSync(path.join(binDir, "Kivsim"), ["init", "--writers", "2", "--reader"], {
    cwd: dir("kivsim-init"),
    env: { ...process.env, KIVSIM_DIR: dir("kivsim") },
    stdio: "inherit",
  });
  const port = await freePort();
  const config = dir("config");
  let lines =
    `portNo = ${port}\nlogDir = ${dir("log")}\nspoolDir = ${dir("spool")}\n` +
    `exportDir = ${dir("export")}\nprojectsDir = ${dir("projects")}\nlogLevel = 5\n` +
    `httpDir = ${path.resolve(webRoot)}\nsimulation = on\n` +
    `mkisofsInternalPath = ${path.join(binDir, "mkisofs-sim")}\n`;
  // The simulator has no dvd+rw-mediainfo, and Debian's growisofs package leaves it out.
  if (!fs.existsSync("/usr/bin/dvd+rw-mediainfo")) lines += "dvd+rw-mediainfoPath = /bin/true\n";
  fs.writeFileSync(config, lines);
  // A root run stays root: whether the default service account exists must not matter.
  if (process.getuid?.() === 0) fs.writeFileSync(config + "-root", "user root\ngroup root\n");

  const log = fs.openSync(path.join(outDir, "editor-daemon.log"), "w");
  daemon = spawn(path.join(binDir, "Kivserver"), ["--fg", `--config=${config}`, "--stdout"], {
    cwd: state,
    env: {
      PATH: process.env.PATH,
      pidFile: dir("Kivserver.pid"),
      KivserverConfig: config,
      BINDIR: binDir,
      KIVSIM_DIR: dir("kivsim"),
    },
    stdio: ["ignore", log, log],
  });
  await waitForPage(port, 30000);
  const password = fs.readFileSync(dir("password.initial"), "utf8").trim();

  browser = await chromium.launch({
    executablePath: browserPath,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const base = `http://127.0.0.1:${port}`;
  const context = await browser.newContext({
    locale: "en",
    extraHTTPHeaders: { "Accept-Language": "en" },
    viewport: { width: 900, height: 1000 },
  });
  const page = await context.newPage();
  const shot = (name) => page.screenshot({ path: path.join(outDir, name), fullPage: true });
  const inForce = async (item) => {
    await page.goto(`${base}/config.html`);
    const match = (await page.innerText("body")).match(new RegExp(`${item} = (\\S*)`));
    return match ? match[1] : null;
  };

  check("maxOpenConnections in force before: 10", (await inForce("maxOpenConnections")) === "10");
  await page.goto(`${base}/config/general.html`);
  check("general page: title", (await page.title()) === "Kivserver - General");
  const verifyBox = page.locator('input[type=checkbox][name="verify"]');
  check("general page: verify is ticked", await verifyBox.isChecked());
  await page.fill('input[name="maxOpenConnections"]', "7");
  await verifyBox.uncheck();
  await shot("editor-general-filled.png");

  // A wrong password: refused in red, the settings as they were typed, the password field empty.
  await page.fill('input[name="password"]', "WRONGPASS");
  await Promise.all([page.waitForNavigation(), page.click('input[type="submit"]')]);
  const message = page.locator("font", { hasText: "Invalid password" });
  check("wrong password: the page says Invalid password", (await message.count()) === 1);
  const colour =
    (await message.count()) === 1
      ? await message.evaluate((element) => getComputedStyle(element).color)
      : "";
  check(`wrong password: the message is red (is ${colour})`, colour === "rgb(255, 0, 0)");
  check(
    "wrong password: the typed setting is shown back",
    (await page.inputValue('input[name="maxOpenConnections"]')) === "7",
  );
  check("wrong password: the box stays unticked", !(await verifyBox.isChecked()));
  check("wrong password: the password field is empty", (await page.inputValue('input[name="password"]')) === "");
  check("wrong password: nowhere on the page", !(await page.content()).includes("WRONGPASS"));
  await shot("editor-wrong-password.png");
  check("wrong password: nothing in force", (await inForce("maxOpenConnections")) === "10");

  // The right password: saved, reloaded at once (no command client is connected), in force.
  await page.goto(`${base}/config/general.html`);
  check(
    "after a refused post the page starts from the file",
    (await page.inputValue('input[name="maxOpenConnections"]')) === "10",
  );
  await page.fill('input[name="maxOpenConnections"]', "7");
  await verifyBox.uncheck();
  await page.fill('input[name="password"]', password);
  await Promise.all([page.waitForNavigation(), page.click('input[type="submit"]')]);
  check("right password: no message", (await page.locator("font", { hasText: "Invalid password" }).count()) === 0);
  check(
    "right password: the page shows the saved value",
    (await page.inputValue('input[name="maxOpenConnections"]')) === "7",
  );
  check("right password: verify stays off", !(await verifyBox.isChecked()));
  check("right password: not on the page", !(await page.content()).includes(password));
  check("right password: the log excerpt shows the reload", (await page.innerText("body")).includes("Config::reload() started"));
  await shot("editor-saved.png");
  // The log excerpt scrolls in its box: the form stays the page's first sight.
  await page.screenshot({ path: path.join(outDir, "editor-saved-top.png") });
  const excerptHeight = await page.locator("div.log").evaluate((e) => e.clientHeight);
  check(`right password: the log excerpt is a box of its own (${excerptHeight} pixels)`,
        excerptHeight > 0 && excerptHeight < 600);
  check("after the reload: maxOpenConnections = 7 in force", (await inForce("maxOpenConnections")) === "7");
  check("after the reload: verify = off in force", (await inForce("verify")) === "off");
  await shot("editor-config-in-force.png");
  const file = fs.readFileSync(config, "utf8");
  check("the file holds the change", file.includes("\nmaxOpenConnections=7\n") && file.includes("\nverify=off\n"));

  // The writers page: a row per drive with a speed list per medium.
  await page.goto(`${base}/config/writers.html`);
  const rows = await page.locator("table.grid tr").count();
  check(`writers page: a header and three drives (rows: ${rows})`, rows === 4);
  const lists = await page.locator("table.grid select").count();
  check(`writers page: eight lists per drive (${lists})`, lists === 24);
  check("writers page: no <i18n> left", !(await page.content()).includes("<i18n>"));
  await shot("editor-writers.png");
  await context.close();
} finally {
  if (browser) await browser.close();
  if (daemon) {
    daemon.kill("SIGTERM");
    await new Promise((r) => (daemon.exitCode !== null ? r() : daemon.once("exit", r)));
  }
  fs.rmSync(state, { recursive: true, force: true });
}

if (failures.length > 0) {
  console.error(`${failures.length} check(s) failed; screenshots and editor-daemon.log in ${outDir}`);
  process.exit(1);
}
console.log(`screenshots in ${outDir}`);

// The daemon's pages as a person sees them: the real daemon in simulation mode, with a state
// directory of its own and the checkout's www/ as its web root, is asked for the status page
// and the about page by Chromium in English and in German. Screenshots of each are left in the
// output folder.
//
//   node pages.mjs BIN_DIR WEB_ROOT OUTPUT_DIR
//
// The browser is Debian's chromium, found on PATH or named by the variable CHROMIUM.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { findChromium, freePort, waitForPage } from "./daemon.mjs";

const [binDir, webRoot, outDir] = process.argv.slice(2);
if (!binDir || !webRoot || !outDir) {
  console.error("usage: node pages.mjs BIN_DIR WEB_ROOT OUTPUT_DIR");
  process.exit(2);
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

const state = fs.mkdtempSync(path.join(os.tmpdir(), "kiv-browser-"));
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

  const log = fs.openSync(path.join(outDir, "daemon.log"), "w");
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
  const cases = [
    {
      lang: "en",
      status: { title: "Kivserver - Status", words: ["Writers", "Connections", "Recent jobs"] },
      about: { title: "Kivserver - About", words: ["2.6.5c"] },
    },
    {
      lang: "de",
      status: {
        title: "Kivserver - Status",
        words: ["Brenner", "Verbindungen", "Letzte Aufträge", "höchstens"],
      },
      about: { title: "Kivserver - Über", words: ["2.6.5c", "Schreibt CDs"] },
    },
  ];
  for (const c of cases) {
    const context = await browser.newContext({
      locale: c.lang,
      extraHTTPHeaders: { "Accept-Language": c.lang },
      viewport: { width: 800, height: 900 },
    });
    const page = await context.newPage();
    for (const name of ["status", "about"]) {
      const expected = c[name];
      const answer = await page.goto(`${base}/${name}.html`);
      check(`${c.lang} ${name}: 200`, answer.status() === 200);
      check(`${c.lang} ${name}: title "${expected.title}"`, (await page.title()) === expected.title);
      const text = await page.innerText("body");
      for (const word of expected.words) {
        check(`${c.lang} ${name}: shows "${word}"`, text.includes(word));
      }
      // No catalogue key may be left untranslated, and no variable unfilled.
      check(`${c.lang} ${name}: no unfilled variable`, !/@[A-Za-z]+@/.test(text));
      check(`${c.lang} ${name}: no <i18n> left`, !(await page.content()).includes("<i18n>"));
      await page.screenshot({ path: path.join(outDir, `${name}-${c.lang}.png`), fullPage: true });
    }
    // The other pages of the web root: every item a page names exists (a missing one would make
    // the page a 404), and every text is in the catalogues.
    if (c.lang === "en") {
      for (const uri of [
        "config.html",
        "support.html",
        "config/index.html",
        "config/general.html",
        "config/directories.html",
        "config/tools.html",
        "config/writers.html",
        "config/error/help.html",
      ]) {
        const answer = await page.goto(`${base}/${uri}`);
        check(`${uri}: 200`, answer.status() === 200);
        check(`${uri}: no <i18n> left`, !(await page.content()).includes("<i18n>"));
      }
      await page.goto(`${base}/config/general.html`);
      await page.screenshot({ path: path.join(outDir, "config-general-en.png"), fullPage: true });
    }
    // Readable on a phone: the status page fits a narrow screen without sideways scrolling.
    await page.setViewportSize({ width: 360, height: 740 });
    await page.goto(`${base}/status.html`);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    check(`${c.lang} status: fits 360 pixels (is ${width})`, width <= 360);
    await page.screenshot({ path: path.join(outDir, `status-${c.lang}-phone.png`), fullPage: true });
    await context.close();
  }
} finally {
  if (browser) await browser.close();
  if (daemon) {
    daemon.kill("SIGTERM");
    await new Promise((r) => (daemon.exitCode !== null ? r() : daemon.once("exit", r)));
  }
  fs.rmSync(state, { recursive: true, force: true });
}

if (failures.length > 0) {
  console.error(`${failures.length} check(s) failed; screenshots and daemon.log in ${outDir}`);
  process.exit(1);
}
console.log(`screenshots in ${outDir}`);

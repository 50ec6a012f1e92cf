// What every browser test script does around its own checks: reading its arguments, finding
// and starting Debian's chromium, opening a page in one language, saving screenshots, and
// keeping the failed checks for the report at the end.
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

export function findChromium() {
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

const failures = [];

export function check(what, condition) {
  console.log(`${condition ? "ok  " : "FAIL"} ${what}`);
  if (!condition) failures.push(what);
  return condition;
}

// A script's run: BIN_DIR WEB_ROOT OUTPUT_DIR from its command line, screenshots into the
// output folder, and the report at its end. A missing argument or a missing chromium ends the
// script before it starts a daemon.
export function browserTest(script) {
  const [binDir, webRoot, outDir] = process.argv.slice(2);
  if (!binDir || !webRoot || !outDir) {
    console.error(`usage: node ${script} BIN_DIR WEB_ROOT OUTPUT_DIR`);
    process.exit(2);
  }
  if (!findChromium()) {
    console.error("chromium is not installed (apt-get install chromium, see scripts/deps.sh)");
    process.exit(1);
  }
  const screenshot = (page, name, fullPage = true) =>
    page.screenshot({ path: path.join(outDir, name), fullPage });
  // The exit code says whether every check held; a failure says where to look.
  const report = (logName) => {
    if (failures.length > 0) {
      console.error(`${failures.length} check(s) failed; screenshots and ${logName} in ${outDir}`);
      process.exit(1);
    }
    console.log(`screenshots in ${outDir}`);
  };
  return { binDir, webRoot, outDir, screenshot, report };
}

// Headless and quiet: a test run must not reach out for updates, sync or QUIC.
export function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// A page in a context of its own whose browser asks for lang; page.context().close() ends it.
export async function newPage(browser, lang, viewport) {
  const context = await browser.newContext({
    locale: lang,
    extraHTTPHeaders: { "Accept-Language": lang },
    viewport,
  });
  return context.newPage();
}

// The page as loaded now has every catalogue key translated and every variable filled.
export async function checkFilled(page, what) {
  check(`${what}: no <i18n> left`, !(await page.content()).includes("<i18n>"));
  check(`${what}: no unfilled variable`, !/@[A-Za-z]+@/.test(await page.innerText("body")));
}

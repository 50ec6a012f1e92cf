// The daemon's pages as a person sees them: the real daemon in simulation mode, with a state
// directory of its own and the checkout's www/ as its web root, is asked for the status page
// and the about page by Chromium in English and in German. Screenshots of each are left in the
// output folder.
//
//   node pages.mjs BIN_DIR WEB_ROOT OUTPUT_DIR
//
// The browser is Debian's chromium, found on PATH or named by the variable CHROMIUM.
import { startDaemon } from "./daemon.mjs";
import { browserTest, check, checkFilled, launchBrowser, newPage } from "./harness.mjs";

const { binDir, webRoot, outDir, screenshot, report } = browserTest("pages.mjs");

let daemon = null;
let browser = null;
try {
  daemon = await startDaemon({ binDir, webRoot, outDir });
  browser = await launchBrowser();
  const base = `http://127.0.0.1:${daemon.port}`;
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
    const page = await newPage(browser, c.lang, { width: 800, height: 900 });
    for (const name of ["status", "about"]) {
      const expected = c[name];
      const answer = await page.goto(`${base}/${name}.html`);
      check(`${c.lang} ${name}: 200`, answer.status() === 200);
      check(`${c.lang} ${name}: title "${expected.title}"`, (await page.title()) === expected.title);
      const text = await page.innerText("body");
      for (const word of expected.words) {
        check(`${c.lang} ${name}: shows "${word}"`, text.includes(word));
      }
      await checkFilled(page, `${c.lang} ${name}`);
      await screenshot(page, `${name}-${c.lang}.png`);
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
      await screenshot(page, "config-general-en.png");
    }
    // Readable on a phone: the status page fits a narrow screen without sideways scrolling.
    await page.setViewportSize({ width: 360, height: 740 });
    await page.goto(`${base}/status.html`);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    check(`${c.lang} status: fits 360 pixels (is ${width})`, width <= 360);
    await screenshot(page, `status-${c.lang}-phone.png`);
    await page.context().close();
  }
} finally {
  if (browser) await browser.close();
  if (daemon) await daemon.stop();
}
report("daemon.log");

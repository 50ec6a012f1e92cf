// The status page during a burn, as a person watching it sees it: the real daemon in
// simulation mode on a paced virtual bay, a client that speaks the command protocol over raw
// TCP and burns a small session, and Chromium reloading the status page in English and in
// German. The page must show the writer reserved for the client (with the time left), then
// writing with its percentage, then the finished job in the recent jobs. Screenshots of each
// state are left in the output folder.
//
//   node status-burn.mjs BIN_DIR WEB_ROOT OUTPUT_DIR
import { CommandClient, startDaemon } from "./daemon.mjs";
import { browserTest, check, checkFilled, launchBrowser, newPage } from "./harness.mjs";

const { binDir, webRoot, outDir, screenshot, report } = browserTest("status-burn.mjs");

// The first writer of the bay as the server numbers them (the reader comes first).
const drive = "2";
const words = {
  en: { reserved: "reserved by", writing: "writing (cdrecord)", free: "free", jobs: "Recent jobs" },
  de: {
    reserved: "reserviert von",
    writing: "schreibe (cdrecord)",
    free: "frei",
    jobs: "Letzte Aufträge",
  },
};

let daemon = null;
let browser = null;
let client = null;
try {
  // Paced so that the write takes some seconds; the tray is left as the test puts it.
  daemon = await startDaemon({
    binDir,
    webRoot,
    outDir,
    extraConfig: "ejectOnReservation = off\n",
    env: { KIVSIM_SPEED: "2" },
    logName: "status-daemon.log",
  });
  const base = `http://127.0.0.1:${daemon.port}`;
  browser = await launchBrowser();
  const pages = {};
  for (const lang of ["en", "de"]) {
    pages[lang] = await newPage(browser, lang, { width: 900, height: 900 });
  }

  // The writers' rows of a fresh status page, each as the texts of its cells.
  async function writerRows(lang) {
    const page = pages[lang];
    const answer = await page.goto(`${base}/status.html`);
    if (answer.status() !== 200) return [];
    const rows = await page.locator("table.grid").first().locator("tr").allInnerTexts();
    return rows.slice(1).map((row) => row.split("\t").map((cell) => cell.trim()));
  }
  async function shoot(lang, name) {
    await checkFilled(pages[lang], `${lang} ${name}`);
    await screenshot(pages[lang], `status-${name}-${lang}.png`);
  }

  daemon.sim("eject", drive);
  client = await CommandClient.connect(daemon.port);
  await client.until();
  check("a session opens", (await client.command("newSession")) === "OK ");
  const bytes = Buffer.alloc(20000000, "k");
  client.send(`putFile burn.bin ${bytes.length} 0644 1000000000\n`);
  client.send(bytes);
  check("the upload is stored", (await client.until()).at(-1) === "OK file stored");
  client.send("burnSession\n");
  const reservedLines = await client.until("HINT writer reserved");
  check("the writer is reserved", reservedLines.at(-1) === "HINT writer reserved");

  // Reserved: the client's name and the time left until the reservation runs out.
  for (const lang of ["en", "de"]) {
    const rows = await writerRows(lang);
    const row = rows.find((cells) => cells[3]?.startsWith(words[lang].reserved));
    const { reserved, free } = words[lang];
    check(`${lang}: a writer shows "${reserved} …@127.0.0.1"`, row?.[3]?.includes("@127.0.0.1"));
    check(`${lang}: the reservation's time left`, /^00:(0\d|10):\d\d$/.test(row?.[4] ?? ""));
    const others = rows.filter((cells) => cells[3] === free).length;
    check(`${lang}: the other writers are "${free}"`, others === 2);
    await shoot(lang, "reserved");
  }

  // The disc comes: the job detects it and writes; each page must catch the write going on.
  daemon.sim("insert", drive, "CD-R");
  const finished = client.until();
  const seen = { en: false, de: false };
  for (const until = Date.now() + 120000; (!seen.en || !seen.de) && Date.now() < until; ) {
    let over = false;
    for (const lang of ["en", "de"]) {
      if (seen[lang]) continue;
      const rows = await writerRows(lang);
      const row = rows.find((cells) => cells[3] === words[lang].writing);
      const percent = Number(/(\d+)%/.exec(row?.[4] ?? "")?.[1] ?? 0);
      if (row && percent > 0 && percent < 100) {
        seen[lang] = true;
        check(`${lang}: the writer shows "${words[lang].writing}" at ${percent}%`, true);
        await shoot(lang, "writing");
      }
      if (rows.length > 0 && rows.every((c) => c[3] === words[lang].free)) over = true;
    }
    if (over) break;
    await new Promise((r) => setTimeout(r, 150));
  }
  check("both pages saw the write with its percentage", seen.en && seen.de);
  const lines = await finished;
  const last = lines.at(-1);
  check(`the burn ends with "OK cdrecord success" (${last})`, last === "OK cdrecord success");

  // Done: every writer is free again, and the job heads the recent jobs.
  for (const lang of ["en", "de"]) {
    const rows = await writerRows(lang);
    const allFree = rows.length === 3 && rows.every((cells) => cells[3] === words[lang].free);
    check(`${lang}: every writer is free again`, allFree);
    const page = pages[lang];
    const tables = page.locator("table.grid");
    const jobs = tables.nth((await tables.count()) - 1);
    const history = await jobs.locator("tr").allInnerTexts();
    const job = history[1]?.split("\t").map((cell) => cell.trim()) ?? [];
    check(
      `${lang}: "${words[lang].jobs}" lists job 1 with its result OK (${job.join(" | ")})`,
      job[0] === "1" && job.at(-1) === "OK",
    );
    check(`${lang}: the job's size is in MB`, /^[0-9]+ MB$/.test(job[4] ?? ""));
    await shoot(lang, "done");
  }
} finally {
  client?.close();
  if (browser) await browser.close();
  if (daemon) await daemon.stop();
}
report("status-daemon.log");

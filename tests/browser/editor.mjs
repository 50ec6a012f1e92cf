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
import fs from "node:fs";
import path from "node:path";
import { startDaemon } from "./daemon.mjs";
import { browserTest, check, launchBrowser, newPage } from "./harness.mjs";

const { binDir, webRoot, outDir, screenshot, report } = browserTest("editor.mjs");

let daemon = null;
let browser = null;
try {
  daemon = await startDaemon({ binDir, webRoot, outDir, logName: "editor-daemon.log" });
  const password = fs.readFileSync(path.join(daemon.state, "password.initial"), "utf8").trim();
  browser = await launchBrowser();
  const base = `http://127.0.0.1:${daemon.port}`;
  const page = await newPage(browser, "en", { width: 900, height: 1000 });
  const shot = (name) => screenshot(page, name);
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
  await screenshot(page, "editor-saved-top.png", false);
  const excerptHeight = await page.locator("div.log").evaluate((e) => e.clientHeight);
  check(`right password: the log excerpt is a box of its own (${excerptHeight} pixels)`,
        excerptHeight > 0 && excerptHeight < 600);
  check("after the reload: maxOpenConnections = 7 in force", (await inForce("maxOpenConnections")) === "7");
  check("after the reload: verify = off in force", (await inForce("verify")) === "off");
  await shot("editor-config-in-force.png");
  const file = fs.readFileSync(daemon.config, "utf8");
  check("the file holds the change", file.includes("\nmaxOpenConnections=7\n") && file.includes("\nverify=off\n"));

  // The writers page: a row per drive with a speed list per medium.
  await page.goto(`${base}/config/writers.html`);
  const rows = await page.locator("table.grid tr").count();
  check(`writers page: a header and three drives (rows: ${rows})`, rows === 4);
  const lists = await page.locator("table.grid select").count();
  check(`writers page: eight lists per drive (${lists})`, lists === 24);
  check("writers page: no <i18n> left", !(await page.content()).includes("<i18n>"));
  await shot("editor-writers.png");
  await page.context().close();
} finally {
  if (browser) await browser.close();
  if (daemon) await daemon.stop();
}
report("editor-daemon.log");

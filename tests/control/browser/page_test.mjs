// The control page of the running example in Debian's headless Chromium: the drawn nodes, a
// live rate on an edge, a live property set from the page and taken by the program; then behind
// a token: the page asks for it, refuses a wrong one, draws the tree with the right one.
// Usage: node page_test.mjs PIPELINE [SCREENSHOT.png]. Exit 77 (skipped) without a Chromium.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, accessSync, constants, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, delimiter } from "node:path";

const [pipeline, screenshot] = process.argv.slice(2);
const deadline = setTimeout(() => fail("the test took longer than 60 s"), 60000);
let program = null, browser = null;
const work = mkdtempSync(join(process.env.QN_TEST_TMPDIR || tmpdir(), "page-"));

function findChromium() {
  if (process.env.QN_CHROMIUM) return process.env.QN_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      try { accessSync(candidate, constants.X_OK); return candidate; } catch { /* next */ }
    }
  }
  return null;
}

async function cleanUp() {
  if (browser) await browser.close().catch(() => {});
  if (program && program.exitCode === null) program.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}

async function fail(why) {
  console.log("FAIL: " + why);
  await cleanUp();
  process.exit(1);
}

async function until(what, test, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const result = await test();
    if (result) return result;
    if (Date.now() > end) await fail(what);
    await new Promise(r => setTimeout(r, 100));
  }
}

// The page draws itself again every second: an element found a moment ago may be gone when it is
// clicked, so a click is retried on a fresh one.
async function click(selector, options = {}) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await page.click(selector, options);
    } catch (e) {
      if (attempt >= 20 || !/detached|not clickable|No node found/.test(String(e))) throw e;
      await new Promise(r => setTimeout(r, 50));
    }
  }
}

const chromium = findChromium();
if (!chromium) {
  console.log("SKIP: no chromium on PATH (and QN_CHROMIUM unset)");
  process.exit(77);
}
let puppeteer;
try {
  puppeteer = (await import("puppeteer-core")).default;
} catch {
  console.log("SKIP: puppeteer-core is not installed (make deps installs it)");
  process.exit(77);
}

// The example, run until it is told to quit, its endpoint on a free loopback port; its address.
let out = "";
async function start(extra = []) {
  out = "";
  program = spawn(pipeline, ["--source_frames=0", "--source_rate=50", ...extra], {
    env: { ...process.env, XDG_CONFIG_HOME: join(work, "config"), XDG_RUNTIME_DIR: join(work, "run") },
    stdio: ["ignore", "pipe", "inherit"],
  });
  program.stdout.on("data", d => { out += d; });
  return until("no control line from the program", () => (out.match(/^control: (http:\S+)$/m) || [])[1]);
}
const ended = () => new Promise(r => program.exitCode !== null ? r(program.exitCode) : program.on("exit", r));
async function boxes() {
  return page.$$eval("g.box text:first-of-type", ts => ts.map(t => t.textContent));
}
const url = await start();

const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              `--user-data-dir=${join(work, "profile")}`];
if (process.getuid?.() === 0) args.push("--no-sandbox"); // Chromium refuses to run as root otherwise
browser = await puppeteer.launch({ executablePath: chromium, headless: false, args,
                                   defaultViewport: { width: 1480, height: 520 } });
const page = await browser.newPage();
await page.goto(url, { waitUntil: "load" });

const drawn = await until("the nodes are not drawn", async () => {
  const names = await boxes();
  return names.length >= 4 ? names : null;
});
for (const name of ["analyzer", "control", "monitor", "source"]) {
  if (!drawn.includes(name)) await fail(`no box for ${name}: ${drawn.join(", ")}`);
}
const rate = await until("no live rate on the source's edge", async () => {
  const label = await page.$eval('text.edge[data-output="source.frames"]', t => t.textContent).catch(() => "");
  const m = label.match(/pipeline::Frame (\d+\.\d)\/s/);
  return m && Number(m[1]) > 0 ? Number(m[1]) : null;
});
if (rate < 20 || rate > 80) await fail(`the source's rate is ${rate}/s, not about 50/s`);

// The source's properties: its width is live; set it from the page.
await click('g.box[data-path="source"]');
await until("no editable width", () => page.$('#panel input[data-path="source.width"]'));
await click('#panel input[data-path="source.width"]', { clickCount: 3 });
await page.type('#panel input[data-path="source.width"]', "200");
await click('#panel button[data-path="source.width"]');
await until("the page does not show the value taken", async () =>
  (await page.$eval("#result", r => r.textContent).catch(() => "")).includes("source.width = 200"));
await until("the program did not take the width", () => /frame \d+ 200x240/.test(out), 10000);
// A refused text comes back with the library's own message.
await click('#panel input[data-path="source.width"]', { clickCount: 3 });
await page.type('#panel input[data-path="source.width"]', "0");
await click('#panel button[data-path="source.width"]');
await until("no refusal shown", async () =>
  (await page.$eval("#result", r => r.textContent).catch(() => "")) ===
  "source.width: 0 is below the minimum 1");
if (screenshot) {
  await click('#panel input[data-path="source.width"]', { clickCount: 3 });
  await page.type('#panel input[data-path="source.width"]', "200");
  await click('#panel button[data-path="source.width"]');
  await until("no value shown", async () =>
    (await page.$eval("#result", r => r.textContent).catch(() => "")).includes("= 200"));
  await page.screenshot({ path: screenshot });
}

// The page may end the program: a change from its own origin, with a JSON body.
const quit = await page.evaluate(async () => (await fetch("/quit", {
  method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" })).status);
if (quit !== 202) await fail(`POST /quit from the page answered ${quit}`);
const status = await ended();
if (status !== 0) await fail(`the program ended with status ${status}`);

// Behind a token the page itself loads without it and asks for it.
const token = "page-test-token-0123456789";
const tokenFile = join(work, "token");
writeFileSync(tokenFile, token + "\n", { mode: 0o600 });
const tokenUrl = await start([`--control.token_file=${tokenFile}`]);
await page.goto(tokenUrl, { waitUntil: "load" });
const refusal = () => page.$eval("#refusal", r => r.textContent);
const kept = () => page.evaluate(() => sessionStorage.getItem("quenor-control-token"));
await until("the page does not ask for the token", async () =>
  (await page.$("#login:not([hidden]) #token")) && (await refusal()) === "this endpoint needs its token");
// A wrong one: refused with the endpoint's text, forgotten, nothing drawn.
await page.type("#token", "wrong-token-0123456789");
await click("#useToken");
await until("a wrong token is not refused", async () =>
  (await refusal()) === "this endpoint needs its token" && (await kept()) === null);
if ((await boxes()).length !== 0) await fail("the tree is drawn behind a wrong token");
// The right one, entered with the Enter key: the tree is drawn, the field goes away.
await page.type("#token", token);
await page.keyboard.press("Enter");
const drawnBehindToken = await until("the nodes are not drawn with the token", async () => {
  const names = await boxes();
  return names.length >= 4 ? names : null;
});
if (!drawnBehindToken.includes("source")) await fail(`no box for source: ${drawnBehindToken.join(", ")}`);
if (!(await page.$("#login[hidden]"))) await fail("the token field is still shown");
// Kept for the tab only: not in the address, not in a cookie.
if ((await kept()) !== token) await fail("the token is not in the tab's sessionStorage");
const cookies = await page.evaluate(() => document.cookie);
if (cookies !== "" || page.url().includes(token)) await fail(`the token leaked: "${cookies}" ${page.url()}`);
// The endpoint still refuses a request of the page's origin without it.
const bare = await page.evaluate(async () => (await fetch("/tree")).status);
if (bare !== 401) await fail(`GET /tree without the token answered ${bare}`);
const quitWithToken = await page.evaluate(async name => (await fetch("/quit", {
  method: "POST", body: "{}",
  headers: { "Content-Type": "application/json", "Authorization": "Bearer " + sessionStorage.getItem(name) },
})).status, "quenor-control-token");
if (quitWithToken !== 202) await fail(`POST /quit with the token answered ${quitWithToken}`);
const tokenStatus = await ended();
if (tokenStatus !== 0) await fail(`the program behind a token ended with status ${tokenStatus}`);
clearTimeout(deadline);
await cleanUp();
console.log(`page test passed: ${drawn.length} boxes, source at ${rate}/s`);

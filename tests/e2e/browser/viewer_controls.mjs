// Drives viewer pages of running daemons in headless Chromium and prints what
// it saw as one JSON object. Arguments: base URL, token, the tab's working
// directory, a file over the upload limit, the daemon's pid (stopped at the
// end to watch the reconnect back-off), and the base URL and token of a
// read-only daemon.
//
// Time is driven through the init script of page_hooks.mjs, which also
// keeps the page's terminal reachable and can make the page believe it was
// built from another version.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';
import { allSeen, hooks, recordSent } from './page_hooks.mjs';

const [base, token, cwd, bigFile, daemonPid, roBase, roToken] = process.argv.slice(2);
const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
const out = {};

// Waits are for conditions, never for a time: each bound is generous, so
// that a machine loaded far beyond its cores only makes the run slower.
const WAIT = 120000;

async function open(url, tok, { width = 1000, stale = false } = {}) {
  const page = await browser.newPage({ viewport: { width, height: 700 } });
  page.setDefaultTimeout(WAIT);
  page.setDefaultNavigationTimeout(WAIT);
  await page.addInitScript(hooks, stale);
  const sent = recordSent(page);
  const uploads = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/files?')) uploads.push(r.url()); });
  await page.goto(`${url}/tabs/0/view?token=${encodeURIComponent(tok)}`);
  return { page, sent, inputs: sent.inputs, uploads };
}

const connected = (page) => page.waitForFunction(
  () => /· \d+x\d+ · \d+B/.test(document.getElementById('status').textContent), null, { timeout: WAIT });
const shown = (page, id) => page.evaluate((i) => getComputedStyle(document.getElementById(i)).display !== 'none', id);
const fontPx = (page) => page.evaluate(() => window.__term.options.fontSize);
// A condition on what the page sent, polled.
async function until(condition) {
  const deadline = Date.now() + WAIT;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${condition}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
const toastText = (page) => page.evaluate(() => document.getElementById('toast').textContent);

try {
  // Read-only daemon: a message from the page is refused with 1008; the
  // page shows the reason and retries every 30 s, never backing off further.
  {
    const { page } = await open(roBase, roToken);
    await connected(page);
    await page.click('#term');
    await page.keyboard.type('x');
    await page.waitForFunction(() => window.__connectDelays.length >= 1, null, { timeout: WAIT });
    // Each reconnect is refused again as soon as the page speaks.
    for (let i = 0; i < 2; i++) {
      const n = await page.evaluate(() => window.__connectDelays.length);
      await connected(page);
      await page.keyboard.type('x');
      await page.waitForFunction((k) => window.__connectDelays.length > k, n, { timeout: WAIT });
    }
    out.roDelays = await page.evaluate(() => window.__connectDelays.slice(0, 3));
    out.roSeen = await page.evaluate(() => window.__connectSeen[0]);
    await page.close();
  }

  const main = await open(base, token);
  const { page } = main;
  await connected(page);
  out.chipShownCurrent = await shown(page, 'update-chip');
  out.font1000 = await fontPx(page);
  await page.setViewportSize({ width: 400, height: 700 });
  await page.waitForFunction(() => window.__term.options.fontSize === 8, null, { timeout: WAIT });
  out.font400 = await fontPx(page);
  await page.setViewportSize({ width: 700, height: 700 });
  await page.waitForFunction(() => window.__term.options.fontSize !== 8, null, { timeout: WAIT });
  out.font700 = await fontPx(page);

  // Mouse reporting switched on by the tab never reaches the browser
  // terminal; the alternate screen does.
  await page.click('#term');
  await page.keyboard.type("printf '\\033[?1000h\\033[?1006h\\033[?1049hALT'\n");
  await page.waitForFunction(() => window.__term.buffer.active.type === 'alternate', null, { timeout: WAIT });
  out.mouseMode = await page.evaluate(() => window.__term.modes.mouseTrackingMode);
  const before = main.inputs.length;
  await page.mouse.click(200, 200);
  await allSeen(page, main.sent, WAIT);
  out.inputsAfterClick = main.inputs.slice(before);
  await page.keyboard.type("printf '\\033[?1049l'\n");
  await page.waitForFunction(() => window.__term.buffer.active.type === 'normal', null, { timeout: WAIT });

  // One new file in the outbox after the first status: the singular toast.
  fs.mkdirSync(path.join(cwd, 'outbox'), { recursive: true });
  fs.writeFileSync(path.join(cwd, 'outbox', 'report.txt'), 'done\n');
  await page.waitForFunction(() => /new file/.test(document.getElementById('toast').textContent), null,
                             { timeout: WAIT });
  out.outboxToast = await toastText(page);

  // A pick over 100 MiB is refused in the page; nothing is sent.
  await page.setInputFiles('#upload-input', bigFile);
  await page.waitForFunction(() => /too large/.test(document.getElementById('toast').textContent), null,
                             { timeout: WAIT });
  out.bigToast = await toastText(page);
  out.bigUploads = main.uploads.slice();

  // A pasted image gets a dated name, lands in the inbox, and its path is
  // typed into the tab followed by one space.
  const typedBefore = main.inputs.length;
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array([137, 80, 78, 71])], 'image.png', { type: 'image/png' }));
    document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => /uploaded/.test(document.getElementById('toast').textContent), null,
                             { timeout: WAIT });
  await until(() => main.inputs.length > typedBefore);
  out.pasteUploads = main.uploads.slice();
  out.pasteTyped = main.inputs.slice(typedBefore);

  // A page built from another version offers the reload chip.
  const stale = await open(base, token, { stale: true });
  await connected(stale.page);
  await stale.page.waitForFunction(() => document.body.classList.contains('update-available'), null,
                                   { timeout: WAIT });
  out.chipShownStale = await shown(stale.page, 'update-chip');
  await stale.page.close();

  // The daemon goes away: the page backs off 1, 2, 4, 8, 16, then 30 s.
  process.kill(Number(daemonPid), 'SIGTERM');
  await page.waitForFunction(() => window.__connectDelays.length >= 7, null, { timeout: WAIT });
  out.delays = await page.evaluate(() => window.__connectDelays.slice(0, 7));
  out.seen = await page.evaluate(() => window.__connectSeen[6]);
} catch (e) {
  out.error = String(e && e.stack || e);
}
await browser.close();
console.log(JSON.stringify(out));

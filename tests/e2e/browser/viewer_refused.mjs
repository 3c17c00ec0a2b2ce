// Share-token pages the daemon limits, in headless Chromium; prints what it
// saw as one JSON object. Arguments: the base URL of a daemon whose share
// holders fill their share of the listener, then the base URL of one that
// has room, the tab id and its read-only share token (both daemons have
// that tab).
//
// Every reconnect the page schedules is recorded (with what the page shows
// then) and run a hundred times sooner (page_hooks.mjs).
import { chromium } from 'playwright-core';
import { allSeen, hooks, recordSent } from './page_hooks.mjs';

const [fullBase, base, tabId, roToken] = process.argv.slice(2);
const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
const out = {};

// Waits are for conditions, never for a time: each bound is generous, so
// that a machine loaded far beyond its cores only makes the run slower.
const WAIT = 120000;

async function open(url) {
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  page.setDefaultTimeout(WAIT);
  page.setDefaultNavigationTimeout(WAIT);
  await page.addInitScript(hooks);
  const sent = recordSent(page);
  await page.goto(`${url}/tabs/by-id/${tabId}/view?token=${encodeURIComponent(roToken)}`);
  return { page, sent };
}

try {
  // No room for another share holder: the close's reason is shown and the
  // page backs off as after any failed attempt.
  {
    const { page } = await open(fullBase);
    await page.waitForFunction(() => window.__connectDelays.length >= 5, null, { timeout: WAIT });
    out.fullDelays = await page.evaluate(() => window.__connectDelays.slice(0, 5));
    out.fullSeen = await page.evaluate(() => window.__connectSeen[0]);
    await page.close();
  }
  // A read-only share token without ro=1: the stream says read-only, so
  // typing sends nothing and the page is never closed for it.
  {
    const { page, sent } = await open(base);
    await page.waitForFunction(() => /· \d+x\d+ · \d+B/.test(document.getElementById('status').textContent),
                               null, { timeout: WAIT });
    await page.click('#term');
    await page.keyboard.type('echo typed\n');
    await allSeen(page, sent, WAIT);
    out.roInputs = sent.inputs;
    out.roDelays = await page.evaluate(() => window.__connectDelays);
    out.roStdinDisabled = await page.evaluate(() => window.__term.options.disableStdin);
    await page.close();
  }
} catch (e) {
  out.error = String(e && e.stack || e);
}
await browser.close();
console.log(JSON.stringify(out));

// Opens the viewer page of a tab whose outbox already holds files, as the
// first viewer of that tab since the daemon started, and prints what its
// toasts said as one JSON object: those shown while nothing new arrived
// (`before`, over a few of the daemon's recounts), then those shown once a
// new file was put into the outbox (`after`). Arguments: base URL, tab id,
// token, the outbox folder.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [base, tabId, token, outbox] = process.argv.slice(2);
const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
const out = {};

// Waits are for conditions, never for a time, except the quiet stretch in
// which no toast may come: it spans several of the daemon's once-a-second
// recounts of the boxes.
const WAIT = 120000;
const QUIET_MS = 3000;

// Every text the page's toast shows, as it is set.
function recordToasts() {
  window.__toasts = [];
  document.addEventListener('DOMContentLoaded', () => {
    const el = document.getElementById('toast');
    new MutationObserver(() => window.__toasts.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
}

try {
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  page.setDefaultTimeout(WAIT);
  await page.addInitScript(recordToasts);
  await page.goto(`${base}/tabs/by-id/${tabId}/view?token=${encodeURIComponent(token)}`);
  await page.waitForFunction(() => /· \d+x\d+ · \d+B/.test(document.getElementById('status').textContent),
                             null, { timeout: WAIT });
  out.firstBadge = await page.evaluate(() => document.getElementById('outbox-badge').textContent);
  await page.waitForTimeout(QUIET_MS);
  out.before = await page.evaluate(() => window.__toasts.slice());
  out.badgeBefore = await page.evaluate(() => document.getElementById('outbox-badge').textContent);
  fs.writeFileSync(path.join(outbox, 'arrived.txt'), 'new\n');
  await page.waitForFunction(() => window.__toasts.length > 0 && /new file/.test(window.__toasts.at(-1)), null,
                             { timeout: WAIT });
  out.after = await page.evaluate(() => window.__toasts.slice());
  out.badgeAfter = await page.evaluate(() => document.getElementById('outbox-badge').textContent);
} catch (e) {
  out.error = String(e && e.stack || e);
}
await browser.close();
console.log(JSON.stringify(out));

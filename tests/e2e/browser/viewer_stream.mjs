// Opens the viewer page of a running daemon with a tab's share tokens in
// headless Chromium and prints what it saw as one JSON object. Arguments:
// base URL, tab id, read-write share token, read-only share token.
//
// With the read-write token: every outbox link of the files panel is
// fetched as the page would follow it, and the tab prints a character and a
// mouse-reporting switch each cut across two output frames (a pause between
// the halves). With the read-only token: its outbox links are fetched too.
import { chromium } from 'playwright-core';
import { atPrompt, keepTerminal } from './page_hooks.mjs';

const [base, tabId, rwToken, roToken] = process.argv.slice(2);
const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
const out = {};

// Waits are for conditions, never for a time: each bound is generous, so
// that a machine loaded far beyond its cores only makes the run slower.
const WAIT = 120000;

async function open(query) {
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  page.setDefaultTimeout(WAIT);
  page.setDefaultNavigationTimeout(WAIT);
  await page.addInitScript(keepTerminal);
  await page.goto(`${base}/tabs/by-id/${tabId}/view?${query}`);
  await page.waitForFunction(() => /· \d+x\d+ · \d+B/.test(document.getElementById('status').textContent),
                             null, { timeout: WAIT });
  return page;
}

// Opens the outbox panel and follows each of its links from the page.
async function outboxLinks(page) {
  await page.click('#outbox-btn');
  await page.waitForFunction(() => document.querySelectorAll('#files-list a.files-row').length >= 2, null,
                             { timeout: WAIT });
  return page.evaluate(async () => {
    const links = Array.from(document.querySelectorAll('#files-list a.files-row'));
    return Promise.all(links.map(async (a) => {
      const r = await fetch(a.href);
      return { name: a.download, status: r.status, body: await r.text() };
    }));
  });
}

try {
  const rw = await open(`token=${encodeURIComponent(rwToken)}`);
  out.rwLinks = await outboxLinks(rw);
  await rw.click('#term');
  await atPrompt(rw, WAIT);
  await rw.keyboard.type("printf '\\342\\202'; sleep 0.5; printf '\\254 split\\n'\n");
  await rw.waitForFunction(() => / split$/m.test(document.querySelector('#term .xterm-rows').innerText), null,
                           { timeout: WAIT });
  await atPrompt(rw, WAIT);
  await rw.keyboard.type("printf '\\033[?100'; sleep 0.5; printf '0h\\033[?10'; sleep 0.5; printf '06hdone-%s\\n' 42\n");
  await rw.waitForFunction(() => /^done-42$/m.test(document.querySelector('#term .xterm-rows').innerText), null,
                           { timeout: WAIT });
  out.screen = await rw.evaluate(() => document.querySelector('#term .xterm-rows').innerText);
  out.mouseMode = await rw.evaluate(() => window.__term.modes.mouseTrackingMode);
  await rw.close();

  const ro = await open(`token=${encodeURIComponent(roToken)}&ro=1`);
  out.roLinks = await outboxLinks(ro);
  await ro.close();
} catch (e) {
  out.error = String(e && e.stack || e);
}
await browser.close();
console.log(JSON.stringify(out));

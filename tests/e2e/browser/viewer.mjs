// Drives the viewer page of a running daemon in headless Chromium and prints
// what it saw as one JSON object. Arguments: base URL (http: or https:, whose
// self-signed certificate is taken), token, screenshot path, and a word that
// the typed command prints, so that its line can only come from live output.
import { chromium } from 'playwright-core';
import { allSeen, atPrompt, keepTerminal, recordSent } from './page_hooks.mjs';

const [base, token, shot, word] = process.argv.slice(2);
const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
const out = {};

// Waits are for conditions, never for a time: each bound is generous, so
// that a machine loaded far beyond its cores only makes the run slower.
const WAIT = 120000;

async function open(query) {
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 }, ignoreHTTPSErrors: true });
  page.setDefaultTimeout(WAIT);
  page.setDefaultNavigationTimeout(WAIT);
  await page.addInitScript(keepTerminal);
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  const sent = recordSent(page);
  await page.goto(`${base}/tabs/0/view?token=${encodeURIComponent(token)}${query}`);
  await page.waitForFunction(() => /· \d+x\d+ · \d+B/.test(document.getElementById('status').textContent),
                             null, { timeout: WAIT });
  return { page, sent, sockets };
}

function screenText(page) {
  return page.evaluate(() => document.querySelector('#term .xterm-rows').innerText);
}

try {
  const rw = await open('');
  out.status = await rw.page.textContent('#status');
  out.sockets = rw.sockets;
  await rw.page.click('#term');
  await atPrompt(rw.page, WAIT);
  // The tab's terminal answers the query into the shell's input. The
  // terminal driver would echo that answer wherever the output then is, in
  // front of the next line if it came before the shell ran the next echo;
  // with echo off from before the query until that line is out, it stays
  // unseen (and unread) wherever it comes. The line after the query comes
  // once the query has been through the browser terminal, which would have
  // answered it by then.
  await rw.page.keyboard.type(`echo ${word}-h""i; stty -echo; printf "\\033[c"; echo ${word}-d""one; stty echo\n`);
  await rw.page.waitForFunction((line) => document.querySelector('#term .xterm-rows').innerText.split('\n')
                                  .includes(line), `${word}-done`, { timeout: WAIT });
  await allSeen(rw.page, rw.sent, WAIT);
  out.inputs = rw.sent.inputs;
  out.screen = await screenText(rw.page);
  out.fontSize = await rw.page.evaluate(() => getComputedStyle(document.querySelector('#term .xterm-rows')).fontSize);
  await rw.page.screenshot({ path: shot });

  const ro = await open('&ro=1');
  await ro.page.click('#term');
  await ro.page.keyboard.type('echo ro\n');
  await allSeen(ro.page, ro.sent, WAIT);
  out.roInputs = ro.sent.inputs;
  out.roHidden = await ro.page.evaluate(() => ['inbox-btn', 'upload-btn'].map(
    (id) => getComputedStyle(document.getElementById(id)).display));
} catch (e) {
  out.error = String(e && e.stack || e);
}
await browser.close();
console.log(JSON.stringify(out));

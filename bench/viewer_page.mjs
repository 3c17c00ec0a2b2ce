// The viewer page under load: a tab prints 32 MiB of mixed text (plain and
// coloured lines, wide and combining characters, box drawing) while the page
// is open in headless Chromium. Reports the page's throughput until the
// last line has arrived and the status shows the final byte offset, and the
// longest main-thread task seen meanwhile; `tab_seconds` is when the tab
// itself finished printing, `marker_seconds` when the page showed the last
// line.
// Goal: at least 10 MiB/s, no task longer than 200 ms.
//
// Usage (from the source tree, after `npm ci`):
//   node bench/viewer_page.mjs [--mib N]
// Starts the daemon from QV_BINARY, else ./build/quorvane-headless, in a
// throw-away home on free loopback ports; needs /usr/bin/chromium.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const mibArg = process.argv.indexOf('--mib');
const MIB = mibArg > 0 ? Number(process.argv[mibArg + 1]) : 32;
const GOAL_MIB_S = 10;
const GOAL_TASK_MS = 200;
const MARKER = 'VIEWER-BENCH-DONE';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(fn, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await sleep(50);
  }
  throw new Error('timed out waiting for ' + what);
}

// Mixed text, line by line, until `bytes` are written.
function writeMixed(file, bytes) {
  const lines = [
    'plain ascii line with some words and numbers 0123456789 abcdefghijklmnopqrstuvwxyz',
    '\x1b[1;31merror\x1b[0m: \x1b[33mwarning\x1b[0m \x1b[38;5;82mgreen-256\x1b[0m \x1b[38;2;10;200;250mtruecolor\x1b[0m',
    '漢字かなカナ 한국어 中文字符 — wide characters across the line ✓ ✗ …',
    '┌──────┬──────┐ │ box  │ draw │ └──────┴──────┘ ░▒▓█ ▁▂▃▄▅▆▇█',
    'e\u0301 a\u0308 o\u0303 combining marks, emoji 🙂🚀 and tabs\tbetween\tcolumns',
  ];
  const fd = fs.openSync(file, 'w');
  let written = 0;
  let i = 0;
  const chunk = [];
  while (written < bytes) {
    const line = `${i} ${lines[i % lines.length]}\n`;
    chunk.push(line);
    written += Buffer.byteLength(line);
    i += 1;
    if (chunk.length >= 4096) { fs.writeSync(fd, chunk.join('')); chunk.length = 0; }
  }
  if (chunk.length) fs.writeSync(fd, chunk.join(''));
  fs.closeSync(fd);
  return written;
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-viewer-bench-'));
const dirs = { home: path.join(root, 'home'), config: path.join(root, 'config'), state: path.join(root, 'state') };
for (const d of Object.values(dirs)) fs.mkdirSync(d, { mode: 0o700 });
const port = await freePort();
const tlsPort = await freePort();
fs.mkdirSync(path.join(dirs.config, 'quorvane'));
fs.writeFileSync(path.join(dirs.config, 'quorvane', 'preferences.json'),
                 JSON.stringify({ api_addr: `127.0.0.1:${port}`, api_tls_addr: `127.0.0.1:${tlsPort}` }));
const binary = process.env.QV_BINARY || path.resolve('build/quorvane-headless');
const daemon = spawn(binary, [], {
  cwd: dirs.home,
  env: { PATH: process.env.PATH, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, XDG_STATE_HOME: dirs.state,
         SHELL: '/bin/sh', LANG: 'C.UTF-8' },
  stdio: ['ignore', 'ignore', 'ignore'],
  detached: true,
});

const base = `http://127.0.0.1:${port}`;
const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
let browser;
let code = 0;
try {
  const tokenFile = path.join(dirs.state, 'quorvane', 'api.token');
  const token = await waitFor(() => fs.existsSync(tokenFile) && fs.readFileSync(tokenFile, 'utf8').trim(), 15000,
                              'the daemon');
  const api = (method, p, body) => fetch(base + p, { method, body, headers: { Authorization: `Bearer ${token}` } });
  await waitFor(async () => { try { return (await (await api('GET', '/tabs')).json()).tabs.length > 0; } catch { return false; } },
                15000, 'the first tab');

  const textFile = path.join(root, 'mixed.txt');
  const bytes = writeMixed(textFile, MIB * 1024 * 1024);

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  await page.addInitScript(() => {
    window.__longest = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: 'longtask', buffered: true });
    let T;
    Object.defineProperty(window, 'Terminal', {
      configurable: true,
      get() { return T; },
      set(v) { T = class extends v { constructor(...a) { super(...a); window.__term = this; } }; },
    });
  });
  await page.goto(`${base}/tabs/0/view?token=${encodeURIComponent(token)}`);
  await page.waitForFunction(() => /· \d+x\d+ · \d+B/.test(document.getElementById('status').textContent),
                             null, { timeout: 15000 });
  const offset = () => page.evaluate(() => Number((/ (\d+)B/.exec(document.getElementById('status').textContent)
                                                    || [0, 0])[1]));
  const startOffset = await offset();
  await page.evaluate(() => { window.__longest = 0; });

  const t0 = Date.now();
  const doneFile = path.join(root, 'printed');
  await api('POST', '/tabs/0/input', `cat ${textFile}; touch ${doneFile}; echo ${MARKER.slice(0, 7)}''${MARKER.slice(7)}\n`);
  let tabSeconds = null;
  const watchTab = (async () => {
    await waitFor(() => fs.existsSync(doneFile), 600000, 'the print');
    tabSeconds = (Date.now() - t0) / 1000;
  })();
  // The marker is typed split by quotes, so only the printed one matches.
  await page.waitForFunction((m) => {
    const b = window.__term && window.__term.buffer.active;
    if (!b) return false;
    for (let y = Math.max(0, b.length - 6); y < b.length; y++) {
      const l = b.getLine(y);
      if (l && l.translateToString(true) === m) return true;
    }
    return false;
  }, MARKER, { timeout: 600000, polling: 50 });
  const markerSeconds = (Date.now() - t0) / 1000;
  // The tab has gone quiet at its end offset once the prompt is back;
  // wait until the status stops moving.
  let last = await offset();
  for (;;) {
    await sleep(100);
    const now = await offset();
    if (now === last) break;
    last = now;
  }
  const seconds = (Date.now() - t0) / 1000;
  await watchTab;
  const longest = await page.evaluate(() => window.__longest);
  const received = last - startOffset;
  const mibs = received / 1048576 / seconds;
  console.log(JSON.stringify({ printed_bytes: bytes, received_bytes: received, seconds: Number(seconds.toFixed(2)), marker_seconds: markerSeconds, tab_seconds: tabSeconds,
                               mib_per_s: Number(mibs.toFixed(2)), longest_task_ms: Math.round(longest),
                               goal: { mib_per_s: GOAL_MIB_S, longest_task_ms: GOAL_TASK_MS } }));
  if (mibs < GOAL_MIB_S || longest > GOAL_TASK_MS) code = 1;
} catch (e) {
  console.error(String(e && e.stack || e));
  code = 2;
} finally {
  if (browser) await browser.close();
  try { process.kill(-daemon.pid, 'SIGTERM'); } catch { /* already gone */ }
  await sleep(500);
  try { process.kill(-daemon.pid, 'SIGKILL'); } catch { /* already gone */ }
  fs.rmSync(root, { recursive: true, force: true });
}
process.exit(code);

// Keeps one viewer page open in headless Chromium and does what the test
// asks, one JSON command per line on stdin, one JSON answer per line on
// stdout:
//   {"op":"open","url":…}  opens the page
//   {"op":"wait","text":…} waits until what the page shows holds the text
//   {"op":"cut"}           closes the page's socket under it (a blip)
//   {"op":"shown"}         what the page shows: everything written to its
//                          terminal since the terminal was last reset
//   {"op":"sockets"}       the address of every socket the page opened, and
//                          the payload of every position frame it got
//   {"op":"quit"}
import { chromium } from 'playwright-core';
import readline from 'node:readline';

const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
let page = null;
const sockets = [];
const positions = [];

// In the page before its script: the terminal's writes since its last
// reset are kept as text, and every socket the page opens is kept.
function hooks() {
  window.__shown = '';
  window.__sockets = [];
  const Real = window.WebSocket;
  window.WebSocket = function (...a) {
    const s = new Real(...a);
    window.__sockets.push(s);
    return s;
  };
  window.WebSocket.prototype = Real.prototype;
  window.WebSocket.OPEN = Real.OPEN;
  let T;
  Object.defineProperty(window, 'Terminal', {
    configurable: true,
    get() { return T; },
    set(v) {
      T = class extends v {
        write(data, cb) {
          window.__shown += typeof data === 'string' ? data : new TextDecoder().decode(data);
          return super.write(data, cb);
        }
        reset() {
          window.__shown = '';
          return super.reset();
        }
      };
    },
  });
}

async function run(cmd) {
  switch (cmd.op) {
    case 'open':
      page = await browser.newPage({ viewport: { width: 1000, height: 700 }, ignoreHTTPSErrors: true });
      page.on('websocket', (ws) => {
        sockets.push(ws.url());
        ws.on('framereceived', (f) => {
          const p = f.payload;
          const b = typeof p === 'string' ? Buffer.from(p) : p;
          if (b.length && b[0] === 13) positions.push(b.subarray(1).toString('utf8'));
        });
      });
      await page.addInitScript(hooks);
      await page.goto(cmd.url);
      return {};
    case 'wait':
      await page.waitForFunction((t) => window.__shown.includes(t), cmd.text, { timeout: 120000, polling: 250 });
      return {};
    case 'cut':
      await page.evaluate(() => {
        const s = window.__sockets[window.__sockets.length - 1];
        if (s) s.close();
      });
      return {};
    case 'shown':
      return { text: await page.evaluate(() => window.__shown) };
    case 'sockets':
      return { sockets, positions };
    default:
      throw new Error(`unknown op ${cmd.op}`);
  }
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  const cmd = JSON.parse(line);
  if (cmd.op === 'quit') break;
  let answer;
  try {
    answer = await run(cmd);
  } catch (e) {
    answer = { error: String(e && e.stack || e) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
await browser.close();

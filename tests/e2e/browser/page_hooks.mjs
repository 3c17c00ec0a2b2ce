// What the viewer tests share: the init scripts they give their pages, a
// wait for the tab's shell prompt, and a record of what a page sends.
//
// `hooks` is the init script of pages whose time is driven through it
// instead of a fake clock: it records the delay of every reconnect the page
// schedules (timers whose callback is `connect`), with what the page
// shows at that moment, and runs it a hundred times sooner. It keeps the
// page's terminal object reachable (window.__term) and, with `stale`, makes
// the page believe it was built from another version.
export function hooks(stale) {
  window.__connectDelays = [];
  window.__connectSeen = [];
  const realSetTimeout = window.setTimeout;
  window.setTimeout = function (fn, ms, ...rest) {
    if (typeof fn === 'function' && fn.name === 'connect') {
      // What the page shows at the moment it schedules the retry.
      const text = (id) => { const el = document.getElementById(id); return el ? el.textContent : null; };
      const banner = document.getElementById('ws-state-banner');
      window.__connectDelays.push(ms);
      window.__connectSeen.push({ status: text('status'), banner: text('ws-state-banner'),
                                  bannerShown: !!banner && getComputedStyle(banner).display !== 'none' });
      ms = Math.max(5, ms / 100);
    }
    return realSetTimeout.call(window, fn, ms, ...rest);
  };
  let T;
  Object.defineProperty(window, 'Terminal', {
    configurable: true,
    get() { return T; },
    set(v) { T = class extends v { constructor(...a) { super(...a); window.__term = this; } }; },
  });
  let tab;
  Object.defineProperty(window, 'TAB', {
    configurable: true,
    get() { return tab; },
    set(v) { tab = stale ? Object.assign({}, v, { buildHash: 'an-older-build' }) : v; },
  });
}

// An init script that only keeps the page's terminal object reachable
// (window.__term), for pages whose time runs as it does.
export function keepTerminal() {
  let T;
  Object.defineProperty(window, 'Terminal', {
    configurable: true,
    get() { return T; },
    set(v) { T = class extends v { constructor(...a) { super(...a); window.__term = this; } }; },
  });
}

// Resolves once the tab's shell shows its prompt (ending in "$ " or "# ")
// with the cursor right after it: the shell is reading its next command
// line, so a line typed now is that line, and what it prints starts a row of
// its own. Typed sooner, the line would be echoed before the prompt and its
// output would follow the prompt on one row. Needs the terminal kept.
export function atPrompt(page, timeout) {
  return page.waitForFunction(() => {
    const b = window.__term && window.__term.buffer.active;
    const row = b && b.getLine(b.baseY + b.cursorY);
    const text = row ? row.translateToString(false) : '';
    return /[$#] $/.test(text.slice(0, b.cursorX)) && text.slice(b.cursorX).trim() === '';
  }, null, { timeout });
}

const FRAME_INPUT = 0x01;
const FRAME_FOCUS = 0x0b;

// Records what a page sends on its sockets: the text of each input frame
// (`inputs`) and how many focus frames (`focusFrames`).
export function recordSent(page) {
  const sent = { inputs: [], focusFrames: 0 };
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => {
      const p = f.payload;
      const bytes = typeof p === 'string' ? Buffer.from(p) : p;
      if (bytes.length && bytes[0] === FRAME_INPUT) sent.inputs.push(bytes.subarray(1).toString('utf8'));
      else if (bytes.length && bytes[0] === FRAME_FOCUS) sent.focusFrames += 1;
    });
  });
  return sent;
}

// Resolves once every frame the page sent before the call has been seen, so
// that "nothing was sent" is read after the fact rather than after a pause:
// the page is made to send a focus frame, as when its window gains focus,
// and one socket's frames are seen in the order they were sent.
export async function allSeen(page, sent, timeout) {
  const before = sent.focusFrames;
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  const deadline = Date.now() + timeout;
  while (sent.focusFrames <= before) {
    if (Date.now() > deadline) throw new Error('timed out waiting for the page\'s focus frame');
    await new Promise((r) => setTimeout(r, 50));
  }
}

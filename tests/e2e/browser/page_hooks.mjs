// The init script the viewer tests give their pages. Time is driven through
// it instead of a fake clock: it records the delay of every reconnect the
// page schedules (timers whose callback is `connect`), with what the page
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

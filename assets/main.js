// Browser viewer of one tab: mirrors the tab's terminal stream into the
// browser terminal, shows lock, connection and agent state, sends keystrokes
// back, and offers the tab's outbox and inbox. Reads window.TAB (set by the
// page) and is otherwise the same for every tab. File names and server texts
// are always set as text, never as HTML.
(function () {
  'use strict';

  var TAB = window.TAB || { key: '', name: '', bg: '#002451', buildHash: '' };
  var params = new URLSearchParams(location.search);
  var TOKEN = params.get('token') || '';
  var READ_ONLY = params.get('ro') === '1';
  var NO_PREDICT = params.get('nopredict') === '1';
  var BASE = location.pathname.replace(/\/view\/?$/, '/');
  var TAB_NAME = TAB.name;

  var DISCONNECTED_TEXT = '⚠ DISCONNECTED — INPUT NOT REACHING SERVER';
  var FRAME_INPUT = 0x01, FRAME_OUT = 0x02, FRAME_STATUS = 0x03, FRAME_OUT_GZ = 0x0a, FRAME_FOCUS = 0x0b,
      FRAME_PREVIEW = 0x0c, FRAME_POSITION = 0x0d;
  var MOUSE_MODES = /\x1b\[\?(?:9|1000|1001|1002|1003|1004|1005|1006|1015)[hl]/g;
  var MOUSE_MODE_NUMBERS = ['9', '1000', '1001', '1002', '1003', '1004', '1005', '1006', '1015'];
  // The end of a text that may be the start of a mouse-mode switch.
  var MOUSE_MODE_START = /\x1b(?:\[(?:\?(\d{0,4}))?)?$/;

  // The count of output bytes is an offset in one store of the tab, named by
  // storeId (empty until the stream names it); both go back to the server on
  // every reconnect, so it resumes exactly where this page stopped, or starts
  // it afresh when the count belongs to a store it no longer has.
  var ringOffset = 0;
  var storeId = '';
  // No input from this page: asked for (ro=1), or the stream says that its
  // token opens the tab read-only.
  var readOnly = READ_ONLY;
  // The output is one byte stream cut into frames at any byte: a character
  // or an escape sequence may straddle two frames, so decoding and the mouse
  // filter carry their state from one frame to the next.
  var outDecoder = new TextDecoder('utf-8');
  var outHeld = '';
  var pendingPreviewReset = false;
  var outChain = Promise.resolve();
  var serverCols = 0, serverRows = 0;
  var serverLocked = false, lockReason = '', scheduleTz = '', scheduleNext = '', scheduleRule = '';
  var serverBg = TAB.bg;
  var inScrollback = false;
  var isSelecting = false;
  var pendingBytesWhileSelecting = '';
  var ws = null, reconnectAttempt = 0, reconnectTimer = null;
  var predictActive = false, predRttEma = 0, predStr = '', predSentAt = 0, imeComposing = false;
  var lastTitle = '';
  var statusFrames = 0, lastOutboxCount = 0, lastInboxCount = 0;
  var openBox = null;
  var toastTimer = null;
  var fontSize = 13;

  var $ = function (id) { return document.getElementById(id); };
  var body = document.body;
  var statusEl = $('status');
  var encoder = new TextEncoder();

  if (READ_ONLY) body.classList.add('read-only');

  var term = new window.Terminal({
    allowProposedApi: true,
    convertEol: false,
    cursorBlink: !READ_ONLY,
    disableStdin: READ_ONLY,
    fontFamily: '"TermSymbols", ui-monospace, "JetBrains Mono", "Fira Code", Menlo, monospace',
    fontSize: fontSize,
    cols: 80,
    rows: 24,
    scrollback: 5000,
    theme: { background: TAB.bg, foreground: '#cccccc' },
    scrollOnEraseInDisplay: true
  });
  term.open($('term'));
  if (window.Unicode11Addon) {
    try {
      var Addon = window.Unicode11Addon.Unicode11Addon || window.Unicode11Addon;
      term.loadAddon(new Addon());
      term.unicode.activeVersion = '11';
    } catch (e) {
      console.warn('unicode11 addon failed to load:', e);
    }
  }

  function encodeFrame(type, payload) {
    var bytes = payload ? encoder.encode(payload) : new Uint8Array(0);
    var out = new Uint8Array(bytes.length + 1);
    out[0] = type;
    out.set(bytes, 1);
    return out;
  }

  function wsOpen() { return ws && ws.readyState === WebSocket.OPEN; }

  function sendFrame(type, payload) {
    if (!wsOpen() || (readOnly && type === FRAME_INPUT)) return false;
    try { ws.send(encodeFrame(type, payload)); } catch (e) { return false; }
    return true;
  }

  function sendFocus() {
    if (document.visibilityState !== 'hidden') sendFrame(FRAME_FOCUS);
  }

  // --- Status line -------------------------------------------------------
  function lockTag() {
    if (!serverLocked) return '';
    if (lockReason === 'schedule') {
      if (!scheduleNext) return ' · LOCKED (schedule)';
      var when = scheduleNext;
      try {
        var opts = { weekday: 'short', hour: '2-digit', minute: '2-digit' };
        if (scheduleTz) opts.timeZone = scheduleTz;
        when = new Intl.DateTimeFormat(undefined, opts).format(new Date(scheduleNext));
        if (scheduleTz) when += ' ' + scheduleTz;
      } catch (e) {
        when = scheduleNext;
      }
      return ' · LOCKED until ' + when;
    }
    return ' · LOCKED';
  }

  function renderStatus() {
    statusEl.textContent = TAB_NAME + ' · ' + serverCols + 'x' + serverRows + ' · ' + ringOffset + 'B' + lockTag();
  }

  function setStatus(text) { statusEl.textContent = text; }

  // --- Toasts ------------------------------------------------------------
  var toastEl = $('toast');
  function toast(text, ms, onClick) {
    toastEl.textContent = text;
    toastEl.onclick = onClick || null;
    body.classList.add('toasting');
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { body.classList.remove('toasting'); toastTimer = null; }, ms || 4000);
  }

  function copyText(text, toastText) {
    var done = function () { toast(toastText); };
    var fail = function () { toast('copy failed — select & ⌘C manually'); };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(done, fail);
      return;
    }
    try {
      var ta = document.createElement('textarea');
      ta.value = text;
      ta.style.position = 'fixed';
      ta.style.opacity = '0';
      document.body.appendChild(ta);
      ta.select();
      var ok = document.execCommand('copy');
      document.body.removeChild(ta);
      if (ok) done(); else fail();
    } catch (e) {
      fail();
    }
  }

  // --- Output ------------------------------------------------------------
  function hasSelection() { return term.hasSelection(); }
  function atBottom() {
    var b = term.buffer.active;
    return b.viewportY >= b.baseY;
  }

  function clearPredictions() {
    if (!predStr) return;
    var n = predStr.length;
    term.write('\x1b[' + n + 'D' + ' '.repeat(n) + '\x1b[' + n + 'D');
    predStr = '';
  }

  function handleOut(bytes) {
    if (pendingPreviewReset) {
      pendingPreviewReset = false;
      term.reset();
    }
    if (predSentAt) {
      var sample = performance.now() - predSentAt;
      predSentAt = 0;
      predRttEma = predRttEma === 0 ? sample : 0.8 * predRttEma + 0.2 * sample;
      if (!predictActive && predRttEma > 30) predictActive = true;
      else if (predictActive && predRttEma < 18) predictActive = false;
    }
    ringOffset += bytes.length;
    var text = stripMouseModes(outDecoder.decode(bytes, { stream: true }));
    inScrollback = !atBottom();
    if (inScrollback || isSelecting || hasSelection()) {
      pendingBytesWhileSelecting += text;
      var queued = pendingBytesWhileSelecting.length;
      if (inScrollback) setStatus(TAB_NAME + ' · paused (scrolled up) · ' + queued + 'B queued');
      else setStatus(TAB_NAME + ' · selection · click 📋 to copy · ' + queued + 'B queued');
      return;
    }
    clearPredictions();
    if (pendingBytesWhileSelecting) {
      term.write(pendingBytesWhileSelecting);
      pendingBytesWhileSelecting = '';
    }
    term.write(text);
    renderStatus();
  }

  // Removes mouse-reporting switches (the viewer scrolls and selects with the
  // mouse); a possible switch cut off at the end is held for the next frame.
  function stripMouseModes(chunk) {
    var text = outHeld + chunk;
    outHeld = '';
    var m = MOUSE_MODE_START.exec(text);
    if (m) {
      var digits = m[1] || '';
      var could = !digits || MOUSE_MODE_NUMBERS.some(function (n) { return n.indexOf(digits) === 0; });
      if (could) {
        outHeld = text.slice(m.index);
        text = text.slice(0, m.index);
      }
    }
    return text.replace(MOUSE_MODES, '');
  }

  function inflate(bytes) {
    var stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'));
    return new Response(stream).arrayBuffer().then(function (buf) { return new Uint8Array(buf); });
  }

  function chain(step, label) {
    outChain = outChain.then(step).catch(function (e) { console.warn(label, e); });
  }

  function onMessage(ev) {
    if (!(ev.data instanceof ArrayBuffer) || ev.data.byteLength === 0) return;
    var data = new Uint8Array(ev.data);
    var payload = data.subarray(1);
    switch (data[0]) {
      case FRAME_OUT:
        chain(function () { handleOut(payload); }, 'out:');
        break;
      case FRAME_OUT_GZ:
        chain(function () { return inflate(payload).then(handleOut); }, 'out-gz:');
        break;
      case FRAME_POSITION:
        try {
          var position = JSON.parse(new TextDecoder('utf-8').decode(payload));
          if (position.read_only) setReadOnly();
          chain(function () { handlePosition(position); }, 'position:');
        } catch (e) {
          console.warn('bad position frame:', e);
        }
        break;
      case FRAME_PREVIEW:
        chain(function () {
          term.write(new TextDecoder('utf-8').decode(payload));
          pendingPreviewReset = true;
        }, 'preview:');
        break;
      case FRAME_STATUS:
        try {
          handleMeta(JSON.parse(new TextDecoder('utf-8').decode(payload)));
        } catch (e) {
          console.warn('bad meta frame:', e);
        }
        break;
      default:
        break;
    }
  }

  // Where the output that follows stands. A reset drops everything shown and
  // held: the preview and the replay from the store's start follow. A jump
  // in the count (bytes the store dropped before they reached this page)
  // leaves no partial character or sequence to continue.
  function handlePosition(p) {
    var offset = Number(p.offset) || 0;
    if (p.reset || offset !== ringOffset) {
      outDecoder = new TextDecoder('utf-8');
      outHeld = '';
    }
    if (p.reset) {
      pendingPreviewReset = false;
      pendingBytesWhileSelecting = '';
      predStr = '';
      term.reset();
    }
    storeId = String(p.store || '');
    ringOffset = offset;
    renderStatus();
  }

  function setReadOnly() {
    if (readOnly && body.classList.contains('read-only')) return;
    readOnly = true;
    body.classList.add('read-only');
    term.options.disableStdin = true;
    term.options.cursorBlink = false;
  }

  // --- Status frames -----------------------------------------------------
  var AGENT_ICONS = { thinking: '🧠', waiting: '⏳', error: '❗' };

  function handleMeta(m) {
    var locked = !!m.locked;
    if (locked !== serverLocked) {
      serverLocked = locked;
      body.classList.toggle('locked', locked);
      term.options.disableStdin = locked || readOnly;
      term.options.cursorBlink = !(locked || readOnly);
      if (locked) closeFiles();
    }
    lockReason = m.lock_reason || '';
    scheduleTz = m.schedule_tz || '';
    scheduleNext = m.schedule_next || '';
    scheduleRule = m.schedule_rule || '';

    var bg = m.bg_color || '';
    if (/^#[0-9a-fA-F]{6}$/.test(bg) && bg !== serverBg) {
      serverBg = bg;
      body.style.setProperty('--tab-bg', bg);
      term.options.theme = Object.assign({}, term.options.theme, { background: bg });
    }

    var hash = m.build_hash || '';
    if (TAB.buildHash && hash && TAB.buildHash !== 'unknown' && hash !== 'unknown' && hash !== TAB.buildHash) {
      body.classList.add('update-available');
    }

    applyCounts(Number(m.outbox_count) || 0, Number(m.inbox_count) || 0);

    var icon = AGENT_ICONS[m.agent_state] || '';
    var title = icon ? (icon + (m.agent_label ? ' ' + m.agent_label : '') + ' · ' + TAB_NAME + ' · quorvane')
                 : TAB_NAME + ' · quorvane';
    if (title !== lastTitle) {
      lastTitle = title;
      document.title = title;
    }

    var cols = Number(m.cols) || 0, rows = Number(m.rows) || 0;
    if (cols > 0 && rows > 0 && (cols !== serverCols || rows !== serverRows)) {
      term.resize(cols, rows);
      serverCols = cols;
      serverRows = rows;
      fitFont();
    }
    renderStatus();
  }

  function fitFont() {
    if (!serverCols) return;
    var size = Math.floor((window.innerWidth - 12) / serverCols / 0.6);
    size = Math.max(8, Math.min(18, size));
    if (size !== fontSize) {
      fontSize = size;
      term.options.fontSize = size;
    }
  }

  // --- Connection --------------------------------------------------------
  function scheduleReconnect(ms) {
    if (reconnectTimer) clearTimeout(reconnectTimer);
    reconnectTimer = setTimeout(connect, ms);
  }

  function backoff() {
    reconnectAttempt = Math.min(reconnectAttempt + 1, 6);
    scheduleReconnect(Math.min(1000 * Math.pow(2, reconnectAttempt - 1), 30000));
  }

  function connect() {
    if (reconnectTimer) {
      clearTimeout(reconnectTimer);
      reconnectTimer = null;
    }
    // Frames the last socket delivered may still wait in the ordering chain
    // (a slow terminal, an inflate): the count goes out once they are applied.
    outChain.then(openSocket);
  }

  function openSocket() {
    var url;
    try {
      var u = new URL(BASE + 'ws', location.href);
      u.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
      var q = (TOKEN ? 'token=' + encodeURIComponent(TOKEN) + '&' : '') + 'since=' + ringOffset +
              '&store=' + encodeURIComponent(storeId);
      u.search = '?' + q;
      url = u.href;
    } catch (e) {
      setStatus('bad url · ' + e.message);
      return;
    }
    var sock;
    try {
      sock = new WebSocket(url);
    } catch (e) {
      setStatus('ws · ' + e.message);
      backoff();
      return;
    }
    sock.binaryType = 'arraybuffer';
    ws = sock;
    sock.onopen = function () {
      setStatus(TAB_NAME + ' · connected');
      body.classList.remove('ws-down');
      sendFocus();
    };
    // A session counts as made once the stream gives something: a refusal
    // closes right after the switch, and backs off like any failed attempt.
    sock.onmessage = function (ev) {
      reconnectAttempt = 0;
      onMessage(ev);
    };
    sock.onclose = function (ev) {
      if (ws !== sock) return;
      ws = null;
      body.classList.add('ws-down');
      var banner = $('ws-state-banner');
      if (ev.code === 1008) {
        var reason = ev.reason || 'policy violation';
        setStatus('closed · ' + reason + ' · retrying');
        banner.textContent = '🔒 ' + reason.toUpperCase() + ' — retrying every 30 s';
        scheduleReconnect(30000);
      } else if (ev.reason) {
        setStatus('offline · ' + ev.reason + ' · reconnecting…');
        banner.textContent = '⚠ ' + ev.reason.toUpperCase() + ' — INPUT NOT REACHING SERVER';
        backoff();
      } else {
        setStatus('offline · reconnecting…');
        banner.textContent = DISCONNECTED_TEXT;
        backoff();
      }
    };
  }

  // --- Input -------------------------------------------------------------
  function predict(data) {
    if (NO_PREDICT || !predictActive || imeComposing) return;
    if (!atBottom() || isSelecting || hasSelection()) return;
    if (term.buffer.active.type !== 'normal' || data.length !== 1) return;
    var code = data.charCodeAt(0);
    if (code >= 0x20 && code <= 0x7e) {
      if (!serverCols || term.buffer.active.cursorX + predStr.length >= serverCols - 1) return;
      predStr += data;
      term.write('\x1b[2m' + data + '\x1b[22m');
    } else if (code === 0x7f && predStr) {
      predStr = predStr.slice(0, -1);
      term.write('\b \b');
    }
  }

  if (!READ_ONLY) {
    term.onData(function (data) {
      if (serverLocked || !wsOpen()) return;
      if (!sendFrame(FRAME_INPUT, data)) return;
      predSentAt = performance.now();
      predict(data);
    });
  }

  // Replies to queries were already given by the tab's own terminal; the
  // browser terminal must not answer them again.
  var handled = function () { return true; };
  term.parser.registerCsiHandler({ final: 'c' }, handled);
  term.parser.registerCsiHandler({ prefix: '>', final: 'c' }, handled);
  term.parser.registerCsiHandler({ prefix: '=', final: 'c' }, handled);
  term.parser.registerCsiHandler({ final: 'n' }, handled);
  term.parser.registerCsiHandler({ prefix: '?', final: 'n' }, handled);
  [4, 8, 10, 11, 12, 104, 105].forEach(function (id) { term.parser.registerOscHandler(id, handled); });
  term.parser.registerDcsHandler({ final: 'q' }, handled);
  term.parser.registerDcsHandler({ intermediates: '+', final: 'q' }, handled);
  term.parser.registerDcsHandler({ intermediates: '$', final: 'q' }, handled);

  // --- Files panel -------------------------------------------------------
  function authHeaders() { return TOKEN ? { Authorization: 'Bearer ' + TOKEN } : {}; }

  function applyCounts(outbox, inbox) {
    $('outbox-badge').textContent = String(outbox);
    $('inbox-badge').textContent = String(inbox);
    $('outbox-btn').classList.toggle('has-files', outbox > 0);
    $('inbox-btn').classList.toggle('has-files', inbox > 0);
    statusFrames += 1;
    if (statusFrames > 1) {
      if (outbox > lastOutboxCount) {
        var grew = outbox - lastOutboxCount;
        toast('📥 ' + grew + ' new file' + (grew > 1 ? 's' : '') + ' in outbox/');
        if (openBox === 'outbox') loadFiles('outbox');
      }
      if (inbox > lastInboxCount && openBox === 'inbox') loadFiles('inbox');
    }
    lastOutboxCount = outbox;
    lastInboxCount = inbox;
  }

  function formatSize(n) {
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KiB';
    if (n < 1073741824) return (n / 1048576).toFixed(1) + ' MiB';
    return (n / 1073741824).toFixed(1) + ' GiB';
  }

  function formatTime(secs) {
    return new Date(secs * 1000).toISOString().slice(0, 16).replace('T', ' ');
  }

  function encodePath(p) { return p.split('/').map(encodeURIComponent).join('/'); }

  function closeFiles() {
    openBox = null;
    body.classList.remove('files-open');
  }

  function absPath(kind, dir, path) {
    return dir ? dir.replace(/\/+$/, '') + '/' + path : kind + '/' + path;
  }

  function buildTree(files) {
    var root = { dirs: {}, files: [] };
    files.forEach(function (f) {
      var parts = String(f.path).split('/');
      var node = root;
      for (var i = 0; i < parts.length - 1; i++) {
        node = node.dirs[parts[i]] || (node.dirs[parts[i]] = { dirs: {}, files: [] });
      }
      node.files.push(f);
    });
    return root;
  }

  function renderTree(node, depth, kind, dir, into) {
    Object.keys(node.dirs).sort(function (a, b) { return a.localeCompare(b); }).forEach(function (name) {
      var head = document.createElement('div');
      head.className = 'files-folder';
      head.style.paddingLeft = (8 + 14 * depth) + 'px';
      var caret = document.createElement('span');
      caret.className = 'caret';
      caret.textContent = '▾';
      head.appendChild(caret);
      head.appendChild(document.createTextNode(' 📁 ' + name));
      var sub = document.createElement('div');
      head.onclick = function () {
        var hidden = sub.style.display === 'none';
        sub.style.display = hidden ? '' : 'none';
        caret.style.transform = hidden ? '' : 'rotate(-90deg)';
      };
      into.appendChild(head);
      into.appendChild(sub);
      renderTree(node.dirs[name], depth + 1, kind, dir, sub);
    });
    node.files.slice().sort(function (a, b) { return String(a.name).localeCompare(String(b.name)); })
      .forEach(function (f) {
        var abs = absPath(kind, dir, f.path);
        var row = document.createElement(kind === 'outbox' ? 'a' : 'div');
        row.className = 'files-row';
        row.style.paddingLeft = (8 + 14 * depth) + 'px';
        row.draggable = true;
        row.addEventListener('dragstart', function (ev) {
          ev.dataTransfer.setData('text/plain', abs);
          ev.dataTransfer.setData('text/uri-list', 'file://' + encodePath(abs));
        });
        if (kind === 'outbox') {
          // The files route of this page's own key: every credential that
          // opens the page may read there (a share token too).
          row.href = BASE + 'files?path=' + encodeURIComponent('outbox/' + f.path) +
                     (TOKEN ? '&token=' + encodeURIComponent(TOKEN) : '');
          row.download = f.name;
        } else {
          row.title = abs + '\n(drag to Claude or click to copy)';
          row.onclick = function () { copyText(abs, 'copied: ' + abs); };
        }
        var name = document.createElement('div');
        name.textContent = f.name;
        var meta = document.createElement('div');
        meta.className = 'files-meta';
        meta.textContent = formatSize(Number(f.size) || 0) + ' · ' + formatTime(Number(f.mtime) || 0);
        row.appendChild(name);
        row.appendChild(meta);
        into.appendChild(row);
      });
  }

  function loadFiles(kind) {
    openBox = kind;
    body.classList.add('files-open');
    $('files-title').textContent = kind + '/';
    var list = $('files-list');
    list.textContent = 'loading…';
    $('files-hint').textContent = kind === 'inbox'
      ? 'drag a file from this list to drop its full path into Claude or another tool · click to copy the path'
      : 'click a file to download · drag to drop the URL elsewhere';
    fetch(BASE + kind, { headers: authHeaders() }).then(function (r) {
      if (!r.ok) {
        list.textContent = 'error: ' + r.status;
        return;
      }
      return r.json().then(function (j) {
        if (openBox !== kind) return;
        var dir = j.dir || '';
        var dirEl = $('files-dir');
        dirEl.textContent = dir ? '📁 ' + dir + ' (click to copy)' : '';
        dirEl.onclick = dir ? function () { copyText(dir, 'copied: ' + dir); } : null;
        var files = Array.isArray(j.files) ? j.files : [];
        list.textContent = '';
        if (!files.length) {
          var empty = document.createElement('div');
          empty.className = 'files-empty';
          empty.textContent = kind + ' is empty';
          list.appendChild(empty);
          return;
        }
        renderTree(buildTree(files), 0, kind, dir, list);
      });
    }).catch(function (e) { list.textContent = 'offline: ' + e.message; });
  }

  function toggleBox(kind) {
    if (openBox === kind) closeFiles(); else loadFiles(kind);
  }
  $('outbox-btn').onclick = function () { toggleBox('outbox'); };
  $('inbox-btn').onclick = function () { toggleBox('inbox'); };
  $('files-close').onclick = closeFiles;

  // --- Selection and copy ------------------------------------------------
  function copySelection() {
    var sel = term.getSelection();
    if (!sel) {
      toast('nothing selected');
      return;
    }
    copyText(sel, 'copied ' + sel.length + ' char' + (sel.length === 1 ? '' : 's'));
    term.clearSelection();
  }
  $('copy-btn').onclick = copySelection;
  term.onSelectionChange(function () { body.classList.toggle('has-selection', term.hasSelection()); });
  $('term').addEventListener('mousedown', function () {
    isSelecting = true;
    body.classList.add('selecting');
  });
  document.addEventListener('mouseup', function () {
    isSelecting = false;
    body.classList.remove('selecting');
    requestAnimationFrame(function () {
      if (pendingBytesWhileSelecting && atBottom() && !isSelecting && !hasSelection()) {
        term.write(pendingBytesWhileSelecting);
        pendingBytesWhileSelecting = '';
        renderStatus();
      }
    });
  });
  document.addEventListener('keydown', function (ev) {
    if (ev.ctrlKey && ev.shiftKey && (ev.code === 'KeyC' || ev.key === 'C' || ev.key === 'c')) {
      ev.preventDefault();
      copySelection();
    }
  }, true);

  // --- Uploads -----------------------------------------------------------
  var UPLOAD_LIMIT = 104857600;

  function uploadOne(file, nameOverride) {
    var name = nameOverride || file.name;
    return new Promise(function (resolve) {
      if (file.size > UPLOAD_LIMIT) {
        toast(name + ': too large (' + Math.round(file.size / 1048576) + ' MiB > 100 MiB limit)');
        resolve(null);
        return;
      }
      var xhr = new XMLHttpRequest();
      var url = BASE + 'files?name=' + encodeURIComponent(name) + (TOKEN ? '&token=' + encodeURIComponent(TOKEN) : '');
      xhr.open('POST', url);
      if (TOKEN) xhr.setRequestHeader('Authorization', 'Bearer ' + TOKEN);
      xhr.setRequestHeader('Content-Type', 'application/octet-stream');
      xhr.upload.onprogress = function (ev) {
        if (ev.lengthComputable) setStatus('uploading ' + name + ' · ' + Math.floor(100 * ev.loaded / ev.total) + '%');
      };
      xhr.onload = function () {
        renderStatus();
        if (xhr.status === 201 || xhr.status === 200) {
          var rel = 'inbox/' + name;
          try {
            var j = JSON.parse(xhr.responseText);
            if (j && typeof j.relpath === 'string') rel = j.relpath;
          } catch (e) { /* keep the default path */ }
          toast('uploaded → ' + rel + ' · click to copy', 6000, function () { copyText(rel, 'copied: ' + rel); });
          resolve(rel);
        } else {
          toast('upload failed (' + xhr.status + '): ' + String(xhr.responseText || '').slice(0, 120));
          resolve(null);
        }
      };
      xhr.onerror = function () {
        renderStatus();
        toast('upload failed: network error');
        resolve(null);
      };
      xhr.send(file);
    });
  }

  // One file after another, never in parallel; the paths that landed.
  function uploadFiles(files, names) {
    if (serverLocked) {
      toast('tab is locked — uploads refused');
      return Promise.resolve([]);
    }
    var landed = [];
    var step = Promise.resolve();
    Array.prototype.forEach.call(files, function (f, i) {
      step = step.then(function () {
        return uploadOne(f, names && names[i]).then(function (rel) { if (rel) landed.push(rel); });
      });
    });
    return step.then(function () {
      if (openBox === 'outbox') loadFiles('outbox');
      return landed;
    });
  }

  function pad2(n) { return (n < 10 ? '0' : '') + n; }
  function pastedName(type) {
    var d = new Date();
    var sub = String(type || '').split('/')[1] || '';
    sub = sub.replace(/[^A-Za-z0-9]/g, '') || 'png';
    return 'pasted-' + d.getUTCFullYear() + pad2(d.getUTCMonth() + 1) + pad2(d.getUTCDate()) + '-' +
           pad2(d.getUTCHours()) + pad2(d.getUTCMinutes()) + pad2(d.getUTCSeconds()) + '.' + sub;
  }

  if (!READ_ONLY) {
    var dragDepth = 0;
    document.addEventListener('dragenter', function (ev) {
      ev.preventDefault();
      dragDepth += 1;
      body.classList.add('drag-over');
    });
    document.addEventListener('dragleave', function () {
      dragDepth = Math.max(0, dragDepth - 1);
      if (dragDepth === 0) body.classList.remove('drag-over');
    });
    document.addEventListener('dragover', function (ev) {
      ev.preventDefault();
      if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'copy';
    });
    document.addEventListener('drop', function (ev) {
      ev.preventDefault();
      dragDepth = 0;
      body.classList.remove('drag-over');
      if (ev.dataTransfer && ev.dataTransfer.files.length) uploadFiles(ev.dataTransfer.files);
    });
    var picker = $('upload-input');
    $('upload-btn').onclick = function () { picker.click(); };
    picker.addEventListener('change', function () {
      var files = Array.prototype.slice.call(picker.files);
      picker.value = '';
      if (files.length) uploadFiles(files);
    });
    document.addEventListener('paste', function (ev) {
      var files = ev.clipboardData ? Array.prototype.slice.call(ev.clipboardData.files) : [];
      if (!files.length) return;
      ev.preventDefault();
      ev.stopPropagation();
      var names = files.map(function (f) { return /^image\.[A-Za-z0-9]+$/i.test(f.name) ? pastedName(f.type) : f.name; });
      uploadFiles(files, names).then(function (landed) {
        if (landed.length && !serverLocked && wsOpen()) sendFrame(FRAME_INPUT, landed.join(' ') + ' ');
      });
    }, true);
  }

  // --- Hidden input, touch, wheel, keyboard toggle -----------------------
  var hidden = term.textarea;
  if (hidden) {
    var attrs = { autocomplete: 'off', autocorrect: 'off', autocapitalize: 'off', spellcheck: 'false',
                  inputmode: 'text', 'aria-autocomplete': 'none', 'data-gramm': 'false',
                  'data-gramm_editor': 'false', 'data-enable-grammarly': 'false' };
    Object.keys(attrs).forEach(function (k) { hidden.setAttribute(k, attrs[k]); });
    hidden.addEventListener('compositionstart', function () { imeComposing = true; });
    hidden.addEventListener('compositionend', function () { imeComposing = false; });
  }

  function cellHeight() {
    var vp = document.querySelector('#term .xterm-screen');
    var h = vp ? vp.clientHeight : 0;
    if (!h) return 18;
    return h / (serverRows || term.rows || 24);
  }

  var termEl = $('term');
  var touchY = null, touchAcc = 0;
  termEl.addEventListener('touchstart', function (ev) {
    body.classList.add('selecting');
    if (ev.touches.length === 1) { touchY = ev.touches[0].clientY; touchAcc = 0; } else { touchY = null; }
  }, { passive: true });
  termEl.addEventListener('touchmove', function (ev) {
    if (ev.touches.length !== 1 || touchY === null) { touchY = null; return; }
    var y = ev.touches[0].clientY;
    touchAcc += y - touchY;
    touchY = y;
    var ch = cellHeight();
    var lines = Math.trunc(touchAcc / ch);
    if (lines) {
      term.scrollLines(-lines);
      touchAcc -= lines * ch;
    }
  }, { passive: true });
  var endTouch = function () { touchY = null; touchAcc = 0; body.classList.remove('selecting'); };
  termEl.addEventListener('touchend', endTouch, { passive: true });
  termEl.addEventListener('touchcancel', endTouch, { passive: true });

  termEl.addEventListener('wheel', function (ev) {
    if (ev.shiftKey) return;
    var d = ev.deltaMode === 1 ? ev.deltaY : ev.deltaY / cellHeight();
    var lines = Math.trunc(d);
    if (!lines && ev.deltaY) lines = ev.deltaY > 0 ? 1 : -1;
    term.scrollLines(lines);
    ev.preventDefault();
    ev.stopPropagation();
  }, { capture: true, passive: false });

  function focusInput(ev) {
    ev.preventDefault();
    if (term.textarea) term.textarea.focus({ preventScroll: true }); else term.focus();
  }
  $('kbd-toggle').addEventListener('pointerdown', focusInput);
  $('kbd-toggle').addEventListener('click', focusInput);

  // --- Touch key toolbar --------------------------------------------------
  var ESC = '\x1b';
  var ROWS_NORMAL = [
    [['ESC', ESC], ['/', '/'], ['|', '|'], ['-', '-'], ['HOME', ESC + '[H'], ['↑', ESC + '[A'], ['END', ESC + '[F'],
     ['PG↑', ESC + '[5~'], ['FN', null, 'fn']],
    [['TAB', '\t'], ['⇧TAB', ESC + '[Z'], ['CTRL', null, 'ctrl'], ['ALT', null, 'alt'], ['←', ESC + '[D'],
     ['↓', ESC + '[B'], ['→', ESC + '[C'], ['PG↓', ESC + '[6~'], ['⌨', null, 'kbd']]
  ];
  var ROWS_FN = [
    [['F1', ESC + 'OP'], ['F2', ESC + 'OQ'], ['F3', ESC + 'OR'], ['F4', ESC + 'OS'], ['F5', ESC + '[15~'],
     ['F6', ESC + '[17~'], ['F7', ESC + '[18~']],
    [['F8', ESC + '[19~'], ['F9', ESC + '[20~'], ['F10', ESC + '[21~'], ['F11', ESC + '[23~'],
     ['F12', ESC + '[24~'], ['←', null, 'fn-off']]
  ];
  var sticky = { ctrl: false, alt: false, fn: false };

  function sendKey(bytes) {
    var out = bytes;
    if (sticky.ctrl && out.length === 1) {
      var c = out.charCodeAt(0);
      if (c >= 0x40 && c <= 0x7f) out = String.fromCharCode(c & 0x1f);
    }
    if (sticky.alt && out.charAt(0) !== ESC) out = ESC + out;
    sticky.ctrl = false;
    sticky.alt = false;
    sendFrame(FRAME_INPUT, out);
  }

  function renderToolbar() {
    var bar = $('mobile-kbd-header');
    bar.textContent = '';
    (sticky.fn ? ROWS_FN : ROWS_NORMAL).forEach(function (row) {
      var rowEl = document.createElement('div');
      rowEl.className = 'kbd-row';
      row.forEach(function (key) {
        var b = document.createElement('button');
        b.type = 'button';
        b.textContent = key[0];
        if ((key[2] === 'ctrl' && sticky.ctrl) || (key[2] === 'alt' && sticky.alt) || (key[2] === 'fn' && sticky.fn)) {
          b.classList.add('on');
        }
        var act = function (ev) {
          ev.preventDefault();
          if (key[1] !== null) {
            sendKey(key[1]);
            if (sticky.fn) sticky.fn = false;
          } else if (key[2] === 'kbd') {
            term.focus();
          } else if (key[2] === 'fn-off') {
            sticky.fn = false;
          } else {
            sticky[key[2]] = !sticky[key[2]];
          }
          renderToolbar();
        };
        b.addEventListener('touchstart', act, { passive: false });
        b.addEventListener('click', act);
        rowEl.appendChild(b);
      });
      bar.appendChild(rowEl);
    });
  }

  if ('ontouchstart' in window || navigator.maxTouchPoints > 0) {
    renderToolbar();
    var vv = window.visualViewport;
    var checkKbd = function () {
      body.classList.toggle('kbd-up', !vv || window.innerHeight - vv.height > 150);
    };
    if (vv) {
      vv.addEventListener('resize', checkKbd);
      vv.addEventListener('scroll', checkKbd);
    }
    checkKbd();
  }

  // --- Focus signal and page start ---------------------------------------
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') sendFocus();
  });
  window.addEventListener('focus', sendFocus);
  window.addEventListener('resize', fitFont);

  if (TAB_NAME) term.write('\x1b]2;' + TAB_NAME + '\x07');
  if (!READ_ONLY) {
    term.focus();
    document.addEventListener('click', function () { term.focus(); });
  }
  $('update-chip').onclick = function () { location.reload(); };
  connect();
})();

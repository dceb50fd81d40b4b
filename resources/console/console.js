// The web console's page: shows the state the service streams (/events, read with fetch) and
// sends the user's clicks, keys and the tray icon's mouse messages as commands (POST /command/...).
// The page holds no secret when served: it takes the token from a one-time code in its address
// or from the login form, keeps it in this tab's session storage, and never sends it: each
// request carries a session opened by the handshake of auth.js. No cookie carries anything:
// browsers share cookies between ports.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const HINT_KEY = 'ombrelConsoleHintSeen';
  const RECONNECT_MS = 1000;
  let online = null;  // not known until the first answer
  // The language file's texts of the pages (Web_...), where the service has them.
  let texts = {};
  const T = (key, fallback) => texts[key] || fallback;

  // Mouse messages of the tray icon.
  const WM_MOUSEMOVE = 0x200, WM_LBUTTONDOWN = 0x201, WM_LBUTTONUP = 0x202,
        WM_LBUTTONDBLCLK = 0x203, WM_RBUTTONDOWN = 0x204, WM_RBUTTONUP = 0x205;
  const MOVE_INTERVAL_MS = 250;

  const buttons = ['btnPause', 'btnContinue', 'btnMivo', 'btnReload', 'btnManager', 'btnStop',
                   'btnOK', 'btnHelp'];
  const menuItems = ['mMivo', 'mReload', 'mPause', 'mContinue', 'mManager', 'mHelp', 'mConsole',
                     'mStop'];
  const aboutTexts = ['labVersion', 'labBuild', 'labBuildVal', 'labAuthor', 'labAuthorVal',
                      'labTranslator', 'labTransVal', 'labMail', 'labMailVal', 'labHome',
                      'labHomeVal', 'labCopyright'];

  let state = null;
  let wasVisible = false;
  let menuAt = { x: 0, y: 0 };
  let queue = Promise.resolve();

  // ---- Commands ------------------------------------------------------------------------------

  // Sends one command; commands go out one after the other, in the order they were made.
  function command(name, body = {}) {
    openPage(name);
    const run = async () => {
      if (!online) return {};
      let res;
      try {
        res = await authorised('/command/' + name, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(body),
        });
      } catch (_) {
        return {};  // the service went away; the stream notices and shows it
      }
      if (!res.ok) return {};
      const reply = await res.json();
      if (reply.state) render(reply.state);
      if (reply.open) openAddress(reply.open);
      return reply;
    };
    queue = queue.then(run, run);
    return queue;
  }

  // "Ombrel..." and "Manager..." open the task and manager pages in a new tab, at once (while the
  // click still counts as the user's); the command itself still starts a program found beside
  // the service.
  const PAGES = { mivo: 'tasks', manager: 'manager' };
  function openPage(name) {
    const page = PAGES[name];
    if (!page || !state || !(state.pages || []).includes(page)) return;
    document.body.dataset.lastOpened = '/' + page;
    // No token in the address (it would stay in the browser's history): the new tab takes it
    // from this tab's storage.
    window.open('/' + page, '_blank');
  }

  // A request with the session; a service that cannot prove it knows the token gets nothing.
  async function authorised(url, options = {}) {
    try {
      const res = await ConsoleAuth.request(url, options);
      if (res.status === 401) askForToken(T('Web_NeedToken', 'This console needs the token of the running service.'));
      return res;
    } catch (e) {
      if (e instanceof ConsoleAuth.NotOurService) showNotOurs();
      throw e;
    }
  }

  // What the shell's open would do: the browser opens pages, the mail program takes mailto.
  // The help file needs the token, so it is fetched here and opened from memory.
  async function openAddress(address) {
    document.body.dataset.lastOpened = address;
    if (address.startsWith('/')) {
      const shown = window.open('', '_blank');
      const res = await authorised(address);
      const blob = await res.blob();
      if (shown) shown.location = URL.createObjectURL(blob);
    } else if (address.startsWith('mailto:')) {
      const a = document.createElement('a');
      a.href = address;
      a.click();
    } else {
      window.open(address, '_blank', 'noopener');
    }
  }

  // ---- Captions with access keys -------------------------------------------------------------

  // Shows `caption` in `el` with the character after "&" underlined ("&&" is one "&"); gives
  // that character in lower case, or "".
  function setCaption(el, caption) {
    el.textContent = '';
    let key = '';
    let plain = '';
    for (let i = 0; i < caption.length; i++) {
      const ch = caption[i];
      if (ch === '&' && i + 1 < caption.length) {
        i++;
        if (caption[i] === '&') {
          plain += '&';
          continue;
        }
        if (plain) el.append(plain);
        plain = '';
        const u = document.createElement('u');
        u.textContent = caption[i];
        el.append(u);
        if (!key) key = caption[i].toLowerCase();
      } else {
        plain += ch;
      }
    }
    if (plain) el.append(plain);
    el.dataset.key = key;
    if (key) el.setAttribute('aria-keyshortcuts', 'Alt+' + key.toUpperCase());
    return key;
  }

  function fontFamily(name) {
    const fallback = 'Tahoma, "DejaVu Sans", sans-serif';
    return name ? JSON.stringify(name) + ', ' + fallback : fallback;
  }

  // ---- Rendering -----------------------------------------------------------------------------

  function render(s) {
    state = s;
    const v = s.view;
    if (!s.exists) {
      showStopped(v.applicationTitle);
      return;
    }
    setOnline(true);

    // The tray icon, and the tab that stands for it.
    const icon = '/console/icons/' + encodeURIComponent(s.trayIcon || 'Run') + '.svg';
    if ($('trayIcon').getAttribute('src') !== icon) $('trayIcon').setAttribute('src', icon);
    if ($('favicon').getAttribute('href') !== icon) $('favicon').setAttribute('href', icon);
    document.title = s.tip || v.applicationTitle || 'Ombrel Service';
    $('appTitle').textContent = v.applicationTitle;
    if (!$('trayTip').hidden) $('trayTip').textContent = s.tip;

    // The window.
    const client = $('client');
    client.style.fontFamily = fontFamily(v.fontName);
    client.style.fontSize = v.fontSize > 0 ? v.fontSize + 'pt' : '8pt';
    $('fMangCaption').textContent = v.caption;
    for (const id of buttons) setCaption($(id), v[id]);
    for (const id of buttons) $(id).disabled = false;
    $('btnPause').disabled = !s.btnPauseEnabled;
    $('btnContinue').disabled = !s.btnContinueEnabled;
    $('btnOK').classList.add('default');

    const picture = s.picture >= 0 ? '/console/imgSver/' + s.picture + '.svg' : '';
    const img = $('imgStatus');
    if (picture) {
      if (img.getAttribute('src') !== picture) img.setAttribute('src', picture);
      img.style.visibility = 'visible';
    } else {
      img.removeAttribute('src');
      img.style.visibility = 'hidden';
    }
    img.style.backgroundColor = s.pictureBackground;
    $('panStatus').style.backgroundColor = s.pictureBackground;
    renderStatusText(s.statusText);
    const progress = Math.max(0, Math.min(100, s.progress));
    $('prgMang').querySelector('.fill').style.width = progress + '%';
    $('prgMang').setAttribute('aria-valuenow', String(progress));

    const cap = $('labCaption');
    cap.textContent = v.labCaption;
    cap.style.fontFamily = fontFamily(v.capFontName);
    cap.style.fontSize = (v.capFontSize > 0 ? v.capFontSize : 18) + 'pt';
    for (const id of aboutTexts) $(id).textContent = v[id];

    // The tray menu.
    for (const id of menuItems) renderMenuItem(id, v[id]);
    setItemState('mPause', s.mPauseEnabled, s.mPauseChecked);
    setItemState('mContinue', s.mContinueEnabled, false);

    // Shown or hidden.
    const visible = s.exists && s.visible;
    const win = $('fMang');
    win.hidden = !visible;
    if (visible && !wasVisible) {
      centre(win);
      const first = buttons.map($).find((b) => !b.disabled);
      if (first) first.focus();
    }
    wasVisible = visible;
    if (visible) {
      // Measured once the window is shown.
      renderStatusText(s.statusText);
      fitAbout();
    }
    showHint();

    renderPrompt(s.prompts || []);
    renderRuns(s.runs || {});
  }

  // One line a task whose due time was missed or made up late.
  function renderRuns(runs) {
    const when = (t) => (t > 0 ? new Date(t * 1000).toLocaleString() : '');
    const lines = [];
    for (const name of Object.keys(runs).sort()) {
      const r = runs[name];
      if (r.missed > 0) {
        lines.push(name + ': missed ' + r.missed + ' (last due ' + when(r.lastMissed) + ', not made up)');
      }
      if (r.caughtUp > 0) {
        lines.push(name + ': caught up ' + r.caughtUp + ' (last due ' + when(r.lastCaughtUpDue) +
                   ', ran ' + when(r.lastCaughtUpAt) + ')');
      }
    }
    const list = $('runsList');
    const text = lines.join('\n');
    if (list.dataset.text !== text) {
      list.dataset.text = text;
      list.replaceChildren(...lines.map((line) => {
        const item = document.createElement('li');
        item.textContent = line;
        return item;
      }));
    }
    $('runs').hidden = lines.length === 0;
  }

  // A status text longer than its box keeps its first lines in view (the state and the task
  // name come first); the whole text is the box's tooltip.
  function renderStatusText(text) {
    const lab = $('labStatus');
    lab.textContent = text;
    lab.title = text;
    lab.classList.remove('overflowing');
    if (lab.scrollHeight > lab.clientHeight + 1) lab.classList.add('overflowing');
  }

  // The about panel's texts, made smaller where the font the browser has is wider than the one
  // the layout was made for, so that none runs over its neighbour or out of the panel; a text
  // that does not fit even so ends in "..." and shows whole as its tooltip.
  function fitAbout() {
    const panel = $('panAbout');
    if (panel.offsetWidth === 0) return;
    const right = panel.clientWidth - 8;
    const fit = (el, width) => {
      el.style.fontSize = el.dataset.fontSize || '';
      el.classList.remove('clipped');
      el.removeAttribute('title');
      let size = parseFloat(getComputedStyle(el).fontSize);
      while (el.scrollWidth > width + 0.5 && size > 7) {
        size -= 0.5;
        el.style.fontSize = size + 'px';
      }
      if (el.scrollWidth > width + 0.5) {
        el.classList.add('clipped');
        el.style.width = width + 'px';
        el.title = el.textContent;
      }
    };
    const cap = $('labCaption');
    cap.dataset.fontSize = cap.style.fontSize;
    fit(cap, right - cap.offsetLeft);
    for (const id of ['labBuild', 'labAuthor', 'labTranslator', 'labMail', 'labHome']) {
      fit($(id), 68 - 10 - 3);
    }
    // The values may use the panel's width up to its edge.
    for (const id of ['labVersion', 'labBuildVal', 'labAuthorVal', 'labTransVal', 'labMailVal',
                      'labHomeVal', 'labCopyright']) {
      const el = $(id);
      if (!el.classList.contains('auto')) el.style.width = 'auto';
      fit(el, right - el.offsetLeft);
    }
  }

  // ---- A stopped service ---------------------------------------------------------------------

  function setOnline(on) {
    if (online === on) return;
    online = on;
    document.body.classList.toggle('stopped', !on);
    $('offline').hidden = on;
    $('trayIcon').hidden = !on;
  }

  // The tray icon is gone, the tab says so, and no control can be used until the service is back.
  function showStopped(title) {
    setOnline(false);
    const name = title || (state && state.view && state.view.applicationTitle) || 'Ombrel Service';
    document.title = name + ' - Stopped';
    $('favicon').setAttribute('href', '/console/icons/Stopped.svg');
    for (const id of buttons) $(id).disabled = true;
    renderStatusText('Stopped');
    $('imgStatus').style.visibility = 'hidden';
    $('prgMang').querySelector('.fill').style.width = '0%';
    hideMenu();
    hideTip();
    $('hint').hidden = true;
    $('promptLayer').hidden = true;
    shownPrompt = '';
  }

  // ---- First open ----------------------------------------------------------------------------

  function showHint() {
    const hint = $('hint');
    const wanted = online && !localStorage.getItem(HINT_KEY) && $('fMang').hidden;
    if (hint.hidden === !wanted) return;
    hint.hidden = !wanted;
    if (wanted) {
      const r = $('trayArea').getBoundingClientRect();
      hint.style.top = r.bottom + 8 + 'px';
      hint.style.right = Math.max(4, window.innerWidth - r.right) + 'px';
    }
  }

  function hintSeen() {
    localStorage.setItem(HINT_KEY, '1');
    $('hint').hidden = true;
  }

  function centre(win) {
    const desk = $('desktop');
    win.style.left = Math.max(0, Math.round((desk.clientWidth - win.offsetWidth) / 2)) + 'px';
    win.style.top = Math.max(0, Math.round((desk.clientHeight - win.offsetHeight) / 2)) + 'px';
  }

  function renderMenuItem(id, caption) {
    const item = $(id);
    item.textContent = '';
    const glyph = document.createElement('span');
    glyph.className = 'glyph';
    if (item.dataset.picture !== undefined) {
      const img = document.createElement('img');
      img.src = '/console/imgSver/' + item.dataset.picture + '.svg';
      img.alt = '';
      glyph.append(img);
    } else {
      glyph.classList.add('empty');
    }
    const text = document.createElement('span');
    text.className = 'text';
    item.append(glyph, text);
    item.dataset.key = setCaption(text, caption);
  }

  function setItemState(id, enabled, checked) {
    const item = $(id);
    item.classList.toggle('disabled', !enabled);
    item.classList.toggle('checked', checked);
    item.setAttribute('aria-disabled', String(!enabled));
    if (id === 'mPause') item.setAttribute('aria-checked', String(checked));
  }

  // ---- Message boxes -------------------------------------------------------------------------

  const buttonCaptions = { ok: 'OK', cancel: 'Cancel', yes: '&Yes', no: '&No' };
  let shownPrompt = '';

  function renderPrompt(prompts) {
    const layer = $('promptLayer');
    if (!prompts.length) {
      layer.hidden = true;
      shownPrompt = '';
      return;
    }
    const p = prompts[0];
    if (shownPrompt === p.id && !layer.hidden) return;
    shownPrompt = p.id;
    $('promptCaption').textContent = p.caption;
    $('promptText').textContent = p.text;
    const icon = $('promptIcon');
    icon.className = p.icon || '';
    icon.hidden = !p.icon;
    const row = $('promptButtons');
    row.textContent = '';
    for (const b of p.buttons) {
      const button = document.createElement('button');
      button.type = 'button';
      button.dataset.answer = b;
      setCaption(button, buttonCaptions[b] || b);
      button.addEventListener('click', () => answer(p.id, b));
      row.append(button);
    }
    layer.hidden = false;
    const first = row.querySelector('button');
    if (first) {
      first.classList.add('default');
      first.focus();
    }
  }

  function answer(id, value) {
    $('promptLayer').hidden = true;
    command('answer', { id, answer: value });
  }

  function promptKey(e) {
    const p = state && state.prompts && state.prompts[0];
    if (!p) return;
    const row = $('promptButtons');
    if (e.key === 'Escape') {
      const refuse = p.buttons.includes('cancel') ? 'cancel' : p.buttons.length === 1 ? p.buttons[0] : '';
      if (refuse) answer(p.id, refuse);
    } else if (e.key === 'Enter') {
      const focused = row.contains(document.activeElement) ? document.activeElement : row.querySelector('button');
      if (focused) focused.click();
    } else if (e.key === 'Tab') {
      const all = [...row.querySelectorAll('button')];
      const at = all.indexOf(document.activeElement);
      all[(at + (e.shiftKey ? all.length - 1 : 1)) % all.length].focus();
    } else if (e.altKey && !e.ctrlKey && !e.metaKey && e.key.length === 1) {
      const match = [...row.querySelectorAll('button')].find((b) => b.dataset.key === e.key.toLowerCase());
      if (match) match.click();
      else return;
    } else {
      return;
    }
    e.preventDefault();
  }

  // The message box moves by its title bar, so that it can be put where it hides nothing needed.
  function setUpPrompt() {
    const box = $('prompt');
    const bar = box.querySelector('.titlebar');
    bar.addEventListener('pointerdown', (e) => {
      const r = box.getBoundingClientRect();
      const dx = e.clientX - r.left, dy = e.clientY - r.top;
      bar.setPointerCapture(e.pointerId);
      const move = (m) => {
        box.style.left = Math.max(0, Math.min(window.innerWidth - 40, m.clientX - dx)) + 'px';
        box.style.top = Math.max(0, Math.min(window.innerHeight - 20, m.clientY - dy)) + 'px';
        box.style.right = 'auto';
      };
      const up = () => {
        bar.removeEventListener('pointermove', move);
        bar.removeEventListener('pointerup', up);
      };
      bar.addEventListener('pointermove', move);
      bar.addEventListener('pointerup', up);
    });
  }

  // ---- The tray icon -------------------------------------------------------------------------

  let lastMove = 0;
  let tipTimer = 0;

  function trayMessage(message) {
    return command('tray', { message });
  }

  function showTip() {
    const tip = $('trayTip');
    if (!state || !state.tip) return;
    tip.textContent = state.tip;
    tip.hidden = false;
    const r = $('trayIcon').getBoundingClientRect();
    tip.style.top = r.bottom + 6 + 'px';
    tip.style.left = Math.max(4, Math.min(window.innerWidth - tip.offsetWidth - 4, r.left - tip.offsetWidth + 16)) + 'px';
  }

  function hideTip() {
    clearTimeout(tipTimer);
    $('trayTip').hidden = true;
  }

  function setUpTray() {
    const icon = $('trayIcon');
    icon.addEventListener('mousemove', () => {
      const now = Date.now();
      if (now - lastMove >= MOVE_INTERVAL_MS) {
        lastMove = now;
        trayMessage(WM_MOUSEMOVE);
      }
      clearTimeout(tipTimer);
      if ($('trayTip').hidden) tipTimer = setTimeout(showTip, 400);
    });
    icon.addEventListener('mouseleave', hideTip);
    icon.addEventListener('mousedown', (e) => {
      hideTip();
      if (e.button === 0) trayMessage(WM_LBUTTONDOWN);
      if (e.button === 2) trayMessage(WM_RBUTTONDOWN);
    });
    icon.addEventListener('mouseup', async (e) => {
      if (e.button === 0) trayMessage(WM_LBUTTONUP);
      if (e.button === 2) {
        hintSeen();
        const at = { x: e.clientX, y: e.clientY };
        const reply = await trayMessage(WM_RBUTTONUP);
        if (reply && reply.menu) showMenu(at.x, at.y);
      }
    });
    icon.addEventListener('dblclick', (e) => {
      hintSeen();
      if (e.button === 0) trayMessage(WM_LBUTTONDBLCLK);
    });
    icon.addEventListener('contextmenu', (e) => e.preventDefault());
  }

  // ---- The tray menu -------------------------------------------------------------------------

  function showMenu(x, y) {
    const menu = $('mnuTray');
    menu.hidden = false;
    menuAt = { x, y };
    const w = menu.offsetWidth, h = menu.offsetHeight;
    menu.style.left = Math.max(0, Math.min(x, window.innerWidth - w)) + 'px';
    menu.style.top = Math.max(0, Math.min(y, window.innerHeight - h)) + 'px';
    for (const item of menu.querySelectorAll('.item')) item.classList.remove('selected');
  }

  function hideMenu() {
    $('mnuTray').hidden = true;
  }

  function menuOpen() {
    return !$('mnuTray').hidden;
  }

  function activateItem(item) {
    if (item.classList.contains('disabled')) return;
    hideMenu();
    command(item.dataset.command);
  }

  function menuKey(e) {
    const items = [...$('mnuTray').querySelectorAll('.item')];
    const selected = items.findIndex((i) => i.classList.contains('selected'));
    const select = (index) => {
      items.forEach((i) => i.classList.remove('selected'));
      if (index >= 0) items[index].classList.add('selected');
    };
    if (e.key === 'Escape') {
      hideMenu();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      const step = e.key === 'ArrowDown' ? 1 : items.length - 1;
      select(((selected < 0 ? (step === 1 ? -1 : 0) : selected) + step) % items.length);
    } else if (e.key === 'Enter') {
      if (selected >= 0) activateItem(items[selected]);
    } else {
      const match = items.find((i) => i.dataset.key === e.key.toLowerCase() && !i.classList.contains('disabled'));
      if (match) activateItem(match);
      else return;
    }
    e.preventDefault();
  }

  function setUpMenu() {
    const menu = $('mnuTray');
    for (const item of menu.querySelectorAll('.item')) {
      item.addEventListener('click', () => activateItem(item));
    }
    document.addEventListener('mousedown', (e) => {
      if (menuOpen() && !menu.contains(e.target)) hideMenu();
    });
    window.addEventListener('blur', hideMenu);
  }

  // ---- The console window --------------------------------------------------------------------

  function windowKey(e) {
    const win = $('fMang');
    if (e.key === 'Escape') {
      command('ok');
    } else if (e.key === 'Enter') {
      const focused = document.activeElement;
      if (focused && focused.tagName === 'BUTTON' && win.contains(focused)) return;  // the button's own click
      command('ok');
    } else if (e.key.length === 1 && e.altKey && !e.ctrlKey && !e.metaKey) {
      // Access keys, with Alt only (in a browser tab a stray letter must not press a button):
      // the one button with the key is pressed; several with the same key take the focus in turn.
      const matches = buttons.map($).filter((b) => !b.disabled && b.dataset.key === e.key.toLowerCase());
      if (!matches.length) return;
      if (matches.length === 1) {
        matches[0].focus();
        matches[0].click();
      } else {
        const at = matches.indexOf(document.activeElement);
        matches[(at + 1) % matches.length].focus();
      }
    } else {
      return;
    }
    e.preventDefault();
  }

  function setUpWindow() {
    for (const id of buttons) {
      $(id).addEventListener('click', () => command($(id).dataset.command));
    }
    $('closeBox').addEventListener('click', () => command('close'));
    $('imgStatus').addEventListener('contextmenu', async (e) => {
      e.preventDefault();
      const at = { x: e.clientX, y: e.clientY };
      const reply = await command('popup');
      if (reply && reply.menu) showMenu(at.x, at.y);
    });
    for (const id of ['labMailVal', 'labHomeVal']) {
      const link = $(id);
      link.addEventListener('mousemove', () => link.classList.add('hot'));
      link.addEventListener('click', () => command(link.dataset.command));
    }
    $('panAbout').addEventListener('mousemove', (e) => {
      if (e.target === $('panAbout')) {
        $('labMailVal').classList.remove('hot');
        $('labHomeVal').classList.remove('hot');
      }
    });
  }

  document.addEventListener('keydown', (e) => {
    if (!online) return;
    if (!$('promptLayer').hidden && $('prompt').contains(document.activeElement)) return promptKey(e);
    if (menuOpen()) return menuKey(e);
    if (!$('fMang').hidden && !$('login').contains(document.activeElement)) windowKey(e);
  });

  // ---- The token -----------------------------------------------------------------------------

  // Takes a one-time code from the address, clears the address and trades the code for the
  // token.
  async function takeEntry() {
    const fragment = new URLSearchParams(location.hash.slice(1));
    if (!location.hash) return;
    history.replaceState(null, '', location.pathname);
    if (fragment.get('code')) {
      try {
        const res = await fetch('/entry', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ code: fragment.get('code') }),
        });
        if (res.ok) keepToken((await res.json()).token);
        else $('loginReason').textContent = 'This link has been used already or has expired.';
      } catch (_) {
        // No service: the page says so and waits for it.
      }
    }
  }

  function keepToken(value) {
    ConsoleAuth.setToken(value);
    $('login').hidden = true;
    $('notOurs').hidden = true;
  }

  function askForToken(reason) {
    ConsoleAuth.setToken('');
    if (reason) $('loginReason').textContent = reason;
    $('trayIcon').hidden = true;
    $('login').hidden = false;
    $('token').focus();
  }

  function setUpLogin() {
    $('login').addEventListener('submit', (e) => {
      e.preventDefault();
      const value = $('token').value;
      $('token').value = '';
      if (!value.trim()) return;
      keepToken(value);
      wake();
    });
  }

  // ---- Live state ----------------------------------------------------------------------------

  let wake = () => {};

  function pause(ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      wake = () => {
        clearTimeout(timer);
        resolve();
      };
    });
  }

  // Whatever answers at this address did not prove that it knows the token: it is not this
  // user's service (or the service has a new token). Nothing but a nonce was sent to it.
  function showNotOurs() {
    const note = $('notOurs');
    note.textContent = T('Web_NotOurService', 'This is not your service: the program at this address does not know ' +
                         'the token of this page, so nothing was sent to it. If the service was started again ' +
                         'with a new token, open the console again with MivoSvr ctl console-url or paste the ' +
                         'new token.');
    note.hidden = false;
    $('login').hidden = false;
  }

  // Every console the service serves is open (in this browser or others).
  function showTooMany() {
    const note = $('notOurs');
    note.textContent = T('Web_TooManyConsoles', 'Too many consoles open: close a console tab; this page tries again by itself.');
    note.hidden = false;
  }

  async function loadTexts() {
    try {
      const res = await fetch('/api/texts', { cache: 'no-store' });
      if (res.ok) texts = (await res.json()).texts || {};
    } catch (_) { /* English, as written here */ }
  }

  // Reads the state stream for as long as the service is there; then shows the service stopped
  // and tries again every second, until it is back.
  async function follow() {
    for (;;) {
      if (!ConsoleAuth.token()) {
        if ($('login').hidden) askForToken('');
        await pause(3600 * 1000);
        continue;
      }
      let stoppedShown = true;
      try {
        const res = await authorised('/events');
        if (res.status === 503) {
          stoppedShown = false;
          showTooMany();
        } else if (res.ok && res.body) {
          $('notOurs').hidden = true;
          $('login').hidden = true;
          const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
          let buffer = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            buffer += value;
            let end;
            while ((end = buffer.indexOf('\n\n')) >= 0) {
              const message = buffer.slice(0, end);
              buffer = buffer.slice(end + 2);
              const data = message.split('\n').filter((l) => l.startsWith('data:'))
                .map((l) => l.slice(5).replace(/^ /, '')).join('\n');
              if (data) render(JSON.parse(data));
            }
          }
        }
      } catch (e) {
        // A refused connection or a broken stream: the service is not there. Something that is
        // not the service: the page says so (showNotOurs) and shows no state of it.
        if (e instanceof ConsoleAuth.TooManyConsoles) {
          stoppedShown = false;
          showTooMany();
        }
      }
      ConsoleAuth.forgetSession();
      if (stoppedShown && ConsoleAuth.token()) showStopped();
      await pause(RECONNECT_MS);
    }
  }

  setUpTray();
  setUpMenu();
  setUpWindow();
  setUpPrompt();
  setUpLogin();
  $('hintClose').addEventListener('click', hintSeen);
  window.addEventListener('resize', () => {
    // The window stays in the middle, in whichever form the width gives it.
    if (!$('fMang').hidden) centre($('fMang'));
    if (!$('hint').hidden) {
      $('hint').hidden = true;
      showHint();
    }
  });
  // A link pasted into this tab while it shows the page changes only the fragment.
  window.addEventListener('hashchange', () => takeEntry().then(() => wake()));
  loadTexts().then(takeEntry).then(follow);
})();

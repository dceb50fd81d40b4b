// The web console's page: shows the state the service pushes (Server-Sent Events on /events) and
// sends the user's clicks, keys and the tray icon's mouse messages as commands (POST /command/...).
'use strict';
(() => {
  const token = document.querySelector('meta[name="console-token"]').content;
  const $ = (id) => document.getElementById(id);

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
    const run = async () => {
      const res = await fetch('/command/' + name, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', 'X-Console-Token': token },
        body: JSON.stringify(body),
      });
      if (res.status === 403) {
        location.reload();
        return {};
      }
      const reply = await res.json();
      if (reply.state) render(reply.state);
      if (reply.open) openAddress(reply.open);
      return reply;
    };
    queue = queue.then(run, run);
    return queue;
  }

  // What the shell's open would do: the browser opens pages, the mail program takes mailto.
  function openAddress(address) {
    document.body.dataset.lastOpened = address;
    if (address.startsWith('mailto:')) {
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
    $('offline').hidden = s.exists;

    // The tray icon, and the tab that stands for it.
    const icon = '/console/icons/' + encodeURIComponent(s.trayIcon || 'Run') + '.svg';
    if ($('trayIcon').getAttribute('src') !== icon) $('trayIcon').setAttribute('src', icon);
    if ($('favicon').getAttribute('href') !== icon) $('favicon').setAttribute('href', icon);
    $('trayIcon').style.opacity = s.exists ? '1' : '.35';
    document.title = s.tip || v.applicationTitle || 'Ombrel Service';
    $('appTitle').textContent = v.applicationTitle;
    if (!$('trayTip').hidden) $('trayTip').textContent = s.tip;

    // The window.
    const client = $('client');
    client.style.fontFamily = fontFamily(v.fontName);
    client.style.fontSize = v.fontSize > 0 ? v.fontSize + 'pt' : '8pt';
    $('fMangCaption').textContent = v.caption;
    for (const id of buttons) setCaption($(id), v[id]);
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
    $('labStatus').textContent = s.statusText;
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

    renderPrompt(s.prompts || []);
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
    hideMenu();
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
    } else {
      const match = [...row.querySelectorAll('button')].find((b) => b.dataset.key === e.key.toLowerCase());
      if (match) match.click();
      else return;
    }
    e.preventDefault();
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
        const at = { x: e.clientX, y: e.clientY };
        const reply = await trayMessage(WM_RBUTTONUP);
        if (reply && reply.menu) showMenu(at.x, at.y);
      }
    });
    icon.addEventListener('dblclick', (e) => {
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
    } else if (e.key.length === 1 && (e.altKey || (!e.ctrlKey && !e.metaKey))) {
      // Access keys: the one button with the key is pressed; several with the same key take
      // the focus in turn.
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
    if (!$('promptLayer').hidden) return promptKey(e);
    if (menuOpen()) return menuKey(e);
    if (!$('fMang').hidden) windowKey(e);
  });

  // ---- Live state ----------------------------------------------------------------------------

  function connect() {
    const events = new EventSource('/events');
    events.onmessage = (e) => render(JSON.parse(e.data));
    events.onerror = async () => {
      $('offline').hidden = false;
      try {
        const res = await fetch('/state', { credentials: 'same-origin' });
        if (res.status === 403) {
          events.close();
          location.reload();
        }
      } catch (_) {
        // The service is away; the event source tries again by itself.
      }
    };
  }

  setUpTray();
  setUpMenu();
  setUpWindow();
  fetch('/state', { credentials: 'same-origin' })
    .then((res) => (res.ok ? res.json() : null))
    .then((s) => s && render(s));
  connect();
})();

// What the task and manager pages share: the JSON interface with the console's session (the
// token stays in this tab's session storage, copied from the console's tab that opened this one,
// or typed into the form the page shows; see auth.js), the language texts, a dialog and the
// folder picker. No page holds a secret when served, and no address carries one.
'use strict';
const Pages = (() => {
  const $ = (id) => document.getElementById(id);
  let texts = {};

  if (location.hash) history.replaceState(null, '', location.pathname + location.search);

  // The text of `key` with each "%s" replaced by the next argument.
  function T(key, ...args) {
    let text = texts[key] !== undefined ? texts[key] : key;
    let i = 0;
    return text.replace(/%s/g, () => (i < args.length ? String(args[i++]) : ''));
  }

  // A request to /api/NAME: GET with `query`, or POST with `body`. The answer's JSON; a refusal
  // of the token shows the page's note.
  async function api(name, { query = null, body = null } = {}) {
    let url = '/api/' + name;
    if (query) url += '?' + new URLSearchParams(query).toString();
    const options = { headers: {} };
    if (body !== null) {
      options.method = 'POST';
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await ConsoleAuth.request(url, options);
    } catch (e) {
      const text = e instanceof ConsoleAuth.NotOurService ? T('Web_NotOurService') : T('Web_Offline');
      showNote(text, e instanceof ConsoleAuth.NotOurService);
      throw new Error(text);
    }
    if (res.status === 401) {
      showNote(T('Web_NeedToken'), true);
      throw new Error(T('Web_NeedToken'));
    }
    hideNote();
    return res.json();
  }

  // The note at the top; with `askToken`, a form for the token under it (a page opened
  // directly, or a service started again with a new token).
  function showNote(text, askToken = false) {
    const note = $('note');
    if (!note) return;
    note.textContent = text;
    if (askToken) {
      const input = el('input', { type: 'password', id: 'tokenInput', autocomplete: 'off', spellcheck: 'false',
                                  'aria-label': T('Web_TokenLabel') });
      const form = el('form', { id: 'tokenForm' }, el('label', {}, T('Web_TokenLabel'), ' ', input), ' ',
                      el('button', { type: 'submit' }, T('Web_Open')));
      form.addEventListener('submit', (e) => {
        e.preventDefault();
        if (!input.value.trim()) return;
        ConsoleAuth.setToken(input.value);
        location.reload();
      });
      note.append(form);
    }
    note.hidden = false;
  }
  function hideNote() {
    const note = $('note');
    if (note) note.hidden = true;
  }

  // Loads the texts and puts them into every element marked data-text (and data-title).
  // The texts need no session (they hold no secret), so that the page can ask for the token in
  // the user's language.
  async function loadTexts() {
    try {
      const res = await fetch('/api/texts', { cache: 'no-store' });
      if (res.ok) texts = (await res.json()).texts || {};
    } catch (_) { /* English keys until the service answers */ }
    applyTexts(document);
    if (!ConsoleAuth.token()) {
      showNote(T('Web_NeedToken'), true);
      throw new Error('no token');
    }
  }
  function applyTexts(root) {
    root.querySelectorAll('[data-text]').forEach((el) => { el.textContent = T(el.dataset.text); });
    root.querySelectorAll('[data-title]').forEach((el) => { el.title = T(el.dataset.title); });
    root.querySelectorAll('[data-placeholder]').forEach((el) => { el.placeholder = T(el.dataset.placeholder); });
  }

  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === 'class') node.className = v;
      else if (k === 'dataset') Object.assign(node.dataset, v);
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else if (k in node && typeof v !== 'string') node[k] = v;
      else node.setAttribute(k, v);
    }
    for (const c of children) if (c !== null && c !== undefined) node.append(c);
    return node;
  }

  function size(bytes) {
    if (bytes === null || bytes === undefined) return '';
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let v = Number(bytes);
    let u = 0;
    while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
    return (u === 0 ? String(v) : v.toFixed(1)) + ' ' + units[u];
  }

  // How a run ended, as the task list and the history show it: its words and colour ("complete
  // with warnings" for a complete run that left something out) and what it left out, if anything.
  function runOutcome(run) {
    const warned = run.outcome === 'complete' && run.leftOut > 0;
    const name = warned ? 'warnings' : run.outcome;
    return { cls: 'outcome-' + name, text: T('Web_Outcome' + name[0].toUpperCase() + name.slice(1)),
             leftOut: warned ? T('Web_LeftOut', run.leftOut) : '' };
  }

  // Follows a long operation until it ends; `onProgress(done, total, current)` on the way.
  async function follow(op, onProgress) {
    for (;;) {
      const state = await api('op', { query: { id: op } });
      if (!state.ok) return { ok: false, message: state.error };
      if (onProgress) onProgress(state.done, state.total, state.current);
      if (state.finished) return state.result;
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  function setProgress(bar, done, total) {
    const percent = total > 0 ? Math.min(100, Math.round((done * 100) / total)) : 0;
    bar.querySelector('.fill').style.width = percent + '%';
    bar.setAttribute('aria-valuenow', String(percent));
  }

  // A small modal window; resolves with the button's value (or null for Cancel / Esc).
  function dialog(title, body, buttons) {
    return new Promise((resolve) => {
      const layer = el('div', { class: 'dialog-layer', role: 'dialog', 'aria-modal': 'true' });
      const close = (value) => { layer.remove(); resolve(value); };
      const row = el('div', { class: 'buttons' });
      for (const b of buttons) {
        row.append(el('button', { type: 'button', onclick: () => close(b.value()), id: b.id || '' }, b.label));
      }
      layer.append(el('div', { class: 'window dialog' },
        el('div', { class: 'titlebar' }, el('span', {}, title)),
        el('div', { class: 'client' }, body, row)));
      layer.addEventListener('keydown', (e) => {
        if (e.key === 'Escape') close(null);
        if (e.key === 'Enter' && e.target.tagName === 'INPUT') { e.preventDefault(); row.firstChild.click(); }
      });
      document.body.append(layer);
      const first = layer.querySelector('input, select') || row.firstChild;
      first.focus();
    });
  }

  function ask(title, label, value = '') {
    const input = el('input', { type: 'text', id: 'dialogInput', value });
    return dialog(title, el('label', {}, label, el('br'), input),
      [{ label: T('Web_Ok'), id: 'dialogOk', value: () => input.value },
       { label: T('Web_Cancel'), id: 'dialogCancel', value: () => null }]);
  }

  function confirm(title, text) {
    return dialog(title, el('p', {}, text),
      [{ label: T('Web_Yes'), id: 'dialogOk', value: () => true },
       { label: T('Web_No'), id: 'dialogCancel', value: () => null }]);
  }

  // The folder picker: folders of the service's machine only. Resolves with the chosen path.
  async function pickFolder(start) {
    let current = start || '/';
    let chosen = null;
    const pathLine = el('input', { type: 'text', id: 'pickerPath', spellcheck: 'false', 'aria-label': T('Web_Folder') });
    pathLine.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); e.stopPropagation(); show(pathLine.value); }
    });
    const list = el('div', { id: 'pickerList', class: 'sunken', role: 'listbox' });
    async function show(path) {
      delete list.dataset.path;  // set again once the folder's listing is shown
      let reply = await api('folders', { query: { path } });
      if (!reply.ok && path !== '/') reply = await api('folders', { query: { path: '/' } });
      current = reply.path;
      chosen = null;
      pathLine.value = current;
      list.textContent = '';
      if (reply.parent) {
        list.append(el('div', { ondblclick: () => show(reply.parent), onclick: () => show(reply.parent) }, '..'));
      }
      for (const f of reply.folders) {
        const full = f.path || (current === '/' ? '' : current) + '/' + f.name;
        const item = el('div', { role: 'option', dataset: { path: full } }, f.name + (f.link ? ' \u2192' : ''));
        item.addEventListener('click', () => {
          list.querySelectorAll('.selected').forEach((x) => x.classList.remove('selected'));
          item.classList.add('selected');
          chosen = full;
        });
        item.addEventListener('dblclick', () => show(full));
        list.append(item);
      }
      if (!reply.folders.length) list.append(el('div', {}, T('Web_NoFolders')));
      list.dataset.path = current;
    }
    await show(current);
    return dialog(T('Web_PickFolder'), el('div', {}, pathLine, list),
      [{ label: T('Web_Choose'), id: 'pickerChoose', value: () => chosen || current },
       { label: T('Web_Cancel'), id: 'pickerCancel', value: () => null }]);
  }

  return { $, T, api, el, size, runOutcome, follow, setProgress, loadTexts, applyTexts, dialog, ask, confirm, pickFolder };
})();

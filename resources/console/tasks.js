// The task page: the list of tasks with their schedules, next and last runs and states, and the
// editor of one task (every key of the task file, grouped as a user thinks of a task). The
// service checks every value again before it writes anything.
'use strict';
(() => {
  const { $, T, api, el, runOutcome } = Pages;
  let meta = null;         // fields, date and time patterns, volume sizes
  let tasks = [];
  let selected = null;     // name of the task in the editor
  let loaded = null;       // the editor's values as loaded, to tell changes
  let validateTimer = 0;

  const CHOICES = new Set(['BackMode', 'BackDate', 'Position', 'FTPTls', 'ProType', 'CompressRate',
                           'VolType', 'ArchiveFormat', 'FileD', 'FileT']);
  const FOLDERS = new Set(['LocalPath', 'NetPath']);

  // The secret fields typed twice: the passwords (not the ping address).
  const CONFIRMED = new Set(['FTPPwrd', 'ProPwrd', 'Shift']);

  function say(text, isError = false) {
    $('message').textContent = text || '';
    $('message').classList.toggle('error', !!isError);
  }

  // ---- The list ------------------------------------------------------------------------------

  async function loadTasks() {
    const reply = await api('tasks');
    tasks = reply.tasks || [];
    const body = $('taskTable').tBodies[0];
    body.textContent = '';
    for (const t of tasks) {
      const last = t.last;
      const lastCell = el('td');
      if (last) {
        const outcome = runOutcome(last);
        lastCell.append(el('span', { class: outcome.cls }, last.end + ' ' + outcome.text));
        if (outcome.leftOut) lastCell.append(el('br'), el('span', { class: 'left-out' }, outcome.leftOut));
        if (last.archive) lastCell.append(el('br'), el('span', {}, last.archive));
        if (last.error) lastCell.title = last.error;
      } else {
        lastCell.textContent = T('Web_Never');
      }
      const row = el('tr', { dataset: { name: t.name } },
        el('td', {}, t.name), el('td', {}, t.schedule), el('td', { class: 'wide' }, t.next || '-'),
        lastCell, el('td', { class: 'state', dataset: { state: t.state } }, T('Web_State' + cap(t.state))));
      if (t.name === selected) row.classList.add('selected');
      row.addEventListener('click', () => openTask(t.name));
      body.append(row);
    }
    $('noTasks').hidden = tasks.length > 0;
    const has = tasks.some((t) => t.name === selected);
    for (const id of ['btnCopy', 'btnRename', 'btnDelete', 'btnRun']) $(id).disabled = !has;
  }

  function cap(s) { return s ? s[0].toUpperCase() + s.slice(1) : ''; }

  // ---- The editor ----------------------------------------------------------------------------

  function fieldLabel(key) { return T('Web_' + key); }

  function choiceOptions(key, f) {
    const options = [];
    for (let n = f.low; n <= f.high; n++) {
      let label;
      if (key === 'FileD') label = meta.datePatterns[n] === '' ? '(' + T('Web_None') + ')' : meta.datePatterns[n] === '#' ? '1, 2, 3 ...' : meta.datePatterns[n];
      else if (key === 'FileT') label = meta.timePatterns[n] === '' ? '(' + T('Web_None') + ')' : meta.timePatterns[n];
      else if (key === 'VolType' && n > 0) label = meta.volumeSizes[n] + ' KiB';
      else label = T('Web_' + key + n);
      options.push(el('option', { value: String(n) }, label));
    }
    return options;
  }

  function buildEditor() {
    const weekNames = T('Web_WeekDays').split(',');
    for (const f of meta.fields) {
      const key = f.key;
      const group = $('group-' + f.group);
      const id = 'f-' + key;
      let row;
      if (f.kind === 'bool') {
        row = el('div', { class: 'row check' },
          el('label', {}, el('input', { type: 'checkbox', id, dataset: { key } }), ' ' + fieldLabel(key)));
      } else {
        let control;
        if (f.kind === 'number' && CHOICES.has(key)) {
          control = el('select', { id, dataset: { key } }, ...choiceOptions(key, f));
        } else if (f.kind === 'number') {
          control = el('input', { type: 'number', id, min: String(f.low), max: String(f.high), step: '1', dataset: { key } });
        } else if (f.kind === 'monthDays' || f.kind === 'weekDays') {
          control = el('div', { class: 'days', id, dataset: { key, days: f.kind } });
          const count = f.kind === 'monthDays' ? 31 : 7;
          // Weeks are shown from Monday; the key counts from Sunday.
          const order = f.kind === 'weekDays' ? [1, 2, 3, 4, 5, 6, 0] : [...Array(count).keys()];
          for (const d of order) {
            const label = f.kind === 'weekDays' ? (weekNames[d] || String(d + 1)) : String(d + 1);
            control.append(el('label', {}, el('input', { type: 'checkbox', dataset: { day: String(d) } }), ' ' + label));
          }
        } else if (f.kind === 'password' || f.kind === 'secret') {
          control = el('span', { class: 'control', id, dataset: { key, secret: '1' } },
            el('span', { class: 'secret-state' }),
            el('select', { class: 'secret-action', 'aria-label': fieldLabel(key) },
              el('option', { value: 'keep' }, T('Web_PasswordKeep')),
              el('option', { value: 'set' }, T('Web_PasswordNew')),
              el('option', { value: 'clear' }, T('Web_PasswordClear'))),
            el('input', { type: 'password', class: 'secret-value', autocomplete: 'new-password', hidden: true, 'aria-label': fieldLabel(key) }));
          // A password is typed twice: a typing error in it would lock the user out (of the
          // server, or of the archives for good). A ping address is shown as typed once.
          if (CONFIRMED.has(key)) {
            control.append(el('input', { type: 'password', class: 'secret-confirm', autocomplete: 'new-password', hidden: true,
                                         placeholder: T('Web_PasswordAgain'), 'aria-label': T('Web_PasswordAgain') }));
          }
        } else {
          control = el('input', { type: 'text', id, dataset: { key }, spellcheck: 'false' });
        }
        const wrap = control.classList.contains('control') ? control : el('span', { class: 'control' }, control);
        if (FOLDERS.has(key)) {
          wrap.append(el('button', { type: 'button', class: 'small', onclick: async () => {
            const path = await Pages.pickFolder($(id).value || '/');
            if (path) { $(id).value = path; changed(); }
          } }, T('Web_Choose')));
        }
        row = el('div', { class: 'row' }, el('label', { for: control.tagName === 'DIV' || control.tagName === 'SPAN' ? '' : id }, fieldLabel(key)), wrap);
      }
      row.dataset.row = key;
      row.append(el('div', { class: 'field-error', dataset: { error: key } }));
      group.append(row);
      if (key === 'ArchiveFormat') {
        // An encrypting task of the first format: its archives are not confidential; one click mends it.
        group.append(el('div', { class: 'row warning', dataset: { row: 'notConfidential' } }, el('span'),
          el('span', { class: 'control' }, el('span', {}, T('Web_NotConfidential') + ' '),
            el('button', { type: 'button', class: 'small', id: 'btnUseSealed', onclick: () => {
              $('f-ArchiveFormat').value = '2';
              changed();
            } }, T('Web_UseSealed')))));
      }
      if (key === 'FTPPath') {
        group.append(el('div', { class: 'row', dataset: { row: 'test' } }, el('span'),
          el('span', { class: 'control' }, el('button', { type: 'button', id: 'btnTestFtp', onclick: testConnection }, T('Web_TestConnection')),
            el('span', { id: 'ftpResult' }))));
      }
    }
    $('group-naming').append(el('div', { class: 'row' }, el('label', {}, T('Web_Preview')), el('span', { id: 'preview' })));
    $('editor').addEventListener('input', changed);
    $('editor').addEventListener('change', changed);
    $('editor').addEventListener('submit', (e) => { e.preventDefault(); save(); });
    $('btnRevert').addEventListener('click', () => openTask(selected));
    $('btnAddSource').addEventListener('click', async () => {
      const path = await Pages.pickFolder('/');
      if (path) { addSource(path); changed(); }
    });
  }

  function addSource(path) {
    const input = el('input', { type: 'text', value: path, spellcheck: 'false', 'aria-label': T('Web_Sources') });
    const line = el('div', { class: 'source' }, input,
      el('button', { type: 'button', class: 'small', onclick: () => { line.remove(); changed(); } }, T('Web_Remove')));
    line.append(el('div', { class: 'field-error' }));
    $('sources').append(line);
  }

  function setValue(key, value) {
    const control = $('f-' + key);
    if (!control) return;
    if (control.dataset.secret) {
      control.querySelector('.secret-state').textContent = value === '1' ? T('Web_Set') : T('Web_Empty');
      control.querySelector('.secret-action').value = 'keep';
      control.querySelector('.secret-value').value = '';
      control.querySelector('.secret-value').hidden = true;
    } else if (control.dataset.days) {
      control.querySelectorAll('input').forEach((box) => { box.checked = value[Number(box.dataset.day)] === '1'; });
    } else if (control.type === 'checkbox') {
      control.checked = value === '1';
    } else {
      control.value = value;
    }
  }

  // The editor's contents as the service takes them.
  function collect() {
    const values = {};
    const secrets = {};
    for (const f of meta.fields) {
      const control = $('f-' + f.key);
      if (control.dataset.secret) {
        const action = control.querySelector('.secret-action').value;
        secrets[f.key] = { action, value: action === 'set' ? control.querySelector('.secret-value').value : '' };
      } else if (control.dataset.days) {
        const count = control.dataset.days === 'monthDays' ? 31 : 7;
        const chars = Array(count).fill('0');
        control.querySelectorAll('input').forEach((box) => { if (box.checked) chars[Number(box.dataset.day)] = '1'; });
        values[f.key] = chars.join('');
      } else if (control.type === 'checkbox') {
        values[f.key] = control.checked ? '1' : '0';
      } else {
        values[f.key] = control.value;
      }
    }
    const sources = [...$('sources').querySelectorAll('input')].map((i) => i.value);
    return { name: selected, values, sources, secrets };
  }

  // Shows only the fields that the other fields' values make count.
  function refresh() {
    const v = collect().values;
    const show = (key, on) => {
      const row = document.querySelector('[data-row="' + key + '"]');
      if (row) row.hidden = !on;
    };
    const position = v.Position;
    const ftp = position === '2';
    show('LocalPath', position === '0');
    show('NetPath', position === '1');
    for (const k of ['FTPHost', 'FTPPort', 'FTPPath', 'FTPPasv', 'FTPAuth', 'FTPTls', 'InProxy', 'test']) show(k, ftp);
    show('FTPUser', ftp && v.FTPAuth === '1');
    show('FTPPwrd', ftp && v.FTPAuth === '1');
    show('FTPMail', ftp && v.FTPAuth !== '1');
    show('FTPTlsPin', ftp && v.FTPTls !== '0');
    const proxy = ftp && v.InProxy === '1';
    for (const k of ['ProType', 'ProHost', 'ProPort', 'ProAuth']) show(k, proxy);
    show('ProUser', proxy && v.ProAuth === '1');
    show('ProPwrd', proxy && v.ProAuth === '1');
    const scheduled = v.AutoBack === '1';
    for (const k of ['BackDate', 'BackTime', 'Repeat']) show(k, scheduled);
    show('MDay', scheduled && v.BackDate === '1');
    show('WDay', scheduled && v.BackDate === '2');
    show('Interval', scheduled && v.Repeat === '1');
    show('Shift', v.UsePassword === '1');
    show('Password', v.UsePassword === '1');
    show('notConfidential', v.UsePassword === '1' && v.ArchiveFormat !== '2');
    for (const k of ['VolType', 'VolPause']) show(k, v.Volume === '1');
    show('VolSize', v.Volume === '1' && v.VolType === '0');
    show('Templet', v.SelfExec === '1');
    show('CommentText', v.Comment === '1');
    document.querySelectorAll('[data-secret]').forEach((control) => {
      const setting = control.querySelector('.secret-action').value === 'set';
      control.querySelector('.secret-value').hidden = !setting;
      const again = control.querySelector('.secret-confirm');
      if (again) again.hidden = !setting;
    });
  }

  function showErrors(errors) {
    document.querySelectorAll('#editor .field-error').forEach((e) => { e.textContent = ''; });
    const lines = [...$('sources').querySelectorAll('.source')];
    for (const [key, text] of Object.entries(errors || {})) {
      const m = /^Path(\d+)$/.exec(key);
      const target = m ? (lines[Number(m[1])] || {}).lastChild : document.querySelector('[data-error="' + key + '"]');
      if (!target) continue;
      target.textContent = text;
      // A value the other fields hide (a hand-written one) is shown with its error, to be mended.
      const row = target.closest('[data-row]');
      if (row) row.hidden = false;
    }
  }

  function dirty() { return loaded !== null && JSON.stringify(collect()) !== loaded; }

  function changed(e) {
    refresh();
    if (e && e.target && e.target.closest && e.target.closest('#group-naming, [data-row=SelfExec]')) preview();
    else if (!e) preview();
    clearTimeout(validateTimer);
    validateTimer = setTimeout(validate, 300);
    if (dirty()) say(T('Web_Unsaved'));
  }

  async function validate() {
    if (!selected) return;
    const reply = await api('task/validate', { body: collect() });
    showErrors(reply.errors);
  }

  async function preview() {
    const reply = await api('task/preview', { body: collect() });
    if (reply.ok) $('preview').textContent = reply.name;
  }

  async function openTask(name) {
    if (selected && selected !== name && dirty() && !(await Pages.confirm(T('Web_Tasks'), T('Web_Unsaved')))) return;
    const reply = await api('task', { query: { name } });
    if (!reply.ok) { say(reply.error, true); return; }
    selected = reply.name;
    $('editorTitle').textContent = reply.name;
    for (const [key, value] of Object.entries(reply.values)) setValue(key, value);
    $('sources').textContent = '';
    for (const path of reply.sources) addSource(path);
    $('editor').hidden = false;
    $('ftpResult').textContent = '';
    showErrors({});
    refresh();
    loaded = JSON.stringify(collect());
    say('');
    preview();
    document.querySelectorAll('#taskTable tbody tr').forEach((r) => r.classList.toggle('selected', r.dataset.name === selected));
    for (const id of ['btnCopy', 'btnRename', 'btnDelete', 'btnRun']) $(id).disabled = false;
  }

  async function save() {
    // Passwords typed twice must agree before anything is sent.
    const differ = {};
    document.querySelectorAll('[data-secret]').forEach((control) => {
      const again = control.querySelector('.secret-confirm');
      if (again && control.querySelector('.secret-action').value === 'set' &&
          again.value !== control.querySelector('.secret-value').value) {
        differ[control.dataset.key] = T('Web_ErrPasswordsDiffer');
      }
    });
    if (Object.keys(differ).length) {
      showErrors(differ);
      say(T('Web_Invalid'), true);
      return;
    }
    // A save waits for the task file's lock (a run writing its record, another editor).
    say(T('Web_Saving'));
    $('btnSave').disabled = true;
    let reply;
    try {
      reply = await api('task/save', { body: collect() });
    } finally {
      $('btnSave').disabled = false;
    }
    showErrors(reply.errors);
    if (!reply.ok) { say(reply.error || T('Web_Invalid'), true); return; }
    const name = selected;
    selected = null;
    await loadTasks();
    await openTask(name);
    say(reply.message + (reply.reloadError ? '\n' + reply.reloadError : ''), !!reply.reloadError);
  }

  async function testConnection() {
    if (dirty()) { $('ftpResult').textContent = T('Web_SaveFirst'); return; }
    $('ftpResult').textContent = T('Web_TestingConnection');
    $('btnTestFtp').disabled = true;
    try {
      const started = await api('task/test-ftp', { body: { name: selected } });
      const result = started.ok ? await Pages.follow(started.op) : { ok: false, message: started.busy ? T('Web_Busy') : started.error };
      $('ftpResult').textContent = result.message;
      $('ftpResult').className = result.ok ? '' : 'error-text';
    } finally {
      $('btnTestFtp').disabled = false;
    }
  }

  // ---- Commands ------------------------------------------------------------------------------

  async function named(action, title, initial, body) {
    const name = await Pages.ask(title, T('Web_NewName'), initial);
    if (name === null) return;
    const reply = await api(action, { body: body(name) });
    if (!reply.ok) {
      say((reply.errors && reply.errors.name) || reply.error, true);
      return;
    }
    selected = null;
    loaded = null;
    await loadTasks();
    await openTask(reply.name);
    say(reply.message + (reply.reloadError ? '\n' + reply.reloadError : ''), !!reply.reloadError);
  }

  function setUpCommands() {
    $('btnNew').addEventListener('click', () => named('task/new', T('Web_New'), '', (name) => ({ name })));
    $('btnCopy').addEventListener('click', () =>
      named('task/copy', T('Web_Copy'), T('Web_CopyOf', selected), (to) => ({ name: selected, to })));
    $('btnRename').addEventListener('click', () =>
      named('task/rename', T('Web_Rename'), selected, (to) => ({ name: selected, to })));
    $('btnDelete').addEventListener('click', async () => {
      if (!(await Pages.confirm(T('Web_Delete'), T('Web_ConfirmDelete', selected)))) return;
      const reply = await api('task/delete', { body: { name: selected } });
      if (!reply.ok) { say(reply.error, true); return; }
      selected = null;
      loaded = null;
      $('editor').hidden = true;
      await loadTasks();
      say(reply.message);
    });
    $('btnRun').addEventListener('click', async () => {
      if (dirty()) { say(T('Web_SaveFirst'), true); return; }
      const reply = await api('task/run', { body: { name: selected } });
      say(reply.ok ? reply.message : reply.error, !reply.ok);
      await loadTasks();
    });
  }

  async function start() {
    await Pages.loadTexts();
    document.title = T('Web_Title') + ' - ' + T('Web_Tasks');
    meta = await api('fields');
    buildEditor();
    setUpCommands();
    await loadTasks();
    const wanted = new URLSearchParams(location.search).get('task');
    if (wanted && tasks.some((t) => t.name === wanted)) await openTask(wanted);
    document.body.dataset.ready = '1';
    // States and last runs change while the page is open.
    setInterval(() => { loadTasks().catch(() => {}); }, 2000);
  }

  window.addEventListener('beforeunload', (e) => { if (dirty()) e.preventDefault(); });
  start().catch((e) => { console.log(e.message); });
})();

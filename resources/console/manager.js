// The manager page: the run history of the tasks, the archives a task wrote with their test,
// browsing an archive as a folder tree and restoring chosen files or folders, and the event log.
'use strict';
(() => {
  const { $, T, api, el, size, runOutcome } = Pages;
  let browsed = null;      // { task, path }
  let chosen = new Set();  // entry paths (files and folders) chosen for the restore
  let eventTimer = 0;

  function task() { return $('taskChoice').value; }

  function setStatus(id, text, isError) {
    $(id).textContent = text || '';
    $(id).className = isError ? 'error-text' : '';
  }

  // ---- Tabs ----------------------------------------------------------------------------------

  function showTab(tab) {
    document.querySelectorAll('[role=tab]').forEach((t) => {
      const on = t === tab;
      t.setAttribute('aria-selected', String(on));
      $(t.dataset.panel).hidden = !on;
    });
    refreshTab();
  }

  function currentTab() { return document.querySelector('[role=tab][aria-selected=true]').id; }

  function refreshTab() {
    const tab = currentTab();
    if (tab === 'tabHistory') return loadHistory();
    if (tab === 'tabArchives') return loadArchives();
    return loadEvents();
  }

  // ---- History -------------------------------------------------------------------------------

  async function loadHistory() {
    const reply = await api('history', { query: { task: task() } });
    const body = $('historyTable').tBodies[0];
    body.textContent = '';
    for (const r of reply.runs || []) {
      const shown = runOutcome(r);
      const outcome = el('td', { class: shown.cls }, shown.text);
      if (r.error) outcome.append(el('br'), el('span', { class: 'error-text' }, r.error));
      if (shown.leftOut) outcome.append(el('br'), el('span', { class: 'left-out' }, shown.leftOut));
      body.append(el('tr', {}, el('td', {}, r.task), el('td', {}, r.start), el('td', { class: 'wide' }, r.end), outcome,
        el('td', { class: 'num' }, r.outcome === 'complete' ? size(r.size) : ''), el('td', {}, r.archive)));
    }
    $('noRuns').hidden = (reply.runs || []).length > 0;
  }

  // ---- Archives ------------------------------------------------------------------------------

  async function loadArchives() {
    const body = $('archiveTable').tBodies[0];
    body.textContent = '';
    if (!task()) {
      $('noArchives').hidden = false;
      return;
    }
    const reply = await api('archives', { query: { task: task() } });
    const archives = reply.archives || [];
    for (const a of archives) {
      const actions = el('td');
      // An archive on the FTP server is fetched for each of these, by the service.
      if (!a.local || a.exists) {
        actions.append(el('button', { type: 'button', class: 'small', onclick: () => testArchive(a.path) }, T('Web_Test')), ' ',
          el('button', { type: 'button', class: 'small', onclick: () => browse(a.path, a.local) }, T('Web_Browse')));
      }
      const present = !a.local ? T('Web_OnServer')
        : !a.exists ? T('Web_Missing')
        : a.missingVolume ? T('Web_VolumeMissing').replace('%s', String(a.missingVolume)) : T('Web_Yes');
      body.append(el('tr', { dataset: { path: a.path } }, el('td', {}, a.path), el('td', { class: 'num' }, a.exists ? size(a.size) : ''),
        el('td', { class: 'num wide' }, a.exists ? String(a.volumes) : ''),
        el('td', { class: a.missingVolume ? 'error' : '' }, present), actions));
    }
    $('noArchives').hidden = archives.length > 0;
  }

  function problemText(result) {
    return result.problem ? result.problem.message : result.message;
  }

  async function runOperation(action, body, statusId, busyText) {
    setStatus(statusId, busyText);
    const bar = $('archiveProgress');
    bar.hidden = false;
    Pages.setProgress(bar, 0, 1);
    try {
      const started = await api(action, { body });
      if (!started.ok) {
        setStatus(statusId, started.busy ? T('Web_Busy') : started.error, true);
        return null;
      }
      return await Pages.follow(started.op, (done, total, current) => {
        Pages.setProgress(bar, done, total);
        if (current) setStatus(statusId, busyText + ' ' + current);
      });
    } finally {
      bar.hidden = true;
    }
  }

  async function testArchive(path) {
    const result = await runOperation('archive/test', { task: task(), path, password: $('archivePassword').value },
      'archiveStatus', T('Web_Testing'));
    if (result) setStatus('archiveStatus', result.ok ? result.message : problemText(result), !result.ok);
  }

  // ---- The archive's tree --------------------------------------------------------------------

  function buildTree(files) {
    const root = { name: '', path: '', folders: new Map(), files: [] };
    for (const [path, bytes, time] of files) {
      const absolute = path.startsWith('/');
      const parts = path.split('/').filter((p) => p !== '');
      let node = root;
      let sofar = absolute ? '' : null;
      for (let i = 0; i < parts.length - 1; i++) {
        sofar = sofar === null ? parts[i] : sofar + '/' + parts[i];
        if (!node.folders.has(parts[i])) node.folders.set(parts[i], { name: parts[i], path: sofar, folders: new Map(), files: [] });
        node = node.folders.get(parts[i]);
      }
      node.files.push({ name: parts[parts.length - 1], path, size: bytes, time });
    }
    const total = (n) => { n.size = n.files.reduce((s, f) => s + f.size, 0); for (const c of n.folders.values()) n.size += total(c); return n.size; };
    total(root);
    return root;
  }

  function coveredByFolder(path) {
    for (const c of chosen) if (path !== c && path.startsWith(c + '/')) return true;
    return false;
  }

  function checkbox(path, label) {
    const box = el('input', { type: 'checkbox', 'aria-label': label, dataset: { path } });
    box.checked = chosen.has(path) || coveredByFolder(path);
    box.disabled = coveredByFolder(path);
    box.addEventListener('change', () => {
      if (box.checked) chosen.add(path); else chosen.delete(path);
      // Entries below a chosen folder go with it.
      for (const c of [...chosen]) if (c !== path && c.startsWith(path + '/')) chosen.delete(c);
      document.querySelectorAll('#tree input[type=checkbox]').forEach((b) => {
        const p = b.dataset.path;
        b.checked = chosen.has(p) || coveredByFolder(p);
        b.disabled = coveredByFolder(p);
      });
    });
    return box;
  }

  function renderFolder(node, list) {
    const folders = [...node.folders.values()].sort((a, b) => a.name.localeCompare(b.name));
    for (const f of folders) {
      const children = el('ul', { class: 'tree', hidden: true });
      const toggle = el('span', { class: 'toggle', role: 'button', 'aria-label': f.name }, '\u25B8');
      let rendered = false;
      const open = () => {
        if (!rendered) { renderFolder(f, children); rendered = true; }
        children.hidden = !children.hidden;
        toggle.textContent = children.hidden ? '\u25B8' : '\u25BE';
      };
      toggle.addEventListener('click', open);
      const name = el('span', { class: 'name', ondblclick: open }, f.name + '/');
      list.append(el('li', { dataset: { folder: f.path } },
        el('div', { class: 'node' }, toggle, checkbox(f.path, f.name), name, el('span', { class: 'meta' }, size(f.size))), children));
      // A folder with nothing beside it opens by itself.
      if (folders.length === 1 && node.files.length === 0) open();
    }
    for (const file of node.files.sort((a, b) => a.name.localeCompare(b.name))) {
      list.append(el('li', { dataset: { file: file.path } }, el('div', { class: 'node' }, el('span', { class: 'toggle' }),
        checkbox(file.path, file.name), el('span', { class: 'name' }, file.name),
        el('span', { class: 'meta' }, size(file.size) + '  ' + (file.time || '')))));
    }
  }

  async function browse(path, local) {
    const body = { task: task(), path, password: $('archivePassword').value };
    let reply;
    if (local) {
      setStatus('archiveStatus', T('Web_Loading'));
      reply = await api('archive/list', { body });
    } else {
      reply = await runOperation('archive/list', body, 'archiveStatus', T('Web_Loading'));
      if (!reply) return;
    }
    if (!reply.ok) {
      setStatus('archiveStatus', problemText(reply) || reply.error, true);
      if (!reply.files || !reply.files.length) return;
    } else {
      setStatus('archiveStatus', '');
    }
    browsed = { task: task(), path };
    chosen = new Set();
    $('browsedName').textContent = path;
    $('tree').textContent = '';
    renderFolder(buildTree(reply.files), $('tree'));
    $('browser').hidden = false;
    setStatus('restoreStatus', '');
    $('refusals').textContent = '';
  }

  async function restore() {
    if (!browsed) return;
    const items = [...chosen].filter((p) => !coveredByFolder(p));
    if (!items.length) { setStatus('restoreStatus', T('Web_NothingChosen'), true); return; }
    const body = { task: browsed.task, path: browsed.path, items, mode: $('overwrite').value,
                   password: $('archivePassword').value };
    if ($('targetFolder').checked) body.folder = $('restoreFolder').value;
    $('refusals').textContent = '';
    $('btnRestore').disabled = true;
    try {
      const result = await runOperation('archive/restore', body, 'restoreStatus', T('Web_Restoring'));
      if (!result) return;
      const text = result.problem ? result.problem.message + (result.restored !== undefined ? '\n' + result.message : '') : result.message;
      setStatus('restoreStatus', text, !result.ok);
      for (const r of result.refusals || []) $('refusals').append(el('li', {}, r));
    } finally {
      $('btnRestore').disabled = false;
    }
  }

  // ---- Event log -----------------------------------------------------------------------------

  async function loadEvents() {
    const reply = await api('events', { query: { type: $('eventType').value, task: task(), text: $('eventText').value } });
    const body = $('eventTable').tBodies[0];
    body.textContent = '';
    for (const e of reply.events || []) {
      body.append(el('tr', {}, el('td', {}, e.time), el('td', { class: 'type-' + e.type }, T('Web_Type' + e.type[0].toUpperCase() + e.type.slice(1))),
        el('td', { class: 'num wide' }, String(e.event)),
        // A failed run's entry names why; the reason is shown where the text does not hold it.
        el('td', {}, e.error && !e.text.includes(e.error) ? e.text + ' (' + e.error + ')' : e.text)));
    }
    $('noEvents').hidden = (reply.events || []).length > 0;
  }

  async function start() {
    await Pages.loadTexts();
    document.title = T('Web_Title') + ' - ' + T('Web_Manager');
    const tasks = (await api('tasks')).tasks || [];
    $('taskChoice').append(el('option', { value: '' }, T('Web_AllTasks')));
    for (const t of tasks) $('taskChoice').append(el('option', { value: t.name }, t.name));
    const wanted = new URLSearchParams(location.search).get('task');
    if (wanted && tasks.some((t) => t.name === wanted)) $('taskChoice').value = wanted;
    else if (tasks.length === 1) $('taskChoice').value = tasks[0].name;
    $('taskChoice').addEventListener('change', () => { $('browser').hidden = true; browsed = null; refreshTab(); });
    document.querySelectorAll('[role=tab]').forEach((t) => t.addEventListener('click', () => showTab(t)));
    $('btnRestore').addEventListener('click', restore);
    $('btnPickRestore').addEventListener('click', async () => {
      const path = await Pages.pickFolder($('restoreFolder').value || '/');
      if (path) { $('restoreFolder').value = path; $('targetFolder').checked = true; }
    });
    $('restoreFolder').addEventListener('input', () => { $('targetFolder').checked = true; });
    $('eventType').addEventListener('change', loadEvents);
    $('eventText').addEventListener('input', () => { clearTimeout(eventTimer); eventTimer = setTimeout(loadEvents, 300); });
    await refreshTab();
    document.body.dataset.ready = '1';
  }

  start().catch((e) => { console.log(e.message); });
})();

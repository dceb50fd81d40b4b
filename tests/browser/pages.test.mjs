// End to end: the task and manager pages of the real MivoSvr in Debian's chromium. A new user's
// way from the console: "Ombrel..." opens the task page in a new tab; a local task and an FTP
// task (against a real FTP server on loopback) are made in the editor, checked by the validation
// table, saved, tested and run; "Manager..." shows their runs, the local archive and the FTP
// task's archive (fetched from the server) are tested and browsed and a file restored from each
// and compared; a run's record written while the editor saves loses nothing; a run that leaves a
// missing source out is "complete with warnings" with its count in the task list and the history.
// Environment: MIVOSVR, ARTIFACTS (screenshots), CHROMIUM, FTP_PEERS (tests/peers/ftp_peers.py).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';
import { freePort, profileFilesHolding, step, until as untilWithin } from './common.mjs';

// The pages' steps (a save, a run, a fetch from the FTP server) wait longer than the console's.
const until = (what, check, ms = 20000) => untilWithin(what, check, ms);

const mivoSvr = process.env.MIVOSVR;
const artifacts = process.env.ARTIFACTS || path.join(os.tmpdir(), 'ombrel-pages-artifacts');
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
const ftpPeers = process.env.FTP_PEERS;
assert.ok(mivoSvr, 'MIVOSVR must name the MivoSvr executable');
assert.ok(ftpPeers, 'FTP_PEERS must name tests/peers/ftp_peers.py');
fs.mkdirSync(artifacts, { recursive: true });

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel pages e2e '));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-chromium-'));
const src = path.join(home, 'My documents');
const dest = path.join(home, 'backups');
const out = path.join(home, 'restored');
const ftpRoot = path.join(home, 'ftp root');
let service = null;
let ftp = null;
let context = null;

function taskFile() { return fs.readFileSync(path.join(home, 'Mivo.tsk'), 'utf8'); }

// The FTP server prints "READY <port>" once it listens; it ends when its standard input closes.
function startFtp() {
  fs.mkdirSync(path.join(ftpRoot, 'nightly'), { recursive: true });
  ftp = spawn('/usr/bin/python3', [ftpPeers, 'ftp-server', '--root', ftpRoot, '--user', 'ann', '--password', 'pässwörd',
                          '--lifetime', '600', '--log', path.join(artifacts, 'pages-ftp-commands.log')],
              { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: ftp.stdout });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the FTP server did not start')), 20000);
    lines.on('line', (line) => {
      const m = /^READY (\d+)/.exec(line);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
  });
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(artifacts, name), fullPage: true });
}

// Types into the editor's field `key`.
async function setField(page, key, value) {
  const control = page.locator('#f-' + key);
  const tag = await control.evaluate((e) => e.tagName + (e.type ? ':' + e.type : ''));
  if (tag.startsWith('SELECT')) await control.selectOption(String(value));
  else if (tag === 'INPUT:checkbox') await control.setChecked(value === '1' || value === true);
  else await control.fill(String(value));
}

async function setPassword(page, key, value, again = value) {
  await page.locator('#f-' + key + ' .secret-action').selectOption('set');
  await page.locator('#f-' + key + ' .secret-value').fill(value);
  if (await page.locator('#f-' + key + ' .secret-confirm').count()) {
    await page.locator('#f-' + key + ' .secret-confirm').fill(again);
  }
}

async function save(page) {
  await page.click('#btnSave');
  return until('the save to answer', async () => {
    const text = await page.textContent('#message');
    const waiting = await page.evaluate(() => [Pages.T('Web_Unsaved'), Pages.T('Web_Saving')]);
    return text && !waiting.some((w) => text.includes(w)) ? text : null;
  });
}

async function newTask(page, name) {
  await page.click('#btnNew');
  await page.fill('#dialogInput', name);
  await page.click('#dialogOk');
  await page.waitForFunction((n) => document.querySelector('#editorTitle').textContent === n, name);
}

async function pick(page, opener, folder) {
  await page.click(opener);
  await page.fill('#pickerPath', folder);
  await page.press('#pickerPath', 'Enter');
  // The typed text is there at once; Choose takes the folder whose listing is shown.
  await page.waitForFunction((f) => document.querySelector('#pickerList').dataset.path === f, folder);
  await page.click('#pickerChoose');
}

async function main() {
  fs.mkdirSync(path.join(src, 'letters'), { recursive: true });
  fs.mkdirSync(dest);
  fs.mkdirSync(out);
  fs.writeFileSync(path.join(src, 'letters', 'to bank.txt'), 'Dear bank,\n'.repeat(500));
  fs.writeFileSync(path.join(src, 'notes.txt'), 'notes\n');
  // Old is a task of an earlier version; Legacy encrypts with the first format (no ArchiveFormat).
  fs.writeFileSync(path.join(home, 'Mivo.tsk'), '; written by hand\n[Old]\nPathCount=0\nBackTime=01:00\n' +
                   '[Legacy]\nPathCount=0\nBackTime=01:00\nUsePassword=1\nPassword=stored\nShift=secret\n');

  step('start the service and an FTP server');
  const port = await freePort();
  const log = fs.openSync(path.join(artifacts, 'pages-service.log'), 'w');
  service = spawn(mivoSvr, ['--home', home, '--console', '127.0.0.1:' + port], { stdio: ['ignore', log, log] });
  const ftpPort = await startFtp();
  const entry = await until('the console address', () => {
    const r = spawnSync(mivoSvr, ['--home', home, 'ctl', 'console-url'], { encoding: 'utf8', timeout: 60000 });
    return r.status === 0 ? r.stdout.trim() : null;
  });

  context = await chromium.launchPersistentContext(profile, {
    executablePath, headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 800 },
  });
  const external = [];
  context.on('request', (r) => { if (!r.url().startsWith('http://127.0.0.1:' + port + '/')) external.push(r.url()); });
  const console_ = context.pages()[0] || (await context.newPage());
  console_.on('pageerror', (e) => console.log('console page error: ' + e.message));

  step('"Ombrel..." in the tray menu opens the task page in a new tab');
  await console_.goto(entry);
  await console_.waitForFunction(() => document.title === 'Ombrel Service - Running');
  await console_.click('#trayIcon', { button: 'right' });
  const [page] = await Promise.all([context.waitForEvent('page'), console_.click('#mMivo')]);
  page.on('pageerror', (e) => { throw new Error('page error: ' + e.message); });
  await page.waitForSelector('body[data-ready="1"]');
  assert.equal(new URL(page.url()).pathname, '/tasks');
  assert.ok(!page.url().includes('token'), 'the token left the address');
  await page.waitForSelector('#taskTable tbody tr[data-name="Old"]');
  assert.match(await page.textContent('#taskTable tbody tr[data-name="Old"]'), /not scheduled/);

  step('a local task: sources and folders from the picker, schedule, naming with its preview');
  await newTask(page, 'Documents');
  await pick(page, '#btnAddSource', src);
  await setField(page, 'Position', '0');
  await page.fill('#f-LocalPath', home);
  await pick(page, '[data-row="LocalPath"] button', dest);
  assert.equal(await page.inputValue('#f-LocalPath'), dest);
  await setField(page, 'AutoBack', '1');
  await setField(page, 'BackDate', '2');
  for (const day of ['1', '2', '3', '4', '5']) await page.check('#f-WDay input[data-day="' + day + '"]');
  await setField(page, 'BackTime', '2:00');
  await setField(page, 'FileH', 'Docs-');
  await setField(page, 'FileT', '0');
  await page.waitForFunction(() => /^Docs-\d{8}\.zar$/.test(document.querySelector('#preview').textContent));
  await setField(page, 'FileD', '0');
  await page.waitForFunction(() => document.querySelector('#preview').textContent === 'Docs-.zar');
  assert.match(await save(page), /saved/);
  let file = taskFile();
  assert.match(file, /^; written by hand\n\[Old\]\nPathCount=0\nBackTime=01:00\n/);
  assert.match(file, /\[Documents\]\nPathCount=1\n/);
  assert.ok(file.includes('Path0=' + src + '\n') && file.includes('LocalPath=' + dest + '\n'));
  assert.match(file, /WDay=0111110\n/);
  assert.match(file, /BackTime=02:00:00\n/);
  await page.waitForFunction(() => /Mon-Fri at 02:00/.test(document.querySelector('#taskTable tbody tr[data-name="Documents"]').textContent));
  await shot(page, 'pages-task-editor.png');

  step('the validation table: a bad value is named at its field and never reaches the file');
  const cases = [
    { field: 'BackTime', value: '25:61', text: /Not a time of day/ },
    { field: 'FileH', value: 'a/b', text: /cannot hold \// },
    { field: 'Interval', value: '2147483648', before: [['Repeat', '1']], text: /from -2147483648 to 2147483647/ },
    { field: 'LocalPath', value: '', text: /needed/ },
    { field: 'VolSize', value: '0', before: [['Volume', '1']], text: /from 1 to 2097151/ },
    { field: 'FTPPort', value: '70000', before: [['Position', '2'], ['FTPHost', 'h'], ['FTPUser', 'u']], text: /from 1 to 65535/ },
    { field: 'FTPTlsPin', value: 'abc', before: [['Position', '2'], ['FTPHost', 'h'], ['FTPUser', 'u'], ['FTPTls', '1']], text: /64 hexadecimal/ },
  ];
  const saved = taskFile();
  for (const c of cases) {
    for (const [k, v] of c.before || []) await setField(page, k, v);
    await setField(page, c.field, c.value);
    await page.click('#btnSave');
    await until('the error of ' + c.field, async () =>
      c.text.test(await page.textContent('[data-error="' + c.field + '"]')));
    assert.match(await page.textContent('#message'), /nothing was saved/);
    assert.equal(taskFile(), saved, c.field + ' reached the file');
    await page.click('#btnRevert');
    await page.waitForFunction(() => !document.querySelector('#message').textContent);
  }
  await page.locator('#f-BackTime').fill('99');
  await page.click('#btnSave');
  await page.waitForFunction(() => document.querySelector('[data-error="BackTime"]').textContent !== '');
  await shot(page, 'pages-validation.png');
  await page.click('#btnRevert');

  step('run the local task now; it completes');
  await page.click('#taskTable tbody tr[data-name="Documents"]');
  await page.click('#btnRun');
  await page.waitForFunction(() => /has started/.test(document.querySelector('#message').textContent));
  await until('the run to complete', async () =>
    /complete/.test(await page.textContent('#taskTable tbody tr[data-name="Documents"]')), 60000);
  assert.ok(fs.existsSync(path.join(dest, 'Docs-.zar')));

  step('an FTP task: login, folder, password typed once; the connection test uploads nothing');
  await newTask(page, 'Offsite');
  await pick(page, '#btnAddSource', src);
  await setField(page, 'Position', '2');
  await setField(page, 'FTPHost', '127.0.0.1');
  await setField(page, 'FTPPort', String(ftpPort));
  await setField(page, 'FTPPasv', '1');
  await setField(page, 'FTPUser', 'ann');
  await setPassword(page, 'FTPPwrd', 'pässwörd', 'passwörd');
  await setField(page, 'FTPPath', '/nightly');
  await page.click('#btnSave');
  await page.waitForFunction(() => /differ/.test(document.querySelector('[data-error="FTPPwrd"]').textContent));
  assert.ok(!taskFile().includes('[Offsite]') || !/\[Offsite\][^[]*FTPPwrd=\d/.test(taskFile()), 'nothing saved');
  await setPassword(page, 'FTPPwrd', 'pässwörd');
  await setField(page, 'FileH', 'Offsite');
  await setField(page, 'FileT', '0');
  assert.match(await save(page), /saved/);
  file = taskFile();
  assert.ok(!file.includes('pässwörd'), 'the password is stored encoded');
  assert.match(file, /FTPPwrd=\d+\n/);
  assert.equal(fs.statSync(path.join(home, 'Mivo.tsk')).mode & 0o777, 0o600, 'a task file with a password is private');
  assert.equal(await page.textContent('#f-FTPPwrd .secret-state'), 'set');
  assert.equal(await page.inputValue('#f-FTPPwrd .secret-value'), '', 'the password never comes back');
  await page.click('#btnTestFtp');
  await page.waitForFunction(() => /Logged in and changed to \/nightly\//.test(document.querySelector('#ftpResult').textContent), null, { timeout: 30000 });
  assert.deepEqual(fs.readdirSync(path.join(ftpRoot, 'nightly')), []);
  await shot(page, 'pages-ftp-task.png');
  await page.click('#btnRun');
  // The upload's waits are bounded at 60 s each; a slow (sanitizer) build may need more than one.
  await until('the FTP run to complete (the server\'s commands are in pages-ftp-commands.log)', async () =>
    /complete/.test(await page.textContent('#taskTable tbody tr[data-name="Offsite"]')), 150000);
  assert.equal(fs.readdirSync(path.join(ftpRoot, 'nightly')).length, 1);

  step('a run\'s record written while the editor saves loses nothing; a source that is gone is left out');
  await page.click('#taskTable tbody tr[data-name="Documents"]');
  // "Run now" runs the selected task: wait until the selection has moved (a slow build lags).
  await page.waitForFunction(() => document.querySelector('#editorTitle').textContent === 'Documents');
  // A second source, on a stick that is unplugged before the run: the run leaves it out and says so.
  const stick = path.join(home, 'usb stick');
  fs.mkdirSync(stick);
  await pick(page, '#btnAddSource', stick);
  assert.match(await save(page), /saved/);
  fs.rmdirSync(stick);
  const before = taskFile();
  assert.match(before, /\[Documents\][^[]*Recent10=/);
  await page.click('#btnRun');
  for (let k = 0; k < 8; k++) {
    await setField(page, 'Comment', '1');
    await setField(page, 'CommentText', 'edit ' + k);
    assert.match(await save(page), /saved/);
  }
  // The second run ends complete with warnings (the missing source), and the task list says so.
  await until('the second run to complete, the task list saying what it left out', async () => {
    const row = await page.textContent('#taskTable tbody tr[data-name="Documents"]');
    return /complete with warnings/.test(row) && /1 left out or changed/.test(row);
  }, 60000);
  await shot(page, 'pages-tasks-left-out.png');
  file = taskFile();
  assert.match(file, /\[Documents\][^[]*CommentText=edit 7\n/);
  assert.match(file, /\[Documents\][^[]*Recent9=[^\n]*Docs-\.zar\n/, 'both runs are recorded');
  assert.match(file, /\[Documents\][^[]*Recent10=[^\n]*Docs-\.zar\n/);

  step('narrow window: no sideways scrolling at 400 px');
  await page.setViewportSize({ width: 400, height: 800 });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 400),
            'the task page scrolls sideways at 400 px');
  await shot(page, 'pages-tasks-narrow.png');
  await page.setViewportSize({ width: 1280, height: 800 });

  step('"Manager..." opens the manager; the history shows both tasks\' runs');
  const [manager] = await Promise.all([context.waitForEvent('page'), console_.bringToFront().then(async () => {
    await console_.click('#trayIcon', { button: 'right' });
    await console_.click('#mManager');
  })]);
  manager.on('pageerror', (e) => { throw new Error('page error: ' + e.message); });
  await manager.waitForSelector('body[data-ready="1"]');
  assert.equal(new URL(manager.url()).pathname, '/manager');
  await manager.waitForSelector('#historyTable tbody tr');
  const history = await manager.textContent('#historyTable tbody');
  assert.match(history, /Documents.*complete with warnings.*1 left out or changed.*Docs-\.zar.*Documents.*complete.*Docs-\.zar/s);
  assert.match(history, /Offsite.*complete.*\/nightly\/Offsite/s);
  await shot(manager, 'pages-history.png');
  await manager.setViewportSize({ width: 400, height: 800 });
  await shot(manager, 'pages-history-narrow.png');
  const managerWidth = await manager.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(managerWidth <= 400, 'the manager scrolls sideways at 400 px: ' + managerWidth);
  await manager.setViewportSize({ width: 1280, height: 800 });

  step('browse the local archive and restore one file to a chosen folder');
  await manager.selectOption('#taskChoice', 'Documents');
  await manager.click('#tabArchives');
  await manager.waitForSelector('#archiveTable tbody tr');
  await manager.click('#archiveTable tbody tr >> text=' + 'Test');
  await manager.waitForFunction(() => /The archive is sound: 2 files/.test(document.querySelector('#archiveStatus').textContent));
  await manager.click('#archiveTable tbody tr >> text=Browse');
  const bank = path.join(src, 'letters', 'to bank.txt');
  await manager.click('[data-folder="' + path.join(src, 'letters') + '"] .toggle');
  await manager.waitForSelector('[data-file="' + bank + '"]');
  await manager.check('[data-file="' + bank + '"] input[type=checkbox]');
  await pick(manager, '#btnPickRestore', out);
  await manager.selectOption('#overwrite', 'skip');
  await manager.click('#btnRestore');
  await manager.waitForFunction(() => /1 restored, 0 skipped, 0 refused/.test(document.querySelector('#restoreStatus').textContent));
  const restored = path.join(out, path.relative('/', bank));
  assert.equal(fs.readFileSync(restored, 'utf8'), fs.readFileSync(bank, 'utf8'));
  assert.ok(!fs.existsSync(path.join(out, path.relative('/', path.join(src, 'notes.txt')))));
  await shot(manager, 'pages-restore.png');

  step('the FTP task\'s archive: tested, browsed and a file restored, each from a copy fetched from the server');
  const outFtp = path.join(home, 'restored from ftp');
  fs.mkdirSync(outFtp);
  await manager.selectOption('#taskChoice', 'Offsite');
  await manager.waitForSelector('#archiveTable tbody tr[data-path^="/nightly/Offsite"]');
  const ftpRow = '#archiveTable tbody tr[data-path^="/nightly/Offsite"]';
  assert.match(await manager.textContent(ftpRow), /on the FTP server/);
  await manager.click(ftpRow + ' >> text=Test');
  await manager.waitForFunction(() => /The archive is sound: 2 files/.test(document.querySelector('#archiveStatus').textContent), null, { timeout: 60000 });
  await manager.click(ftpRow + ' >> text=Browse');
  const notes = path.join(src, 'notes.txt');
  await manager.waitForSelector('[data-file="' + notes + '"]', { timeout: 60000 });
  assert.match(await manager.textContent('#browsedName'), /^\/nightly\/Offsite/);
  await manager.check('[data-file="' + notes + '"] input[type=checkbox]');
  // Typed this time (the picker would open at the folder chosen before).
  await manager.fill('#restoreFolder', outFtp);
  assert.ok(await manager.isChecked('#targetFolder'));
  await manager.click('#btnRestore');
  await manager.waitForFunction(() => /1 restored, 0 skipped, 0 refused/.test(document.querySelector('#restoreStatus').textContent), null, { timeout: 60000 });
  assert.equal(fs.readFileSync(path.join(outFtp, path.relative('/', notes)), 'utf8'), fs.readFileSync(notes, 'utf8'));
  assert.ok(!fs.existsSync(path.join(outFtp, path.relative('/', bank))));
  await shot(manager, 'pages-restore-ftp.png');

  step('the event log filters by type');
  await manager.click('#tabEvents');
  await manager.selectOption('#eventType', 'information');
  await manager.waitForSelector('#eventTable tbody tr');
  assert.ok(!(await manager.textContent('#eventTable tbody')).includes('error'));
  await shot(manager, 'pages-events.png');

  step('copy, rename and delete a task');
  await page.bringToFront();
  await page.click('#taskTable tbody tr[data-name="Old"]');
  await page.click('#btnCopy');
  await page.fill('#dialogInput', 'Old copy');
  await page.click('#dialogOk');
  await page.waitForSelector('#taskTable tbody tr[data-name="Old copy"]');
  // The copy is opened (which clears the message) before its message is shown.
  await page.waitForFunction(() => /archive names start with Old copy.*no schedule/.test(document.querySelector('#message').textContent));
  assert.match(taskFile(), /\[Old copy\]\nPathCount=0\nBackTime=01:00\nFileH=Old copy\nAutoBack=0\n/);
  await page.click('#btnRename');
  await page.fill('#dialogInput', 'Documents');
  await page.click('#dialogOk');
  await page.waitForFunction(() => /already/.test(document.querySelector('#message').textContent));
  await page.click('#btnRename');
  await page.fill('#dialogInput', 'Renamed');
  await page.click('#dialogOk');
  await page.waitForSelector('#taskTable tbody tr[data-name="Renamed"]');
  await page.click('#btnDelete');
  await page.click('#dialogOk');
  await page.waitForFunction(() => !document.querySelector('#taskTable tbody tr[data-name="Renamed"]'));
  assert.ok(!taskFile().includes('[Renamed]'));
  assert.match(taskFile(), /^; written by hand\n\[Old\]\nPathCount=0\nBackTime=01:00\n/);

  step('a task that encrypts with the first format: warned, and one click gives it the sealed format');
  await page.click('#taskTable tbody tr[data-name="Legacy"]');
  await page.waitForFunction(() => document.querySelector('#editorTitle').textContent === 'Legacy');
  const notConfidential = page.locator('[data-row="notConfidential"]');
  await notConfidential.waitFor({ state: 'visible' });
  assert.equal(await page.inputValue('#f-ArchiveFormat'), '1');
  await shot(page, 'pages-not-confidential.png');
  await page.click('#btnUseSealed');
  assert.equal(await page.inputValue('#f-ArchiveFormat'), '2');
  await notConfidential.waitFor({ state: 'hidden' });
  assert.match(await save(page), /saved/);
  const legacy = taskFile().slice(taskFile().indexOf('[Legacy]'));
  assert.match(legacy, /\nArchiveFormat=2\n/);
  // The password stays what it was: only the format changed.
  assert.match(legacy, /\nUsePassword=1\n/);
  assert.match(legacy, /\nShift=secret\n/);
  assert.match(taskFile(), /^; written by hand\n\[Old\]\nPathCount=0\nBackTime=01:00\n/);

  step('the console, one look');
  await console_.bringToFront();
  await console_.click('#trayIcon', { button: 'right' });
  await console_.click('#mConsole');
  await console_.waitForSelector('#fMang:not([hidden])');
  await shot(console_, 'pages-console.png');

  assert.deepEqual(external, [], 'no external resources');

  step('the browser kept no token: History, Favicons and the tabs\' addresses have none');
  const token = JSON.parse(fs.readFileSync(path.join(home, 'Console.token'), 'utf8')).token;
  await context.close();
  context = null;
  const historyFile = path.join(profile, 'Default', 'History');
  assert.ok(fs.existsSync(historyFile), 'Chromium wrote its History file');
  assert.ok(fs.readFileSync(historyFile).includes(Buffer.from('/tasks')), 'the History file has the pages\' visits');
  assert.deepEqual(profileFilesHolding(profile, token), []);
}

let failed = false;
try {
  await main();
  console.log('ok');
} catch (e) {
  failed = true;
  console.log('FAILED: ' + (e.stack || e.message));
} finally {
  if (context) await context.close().catch(() => {});
  if (service) {
    service.kill('SIGTERM');
    await new Promise((r) => { service.once('exit', r); setTimeout(r, 20000); });
  }
  if (ftp) ftp.stdin.end();
  fs.rmSync(profile, { recursive: true, force: true });
  if (!failed) fs.rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);

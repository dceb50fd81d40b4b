// End to end: the real MivoSvr in a fresh program folder, its web console in Debian's chromium.
// Environment: MIVOSVR (the executable), ARTIFACTS (folder for the screenshot), CHROMIUM (default
// /usr/bin/chromium). Exits non-zero on the first failed check.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { freePort, profileFilesHolding, step, until } from './common.mjs';

const mivoSvr = process.env.MIVOSVR;
const artifacts = process.env.ARTIFACTS || path.join(os.tmpdir(), 'ombrel-console-artifacts');
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
assert.ok(mivoSvr, 'MIVOSVR must name the MivoSvr executable');
fs.mkdirSync(artifacts, { recursive: true });

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel console e2e '));
const otherHome = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel console e2e other '));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrel-chromium-'));
let service = null;
let other = null;
let context = null;
let foreign = null;

function ctl(...args) {
  return spawnSync(mivoSvr, ['--home', home, 'ctl', ...args], { encoding: 'utf8', timeout: 60000 });
}

function events(folder = home) {
  const file = path.join(folder, 'EventLog.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// The exit code of a child process, whether it has ended already or ends later.
function exitOf(child) {
  if (child.exitCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => child.once('exit', (code) => resolve(code)));
}

function withTimeout(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('timed out waiting for ' + what)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Whether `ctl` knows the subcommand `name` (later parts of the service add some).
function ctlHas(name) {
  const help = spawnSync(mivoSvr, ['ctl', '--help'], { encoding: 'utf8' });
  return new RegExp('^\\s+' + name + '\\b', 'm').test(help.stdout);
}

// A loopback port nobody listens on just now.
function startService(folder, port, logName) {
  const log = fs.openSync(path.join(artifacts, logName), 'w');
  return spawn(mivoSvr, ['--home', folder, '--console', '127.0.0.1:' + port], {
    stdio: ['ignore', log, log],
  });
}

// Another web server on the loopback address, as another user might run: it keeps the headers of
// every request it gets, and its page reports what it can see of the browser's storage.
function startForeignServer() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(JSON.stringify(req.headers));
    if (req.url === '/report') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => { seen.push(body); res.end('ok'); });
      return;
    }
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!DOCTYPE html><title>other</title><script>
      fetch('/report', { method: 'POST', body: JSON.stringify({ cookie: document.cookie,
        local: JSON.stringify(localStorage), session: JSON.stringify(sessionStorage) }) })
        .then(() => { document.title = 'reported'; });
    </script>`);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen })));
}

async function main() {
  step('start the service with its console on a free loopback port');
  const port = await freePort();
  service = startService(home, port, 'service.log');
  const base = 'http://127.0.0.1:' + port + '/';
  const entry = await until('the console address', () => {
    const r = ctl('console-url');
    return r.status === 0 ? r.stdout.trim() : null;
  });
  assert.match(entry, new RegExp('^' + base.replace(/\./g, '\\.') + '#code=[0-9a-f]{32}$'));
  const tokenFile = fs.statSync(path.join(home, 'Console.token'));
  assert.equal(tokenFile.mode & 0o777, 0o600);
  const tokenFile0 = JSON.parse(fs.readFileSync(path.join(home, 'Console.token'), 'utf8'));
  const token = tokenFile0.token;
  assert.ok(!entry.includes(token), 'the printed link does not carry the token');
  assert.equal(tokenFile0.keep, false);
  assert.ok(!JSON.stringify(tokenFile0).includes('#token'), 'the file holds no address with the token');

  step('a second service on the same port: an error entry, and it runs on without a console');
  other = startService(otherHome, port, 'service-other.log');
  await until('the error entry of the second service', () =>
    events(otherHome).find((e) => e.type === 'error' && /No web console.*127\.0\.0\.1:\d+/.test(e.text)));
  const otherStatus = spawnSync(mivoSvr, ['--home', otherHome, 'ctl', 'status'], { encoding: 'utf8', timeout: 60000 });
  assert.equal(otherStatus.status, 0, 'the second service runs: ' + otherStatus.stderr);
  const otherExit = exitOf(other);
  other.kill('SIGTERM');
  await withTimeout(otherExit, 30000, 'the second service to stop');
  other = null;

  context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 900, height: 600 },
  });
  const page = context.pages()[0] || (await context.newPage());
  page.on('pageerror', (e) => console.log('page error: ' + e.message));

  step('without the token the page asks for it and the service refuses');
  let res = await page.goto(base);
  assert.equal(res.status(), 200);
  assert.ok(!(await page.content()).includes(token), 'the page carries no token');
  await page.waitForSelector('#login:not([hidden])');
  const refused = await page.evaluate(async (t) => [(await fetch('/state')).status,
    (await fetch('/state', { headers: { 'X-Console-Token': t } })).status], token);
  assert.deepEqual(refused, [401, 401], 'the token itself opens nothing');

  step('the one-time link opens the console; the token stays in the tab');
  await page.goto(entry);
  await page.waitForFunction(() => document.title === 'Ombrel Service - Running');
  assert.equal(page.url(), base);  // the code left the address bar
  assert.ok(await page.locator('#login').isHidden());
  assert.equal(await page.evaluate(() => document.cookie), '');
  const used = await context.newPage();
  await used.goto(entry);
  await used.waitForSelector('#login:not([hidden])');
  assert.match(await used.textContent('#loginReason'), /used already|expired/);
  step('the login form takes the token');
  await used.fill('#token', token);
  await used.click('#login button[type="submit"]');
  await used.waitForFunction(() => document.title === 'Ombrel Service - Running');
  await used.close();

  step('a page on another loopback port sees no token');
  foreign = await startForeignServer();
  const otherPage = await context.newPage();
  await otherPage.goto('http://127.0.0.1:' + foreign.server.address().port + '/');
  await otherPage.waitForFunction(() => document.title === 'reported');
  await otherPage.close();
  assert.ok(foreign.seen.length >= 2);
  for (const text of foreign.seen) assert.ok(!text.includes(token), 'the other server saw the token: ' + text);

  assert.match(await page.getAttribute('#favicon', 'href'), /icons\/Run\.svg$/);
  assert.match(await page.getAttribute('#trayIcon', 'src'), /icons\/Run\.svg$/);
  assert.ok(await page.locator('#fMang').isHidden());
  const forged = await page.evaluate(async () =>
    (await fetch('/command/pause', { method: 'POST', body: '{}' })).status);
  assert.equal(forged, 401, 'a command without the session');

  step('the first open shows a hint at the tray icon');
  await page.waitForSelector('#hint:not([hidden])');
  assert.match(await page.textContent('#hint'), /Double-click the icon for the console, right-click it for the menu/);
  await page.screenshot({ path: path.join(artifacts, 'console-idle.png') });

  step('hovering over the tray icon shows its tip');
  await page.hover('#trayIcon');
  await page.waitForSelector('#trayTip:not([hidden])');
  assert.equal(await page.textContent('#trayTip'), 'Ombrel Service - Running');

  step('right click on the tray icon opens mnuTray');
  await page.click('#trayIcon', { button: 'right' });
  await page.waitForSelector('#mnuTray:not([hidden])');
  const menu = await page.$$eval('#mnuTray > div', (rows) => rows.map((r) => ({
    kind: r.className,
    text: r.textContent,
    key: r.dataset.key || '',
    picture: !!r.querySelector('img'),
    bold: getComputedStyle(r).fontWeight,
  })));
  assert.deepEqual(menu.map((m) => (m.kind === 'separator' ? '-' : m.text)),
                   ['Ombrel...', 'Reload...', '-', 'Pause', 'Continue', '-', 'Manager...', '-',
                    'Help...', 'Console...', '-', 'Stop']);
  assert.deepEqual(menu.filter((m) => m.kind !== 'separator').map((m) => m.picture),
                   [true, true, true, true, true, false, false, true]);
  assert.deepEqual(menu.filter((m) => m.kind !== 'separator').map((m) => m.key),
                   ['o', 'r', 'p', 'c', 'm', 'h', 'o', 's']);
  const consoleItem = menu.find((m) => m.text === 'Console...');
  assert.ok(Number(consoleItem.bold) >= 600, 'mConsole is the bold default item');
  assert.ok(await page.locator('#mContinue.disabled').count() === 1);
  assert.ok(await page.locator('#mPause.checked').count() === 0);

  step('Pause from the menu: the page changes, event 1003 of category 2');
  await page.click('#mPause');
  await page.waitForFunction(() => document.title === 'Ombrel Service - Pause');
  assert.match(await page.getAttribute('#favicon', 'href'), /icons\/Pause\.svg$/);
  await until('event 1003', () => events().find((e) => e.event === 1003 && e.category === 2));

  step('double click on the tray icon shows the console window; the hint is done with');
  await page.dblclick('#trayIcon');
  await page.waitForSelector('#fMang:not([hidden])');
  assert.ok(await page.locator('#hint').isHidden());
  await page.waitForFunction(() => document.title === 'Ombrel Service-Pause');
  const client = await page.locator('#client').boundingBox();
  assert.equal(Math.round(client.width), 477);
  assert.equal(Math.round(client.height), 347);
  const at = async (id) => {
    const box = await page.locator('#' + id).boundingBox();
    return [Math.round(box.x - client.x), Math.round(box.y - client.y),
            Math.round(box.width), Math.round(box.height)];
  };
  assert.deepEqual(await at('panService'), [8, 8, 197, 281]);
  assert.deepEqual(await at('btnPause'), [16, 143, 80, 24]);
  assert.deepEqual(await at('btnOK'), [304, 312, 75, 24]);
  assert.deepEqual(await at('imgStatus'), [98, 24, 16, 16]);
  assert.deepEqual(await at('panAbout'), [212, 8, 253, 281]);
  assert.equal(await page.textContent('#labStatus'), 'Pause');
  assert.ok(await page.isDisabled('#btnPause'));
  assert.ok(await page.isEnabled('#btnContinue'));
  assert.match(await page.getAttribute('#imgStatus', 'src'), /imgSver\/7\.svg$/);
  assert.equal(await page.textContent('#fMangCaption'), 'Ombrel Service Console');
  assert.equal(await page.textContent('#labAuthorVal'), 'Korvane');
  assert.match(await page.textContent('#labBuildVal'), /^\d+\.\d+\.\d+\.\d+$/);

  step('the about panel\'s texts fit, whatever font the browser has');
  const overflows = await page.evaluate(() => {
    const panel = document.getElementById('panAbout').getBoundingClientRect();
    const bad = [];
    for (const el of document.querySelectorAll('#panAbout .label')) {
      const r = el.getBoundingClientRect();
      if (!el.textContent) continue;
      const whole = el.title === el.textContent;  // cut, but whole in its tooltip
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflow === 'hidden' && !whole) bad.push(el.id + ' is cut');
      if (r.left + Math.min(el.scrollWidth, el.clientWidth) > panel.right - 2) bad.push(el.id + ' runs out of the panel');
      if (r.bottom > panel.bottom) bad.push(el.id + ' runs out of the panel at the bottom');
    }
    for (const [label, value] of [['labBuild', 'labBuildVal'], ['labTranslator', 'labTransVal'], ['labMail', 'labMailVal']]) {
      const a = document.getElementById(label), b = document.getElementById(value);
      if (a.getBoundingClientRect().left + a.scrollWidth > b.getBoundingClientRect().left) bad.push(label + ' runs into ' + value);
    }
    return bad;
  });
  assert.deepEqual(overflows, []);

  step('a stray letter presses nothing; access keys take Alt');
  await page.focus('#btnReload');
  await page.keyboard.press('c');
  await page.keyboard.press('s');
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => document.title), 'Ombrel Service-Pause');
  assert.ok(service.exitCode === null, 'the service still runs');

  step('the buttons follow the tab order; Alt+C is Continue: event 1004');
  const order = [];
  await page.focus('#btnContinue');
  for (let i = 0; i < 7; i++) {
    order.push(await page.evaluate(() => document.activeElement.id));
    await page.keyboard.press('Tab');
  }
  assert.deepEqual(order, ['btnContinue', 'btnMivo', 'btnReload', 'btnManager', 'btnStop',
                           'btnOK', 'btnHelp']);
  await page.keyboard.press('Alt+c');
  await page.waitForFunction(() => document.title === 'Ombrel Service - Running');
  await until('event 1004', () => events().find((e) => e.event === 1004 && e.category === 2));
  assert.ok(await page.isEnabled('#btnPause'));
  assert.ok(await page.isDisabled('#btnContinue'));

  step('Help opens the help file with the token, in a page of its own');
  const [helpPage] = await Promise.all([context.waitForEvent('page', { timeout: 10000 }), page.click('#btnHelp')]);
  await helpPage.waitForFunction(() => /is missing/.test(document.body ? document.body.textContent : ''), null, { timeout: 10000 });
  await helpPage.close();

  step('the links turn red and underlined under the mouse, blue again over the panel');
  await page.hover('#labHomeVal');
  assert.equal(await page.$eval('#labHomeVal', (e) => getComputedStyle(e).color), 'rgb(255, 0, 0)');
  await page.mouse.move(client.x + 212 + 200, client.y + 8 + 230);
  assert.equal(await page.$eval('#labHomeVal', (e) => getComputedStyle(e).color), 'rgb(0, 0, 255)');

  step('a right click on the status picture opens the tray menu');
  await page.click('#imgStatus', { button: 'right' });
  await page.waitForSelector('#mnuTray:not([hidden])');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#mnuTray', { state: 'hidden' });

  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'console.png') });
  step('screenshot: ' + path.join(artifacts, 'console.png'));

  step('the console window at any width: as drawn at 1280 px, its panels one above the other at 400 px');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.screenshot({ path: path.join(artifacts, 'console-1280.png') });
  await page.setViewportSize({ width: 400, height: 800 });
  // The window follows at the next frame after the resize.
  await page.waitForFunction(() => {
    const r = document.getElementById('fMang').getBoundingClientRect();
    return r.left >= 0 && r.right <= window.innerWidth;
  }, null, { timeout: 5000 }).catch(() => {});
  const narrow = await page.evaluate(() => {
    const bad = [];
    const width = window.innerWidth;
    const desk = document.getElementById('desktop');
    if (document.documentElement.scrollWidth > width || desk.scrollWidth > desk.clientWidth) bad.push('it scrolls sideways');
    const offline = document.getElementById('offline');
    offline.hidden = false;  // the banner of a stopped service, measured and hidden again
    const shown = ['fMang', 'panService', 'panAbout', 'btnStop', 'btnOK', 'btnHelp', 'labCopyright', 'offline'];
    for (const id of shown) {
      const r = document.getElementById(id).getBoundingClientRect();
      if (r.width === 0 || r.left < 0 || r.right > width) bad.push(id + ' is not in view: ' + r.left + ' to ' + r.right);
    }
    offline.hidden = true;
    const service = document.getElementById('panService').getBoundingClientRect();
    const about = document.getElementById('panAbout').getBoundingClientRect();
    const ok = document.getElementById('btnOK').getBoundingClientRect();
    if (about.top < service.bottom || ok.top < about.bottom) bad.push('the panels and buttons overlap');
    return bad;
  });
  assert.deepEqual(narrow, []);
  await page.screenshot({ path: path.join(artifacts, 'console-400.png'), fullPage: true });
  step('screenshots: console-1280.png, console-400.png');
  // The buttons work in that form.
  await page.click('#btnPause');
  await page.waitForFunction(() => document.getElementById('labStatus').textContent === 'Pause');
  await page.click('#btnContinue');
  await page.waitForFunction(() => document.getElementById('labStatus').textContent === 'Running');
  await page.setViewportSize({ width: 900, height: 600 });
  assert.equal(Math.round((await page.locator('#client').boundingBox()).width), 477);
  await page.waitForFunction(() => {
    const r = document.getElementById('fMang').getBoundingClientRect();
    return Math.abs(r.left + r.right - window.innerWidth) <= 2;
  }, null, { timeout: 5000 });  // in the middle again

  step('Esc, Enter, OK and the close box only hide the window');
  for (const close of [() => page.keyboard.press('Escape'),
                       () => page.keyboard.press('Enter'),
                       () => page.click('#btnOK'),
                       () => page.click('#closeBox')]) {
    await page.waitForSelector('#fMang:not([hidden])');
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await close();
    await page.waitForSelector('#fMang', { state: 'hidden' });
    await page.dblclick('#trayIcon');
  }
  await page.waitForSelector('#fMang:not([hidden])');

  if (ctlHas('run') && ctlHas('prompts')) {
    await jobScenarios(page);
  } else {
    step('(the job commands are not there yet: job progress and prompts not checked)');
  }

  step('Stop from the menu ends the service through its control channel');
  await page.click('#trayIcon', { button: 'right' });
  await page.waitForSelector('#mnuTray:not([hidden])');
  // Listen before the click: the service may be gone before the click's promise settles.
  const exited = exitOf(service);
  await page.click('#mStop');
  const code = await withTimeout(exited, 60000, 'the service to stop');
  service = null;
  assert.equal(code, 0);
  assert.ok(events().find((e) => e.event === 1002 && e.category === 1), 'the stop handler ran');

  step('the page shows the service stopped: tab, icon, controls');
  await page.waitForSelector('#offline:not([hidden])');
  await page.waitForFunction(() => document.title === 'Ombrel Service - Stopped');
  assert.match(await page.getAttribute('#favicon', 'href'), /icons\/Stopped\.svg$/);
  assert.ok(await page.locator('#trayIcon').isHidden(), 'the tray icon is gone');
  assert.equal(await page.textContent('#labStatus'), 'Stopped');
  for (const id of ['btnPause', 'btnContinue', 'btnMivo', 'btnReload', 'btnManager', 'btnStop', 'btnOK', 'btnHelp']) {
    assert.ok(await page.isDisabled('#' + id), id + ' is disabled');
  }
  await page.screenshot({ path: path.join(artifacts, 'console-stopped.png') });

  step('another program takes the port: the page sends it no token and says it is not the service');
  const squatter = await startSquatter(port);
  await page.waitForSelector('#notOurs:not([hidden])', { timeout: 15000 });
  assert.match(await page.textContent('#notOurs'), /not your service/);
  await page.waitForTimeout(2500);  // a few more tries of the page
  await page.screenshot({ path: path.join(artifacts, 'console-not-ours.png') });
  await new Promise((r) => squatter.server.close(r));
  assert.ok(squatter.seen.length >= 2, 'the page tried the squatter');
  for (const r of squatter.seen) {
    assert.ok(!r.text.includes(token), 'the squatter saw the token: ' + r.text);
    assert.equal(r.method + ' ' + r.url, 'POST /hello', 'the page sent only its nonce: ' + r.text);
    assert.ok(!('x-console-session' in r.headers) && !('x-console-token' in r.headers), r.text);
  }

  step('kept on purpose ("keep": true), the token outlives a restart: the page reconnects by itself');
  const kept = JSON.parse(fs.readFileSync(path.join(home, 'Console.token'), 'utf8'));
  kept.keep = true;
  fs.writeFileSync(path.join(home, 'Console.token'), JSON.stringify(kept), { mode: 0o600 });
  service = startService(home, port, 'service-again.log');
  await page.waitForFunction(() => document.title.startsWith('Ombrel Service') && !document.title.endsWith('Stopped'),
                             null, { timeout: 30000 });
  assert.ok(await page.locator('#offline').isHidden());
  assert.ok(await page.locator('#notOurs').isHidden());
  assert.ok(await page.locator('#trayIcon').isVisible());
  assert.match(await page.getAttribute('#favicon', 'href'), /icons\/(Run|Pause)\.svg$/);
  const stopped = exitOf(service);
  service.kill('SIGTERM');
  assert.equal(await withTimeout(stopped, 60000, 'the service to stop'), 0);
  service = null;

  step('a new token at the next start: the open page says so and asks for the new one');
  const keptFile = JSON.parse(fs.readFileSync(path.join(home, 'Console.token'), 'utf8'));
  keptFile.keep = false;
  fs.writeFileSync(path.join(home, 'Console.token'), JSON.stringify(keptFile), { mode: 0o600 });
  service = startService(home, port, 'service-new-token.log');
  await page.waitForSelector('#notOurs:not([hidden])', { timeout: 30000 });
  await page.waitForSelector('#login:not([hidden])');
  const fresh = await until('the new token', () => {
    const t = JSON.parse(fs.readFileSync(path.join(home, 'Console.token'), 'utf8')).token;
    return t !== token ? t : null;
  });
  await page.fill('#token', fresh);
  await page.click('#login button[type="submit"]');
  await page.waitForFunction(() => document.title === 'Ombrel Service - Running', null, { timeout: 30000 });
  assert.ok(await page.locator('#notOurs').isHidden());
  const ended = exitOf(service);
  service.kill('SIGTERM');
  assert.equal(await withTimeout(ended, 60000, 'the service to stop'), 0);
  service = null;

  step('the browser kept no token: History, Favicons and the tabs\' addresses have none');
  await context.close();
  context = null;
  assert.ok(fs.existsSync(path.join(profile, 'Default', 'History')), 'Chromium wrote its History file');
  for (const t of [token, fresh]) assert.deepEqual(profileFilesHolding(profile, t), []);
}

// A program of another user on the console's port while the service is stopped: it answers
// every request with a made-up handshake and keeps what it was sent.
function startSquatter(port) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers,
                  text: req.method + ' ' + req.url + ' ' + JSON.stringify(req.headers) + ' ' + body });
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ serverNonce: 'ab'.repeat(32), serverProof: 'cd'.repeat(32), ok: true }));
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve({ server, seen }));
  });
}

// A job started with `ctl run`: its progress on the page, and a next-disk prompt answered there.
async function jobScenarios(page) {
  step('a job started with ctl run shows its progress');
  const source = path.join(home, 'source');
  fs.mkdirSync(source);
  // Data that does not compress, so that the job takes a moment at the best level.
  const big = 'Big_nightly_backup_of_all_the_projects_and_their_files';
  for (let i = 0; i < 24; i++) fs.writeFileSync(path.join(source, 'f' + i + '.bin'), crypto.randomBytes(1 << 20));
  for (const folder of ['out', 'disk']) fs.mkdirSync(path.join(home, folder));
  const task = (name, folder, extra) =>
    `[${name}]\nAutoBack=0\nPathCount=1\nPath0=${source}\nFileH=${name}\nFileD=0\nFileT=7\n` +
    `Position=0\nLocalPath=${path.join(home, folder)}\nCompressRate=3\n${extra}`;
  fs.writeFileSync(path.join(home, 'Mivo.tsk'),
                   task(big, 'out', '') + task('Disks', 'disk', 'Volume=1\nVolType=0\nVolSize=1024\nVolPause=1\n'));
  assert.equal(ctl('reload').status, 0);

  const seen = [];
  const watch = setInterval(() => {
    page.evaluate(() => [document.title, document.querySelector('#prgMang').getAttribute('aria-valuenow'),
                         document.querySelector('#labStatus').textContent])
      .then((v) => seen.push(v), () => {});
  }, 25);
  let run = ctl('run', big);
  assert.equal(run.status, 0, run.stdout + run.stderr);
  await page.waitForFunction(() => document.querySelector('#trayIcon').getAttribute('src').endsWith('RunBack.svg'),
                             null, { timeout: 30000 });
  step('a long status text keeps its first lines in view, and the whole text is its tooltip');
  const status = await page.waitForFunction(() => {
    const lab = document.querySelector('#labStatus');
    // A progress text with the file's name under it: longer than the box. The first display of
    // a run may come before any file name, and that one fits.
    if (!/%/.test(lab.textContent) || lab.scrollHeight <= lab.clientHeight + 1) return null;
    const box = lab.getBoundingClientRect();
    const range = document.createRange();
    range.setStart(lab.firstChild, 0);
    range.setEnd(lab.firstChild, 1);
    const first = range.getBoundingClientRect();
    return { text: lab.textContent, title: lab.title, firstTop: first.top, boxTop: box.top,
             overflowing: lab.scrollHeight > lab.clientHeight + 1 };
  }, null, { timeout: 30000 }).then((h) => h.jsonValue());
  assert.ok(status.overflowing, 'the text is longer than its box: ' + JSON.stringify(status));
  assert.equal(status.title, status.text);
  assert.ok(status.firstTop >= status.boxTop - 0.5, 'the first line is in view: ' + JSON.stringify(status));
  assert.match(status.text, /^Doing Backup/);
  await page.screenshot({ path: path.join(artifacts, 'console-progress.png') });
  await page.waitForFunction(() => document.title === 'Ombrel Service - Running', null, { timeout: 120000 });
  clearInterval(watch);
  const percents = seen.map((v) => Number(v[1])).filter((p) => p > 0 && p < 100);
  assert.ok(percents.length > 0, 'progress between 0 and 100 was shown: ' + JSON.stringify(seen.slice(0, 20)));
  assert.ok(seen.some((v) => v[0] !== 'Ombrel Service - Running'), 'the tab showed the backup tip');
  await until('the end entry of the job', () => events().find((e) => e.category === 3), 30000);

  step('a next-disk prompt shows on the page and its answer reaches the job');
  run = ctl('run', 'Disks');
  assert.equal(run.status, 0, run.stdout + run.stderr);
  await page.waitForSelector('#promptLayer:not([hidden])', { timeout: 60000 });
  assert.match(await page.textContent('#promptText'), /insert disk \[2\].*<Disks>/i);
  assert.equal(await page.textContent('#promptCaption'), 'Information');
  step('while the prompt waits, the rest of the page is usable and keys go where the focus is');
  await page.screenshot({ path: path.join(artifacts, 'console-prompt.png') });
  await page.click('#trayIcon', { button: 'right' });
  await page.waitForSelector('#mnuTray:not([hidden])');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#mnuTray', { state: 'hidden' });
  assert.ok(await page.locator('#promptLayer').isVisible());
  await page.click('#btnPause');
  await page.waitForFunction(() => document.title === 'Ombrel Service - Pause' || document.querySelector('#btnPause').disabled);
  await page.click('#btnContinue');
  await page.waitForFunction(() => !document.querySelector('#btnPause').disabled);
  await page.click('#promptButtons button[data-answer="cancel"]');
  await page.waitForSelector('#promptLayer', { state: 'hidden' });
  await until('the cancelled job', () => events().filter((e) => e.category === 3).length >= 2, 60000);
  await page.waitForFunction(() => document.title === 'Ombrel Service - Running', null, { timeout: 60000 });
}

let failed = false;
try {
  await main();
  console.log('console e2e: all checks passed');
} catch (e) {
  failed = true;
  console.error('console e2e FAILED: ' + (e && e.stack ? e.stack : e));
  try {
    const page = context && context.pages()[0];
    if (page) await page.screenshot({ path: path.join(artifacts, 'console-failure.png') });
  } catch (_) { /* no screenshot */ }
} finally {
  if (context) await context.close().catch(() => {});
  for (const child of [service, other]) {
    if (child) {
      child.kill('SIGTERM');
      await withTimeout(exitOf(child), 10000, 'a service to end').catch(() => child.kill('SIGKILL'));
    }
  }
  if (foreign) foreign.server.close();
  fs.rmSync(profile, { recursive: true, force: true });
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(otherHome, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);

// Helpers shared by the browser scripts.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

// Each step's line shows the seconds since the script started, so slow steps show in the log.
const scriptStarted = Date.now();
export function step(name) {
  console.log(`- ${name} [${((Date.now() - scriptStarted) / 1000).toFixed(1)} s]`);
}

// The first true value of `check` (sync or async), asked every 50 ms; fails after `ms`.
export async function until(what, check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A loopback port free at the time of asking.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The files of a Chromium profile that hold `text`, leaving out the tabs' own storage (Session
// Storage, Local Storage), where a page keeps what it was given: History, Favicons, the session
// files (the tabs' addresses), caches. Paths relative to the profile.
export function profileFilesHolding(profile, text) {
  const found = [];
  const needle = Buffer.from(text);
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== 'Session Storage' && entry.name !== 'Local Storage') walk(full);
      } else if (entry.isFile()) {
        let data;
        try { data = fs.readFileSync(full); } catch (_) { continue; }
        if (data.includes(needle)) found.push(path.relative(profile, full));
      }
    }
  };
  walk(profile);
  return found;
}

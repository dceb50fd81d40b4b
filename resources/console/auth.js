// How the console's pages prove to the service that they know its token, and the service proves
// the same to them, without the token ever being sent (see docs/console.md):
//   POST /hello {clientNonce}              -> {serverNonce, serverProof}
//   POST /login {serverNonce, clientProof} -> {ok}
// A proof is HMAC-SHA-256 under the token of "ombrel-console WHAT\nCLIENT-NONCE\nSERVER-NONCE",
// in hex. The page checks the server's proof before it sends anything else: a program that took
// the port while the service was stopped gets only a random nonce. Both sides then derive the
// session's credential (WHAT = "session"), sent with every request in X-Console-Session.
// The token itself stays in this tab's session storage (a tab opened from here gets a copy).
'use strict';
const ConsoleAuth = (() => {
  const TOKEN_KEY = 'ombrelConsoleToken';
  let session = '';
  let handshaking = null;

  // The service at this address does not know this page's token: another program holds the
  // port, or the service was started again with a new token.
  class NotOurService extends Error {}
  // The service has as many pages open as it serves.
  class TooManyConsoles extends Error {}

  function token() {
    let kept = sessionStorage.getItem(TOKEN_KEY) || '';
    if (!kept) {
      // A tab opened by the console's tab may read its storage (same origin).
      try {
        const fromOpener = window.opener && window.opener.sessionStorage.getItem(TOKEN_KEY);
        if (fromOpener) {
          kept = fromOpener;
          sessionStorage.setItem(TOKEN_KEY, kept);
        }
      } catch (_) { /* another origin, or no opener */ }
    }
    return kept;
  }

  function setToken(value) {
    session = '';
    if (value) sessionStorage.setItem(TOKEN_KEY, value.trim());
    else sessionStorage.removeItem(TOKEN_KEY);
  }

  function hex(buffer) {
    return [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
  }

  async function proof(what, clientNonce, serverNonce) {
    const encoder = new TextEncoder();
    const key = await crypto.subtle.importKey('raw', encoder.encode(token()), { name: 'HMAC', hash: 'SHA-256' },
                                              false, ['sign']);
    const message = 'ombrel-console ' + what + '\n' + clientNonce + '\n' + serverNonce;
    return hex(await crypto.subtle.sign('HMAC', key, encoder.encode(message)));
  }

  function same(a, b) {
    if (typeof a !== 'string' || a.length !== b.length) return false;
    let diff = 0;
    for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
    return diff === 0;
  }

  async function post(url, body) {
    return fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                        body: JSON.stringify(body), cache: 'no-store' });
  }

  async function handshake() {
    const clientNonce = hex(crypto.getRandomValues(new Uint8Array(32)));
    const hello = await post('/hello', { clientNonce });
    if (hello.status === 503) throw new TooManyConsoles();
    let answer = null;
    try { answer = hello.ok ? await hello.json() : null; } catch (_) { answer = null; }
    if (!answer || typeof answer.serverNonce !== 'string' || !/^[0-9a-f]{64}$/.test(answer.serverNonce) ||
        !same(answer.serverProof, await proof('server', clientNonce, answer.serverNonce))) {
      throw new NotOurService();
    }
    const serverNonce = answer.serverNonce;
    const login = await post('/login', { serverNonce, clientProof: await proof('client', clientNonce, serverNonce) });
    if (!login.ok) throw new NotOurService();
    session = await proof('session', clientNonce, serverNonce);
  }

  // A request with the session, after a handshake when there is none. Throws NotOurService (and
  // sends nothing further) when the service cannot prove it knows the token, TooManyConsoles, or
  // what fetch throws when nothing answers. A failed connection forgets the session, so the next
  // request proves the service again.
  async function request(url, options = {}) {
    for (let attempt = 0; ; attempt++) {
      if (!token()) throw new NotOurService();
      if (!session) {
        if (!handshaking) handshaking = handshake().finally(() => { handshaking = null; });
        await handshaking;
      }
      const headers = Object.assign({}, options.headers, { 'X-Console-Session': session });
      let res;
      try {
        res = await fetch(url, Object.assign({}, options, { headers, cache: 'no-store' }));
      } catch (e) {
        session = '';
        throw e;
      }
      // The session ended (the service restarted, or it lay unused): prove the token again.
      if (res.status === 401 && attempt === 0) {
        session = '';
        continue;
      }
      return res;
    }
  }

  function forgetSession() { session = ''; }

  return { request, token, setToken, forgetSession, NotOurService, TooManyConsoles };
})();

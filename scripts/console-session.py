#!/usr/bin/env python3
"""scripts/console-session.py TOKEN_FILE URL: the web console's handshake, as its page does it,
with the token of Console.token: the service proves that it knows the token before this proves it
in turn. Prints the session's credential (for X-Console-Session). Waits up to two minutes for the
service to write its token and listen (a service under Wine starts slowly)."""
import hashlib
import hmac
import json
import os
import sys
import time
import urllib.request

token_file, url = sys.argv[1], sys.argv[2]
for _ in range(240):
    try:
        token = json.load(open(token_file))["token"].encode()
        urllib.request.urlopen(url + "/", timeout=2)
        break
    except Exception:
        time.sleep(0.5)


def post(path, body):
    request = urllib.request.Request(url + path, json.dumps(body).encode(), {"Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(request, timeout=5))


def proof(what, client, server):
    return hmac.new(token, f"ombrel-console {what}\n{client}\n{server}".encode(), hashlib.sha256).hexdigest()


client = os.urandom(32).hex()
hello = post("/hello", {"clientNonce": client})
server = hello["serverNonce"]
if not hmac.compare_digest(hello["serverProof"], proof("server", client, server)):
    sys.exit("not the service: its proof of the token is wrong")
post("/login", {"serverNonce": server, "clientProof": proof("client", client, server)})
print(proof("session", client, server))

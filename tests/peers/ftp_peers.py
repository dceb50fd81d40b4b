#!/usr/bin/python3
"""Peers for the FTP client's tests, each started by a test and stopped when the test's end of
its standard input closes (or after --lifetime seconds).

  ftp-server  a scripted FTP server (pyftpdlib) that records every command per connection and can
              be told to misbehave; with --cert, it offers FTP over TLS (AUTH TLS, PBSZ, PROT)
  trickle     a server that sends --text one byte every --interval seconds, over and over
  ftp-proxy   an FTP proxy for the proxy kinds user@site (0), SITE (1), OPEN (2), user@proxyuser@site
              (3) and transparent (4), relaying passive data connections
  socks       a SOCKS 4, 4A and 5 server (CONNECT only), for what dante lacks: SOCKS 4A and a
              user name and password that are not a system account
  watch       runs a program in the foreground and ends it with the test

Each prints "READY <port>" on its standard output once it listens. Recorded commands go to the file
given by --log, one JSON object per line: {"conn": n, "cmd": "USER", "arg": "..."}.
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time


def announce(port):
    sys.stdout.write("READY %d\n" % port)
    sys.stdout.flush()


def stop_with_parent(lifetime, on_stop=None):
    """Ends the process when stdin closes or the lifetime is over."""
    def stop():
        if on_stop:
            on_stop()
        os._exit(0)

    def watch():
        while os.read(sys.stdin.fileno(), 4096):
            pass
        stop()
    threading.Thread(target=watch, daemon=True).start()
    timer = threading.Timer(lifetime, stop)
    timer.daemon = True
    timer.start()


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.next_conn = 0

    def new_connection(self):
        with self.lock:
            self.next_conn += 1
            return self.next_conn

    def record(self, conn, cmd, arg):
        if not self.path:
            return
        with self.lock:
            with open(self.path, "a") as f:
                f.write(json.dumps({"conn": conn, "cmd": cmd, "arg": arg}) + "\n")


# --- scripted FTP server ---------------------------------------------------------------------

def run_ftp_server(args):
    from pyftpdlib.authorizers import DummyAuthorizer, AuthenticationFailed
    from pyftpdlib.handlers import FTPHandler, DTPHandler, FileProducer
    from pyftpdlib.servers import FTPServer
    tls = bool(args.cert)
    if tls:
        from pyftpdlib.handlers import TLS_FTPHandler, TLS_DTPHandler
        BaseHandler, BaseDtp = TLS_FTPHandler, TLS_DTPHandler
    else:
        BaseHandler, BaseDtp = FTPHandler, DTPHandler
    import logging
    logging.basicConfig(level=logging.CRITICAL)

    recorder = Recorder(args.log)
    script = json.loads(args.script) if args.script else {}
    counter = [0]
    counter_lock = threading.Lock()
    # dropbox: an upload-only folder: STOR of a new file only; DELE, SIZE, APPE, RNFR and the
    # listings refused with 550.
    if script.get("dropbox"):
        for option in ("fail_dele", "refuse_rename", "refuse_appe", "refuse_list", "size_550", "no_overwrite"):
            script.setdefault(option, True)

    def applies(option, conn):
        """An option is true, or a list of connection numbers it applies to."""
        value = script.get(option)
        if isinstance(value, list):
            return conn in value
        return bool(value)

    class Authorizer(DummyAuthorizer):
        def validate_authentication(self, username, password, handler):
            if applies("refuse_login", handler.conn_number):
                raise AuthenticationFailed("Login refused.")
            if username == "Anonymous":
                return
            DummyAuthorizer.validate_authentication(self, username, password, handler)

    authorizer = Authorizer()
    perm = "elradfmwMT"
    authorizer.add_user(args.user, args.password, args.root, perm=perm)
    authorizer.add_user("Anonymous", "", args.root, perm=perm)

    class Dtp(BaseDtp):
        def handle_read(self):
            BaseDtp.handle_read(self)
            limit = script.get("drop_data_after")
            if (limit is not None and not self._closed and self.tot_bytes_received >= limit
                    and applies("drop_data", self.cmd_channel.conn_number)):
                self.transfer_finished = False
                self._resp = ("426 Connection closed; transfer aborted.", logging.info)
                self.close()

        if not tls:
            handle_read_event = handle_read

        def handle_close(self):
            if (not self._closed and self.receive
                    and applies("answer_426", self.cmd_channel.conn_number)):
                self.transfer_finished = True
                self._resp = ("426 Transfer aborted.", logging.info)
                self.close()
                return
            BaseDtp.handle_close(self)

    class Handler(BaseHandler):
        dtp_handler = Dtp
        if tls:
            certfile = args.cert
            tls_control_required = bool(script.get("tls_required"))
            tls_data_required = bool(script.get("tls_required"))
        banner = "scripted test server ready."
        permit_foreign_addresses = True

        def on_connect(self):
            self.conn_number = recorder.new_connection()
            if applies("silent", self.conn_number) and script.get("silent_on", "greeting") == "greeting":
                self.silent = True

        silent = False

        def respond(self, resp, logfun=logging.debug):
            if self.silent:
                return
            FTPHandler.respond(self, resp, logfun)

        def push(self, data):
            if self.silent:
                return
            FTPHandler.push(self, data)

        def pre_process_command(self, line, cmd, arg):
            recorder.record(self.conn_number, cmd, arg)
            # drop_at: N closes the control connection, without an answer, at the Nth command
            # the server receives (over all connections), as a network that fails there.
            drop_at = script.get("drop_at")
            if drop_at is not None:
                with counter_lock:
                    counter[0] += 1
                    count = counter[0]
                if count == drop_at:
                    self.close()
                    return
            if applies("silent", self.conn_number) and script.get("silent_on") == cmd:
                self.silent = True
            if self.silent:
                return
            FTPHandler.pre_process_command(self, line, cmd, arg)

        def ftp_SYST(self, line):
            if script.get("syst_500"):
                self.respond("500 SYST not understood.")
            else:
                FTPHandler.ftp_SYST(self, line)

        def ftp_CWD(self, path):
            if applies("refuse_cwd", self.conn_number):
                self.respond(script.get("cwd_text", "550 No such directory."))
                return
            return FTPHandler.ftp_CWD(self, path)

        def ftp_DELE(self, path):
            if applies("fail_dele", self.conn_number):
                self.respond("550 Cannot delete.")
                return
            return FTPHandler.ftp_DELE(self, path)

        def ftp_RNFR(self, path):
            if (applies("refuse_rename", self.conn_number)
                    or os.path.basename(path) == script.get("refuse_rename_of")):
                self.respond("550 Permission denied.")
                return
            return FTPHandler.ftp_RNFR(self, path)

        def ftp_NLST(self, path):
            if applies("refuse_list", self.conn_number):
                self.respond("550 Permission denied.")
                return
            return FTPHandler.ftp_NLST(self, path)

        def ftp_STOR(self, file, mode="w"):
            if mode == "w" and applies("no_overwrite", self.conn_number) and os.path.exists(file):
                self.respond("553 Could not create file.")
                return
            return FTPHandler.ftp_STOR(self, file, mode)

        def ftp_PORT(self, line):
            if applies("never_connect", self.conn_number):
                self.respond("200 Active data connection established.")
                return
            return FTPHandler.ftp_PORT(self, line)

        def ftp_APPE(self, file):
            if applies("refuse_appe", self.conn_number):
                self.respond("550 Permission denied.")
                return
            if applies("never_connect", self.conn_number):
                self.respond("150 File status okay. About to open data connection.")
                return
            return FTPHandler.ftp_APPE(self, file)

        def ftp_RETR(self, file):
            # retr_cut: N sends only the file's first N bytes and then reports success, as a
            # server that closes the data connection early; retr_hangup closes the control
            # connection once the transfer has begun.
            if applies("retr_hangup", self.conn_number):
                self.respond("150 File status okay. About to open data connection.")
                self.close_when_done()
                return
            cut = script.get("retr_cut")
            if cut is None or not os.path.isfile(file):
                return FTPHandler.ftp_RETR(self, file)
            import tempfile
            with open(file, "rb") as whole:
                head = whole.read(cut)
            part = tempfile.TemporaryFile()
            part.write(head)
            part.seek(0)
            self.push_dtp_data(FileProducer(part, self._current_type), isproducer=True, file=part, cmd="RETR")
            return file

        def ftp_SIZE(self, path):
            if script.get("size_550"):
                self.respond("550 Could not get file size.")
                return
            if script.get("no_size"):
                self.respond("502 SIZE not implemented.")
                return
            extra = script.get("size_extra")
            if extra and os.path.isfile(path):
                self.respond("213 %d" % (os.path.getsize(path) + extra))
                return
            return FTPHandler.ftp_SIZE(self, path)

    Handler.authorizer = authorizer
    # A server that names some other address in its PASV reply.
    Handler.masquerade_address = script.get("masquerade")
    Handler.use_sendfile = False
    server = FTPServer(("127.0.0.1", 0), Handler)
    server.max_cons = 64
    announce(server.socket.getsockname()[1])
    stop_with_parent(args.lifetime)
    server.serve_forever(timeout=0.5)


# --- FTP proxy -------------------------------------------------------------------------------

class LineSocket:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def readline(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError()
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.rstrip(b"\r").decode("latin-1")

    def read_reply(self):
        first = self.readline()
        lines = [first]
        if len(first) > 3 and first[3] == "-":
            while True:
                line = self.readline()
                lines.append(line)
                if line[:3] == first[:3] and (len(line) == 3 or line[3] == " "):
                    break
        return lines

    def send(self, text):
        self.sock.sendall((text + "\r\n").encode("latin-1"))


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def run_ftp_proxy(args):
    recorder = Recorder(args.log)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    announce(listener.getsockname()[1])
    stop_with_parent(args.lifetime)
    kind = args.kind

    def split_host(text):
        host, _, port = text.partition(":")
        return host, int(port) if port else 21

    def session(client_sock):
        conn = recorder.new_connection()
        client = LineSocket(client_sock)
        upstream = None
        proxy_user_ok = not args.proxy_user

        def command():
            line = client.readline()
            cmd, _, arg = line.partition(" ")
            recorder.record(conn, cmd.upper(), arg)
            return cmd.upper(), arg

        def open_upstream(host, port):
            sock = socket.create_connection((host, port), timeout=30)
            up = LineSocket(sock)
            up.read_reply()
            return up

        def relay(up, line):
            up.send(line)
            for reply in up.read_reply():
                client.send(reply)
            return up

        try:
            client.send("220 test FTP proxy ready")
            while upstream is None:
                cmd, arg = command()
                if cmd == "USER" and not proxy_user_ok and kind != 3:
                    if arg != args.proxy_user:
                        client.send("530 Unknown proxy user")
                        continue
                    client.send("331 Proxy password required")
                    cmd, arg = command()
                    if cmd == "PASS" and arg == args.proxy_password:
                        proxy_user_ok = True
                        client.send("230 Proxy login accepted")
                    else:
                        client.send("530 Proxy login refused")
                    continue
                if not proxy_user_ok and kind != 3:
                    client.send("530 Log in to the proxy first")
                    continue
                if kind == 0 and cmd == "USER" and "@" in arg:
                    user, _, site = arg.rpartition("@")
                    upstream = open_upstream(*split_host(site))
                    relay(upstream, "USER " + user)
                elif kind in (1, 2) and cmd == ("SITE" if kind == 1 else "OPEN"):
                    upstream = open_upstream(*split_host(arg))
                    client.send("220 Connected to " + arg)
                elif kind == 3 and cmd == "USER" and arg.count("@") >= 2:
                    user, proxy_user, site = arg.split("@", 2)
                    if proxy_user != args.proxy_user:
                        client.send("530 Unknown proxy user")
                        continue
                    client.send("331 Password (user@proxy) required")
                    cmd, arg = command()
                    password, sep, proxy_password = arg.rpartition("@")
                    if not sep:
                        password, proxy_password = arg, ""
                    if proxy_password != args.proxy_password:
                        client.send("530 Proxy password refused")
                        continue
                    upstream = open_upstream(*split_host(site))
                    upstream.send("USER " + user)
                    reply = upstream.read_reply()
                    if reply[-1].startswith("331"):
                        relay(upstream, "PASS " + password)
                    else:
                        for line in reply:
                            client.send(line)
                elif kind == 4 and cmd == "AUTH":
                    # After AUTH TLS the proxy passes the encrypted stream through untouched.
                    upstream = open_upstream(args.upstream_host, args.upstream_port)
                    upstream.send("AUTH " + arg)
                    reply = upstream.read_reply()
                    for line in reply:
                        client.send(line)
                    if reply[-1].startswith("234"):
                        threading.Thread(target=pipe, args=(upstream.sock, client_sock), daemon=True).start()
                        pipe(client_sock, upstream.sock)
                        return
                    upstream.sock.close()
                    upstream = None
                elif kind == 4 and cmd == "USER":
                    upstream = open_upstream(args.upstream_host, args.upstream_port)
                    relay(upstream, "USER " + arg)
                else:
                    client.send("530 Not logged in to a site")
            while True:
                cmd, arg = command()
                line = cmd + (" " + arg if arg else "")
                if cmd == "PASV":
                    upstream.send("PASV")
                    reply = upstream.read_reply()
                    text = reply[-1]
                    if not text.startswith("227"):
                        client.send(text)
                        continue
                    nums = text[text.index("(") + 1:text.index(")")].split(",")
                    server_port = int(nums[4]) * 256 + int(nums[5])
                    data_listener = socket.socket()
                    data_listener.bind(("127.0.0.1", 0))
                    data_listener.listen(1)
                    port = data_listener.getsockname()[1]

                    def data_relay(listener=data_listener, server_port=server_port):
                        listener.settimeout(30)
                        try:
                            inbound, _ = listener.accept()
                        except OSError:
                            return
                        finally:
                            listener.close()
                        outbound = socket.create_connection(("127.0.0.1", server_port))
                        threading.Thread(target=pipe, args=(outbound, inbound), daemon=True).start()
                        pipe(inbound, outbound)
                    threading.Thread(target=data_relay, daemon=True).start()
                    client.send("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
                    continue
                if cmd in ("PORT", "EPRT"):
                    client.send("502 Active mode is not relayed by this proxy")
                    continue
                upstream.send(line)
                for reply in upstream.read_reply():
                    client.send(reply)
                # A transfer's first reply (1xx) is followed by its end (226 or an error).
                if cmd in ("APPE", "STOR", "STOU", "RETR", "NLST", "LIST", "MLSD"):
                    if reply[:1] == "1":
                        for reply in upstream.read_reply():
                            client.send(reply)
        except (EOFError, OSError, ValueError):
            pass
        finally:
            client_sock.close()
            if upstream is not None:
                upstream.sock.close()

    while True:
        sock, _ = listener.accept()
        threading.Thread(target=session, args=(sock,), daemon=True).start()


# --- SOCKS 4, 4A and 5 -------------------------------------------------------

def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError()
        data += chunk
    return data


def run_socks(args):
    """SOCKS 4, 4A and 5 CONNECT; version 5 asks for --user and --password when --user is set."""
    recorder = Recorder(args.log)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    announce(listener.getsockname()[1])
    stop_with_parent(args.lifetime)

    def read_zstring(sock):
        data = b""
        while True:
            c = recv_exact(sock, 1)
            if c == b"\0":
                return data.decode("latin-1")
            data += c
            if len(data) > 1024:
                raise ValueError("name too long")

    def socks4(client, conn):
        cmd, = recv_exact(client, 1)
        port = int.from_bytes(recv_exact(client, 2), "big")
        ip = recv_exact(client, 4)
        userid = read_zstring(client)
        if ip[:3] == b"\0\0\0" and ip[3] != 0:
            host = read_zstring(client)
            version = "4A"
        else:
            host = socket.inet_ntoa(ip)
            version = "4"
        recorder.record(conn, "SOCKS" + version, "%s:%d user=%s" % (host, port, userid))
        if cmd != 1 or (args.user and userid != args.user):
            client.sendall(b"\0\x5b" + b"\0" * 6)
            return None
        try:
            upstream = socket.create_connection((host, port), timeout=30)
            upstream.settimeout(None)
        except OSError:
            client.sendall(b"\0\x5b" + b"\0" * 6)
            return None
        client.sendall(b"\0\x5a" + b"\0" * 6)
        return upstream

    def socks5(client, conn):
        (count,) = recv_exact(client, 1)
        methods = recv_exact(client, count)
        wanted = 2 if args.user else 0
        if wanted not in methods:
            client.sendall(b"\x05\xff")
            return None
        client.sendall(bytes([5, wanted]))
        if wanted == 2:
            _, ulen = recv_exact(client, 2)
            user = recv_exact(client, ulen).decode()
            (plen,) = recv_exact(client, 1)
            password = recv_exact(client, plen).decode()
            if user != args.user or password != args.password:
                client.sendall(b"\x01\x01")
                recorder.record(conn, "AUTH", "refused")
                return None
            client.sendall(b"\x01\x00")
        _, cmd, _, atyp = recv_exact(client, 4)
        if atyp == 1:
            host = socket.inet_ntoa(recv_exact(client, 4))
        elif atyp == 3:
            (n,) = recv_exact(client, 1)
            host = recv_exact(client, n).decode()
        else:
            client.sendall(b"\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00")
            return None
        port = int.from_bytes(recv_exact(client, 2), "big")
        recorder.record(conn, "SOCKS5", "%s:%d cmd=%d" % (host, port, cmd))
        if cmd != 1:
            client.sendall(b"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00")
            return None
        try:
            upstream = socket.create_connection((host, port), timeout=30)
            upstream.settimeout(None)
        except OSError:
            client.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
            return None
        bound = upstream.getsockname()
        client.sendall(b"\x05\x00\x00\x01" + socket.inet_aton(bound[0]) + bound[1].to_bytes(2, "big"))
        return upstream

    def session(client):
        conn = recorder.new_connection()
        try:
            (version,) = recv_exact(client, 1)
            upstream = socks4(client, conn) if version == 4 else socks5(client, conn) if version == 5 else None
            if upstream is None:
                return
            threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
            pipe(client, upstream)
        except (EOFError, OSError, ValueError):
            pass
        finally:
            client.close()

    while True:
        sock, _ = listener.accept()
        threading.Thread(target=session, args=(sock,), daemon=True).start()


# --- a server that never finishes a reply ----------------------------------------------------

def run_trickle(args):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    announce(listener.getsockname()[1])
    stop_with_parent(args.lifetime)

    def session(client):
        try:
            while True:
                for c in args.text.encode("latin-1"):
                    client.sendall(bytes([c]))
                    time.sleep(args.interval)
        except OSError:
            pass
        finally:
            client.close()

    while True:
        sock, _ = listener.accept()
        threading.Thread(target=session, args=(sock,), daemon=True).start()


# --- a foreground daemon, ended with the test ------------------------------------------------

def run_watch(args):
    child = subprocess.Popen(args.command)
    announce(0)

    def stop():
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
    stop_with_parent(args.lifetime, stop)
    code = child.wait()
    sys.stderr.write("watched program ended with %d\n" % code)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["ftp-server", "ftp-proxy", "socks", "trickle", "watch"])
    parser.add_argument("--cert", default="")
    parser.add_argument("--text", default="220-")
    parser.add_argument("--interval", type=float, default=0.2)
    parser.add_argument("--log", default="")
    parser.add_argument("--lifetime", type=float, default=300)
    parser.add_argument("--root", default=".")
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--script", default="")
    parser.add_argument("--kind", type=int, default=0)
    parser.add_argument("--proxy-user", default="")
    parser.add_argument("--proxy-password", default="")
    parser.add_argument("--upstream-host", default="127.0.0.1")
    parser.add_argument("--upstream-port", type=int, default=21)
    argv = sys.argv[1:]
    command = []
    if "--" in argv:
        command = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    args = parser.parse_args(argv)
    args.command = command
    {"ftp-server": run_ftp_server, "ftp-proxy": run_ftp_proxy, "socks": run_socks,
     "trickle": run_trickle, "watch": run_watch}[args.mode](args)


if __name__ == "__main__":
    main()

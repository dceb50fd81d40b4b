#!/usr/bin/env bash
# scripts/windows-tls-test.sh: FTP over TLS from MivoSvr.exe through the system's TLS (Schannel),
# under Wine in a fresh prefix of its own, against the FTP server of the Linux tests
# (tests/peers/ftp_peers.py) with TLS required for the login and every data connection. A
# self-signed certificate is accepted when pinned (passive and active mode) and refused, before
# the password is sent, when another one is pinned or nothing vouches for it; a certificate from a
# certificate authority of SSL_CERT_FILE is accepted for the name it is issued for and refused for
# another name and without SSL_CERT_FILE. Each upload is read back with the Linux zar. The same
# authority's certificate serves an https ping address, which the service in a console reaches.
# Prints one line per check and exits non-zero on any failure.
# Needs: scripts/build.sh windows MivoSvr.exe and scripts/build.sh release zar.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
win=$root/build/windows
linux_zar=$root/build/release/zar
[[ -x $win/MivoSvr.exe && -x $linux_zar ]] || { echo "build windows MivoSvr.exe and release zar first" >&2; exit 2; }

source scripts/wine-common.sh wine-tls
# The system's store (Wine's, made from the host's) unless a case sets its own.
unset SSL_CERT_FILE SSL_CERT_DIR
wineboot -i >"$work/wineboot.log" 2>&1 || { echo "FAILED: wineboot"; cat "$work/wineboot.log"; exit 1; }

# Certificates: a self-signed one for 127.0.0.1, an unrelated one, and a certificate authority
# with a server certificate it signed for "localhost".
certs=$work/certs
mkdir -p "$certs"
openssl_quiet() { openssl "$@" >/dev/null 2>&1; }
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2)
openssl_quiet req -x509 "${ec[@]}" -subj /CN=ombrel-test -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$certs/self.key" -out "$certs/self.pem"
openssl_quiet req -x509 "${ec[@]}" -subj /CN=ombrel-other -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$certs/other.key" -out "$certs/other.pem"
# RSA for the authority: Wine's certificate chains do not check ECDSA signatures.
rsa=(-newkey rsa:2048 -nodes -days 2)
openssl_quiet req -x509 "${rsa[@]}" -subj /CN=ombrel-test-ca -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign -keyout "$certs/ca.key" -out "$certs/ca.pem"
openssl_quiet req -new "${rsa[@]}" -subj /CN=localhost \
  -keyout "$certs/server.key" -out "$certs/server.csr"
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$certs/server.ext"
openssl_quiet x509 -req -days 2 -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial \
  -extfile "$certs/server.ext" -out "$certs/server.pem"
openssl_quiet req -new "${rsa[@]}" -subj /CN=other.example -keyout "$certs/named.key" -out "$certs/named.csr"
printf 'subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n' >"$certs/named.ext"
openssl_quiet x509 -req -days 2 -in "$certs/named.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial \
  -extfile "$certs/named.ext" -out "$certs/named.pem"
cat "$certs/named.pem" "$certs/named.key" >"$certs/named-both.pem"
cat "$certs/self.pem" "$certs/self.key" >"$certs/self-both.pem"
cat "$certs/server.pem" "$certs/server.key" >"$certs/server-both.pem"
fingerprint() { openssl x509 -noout -fingerprint -sha256 -in "$1" | sed 's/^[^=]*=//'; }
self_pin=$(fingerprint "$certs/self.pem")
other_pin=$(fingerprint "$certs/other.pem")

data=$work/data
home=$work/home
mkdir -p "$data/sub" "$home"
head -c 200000 /dev/urandom >"$data/random.bin"
seq 1 30000 >"$data/sub/numbers.txt"
cp "$win/MivoSvr.exe" "$home/"
: >"$home/Mivo.tsk"
encode() { printf %s "$1" | wine "$home/MivoSvr.exe" encode-password 2>/dev/null | tr -d '\r'; }
password=$(encode "tls secret")

# The same FTP server three times: with the self-signed certificate, and with the authority's
# for localhost and for other.example.
for server in self server named; do
  mkdir -p "$work/ftp-$server/up"
  start_peer "ftp_$server" ftp-server --root "$work/ftp-$server" --user anna --password "tls secret" \
    --cert "$certs/$server-both.pem" --script '{"tls_required": true}' --log "$work/ftp-$server.jsonl"
done
if [[ -z $port_ftp_self || -z $port_ftp_server || -z $port_ftp_named ]]; then
  echo "FAILED: the FTP servers with TLS did not start"
  tail -n 20 "$work/ftp_self.log" "$work/ftp_server.log" "$work/ftp_named.log"
  exit 1
fi

task() {  # task NAME HOST PORT PASSIVE PIN
  printf '[%s]\r\nPathCount=1\r\nPath0=%s\r\nFileH=%s\r\nFileD=0\r\nFileT=0\r\nFileE=\r\nVolume=1\r\nVolType=0\r\nVolSize=100\r\nPosition=2\r\nFTPHost=%s\r\nFTPPort=%s\r\nFTPPasv=%s\r\nFTPAuth=1\r\nFTPUser=anna\r\nFTPPwrd=%s\r\nFTPPath=/up\r\nFTPTls=2\r\nFTPTlsPin=%s\r\n' \
    "$1" "$(winpath "$data")" "$1" "$2" "$3" "$4" "$password" "$5" >>"$home/Mivo.tsk"
}
task Pinned 127.0.0.1 "$port_ftp_self" 1 "$self_pin"
task PinnedActive 127.0.0.1 "$port_ftp_self" 0 "$(echo "$self_pin" | tr -d : | tr A-F a-f)"
task WrongPin 127.0.0.1 "$port_ftp_self" 1 "$other_pin"
task Untrusted 127.0.0.1 "$port_ftp_self" 1 ""
task Chain localhost "$port_ftp_server" 1 ""
task ChainOtherName 127.0.0.1 "$port_ftp_server" 1 ""
task ChainUntrusted localhost "$port_ftp_server" 1 ""
task ChainWrongName localhost "$port_ftp_named" 1 ""

run() { (cd "$home" && timeout 120 wine ./MivoSvr.exe --console off run "$@"); }
uploaded() {  # uploaded SERVER NAME: the upload is a sound archive of the data
  local file=$work/ftp-$1/up/$2.zar
  [[ $1 == vsftpd/root ]] && file=$work/vsftpd/root/incoming/$2.zar
  "$linux_zar" test "$file" && "$linux_zar" extract -C "$work/restored/$2" "$file" &&
    diff -r "$data" "$work/restored/$2/Z${data}"
}
refused() {  # refused TEXT NAME [ENV...]: the run fails, saying TEXT
  local text=$1 name=$2
  shift 2
  if env "$@" bash -c 'cd "$0" && timeout 120 wine ./MivoSvr.exe --console off run "$1"' "$home" "$name" \
    >"$work/refused.log" 2>&1; then
    echo "the run of $name succeeded"
    return 1
  fi
  tr -d "\r" <"$work/refused.log" | tee -a "$work/refusals.log"
  grep -qF "$text" "$work/refused.log"
}
passwords_sent() { grep -c '"cmd": "PASS"' "$1" || true; }

for name in Pinned PinnedActive; do
  check "MivoSvr.exe run $name (FTPS, the self-signed certificate pinned)" run $name
  check "the $name upload is the data" uploaded self $name
done
check "the login went over TLS (AUTH TLS before USER, PBSZ and PROT P after)" \
  python3 - "$work/ftp-self.jsonl" <<'PY'
import json, sys
first = [e["cmd"] for e in map(json.loads, open(sys.argv[1])) if e["conn"] == 1]
assert first[:5] == ["AUTH", "USER", "PASS", "PBSZ", "PROT"], first
PY
sent=$(passwords_sent "$work/ftp-self.jsonl")
check "another pinned certificate is refused" refused "is not the pinned one" WrongPin
check "a self-signed certificate that is not pinned is refused" refused "is not trusted for 127.0.0.1" Untrusted
check "no password was sent to a refused server" test "$(passwords_sent "$work/ftp-self.jsonl")" -eq "$sent"

ca_file=SSL_CERT_FILE=$(winpath "$certs/ca.pem")
check "MivoSvr.exe run Chain (FTPS to localhost, its authority in SSL_CERT_FILE)" env "$ca_file" bash -c \
  'cd "$0" && timeout 120 wine ./MivoSvr.exe --console off run Chain' "$home"
check "the Chain upload is the data" uploaded server Chain
check "a certificate for another name is refused" refused "is not trusted for 127.0.0.1" ChainOtherName "$ca_file"
check "a certificate for another host name is refused" refused "is not trusted for localhost: it is issued for another name" \
  ChainWrongName "$ca_file"
check "an authority outside the trusted ones is refused" refused "is not trusted for localhost" ChainUntrusted
check "SSL_CERT_FILE replaces the system's store" refused "is not trusted for localhost" ChainUntrusted \
  SSL_CERT_FILE="$(winpath "$certs/other.pem")"

# An https ping address: the service (in this console) runs a task through `ctl run` and tells a
# Python https server with the authority's certificate for localhost of the start and the success.
ping_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
timeout 200 python3 - "$ping_port" "$certs/server.pem" "$certs/server.key" "$work/pings.log" <<'PY' >"$work/ping-server.log" 2>&1 &
import http.server, ssl, sys
port, cert, key, log = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(log, "a") as f:
            f.write(self.path + " " + body.decode() + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
ping_server=$!
# The service's notices go out as its run starts: the server must listen by then.
within 30 bash -c "exec 3<>/dev/tcp/127.0.0.1/$ping_port" 2>/dev/null
mkdir -p "$home/archives"
printf '[Ping]\r\nPathCount=1\r\nPath0=%s\r\nFileH=ping\r\nFileD=0\r\nFileT=0\r\nFileE=\r\nLocalPath=%s\r\nVolume=0\r\nNotifyURL=https://localhost:%s/ping\r\n' \
  "$(winpath "$data")" "$(winpath "$home/archives")" "$ping_port" >>"$home/Mivo.tsk"
cp "$home/MivoSvr.exe" "$home/svcctl.exe"  # the controller is a copy: the service's program is not run twice
(cd "$home" && exec env "$ca_file" timeout 150 wine ./MivoSvr.exe --console off >"$work/service.log" 2>&1) &
service=$!
ctl() { (cd "$home" && timeout 30 wine ./svcctl.exe ctl "$@"); }
ctl_run_ping() {
  for _ in $(seq 60); do
    ctl run Ping && return 0
    sleep 1
  done
  return 1
}
pinged() {  # pinged PATH: the server got a POST to PATH within a minute
  for _ in $(seq 120); do
    grep -q "^$1 " "$work/pings.log" 2>/dev/null && return 0
    sleep 0.5
  done
  cat "$work/service.log" "$work/ping-server.log"
  return 1
}
check "ctl run Ping (the service in this console, SSL_CERT_FILE with the authority)" ctl_run_ping
check "the https ping of the start arrived" pinged /ping/start
check "the https ping of the success arrived" pinged /ping
check "the success ping names the task" grep -q '^/ping .*"task":"Ping"' "$work/pings.log"
ctl stop >/dev/null 2>&1
wait "$service" 2>/dev/null
kill "$ping_server" 2>/dev/null
wait "$ping_server" 2>/dev/null

# vsftpd with TLS required for the login and the data (needs root, for vsftpd's anonymous
# account). Wine's TLS offers TLS 1.2 only, for which vsftpd's own default cipher (DES-CBC3-SHA) is
# too weak: the usual ssl_ciphers=HIGH. Wine's Schannel (8.0) keeps no client sessions, so its
# data connections cannot resume the control connection's session as Windows' do, and vsftpd's
# default require_ssl_reuse=YES refuses them: the test turns it off.
if [[ $(id -u) -eq 0 && -x /usr/sbin/vsftpd ]] && id ftp >/dev/null 2>&1; then
  vs=$work/vsftpd
  mkdir -p "$vs/root/incoming" "$vs/empty"
  chmod 755 "$work" "$vs" && chmod 555 "$vs/root" && chown ftp:ftp "$vs/root/incoming"
  vs_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$vs/vsftpd.conf" <<EOF2
listen=YES
listen_address=127.0.0.1
listen_port=$vs_port
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
anon_root=$vs/root
no_anon_password=YES
seccomp_sandbox=NO
secure_chroot_dir=$vs/empty
xferlog_enable=NO
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$certs/self.pem
rsa_private_key_file=$certs/self.key
EOF2
  mkfifo "$vs/in"
  python3 "$peers_script" watch --lifetime 300 -- /usr/sbin/vsftpd "$vs/vsftpd.conf" <"$vs/in" >"$vs/out" 2>"$vs/log" &
  exec {vs_fd}>"$vs/in"
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$vs_port") 2>/dev/null && break
    sleep 0.1
  done
  printf '[Vsftpd]\r\nPathCount=1\r\nPath0=%s\r\nFileH=Vsftpd\r\nFileD=0\r\nFileT=0\r\nFileE=\r\nVolume=1\r\nVolType=0\r\nVolSize=100\r\nPosition=2\r\nFTPHost=127.0.0.1\r\nFTPPort=%s\r\nFTPPasv=1\r\nFTPAuth=0\r\nFTPMail=a@example.org\r\nFTPPath=/incoming\r\nFTPTls=2\r\nFTPTlsPin=%s\r\n' \
    "$(winpath "$data")" "$vs_port" "$self_pin" >>"$home/Mivo.tsk"
  check "MivoSvr.exe run Vsftpd (FTPS to vsftpd)" run Vsftpd
  check "the Vsftpd upload is the data" uploaded vsftpd/root Vsftpd
  exec {vs_fd}>&-
else
  echo "skipped: FTPS to vsftpd (needs root and vsftpd)"
fi

[[ -n ${peer_ftp_self:-} ]] && exec {peer_ftp_self}>&-
[[ -n ${peer_ftp_server:-} ]] && exec {peer_ftp_server}>&-
[[ -n ${peer_ftp_named:-} ]] && exec {peer_ftp_named}>&-

echo
if [[ $failed -eq 0 ]]; then echo "Windows TLS tests: all passed"; else echo "Windows TLS tests: $failed failed"; fi
[[ $failed -eq 0 ]]

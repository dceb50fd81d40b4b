#!/usr/bin/env bash
# scripts/windows-tests.sh: the Windows build's tests, under Wine in a fresh prefix that is torn
# down at the end. Runs every unit test program of build/windows/tests under Wine, then a smoke
# test: zar.exe writes an archive of a folder with a password and volumes, and MivoSvr.exe runs a
# backup job in volumes; the Linux zar (build/release/zar) tests both and extracts them to
# identical files, and the Linux zar's archive is read by zar.exe in turn. MivoSvr.exe also
# uploads a backup to the Linux tests' FTP server (tests/peers/ftp_peers.py) directly, through
# their SOCKS 5 server and through their FTP proxy, each upload read back by the Linux zar, and
# serves its web console on loopback to the Linux curl. Then
# the service itself under Wine's service control manager (scripts/windows-service-test.sh). First
# of all, the sources turn texts into paths only through platform/PathText.h
# (scripts/check-path-text.py). Last, the table of names, drive letters and long paths
# (scripts/windows-names-test.sh), FTP over TLS through Windows' own TLS
# (scripts/windows-tls-test.sh), and the installer's install, upgrade and uninstall
# (scripts/windows-installer-test.sh).
# Prints one line per check and exits non-zero on any failure.
# Needs: scripts/build.sh windows and scripts/build.sh release zar done before.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
win=$root/build/windows
linux_zar=$root/build/release/zar
[[ -x $win/zar.exe && -x $linux_zar ]] || { echo "build windows and release zar first" >&2; exit 2; }

source scripts/wine-common.sh wine
check "texts become paths only through platform/PathText.h" python3 scripts/check-path-text.py
# Wine's first process of a session starts services that inherit its output: never a pipe.
wineboot -i >"$work/wineboot.log" 2>&1 || { echo "FAILED: wineboot"; cat "$work/wineboot.log"; exit 1; }

for test in "$win"/tests/*.exe; do
  check "$(basename "$test" .exe) under Wine" timeout 300 wine "$test" --gtest_brief=1
done

# zar.exe's archive, read by the Linux zar.
data=$work/data
mkdir -p "$data/sub" "$work/out" "$work/restored" "$work/linux"
head -c 300000 /dev/urandom >"$data/random.bin"
seq 1 50000 >"$data/sub/numbers.txt"
printf 'line\r\n' >"$data/sub/with blank.txt"
check "zar.exe create (password, 100 KiB volumes)" \
  bash -c 'echo secret | "$@"' _ timeout 120 wine "$win/zar.exe" create --format 1 --volume-size 100 --password-stdin \
  "$(winpath "$work/out/win.zar")" "$(winpath "$data")"
check "Linux zar test of zar.exe's archive" bash -c "echo secret | '$linux_zar' test --password-stdin '$work/out/win.zar'"
check "Linux zar extract of zar.exe's archive" \
  bash -c "echo secret | '$linux_zar' extract --password-stdin -C '$work/restored' '$work/out/win.zar'"
check "restored files are identical" diff -r "$data" "$work/restored/Z${data}"

# A backup job of MivoSvr.exe (`run`, in the foreground), read by the Linux zar.
home=$work/home
mkdir -p "$home/archives" "$work/restored-job"
cp "$win/MivoSvr.exe" "$home/"
printf '[Docs]\r\nPathCount=1\r\nPath0=%s\r\nFileH=docs\r\nFileD=0\r\nFileT=0\r\nFileE=\r\nLocalPath=%s\r\nVolume=1\r\nVolType=0\r\nVolSize=100\r\n' \
  "$(winpath "$data")" "$(winpath "$home/archives")" >"$home/Mivo.tsk"
check "MivoSvr.exe run Docs" timeout 120 wine "$home/MivoSvr.exe" --console off run Docs
cp "$work/check.log" "$work/run-docs.log"
check "run shows the archive's path with backslashes" \
  grep -qF "Backup of Docs complete: $(winpath "$home/archives")\\docs.zar" "$work/run-docs.log"
check "Linux zar test of the job's archive" "$linux_zar" test "$home/archives/docs.zar"
check "Linux zar extract of the job's archive" "$linux_zar" extract -C "$work/restored-job" "$home/archives/docs.zar"
check "the job's files are identical" diff -r "$data" "$work/restored-job/Z${data}"

# FTP upload from MivoSvr.exe (Winsock) to the FTP server the Linux tests use, on loopback: direct
# in active mode (the server connects back to MivoSvr.exe's listener), then passive through the
# SOCKS 5 server and through the FTP proxy ("USER user@host") of the same tests; each archive is
# read back with the Linux zar.
encode() { printf %s "$1" | wine "$home/MivoSvr.exe" encode-password 2>/dev/null | tr -d '\r'; }
ftp_root=$work/ftp-root
mkdir -p "$ftp_root/up" "$work/restored-ftp"
start_peer ftpd ftp-server --root "$ftp_root" --user anna --password "ftp secret"
start_peer socks socks --user sam --password "socks secret" --log "$work/socks.jsonl"
start_peer proxy ftp-proxy --kind 0 --log "$work/proxy.jsonl"
if [[ -z $port_ftpd || -z $port_socks || -z $port_proxy ]]; then
  echo "FAILED: the FTP, SOCKS and FTP proxy servers did not start"
  tail -n 20 "$work/ftpd.log" "$work/socks.log" "$work/proxy.log"
  failed=$((failed + 1))
else
  ftp_task() {  # ftp_task NAME PASSIVE EXTRA-LINES
    printf '[%s]\r\nPathCount=1\r\nPath0=%s\r\nFileH=%s\r\nFileD=0\r\nFileT=0\r\nFileE=\r\nVolume=1\r\nVolType=0\r\nVolSize=100\r\nPosition=2\r\nFTPHost=127.0.0.1\r\nFTPPort=%s\r\nFTPPasv=%s\r\nFTPAuth=1\r\nFTPUser=anna\r\nFTPPwrd=%s\r\nFTPPath=/up\r\n%b' \
      "$1" "$(winpath "$data")" "$1" "$port_ftpd" "$2" "$(encode "ftp secret")" "$3" >>"$home/Mivo.tsk"
  }
  ftp_task Direct 0 ''
  ftp_task Socks 1 "InProxy=1\r\nProType=7\r\nProHost=127.0.0.1\r\nProPort=$port_socks\r\nProAuth=1\r\nProUser=sam\r\nProPwrd=$(encode "socks secret")\r\n"
  ftp_task Proxy 1 "InProxy=1\r\nProType=0\r\nProHost=127.0.0.1\r\nProPort=$port_proxy\r\n"
  for name in Direct Socks Proxy; do
    check "MivoSvr.exe run $name (FTP upload over Winsock)" timeout 120 wine "$home/MivoSvr.exe" --console off run $name
    check "Linux zar test of the $name upload" "$linux_zar" test "$ftp_root/up/$name.zar"
    check "Linux zar extract of the $name upload" "$linux_zar" extract -C "$work/restored-ftp/$name" "$ftp_root/up/$name.zar"
    check "the $name upload's files are identical" diff -r "$data" "$work/restored-ftp/$name/Z${data}"
  done
  # The control connection (to the server's port) and the passive data connections went through
  # SOCKS; the proxy was asked for the server.
  check "the Socks upload's control connection went through SOCKS" \
    grep -qF "\"cmd\": \"SOCKS5\", \"arg\": \"127.0.0.1:$port_ftpd " "$work/socks.jsonl"
  check "the Socks upload's data connections went through SOCKS" \
    test "$(grep -c '"cmd": "SOCKS5"' "$work/socks.jsonl")" -gt 1
  check "the Proxy upload went through the FTP proxy" grep -qF "\"arg\": \"anna@127.0.0.1:$port_ftpd\"" "$work/proxy.jsonl"
fi
[[ -n ${peer_ftpd:-} ]] && exec {peer_ftpd}>&-
[[ -n ${peer_socks:-} ]] && exec {peer_socks}>&-
[[ -n ${peer_proxy:-} ]] && exec {peer_proxy}>&-

# The web console of MivoSvr.exe (in the foreground) over Winsock, fetched with the Linux curl:
# the page for anyone, the state only with the token of Console.token.
console_home=$work/console-home
mkdir -p "$console_home"
cp "$win/MivoSvr.exe" "$console_home/"
console_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
console_url=http://127.0.0.1:$console_port
(cd "$console_home" && exec timeout 120 wine ./MivoSvr.exe --console "127.0.0.1:$console_port" >"$work/console.log" 2>&1) &
console_pid=$!
console_page() {  # waits (bounded) for the service to listen, then fetches the page
  for _ in $(seq 1 120); do
    curl -sf --max-time 2 -o "$work/console.html" "$console_url/" && grep -q 'id="login"' "$work/console.html" && return 0
    sleep 0.5
  done
  return 1
}
console_session() {  # the page's handshake with the token of Console.token: the session's credential
  python3 scripts/console-session.py "$console_home/Console.token" "$console_url"
}
console_state() {  # the HTTP status of GET /state, with a session when asked
  local header=()
  [[ $1 == token ]] && header=(-H "X-Console-Session: $(console_session)")
  curl -s --max-time 5 -o "$work/console-state.json" -w '%{http_code}' "${header[@]}" "$console_url/state"
}
check "MivoSvr.exe serves the web console's page" console_page
check "the console's state is refused without a session" test "$(console_state none)" = 401
check "the console's state with the token" test "$(console_state token)" = 200
check "the state is the console's" grep -q '"exists":true' "$work/console-state.json"
# The folder picker starts from the drives and takes a folder with a drive letter, which the
# console's restore then accepts ("plain").
console_api() {  # console_api NAME QUERY OUT: GET /api/NAME?QUERY in a session into OUT
  curl -s --max-time 5 -o "$3" -G --data-urlencode "$2" -H "X-Console-Session: $(console_session)" \
    "$console_url/api/$1"
}
console_api folders path= "$work/folders-top.json"
console_api folders "path=$(winpath "$work")" "$work/folders-work.json"
check "the folder picker starts from the drives" grep -qF '{"link":false,"name":"C:","path":"C:/"}' "$work/folders-top.json"
check "the folder picker lists a folder with a drive letter" \
  grep -qF "\"path\":\"Z:${work}/console-home\"" "$work/folders-work.json"
check "a folder with a drive letter is a plain folder for the restore" grep -qF '"plain":true' "$work/folders-work.json"
kill "$console_pid" 2>/dev/null
wait "$console_pid" 2>/dev/null

# The Linux zar's archive, read by zar.exe.
check "Linux zar create" bash -c "echo secret | '$linux_zar' create --volume-size 100 --password-stdin '$work/linux/lin.zar' '$data'"
check "zar.exe test of the Linux archive" \
  bash -c 'echo secret | "$@"' _ timeout 120 wine "$win/zar.exe" test --password-stdin "$(winpath "$work/linux/lin.zar")"

# The service under Wine's service control manager, in a prefix of its own.
bash scripts/windows-service-test.sh || failed=$((failed + 1))

# Names in every language, drive letters and long paths, in a prefix of its own.
bash scripts/windows-names-test.sh || failed=$((failed + 1))

# FTP over TLS through Schannel, in a prefix of its own.
bash scripts/windows-tls-test.sh || failed=$((failed + 1))

# The installer: install, upgrade and uninstall, silent, in a prefix of its own.
bash scripts/windows-installer-test.sh || failed=$((failed + 1))

echo
if [[ $failed -eq 0 ]]; then echo "Windows tests: all passed"; else echo "Windows tests: $failed failed"; fi
[[ $failed -eq 0 ]]

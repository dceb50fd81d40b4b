# scripts/wine-common.sh: sourced by the Windows test scripts, with a label:
#   source scripts/wine-common.sh LABEL
# Makes a work folder /tmp/ombrel-LABEL-XXXXXX ($work) holding a fresh 64-bit Wine prefix, torn
# down with the folder when the script exits (OMBREL_KEEP_WINE=1 keeps the folder), and defines
# check NAME COMMAND...: runs the command, prints "ok: NAME" or "FAILED: NAME" with the end of
# its output, and counts failures in $failed, and
# start_peer NAME ARGS...: starts a peer of the Linux tests (tests/peers/ftp_peers.py ARGS) that
# lives while the file descriptor $peer_NAME is open, and sets $port_NAME to its port (empty when
# it did not start).
work=$(mktemp -d "/tmp/ombrel-$1-XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
teardown() {
  wineserver -k >/dev/null 2>&1 || true
  if [[ -n ${OMBREL_KEEP_WINE:-} ]]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap teardown EXIT

failed=0
check() {
  local name=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then
    echo "ok: $name"
  else
    echo "FAILED: $name"
    tr -d '\r' <"$work/check.log" | tail -n 30
    failed=$((failed + 1))
  fi
}

peers_script=$(pwd)/tests/peers/ftp_peers.py
start_peer() {
  local name=$1
  shift
  mkfifo "$work/$name.in"
  /usr/bin/python3 "$peers_script" "$@" --lifetime 300 <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.log" &
  exec {fd}>"$work/$name.in"
  printf -v "peer_$name" %s "$fd"
  for _ in $(seq 300); do
    grep -q '^READY' "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  printf -v "port_$name" %s "$(sed -n 's/^READY //p' "$work/$name.out")"
}

# Waits up to $1 seconds for the command to succeed.
within() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

# The Windows form (drive Z:) of a Linux path.
winpath() { echo "Z:${1//\//\\}"; }
# Output of a Windows program without its CR.
w() { timeout 60 wine "$@" 2>/dev/null | tr -d '\r'; }
# Whether the service control manager reports the service in state $1 (RUNNING, STOPPED, ...).
scm_state() { w sc query fMivoSvr | grep -q "STATE.*$1"; }

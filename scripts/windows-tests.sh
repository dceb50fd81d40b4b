#!/usr/bin/env bash
# scripts/windows-tests.sh: the Windows build's tests, under Wine in a fresh prefix that is torn
# down at the end. Runs every unit test program of build/windows/tests under Wine, then a smoke
# test: zar.exe writes an archive of a folder with a password and volumes, and MivoSvr.exe runs a
# backup job in volumes; the Linux zar (build/release/zar) tests both and extracts them to
# identical files, and the Linux zar's archive is read by zar.exe in turn. Then the service
# itself under Wine's service control manager (scripts/windows-service-test.sh). Prints one line per check and exits non-zero on any failure.
# Needs: scripts/build.sh windows and scripts/build.sh release zar done before.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
win=$root/build/windows
linux_zar=$root/build/release/zar
[[ -x $win/zar.exe && -x $linux_zar ]] || { echo "build windows and release zar first" >&2; exit 2; }

work=$(mktemp -d /tmp/ombrel-wine-XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
teardown() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap teardown EXIT

failed=0
check() {  # check NAME COMMAND...: runs the command, prints ok or FAILED with its output's end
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
winpath() { echo "Z:${1//\//\\}"; }
check "zar.exe create (password, 100 KiB volumes)" \
  bash -c 'echo secret | "$@"' _ timeout 120 wine "$win/zar.exe" create --volume-size 100 --password-stdin \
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
check "Linux zar test of the job's archive" "$linux_zar" test "$home/archives/docs.zar"
check "Linux zar extract of the job's archive" "$linux_zar" extract -C "$work/restored-job" "$home/archives/docs.zar"
check "the job's files are identical" diff -r "$data" "$work/restored-job/Z${data}"

# The Linux zar's archive, read by zar.exe.
check "Linux zar create" bash -c "echo secret | '$linux_zar' create --volume-size 100 --password-stdin '$work/linux/lin.zar' '$data'"
check "zar.exe test of the Linux archive" \
  bash -c 'echo secret | "$@"' _ timeout 120 wine "$win/zar.exe" test --password-stdin "$(winpath "$work/linux/lin.zar")"

# The service under Wine's service control manager, in a prefix of its own.
bash scripts/windows-service-test.sh || failed=$((failed + 1))

echo
if [[ $failed -eq 0 ]]; then echo "Windows tests: all passed"; else echo "Windows tests: $failed failed"; fi
[[ $failed -eq 0 ]]

#!/usr/bin/env bash
# scripts/windows-names-test.sh: names in every language, drive letters and long paths on Windows,
# under Wine in a fresh prefix of its own. A table of names (accents, CJK, emoji, a trailing dot or
# blank, reserved device names, a path over 260 characters) in a folder "Données" on drive D: goes
# through zar.exe (create and extract), the restore program of a self-restoring archive (below a
# folder and back to the original folder, started from drive C:), a backup job of MivoSvr.exe
# run from a program folder with a non-ASCII name and a task file in the ANSI code page, and the
# console's restore of that job's archive (below a folder and to the original folder); each
# result is compared byte for byte with the files and with what the Linux zar makes of them.
# Prints one line per check and exits non-zero on any failure.
# Needs: scripts/build.sh windows zar MivoSvr MivoRestore and scripts/build.sh release zar.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
win=$root/build/windows
linux_zar=$root/build/release/zar
[[ -x $win/zar.exe && -x $win/MivoSvr.exe && -x $win/MivoRestore.exe && -x $linux_zar ]] ||
  { echo "build windows zar MivoSvr MivoRestore and release zar first" >&2; exit 2; }

source scripts/wine-common.sh wine-names
wineboot -i >"$work/wineboot.log" 2>&1 || { echo "FAILED: wineboot"; cat "$work/wineboot.log"; exit 1; }
# Drive D: is a folder of the work folder.
ddrive=$work/ddrive
mkdir -p "$ddrive"
ln -sfn "$ddrive" "$WINEPREFIX/dosdevices/d:"
cdrive=$WINEPREFIX/drive_c
wine_in_c() { (cd "$cdrive" && timeout 120 wine "$@"); }  # started with C: as the current drive

# The table of names, in D:\Données.
data=$ddrive/Données
mkdir -p "$data/Sous-dossier été" "$data/漢字フォルダ"
names=("café.txt" "Ärger über Öl.txt" "報告書.txt" "한국어.txt" "🎉 party.txt" "trailing dot." "trailing blank "
       "CON" "nul.txt" "Sous-dossier été/deep.txt" "漢字フォルダ/ファイル.txt")
for name in "${names[@]}"; do printf '%s\r\n' "$name" >"$data/$name"; done
long=$data
for part in aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa \
            bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb \
            cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc \
            dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd; do
  long=$long/$part
done
mkdir -p "$long"
head -c 70000 /dev/urandom >"$long/long path file over 260 characters.bin"
count=$(find "$data" -type f | wc -l)
entries=$(find "$data" -mindepth 1 | wc -l)  # a sealed archive keeps the folders too
archives=$ddrive/archives
mkdir -p "$archives"

# zar.exe create, read by the Linux zar.
check "zar.exe create of D:\\Données (drive letter, every name)" \
  wine_in_c "$win/zar.exe" create 'D:\archives\names.zar' 'D:\Données'
check "the archive holds all $count files and their folders" \
  test "$("$linux_zar" list "$archives/names.zar" | grep -c '^D:/Données/')" -eq "$entries"
mkdir -p "$work/linux-out" "$work/job-out"
check "Linux zar extract of zar.exe's archive" "$linux_zar" extract -C "$work/linux-out" "$archives/names.zar"
check "the files the Linux zar restored are identical" diff -r "$data" "$work/linux-out/D/Données"

# The Linux zar's archive, restored by zar.exe below a folder with a drive letter.
check "Linux zar create of the table" "$linux_zar" create "$archives/linux.zar" "$data"
mkdir -p "$ddrive/win-out"
check "zar.exe extract -C D:\\win-out of the Linux archive" \
  wine_in_c "$win/zar.exe" extract -C 'D:\win-out' 'D:\archives\linux.zar'
check "the files zar.exe restored are identical" diff -r "$data" "$ddrive/win-out${data}"

# A self-restoring archive: the restore program below a folder, then to the original folder.
check "zar.exe create --self-restore" \
  wine_in_c "$win/zar.exe" create --self-restore "Z:${win//\//\\}\\MivoRestore.exe" 'D:\archives\names.exe' 'D:\Données'
check "restore program --to D:\\sr" wine_in_c "$ddrive/archives/names.exe" --to 'D:\sr'
check "the files restored below D:\\sr are identical" diff -r "$data" "$ddrive/sr/D/Données"
mv "$data" "$ddrive/Données.orig"
check "restore program --restore (to the original folder, from drive C:)" \
  wine_in_c "$ddrive/archives/names.exe" --restore
check "the files are back in D:\\Données" diff -r "$ddrive/Données.orig" "$data"
check "nothing went to the current drive" test ! -e "$cdrive/D"
rm -rf "$data"
mv "$ddrive/Données.orig" "$data"

# A backup job of MivoSvr.exe from the program folder "D:\Sauvegarde Données", with a task file in
# the ANSI code page (Windows-1252: "é" is the byte E9).
home=$ddrive/Sauvegarde\ Données
mkdir -p "$home"
cp "$win/MivoSvr.exe" "$home/"
printf '[Docs]\r\nPathCount=1\r\nPath0=D:\\Donn\xe9es\r\nFileH=docs\r\nFileD=0\r\nFileT=0\r\nFileE=\r\nLocalPath=D:\\archives\r\nVolume=1\r\nVolType=0\r\nVolSize=100\r\n' \
  >"$home/Mivo.tsk"
check "MivoSvr.exe run Docs from D:\\Sauvegarde Données" \
  wine_in_c 'D:\Sauvegarde Données\MivoSvr.exe' --console off run Docs
cp "$work/check.log" "$work/run-docs.log"
check "run says the task file was read in the ANSI code page" grep -q "read in the ANSI code page" "$work/run-docs.log"
check "the job's archive holds all $count files" \
  test "$("$linux_zar" list "$archives/docs.zar" | grep -c '^D:/Données/')" -eq "$count"
check "Linux zar extract of the job's archive" "$linux_zar" extract -C "$work/job-out" "$archives/docs.zar"
check "the job's files are identical" diff -r "$data" "$work/job-out/D/Données"

# The console's restore of the job's archive (the manager's "Restore"), from the service started in
# the program folder: below a folder with a drive letter, then to the original folder.
console_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$cdrive" && exec timeout 300 wine 'D:\Sauvegarde Données\MivoSvr.exe' --console "127.0.0.1:$console_port" \
  >"$work/console.log" 2>&1) &
console_pid=$!
console_restore() {  # console_restore FOLDER|"": restores every file of the task's archive, mode always
  local session
  session=$(python3 scripts/console-session.py "$home/Console.token" "http://127.0.0.1:$console_port") || return 1
  python3 - "http://127.0.0.1:$console_port" "$session" "$1" <<'PY'
import json, sys, time, urllib.request
url, session, folder = sys.argv[1:4]
def call(path, body=None):
    headers = {"Content-Type": "application/json", "X-Console-Session": session}
    data = json.dumps(body).encode() if body is not None else None
    return json.load(urllib.request.urlopen(urllib.request.Request(url + path, data, headers), timeout=30))
path = call("/api/archives?task=Docs")["archives"][0]["path"]
files = call("/api/archive/list", {"task": "Docs", "path": path})["files"]
body = {"task": "Docs", "path": path, "items": [f[0] for f in files], "mode": "always"}
if folder: body["folder"] = folder
op = call("/api/archive/restore", body)
assert op.get("ok"), op
for _ in range(600):
    state = call("/api/op?id=" + op["op"])
    if state.get("finished"): break
    time.sleep(0.2)
print(json.dumps(state["result"], ensure_ascii=False))
assert state["result"]["ok"] and state["result"]["restored"] == len(files), state["result"]
PY
}
mkdir -p "$ddrive/console-out"  # the console restores into an existing folder
check "the console's restore below D:\\console-out" console_restore 'D:\console-out'
check "the files the console restored are identical" diff -r "$data" "$ddrive/console-out/D/Données"
mv "$data" "$ddrive/Données.orig"
check "the console's restore to the original folder" console_restore ''
check "the files are back in D:\\Données" diff -r "$ddrive/Données.orig" "$data"
check "nothing went to the current drive" test ! -e "$cdrive/D"
kill "$console_pid" 2>/dev/null
wait "$console_pid" 2>/dev/null

echo
if [[ $failed -eq 0 ]]; then echo "Windows names tests: all passed"; else echo "Windows names tests: $failed failed"; fi
[[ $failed -eq 0 ]]

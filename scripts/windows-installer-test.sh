#!/usr/bin/env bash
# scripts/windows-installer-test.sh: the Windows installer under Wine, in a fresh prefix torn down at
# the end. A silent install puts the programs in "C:\Program Files\Ombrel", registers the service
# and starts it; a silent upgrade to a newer version keeps the task file and the service; a silent
# uninstall stops and removes the service, its event sources and the program folder.
# Prints one line per check and exits non-zero on any failure.
# Needs: scripts/build.sh windows done before (it makes build/windows/Ombrel-VERSION.msi with wixl).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
win=$root/build/windows
msi=$(ls "$win"/Ombrel-*.msi 2>/dev/null | head -n 1)
[[ -n $msi ]] || { echo "build windows first (needs wixl)" >&2; exit 2; }

source scripts/wine-common.sh wine-installer
services='HKLM\SYSTEM\CurrentControlSet\Services'

# As in the service test: a session that stays up between commands, so that a started service lives on.
wineboot -i >"$work/wineboot.log" 2>&1 || { echo "FAILED: wineboot"; cat "$work/wineboot.log"; exit 1; }
wineserver -k >/dev/null 2>&1
wineserver -p
wineboot >"$work/session.log" 2>&1
folder="$WINEPREFIX/drive_c/Program Files/Ombrel"

# The newer version: the same installer source with a higher version (Windows Installer compares
# the first three numbers only).
version=$(basename "$msi" .msi)
version=${version#Ombrel-}
IFS=. read -r major minor patch _ <<<"$version"
newer="$major.$minor.$((patch + 1)).0"
(cd "$win" && bash "$root/packaging/windows/make-msi.sh" "$newer" . "$work/Ombrel-newer.msi" \
  >"$work/wixl.log" 2>&1) || { echo "FAILED: the newer installer"; cat "$work/wixl.log"; exit 1; }

check "silent install (msiexec /i /qn)" timeout 180 wine msiexec /i "$(winepath -w "$msi")" /qn
check "the programs are in C:\\Program Files\\Ombrel" test -f "$folder/MivoSvr.exe" -a -f "$folder/zar.exe"
w reg query "$services\\fMivoSvr" >"$work/service.reg"
check "the service is registered with the display name, automatic start, the program folder" \
  bash -c "grep -Eq 'DisplayName\s+REG_SZ\s+Ombrel Service' '$work/service.reg' && grep -Eq 'Start\s+REG_DWORD\s+0x2$' '$work/service.reg' && grep -Eq 'ImagePath\s+REG_SZ\s+.*Program Files.Ombrel.MivoSvr.exe' '$work/service.reg'"
check "the event source is registered" timeout 60 wine reg query "$services\\EventLog\\Application\\fMivoSvr"
check "the service runs after the install" within 30 scm_state RUNNING
check "the service wrote its language file in the program folder" within 30 test -f "$folder/MivoSvr.lng"
check "zar.exe from the program folder runs" bash -c "timeout 60 wine '$folder/zar.exe' --version 2>/dev/null | grep -q zar"

printf '[Docs]\r\nAutoBack=0\r\nPathCount=1\r\nPath0=C:\\\\windows\r\nLocalPath=C:\\\\\r\n' >"$folder/Mivo.tsk"
cp "$folder/Mivo.tsk" "$work/tasks-before"
check "silent upgrade to $newer" timeout 180 wine msiexec /i "$(winepath -w "$work/Ombrel-newer.msi")" /qn
# The service adds each task's hidden TaskId when it loads the file; the rest stays as written.
check "the upgrade kept the task file" \
  bash -c "grep -v '^TaskId=' '$folder/Mivo.tsk' | cmp '$work/tasks-before' -"
check "the service runs after the upgrade" within 30 scm_state RUNNING
timeout 60 wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' >"$work/products.reg"
check "one product is installed after the upgrade, the newer" \
  bash -c "[[ \$(grep -c 'DisplayName.*Ombrel Service' '$work/products.reg') -eq 1 ]] && grep -Eq 'DisplayVersion\s+REG_SZ\s+$newer' '$work/products.reg'"

check "silent uninstall (msiexec /x /qn)" timeout 180 wine msiexec /x "$(winepath -w "$work/Ombrel-newer.msi")" /qn
check "the service is gone" bash -c "! timeout 60 wine reg query '$services\\fMivoSvr' >/dev/null 2>&1"
check "the event sources are gone" bash -c "! timeout 60 wine reg query '$services\\EventLog\\Application\\fMivoSvr' >/dev/null 2>&1"
check "the program folder is gone, task file and all" bash -c "[[ ! -e '$folder' ]]"

# Into a folder of the administrator's choice, with a name outside ASCII.
other="$WINEPREFIX/drive_c/Données"
check "silent install into C:\\Données" \
  timeout 180 wine msiexec /i "$(winepath -w "$msi")" /qn 'INSTALLDIR=C:\Données\'
check "the programs are in that folder" test -f "$other/MivoSvr.exe"
check "the service runs again" within 30 scm_state RUNNING
check "the service started there: its templates, no failure in its log" \
  within 30 bash -c "test -d '$other/Templet' && grep -q 'Ombrel Service-Start' '$other/EventLog.jsonl' && ! grep -q 'failed on start' '$other/EventLog.jsonl'"
w reg query "$services\\fMivoSvr" >"$work/service-other.reg"
# reg prints in the console's code page: the accent is one byte there.
check "the service's program and home are that folder" \
  env LC_ALL=C grep -aq 'ImagePath.*Donn.es.MivoSvr.exe --home C:.Donn.es$' "$work/service-other.reg"
check "silent uninstall from that folder" timeout 180 wine msiexec /x "$(winepath -w "$msi")" /qn
check "that folder and the service are gone" \
  bash -c "[[ ! -e '$other' ]] && ! timeout 60 wine reg query '$services\\fMivoSvr' >/dev/null 2>&1"

echo
if [[ $failed -eq 0 ]]; then echo "Windows installer tests: all passed"; else echo "Windows installer tests: $failed failed"; fi
[[ $failed -eq 0 ]]

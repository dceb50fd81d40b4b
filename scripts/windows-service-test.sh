#!/usr/bin/env bash
# scripts/windows-service-test.sh: the Windows service under Wine's service control manager, in a
# fresh headless prefix that is torn down at the end (also on failure). Installs MivoSvr.exe as
# the service, checks its registry values, starts it, runs a backup job of a folder (password,
# volumes) through `ctl run`, checks the archive with the Linux zar, pauses, continues, stops
# and uninstalls it, and checks the event-log entries through Wine's trace (Wine keeps no event
# log of its own). Prints one line per check and exits non-zero on any failure.
# Needs: scripts/build.sh windows MivoSvr and scripts/build.sh release zar done before.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
win=$root/build/windows
linux_zar=$root/build/release/zar
[[ -x $win/MivoSvr.exe && -x $linux_zar ]] || { echo "build windows MivoSvr and release zar first" >&2; exit 2; }

source scripts/wine-common.sh wine-service

# A session whose services inherit the trace settings and write their trace to session.log
# (the services inherit the first process's output: a file, never a pipe). The session stays
# up between commands (wineserver -p), or a started service would end with the last command.
wineboot -i >"$work/wineboot.log" 2>&1 || { echo "FAILED: wineboot"; cat "$work/wineboot.log"; exit 1; }
wineserver -k >/dev/null 2>&1
wineserver -p
WINEDEBUG=-all,fixme+advapi,+eventlog wineboot >"$work/session.log" 2>&1

home=$work/home
data=$work/data
mkdir -p "$home/archives" "$data/sub" "$work/restored"
head -c 300000 /dev/urandom >"$data/random.bin"
seq 1 50000 >"$data/sub/numbers.txt"
printf 'line\r\n' >"$data/sub/with blank.txt"
cp "$win/MivoSvr.exe" "$home/"
# The controller is a copy: the service's program file is not run twice.
cp "$win/MivoSvr.exe" "$home/svcctl.exe"
printf '[Docs]\r\nPathCount=1\r\nPath0=%s\r\nFileH=docs\r\nFileD=0\r\nFileT=0\r\nFileE=\r\nLocalPath=%s\r\nVolume=1\r\nVolType=0\r\nVolSize=100\r\nUsePassword=1\r\nPassword=1\r\nShift=secret\r\n' \
  "$(winpath "$data")" "$(winpath "$home/archives")" >"$home/Mivo.tsk"
svc=$(winpath "$home/MivoSvr.exe")
ctl() { w "$home/svcctl.exe" --home "$(winpath "$home")" ctl "$@"; }
services='HKLM\SYSTEM\CurrentControlSet\Services'
eventlog="$services\\EventLog\\Application"

# The options given with /INSTALL are the service's: no web console in this test.
check "install (/INSTALL /SILENT)" timeout 60 wine "$svc" --console off /INSTALL /SILENT
w reg query "$services\\fMivoSvr" >"$work/service.reg"
check "service registered with the display name from the language file" \
  grep -Pzq "DisplayName\s+REG_SZ\s+Ombrel Service\n(.|\n)*" "$work/service.reg"
check "service start automatic (2), type 0x110, its options on the command line" \
  bash -c "grep -Eq 'Start\s+REG_DWORD\s+0x2$' '$work/service.reg' && grep -Eq 'Type\s+REG_DWORD\s+0x110$' '$work/service.reg' && grep -Eq 'ImagePath\s+REG_SZ\s+Z:.*MivoSvr.exe --home .* --console off$' '$work/service.reg'"
w reg query "$eventlog\\fServ" >"$work/fserv.reg"
check "event source key fServ: EventMessageFile, TypesSupported 255" \
  bash -c "grep -Eq 'EventMessageFile\s+REG_SZ\s+.*MivoSvr.exe$' '$work/fserv.reg' && grep -Eq 'TypesSupported\s+REG_DWORD\s+0xff$' '$work/fserv.reg'"
w reg query "$eventlog\\fMivoSvr" >"$work/source.reg"
check "event source fMivoSvr: message file and three categories" \
  bash -c "grep -Eq 'CategoryMessageFile\s+REG_SZ\s+.*MivoSvr.exe$' '$work/source.reg' && grep -Eq 'CategoryCount\s+REG_DWORD\s+0x3$' '$work/source.reg'"
check "a second install is refused" bash -c "! timeout 60 wine '$svc' /INSTALL /SILENT"

check "net start fMivoSvr" timeout 60 wine net start fMivoSvr
check "the SCM reports the service running" within 20 scm_state RUNNING
check "no error entries at the start" bash -c "! grep -q '\"type\":\"error\"' '$home/EventLog.jsonl'"
check "ctl status: running" within 20 bash -c "$(declare -f w ctl); home='$home'; $(declare -f winpath); ctl status | grep -q 'running'"

check "ctl run Docs" bash -c "$(declare -f w ctl winpath); home='$home'; ctl run Docs"
check "the job ends complete (event 1006 in the program's log)" \
  within 60 grep -q '"event":1006' "$home/EventLog.jsonl"
check "Linux zar test of the service's archive" bash -c "echo secret | '$linux_zar' test --password-stdin '$home/archives/docs.zar'"
check "Linux zar extract of the service's archive" \
  bash -c "echo secret | '$linux_zar' extract --password-stdin -C '$work/restored' '$home/archives/docs.zar'"
check "the restored files are identical" diff -r "$data" "$work/restored/Z${data}"
check "the archive is split into volumes" test -e "$home/archives/docs.002"

check "ctl pause" bash -c "$(declare -f w ctl winpath); home='$home'; ctl pause | grep -q paused"
check "the SCM reports the service paused" scm_state PAUSED
check "ctl continue" bash -c "$(declare -f w ctl winpath); home='$home'; ctl continue | grep -q running"
check "the SCM reports the service running again" scm_state RUNNING
check "net stop fMivoSvr" timeout 60 wine net stop fMivoSvr
check "the SCM reports the service stopped" within 20 scm_state STOPPED
check "ctl finds no service after the stop (exit code 3)" \
  bash -c "timeout 60 wine '$home/svcctl.exe' --home '$(winpath "$home")' ctl status; [[ \$? -eq 3 ]]"

check "net start fMivoSvr again" timeout 60 wine net start fMivoSvr
check "ctl status: running again" within 20 bash -c "$(declare -f w ctl winpath); home='$home'; ctl status | grep -q 'running'"
check "uninstall of the running service (/UNINSTALL /SILENT)" timeout 60 wine "$svc" /UNINSTALL /SILENT
check "the service was stopped before it was removed" bash -c "[[ \$(grep -c '\"event\":1002' '$home/EventLog.jsonl') -eq 2 ]]"
check "the service is gone" bash -c "! timeout 60 wine reg query '$services\\fMivoSvr' >/dev/null 2>&1"
check "the event source keys are gone" \
  bash -c "! timeout 60 wine reg query '$eventlog\\fServ' >/dev/null 2>&1 && ! timeout 60 wine reg query '$eventlog\\fMivoSvr' >/dev/null 2>&1"

# The entries as the service reported them: type, category and number from the first trace line,
# the text from the second (trace, warn or err after the type).
tr -d '\r' <"$work/session.log" >"$work/trace.log"
entry() {  # entry TYPE CATEGORY ID CLASS TEXT
  grep -q "ReportEventW ([0-9A-Fa-f]*,$1,$2,$3," "$work/trace.log" &&
    grep -q "$4:eventlog:ReportEventW L\"$5\"" "$work/trace.log"
}
check "event: start (information, category 1, 1001)" entry 0x0004 0x0001 0x000003e9 trace "Ombrel Service-Start"
check "event: pause (warning, category 1, 1003)" entry 0x0002 0x0001 0x000003eb warn "Ombrel Service-Pause"
check "event: continue (warning, category 1, 1004)" entry 0x0002 0x0001 0x000003ec warn "Ombrel Service-Continue"
check "event: stop (information, category 1, 1002)" entry 0x0004 0x0001 0x000003ea trace "Ombrel Service-Stop"
check "event: backup complete (information, category 3, 1006)" entry 0x0004 0x0003 0x000003ee trace "Ombrel Service - Backup <Docs> complete!"

echo
if [[ $failed -eq 0 ]]; then echo "Windows service tests: all passed"; else echo "Windows service tests: $failed failed"; fi
[[ $failed -eq 0 ]]

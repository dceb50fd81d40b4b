# scripts/wine-common.sh: sourced by the Windows test scripts, with a label:
#   source scripts/wine-common.sh LABEL
# Makes a work folder /tmp/ombrel-LABEL-XXXXXX ($work) holding a fresh 64-bit Wine prefix, torn
# down with the folder when the script exits (OMBREL_KEEP_WINE=1 keeps the folder), and defines
# check NAME COMMAND...: runs the command, prints "ok: NAME" or "FAILED: NAME" with the end of
# its output, and counts failures in $failed.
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

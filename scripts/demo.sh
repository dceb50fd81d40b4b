#!/usr/bin/env bash
# Installs what is missing, builds, and runs Ombrel Service in the foreground on the built-in demo
# program folder (build/demo-home, made from demo/ when missing). Its demo task runs at the start
# and every minute. Ctrl+C stops the service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/build.sh release MivoSvr >/dev/null
home=$PWD/build/demo-home
if [[ ! -f $home/Mivo.tsk ]]; then
  mkdir -p "$home"
  cp -r demo/. "$home/"
fi
echo "Demo program folder: $home"
echo "In another terminal: build/release/MivoSvr --home $home ctl status   (or: events --follow)"
exec build/release/MivoSvr --home "$home" "$@"

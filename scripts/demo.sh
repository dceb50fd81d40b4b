#!/usr/bin/env bash
# Installs what is missing, builds, and runs Ombrel Service on the built-in demo program folder
# (build/demo-home, made from demo/ when missing).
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
exec build/release/MivoSvr next --home "$home" "$@"

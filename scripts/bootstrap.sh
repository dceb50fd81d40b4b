#!/usr/bin/env bash
# Installs, with apt-get, every Debian package that building, running and testing Ombrel Service
# needs, when one is missing. Returns at once when all are present.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ clang libclang-rt-14-dev pkg-config
  zlib1g-dev libdeflate-dev libssl-dev libsqlite3-dev nlohmann-json3-dev libcli11-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pyftpdlib python3-openssl python3-cryptography dante-server vsftpd pigz tar gzip curl
  chromium nodejs
  g++-mingw-w64-x86-64 libz-mingw-w64-dev googletest wine wine64 wixl msitools
  # Wine's TLS (Schannel) is GnuTLS, only recommended by Wine's packages; the TLS tests make their
  # certificates with the openssl tool.
  libgnutls30 openssl
)
# promtool (in Debian's prometheus package) checks the docs' sample Prometheus configuration; a
# distribution without the package skips that test.
if apt-cache show prometheus >/dev/null 2>&1; then packages+=(prometheus); fi
# The browser tests install playwright-core with npm; some nodejs builds carry npm themselves.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "bootstrap: installing ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Package installs may start daemons we only want under the tests' control.
for service in danted vsftpd prometheus; do
  $sudo systemctl disable --now "$service" >/dev/null 2>&1 || true
  $sudo service "$service" stop >/dev/null 2>&1 || true
done

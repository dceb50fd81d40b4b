#!/usr/bin/env bash
# packaging/windows/make-msi.sh VERSION PROGRAMS_FOLDER OUTPUT: the installer from Ombrel.wxs.
# The programs' folder is taken relative to the current folder (wixl wants it so).
# An upgrade removes the older version by its feature ("Complete") rather than by REMOVE=ALL: the
# older version's uninstall then knows that it is part of an upgrade on every Windows Installer
# (Wine's passes no UPGRADINGPRODUCTCODE), and keeps the task file and what the service wrote.
# wixl has no attribute for this, so the Upgrade table is set afterwards with msibuild.
set -euo pipefail
version=$1 programs=$2 output=$3
here=$(cd "$(dirname "$0")" && pwd)
wixl -a x64 -D Version="$version" -D SourceDir="$programs" -o "$output" "$here/Ombrel.wxs"
tables=$(mktemp -d)
trap 'rm -rf "$tables"' EXIT
(cd "$tables" && msiinfo export "$output" Upgrade >Upgrade.idt)
# Columns: UpgradeCode VersionMin VersionMax Language Attributes Remove ActionProperty.
awk -F'\t' 'BEGIN { OFS = "\t" } NR > 3 && $7 ~ /^WIX_UPGRADE_DETECTED/ { $6 = "Complete" } { print }' \
  "$tables/Upgrade.idt" >"$tables/Upgrade.new"
mv "$tables/Upgrade.new" "$tables/Upgrade.idt"
msibuild "$output" -i "$tables/Upgrade.idt"

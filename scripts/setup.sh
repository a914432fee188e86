#!/usr/bin/env bash
# Installs what the project needs on Debian 12. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

mapfile -t wanted < <(grep -v '^\s*#' "$here/debian-packages.txt" | sed '/^\s*$/d')
missing=()
for line in "${wanted[@]}"; do
  read -r p cmd _ <<<"$line"
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
  [ -n "${cmd:-}" ] && command -v "$cmd" >/dev/null 2>&1 && continue
  missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Further set-up steps of the parts that need them (fetched headers, fonts).
for step in "$here"/setup.d/*.sh; do
  [ -e "$step" ] && bash "$step"
done
exit 0

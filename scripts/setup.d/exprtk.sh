#!/usr/bin/env bash
# Fetches the ExprTk expression library (one header, used by the DSP Script
# module) from Debian's libvtk9-dev package into third_party_fetched/exprtk,
# once. The package is downloaded and unpacked only, never installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dest="$root/third_party_fetched/exprtk"
header="$dest/vtkexprtk/exprtk.hpp"
if [ -s "$header" ] && [ -s "$dest/copyright" ]; then
  exit 0
fi
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && apt-get download -q libvtk9-dev >/dev/null 2>&1); then
  # The package lists may never have been fetched on this machine.
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  (cd "$work" && apt-get download -q libvtk9-dev >/dev/null)
fi
deb=$(ls "$work"/libvtk9-dev_*.deb | head -n 1)
dpkg -x "$deb" "$work/x"
found=$(find "$work/x/usr/include" -path '*/vtkexprtk/exprtk.hpp' | head -n 1)
if [ -z "$found" ] || ! grep -q 'namespace exprtk' "$found"; then
  echo "exprtk: libvtk9-dev holds no vtkexprtk/exprtk.hpp" >&2
  exit 1
fi
mkdir -p "$dest/vtkexprtk"
cp "$work/x/usr/share/doc/libvtk9-dev/copyright" "$dest/copyright"
cp "$found" "$header.tmp"
mv "$header.tmp" "$header"

#!/usr/bin/env bash
# Set-up, build, then start the desktop application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
app="$root/build/app/SorvantaDuderev"
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "Built the engine library: $root/build/assets/files/duderev/core/libtovra_engine.so"

#!/usr/bin/env bash
# Set-up, build what the program needs (the application and the engine
# library it loads; the icon font and themes are read from the source and
# set-up folders), then start the desktop application. The tests and
# benchmarks are built by scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
TOVRA_BUILD_TARGETS="SorvantaDuderev tovra_engine" bash "$root/scripts/build.sh" -DTOVRA_ENGINE_ONLY=OFF
exec "$root/build/app/SorvantaDuderev" "$@"

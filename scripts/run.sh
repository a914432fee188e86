#!/usr/bin/env bash
# Set-up, build what the program needs (the application and the engine
# library it loads; the icon font and themes are read from the source and
# set-up folders), then start the desktop application. The tests and
# benchmarks are built by scripts/test.sh.
#
# The program is built in build-run/, optimised as the test build is (-O2)
# but without debug information, which takes about a third of the
# application's compile time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
export TOVRA_BUILD_DIR=${TOVRA_BUILD_DIR:-$root/build-run}
TOVRA_BUILD_TARGETS="SorvantaDuderev tovra_engine" bash "$root/scripts/build.sh" -DTOVRA_ENGINE_ONLY=OFF \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
exec "$TOVRA_BUILD_DIR/app/SorvantaDuderev" "$@"

#!/usr/bin/env bash
# Configures and builds into build/ (or $TOVRA_BUILD_DIR) with ninja and ccache.
# $TOVRA_BUILD_TARGETS (space-separated) builds only those targets; unset
# builds everything, tests and benchmarks included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVRA_BUILD_DIR:-$root/build}
jobs=${TOVRA_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
targets=()
if [ -n "${TOVRA_BUILD_TARGETS:-}" ]; then
  read -r -a names <<< "$TOVRA_BUILD_TARGETS"
  targets=(--target "${names[@]}")
fi
cmake --build "$build" -j "$jobs" "${targets[@]}"

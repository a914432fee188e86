#!/usr/bin/env bash
# Configures and builds into build/ (or $TOVRA_BUILD_DIR) with ninja and ccache.
# $TOVRA_BUILD_TARGETS (space-separated) builds only those targets; unset
# builds everything, tests and benchmarks included.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVRA_BUILD_DIR:-$root/build}
jobs=${TOVRA_JOBS:-$(nproc)}
# The compiler cache keys the paths inside the checkout relative to it, so a
# fresh clone in another folder reuses what an earlier build compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
targets=()
if [ -n "${TOVRA_BUILD_TARGETS:-}" ]; then
  read -r -a names <<< "$TOVRA_BUILD_TARGETS"
  targets=(--target "${names[@]}")
fi
cmake --build "$build" -j "$jobs" "${targets[@]}"

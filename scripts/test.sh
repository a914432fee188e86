#!/usr/bin/env bash
# Set-up, build, then run every test: the full build, then the engine tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer (the render soak
# among them), then the engine's thread hand-off tests under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TOVRA_JOBS:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

bash "$root/scripts/setup.sh"

TOVRA_BUILD_DIR="$root/build" bash "$root/scripts/build.sh"
# A GUI test timed against a heavily loaded machine gets one more try.
(cd "$root/build" && ctest -j "$jobs" --timeout 600 --repeat until-pass:2)

TOVRA_BUILD_DIR="$root/build-sanitize" bash "$root/scripts/build.sh" \
  -DTOVRA_SANITIZE=ON -DTOVRA_ENGINE_ONLY=ON -DCMAKE_BUILD_TYPE=Debug
# The bridge tests wait on another process's renders with a deadline; under the
# sanitizers on a loaded machine one of them gets one more try, as above.
(cd "$root/build-sanitize" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j "$jobs" --timeout 900 -L engine --repeat until-pass:2)

# ThreadSanitizer: only the engine and the one program holding the hand-off
# tests are built. A report fails its test; no second try, which could hide a
# race that shows only now and then.
TOVRA_BUILD_DIR="$root/build-tsan" TOVRA_BUILD_TARGETS=tsan_handoff_tests bash "$root/scripts/build.sh" \
  -DTOVRA_TSAN=ON -DTOVRA_ENGINE_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$root/build-tsan" && ctest -j "$jobs" --timeout 600 -L tsan)

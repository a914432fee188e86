#!/usr/bin/env bash
# Long fuzzing: builds the libFuzzer targets (the ctest label "fuzz") into
# build/ (or $TOVRA_BUILD_DIR), runs each for MINUTES (default 10) with its
# corpus and dictionary, then runs the render soak for MINUTES too. Prints the
# executions per second and coverage of each target; a crash keeps its input
# (the crash-*, leak-*, timeout-* and oom-* files beside the fuzzer, named in
# the summary) and makes the script fail. $TOVRA_FUZZ_JOBS targets run at once
# (default 2). The engine's targets live in tests/engine/fuzz, the
# application's loaders in tests/app/fuzz.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOVRA_BUILD_DIR:-$root/build}
minutes=${1:-10}
case "$minutes" in '' | 0 | *[!0-9]*) echo "usage: $0 [MINUTES]" >&2; exit 2 ;; esac
seconds=$((minutes * 60))
parallel=${TOVRA_FUZZ_JOBS:-2}
fuzz_dirs=("$build/tests/engine/fuzz" "$build/tests/app/fuzz")
logs="$build/fuzz-logs"

# A build folder that exists keeps its configuration (an engine-only one has
# no application targets); a new one gets the default, complete one.
cmake -S "$root" -B "$build" -G Ninja >/dev/null
mapfile -t names < <(cd "$build" && ctest -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: \(.*\)$/\1/p')
# The fuzzers are custom targets named <test>_build; the soak is its own program.
targets="render_soak"
for name in "${names[@]}"; do targets+=" ${name}_build"; done
TOVRA_BUILD_DIR="$build" TOVRA_BUILD_TARGETS="$targets" bash "$root/scripts/build.sh" >/dev/null
if [ "${#names[@]}" -eq 0 ]; then
  echo "fuzz.sh: no fuzz targets in $build (clang++ missing?)" >&2
  exit 1
fi
mkdir -p "$logs"
# A status left by an earlier run must not stand for this one.
rm -f "$logs"/*.rc
shopt -s nullglob
# The inputs libFuzzer kept, as paths.
kept_inputs() {
  local dir file
  for dir in "${fuzz_dirs[@]}"; do
    for file in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do echo "$file"; done
  done | sort
}
before=$(kept_inputs)

echo "fuzz.sh: ${#names[@]} targets for $minutes min each, $parallel at a time"
running=0
for name in "${names[@]}"; do
  # The status is kept whatever it is (errexit would end the subshell first).
  (rc=0; cd "$build" && TOVRA_FUZZ_TIME=$seconds ctest -R "^${name}\$" -V --timeout $((seconds + 600)) \
     >"$logs/$name.log" 2>&1 || rc=$?; echo $rc >"$logs/$name.rc") &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

(rc=0; cd "$build" && TOVRA_SOAK_SECONDS=$seconds ./tests/render_soak >"$logs/render_soak.log" 2>&1 || rc=$?
 echo $rc >"$logs/render_soak.rc")

# The status a run wrote; "missing" when it wrote none (stopped from outside).
status_of() { cat "$logs/$1.rc" 2>/dev/null || echo missing; }

failed=0
printf '%-22s %12s %12s %8s %8s  %s\n' target runs exec/s cov ft result
for name in "${names[@]}"; do
  log="$logs/$name.log"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  # A run stopped from outside has no closing statistics: its last status line.
  [ -n "$runs" ] || runs=$(grep -o '^[0-9]*: #[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  [ -n "$rate" ] || rate=$(grep -o 'exec/s: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  result=ok
  if [ "$(status_of "$name")" != 0 ]; then
    result="FAILED (log $log)"
    failed=1
  fi
  printf '%-22s %12s %12s %8s %8s  %s\n' "$name" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
grep '^render soak:' "$logs/render_soak.log" || true
if [ "$(status_of render_soak)" != 0 ]; then
  echo "render soak FAILED (log $logs/render_soak.log)"
  failed=1
fi
after=$(kept_inputs)
new=$(comm -13 <(echo "$before") <(echo "$after") | sed '/^$/d' || true)
if [ -n "$new" ]; then
  echo "inputs kept:"
  echo "$new" | sed 's/^/  /'
  failed=1
fi
exit "$failed"

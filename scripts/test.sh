#!/usr/bin/env bash
# Sets up, builds and runs every test: an optimised build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, then the concurrency tests under ThreadSanitizer. Each phase
# prints its wall and CPU time, and all of them again at the end, so that a change that slows CI
# shows itself.
set -euo pipefail
cd "$(dirname "$0")/.."

times_file=$(mktemp)
timings=()
print_timings() {
  rm -f "$times_file"
  ((${#timings[@]})) || return 0
  printf '== phase times (seconds)\n%-22s %8s %8s %8s\n' phase wall user system
  printf '%s\n' "${timings[@]}"
}
trap print_timings EXIT

# Sets cpu to the user and system seconds of this shell's finished children. `times` must run in
# this shell: in a command substitution it would report a fresh fork's children, none.
children_cpu() {
  times >"$times_file"
  cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); printf "%.1f ", t[1] * 60 + t[2] } }' \
    "$times_file")
}

# phase <name> <command>...: runs the command and records its times.
phase() {
  local name=$1 start=$EPOCHREALTIME cpu before row
  shift
  children_cpu
  before=$cpu
  "$@"
  children_cpu
  row=$(awk -v name="$name" -v s="$start" -v e="$EPOCHREALTIME" -v b="$before" -v a="$cpu" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    printf "%-22s %8.0f %8.0f %8.0f", name, e - s, y[1] - x[1], y[2] - x[2] }')
  timings+=("$row")
  echo "== $row" >&2
}

jobs=$(nproc)
phase setup scripts/setup.sh
for flavour in release asan; do
  phase "build $flavour" scripts/build.sh "$flavour" >/dev/null
  phase "tests $flavour" ctest --test-dir "build/$flavour" --output-on-failure -j "$jobs"
done
phase "build tsan" scripts/build.sh tsan zv_concurrency_programs >/dev/null
phase "tests tsan" ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrency \
  --no-tests=ignore

#!/usr/bin/env bash
# Fuzzes the system calls: a run with a window system in the AddressSanitizer +
# UndefinedBehaviorSanitizer build, then a short run of four fuzzing threads under
# ThreadSanitizer. Fails when either finds something; the driver writes what it found, and a
# short call log that reproduces it, under build/<flavour>/fuzz-<seed>.
# Usage: scripts/fuzz.sh [seconds (60)] [seed (random)]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
seed=${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
echo "fuzz: seed $seed"
status=0
dir=$(CI=1 scripts/build.sh asan)
"$dir/tests/fuzz/zv_fuzz_driver" "$dir/tests/fuzz/zv_fuzz_guest" "$dir/fuzz-$seed" "$seconds" \
  "$seed" || status=1
# ThreadSanitizer shadows every mapping: no lengths beyond 64 KiB there.
dir=$(CI=1 scripts/build.sh tsan)
"$dir/tests/fuzz/zv_fuzz_driver" "$dir/tests/fuzz/zv_fuzz_guest" "$dir/fuzz-$seed" 20 "$seed" \
  --threads 4 --small --headless || status=1
exit $status

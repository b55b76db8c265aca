#!/usr/bin/env bash
# Sets up, builds and runs every test: an optimised build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, then the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for flavour in release asan; do
  dir=$(scripts/build.sh "$flavour")
  echo "== tests: $flavour"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
dir=$(scripts/build.sh tsan)
echo "== tests: tsan (concurrency)"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L concurrency --no-tests=ignore

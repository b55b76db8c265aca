#!/usr/bin/env bash
# Builds and runs every benchmark, then prints each measurement's ratio to its baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
dir=$(scripts/build.sh release)
out=$dir/bench-results
mkdir -p "$out"
for exe in "$dir"/bench/*_bench; do
  name=$(basename "$exe")
  "$exe" --benchmark_format=json --benchmark_out="$out/$name.json" --benchmark_out_format=json \
    --benchmark_min_time=0.2 >/dev/null
  python3 scripts/bench_ratios.py "$out/$name.json"
done

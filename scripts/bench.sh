#!/usr/bin/env bash
# Builds and runs every benchmark, then prints each measurement's ratio to its baseline beside its
# goal. Each benchmark runs three times, its repetitions interleaved at random with those of the
# other benchmarks of its program, so that a passing disturbance does not fall on one side of a
# ratio only; the medians count. Arguments, when given, name the programs to run (channel_bench ...).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
dir=$(scripts/build.sh release)
out=$dir/bench-results
mkdir -p "$out"
rm -f "$out"/*.json
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=($(cd "$dir/bench" && ls -- *_bench))
for name in "${programs[@]}"; do
  exe=$dir/bench/$name
  "$exe" --benchmark_format=json --benchmark_out="$out/$name.json" --benchmark_out_format=json \
    --benchmark_min_time=0.2 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true >/dev/null
  python3 scripts/bench_ratios.py "$out/$name.json"
done
# A goal no measurement reached is reported only when every program ran.
[ $# -gt 0 ] || python3 scripts/bench_ratios.py --unmatched "$out"/*.json

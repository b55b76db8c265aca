#!/usr/bin/env bash
# Configures and builds one flavour: release (default), asan or tsan; only the targets named after
# it, when any are. Prints the build folder. Under CI warnings are errors and the debug
# information is line tables only.
# Usage: scripts/build.sh [flavour] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
targets=("${@:2}")
dir=build/$flavour
case $flavour in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=asan -DZV_BUILD_BENCH=OFF) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_SANITIZE=tsan -DZV_BUILD_BENCH=OFF) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
args+=(-DZV_GO_CACHE="$PWD/build/gocache")
[ "${CI:-}" = "" ] || args+=(-DZV_WERROR=ON -DZV_DEBUG_LINES_ONLY=ON)
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" ${targets[@]:+--target "${targets[@]}"} >&2
echo "$dir"

#!/usr/bin/env bash
# Configures, builds and runs the outside guest against the runtime's build tree.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd) runtime_build=$1 work=$2
rm -rf "$work"
cmake -S "$src" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -Dzorvan_DIR="$runtime_build" >/dev/null
cmake --build "$work" >/dev/null
ZV_DEVELOPMENT_DISABLE_GUI=1 "$work/hello"

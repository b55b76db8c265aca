#!/usr/bin/env bash
# Sets up, builds and runs the main program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
dir=$(scripts/build.sh release)
# Headless until the example guest and its window exist.
ZV_DEVELOPMENT_DISABLE_GUI=1 exec "$dir/tests/zv_smoke" "$@"

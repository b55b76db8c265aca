#!/usr/bin/env bash
# Sets up, builds and runs the main program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
dir=$(scripts/build.sh release)
exec "$dir/tests/zv_smoke" "$@"

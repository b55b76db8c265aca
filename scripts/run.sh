#!/usr/bin/env bash
# Sets up, builds and runs the example program on the display DISPLAY names. Without one it runs
# the example on a private Xvfb, points at the window's centre, saves a screenshot after 3 s as
# build/release/example.png, stops both and prints the screenshot's path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The example, and the helper that takes its screenshot when there is no display.
dir=$(scripts/build.sh release zorvan zv_example_capture)
if [ -n "${DISPLAY:-}" ]; then
  exec "$dir/examples/zorvan" "$@"
fi

echo "DISPLAY is not set: running the example on a private Xvfb and saving a screenshot" >&2
# A virtual screen has no GPU behind it: Mesa's software Vulkan driver draws, unless the caller
# chose a driver.
lvp=/usr/share/vulkan/icd.d/lvp_icd.json
if [ -z "${VK_ICD_FILENAMES:-}" ] && [ -f "$lvp" ]; then export VK_ICD_FILENAMES=$lvp; fi

work=$(mktemp -d)
xvfb_pid=""
example_pid=""
stop() {
  local pid
  for pid in "$example_pid" "$xvfb_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  example_pid=""
  xvfb_pid=""
}
trap 'stop; rm -rf "$work"' EXIT

# Xvfb picks a free display number and writes it once it accepts connections. The runtime's
# default window (1024 x 768) fits on its screen.
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && [ "$(wc -l <"$work/display")" -ge 1 ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
number=$(head -n1 "$work/display")
[ -n "$number" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$number

"$dir/examples/zorvan" "$@" &
example_pid=$!
png=$PWD/$dir/example.png
rm -f "$png"
"$dir/tests/e2e/zv_example_capture" zorvan "$png" 3000
stop
echo "$png"

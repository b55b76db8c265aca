#!/usr/bin/env bash
# The example run without the GUI: the runtime's panic for handle 0, raised by the first window
# call of main, and the crash handler's exit status for the trap that ends it.
set -uo pipefail
out=$(ZV_DEVELOPMENT_DISABLE_GUI=1 "$1" 2>&1)
status=$?
[[ $status == 133 ]] || { echo "status $status, expected 133"; echo "$out"; exit 1; }
nl=$'\n'
expected="(^|${nl})Runtime panic: Attempt to use invalid handle 0 \(in [^${nl}]*\)${nl}.*ZVWindowScaleFactor.*${nl}fatal SIGTRAP \(5\); terminating$"
[[ $out =~ $expected ]] || { echo "unexpected output:"; echo "$out"; exit 1; }
echo "headless panic ok"

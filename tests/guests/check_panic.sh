#!/usr/bin/env bash
# A guest panic's report: on a runtime thread it is a stamped log line; on a thread the runtime does
# not run it goes to stderr as it is. A backtrace follows either way, and the process ends with
# the trap (status 128 + 5).
set -uo pipefail
guest=$1 mode=$2
out=$(ZV_TEST_PANIC=$mode ZV_DEVELOPMENT_DISABLE_GUI=1 "$guest" 2>&1 >/dev/null)
status=$?
[[ $status == 133 ]] || { echo "status $status, expected 133"; echo "$out"; exit 1; }
nl=$'\n'
stamp='[A-Z][a-z]{2} [0-9]{1,2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} '
program=$(printf '%s' "$guest" | sed 's/[][\.*^$+?(){}|]/\\&/g')
case $mode in
  # The log ends its line after the report.
  main) expected="^${stamp}${nl}panic: boom 7${nl}in main at [^${nl}]*panic_guest\.c:[0-9]+${nl}${program}\(" ;;
  # The report is written by length: the backtrace follows the location at once.
  native) expected="^${nl}panic: boom on a native thread${nl}in PanicOnNativeThread at [^${nl}]*panic_guest\.c:[0-9]+${program}\(" ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac
[[ $out =~ $expected ]] || { echo "unexpected report:"; echo "$out"; exit 1; }
echo "panic report ok ($mode)"

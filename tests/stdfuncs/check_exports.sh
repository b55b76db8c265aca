#!/usr/bin/env bash
# Checks that an executable linked with -rdynamic defines the base library's own standard
# functions for itself but exports none of them: the shared libraries it loads (FreeType,
# HarfBuzz, ...) must keep the C library's versions.
set -euo pipefail
exe=$1
status=0
# Read whole before matching: grep -q stops at the first match, and nm, cut off, would fail the
# pipeline.
defined=$(nm --defined-only "$exe")
exported=$(nm -D --defined-only "$exe")
for name in strlen memcmp roundf floorf ceilf atan2f __stack_chk_fail ZVAbsF32; do
  if ! grep -Eq " [tT] $name\$" <<<"$defined"; then
    echo "$name: not defined in $exe"
    status=1
  fi
  if grep -Eq " $name(@.*)?\$" <<<"$exported"; then
    echo "$name: exported by $exe"
    status=1
  fi
done
[ $status -eq 0 ] && echo "exports: ok"
exit $status

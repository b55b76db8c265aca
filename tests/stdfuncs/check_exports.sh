#!/usr/bin/env bash
# Checks that an executable linked with -rdynamic defines the base library's own standard
# functions for itself but exports none of them: the shared libraries it loads (FreeType,
# HarfBuzz, ...) must keep the C library's versions.
set -euo pipefail
exe=$1
status=0
for name in strlen memcmp roundf floorf ceilf atan2f __stack_chk_fail ZVAbsF32; do
  if ! nm --defined-only "$exe" | grep -Eq " [tT] $name\$"; then
    echo "$name: not defined in $exe"
    status=1
  fi
  if nm -D --defined-only "$exe" | grep -Eq " $name(@.*)?\$"; then
    echo "$name: exported by $exe"
    status=1
  fi
done
[ $status -eq 0 ] && echo "exports: ok"
exit $status

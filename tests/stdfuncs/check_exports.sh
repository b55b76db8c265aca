#!/usr/bin/env bash
# Checks what an executable linked with -rdynamic exports.
#
# Always: it exports none of the base library's own standard functions, so the shared libraries
# it loads (FreeType, HarfBuzz, ...) keep the C library's versions. Given the executable alone (the
# probe that calls them all), it must also define them, or the check would prove nothing; a guest
# built with a sanitizer takes some of them from the sanitizer's library instead.
#
# Given the runtime's static libraries after the executable: every name that one of them defines
# and the executable exports is a name a guest may meet, so it must be the guest interface or
# carry the runtime's prefix, never a bare word like Hash or Sort that a guest defines for itself.
# A name passes when, demangled and with its parameters dropped, it
#   - starts with ZV, zv_, Sys or RT (a global variable or constant may put g or k before it,
#     an internal entry an underscore),
#   - or lies in the runtime's namespace zv,
#   - or is the C++ library's own (std::, __gnu_cxx::) or the toolchain's (a leading __),
#   - or is __wrap_main, the process entry that runs in place of the guest's main.
# Compiler-made companions (vtable for, typeinfo for, guard variable for, ...) are judged by the
# name they belong to, and a function returning a function reference by its own name.
# Usage: check_exports.sh executable [runtime-library.a...]
set -euo pipefail
exe=$1
shift
status=0
# Read whole before matching: grep -q stops at the first match, and nm, cut off, would fail the
# pipeline.
defined=$(nm --defined-only "$exe")
exported=$(nm -D --defined-only "$exe")
for name in strlen memcmp roundf floorf ceilf atan2f __stack_chk_fail ZVAbsF32; do
  if [ $# -eq 0 ] && ! grep -Eq " [tT] $name\$" <<<"$defined"; then
    echo "$name: not defined in $exe"
    status=1
  fi
  if grep -Eq " $name(@.*)?\$" <<<"$exported"; then
    echo "$name: exported by $exe"
    status=1
  fi
done

if [ $# -gt 0 ]; then
  runtime=$(nm --defined-only -g "$@" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u)
  shown=$(awk 'NF == 3 { sub(/@.*/, "", $3); print $3 }' <<<"$exported" | sort -u)
  offenders=$(comm -12 <(echo "$runtime") <(echo "$shown") | c++filt |
    sed -E 's/^(vtable|typeinfo|typeinfo name|VTT|guard variable|construction vtable) for //' |
    sed -E 's/^[^(<]* \([&*]+([A-Za-z_])/\1/; t name; s/^[^(<]* ([A-Za-z_])/\1/; :name; s/[(<].*//' |
    grep -Ev '^(_?[gk]?(ZV|zv_|Sys|RT)|zv::|std::|__gnu_cxx::|__)' |
    sort -u || true)
  if [ -n "$offenders" ]; then
    echo "runtime names exported by $exe without the runtime's prefix or namespace:"
    echo "$offenders" | sed 's/^/  /'
    status=1
  fi
fi
[ $status -eq 0 ] && echo "exports: ok"
exit $status

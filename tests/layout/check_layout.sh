#!/usr/bin/env bash
# Checks two rules of the tree's layout that the compiler cannot see:
# - only a file whose name carries a platform suffix (+posix, +linux) includes an operating-system
#   header, and no header without one does;
# - no operation number is written as a literal where a system call is made: callers use the
#   ZVSysOp_ names of the one operation list (the dispatcher's table tests keep their own copy).
set -uo pipefail
cd "$(dirname "$0")/../.."
status=0

os_headers='^(unistd|pthread|fcntl|dirent|execinfo|poll|sched|pwd|grp|malloc|dlfcn|netdb|termios|spawn|semaphore|syslog|ifaddrs|signal|link|elf)\.h$|^(sys|linux|asm|bits|X11|netinet|arpa|net|xkbcommon)/'
while IFS= read -r file; do
  case "$(basename "$file")" in *+posix.* | *+linux.*) continue ;; esac
  while IFS= read -r header; do
    if [[ "$header" =~ $os_headers ]]; then
      echo "$file includes <$header> but its name has no platform suffix"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/\1/p' "$file")
done < <(find base runtime examples -name '*.h' -o -name '*.cpp' -o -name '*.c' 2>/dev/null)

literal='(zv_syscall|Call)\([^,()]+,[[:space:]]*[0-9]+[[:space:]]*[,)]'
while IFS= read -r hit; do
  echo "literal operation number: $hit"
  status=1
done < <(grep -rnE "$literal" base runtime bench examples tests --include='*.c' --include='*.cpp' \
           --include='*.h' 2>/dev/null | grep -v '^tests/runtime/kernel/syscall_test\.cpp:')

exit $status

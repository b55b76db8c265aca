#!/usr/bin/env bash
# Checks two rules of the tree's layout that the compiler cannot see:
# - only a file whose name carries a platform suffix (+posix, +linux) includes an operating-system
#   header, and no header without one does;
# - no operation number is written as a literal where a system call is made: callers use the
#   ZVSysOp_ names of the one operation list (the dispatcher's table tests keep their own copy).
set -uo pipefail
cd "$(dirname "$0")/../.."

os_headers='<((unistd|pthread|fcntl|dirent|execinfo|poll|sched|pwd|grp|malloc|dlfcn|netdb|termios|spawn|semaphore|syslog|ifaddrs|signal|link|elf)\.h|(sys|linux|asm|bits|X11|netinet|arpa|net|xkbcommon)/[^>]*)>'
platform=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*$os_headers" base runtime examples \
             --include='*.h' --include='*.cpp' --include='*.c' 2>/dev/null |
           grep -vE '^[^:]*\+(posix|linux)\.[a-z]+:')

literal='(zv_syscall|Call)\([^,()]+,[[:space:]]*[0-9]+[[:space:]]*[,)]'
literals=$(grep -rnE "$literal" base runtime bench examples tests --include='*.c' --include='*.cpp' \
             --include='*.h' 2>/dev/null | grep -v '^tests/runtime/kernel/syscall_test\.cpp:')

[ -z "$platform" ] || printf 'an operating-system header in a file without a platform suffix:\n%s\n' "$platform"
[ -z "$literals" ] || printf 'a literal operation number:\n%s\n' "$literals"
[ -z "$platform$literals" ]

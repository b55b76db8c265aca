#!/usr/bin/env bash
# Checks the rules of the tree's layout that the compiler cannot see:
# - only a file whose name carries a platform suffix (+posix, +linux) includes an operating-system
#   header, and no header without one does;
# - no operation number is written as a literal where a system call is made: callers use the
#   ZVSysOp_ names of the one operation list (the dispatcher's table tests keep their own copy);
# - no comment names an operation by its number either ("system call 42", "op 57", "(28)" where the
#   comment speaks of calls, "28, 41 and 46", a note that opens "75:"): it names the operation;
# - includes in the runtime go one way only, as the table of directions below states;
# - every source is formatted as clang-format writes it with the tree's .clang-format.
set -uo pipefail
cd "$(dirname "$0")/../.."

os_headers='<((unistd|pthread|fcntl|dirent|execinfo|poll|sched|pwd|grp|malloc|dlfcn|netdb|termios|spawn|semaphore|syslog|ifaddrs|signal|link|elf)\.h|(sys|linux|asm|bits|X11|netinet|arpa|net|xkbcommon)/[^>]*)>'
platform=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*$os_headers" base runtime examples \
             --include='*.h' --include='*.cpp' --include='*.c' 2>/dev/null |
           grep -vE '^[^:]*\+(posix|linux)\.[a-z]+:')

# The handle may come through a cast: zv_syscall((u32)child, ...).
literal='(zv_syscall|Call)\((\([^()]*\))?[^,()]+,[[:space:]]*[0-9]+[[:space:]]*[,)]'
literals=$(grep -rnE "$literal" base runtime bench examples tests --include='*.c' --include='*.cpp' \
             --include='*.h' 2>/dev/null | grep -v '^tests/runtime/kernel/syscall_test\.cpp:')

# The operation numbers of the list; a number in a comment counts only when it is one of them.
ops=$(grep -oE '^[[:space:]]*X\([A-Za-z]+, [0-9]+' base/include/zv/sysop.h | grep -oE '[0-9]+$' |
        paste -sd'|')
# Per comment (a run of // lines or one /* */ block): a number list after "system call", "op" or
# "operation"; three or more numbers in a list; a list that opens a line of a comment standing on
# its own lines, before ":", "," or the end. A parenthesized number, or one after "of" or "as",
# counts only in a comment that also does one of those, speaks of calls, or holds two of them, or
# in a file that names operations (ZVSysOp_): elsewhere "(32, 33)" and "a multiple of 64" are
# quantities.
comment_rule='
  my $ops = shift;
  my $n = "(?<![\\w.^/+-])(?:$ops)(?![\\w^/]|\\.\\d|\x27[0-9A-Fa-f]|-(?!\\d))";
  my $r = "$n(?:-$n)?";
  my $j = "(?:\\s*,\\s*(?:and\\s+|or\\s+)?|\\s+(?:and|or)\\s+)";
  my $list = "$r(?:$j$r)*";
  my @strong = (qr/\b(?:system\s+calls?|syscalls?|operations?|ops?)\s*\(?$list/i, qr/$r$j$r$j$r/);
  my $opens = qr/^\s*$list\s*(?::|,\s|$)/;
  my $weak = qr/\(\s*$list\s*\)|\b(?:of|as)\s+$list\b/;
  my $talk = qr/\b(?:calls?|ops?|operations?)\b/i;
  for my $file (@ARGV) {
    open(my $fh, "<", $file) or next;
    my $s = do { local $/; <$fh> };
    my $named = $s =~ /\bZVSysOp_\w/;
    while ($s =~ m{("(?:\\.|[^"\\\n])*"|\x27\\?[^\x27\\\n]{1,4}\x27)|(//[^\n]*(?:\n[ \t]*//[^\n]*)*|/\*.*?\*/)}sg) {
      next unless defined $2;
      my ($c, $at) = ($2, $-[2]);
      (my $t = $c) =~ s{//|/\*|\*/}{  }g;
      my $first = 1 + (substr($s, 0, $at) =~ tr/\n//);
      my $alone = substr($s, 0, $at) =~ /(?:^|\n)[ \t]*\z/;
      my (@hits, @weak);
      for my $re (@strong) { push @hits, $-[0] while $t =~ /$re/g; }
      my $off = 0;
      for my $line (split /\n/, $t, -1) {
        push @hits, $off if ($alone || $off) && $line =~ $opens;
        $off += length($line) + 1;
      }
      push @weak, $-[0] while $t =~ /$weak/g;
      push @hits, @weak if @hits || @weak > 1 || $named || $t =~ $talk;
      my %seen;
      for my $hit (sort { $a <=> $b } @hits) {
        my $k = substr($t, 0, $hit) =~ tr/\n//;
        print "$file:", $first + $k, ":", (split /\n/, $c)[$k], "\n" unless $seen{$k}++;
      }
    }
  }'
numbered=$(find base runtime bench examples tests -name '*.c' -o -name '*.cpp' -o -name '*.h' |
             sort | xargs perl -e "$comment_rule" "$ops")

# Include directions: a file of runtime/src whose path there matches a row's first pattern includes
# no header whose path, as written, matches its second. The low-level files of the root sit under
# everything; the subsystems (renderer, text, QUIC, access-point client) sit under the objects that
# serve them to guests, and text under the renderer that draws it.
low='(rt_panic|runloop|timer|main_queue|thread_current|monotonic_clock|io|event_queue|seq_ring'
low+='|worker_pool)[.+]'
directions="
render/     objects/
text/       objects/|render/
quic/       objects/
apclient/   objects/
$low        objects/|render/|text/|quic/|apclient/
"
# Each line grep gives is ./<file>:<line>:<the include>.
direction_rule='
  BEGIN {
    n = split(rows, line, "\n")
    for (i = 1; i <= n; i++)
      if (split(line[i], f) == 2) { from[++k] = f[1]; to[k] = f[2] }
  }
  {
    at = substr($0, 3); file = at; sub(/:.*/, "", file)
    inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
    for (i = 1; i <= k; i++)
      if (file ~ "^(" from[i] ")" && match(inc, "(^|/)(" to[i] ")")) {
        up = substr(inc, RSTART, RLENGTH); sub(/^\//, "", up)
        print "runtime/src/" at ": reaches up into " up
        break
      }
  }'
upward=$(cd runtime/src &&
           grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.h' --include='*.cpp' . |
           awk -v rows="$directions" "$direction_rule")

# Formatting: every source as clang-format (Debian's, which the setup installs) would write it.
unformatted=
if ! command -v clang-format >/dev/null; then
  unformatted='clang-format is not installed (scripts/setup.sh installs it)'
elif ! said=$(find base runtime bench examples tests docs -name '*.c' -o -name '*.cpp' -o \
                  -name '*.h' | sort | xargs clang-format --dry-run -Werror 2>&1); then
  unformatted=$(grep -oE '^[^: ]+\.(c|cpp|h):' <<<"$said" | sort -u | sed 's/:$//')
  [ -n "$unformatted" ] || unformatted=$said
fi

[ -z "$platform" ] || printf 'an operating-system header in a file without a platform suffix:\n%s\n' "$platform"
[ -z "$literals" ] || printf 'a literal operation number:\n%s\n' "$literals"
[ -z "$numbered" ] || printf 'a comment that names an operation by number:\n%s\n' "$numbered"
[ -z "$upward" ] || printf 'an include against the directions of the layers:\n%s\n' "$upward"
[ -z "$unformatted" ] ||
  printf 'not formatted as clang-format writes it (clang-format -i <file>):\n%s\n' "$unformatted"
[ -z "$platform$literals$numbered$upward$unformatted" ]

#!/usr/bin/env bash
# Fuzzes the image decoders with libFuzzer: builds the fuzz target of each format
# (tests/fuzz/image_decode_fuzz.cpp) with clang under AddressSanitizer + UndefinedBehaviorSanitizer
# into build/fuzz-images, and runs each for the given seconds over a copy of its corpus
# (tests/fuzz/image_corpus/<format>), so that the tree's corpus stays as it is. A crash, a
# sanitizer's report, a leak, an input that takes more than the timeout or more memory than the
# limit fails the run; the input is kept under build/fuzz-images/findings/<format>/ and the
# command that replays it is printed. Each format's log is build/fuzz-images/<format>.log.
# Usage: scripts/fuzz_images.sh [seconds per format (60)] [format...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
formats=("${@:2}")
((${#formats[@]})) || formats=(png jpeg gif bmp tga webp)
out=build/fuzz-images
# The largest decode the targets make (4096 x 4096, twice, a progressive JPEG's coefficients
# beside it) takes about 2 s and 500 MB, and allocates no block over 64 MB: an input of a few
# kilobytes that takes far more is a finding. The targets' own memory, and the sanitizers' (a
# quarantine of 256 MB), come on top.
timeout_seconds=10
rss_limit_mb=1536
malloc_limit_mb=256

# clang and libFuzzer, Debian's.
if [ "$(dpkg-query -W -f='${Status}\n' clang-14 libclang-rt-14-dev 2>/dev/null |
        grep -c 'install ok installed')" != 2 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends clang-14 \
    libclang-rt-14-dev
fi

# The decoders and the little of the base library they use (the allocator behind gZVMemGPA),
# with the coverage libFuzzer steers by; the system's image libraries are linked as they are.
libraries="libwebp libwebpdemux libjpeg libgif libpng"
flags=(-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -Ibase/include -Iruntime/src $(pkg-config --cflags $libraries))
libs=$(pkg-config --libs $libraries)
mkdir -p "$out/obj"
objects=()
for source in runtime/src/render/image_decode.cpp \
              runtime/src/render/image_{png,jpeg,gif,bmp,tga}.c base/src/mem.cpp \
              base/src/heap+linux.cpp; do
  object=$out/obj/$(basename "$source").o
  case $source in
    *.c) clang-14 -std=c17 "${flags[@]}" -fsanitize=fuzzer-no-link -c "$source" -o "$object" ;;
    *) clang++-14 -std=c++20 -fno-exceptions -fno-rtti "${flags[@]}" -fsanitize=fuzzer-no-link \
         -c "$source" -o "$object" ;;
  esac
  objects+=("$object")
done

status=0
for format in "${formats[@]}"; do
  target=$out/image_fuzz_$format
  corpus=$out/corpus/$format
  findings=$out/findings/$format
  [ -d "tests/fuzz/image_corpus/$format" ] || { echo "no corpus for format $format" >&2; exit 2; }
  # The target's own code without coverage: it is not what is fuzzed, and it reads every texel.
  clang++-14 -std=c++20 "${flags[@]}" -DZV_IMAGE_FUZZ_FORMAT="ImageFormat_${format^^}" \
    -c tests/fuzz/image_decode_fuzz.cpp -o "$target.o"
  clang++-14 -fsanitize=fuzzer,address,undefined "$target.o" "${objects[@]}" $libs -o "$target"
  rm -rf "$corpus" "$findings"
  mkdir -p "$corpus" "$findings"
  cp "tests/fuzz/image_corpus/$format"/* "$corpus"
  echo "image fuzz: $format for $seconds s" >&2
  if "$target" "$corpus" -max_total_time="$seconds" -timeout="$timeout_seconds" \
    -rss_limit_mb="$rss_limit_mb" -malloc_limit_mb="$malloc_limit_mb" \
    -report_slow_units="$timeout_seconds" -artifact_prefix="$findings/" -print_final_stats=1 \
    >"$out/$format.log" 2>&1; then
    # The last status line: executions, coverage (edges, features) and corpus.
    grep -E '^#[0-9]+' "$out/$format.log" | tail -1 >&2
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$out/$format.log" >&2
  else
    status=1
    # The report, from its first line on.
    grep -m1 -A30 -iE 'error:|^image decode fuzz:' "$out/$format.log" >&2 ||
      tail -30 "$out/$format.log" >&2
    for finding in "$findings"/*; do
      [ -e "$finding" ] || continue
      echo "image fuzz: $format found something; the input is $finding" >&2
      echo "image fuzz: replay with $target $finding" >&2
    done
  fi
done
exit $status

#!/bin/sh
# Builds the QuickLZ benchmark input: Debian's libLLVM-15.so.1 followed by
# every file of the include folders c++/12, linux and llvm-14, each folder's
# files in LC_ALL=C sort order. The packages come from tools/bench-packages.txt
# (BENCH=1 tools/setup.sh installs them). The result is 154,785,333 bytes on
# Debian 12 and is checked, so figures from other inputs are not mistaken for
# these.
#
#   tools/make-quicklz-input.sh OUTFILE
set -eu

out=${1:?output file}
lib=/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1
inc=/usr/include
expected=154785333

for path in "$lib" "$inc/c++/12" "$inc/linux" "$inc/llvm-14"; do
  if [ ! -e "$path" ]; then
    echo "make-quicklz-input: $path is missing (install tools/bench-packages.txt)" >&2
    exit 1
  fi
done

tmp="$out.tmp"
{
  cat "$lib"
  for dir in c++/12 linux llvm-14; do
    (cd "$inc" && find "$dir" -type f | LC_ALL=C sort | tr '\n' '\0' | xargs -0 cat)
  done
} > "$tmp"
size=$(stat -c %s "$tmp")
if [ "$size" != "$expected" ]; then
  echo "make-quicklz-input: $size bytes, not $expected: other package versions than Debian 12's" >&2
  rm -f "$tmp"
  exit 1
fi
mv "$tmp" "$out"

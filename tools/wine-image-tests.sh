#!/usr/bin/env bash
# Builds the image tests that need neither host tools nor a machine
# description for 64-bit Windows (mingw-w64, the real Windows headers) and
# runs them under wine64. GoogleTest comes from Debian's googletest sources,
# LZ4 and LZO from Debian's source packages (tools/mingw-sources.sh).
#   tools/wine-image-tests.sh [out-folder] [jobs]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-wine}
jobs=${2:-2}
cc=x86_64-w64-mingw32-gcc-posix
cxx=x86_64-w64-mingw32-g++-posix
wine=${TROVEX_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
for tool in "$cc" "$cxx" "$wine"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (g++-mingw-w64-x86-64-posix, wine64)" >&2; exit 2; }
done
[ -d /usr/src/googletest ] || { echo "missing /usr/src/googletest (googletest)" >&2; exit 2; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

sources=$("$root/tools/mingw-sources.sh" "$out/debian-src")
lz4=$(echo "$sources" | grep '/lz4-')
lzo=$(echo "$sources" | grep '/lzo2-')

if [ ! -f "$out/gtest/lib/libgtest_main.a" ]; then
  cmake -S /usr/src/googletest -B "$out/gtest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >"$out/gtest.log"
  cmake --build "$out/gtest" -j "$jobs" >>"$out/gtest.log"
fi

# The C libraries, one object per source file.
mkdir -p "$out/c"
for src in "${lz4}lib/lz4.c" "${lzo}"src/*.c; do
  obj=$out/c/$(basename "$src" .c).o
  [ -f "$obj" ] || "$cc" -O2 -I"${lzo}include" -I"${lzo}src" -c "$src" -o "$obj"
done

flags=(-std=c++20 -O1 -Wall -Wextra -Wno-unused-parameter
       -I"$root/platform/windows/include" -I"$root" -I"$root/tests"
       -I"${lz4}lib" -I"${lzo}include" -I/usr/src/googletest/googletest/include
       -DTROVEX_SOURCE_DIR="\"$root\"" -DTROVEX_BINARY_DIR="\"$out\"")
codecs=(image/codec_table.cpp image/codec_lz4.cpp image/codec_lzo.cpp image/codec_quicklz.cpp
        image/quicklz_compress.cpp image/quicklz_decompress.cpp image/thread_context.cpp
        image/cipher_aes.cpp image/windows/cipher_aes_bcrypt.cpp)
quicklz=(image/quicklz_compress.cpp image/quicklz_decompress.cpp)

# test program: its sources beside the test file
declare -A programs=(
  [image_quicklz_test]="tests/image/quicklz_test.cpp ${quicklz[*]}"
  [image_codec_table_test]="tests/image/codec_table_test.cpp tests/image/support/codec_samples.cpp ${codecs[*]}"
  [image_cipher_test]="tests/image/cipher_test.cpp tests/image/support/codec_samples.cpp ${codecs[*]}"
  [image_image_format_test]="tests/image/image_format_test.cpp image/image_format.cpp"
  [image_diff_store_interval_test]="tests/image/diff_store_interval_test.cpp image/diff_store_interval.cpp image/diff_store_format.cpp storage/rbtree.cpp storage/crc32c.cpp"
)

export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$out/wine-prefix}
failed=0
for name in $(printf '%s\n' "${!programs[@]}" | sort); do
  cd "$root"
  # shellcheck disable=SC2086
  if ! "$cxx" "${flags[@]}" ${programs[$name]} "$out"/c/*.o -L"$out/gtest/lib" -lgtest_main -lgtest \
         -lbcrypt -static -o "$out/$name.exe" >"$out/$name.build.log" 2>&1; then
    echo "BUILD FAILED $name (see $out/$name.build.log)"
    failed=$((failed + 1))
    continue
  fi
  if timeout 600 "$wine" "$out/$name.exe" >"$out/$name.log" 2>&1; then
    echo "$name: $(grep -a 'tests from .* ran' "$out/$name.log" | tail -1)"
  else
    echo "FAILED $name (see $out/$name.log)"
    grep -a '^\[  FAILED  \]' "$out/$name.log" | head -20
    failed=$((failed + 1))
  fi
done
[ "$failed" -eq 0 ]

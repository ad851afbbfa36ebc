#!/usr/bin/env bash
# Sets up, builds Trovex with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test;
# the window tests run on virtual screens of their own (Xvfb), so no display is needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
WINDOWS=1 "$root/tools/setup.sh"
build="$root/build-test"
win="$root/build-win"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_SANITIZE=ON \
  -DTROVEX_WINDOWS_BUILD="$win" >/dev/null
cmake --build "$build" -j "$(nproc)"

# The engine's libraries and the tests that need neither host tools nor a
# machine description, cross-built for 64-bit Windows with mingw-w64; the
# ctest run below takes their tests too and runs them under wine64 (label
# "wine", names "wine.*").
cmake -S "$root" -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$win" -j "$(nproc)"
cd "$build"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0

# The engine's threads once more under ThreadSanitizer (its own build: the
# sanitizers cannot be combined). The fault matrix stays out: its short
# transfer time-outs are for a normal build's speed.
tsan="$root/build-tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_TSAN=ON -DTROVEX_UI=OFF >/dev/null
cmake --build "$tsan" -j "$(nproc)" --target engine_tests
(cd "$tsan" && TSAN_OPTIONS=halt_on_error=1 ctest -L engine -E FaultMatrix --output-on-failure --no-label-summary -j "$(nproc)" > ctest-tsan.log 2>&1) || {
  cat "$tsan/ctest-tsan.log"; status=1; }
grep -E '^[0-9]+% tests passed' "$tsan/ctest-tsan.log" | sed 's/^/ThreadSanitizer: /' || true

# Fuzz targets as libFuzzer programs (clang), each run once over its committed
# corpus; the same corpora also run in ctest below (label "fuzz").
if command -v clang++ >/dev/null 2>&1; then
  FUZZ_JOBS="$(nproc)" "$root/tools/fuzz" replay > "$build/fuzz-replay.log" 2>&1 || {
    cat "$build/fuzz-replay.log"; status=1; }
  echo "libFuzzer replay of $("$root/tools/fuzz" list | wc -l) fuzz targets over their corpora done"
fi

ctest --output-on-failure --no-label-summary -j "$(nproc)" 2>&1 | tee ctest.log || status=$?
# Wine's server of the build's prefix would outlive the tests.
WINEPREFIX="$win/wine-prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
# ctest's summary line last, so a reader of the tail sees the verdict.
grep -E '^[0-9]+% tests passed' ctest.log | tail -n 1
exit $status

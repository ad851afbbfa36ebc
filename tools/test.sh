#!/usr/bin/env bash
# Sets up, builds Trovex with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test;
# the window tests run on virtual screens of their own (Xvfb), so no display is needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
build="$root/build-test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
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
# ctest's summary line last, so a reader of the tail sees the verdict.
grep -E '^[0-9]+% tests passed' ctest.log | tail -n 1
exit $status

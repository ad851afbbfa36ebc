#!/usr/bin/env bash
# Sets up, builds Trovex with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test;
# the window tests run on virtual screens of their own (Xvfb), so no display is needed.
# Every build tree compiles through ccache when it is installed (tools/setup.sh installs it), so a
# later run on the same machine, in any folder, compiles only what changed. The time each stage
# took is printed at the end; .ci/TIMES.md has the figures of runs on 2 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
build="$root/build-test"
win="$root/build-win"
tsan="$root/build-tsan"

# stage NAME COMMAND...: runs COMMAND and notes how long it took, and the
# processor time its processes used (on a loaded machine the truer measure of
# a build's work). A command run this way does not stop at its first failure
# by set -e, so the steps below are chained with &&.
timings=$(printf '%-32s %7s %9s' stage wall "CPU")$'\n'
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
cpu_ms() {  # user + system time of this shell's finished children, in ms
  awk 'NR == 2 { split($1 " " $2, t, /[ms ]+/); printf "%d", (t[1] * 60 + t[2] + t[3] * 60 + t[4]) * 1000 }' "$times_file"
}
stage() {
  local name=$1 start=$SECONDS cpu status=0
  shift
  times > "$times_file"  # in this shell: a subshell's times are its own
  cpu=$(cpu_ms)
  "$@" || status=$?
  times > "$times_file"
  timings+=$(printf '%-32s %5d s %7d s' "$name" $((SECONDS - start)) $((($(cpu_ms) - cpu + 500) / 1000)))$'\n'
  return $status
}

build_sanitized() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_SANITIZE=ON \
    -DTROVEX_WINDOWS_BUILD="$win" >/dev/null &&
    cmake --build "$build" -j "$jobs"
}

# The Windows program (trovex.exe, on the wxMSW the setup built), its
# libraries and the tests that need neither host tools nor a machine
# description, cross-built for 64-bit Windows with mingw-w64; the ctest run
# below takes their tests too and runs them under wine64 (label "wine", names
# "wine.*"), and starts trovex.exe under Wine (WindowsProgram*).
build_windows() {
  cmake -S "$root" -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null &&
    cmake --build "$win" -j "$jobs"
}

# The engine's threads once more under ThreadSanitizer (its own build: the
# sanitizers cannot be combined): the engine's test programs only (target
# engine_tests), which there leave out the fault matrix, whose short transfer
# time-outs are for a normal build's speed (tests/engine/CMakeLists.txt).
build_tsan() {
  cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_TSAN=ON -DTROVEX_UI=OFF >/dev/null &&
    cmake --build "$tsan" -j "$jobs" --target engine_tests
}
test_tsan() {
  (cd "$tsan" && TSAN_OPTIONS=halt_on_error=1 ctest -L engine --output-on-failure --no-label-summary -j "$jobs" \
    > ctest-tsan.log 2>&1)
}

# Every test, the Windows build's under wine64 among them. The fuzz targets
# replay their committed corpora here (label "fuzz") with the same
# sanitizers; tools/fuzz builds them as libFuzzer programs for fuzzing.
test_all() {
  (cd "$build" && ctest --output-on-failure --no-label-summary -j "$jobs" 2>&1 | tee ctest.log)
}

stage "setup" env WINDOWS=1 "$root/tools/setup.sh"
stage "build: ASan+UBSan" build_sanitized
stage "build: Windows (mingw-w64)" build_windows
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
stage "build: ThreadSanitizer" build_tsan
stage "ctest: ThreadSanitizer, engine" test_tsan || { cat "$tsan/ctest-tsan.log"; status=1; }
grep -E '^[0-9]+% tests passed' "$tsan/ctest-tsan.log" | sed 's/^/ThreadSanitizer: /' || true
# One Wine server serves the build's prefix for the whole run. The build's
# wine-run keeps a server only half a minute past its last program: when the
# long window tests held every slot for longer, a test started as that server
# was going away ended at once without a word. The prefix's system processes
# are started here too, with no test's output for them to hold open.
start_wine_server() {
  [ -x "$win/wine-run" ] || return 0
  local prefix="$win/wine-prefix"
  mkdir -p "$prefix" &&
    WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w &&
    WINEPREFIX="$prefix" /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 &&
    "$win/wine-run" wineboot -u </dev/null >/dev/null 2>&1
}
stage "Wine server" start_wine_server || status=$?
stage "ctest: all" test_all || status=$?
# Wine's server of the build's prefix would outlive the tests: it is stopped.
WINEPREFIX="$win/wine-prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
# Where the time went, then ctest's summary line last, so a reader of the
# tail sees the verdict.
printf '\nTime by stage:\n%s' "$timings"
grep -E '^[0-9]+% tests passed' "$build/ctest.log" | tail -n 1
exit $status

#!/usr/bin/env bash
# Sets up and builds Trovex, then runs it on the built-in demo machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTROVEX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
echo "Trovex is built in $build."
echo "The windows and the engine's demo run are not built yet: the storage layer, image files and engine come first."

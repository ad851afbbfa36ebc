#!/usr/bin/env bash
# Compiles every translation unit of storage/, image/ and engine/ with
# mingw-w64 against the real Windows headers (platform/windows/include) and
# reports how many of them compile. Errors go to <out>/<folder>_<file>.log.
#   tools/mingw-compile.sh [out-folder] [jobs]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-mingw-check}
jobs=${2:-2}
cxx=${TROVEX_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
command -v "$cxx" >/dev/null || { echo "no $cxx: apt-get install g++-mingw-w64-x86-64-posix" >&2; exit 2; }
mkdir -p "$out"
rm -f "$out"/*.log
export root out cxx
# LZ4 and LZO come from Debian's source packages (tools/mingw-sources.sh);
# other include folders may be added through TROVEX_MINGW_INCLUDES (':').
sources_dir=$("$root/tools/mingw-sources.sh" "$out/debian-src") || exit 2
lz4=$(echo "$sources_dir" | grep '/lz4-')
lzo=$(echo "$sources_dir" | grep '/lzo2-')
export TROVEX_MINGW_INCLUDES="${lz4}lib:${lzo}include${TROVEX_MINGW_INCLUDES:+:$TROVEX_MINGW_INCLUDES}"
compile() {
  local src=$1 log
  log=$out/$(echo "${src%.cpp}" | tr / _).log
  local extra=()
  IFS=: read -ra dirs <<<"${TROVEX_MINGW_INCLUDES:-}"
  for d in "${dirs[@]}"; do [ -n "$d" ] && extra+=(-I"$d"); done
  if "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Wno-unused-parameter \
       -I"$root/platform/windows/include" -I"$root" "${extra[@]}" "$root/$src" >"$log" 2>&1; then
    rm -f "$log"
  else
    echo "FAIL $src"
  fi
}
export -f compile
cd "$root"
# The Windows build takes the system's cipher in place of OpenSSL's.
sources=$(ls storage/*.cpp image/*.cpp engine/*.cpp image/windows/*.cpp | grep -v '^image/cipher_aes_openssl\.cpp$')
total=$(echo "$sources" | wc -l)
failed=$(echo "$sources" | xargs -P "$jobs" -I{} bash -c 'compile {}' | sort)
[ -n "$failed" ] && echo "$failed"
bad=$(printf '%s' "$failed" | grep -c FAIL)
echo "mingw-w64: $((total - bad)) of $total translation units compile"
[ "$bad" -eq 0 ]

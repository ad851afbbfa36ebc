#!/usr/bin/env bash
# Fetches Debian's own source packages of LZ4 and LZO (Debian has no mingw
# builds of them) into a folder of the build tree, for the Windows build to
# compile with mingw-w64. Nothing comes from anywhere but Debian's archive;
# WINDOWS=1 tools/setup.sh adds its source index to apt's list.
#   tools/mingw-sources.sh <folder>     (prints the two source folders)
set -eu
out=${1:?folder}
mkdir -p "$out"
cd "$out"
for package in lz4 lzo2; do
  if ! ls -d "$package"-*/ >/dev/null 2>&1; then
    apt-get source -qq "$package" >"$package.log" 2>&1 || {
      cat "$package.log" >&2
      echo "apt-get source $package failed: WINDOWS=1 tools/setup.sh adds the source index apt needs" >&2
      exit 2
    }
  fi
done
ls -d "$out"/lz4-*/ "$out"/lzo2-*/

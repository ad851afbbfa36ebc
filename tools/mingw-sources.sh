#!/usr/bin/env bash
# Fetches Debian's own source packages of LZ4 and LZO (Debian has no mingw
# builds of them) into a folder of the build tree, for the Windows build to
# compile with mingw-w64. Nothing comes from anywhere but Debian's archive.
#   tools/mingw-sources.sh <folder>     (prints the two source folders)
set -eu
out=${1:?folder}
mkdir -p "$out"
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  [ "$(id -u)" = 0 ] || { echo "deb-src lines are needed in /etc/apt/sources.list.d (as root)" >&2; exit 2; }
  # The main archive's stanza of the system's own list, for sources.
  awk 'BEGIN { RS = ""; ORS = "\n" } NR == 1' /etc/apt/sources.list.d/debian.sources \
    | sed -e 's/^Types: deb$/Types: deb-src/' >/etc/apt/sources.list.d/trovex-src.sources
  apt-get update -qq
fi
cd "$out"
for package in lz4 lzo2; do
  ls -d "$package"-*/ >/dev/null 2>&1 || apt-get source -qq "$package" >/dev/null
done
ls -d "$out"/lz4-*/ "$out"/lzo2-*/

#!/usr/bin/env bash
# Installs what Trovex needs on Debian 12 (as root, or through sudo);
# BENCH=1 tools/setup.sh also installs tools/bench-packages.txt, WINDOWS=1
# tools/windows-packages.txt, the source index the Windows build needs and
# wxWidgets for Windows (tools/wxmsw.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packages=$(grep -v '^#' "$here/packages.txt" | tr '\n' ' ')
# BENCH=1 adds what only the benchmarks need (not part of CI).
if [ "${BENCH:-0}" = 1 ]; then
  packages="$packages $(grep -v '^#' "$here/bench-packages.txt" | tr '\n' ' ')"
fi
if [ "${WINDOWS:-0}" = 1 ]; then
  packages="$packages $(grep -v '^#' "$here/windows-packages.txt" | tr '\n' ' ')"
fi
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
# The Windows build compiles LZ4 and LZO from Debian's own source packages
# (tools/mingw-sources.sh), so apt needs the main archive's source index.
if [ "${WINDOWS:-0}" = 1 ] && ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    awk 'BEGIN { RS = ""; ORS = "\n" } NR == 1' /etc/apt/sources.list.d/debian.sources \
      | sed -e 's/^Types: deb$/Types: deb-src/' | $sudo_cmd tee /etc/apt/sources.list.d/trovex-src.sources >/dev/null
  else
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list | $sudo_cmd tee /etc/apt/sources.list.d/trovex-src.list >/dev/null
  fi
  $sudo_cmd apt-get update -qq
fi
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends $missing
fi
# The window tests switch the UI language through the system's locales; a
# fresh Debian has only C.UTF-8.
for name in en_US de_DE zh_CN zh_TW; do
  if ! locale -a 2>/dev/null | grep -qix "$name\.utf-\?8"; then
    $sudo_cmd localedef -i "$name" -c -f UTF-8 -A /usr/share/locale/locale.alias "$name.UTF-8"
  fi
done
# wxWidgets for Windows, built once per machine into a cache outside the clone
# (about 10 minutes on 4 cores the first time, nothing after).
if [ "${WINDOWS:-0}" = 1 ]; then
  "$here/wxmsw.sh" >/dev/null
fi

#!/usr/bin/env bash
# Builds wxWidgets for Windows (wxMSW, static, x86_64-w64-mingw32) from
# Debian's own source package, once per machine: the result lands in a cache
# folder outside the clone, named by the versions of every source and of the
# compiler, so CI and later builds reuse it. Debian's wxWidgets source has its
# bundled zlib, libpng and expat taken out: zlib comes from libz-mingw-w64-dev,
# libpng and expat are built here from their Debian source packages the same
# way. Nothing comes from anywhere but Debian's archive (WINDOWS=1
# tools/setup.sh installs the compilers and adds apt's source index).
#   tools/wxmsw.sh            builds what is missing, prints the folder
#   tools/wxmsw.sh --prefix   prints the folder only (built or not)
# Runs started together (a test run and a Windows build, two checkouts' CI)
# share the cache: a build holds a lock on the cache folder while it runs,
# and builds into a staging folder inside the cache that is renamed to the
# library folder only once complete, so a library folder that exists is
# whole and is never removed while in use.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
triple=x86_64-w64-mingw32
cache=${TROVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trovex}
# The library build's own revision: raised when the options below change.
revision=r1

source_version() {  # the version apt-get source would fetch
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}
package_version() {
  dpkg-query -W -f '${Version}' "$1" 2>/dev/null
}
wx_version=$(source_version wxwidgets3.2)
png_version=$(source_version libpng1.6)
expat_version=$(source_version expat)
zlib_version=$(package_version libz-mingw-w64-dev)
gcc_version=$(package_version g++-mingw-w64-x86-64-posix)
for v in "$wx_version" "$png_version" "$expat_version" "$zlib_version" "$gcc_version"; do
  if [ -z "$v" ]; then
    echo "wxmsw: a source index or package is missing: run WINDOWS=1 tools/setup.sh" >&2
    exit 2
  fi
done
prefix="$cache/wxmsw-wx${wx_version}_png${png_version}_expat${expat_version}_zlib${zlib_version}_gcc${gcc_version}_$revision"
prefix=${prefix//[:~]/_}
if [ "${1:-}" = --prefix ]; then
  echo "$prefix"
  exit 0
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# One build at a time: a second run waits, then finds the folder built.
mkdir -p "$cache"
exec 9>>"$cache/.wxmsw.lock"
if ! flock -n 9; then
  echo "wxmsw: another run is building the cache, waiting for it" >&2
  flock 9
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

jobs=${JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/wxmsw.XXXXXX")
# The libraries are built for their final folder and installed below the
# staging folder (DESTDIR), on the cache's own file system so the rename
# into place is one step.
stage=$(mktemp -d "$cache/.wxmsw-stage.XXXXXX")
dest="$stage$prefix"
trap 'rm -rf "$work" "$stage"' EXIT
mkdir -p "$dest"
log="$work/build.log"
step() {  # step NAME COMMAND...: runs quietly, shows the log's end on failure
  echo "wxmsw: $1" >&2
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "wxmsw: failed; the whole log was $log" >&2
    trap 'rm -rf "$stage"' EXIT
    exit 1
  fi
}

cd "$work"
step "fetching Debian's sources" apt-get source -qq wxwidgets3.2 libpng1.6 expat
wx_src=$(ls -d "$work"/wxwidgets3.2-*/)
png_src=$(ls -d "$work"/libpng1.6-*/)
expat_src=$(ls -d "$work"/expat-*/)

export CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib
# What the earlier steps installed is found in the staging folder.
export CPPFLAGS="-I$dest/include" LDFLAGS="-L$dest/lib" PKG_CONFIG_LIBDIR="$dest/lib/pkgconfig"
export PKG_CONFIG_SYSROOT_DIR="$stage"
export CFLAGS="-O2" CXXFLAGS="-O2"

# zlib: the mingw build Debian ships, copied in so the folder is whole.
mkdir -p "$dest/include" "$dest/lib"
cp /usr/$triple/include/zlib.h /usr/$triple/include/zconf.h "$dest/include/"
cp /usr/$triple/lib/libz.a "$dest/lib/"

# Debian's expat source is the project's tree, which has no configure script
# but a CMake build.
step "building expat" cmake -S "$expat_src/expat" -B "$work/expat-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
  -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=ON
# Debian's security patches test "#if XML_DTD == 1", as its own configure
# build defines it; the CMake build defines it empty.
sed -i -e 's/^#define XML_DTD$/#define XML_DTD 1/' -e 's/^#define XML_NS$/#define XML_NS 1/' \
  "$work/expat-build/expat_config.h"
step "building expat" env DESTDIR="$stage" cmake --build "$work/expat-build" -j "$jobs" --target install

cd "$png_src"
step "building libpng" ./configure --host=$triple --prefix="$prefix" --disable-shared --enable-static
step "building libpng" make -j "$jobs" install DESTDIR="$stage"

mkdir -p "$work/wx-build"
cd "$work/wx-build"
# What the program does not use is left out of the build.
step "configuring wxWidgets" "$wx_src/configure" --host=$triple --prefix="$prefix" --with-msw \
  --disable-shared --enable-unicode --disable-precomp-headers \
  --with-zlib=sys --with-libpng=sys --with-expat=sys \
  --without-libjpeg --without-libtiff --without-liblzma --without-opengl --without-regex \
  --disable-webview --disable-mediactrl --disable-stc --disable-richtext --disable-propgrid \
  --disable-ribbon --disable-xrc --disable-sockets --disable-protocols --disable-url \
  --disable-fs_inet --disable-webrequest --disable-svg
step "building wxWidgets ($jobs jobs)" make -j "$jobs"
step "installing wxWidgets" make install DESTDIR="$stage"
# The flags above named the staging folder: text files that kept them
# (wx-config, libtool and pkg-config files) name the final folder instead.
grep -rlIF -- "$stage" "$dest" | while IFS= read -r file; do
  sed -i "s|$stage||g" "$file"
done
touch "$dest/.complete"
# A folder of an older, interrupted run of this script goes first; the
# complete one then takes its name at once.
rm -rf "$prefix"
mv -T "$dest" "$prefix"
echo "$prefix"

#!/usr/bin/env bash
# Static liblzma and libzstd for the Windows build of discwright, cross-compiled with mingw-w64 from Debian's own
# source packages, plus a header-only fmt package made from Debian's libfmt-dev headers. Everything lands in one
# prefix (QOR_MINGW_PREFIX, default build-win-deps/ in the source tree) that cmake/mingw-w64.cmake searches.
# Each library is built once per source version; a second run only checks the stamps.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
prefix=${QOR_MINGW_PREFIX:-$root/build-win-deps}
host=x86_64-w64-mingw32
cc=$host-gcc-posix
ar=$host-ar
ranlib=$host-ranlib
jobs=$(nproc)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

if ! command -v "$cc" >/dev/null 2>&1; then
  echo "50-mingw-libs: $cc is missing (scripts/packages.txt installs it); skipping the Windows libraries" >&2
  exit 0
fi

mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$prefix/lib/cmake/fmt" "$prefix/src"
: >"$prefix/src/build.log"

# fmt in header-only mode: the same headers as the Linux build, compiled into each user.
fmt_version=$(dpkg-query -W -f='${Version}' libfmt-dev)
if [ "$(cat "$prefix/.fmt" 2>/dev/null)" != "$fmt_version" ]; then
  rm -rf "$prefix/include/fmt"
  cp -r /usr/include/fmt "$prefix/include/fmt"
  cat >"$prefix/lib/cmake/fmt/fmt-config.cmake" <<'CMAKE'
# fmt as a header-only library for the cross build (the headers of Debian's libfmt-dev).
if(NOT TARGET fmt::fmt)
  get_filename_component(_fmt_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_fmt_prefix}/include"
                                             INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
  add_library(fmt::fmt-header-only ALIAS fmt::fmt)
  unset(_fmt_prefix)
endif()
set(fmt_FOUND TRUE)
CMAKE
  echo "$fmt_version" >"$prefix/.fmt"
fi

# The source version of an installed binary package: the libraries match what the Linux build links.
source_version() { dpkg-query -W -f='${source:Version}' "$1"; }
lzma_version=$(source_version liblzma-dev)
zstd_version=$(source_version libzstd-dev)
if [ "$(cat "$prefix/.xz-utils" 2>/dev/null)" = "$lzma_version" ] &&
   [ "$(cat "$prefix/.zstd" 2>/dev/null)" = "$zstd_version" ]; then
  exit 0
fi

# apt-get source needs a deb-src entry; add one mirroring the configured Debian sources.
if ! apt-cache showsrc xz-utils 2>/dev/null | grep -q '^Package:'; then
  echo "== 50-mingw-libs: adding Debian source entries"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      as_root tee /etc/apt/sources.list.d/qor-deb-src.sources >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      as_root tee /etc/apt/sources.list.d/qor-deb-src.list >/dev/null
  fi
  as_root apt-get update -qq
fi

# Fetches and unpacks a source package into a fresh folder and prints that folder. The version that matches the
# installed binaries is preferred; when a mirror lacks it, the newest other version that can be fetched serves.
fetch_source() {
  local pkg=$1 wanted=$2 work v
  work="$prefix/src/$pkg"
  local versions
  versions=$(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -u | sort -r -V)
  for v in "$wanted" $versions; do
    rm -rf "$work"
    mkdir -p "$work"
    if (cd "$work" && apt-get source -q "$pkg=$v") >>"$prefix/src/build.log" 2>&1; then
      find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1
      return 0
    fi
  done
  echo "50-mingw-libs: cannot fetch the source of $pkg (see $prefix/src/build.log)" >&2
  return 1
}

if [ "$(cat "$prefix/.xz-utils" 2>/dev/null)" != "$lzma_version" ]; then
  echo "== 50-mingw-libs: building liblzma $lzma_version for $host"
  src=$(fetch_source xz-utils "$lzma_version")
  (cd "$src" && exec >>"$prefix/src/build.log" 2>&1 &&
     ./configure -q --host=$host CC="$cc" AR="$ar" RANLIB="$ranlib" --prefix="$prefix" \
       --enable-static --disable-shared --disable-threads --disable-xz --disable-xzdec --disable-lzmadec \
       --disable-lzmainfo --disable-lzma-links --disable-scripts --disable-doc --disable-nls &&
     make -s -j"$jobs" -C src/liblzma &&
     make -s -C src/liblzma install >/dev/null)
  # The prefix holds the static library only, so users must not expect DLL imports.
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DLZMA_API_STATIC/' "$prefix/lib/pkgconfig/liblzma.pc"
  rm -rf "$prefix/src/xz-utils"
  echo "$lzma_version" >"$prefix/.xz-utils"
fi

if [ "$(cat "$prefix/.zstd" 2>/dev/null)" != "$zstd_version" ]; then
  echo "== 50-mingw-libs: building libzstd $zstd_version for $host"
  src=$(fetch_source libzstd "$zstd_version")
  make -j"$jobs" -C "$src/lib" CC="$cc" AR="$ar" RANLIB="$ranlib" PREFIX="$prefix" \
    libzstd.a libzstd.pc >>"$prefix/src/build.log" 2>&1
  make -C "$src/lib" CC="$cc" AR="$ar" RANLIB="$ranlib" PREFIX="$prefix" \
    install-static install-includes install-pc >>"$prefix/src/build.log" 2>&1
  rm -rf "$prefix/src/libzstd"
  echo "$zstd_version" >"$prefix/.zstd"
fi

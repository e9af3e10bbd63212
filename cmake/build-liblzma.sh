#!/usr/bin/env bash
# Cross-builds the loader's static liblzma for i686 Windows from the xz-utils source under
# DEPS_DIR: the decoders only (raw LZMA1 is what the loader uses), no threads, small, no
# tools, no translations. Installs into DEPS_DIR/liblzma-i686 and does nothing when that
# install was made with the same options. Quiet on success; prints the log on failure.
set -euo pipefail
deps=${1:?usage: build-liblzma.sh DEPS_DIR}
deps=$(cd "$deps" && pwd -P)
host=i686-w64-mingw32

src=$(ls -d "$deps"/xz-utils-*/ 2>/dev/null | sort -V | tail -n 1)
src=${src%/}
if [ -z "$src" ] || [ ! -x "$src/configure" ]; then
  echo "build-liblzma: no xz-utils source with a configure script under $deps" >&2
  exit 1
fi

prefix="$deps/liblzma-i686"
build="$deps/liblzma-i686-build"
log="$deps/liblzma-i686.log"
stamp="$prefix/.options"

cflags="-Os -ffunction-sections -fdata-sections -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-tree-loop-distribute-patterns"
options=(
  --host=$host --prefix="$prefix"
  --enable-static --disable-shared --disable-threads --enable-small --disable-nls
  --disable-encoders --enable-decoders=lzma1,lzma2 --enable-checks=crc32
  --disable-microlzma --disable-lzip-decoder --disable-assembler
  --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links
  --disable-scripts --disable-doc --disable-dependency-tracking --disable-rpath
)
# The unpacked source's timestamps may make its generated files look stale; they are not.
no_autotools=(ACLOCAL=true AUTOCONF=true AUTOMAKE=true AUTOHEADER=true)
want="source=$(basename "$src") compiler=$($host-gcc -dumpfullversion 2>/dev/null || echo none)
cflags=$cflags
options=${options[*]}"

if [ -f "$prefix/lib/liblzma.a" ] && [ -f "$prefix/include/lzma.h" ] && [ -d "$prefix/include/lzma" ] &&
   [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

rm -rf "$build" "$prefix"
mkdir -p "$build"
if ! (
  cd "$build"
  "$src/configure" "${options[@]}" CFLAGS="$cflags"
  make -j "$(nproc)" -C src/liblzma "${no_autotools[@]}"
  make -C src/liblzma "${no_autotools[@]}" install-libLTLIBRARIES install-data
) >"$log" 2>&1; then
  cat "$log" >&2
  echo "build-liblzma: the build failed; log in $log" >&2
  exit 1
fi
rm -f "$prefix"/lib/*.la
rm -rf "$prefix/lib/pkgconfig"
printf '%s\n' "$want" >"$stamp"

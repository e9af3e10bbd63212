#!/usr/bin/env bash
# Cross-builds a static liblzma for i686 Windows from the xz-utils source under DEPS_DIR:
# the decoders only (raw LZMA1 is what the core uses), no threads, no tools, no
# translations. Two variants:
#   small  -Os with --enable-small, for the loader image, whose one small library decodes
#          in milliseconds and whose size counts;
#   fast   -O2 without --enable-small, for the standard runtime, which decodes the whole
#          archive while the user waits.
# Installs into DEPS_DIR/liblzma-i686-VARIANT and does nothing when that install was made
# with the same options. Quiet on success; prints the log on failure.
set -euo pipefail
deps=${1:?usage: build-liblzma.sh DEPS_DIR small|fast}
variant=${2:?usage: build-liblzma.sh DEPS_DIR small|fast}
deps=$(cd "$deps" && pwd -P)
host=i686-w64-mingw32
src="$deps/xz-utils-${QEL_XZ_VERSION:-5.8.1}"

if [ ! -x "$src/configure" ]; then
  echo "build-liblzma: no xz-utils source with a configure script at $src" >&2
  exit 1
fi

common_cflags="-ffunction-sections -fdata-sections -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-tree-loop-distribute-patterns"
case "$variant" in
  small) cflags="-Os $common_cflags"; size_option=--enable-small ;;
  fast) cflags="-O2 $common_cflags"; size_option=--disable-small ;;
  *) echo "build-liblzma: the variant is small or fast, not '$variant'" >&2; exit 1 ;;
esac

prefix="$deps/liblzma-i686-$variant"
build="$deps/liblzma-i686-$variant-build"
log="$deps/liblzma-i686-$variant.log"
stamp="$prefix/.options"

options=(
  --host=$host --prefix="$prefix"
  --enable-static --disable-shared --disable-threads "$size_option" --disable-nls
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
  make -j 4 -C src/liblzma "${no_autotools[@]}"
  make -C src/liblzma "${no_autotools[@]}" install-libLTLIBRARIES install-data
) >"$log" 2>&1; then
  cat "$log" >&2
  echo "build-liblzma: the build failed; log in $log" >&2
  exit 1
fi
rm -f "$prefix"/lib/*.la
rm -rf "$prefix/lib/pkgconfig"
printf '%s\n' "$want" >"$stamp"

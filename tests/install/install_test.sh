#!/bin/sh
# Installs the build into a fresh prefix, checks what lands there, then
# builds the consumer against that tree alone, through pkg-config and through
# find_package(fwconf), and runs both.
#
#   install_test.sh --cmake CMAKE --build DIR --source DIR --cc CC
#                   --version X.Y.Z [--cflags FLAGS] [--toolchain FILE]
#                   [--with-uci | --uci-libdir DIR] [-- EMULATOR...]
#
# --with-uci: the bundled libuci is installed too. --uci-libdir: libuci stays
# outside the prefix, as on firmware, and DIR is where it lives.
set -eu

cmake= build= source= cc= cflags= toolchain= version= with_uci=0 uci_libdir=
while [ "$#" -gt 0 ]; do
  case $1 in
  --cmake) cmake=$2; shift 2 ;;
  --build) build=$2; shift 2 ;;
  --source) source=$2; shift 2 ;;
  --cc) cc=$2; shift 2 ;;
  --cflags) cflags=$2; shift 2 ;;
  --toolchain) toolchain=$2; shift 2 ;;
  --version) version=$2; shift 2 ;;
  --with-uci) with_uci=1; shift ;;
  --uci-libdir) uci_libdir=$2; shift 2 ;;
  --) shift; break ;;
  *) echo "install_test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
# What is left is the emulator that runs the consumer, if any.

fail() { echo "install test: $*" >&2; exit 1; }
command -v pkg-config > /dev/null || fail "pkg-config is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/fwconf-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset DESTDIR
"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# The layout a dependant relies on.
pc=$(find "$prefix" -name fwconf.pc -path '*/pkgconfig/*')
[ -n "$pc" ] || fail "no fwconf.pc installed"
libdir=$(dirname "$(dirname "$pc")")
major=${version%%.*}
[ -f "$prefix/include/fwconf.h" ] || fail "no include/fwconf.h"
[ -f "$libdir/libfwconf.so.$version" ] && [ ! -L "$libdir/libfwconf.so.$version" ] ||
  fail "no libfwconf.so.$version in $libdir"
[ "$(readlink "$libdir/libfwconf.so.$major")" = "libfwconf.so.$version" ] ||
  fail "libfwconf.so.$major does not link to libfwconf.so.$version"
[ "$(readlink "$libdir/libfwconf.so")" = "libfwconf.so.$major" ] ||
  fail "libfwconf.so does not link to libfwconf.so.$major"
for f in fwconfConfig.cmake fwconfConfigVersion.cmake; do
  [ -f "$libdir/cmake/fwconf/$f" ] || fail "no $f in $libdir/cmake/fwconf"
done
if [ "$with_uci" = 1 ]; then
  [ -f "$prefix/include/uci.h" ] && [ -e "$libdir/libuci.so" ] ||
    fail "FWCONF_INSTALL_UCI=ON but libuci.so or uci.h is missing"
  uci_libdir=$libdir
elif [ -e "$libdir/libuci.so" ] || [ -e "$prefix/include/uci.h" ]; then
  fail "the bundled libuci was installed without FWCONF_INSTALL_UCI"
fi

# Linked and run as on a system that keeps these libraries in its own library
# path: the linker is told where libfwconf.so's libuci is, the loader finds
# both through LD_LIBRARY_PATH.
rpath_link="-Wl,-rpath-link,$uci_libdir"
run() { LD_LIBRARY_PATH="$libdir:$uci_libdir" "$@"; }

# pkg-config, looking at the installed tree only.
PKG_CONFIG_LIBDIR=$libdir/pkgconfig
PKG_CONFIG_PATH=
export PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
[ "$(pkg-config --modversion fwconf)" = "$version" ] || fail "fwconf.pc has the wrong version"
# shellcheck disable=SC2046,SC2086 # flag lists split on purpose
$cc $cflags -std=c99 -Wall -Wextra -Werror "$source/consumer/consumer.c" \
  $(pkg-config --cflags --libs fwconf) $rpath_link -o "$work/consumer-pc" ||
  fail "the pkg-config build of the consumer failed"
run "$@" "$work/consumer-pc" || fail "the consumer built with pkg-config failed"

# find_package(fwconf), with the build's compiler. A toolchain may confine
# package searches to its sysroot (the musl one does): the package directory
# is then named as a firmware build names its staging tree's.
if ! "$cmake" -S "$source/consumer" -B "$work/consumer-cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$rpath_link" ${toolchain:+"-DCMAKE_TOOLCHAIN_FILE=$toolchain"} \
    ${toolchain:+"-Dfwconf_DIR=$libdir/cmake/fwconf"} \
    > "$work/consumer.log" 2>&1 ||
   ! "$cmake" --build "$work/consumer-cmake" >> "$work/consumer.log" 2>&1; then
  cat "$work/consumer.log" >&2
  fail "the find_package build of the consumer failed"
fi
run "$@" "$work/consumer-cmake/consumer" || fail "the consumer built with find_package failed"
echo "install test: installed tree complete; both consumer builds link and run"

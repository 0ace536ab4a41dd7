#!/bin/sh
# Installs the build into a fresh prefix, checks what lands there, then
# builds the consumer against that tree alone, through pkg-config and through
# find_package(fwconf), and runs both.
#
#   install_test.sh --cmake CMAKE --build DIR --source DIR --cc CC
#                   --version X.Y.Z [--cflags FLAGS] [--toolchain FILE]
#                   [--uci-libdir DIR] [-- EMULATOR...]
#
# --uci-libdir: libfwconf was built against a system libuci, which stays
# outside the prefix, as on firmware, and DIR is where it lives. Without it
# the libuci layer is inside libfwconf.so. Either way nothing named libuci
# may be installed.
# The consumers are built with the README's commands, nothing added.
set -eu

cmake= build= source= cc= cflags= toolchain= version= uci_libdir=
while [ "$#" -gt 0 ]; do
  case $1 in
  --cmake) cmake=$2; shift 2 ;;
  --build) build=$2; shift 2 ;;
  --source) source=$2; shift 2 ;;
  --cc) cc=$2; shift 2 ;;
  --cflags) cflags=$2; shift 2 ;;
  --toolchain) toolchain=$2; shift 2 ;;
  --version) version=$2; shift 2 ;;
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
[ -f "$prefix/include/fwconf_version.h" ] || fail "no include/fwconf_version.h"
[ -x "$prefix/bin/fwconf" ] || fail "no bin/fwconf"
[ -f "$prefix/share/man/man1/fwconf.1" ] || fail "no share/man/man1/fwconf.1"
[ -f "$prefix/share/man/man3/fwconf.3" ] || fail "no share/man/man3/fwconf.3"
[ -x "$prefix/libexec/fwconf-recover" ] || fail "no libexec/fwconf-recover"
[ -f "$libdir/libfwconf.so.$version" ] && [ ! -L "$libdir/libfwconf.so.$version" ] ||
  fail "no libfwconf.so.$version in $libdir"
[ "$(readlink "$libdir/libfwconf.so.$major")" = "libfwconf.so.$version" ] ||
  fail "libfwconf.so.$major does not link to libfwconf.so.$version"
[ "$(readlink "$libdir/libfwconf.so")" = "libfwconf.so.$major" ] ||
  fail "libfwconf.so does not link to libfwconf.so.$major"
for f in fwconfConfig.cmake fwconfConfigVersion.cmake; do
  [ -f "$libdir/cmake/fwconf/$f" ] || fail "no $f in $libdir/cmake/fwconf"
done
uci_files=$(find "$prefix" -name '*uci*' ! -name '*fwconf*')
[ -z "$uci_files" ] || fail "libuci files were installed: $uci_files"
if [ -z "$uci_libdir" ]; then
  grep -q -- '-luci' "$pc" && fail "fwconf.pc names -luci though libuci is inside libfwconf"
fi

# From here on, the README's commands as written: PKG_CONFIG_PATH or
# CMAKE_PREFIX_PATH name the prefix, LD_LIBRARY_PATH its library directory.
# Only the compiler is the build's own, with the sanitizer flags a sanitizer
# build's libraries need. When libuci is not in the prefix, it lives where the
# system keeps it: a -L for the compiler and FWCONF_UCI_LIBRARY for the
# package stand for that (a cross compiler ignores LIBRARY_PATH, and a
# toolchain that confines searches to its sysroot re-roots CMAKE_LIBRARY_PATH).
uci_ldflags=
system_uci=
if [ -n "$uci_libdir" ]; then
  uci_ldflags="-L$uci_libdir"
  system_uci=$uci_libdir/libuci.so
fi
run() { LD_LIBRARY_PATH="$libdir${uci_libdir:+:$uci_libdir}" "$@"; }

# The tool, installed with the library, finds it through its run path, with
# no LD_LIBRARY_PATH naming the prefix (a system libuci is where the system
# keeps it); moved to another prefix with the library, it still starts.
uci_run() { LD_LIBRARY_PATH="$uci_libdir" "$@"; }
[ -n "$uci_libdir" ] || uci_run() { env -u LD_LIBRARY_PATH "$@"; }
[ "$(uci_run "$@" "$prefix/bin/fwconf" version)" = "$version" ] ||
  fail "the installed fwconf does not start from $prefix or does not print the version $version"
mv "$prefix" "$work/moved"
[ "$(uci_run "$@" "$work/moved/bin/fwconf" version)" = "$version" ] ||
  fail "the installed fwconf does not start after its prefix moved"
mv "$work/moved" "$prefix"
# The recovery run at boot, with the library: a directory with nothing to
# finish is 0.
mkdir "$work/config"
uci_run "$@" "$prefix/libexec/fwconf-recover" "$work/config" ||
  fail "the installed fwconf-recover does not start or fails on an empty directory"

# cc app.c $(pkg-config --cflags --libs fwconf) -o app
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
[ "$(pkg-config --modversion fwconf)" = "$version" ] || fail "fwconf.pc has the wrong version"
# shellcheck disable=SC2046,SC2086 # flag lists split on purpose
$cc $cflags "$source/consumer/consumer.c" $(pkg-config --cflags --libs fwconf) $uci_ldflags \
  -o "$work/consumer-pc" || fail "the pkg-config build of the consumer failed"
run "$@" "$work/consumer-pc" || fail "the consumer built with pkg-config failed"

# find_package(fwconf) with CMAKE_PREFIX_PATH, and the build's compiler. A
# toolchain may confine package searches to its sysroot (the musl one does):
# the package directory is then named as a firmware build names its staging
# tree's.
if ! "$cmake" -S "$source/consumer" -B "$work/consumer-cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
    ${toolchain:+"-DCMAKE_TOOLCHAIN_FILE=$toolchain"} \
    ${toolchain:+"-Dfwconf_DIR=$libdir/cmake/fwconf"} \
    ${system_uci:+"-DFWCONF_UCI_LIBRARY=$system_uci"} > "$work/consumer.log" 2>&1 ||
   ! "$cmake" --build "$work/consumer-cmake" >> "$work/consumer.log" 2>&1; then
  cat "$work/consumer.log" >&2
  fail "the find_package build of the consumer failed"
fi
run "$@" "$work/consumer-cmake/consumer" || fail "the consumer built with find_package failed"
echo "install test: installed tree complete; both consumer builds link and run"

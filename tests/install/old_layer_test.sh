#!/bin/sh
# An install of our libuci layer as libuci.so with its uci.h, as earlier
# builds of this tree left in /usr/local, is never taken for a system
# libuci: FWCONF_UCI=auto uses the layer inside libfwconf (and so keeps the
# layer's tests and the conformance cases), FWCONF_UCI=system fails.
#
#   old_layer_test.sh CMAKE SOURCE_DIR SHARED_LIBRARY
#
# SHARED_LIBRARY stands in for the old libuci.so (only its name matters to
# the search).
set -eu
cmake=$1 source=$2 lib=$3
fail() { echo "old layer test: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/fwconf-old-layer.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/prefix/include" "$work/prefix/lib"
cp "$source/uci/include/uci.h" "$work/prefix/include/"
cp "$lib" "$work/prefix/lib/libuci.so"

configure() { # MODE
  "$cmake" -S "$source" -B "$work/build-$1" -DFWCONF_UCI="$1" -DFWCONF_TESTS=ON \
           -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/$1.log" 2>&1
}
configure auto || { cat "$work/auto.log" >&2; fail "FWCONF_UCI=auto failed to configure"; }
grep -q "using the bundled libuci" "$work/auto.log" ||
  { cat "$work/auto.log" >&2; fail "FWCONF_UCI=auto took the old layer for a system libuci"; }
grep -q "fwconf's own libuci layer from an earlier install" "$work/auto.log" ||
  fail "FWCONF_UCI=auto did not say why it passed over $work/prefix"
# The suite is whole: the layer's tests and the conformance cases are there.
tests=$(cd "$work/build-auto" && ctest -N | sed -n 's/^Total Tests: //p')
for t in uci_parse_test uci_conformance.; do
  (cd "$work/build-auto" && ctest -N) | grep -q " $t" || fail "no $t test in the suite"
done
if configure system; then
  fail "FWCONF_UCI=system took the old layer for a system libuci"
fi
grep -q "fwconf's own layer" "$work/system.log" ||
  { cat "$work/system.log" >&2; fail "FWCONF_UCI=system failed without naming the old layer"; }
echo "old layer test: passed over the old layer; the suite has $tests tests"

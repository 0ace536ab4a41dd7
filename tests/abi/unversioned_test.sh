#!/bin/sh
# A program linked against libfwconf.so.1 without symbol versions runs
# against the versioned library of the same soname.
#
#   unversioned_test.sh READELF PROGRAM UNVERSIONED_LIB VERSIONED_LIB [RUNNER...]
set -eu
readelf=$1 prog=$2 unversioned=$3 versioned=$4
shift 4
fail() { echo "unversioned test: $*" >&2; exit 1; }

"$readelf" -V "$unversioned" | grep -q FWCONF_ && fail "$unversioned has symbol versions"
"$readelf" -V "$versioned" | grep -q 'FWCONF_1\.0' || fail "$versioned has no FWCONF_1.0 node"
"$readelf" --dyn-syms -W "$prog" | grep -q '@FWCONF_' &&
  fail "$prog asks for versioned symbols"
"$readelf" -d "$prog" | grep -q 'NEEDED.*\[libfwconf\.so\.1\]' || fail "$prog does not need libfwconf.so.1"
# Its run path names the versioned library's directory, not the one it was
# linked against.
dir=$(dirname "$versioned")
"$readelf" -d "$prog" | grep -E 'R(UN)?PATH' | grep -q "\[$dir[]:]" ||
  fail "$prog's run path does not name $dir"
"$readelf" -d "$prog" | grep -E 'R(UN)?PATH' | grep -q "$(dirname "$unversioned")" &&
  fail "$prog's run path names the unversioned library's directory"
"$@" ${FWCONF_EMULATOR:+"$FWCONF_EMULATOR"} "$prog" || fail "$prog failed against $versioned"
echo "unversioned test: a program linked without symbol versions runs against $versioned"

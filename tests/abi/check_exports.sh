#!/bin/sh
# Compares the dynamic symbols that a shared library defines with what it
# should export:
#   check_exports.sh NM LIBRARY --list FILE     exactly the names in FILE
#   check_exports.sh NM LIBRARY --prefix TEXT   only names beginning with TEXT
# FILE holds one name a line; lines starting with # are comments.
set -eu
nm=$1 lib=$2 mode=$3 arg=$4
tmp=${TMPDIR:-/tmp}/check-exports.$$
trap 'rm -f "$tmp".*' EXIT

# Third field of "VALUE TYPE NAME", less any symbol version. Not ours: _init
# and _fini, which musl's crti.o defines with default visibility in every
# shared library, and AddressSanitizer's __odr_asan.NAME beside each
# exported object.
"$nm" -D --defined-only "$lib" |
  awk 'NF >= 3 { sub(/@.*/, "", $3) }
       NF >= 3 && $3 != "_init" && $3 != "_fini" && $3 !~ /^__odr_asan\./ { print $3 }' |
  LC_ALL=C sort -u > "$tmp.have"
if [ ! -s "$tmp.have" ]; then
  echo "$lib: no defined dynamic symbols" >&2
  exit 1
fi

case $mode in
--list)
  grep -v '^#' "$arg" | grep -v '^[[:space:]]*$' | LC_ALL=C sort -u > "$tmp.want"
  if ! cmp -s "$tmp.want" "$tmp.have"; then
    echo "$lib: exported symbols differ from $arg" >&2
    LC_ALL=C comm -23 "$tmp.want" "$tmp.have" | sed 's/^/  missing: /' >&2
    LC_ALL=C comm -13 "$tmp.want" "$tmp.have" | sed 's/^/  extra:   /' >&2
    exit 1
  fi
  ;;
--prefix)
  if grep -v "^$arg" "$tmp.have" > "$tmp.bad"; then
    echo "$lib: exports names not beginning with $arg:" >&2
    sed 's/^/  /' "$tmp.bad" >&2
    exit 1
  fi
  ;;
*)
  echo "usage: check_exports.sh NM LIBRARY --list FILE | --prefix TEXT" >&2
  exit 2
  ;;
esac
echo "$lib: $(wc -l < "$tmp.have") exported symbols, as intended"

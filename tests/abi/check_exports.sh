#!/bin/sh
# Compares the dynamic symbols that a shared library defines with what it
# should export:
#   check_exports.sh NM LIBRARY --list FILE     exactly the names in FILE
#   check_exports.sh NM LIBRARY --versions FILE exactly the names in FILE,
#                                               each in its version node
#   check_exports.sh NM LIBRARY --prefix TEXT   only names beginning with TEXT
# FILE holds one name a line; lines starting with # are comments, and one
# of the form "# FWCONF_X.Y: ..." opens the version node of the names after
# it (as the build's version script has them).
set -eu
nm=$1 lib=$2 mode=$3 arg=$4
tmp=${TMPDIR:-/tmp}/check-exports.$$
trap 'rm -f "$tmp".*' EXIT

# Third field of "VALUE TYPE NAME[@@VERSION]", its version dropped unless
# --versions. The nodes themselves are absolute symbols named after the node,
# and only ever the ones FILE names (--versions compares them too). Not ours: _init
# and _fini, which musl's crti.o defines with default visibility in every
# shared library, and AddressSanitizer's __odr_asan.NAME beside each
# exported object.
versions=0
[ "$mode" = --versions ] && versions=1
"$nm" -D --defined-only "$lib" |
  awk -v versions=$versions '
       NF >= 3 && versions == 0 { sub(/@.*/, "", $3) }
       NF >= 3 && $2 == "A" && $3 ~ /^FWCONF_[0-9.]+(@@FWCONF_[0-9.]+)?$/ {
         sub(/@.*/, "", $3); if (versions) print "node " $3; next }
       NF >= 3 { name = $3; sub(/@.*/, "", name) }
       NF >= 3 && name != "_init" && name != "_fini" && name !~ /^__odr_asan\./ { print $3 }' |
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
--versions)
  awk '/^# *FWCONF_[0-9.]+:/ { node = $0; sub(/^# */, "", node); sub(/:.*/, "", node)
                               print "node " node; next }
       /^#/ || /^[[:space:]]*$/ { next }
       { if (node == "") { print "no version node before " $0 > "/dev/stderr"; exit 1 }
         print $1 "@@" node }' "$arg" | LC_ALL=C sort -u > "$tmp.want"
  if ! cmp -s "$tmp.want" "$tmp.have"; then
    echo "$lib: exported symbols or their versions differ from $arg" >&2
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
  echo "usage: check_exports.sh NM LIBRARY --list FILE | --versions FILE | --prefix TEXT" >&2
  exit 2
  ;;
esac
echo "$lib: $(wc -l < "$tmp.have") exported symbols, as intended"

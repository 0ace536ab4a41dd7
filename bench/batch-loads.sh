#!/bin/sh
# A `fwconf batch` of 20 lines on a package of 10,000 sections: how often the
# package file is opened (strace -f -e trace=openat,open) and how long the
# batch takes (least of REPS runs without strace).
#
#   batch-loads.sh SANDBOX FWCONF [REPS [SECTIONS]]
#
# Runs itself inside SANDBOX (fwconf-sandbox) so that /etc/config is private;
# FWCONF's build directory (the parent of its own) stays visible there.
set -eu
if [ "${BATCH_LOADS_INSIDE:-}" != 1 ]; then
  [ $# -ge 2 ] || { echo "usage: $0 SANDBOX FWCONF [REPS [SECTIONS]]" >&2; exit 2; }
  self=$(readlink -f "$0")
  fw=$(readlink -f "$2")
  BATCH_LOADS_INSIDE=1 exec "$1" --keep "$(dirname "$self")" --keep "$(dirname "$(dirname "$fw")")" \
    -- sh "$self" "$1" "$fw" "${3:-5}" "${4:-10000}"
fi
fw=$2 reps=$3 sections=$4
work=/tmp/batch-loads
mkdir -p $work
# The package: SECTIONS interfaces, the first one "lan".
awk -v n="$sections" 'BEGIN {
  print "config interface '\''lan'\''"; print "\toption proto '\''static'\''"
  for (i = 1; i < n; i++) { printf "\nconfig interface '\''if%d'\''\n\toption proto '\''dhcp'\''\n", i }
}' > $work/network
i=0
: > $work/lines
while [ $i -lt 20 ]; do
  echo "set network lan opt$i value$i" >> $work/lines
  i=$((i + 1))
done
cp $work/network /etc/config/network
opens=$(strace -f -e trace=openat,open -o $work/trace "$fw" batch < $work/lines && \
  grep -c '[/"]network"' $work/trace || true)
best=
r=0
while [ $r -lt "$reps" ]; do
  cp $work/network /etc/config/network
  t0=$(date +%s.%N)
  "$fw" batch < $work/lines
  t1=$(date +%s.%N)
  grep -q "option opt19 'value19'" /etc/config/network || { echo "$0: the batch did not write" >&2; exit 1; }
  t=$(echo "$t1 - $t0" | bc)
  if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  r=$((r + 1))
done
echo "batch of 20 lines, $sections sections: $opens opens of the package file, ${best}s"

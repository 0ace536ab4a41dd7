#!/bin/sh
# What a script setting 20 options of one package costs the flash, three
# ways, measured in one run on the same ext4 loop mount at /etc/config:
#   - one `fwconf batch` of the 20 lines,
#   - one `fwconf set` of the first (the baseline of a single change), and
#     20 `fwconf set`,
#   - 20 `uci set` and one `uci commit` with the uci command given;
# twice: 20 options the package holds get new values (its size stays), and
# 20 options it lacks are added (the batch's file is then the larger one).
# For each: bytes passed to write(2) for files on /etc/config, renames and
# fsyncs there (strace -f -y), device writes (the file system's
# lifetime_write_kbytes around the run and a sync), and wall time (least
# and most of REPS runs without strace).
#
#   batch-flash.sh SANDBOX FWCONF UCI [REPS [FWCONF_SYSTEM]]
#
# FWCONF_SYSTEM, when given, is the tool built against the real libuci:
# its rows are measured beside FWCONF's. Runs itself inside SANDBOX
# (fwconf-sandbox: private /tmp, /run and /etc/config), as root: it makes
# an ext4 image on the sandbox's /tmp, attaches it to a loop device and
# mounts it on the private /etc/config. The uci command runs with
# -c /etc/config -t /tmp/.uci, the directories fwconf's library uses.
set -eu

# The ways, on the lines in $WORK/lines; $FW is the tool of the row.
way_batch() { "$FW" batch < $WORK/lines; }
way_single() { "$FW" set network lan opt0 value0; } # the first line
way_sets() {
  while read -r _ p s o v; do "$FW" set "$p" "$s" "$o" "$v"; done < $WORK/lines
}
way_uci() {
  while read -r _ p s o v; do "$UCI" -c /etc/config -t /tmp/.uci set "$p.$s.$o=$v"; done \
    < $WORK/lines
  "$UCI" -c /etc/config -t /tmp/.uci commit network
}

if [ "${1:-}" = --way ]; then
  way_$2
  exit
fi

if [ "${BATCH_FLASH_INSIDE:-}" != 1 ]; then
  [ $# -ge 3 ] || { echo "usage: $0 SANDBOX FWCONF UCI [REPS [FWCONF_SYSTEM]]" >&2; exit 2; }
  [ "$(id -u)" = 0 ] || { echo "$0: needs root (a loop mount)" >&2; exit 2; }
  self=$(readlink -f "$0")
  fw=$(readlink -f "$2")
  uci=$(readlink -f "$3")
  fw_system=${5:+$(readlink -f "$5")}
  BATCH_FLASH_INSIDE=1 exec "$1" --keep "$(dirname "$self")" --keep "$(dirname "$fw")" \
    --keep "$(dirname "$(dirname "$uci")")" -- sh "$self" "$1" "$fw" "$uci" "${4:-5}" \
    "$fw_system"
fi

fw=$2 uci=$3 reps=$4 fw_system=${5:-}
work=/tmp/batch-flash
export UCI="$uci" WORK="$work"
self=$(readlink -f "$0")
mkdir -p $work
img=$work/flash.img
dd if=/dev/zero of=$img bs=1M count=32 status=none
mkfs.ext4 -q -F $img
loop=$(losetup -f --show $img)
trap 'umount /etc/config 2>/dev/null || true; losetup -d $loop' EXIT
mount -t ext4 $loop /etc/config
stat_kb=/sys/fs/ext4/$(basename $loop)/lifetime_write_kbytes

# A package of 4 sections; for the "change" runs its lan section already
# holds the 20 options. The same file for every run of a kind.
printf '%s\n' \
  "config interface 'loopback'" "	option ifname 'lo'" "	option proto 'static'" \
  "	option ipaddr '127.0.0.1'" "	option netmask '255.0.0.0'" "" \
  "config globals 'globals'" "	option ula_prefix 'fd12:3456:789a::/48'" "" \
  "config interface 'lan'" "	option type 'bridge'" "	option ifname 'eth0.1'" \
  "	option proto 'static'" "	option ipaddr '192.168.1.1'" \
  "	option netmask '255.255.255.0'" "	option ip6assign '60'" > $work/base
wan=$(printf '%s\n' "" "config interface 'wan'" "	option ifname 'eth0.2'" \
  "	option proto 'dhcp'")
: > $work/lines
cp $work/base $work/change
i=0
while [ $i -lt 20 ]; do
  echo "set network lan opt$i value$i" >> $work/lines
  printf '\toption opt%d '\''old%d'\''\n' $i $i >> $work/change
  i=$((i + 1))
done
{ cat $work/base; echo "$wan"; } > $work/add
echo "$wan" >> $work/change

fresh() {
  rm -rf /tmp/.uci /etc/config/.[!.]* /etc/config/network
  cp $work/$kind /etc/config/network
  sync
}

now_ns() { date +%s%N; }

# Sums of the strace log: bytes written to, renames and fsyncs on /etc/config.
counts() {
  awk '
    /write\(/ && /<\/etc\/config/ { n = $NF; if (n ~ /^[0-9]+$/) bytes += n }
    /rename(at2?)?\(/ && /\/etc\/config/ && $NF == 0 { renames++ }
    /f(data)?sync\(/ && /<\/etc\/config/ { fsyncs++ }
    END { printf "%d %d %d\n", bytes, renames, fsyncs }' "$1"
}

echo "| options | work | bytes written to /etc/config | renames | fsyncs | device writes (ext4) | wall time |"
echo "|---|---|---|---|---|---|---|"
rows="batch:$fw single:$fw sets:$fw uci:"
[ -z "$fw_system" ] || rows="$rows batch:$fw_system single:$fw_system sets:$fw_system"
for kind in change add; do
  for row in $rows; do
    way=${row%%:*}
    export FW="${row#*:}"
    lib=''
    [ "$FW" != "$fw_system" ] || lib=' (real libuci)'
    case $way in
    batch) name="fwconf$lib batch, 20 lines" ;;
    single) name="fwconf$lib set, 1 option" ;;
    sets) name="fwconf$lib set x20" ;;
    uci) name="uci set x20 + uci commit" ;;
    esac
    fresh
    strace -f -qq -s 0 -y -e trace=write,rename,renameat,renameat2,fsync,fdatasync \
      -o $work/trace sh "$self" --way $way >/dev/null
    set -- $(counts $work/trace)
    bytes=$1 renames=$2 fsyncs=$3
    grep -q "option opt0 'value0'" /etc/config/network || echo "$name: not written" >&2
    kb_min='' kb_max='' ms_min='' ms_max=''
    r=0
    while [ $r -lt "$reps" ]; do
      fresh
      before=$(cat $stat_kb)
      t0=$(now_ns)
      sh "$self" --way $way > /dev/null
      t1=$(now_ns)
      sync
      kb=$(( $(cat $stat_kb) - before ))
      ms=$(( (t1 - t0) / 1000000 ))
      [ -z "$kb_min" ] || [ $kb -lt $kb_min ] && kb_min=$kb
      [ -z "$kb_max" ] || [ $kb -gt $kb_max ] && kb_max=$kb
      [ -z "$ms_min" ] || [ $ms -lt $ms_min ] && ms_min=$ms
      [ -z "$ms_max" ] || [ $ms -gt $ms_max ] && ms_max=$ms
      r=$((r + 1))
    done
    kb_text="$kb_min KiB"
    [ "$kb_min" = "$kb_max" ] || kb_text="$kb_min-$kb_max KiB"
    echo "| $kind | $name | $bytes B | $renames | $fsyncs | $kb_text | $ms_min-$ms_max ms |"
  done
done

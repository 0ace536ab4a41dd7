#!/bin/sh
# transaction.sh [--build DIR] [--ext4] [RUNS]
# What one transaction over three packages costs beside the same changes
# made package by package: one option set in each of network, dhcp and
# firewall (network.lan.mtu, dhcp.lan.start, firewall.lan.input), on
# packages of 0.6, 0.8 and 2.4 KB, in the sandbox, five ways:
#   - set_uci_config_transaction over the three (bench/transaction_probe);
#   - three set_uci_config_option_values, one a package (the same probe);
#   - one `fwconf batch` of the three lines (one transaction);
#   - three `fwconf batch`, one a package;
#   - `uci batch` of the three sets, then `uci commit` (the uci command of
#     ../shared/deps/libuci-66127cd, or FWCONF_UCI_COMMAND).
# For each: system calls as strace -f sees them, memory management left out
# as count-syscalls.sh leaves it out (for the probe between its markers,
# after a warm-up call; for a command its whole run), the fsyncs and
# renames among them, instructions (callgrind's Ir: for the probe one
# call, (11 calls - 1 call) / 10, as ../shared/perf counts them; for a
# command its whole run, the loading of the program and its libraries
# included), and the median wall time of RUNS runs (21 by default).
# The sandbox's /etc/config is a tmpfs, where an fsync costs next to
# nothing; with --ext4 (root only) the packages lie on an ext4 loop mount
# there instead, for wall times with real syncs.
# DIR (build/release by default) is a configured build: the library, the
# tool and the sandbox are built there, and the probe compiled beside them
# against its library (build/system: on the real libuci).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
marker=fwconf-transaction-probe

if [ "${1-}" = --inside ]; then
	# In the sandbox: --inside PROBE FWCONF UCI RUNS EXT4
	probe=$2 fw=$3 uci=$4 runs=$5 ext4=$6
	grep -q '^[0-9]* [0-9]* [^ ]* / /etc .* - tmpfs ' /proc/self/mountinfo ||
		{ echo "transaction.sh: --inside runs in the sandbox only" >&2; exit 2; }
	work=/tmp/transaction-bench
	mkdir -p $work /tmp/sysinfo
	if [ "$ext4" = yes ]; then
		dd if=/dev/zero of=$work/flash.img bs=1M count=32 status=none
		mkfs.ext4 -q -F $work/flash.img
		loop=$(losetup -f --show $work/flash.img)
		trap 'umount /etc/config 2>/dev/null || true; losetup -d $loop' EXIT
		mount -t ext4 $loop /etc/config
	fi

	# The packages, about as a router's first boot writes them.
	{
		printf "config interface 'loopback'\n\toption device 'lo'\n\toption proto 'static'\n"
		printf "\toption ipaddr '127.0.0.1'\n\toption netmask '255.0.0.0'\n\n"
		printf "config globals 'globals'\n\toption ula_prefix 'fd12:3456:789a::/48'\n\n"
		printf "config device\n\toption name 'br-lan'\n\toption type 'bridge'\n"
		printf "\tlist ports 'lan1'\n\tlist ports 'lan2'\n\tlist ports 'lan3'\n\n"
		printf "config interface 'lan'\n\toption device 'br-lan'\n\toption proto 'static'\n"
		printf "\toption ipaddr '192.168.1.1'\n\toption netmask '255.255.255.0'\n"
		printf "\toption ip6assign '60'\n\toption mtu '1500'\n\n"
		printf "config interface 'wan'\n\toption device 'wan'\n\toption proto 'dhcp'\n\n"
		printf "config interface 'wan6'\n\toption device 'wan'\n\toption proto 'dhcpv6'\n"
	} >$work/network
	{
		printf "config dnsmasq\n"
		for o in "domainneeded '1'" "localise_queries '1'" "rebind_protection '1'" \
			"rebind_localhost '1'" "local '/lan/'" "domain 'lan'" "expandhosts '1'" \
			"authoritative '1'" "readethers '1'" "leasefile '/tmp/dhcp.leases'" \
			"resolvfile '/tmp/resolv.conf.d/resolv.conf.auto'" "localservice '1'" \
			"ednspacket_max '1232'"; do
			printf "\toption %s\n" "$o"
		done
		printf "\nconfig dhcp 'lan'\n\toption interface 'lan'\n\toption start '100'\n"
		printf "\toption limit '150'\n\toption leasetime '12h'\n\toption dhcpv4 'server'\n"
		printf "\toption dhcpv6 'server'\n\toption ra 'server'\n\tlist ra_flags 'managed-config'\n"
		printf "\tlist ra_flags 'other-config'\n\n"
		printf "config dhcp 'wan'\n\toption interface 'wan'\n\toption ignore '1'\n\n"
		printf "config odhcpd 'odhcpd'\n\toption maindhcp '0'\n"
		printf "\toption leasefile '/tmp/hosts/odhcpd'\n\toption leasetrigger '/usr/sbin/odhcpd-update'\n"
		printf "\toption loglevel '4'\n"
	} >$work/dhcp
	{
		printf "config defaults\n\toption syn_flood '1'\n\toption input 'REJECT'\n"
		printf "\toption output 'ACCEPT'\n\toption forward 'REJECT'\n\n"
		printf "config zone 'lan'\n\toption name 'lan'\n\tlist network 'lan'\n"
		printf "\toption input 'ACCEPT'\n\toption output 'ACCEPT'\n\toption forward 'ACCEPT'\n\n"
		printf "config zone 'wan'\n\toption name 'wan'\n\tlist network 'wan'\n\tlist network 'wan6'\n"
		printf "\toption input 'REJECT'\n\toption output 'ACCEPT'\n\toption forward 'REJECT'\n"
		printf "\toption masq '1'\n\toption mtu_fix '1'\n\n"
		printf "config forwarding\n\toption src 'lan'\n\toption dest 'wan'\n"
		i=0
		while [ $i -lt 12 ]; do
			printf "\nconfig rule\n\toption name 'Allow-Rule-%d'\n\toption src 'wan'\n" $i
			printf "\toption proto 'udp'\n\toption dest_port '%d'\n\toption target 'ACCEPT'\n" \
				$((10000 + i))
			printf "\toption family 'ipv4'\n"
			i=$((i + 1))
		done
	} >$work/firewall
	printf 'set network lan mtu 1400\n' >$work/lines.network
	printf 'set dhcp lan start 50\n' >$work/lines.dhcp
	printf 'set firewall lan input REJECT\n' >$work/lines.firewall
	cat $work/lines.network $work/lines.dhcp $work/lines.firewall >$work/lines.all
	printf "set network.lan.mtu='1400'\nset dhcp.lan.start='50'\nset firewall.lan.input='REJECT'\n" \
		>$work/lines.uci

	fresh() {
		rm -rf /tmp/.uci /etc/config/.[!.]* /etc/config/*
		cp $work/network $work/dhcp $work/firewall /etc/config/
	}
	landed() {
		grep -q "mtu '1400'" /etc/config/network && grep -q "start '50'" /etc/config/dhcp &&
			grep -q "input 'REJECT'" /etc/config/firewall
	}
	# The commands of a way, one a line: "ARG... < INPUT" (no quotes).
	commands() {
		case $1 in
		fw-one) echo "$fw batch < $work/lines.all" ;;
		fw-three) for p in network dhcp firewall; do echo "$fw batch < $work/lines.$p"; done ;;
		uci) echo "$uci batch < $work/lines.uci"; echo "$uci commit < /dev/null" ;;
		esac
	}
	run_way() { # WAY [PREFIX]: each command of WAY run as PREFIX COMMAND (words
		# split), its output dropped, its standard error and the
		# prefix's appended to $work/err
		commands "$1" | while read -r line; do
			${2-} ${line%% <*} <"${line##*< }" >/dev/null 2>>$work/err
		done
	}
	# Sums over strace logs: calls (memory management left out), fsyncs, renames.
	tally() {
		awk -v marker="${1}" '
			FNR == 1 { on = marker == "" }
			marker != "" && index($0, "write(-1, \"" marker ": begin\"") { on = 1; next }
			marker != "" && index($0, "write(-1, \"" marker ": end\"") { on = 0; next }
			!on { next }
			{ sub(/^[0-9]+ +/, "") }
			/^<\.\.\. [a-z0-9_]+ resumed>/ || /^(\+\+\+|---)/ { next }
			match($0, /^[a-z0-9_]+\(/) {
				name = substr($0, 1, RLENGTH - 1)
				if (name ~ /^(mmap|mmap2|munmap|mremap|brk|madvise|mprotect)$/) next
				n++
				if (name ~ /^f(data)?sync$/) fsyncs++
				if (name ~ /^rename(at2?)?$/) renames++
			}
			END { printf "%d %d %d\n", n, fsyncs, renames }' "$2"
	}
	median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
	now_ns() { date +%s%N; }
	ir_of() { sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$1" | awk '{ n += $1 } END { print n }'; }

	echo "| way (3 packages, one option each) | syscalls | fsyncs | renames | Ir | wall, median of $runs |"
	echo "|---|---|---|---|---|---|"
	for way in probe-txn probe-batches fw-one fw-three uci; do
		case $way in
		probe-txn) name="set_uci_config_transaction (one call)" ;;
		probe-batches) name="set_uci_config_option_values x3" ;;
		fw-one) name="fwconf batch, 3 packages (1 process)" ;;
		fw-three) name="fwconf batch x3, 1 package each" ;;
		uci) name="uci batch + uci commit (2 processes)" ;;
		esac
		: >$work/err
		rm -f $work/trace*
		fresh
		case $way in
		probe-*)
			strace -f -qq -o $work/trace "$probe" mark "${way#probe-}" >/dev/null
			set -- $(tally "$marker" $work/trace)
			;;
		*)
			run_way $way "strace -f -qq -A -o $work/trace"
			set -- $(tally "" $work/trace)
			;;
		esac
		calls=$1 fsyncs=$2 renames=$3
		landed || { echo "transaction.sh: $name did not land" >&2; cat $work/err >&2; exit 1; }
		case $way in
		probe-*)
			fresh
			valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no \
				--toggle-collect=bench_call "$probe" ir "${way#probe-}" 1 2>$work/ir1
			fresh
			valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no \
				--toggle-collect=bench_call "$probe" ir "${way#probe-}" 11 2>$work/ir11
			ir=$((($(ir_of $work/ir11) - $(ir_of $work/ir1)) / 10))
			fresh
			wall="$("$probe" time "${way#probe-}" "$runs") us"
			;;
		*)
			fresh
			: >$work/err
			run_way $way "valgrind --tool=callgrind --callgrind-out-file=/dev/null"
			ir=$(ir_of $work/err)
			r=0
			: >$work/times
			while [ $r -lt "$runs" ]; do
				fresh
				: >$work/err
				t0=$(now_ns)
				run_way $way
				t1=$(now_ns)
				landed || { echo "transaction.sh: $name did not land" >&2; exit 1; }
				echo $(((t1 - t0) / 1000)) >>$work/times
				r=$((r + 1))
			done
			wall="$(median <$work/times) us"
			;;
		esac
		echo "| $name | $calls | $fsyncs | $renames | $ir | $wall |"
	done
	exit
fi

build=$src/build/release
ext4=no
while [ $# -gt 0 ]; do
	case $1 in
	--build) build=$(cd "$2" && pwd); shift 2 ;;
	--ext4) ext4=yes; shift ;;
	-*) echo "usage: transaction.sh [--build DIR] [--ext4] [RUNS]" >&2; exit 2 ;;
	*) break ;;
	esac
done
runs=${1:-21}
uci=${FWCONF_UCI_COMMAND:-$src/../shared/deps/libuci-66127cd/bin/uci}
uci=$(readlink -f "$uci")
[ -x "$uci" ] || { echo "transaction.sh: no uci command at $uci" >&2; exit 1; }
for tool in strace valgrind; do
	command -v $tool >/dev/null || { echo "transaction.sh: needs $tool" >&2; exit 1; }
done
[ "$ext4" = no ] || [ "$(id -u)" = 0 ] || { echo "transaction.sh: --ext4 needs root" >&2; exit 2; }
[ -f "$build/CMakeCache.txt" ] || { echo "transaction.sh: $build is no configured build" >&2; exit 1; }
cmake --build "$build" --target fwconf fwconf-cli fwconf-sandbox -j 8 >/dev/null
probe=$build/transaction_probe
cc -std=c99 -O2 -Wall -Wextra -Werror -I"$src/include" -I"$build/include" \
	"$src/bench/transaction_probe.c" -L"$build/src" -Wl,-rpath,"$build/src" -lfwconf -o "$probe"
"$build/fwconf-sandbox" --keep "$src" --keep "$build" --keep "$(dirname "$(dirname "$uci")")" -- \
	sh "$src/bench/transaction.sh" --inside "$probe" "$build/tools/fwconf" "$uci" "$runs" "$ext4"

#!/bin/sh
# compare-libuci.sh [--profile] UCI_PREFIX [BUILD_DIR]
# Our libuci beside a libuci installed in UCI_PREFIX (lib/libuci.so,
# include/uci.h, bin/uci), measured the same way, in the sandbox:
#   - bench/uci_bench built against each library with the same flags: load,
#     set + merging commit and unload of generated packages, warm and cold
#     heap, least of 5 repetitions; for 100,000 named sections, which the
#     real libuci loads in about a minute, one load by bench/uci_probe;
#   - with --profile, bench/uci_probe built against each library and run
#     under valgrind as bench/run-profile.sh runs it: dhat's peak heap of a
#     load, callgrind's instructions of a load and of one read and one write
#     through fwconf on a 949-byte wireless package and on the shared
#     fixture (../shared/perf), dhat's peak heap of one write of a large
#     package, and the parses of one write of each write call;
#   - the writes and fsyncs that reach the configuration file system for one
#     set of one option (network.lan.mtu) and its commit: the fwconf tool on
#     our libuci, the fwconf tool on UCI_PREFIX's libuci, and UCI_PREFIX's
#     uci command (uci set, then uci commit), counted with strace -f.
# Needs libbenchmark-dev and strace. Builds into BUILD_DIR (default
# build/compare): BUILD_DIR/bundled and BUILD_DIR/system.
set -eu

profile=no
if [ "${1:-}" = --profile ]; then profile=yes; shift; fi
[ $# -ge 1 ] || { echo "usage: bench/compare-libuci.sh [--profile] UCI_PREFIX [BUILD_DIR]" >&2; exit 2; }
prefix=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$src/build/compare}
mkdir -p "$build"
build=$(cd "$build" && pwd)

for lib in bundled system; do
	cmake -S "$src" -B "$build/$lib" -DCMAKE_BUILD_TYPE=Release -DFWCONF_TESTS=OFF \
		-DFWCONF_UCI=$lib -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
	cmake --build "$build/$lib" --target fwconf-cli fwconf-sandbox -j 8 >/dev/null
done
# Our layer ships inside libfwconf.so with its names hidden: the programs
# that call libuci themselves link its static library of the same objects.
cmake --build "$build/bundled" --target fwconf_uci_layer -j 8 >/dev/null
layer=$build/bundled/uci/libfwconf_uci_layer.a
system_uci="-L$prefix/lib -Wl,-rpath,$prefix/lib -luci"
# One uci_bench per library, the same source and flags.
bench() { # OUT INCLUDE_DIR LIBUCI...
	out=$1 inc=$2
	shift 2
	c++ -std=c++17 -O3 -DNDEBUG -I"$inc" -I"$src/bench" "$src/bench/uci_bench.cpp" \
		"$@" -lbenchmark -lpthread -o "$out"
}
bench "$build/uci_bench_bundled" "$src/uci/include" "$layer"
bench "$build/uci_bench_system" "$prefix/include" $system_uci

sandbox="$build/bundled/fwconf-sandbox --keep $src --keep $build --"
for lib in bundled system; do
	case $lib in
	bundled) inc=$src/uci/include uci=$layer ;;
	*) inc=$prefix/include uci=$system_uci ;;
	esac
	cc -std=c99 -O2 -I"$src/include" -I"$build/$lib/include" -I"$inc" -I"$src/bench" \
		"$src/bench/uci_probe.c" -L"$build/$lib/src" -Wl,-rpath,"$build/$lib/src" -lfwconf \
		$uci -o "$build/uci_probe_$lib"
done

if [ "$profile" = yes ]; then
	echo "| probe | our libuci | $prefix |"
	echo "|---|---|---|"
	peak() { # LIB COUNT KIND
		$sandbox valgrind --tool=dhat --dhat-out-file=/dev/null "$build/uci_probe_$1" heap "$2" "$3" /tmp 2>&1 |
			sed -n 's/.*At t-gmax: *\([0-9,]*\) bytes in \([0-9,]*\) blocks.*/\1 B in \2 blocks/p'
	}
	ir() { # LIB ARG...
		lib=$1; shift
		$sandbox valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=/dev/null \
			"$build/uci_probe_$lib" "$@" 2>&1 | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
	}
	# No 100,000 named sections under valgrind: the real libuci takes about a
	# minute to load them natively (its time grows with the square of the
	# number of named sections), which valgrind stretches to an hour.
	for load in "10000 named" "10000 anon" "100000 anon"; do
		set -- $load
		echo "| peak heap, load of $1 $2 sections | $(peak bundled $1 $2) | $(peak system $1 $2) |"
	done
	for load in "1000 named" "10000 named" "10000 anon" "100000 anon"; do
		set -- $load
		echo "| Ir, load of $1 $2 sections | $(ir bundled heap $1 $2 /tmp) | $(ir system heap $1 $2 /tmp) |"
	done
	for mode in wireless-read wireless-set; do
		echo "| Ir, fwconf $mode | $(ir bundled $mode) | $(ir system $mode) |"
	done
	wpeak() { # LIB ARG...: dhat's peak of uci_probe write ARG...
		lib=$1; shift
		$sandbox valgrind --tool=dhat --dhat-out-file=/dev/null "$build/uci_probe_$lib" write "$@" 2>&1 |
			sed -n 's/.*At t-gmax: *\([0-9,]*\) bytes in \([0-9,]*\) blocks.*/\1 B in \2 blocks/p'
	}
	for load in "10000 named" "10000 named confdir" "100000 anon confdir"; do
		echo "| peak heap, one write of $load | $(wpeak bundled $load) | $(wpeak system $load) |"
	done
	parses() { # LIB CALL
		$sandbox valgrind --tool=callgrind --collect-atstart=no --dump-instr=no --compress-strings=no \
			--callgrind-out-file="$build/parses.out" "$build/uci_probe_$1" write-family "$2" >/dev/null 2>&1
		awk -f "$src/bench/count-parses.awk" "$build/parses.out"
	}
	for call in set values wifi-device wifi-iface wifi-configs confdir-set confdir-section \
		confdir-del confdir-changes; do
		echo "| parses, one write ($call) | $(parses bundled $call) | $(parses system $call) |"
	done
	# The shared fixture's one set and one read, as its README counts them.
	perf=${FWCONF_PERF_DIR:-$src/../shared/perf}
	if [ -f "$perf/fwcall.c" ]; then
		perf=$(cd "$perf" && pwd)
		for lib in bundled system; do
			cc -O2 -I"$src/include" -I"$build/$lib/include" "$perf/fwcall.c" -L"$build/$lib/src" \
				-Wl,-rpath,"$build/$lib/src" -lfwconf -o "$build/fwcall_$lib"
		done
		cat >"$build/fwcall-ir.sh" <<'EOF'
for n in 1 11; do
	sh "$1/wireless-fixture.sh"
	valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no \
		--toggle-collect=bench_call "$2" "$3" $n 2>&1 | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
done
EOF
		fixture() { # LIB MODE
			set -- $("$build/bundled/fwconf-sandbox" --keep "$src" --keep "$build" --keep "$perf" -- \
				sh "$build/fwcall-ir.sh" "$perf" "$build/fwcall_$1" "$2")
			echo $((($2 - $1) / 10))
		}
		for mode in set read; do
			echo "| Ir, one $mode on the shared fixture, (B - A) / 10 | $(fixture bundled $mode) | $(fixture system $mode) |"
		done
	fi
	echo
fi

echo "| case | our libuci load / set+commit / unload, ms | $prefix load / set+commit / unload, ms |"
echo "|---|---|---|"
# The real libuci's load of named sections grows with the square of their
# number: 100,000 of them take about a minute, so its 100,000-named cases
# are left out (one load of them is timed below).
for lib in bundled system; do
	filter=.
	[ $lib = bundled ] || filter='sections:(1000|10000)/|sections:100000/named:0'
	$sandbox "$build/uci_bench_$lib" --benchmark_filter="$filter" --benchmark_repetitions=5 \
		--benchmark_enable_random_interleaving=true --benchmark_format=csv 2>/dev/null |
		awk -F, -v lib=$lib '
			NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
			$1 ~ /real_time_/ { next }   # the aggregates
			{
				name = $1; gsub(/"|BM_LoadWalkSetCommitFree\/|\/real_time/, "", name)
				l = $col["\"load_ms\""]; c = $col["\"set_commit_ms\""]; f = $col["\"free_ms\""]
				if (!(name in best) || l < best[name]) { best[name] = l; bc[name] = c; bf[name] = f }
			}
			END { for (n in best) printf "%s %s %.2f / %.2f / %.2f\n", lib, n, best[n], bc[n], bf[n] }'
done | sort -k2,2 -k1,1 | awk '
	{ key = $2; v = $3 " " $4 " " $5 " " $6 " " $7 }
	$1 == "bundled" { ours[key] = v; order[++n] = key }
	$1 == "system" { theirs[key] = v }
	END { for (i = 1; i <= n; i++) printf "| %s | %s | %s |\n", order[i], ours[order[i]], theirs[order[i]] }'
for lib in bundled system; do
	t0=$(date +%s.%N)
	$sandbox "$build/uci_probe_$lib" heap 100000 named /tmp
	t1=$(date +%s.%N)
	echo "$lib: one load of 100000 named sections, with writing the package:" \
		"$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s"
done

# One set and its commit, counted with strace: the write and fsync calls
# on the configuration file system (/etc/config: the flash on a device),
# with the bytes written, and the writes to staging files on /tmp and /run
# (RAM on a device).
cat > "$build/count.sh" <<'EOF'
set -eu
mkdir -p /tmp/sysinfo
count() { # LABEL COMMAND...
	label=$1; shift
	printf "config interface 'lan'\n\toption proto 'static'\n\toption ipaddr '192.168.1.1'\n" \
		>/etc/config/network
	rm -rf /tmp/.uci
	strace -f -qq -y -o /tmp/trace -e trace=write,writev,pwrite64,fsync,fdatasync "$@"
	grep -E '^[0-9]+ +(write|writev|pwrite64)\(' /tmp/trace >/tmp/writes || true
	w=$(grep -c '</etc/config' /tmp/writes || true)
	bytes=$(grep '</etc/config' /tmp/writes | sed -n 's/.*= \([0-9]*\)$/\1/p' | awk '{ n += $1 } END { print n + 0 }')
	s=$(grep -E '^[0-9]+ +(fsync|fdatasync)\(' /tmp/trace | grep -c '</etc/config' || true)
	r=$(grep -cE '<(/tmp|/run|/var/run)/' /tmp/writes || true)
	grep -q "mtu '1400'" /etc/config/network || { echo "$label: the value did not land" >&2; exit 1; }
	echo "| $label | $w ($bytes bytes) | $s | $r |"
}
echo "| one set of network.lan.mtu and its commit | writes to /etc/config | fsyncs there | writes to /tmp, /run |"
echo "|---|---|---|---|"
count "fwconf set (our libuci)" "$1" set network lan mtu 1400
count "fwconf set (real libuci)" "$2" set network lan mtu 1400
count "uci set, then uci commit" sh -c "'$3' set network.lan.mtu=1400 && '$3' commit network"
EOF
echo
$sandbox sh "$build/count.sh" "$build/bundled/tools/fwconf" "$build/system/tools/fwconf" \
	"$prefix/bin/uci"

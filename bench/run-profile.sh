#!/bin/sh
# run-profile.sh [BUILD_DIR]
# Builds the bench configuration into BUILD_DIR (default build/bench) and
# runs bench/uci_probe under valgrind, in the sandbox:
#   - dhat: peak heap bytes and blocks while loading packages of 10,000
#     sections (named and anonymous), and of 1,000 and 100,000 named;
#   - callgrind: instructions per section of loading packages of 1,000,
#     10,000 and 100,000 sections, named and anonymous: the layer's own
#     work, free of the machine's noise and of page faults;
#   - callgrind: instructions of one get_uci_wifi_iface_config("Guest",
#     "ssid", out) and of one set_uci_config_option_value("wireless",
#     "radio1", "channel", ...), on a 949-byte wireless package, steady
#     state, collected around the call alone;
#   - the same two calls on the shared fixture (../shared/perf, or
#     FWCONF_PERF_DIR, when it is there), as its README counts them:
#     fwcall's N calls under callgrind, (calls of 11 - calls of 1) / 10;
#   - dhat: peak heap of one write (set_uci_config_option_value and
#     set_confdir_uci_option) of an option of packages of 10,000 named and
#     100,000 anonymous sections, beside the peak of loading them alone;
#   - callgrind's call counts: the parses (uci_import, uci_load) of one
#     write of each write call of the library, on the wireless package.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/bench}
cmake --preset bench -S "$src" -B "$build" >/dev/null
cmake --build "$build" --target uci_probe fwconf-sandbox -j 8 >/dev/null
probe=$build/bench/uci_probe
sandbox="$build/fwconf-sandbox --keep $src --keep $build --"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "| probe | peak heap bytes | peak blocks |"
echo "|---|---|---|"
for load in "1000 named" "10000 named" "10000 anon" "100000 named" "100000 anon"; do
	set -- $load
	$sandbox valgrind --tool=dhat --dhat-out-file=/dev/null "$probe" heap "$1" "$2" /tmp \
		>"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
	peak=$(sed -n 's/.*At t-gmax: *\([0-9,]*\) bytes in \([0-9,]*\) blocks.*/\1 \2/p' "$work/out")
	set -- $load $peak
	echo "| load $1 $2 sections | $3 | $4 |"
done

echo
echo "| load | Ir | Ir per section |"
echo "|---|---|---|"
for kind in named anon; do
	for count in 1000 10000 100000; do
		$sandbox valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=/dev/null \
			"$probe" heap "$count" "$kind" /tmp >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
		ir=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/out")
		echo "| $count $kind sections | $ir | $((ir / count)) |"
	done
done

echo
echo "| call (949-byte wireless package, steady state) | Ir |"
echo "|---|---|"
for mode in wireless-read wireless-set; do
	$sandbox valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=/dev/null \
		"$probe" "$mode" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
	ir=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/out")
	case $mode in
	wireless-read) what='get_uci_wifi_iface_config("Guest", "ssid", out)' ;;
	*) what='set_uci_config_option_value("wireless", "radio1", "channel", v)' ;;
	esac
	echo "| $what | $ir |"
done

perf=${FWCONF_PERF_DIR:-$src/../shared/perf}
if [ -f "$perf/fwcall.c" ] && [ -f "$perf/wireless-fixture.sh" ]; then
	perf=$(cd "$perf" && pwd)
	cc -O2 -I "$src/include" -I "$build/include" "$perf/fwcall.c" -L "$build/src" \
		-Wl,-rpath,"$build/src" -lfwconf -o "$build/bench/fwcall"
	# In the sandbox: the fixture written afresh before each run.
	cat >"$build/bench/fwcall-ir.sh" <<'EOF'
for n in 1 11; do
	sh "$1/wireless-fixture.sh"
	valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no \
		--toggle-collect=bench_call "$2" "$3" $n 2>&1 | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
done
EOF
	echo
	echo "| call on the shared fixture ($perf) | Ir, (B - A) / 10 |"
	echo "|---|---|"
	for mode in set read; do
		set -- $($build/fwconf-sandbox --keep "$src" --keep "$build" --keep "$perf" -- sh "$build/bench/fwcall-ir.sh" "$perf" "$build/bench/fwcall" $mode)
		echo "| one $mode | $((($2 - $1) / 10)) |"
	done
fi

peak() { # ARG...: "BYTES BLOCKS" at dhat's t-gmax of uci_probe ARG...
	$sandbox valgrind --tool=dhat --dhat-out-file=/dev/null "$probe" "$@" >"$work/out" 2>&1 ||
		{ cat "$work/out" >&2; exit 1; }
	sed -n 's/.*At t-gmax: *\([0-9,]*\) bytes in \([0-9,]*\) blocks.*/\1 \2/p' "$work/out"
}
echo
echo "| package | write | peak heap, load | peak heap, one write | write / load |"
echo "|---|---|---|---|---|"
for load in "10000 named" "10000 named confdir" "100000 anon confdir"; do
	set -- $load
	l=$(peak heap "$1" "$2" /tmp) w=$(peak write "$@")
	[ -n "$l" ] && [ -n "$w" ] || exit 1
	case $# in
	2) what=set_uci_config_option_value ;;
	*) what=set_confdir_uci_option ;;
	esac
	echo "| $1 $2 sections | $what | ${l% *} B | ${w% *} B | $(echo "${l% *} ${w% *}" |
		tr -d , | awk '{ printf "%.2f", $2 / $1 }') |"
done

echo
echo "| write call (wireless package) | parses (uci_import + uci_load) |"
echo "|---|---|"
for call in set values wifi-device wifi-iface wifi-configs confdir-set confdir-section confdir-del \
	confdir-changes; do
	$sandbox valgrind --tool=callgrind --collect-atstart=no --dump-instr=no --compress-strings=no \
		--callgrind-out-file="$build/bench/parses.out" "$probe" write-family $call >"$work/out" 2>&1 ||
		{ cat "$work/out" >&2; exit 1; }
	echo "| $call | $(awk -f "$src/bench/count-parses.awk" "$build/bench/parses.out") |"
done

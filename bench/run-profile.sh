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
#     "radio1", "channel", ...) with its commit, on a 949-byte wireless
#     package, steady state, collected around the call alone.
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
	*) what='set_uci_config_option_value("wireless", "radio1", "channel", v) + commit' ;;
	esac
	echo "| $what | $ir |"
done

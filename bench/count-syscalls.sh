#!/bin/sh
# count-syscalls.sh [--build DIR] [--cold] [set [VALUE] | read [KIND]]
# The system calls of one fwconf call, as strace -f sees them between the
# call's entry and its return, on the shared wireless fixture
# (../shared/perf/wireless-fixture.sh, or FWCONF_PERF_DIR), in the sandbox:
#   set VALUE  set_uci_config_option_value("wireless", "radio1", "channel",
#              VALUE), with its commit (VALUE 40 by default);
#   read KIND  get_uci_wifi_iface_config(KIND, "ssid", out) (KIND Guest by
#              default).
# Prints "syscalls: N (fsync: F, rename: R)" and the count of each call.
# Memory management (mmap, munmap, mremap, brk, madvise, mprotect) is left
# out of N; F counts fsync and fdatasync, R rename, renameat and renameat2.
# bench/syscall_probe marks the call with a failing write to descriptor -1
# before and after it, and makes one call of the same kind first, unless
# --cold, so that a process's one-time setup stays out. DIR (build/bench by
# default) is configured with the bench preset and the probe and sandbox
# built there. A DIR that is configured already (build/system, say) is left
# as it is: the library and the sandbox are built there, and the probe too
# when DIR has the benchmarks, else compiled beside them against DIR's
# library.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
marker=fwconf-syscall-probe

if [ "${1-}" = --inside ]; then
	# In the sandbox: --inside PERF_DIR PROBE ARGS...
	perf=$2 probe=$3
	shift 3
	# Never on the host's /etc/config: the sandbox's /etc is a tmpfs.
	grep -q '^[0-9]* [0-9]* [^ ]* / /etc .* - tmpfs ' /proc/self/mountinfo ||
		{ echo "count-syscalls: --inside runs in the sandbox only" >&2; exit 2; }
	sh "$perf/wireless-fixture.sh"
	log=/tmp/count-syscalls.strace
	strace -f -qq -o "$log" "$probe" "$@" >/dev/null
	awk -v marker="$marker" '
		index($0, "write(-1, \"" marker ": begin\"") { on = 1; next }
		index($0, "write(-1, \"" marker ": end\"") { on = 0; done = 1; next }
		!on { next }
		{ sub(/^[0-9]+ +/, "") }
		/^<\.\.\. [a-z0-9_]+ resumed>/ || /^(\+\+\+|---)/ { next }
		match($0, /^[a-z0-9_]+\(/) {
			name = substr($0, 1, RLENGTH - 1)
			if (name ~ /^(mmap|mmap2|munmap|mremap|brk|madvise|mprotect)$/) next
			n++; count[name]++
			if (name ~ /^f(data)?sync$/) fsyncs++
			if (name ~ /^rename(at2?)?$/) renames++
		}
		END {
			if (!done) { print "count-syscalls: no marked call in the trace" > "/dev/stderr"; exit 1 }
			printf "syscalls: %d (fsync: %d, rename: %d)\n", n, fsyncs, renames
			fflush()
			for (name in count) printf "%6d %s\n", count[name], name | "sort -k1,1nr -k2"
		}' "$log"
	exit
fi

build=$src/build/bench
if [ "${1-}" = --build ]; then
	build=$2
	shift 2
fi
cold=
if [ "${1-}" = --cold ]; then
	cold=--cold
	shift
fi
kind=${1:-set}
case $kind in
set) arg=${2:-40} ;;
read) arg=${2:-Guest} ;;
*) echo "usage: count-syscalls.sh [--build DIR] [--cold] [set [VALUE] | read [KIND]]" >&2; exit 2 ;;
esac
perf=$(cd "${FWCONF_PERF_DIR:-$src/../shared/perf}" && pwd)
[ -f "$perf/wireless-fixture.sh" ] || { echo "count-syscalls: no wireless-fixture.sh in $perf" >&2; exit 1; }
command -v strace >/dev/null || { echo "count-syscalls: needs strace" >&2; exit 1; }

probe=$build/bench/syscall_probe
if [ ! -f "$build/CMakeCache.txt" ]; then
	cmake --preset bench -S "$src" -B "$build" >/dev/null
	cmake --build "$build" --target syscall_probe fwconf-sandbox -j 8 >/dev/null
elif grep -q '^FWCONF_BENCH:BOOL=ON$' "$build/CMakeCache.txt"; then
	cmake --build "$build" --target syscall_probe fwconf-sandbox -j 8 >/dev/null
else
	# Another preset's build (its cache untouched, its tests kept).
	cmake --build "$build" --target fwconf fwconf-sandbox -j 8 >/dev/null
	probe=$build/syscall_probe
	cc -std=c99 -O2 -Wall -Wextra -Werror -I"$src/include" -I"$build/include" \
		"$src/bench/syscall_probe.c" -L"$build/src" -Wl,-rpath,"$build/src" -lfwconf -o "$probe"
fi
"$build/fwconf-sandbox" --keep "$src" --keep "$build" --keep "$perf" -- \
	sh "$src/bench/count-syscalls.sh" --inside "$perf" "$probe" $cold "$kind" "$arg"

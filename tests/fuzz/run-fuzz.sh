#!/bin/sh
# run-fuzz.sh SECONDS [BUILD_DIR]
# Builds the fuzz configuration (clang, libFuzzer, ASan, UBSan) into
# BUILD_DIR (default build/fuzz), seeds a corpus with the configuration and
# delta files of the recorded libuci cases, and fuzzes our libuci for
# SECONDS, split between the two targets: uci_fuzz (the API on any input)
# and uci_model_fuzz (the layer's paths compared with each other). Exits
# non-zero on any crash, leak, sanitizer report or difference; the input
# that caused it is kept and named.
set -eu

if [ "$#" -lt 1 ] || [ "$#" -gt 2 ]; then
	echo "usage: run-fuzz.sh SECONDS [BUILD_DIR]" >&2
	exit 2
fi
seconds=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${2:-$src/build/fuzz}
cases=$src/tests/uci-golden/cases

cmake --preset fuzz -S "$src" -B "$build" >/dev/null
cmake --build "$build" --target uci_fuzz uci_model_fuzz -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

work=$(mktemp -d)
trap 'rm -rf "$work/corpus" "$work/tmp"; rmdir "$work" 2>/dev/null || true' EXIT
mkdir "$work/corpus" "$work/tmp" "$work/artifacts"
n=0
for f in "$cases"/*/confdir/* "$cases"/*/savedir/*; do
	[ -f "$f" ] || continue
	n=$((n + 1))
	case $f in
	*/savedir/*) { printf 'config t a\n\0'; cat "$f"; } >"$work/corpus/seed$n" ;;
	*) cp "$f" "$work/corpus/seed$n" ;;
	esac
done
[ "$n" -gt 0 ] || echo "run-fuzz.sh: no recorded cases at $cases, fuzzing without seeds" >&2

# tmpfs keeps the commit's fsync cheap.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
	TMPDIR=$(mktemp -d /dev/shm/uci-fuzz.XXXXXX)
	trap 'rm -rf "$work/corpus" "$work/tmp" "$TMPDIR"; rmdir "$work" 2>/dev/null || true' EXIT
else
	TMPDIR=$work/tmp
fi
export TMPDIR

status=0
model_seconds=$((seconds / 2))
api_seconds=$((seconds - model_seconds))
for target in "uci_fuzz $api_seconds" "uci_model_fuzz $model_seconds"; do
	set -- $target
	[ "$2" -gt 0 ] || continue
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		"$build/tests/fuzz/$1" -max_total_time="$2" -detect_leaks=1 \
		-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
		-artifact_prefix="$work/artifacts/$1-" "$work/corpus" || status=$?
	[ "$status" -eq 0 ] || break
done
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
	echo "run-fuzz.sh: the fuzzer found a problem (exit $status); inputs kept in $work/artifacts" >&2
	exit 1
fi
rm -rf "$work/artifacts"
echo "run-fuzz.sh: no crash, leak or sanitizer report in $seconds s"

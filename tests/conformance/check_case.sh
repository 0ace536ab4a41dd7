# check_case.sh DRIVER RUN_CASE CASE_DIR
# Runs one recorded case and compares its transcript byte for byte with the
# case's expected file; prints the difference when they differ. Exit 77
# (skipped) when the case is no longer there.
set -u
driver=$1
runner=$2
case_dir=$3

if [ ! -f "$case_dir/ops" ] || [ ! -f "$case_dir/expected" ]; then
	echo "uci-golden case not found at $case_dir: skipped"
	exit 77
fi
out=$(mktemp) || exit 1
# A cross-built driver runs through the emulator that runs this script.
wrapper=
if [ -n "${FWCONF_EMULATOR:-}" ]; then
	wrapper=$(mktemp) || exit 1
	printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$FWCONF_EMULATOR" "$driver" >"$wrapper"
	chmod 755 "$wrapper"
	driver=$wrapper
fi
sh "$runner" "$driver" "$case_dir" >"$out"
rc=$?
[ -z "$wrapper" ] || rm -f "$wrapper"
if [ "$rc" -eq 0 ] && cmp -s "$case_dir/expected" "$out"; then
	rm -f "$out"
	exit 0
fi
echo "transcript of $(basename "$case_dir") differs from the recording (driver exit $rc):"
diff -u "$case_dir/expected" "$out"
rm -f "$out"
exit 1

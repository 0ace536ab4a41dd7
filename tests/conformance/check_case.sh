# check_case.sh DRIVER CASE_DIR [RUNNER...]
# Runs one recorded case (the driver under RUNNER, valgrind say, when given)
# and compares its transcript byte for byte with the
# case's expected file; prints the difference when they differ. A case
# without ops or expected fails.
set -u
driver=$1
case_dir=$2
shift 2

if [ ! -f "$case_dir/ops" ] || [ ! -f "$case_dir/expected" ]; then
	echo "not a recorded case (no ops or expected): $case_dir"
	exit 1
fi
# The transcript must not depend on the caller's locale.
LC_ALL=C
export LC_ALL
out=$(mktemp) || exit 1
# A cross-built driver runs through the emulator that runs this script.
"$@" ${FWCONF_EMULATOR:+"$FWCONF_EMULATOR"} "$driver" "$case_dir" >"$out"
rc=$?
if [ "$rc" -eq 0 ] && cmp -s "$case_dir/expected" "$out"; then
	rm -f "$out"
	exit 0
fi
echo "transcript of $(basename "$case_dir") differs from the recording (driver exit $rc):"
diff -u "$case_dir/expected" "$out"
rm -f "$out"
exit 1

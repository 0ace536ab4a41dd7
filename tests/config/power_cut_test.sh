#!/bin/sh
# A power cut after every system call of one `fwconf set`, modelled from what
# the kernel saw (an strace log), whichever way the write path goes about it:
#
#   power_cut_test.sh [--strict] [--emulated] CLI FIXTURE_DIR
#       runs `CLI set network lan proto dhcp` on a small /etc/config/network
#       under strace (in the sandbox only), checks its trace, then checks the
#       hand-made traces in FIXTURE_DIR. --strict adds --expect-counts to the
#       live trace's check. --emulated: the tool runs under a cross emulator,
#       whose system calls strace cannot see, so only the fixtures run.
#   power_cut_test.sh --check [--expect-counts] [--package PATH] TRACE
#       checks one trace (an `strace -f -o` log): exit 1 naming the first
#       cut that loses the package.
#
# The model of the disk: a file's data persists up to its last fsync or
# fdatasync (what was written after it may be lost, in part; a file created
# and never synced may be empty). A change of a name (rename, link, unlink,
# creation) persists only once its directory has been synced afterwards,
# through any descriptor opened on it; before that the name may still lead
# to whichever inode it led to at the directory's last sync, or to any it
# led to since. sync() and syncfs() persist everything.
#
# At every cut the package must hold its old bytes or its new ones in full:
# its first inode unmodified, or the inode it ends on with every write of the
# run behind it and synced after the last. After the tool has returned, only
# the new bytes will do. --expect-counts also wants exactly one fsync of the
# new file, one rename over the package and one fsync of its directory, in
# that order.
#
# Exit 77 (a skip): no strace, ptrace refused, a cross emulator or valgrind.
set -u
SKIP=77

# The checker, in awk. Pass 1 (one line at a time) replays descriptors and
# names and records, per event, what it does to the package's storage;
# pass 2 (END) cuts after every event.
CHECKER=$(cat <<'AWK'
function fail_parse(msg) { printf "power cut: %s:%d: %s\n", FILENAME, FNR, msg > "/dev/stderr"; bad_parse = 1 }
function norm(p,    n, seg, out, i) {
    n = split(p, seg, "/"); out = ""
    for (i = 1; i <= n; i++) {
        if (seg[i] == "" || seg[i] == ".") continue
        if (seg[i] == "..") { sub(/\/[^\/]*$/, "", out); continue }
        out = out "/" seg[i]
    }
    return out == "" ? "/" : out
}
function dirname(p) { p = norm(p); sub(/\/[^\/]*$/, "", p); return p == "" ? "/" : p }
# Splits the argument text A at top-level commas into ARGS; returns the count.
function split_args(a, args,    n, i, c, depth, inq, cur) {
    n = 0; depth = 0; inq = 0; cur = ""
    for (i = 1; i <= length(a); i++) {
        c = substr(a, i, 1)
        if (inq) {
            cur = cur c
            if (c == "\\") { i++; cur = cur substr(a, i, 1) }
            else if (c == "\"") inq = 0
            continue
        }
        if (c == "\"") inq = 1
        else if (c == "{" || c == "[" || c == "(") depth++
        else if (c == "}" || c == "]" || c == ")") depth--
        else if (c == "," && depth == 0) { args[++n] = trim(cur); cur = ""; continue }
        cur = cur c
    }
    if (trim(cur) != "" || n > 0) args[++n] = trim(cur)
    return n
}
function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
function unquote(s) {
    sub(/\.\.\.$/, "", s)
    if (s !~ /^"/) return ""
    s = substr(s, 2, length(s) - 2)
    gsub(/\\"/, "\"", s); gsub(/\\\\/, "\\", s)
    return s
}
function fdnum(s) { sub(/<.*$/, "", s); return s }
function tbl(pid) { if (!(pid in table)) table[pid] = pid; return table[pid] }
# The path of PATH relative to directory descriptor DIRFD of PID.
function at(pid, dirfd, path,    t) {
    if (path ~ /^\//) return norm(path)
    if (dirfd == "AT_FDCWD") return norm((pid in cwd ? cwd[pid] : start_cwd) "/" path)
    t = tbl(pid)
    if (!((t, dirfd) in fdpath)) return ""
    return norm(fdpath[t, dirfd] "/" path)
}
function inode_of_name(path,    ino) {
    if (path in names) return names[path]
    # A name the trace has not touched yet: an inode from before the run.
    ino = "i" (++inodes); names[path] = ino; first_name[ino] = path
    return ino
}
function set_name(path, ino) {
    names[path] = ino
    if (path == pkg) { op[ev] = op[ev] "b"; obind[ev] = ino; if (ino != "") renamed_over[ev] = (call == "rename") }
}
function modify(ino) { if (ino != "") { op[ev] = op[ev] "w"; oino[ev] = ino } }
function open_fd(pid, fd, path, ino) { fdpath[tbl(pid), fd] = path; fdino[tbl(pid), fd] = ino }
function dup_fd(pid, from, to,    t) {
    t = tbl(pid)
    if (!((t, from) in fdpath)) return
    fdpath[t, to] = fdpath[t, from]; fdino[t, to] = fdino[t, from]
}
function fd_ino(pid, fd,    t) { t = tbl(pid); return ((t, fd) in fdino) ? fdino[t, fd] : "" }
function fd_path(pid, fd,    t) { t = tbl(pid); return ((t, fd) in fdpath) ? fdpath[t, fd] : "" }

BEGIN {
    pkg = norm(pkg); pkgdir = dirname(pkg); start_cwd = "/"
    names[pkg] = "i0"; first_name["i0"] = pkg; inodes = 0
    ev = 0
}
/^#/ || /^[ \t]*$/ { next }
{
    line = $0
    if (match(line, /^[0-9]+ +/)) { pid = substr(line, 1, RLENGTH); gsub(/ /, "", pid); line = substr(line, RLENGTH + 1) }
    else pid = "0"
    if (line ~ /^(\+\+\+|---)/) next
    if (line ~ / <unfinished \.\.\.>$/) { sub(/ <unfinished \.\.\.>$/, "", line); pending[pid] = line; next }
    if (match(line, /^<\.\.\. [a-z0-9_]+ resumed>/)) {
        if (!(pid in pending)) { fail_parse("a resumed call that never started"); next }
        line = pending[pid] substr(line, RLENGTH + 1); delete pending[pid]
    }
    if (!match(line, /^[a-z0-9_]+\(/)) next
    call = substr(line, 1, RLENGTH - 1)
    rest = substr(line, RLENGTH + 1)
    # The return value follows the last ") = " (written data may hold
    # others; strace pads before the "=").
    pos = 0; tmp = rest; off = 0
    while (match(tmp, /\) +=  */)) { pos = off + RSTART; len = RLENGTH; off += RSTART; tmp = substr(tmp, RSTART + 1) }
    if (pos == 0) { fail_parse("no return value: " $0); next }
    argtext = substr(rest, 1, pos - 1)
    ret = substr(rest, pos + len); sub(/ .*/, "", ret)
    ok = ret !~ /^-/ && ret != "?"
    ev++; evtext[ev] = line; evline[ev] = FNR; op[ev] = ""
    if (!ok) next
    n = split_args(argtext, a)
    if (call == "open" || call == "openat" || call == "creat" || call == "openat2") {
        if (call == "open" || call == "creat") { path = at(pid, "AT_FDCWD", unquote(a[1])); flags = (call == "creat") ? "O_CREAT|O_TRUNC" : a[2] }
        else { path = at(pid, fdnum(a[1]), unquote(a[2])); flags = a[3] }
        if (path == "") next
        if (flags ~ /O_TMPFILE/) { ino = "i" (++inodes); created[ino] = 1; open_fd(pid, ret, path, ino); next }
        # A file that O_CREAT finds missing (or that nothing has named yet)
        # is a new inode.
        if (flags ~ /O_CREAT/ && (flags ~ /O_EXCL/ || !(path in names) || names[path] == "")) {
            ino = "i" (++inodes); created[ino] = 1; set_name(path, ino)
        } else ino = inode_of_name(path)
        if (flags ~ /O_TRUNC/) modify(ino)
        open_fd(pid, ret, path, ino)
    } else if (call == "close") {
        fd = fdnum(a[1]); delete fdpath[tbl(pid), fd]; delete fdino[tbl(pid), fd]
    } else if (call == "dup" || call == "dup2" || call == "dup3") {
        dup_fd(pid, fdnum(a[1]), ret)
    } else if (call == "fcntl" || call == "fcntl64") {
        if (a[2] ~ /^F_DUPFD/) dup_fd(pid, fdnum(a[1]), ret)
    } else if (call ~ /^(write|pwrite64|writev|pwritev|pwritev2)$/) {
        if (ret + 0 > 0) modify(fd_ino(pid, fdnum(a[1])))
    } else if (call == "ftruncate" || call == "ftruncate64" || call == "fallocate") {
        modify(fd_ino(pid, fdnum(a[1])))
    } else if (call == "truncate" || call == "truncate64") {
        modify(inode_of_name(at(pid, "AT_FDCWD", unquote(a[1]))))
    } else if (call == "fsync" || call == "fdatasync") {
        fd = fdnum(a[1]); ino = fd_ino(pid, fd); p = fd_path(pid, fd)
        if (ino != "") { op[ev] = op[ev] "s"; oino[ev] = ino }
        if (p == pkgdir) op[ev] = op[ev] "d"
    } else if (call == "sync" || call == "syncfs") {
        op[ev] = op[ev] "S"
    } else if (call == "rename" || call == "renameat" || call == "renameat2") {
        if (call == "rename") { from = at(pid, "AT_FDCWD", unquote(a[1])); to = at(pid, "AT_FDCWD", unquote(a[2])) }
        else { from = at(pid, fdnum(a[1]), unquote(a[2])); to = at(pid, fdnum(a[3]), unquote(a[4])) }
        if (from == "" || to == "") next
        call = "rename"
        fino = inode_of_name(from)
        if (n >= 5 && a[5] ~ /RENAME_EXCHANGE/) { tino = inode_of_name(to); set_name(from, tino) }
        else set_name(from, "")
        set_name(to, fino)
    } else if (call == "link" || call == "linkat") {
        if (call == "link") { from = at(pid, "AT_FDCWD", unquote(a[1])); to = at(pid, "AT_FDCWD", unquote(a[2])); fino = inode_of_name(from) }
        else {
            to = at(pid, fdnum(a[3]), unquote(a[4]))
            if (a[5] ~ /AT_EMPTY_PATH/) fino = fd_ino(pid, fdnum(a[1]))
            else fino = inode_of_name(at(pid, fdnum(a[1]), unquote(a[2])))
        }
        if (to != "" && fino != "") set_name(to, fino)
    } else if (call == "unlink" || call == "unlinkat" || call == "rmdir") {
        path = (call == "unlinkat") ? at(pid, fdnum(a[1]), unquote(a[2])) : at(pid, "AT_FDCWD", unquote(a[1]))
        if (path != "") set_name(path, "")
    } else if (call == "chdir") {
        cwd[pid] = at(pid, "AT_FDCWD", unquote(a[1]))
    } else if (call == "fchdir") {
        if (fd_path(pid, fdnum(a[1])) != "") cwd[pid] = fd_path(pid, fdnum(a[1]))
    } else if (call ~ /^(clone|clone3|fork|vfork)$/ && ret + 0 > 0) {
        child = ret; parent_t = tbl(pid)
        if (argtext ~ /CLONE_FILES/) table[child] = parent_t
        else {
            table[child] = child
            for (k in fdpath) {
                split(k, kk, SUBSEP)
                if (kk[1] == parent_t) { fdpath[child, kk[2]] = fdpath[k]; fdino[child, kk[2]] = fdino[k] }
            }
        }
        if (pid in cwd) cwd[child] = cwd[pid]
    } else if (call == "execve" || call == "execveat") {
        # O_CLOEXEC descriptors go; the model keeps them (a write through
        # one is a write all the same).
    }
}

# What the package may hold at a cut after event K through inode INO:
# "old", "new", or what is wrong with it.
function holds(ino, k,    j, lastmod, lastsync) {
    if (ino == "") return "no file at all (its name may be gone)"
    lastmod = 0; lastsync = 0
    for (j = 1; j <= k; j++) {
        if (op[j] ~ /w/ && oino[j] == ino) lastmod = j
        if ((op[j] ~ /s/ && oino[j] == ino) || op[j] ~ /S/) lastsync = j
    }
    if (lastmod == 0) {
        if (ino == "i0") return "old"
        if (ino in created) return "an empty file (created at event " created_at(ino) ", never written by then)"
        return "the bytes of another file (" first_name[ino] ")"
    }
    if (lastmod > lastsync)
        return "a partial or empty file (written at event " lastmod ", " (lastsync ? "last synced at event " lastsync : "never synced") ")"
    if (ino != final) return "bytes that are neither the old nor the new package (the file of " name_of(ino) ")"
    if (lastwrite[ino] > k) return "part of the new bytes only (the file is still written at event " lastwrite[ino] ")"
    return "new"
}
function created_at(ino,    j) { for (j = 1; j <= ev; j++) if (op[j] ~ /b/ && obind[j] == ino) return j; return "?" }
function name_of(ino) { return (ino in first_name) ? first_name[ino] : "an inode created at event " created_at(ino) }

END {
    if (bad_parse) exit 2
    final = names[pkg]
    for (j = 1; j <= ev; j++) if (op[j] ~ /w/) lastwrite[oino[j]] = j
    failures = 0
    # The package's name, replayed: BIND the binding after each cut, DURABLE
    # the one at the directory's last sync, CAND the bindings since.
    bind = "i0"; durable = "i0"; ncand = 1; cand[1] = "i0"
    for (k = 0; k <= ev; k++) {
        if (k > 0) {
            if (op[k] ~ /b/) { bind = obind[k]; cand[++ncand] = bind }
            if (op[k] ~ /[dS]/) { durable = bind; ncand = 1; cand[1] = bind }
        }
        where = (k == 0) ? "before the first event" : \
                sprintf("after event %d (line %d: %s)", k, evline[k], evtext[k])
        for (c = 1; c <= ncand; c++) {
            h = holds(cand[c], k)
            if (h == "old" && k == ev) {
                h = "its old bytes after the tool has returned"
                if (cand[c] != bind) h = h ", as nothing synced " pkgdir " after the name changed"
                else h = h " (it never replaced them)"
            } else if (h == "old" || h == "new") continue
            if (++failures == 1) printf "power cut %s: %s may hold %s\n", where, pkg, h > "/dev/stderr"
            break
        }
    }
    nfile = 0; ndir = 0; nren = 0; firstfile = 0; firstren = 0; firstdir = 0
    for (j = 1; j <= ev; j++) {
        if (op[j] ~ /s/ && oino[j] == final) { nfile++; if (!firstfile) firstfile = j }
        if (op[j] ~ /d/) { ndir++; if (!firstdir && firstren) firstdir = j }
        if (op[j] ~ /b/ && renamed_over[j]) { nren++; if (!firstren) firstren = j }
    }
    printf "power cut: %d events; fsyncs of the file %d, of %s %d; renames over %s %d\n", ev, nfile, pkgdir, ndir, pkg, nren
    if (failures) {
        printf "power cut: %d of %d cuts may lose %s\n", failures, ev + 1, pkg > "/dev/stderr"
        exit 1
    }
    if (expect_counts) {
        if (nfile != 1 || ndir != 1 || nren != 1) {
            printf "power cut: want 1 fsync of the file, 1 of %s and 1 rename; got %d, %d and %d\n", pkgdir, nfile, ndir, nren > "/dev/stderr"
            exit 1
        }
        if (!(firstfile < firstren && firstren < firstdir)) {
            printf "power cut: want the file's fsync (event %d), then the rename (event %d), then the directory's fsync\n", firstfile, firstren > "/dev/stderr"
            exit 1
        }
    }
    exit 0
}
AWK
)

# check [--expect-counts] [--package PATH] TRACE
check() {
	local expect=0 package=/etc/config/network
	while [ $# -gt 1 ]; do
		case $1 in
		--expect-counts) expect=1 ;;
		--package) package=$2; shift ;;
		*) break ;;
		esac
		shift
	done
	awk -v pkg="$package" -v expect_counts="$expect" "$CHECKER" "$1"
}

if [ "${1-}" = --check ]; then
	shift
	check "$@"
	exit
fi

strict=0 emulated=0
while [ $# -gt 0 ]; do
	case $1 in
	--strict) strict=1 ;;
	--emulated) emulated=1 ;;
	*) break ;;
	esac
	shift
done
[ $# -eq 2 ] || { echo "usage: power_cut_test.sh [--strict] [--emulated] CLI FIXTURE_DIR" >&2; exit 2; }
cli=$1 fixtures=$2
status=0

# The hand-made traces first: each names the checker's verdict in its first
# line, "# ok" or "# fails after event N".
for trace in "$fixtures"/*.trace; do
	want=$(sed -n '1s/^# //p' "$trace")
	out=$(check --expect-counts "$trace" 2>&1)
	rc=$?
	case $want in
	ok) [ $rc -eq 0 ] ;;
	"fails after event "*)
		[ $rc -eq 1 ] && printf '%s\n' "$out" | grep -q "^power cut after event ${want#fails after event } " ;;
	*) false ;;
	esac
	if [ $? -eq 0 ]; then
		echo "fixture ${trace##*/}: $want"
	else
		echo "FAIL fixture ${trace##*/}: want \"${want:-a verdict in its first line}\", got (exit $rc):"
		printf '%s\n' "$out"
		status=1
	fi
done
[ $status -eq 0 ] || exit $status

skip() { echo "power cut: skipped: $*"; exit $SKIP; }
[ $emulated -eq 0 ] && [ -z "${FWCONF_EMULATOR-}" ] ||
	skip "the tool runs under a cross emulator, whose system calls strace cannot see"
[ -z "${FWCONF_UNDER_VALGRIND-}" ] || skip "under valgrind"
command -v strace >/dev/null || skip "no strace"
strace -o /dev/null true 2>/dev/null || skip "strace cannot trace here (ptrace refused)"
# Never outside the sandbox (an /etc of its own, on a tmpfs): the tool
# writes the real /etc/config.
grep -q '^[0-9]* [0-9]* [^ ]* / /etc .* - tmpfs ' /proc/self/mountinfo ||
	{ echo "power cut: not in the sandbox" >&2; exit 2; }

old=$(printf "\nconfig interface 'lan'\n\toption proto 'static'\n\toption ipaddr '192.168.1.1'\n")
printf '%s\n' "$old" >/etc/config/network
log=/tmp/power_cut.strace
calls='%file,%process,?write,?pwrite64,?writev,?pwritev,?pwritev2,?ftruncate,?ftruncate64,?fallocate'
calls=$calls',?fsync,?fdatasync,?sync,?syncfs,?close,?dup,?dup2,?dup3,?fcntl,?fcntl64'
# LeakSanitizer, where the tool has it, cannot run under ptrace.
(cd / && ASAN_OPTIONS="${ASAN_OPTIONS-}:detect_leaks=0" strace -f -qq -e trace="$calls" -o "$log" "$cli" set network lan proto dhcp) ||
	{ echo "power cut: fwconf set failed"; exit 1; }
new=$(cat /etc/config/network)
case $new in
*"option proto 'dhcp'"*) ;;
*) echo "power cut: the package does not hold the new value:"; cat /etc/config/network; exit 1 ;;
esac
[ "$new" != "$old" ] || { echo "power cut: the package did not change"; exit 1; }

flags=
[ $strict -eq 0 ] || flags=--expect-counts
check $flags "$log" || { echo "power cut: the trace was $log:"; sed 's/^/  /' "$log" | grep -v '\.so' | tail -80; exit 1; }
echo "power cut: every cut of \`fwconf set network lan proto dhcp\` leaves the old or the new package"

#!/bin/sh
# Runs the README's examples as the README shows them, in the sandbox,
# against the sample configuration tree:
#
#   check_readme.sh README SAMPLE_DIR EXAMPLES_BIN_DIR FWCONF ETH_MAC [RUNNER...]
#
# - A C example is a fenced block after a line "<!-- example: FILE -->": the
#   block must equal FILE (relative to the README's directory), whose
#   program examples/CMakeLists.txt builds as EXAMPLES_BIN_DIR/readme-NAME.
#   The program runs on a fresh copy of the sample tree; when the next
#   fenced block, before any heading or marker, is a "text" block, the
#   program's output (standard output and error) must equal it.
# - A command-line example is a fenced sh block after "<!-- example: cli -->":
#   its "$ " lines run in one shell, in order, on a fresh copy of the sample
#   tree, with the fwconf tool and eth_mac on PATH; the transcript, each
#   command's line followed by what it printed, must equal the block.
# - Every fenced c block and every sh block with a "$ fwconf" line must be
#   such an example, and every examples/readme/*.c must be shown.
# The example programs and the fwconf tool run under RUNNER (valgrind, say)
# when one is given, and under the cross emulator (FWCONF_EMULATOR) if any.
set -eu

readme=$1 sample=$2 bindir=$3 fwconf=$4 eth_mac=$5
shift 5
root=$(cd "$(dirname "$readme")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fwconf-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "README: $*" >&2; failures=$((failures + 1)); }

# The tools the examples find on PATH, run under the runner (fwconf only) and
# the emulator where there are any.
mkdir "$work/bin"
quoted=
for word in "$@"; do quoted="$quoted '$word'"; done
wrap() { # NAME PROGRAM PREFIX
  if [ -n "$3" ] || [ -n "${FWCONF_EMULATOR:-}" ]; then
    printf '#!/bin/sh\nexec%s %s "%s" "$@"\n' "$3" "${FWCONF_EMULATOR:+\"$FWCONF_EMULATOR\"}" \
      "$2" > "$work/bin/$1"
    chmod +x "$work/bin/$1"
  else
    ln -s "$2" "$work/bin/$1"
  fi
}
wrap fwconf "$fwconf" "$quoted"
wrap eth_mac "$eth_mac" ""

# A fresh copy of the sample tree at the library's fixed paths, nothing staged.
reset_tree() {
  rm -rf /etc/config/* /tmp/.uci /tmp/stage /tmp/sysinfo
  cp -R "$sample/etc/config/." /etc/config/
  mkdir -p /tmp/sysinfo
  cp "$sample/tmp/sysinfo/board_name" /tmp/sysinfo/board_name
}

# Splits the README into numbered pieces: N.kind holds "c FILE" or "cli",
# N.block the example's lines, N.out the text block shown after it if any.
# Unmarked c blocks and unmarked sh blocks that run fwconf are listed in
# "unmarked" by line number.
awk -v dir="$work" '
  function close_block() {
    if (kind == "example") { close(dir "/" n ".block") }
    else if (kind == "output") { close(dir "/" n ".out") }
    kind = ""
  }
  /^<!-- example: .* -->$/ {
    what = $0; sub(/^<!-- example: /, "", what); sub(/ -->$/, "", what)
    n++; pending = what; awaiting_output = 0; next
  }
  /^#/ && !infence { awaiting_output = 0 }
  /^```/ {
    if (infence) {
      infence = 0
      if (kind == "example") awaiting_output = (pending_kind != "cli")
      else awaiting_output = 0
      if (unmarked_check != "") {
        if (fwconf_seen || unmarked_check == "c") print unmarked_line >> (dir "/unmarked")
        unmarked_check = ""
      }
      close_block(); next
    }
    infence = 1; lang = substr($0, 4)
    if (pending != "") {
      kind = "example"; pending_kind = pending
      print (pending == "cli" ? "cli" : "c " pending) > (dir "/" n ".kind"); close(dir "/" n ".kind")
      printf "" > (dir "/" n ".block")
      pending = ""
    } else if (awaiting_output && lang == "text") {
      kind = "output"; printf "" > (dir "/" n ".out"); awaiting_output = 0
    } else {
      awaiting_output = 0
      if (lang == "c" || lang == "sh") { unmarked_check = lang; unmarked_line = NR; fwconf_seen = 0 }
    }
    next
  }
  infence {
    if (kind == "example") print >> (dir "/" n ".block")
    else if (kind == "output") print >> (dir "/" n ".out")
    else if (unmarked_check == "sh" && $0 ~ /^\$ fwconf/) fwconf_seen = 1
  }
' "$readme"

if [ -f "$work/unmarked" ]; then
  while read -r line; do
    fail "line $line: a c block, or an sh block running fwconf, with no example marker before it"
  done < "$work/unmarked"
fi

# Writes the shell script that replays the transcript BLOCK and prints it
# back: each "$ " line, then what the command printed.
transcript_script() {
  awk '
    BEGIN { print "exec 2>&1"; print "rc=0" }
    /^\$ / {
      cmd = substr($0, 3); shown = $0; gsub(/\047/, "\047\\\047\047", shown)
      print "printf \"%s\\n\" \047" shown "\047"
      print "(exit $rc); " cmd
      print "rc=$?"
    }' "$1"
}

shown=""
for kind_file in "$work"/*.kind; do
  [ -e "$kind_file" ] || break
  n=$(basename "$kind_file" .kind)
  read -r kind file < "$kind_file"
  block=$work/$n.block
  reset_tree
  if [ "$kind" = cli ]; then
    transcript_script "$block" > "$work/$n.sh"
    (cd "$work" && PATH="$work/bin:$PATH" sh "$work/$n.sh") > "$work/$n.actual" 2>&1 || true
    diff -u "$block" "$work/$n.actual" > "$work/$n.diff" ||
      { fail "command-line example $n differs from what it prints:"; cat "$work/$n.diff" >&2; }
    continue
  fi
  shown="$shown $file"
  if [ ! -f "$root/$file" ]; then
    fail "$file is shown but does not exist"
    continue
  fi
  diff -u "$root/$file" "$block" > "$work/$n.diff" ||
    { fail "the block shown for $file differs from the file:"; cat "$work/$n.diff" >&2; continue; }
  program=$bindir/readme-$(basename "$file" .c)
  [ -x "$program" ] || { fail "$file: $program was not built"; continue; }
  status=0
  (cd "$work" && PATH="$work/bin:$PATH" "$@" ${FWCONF_EMULATOR:+"$FWCONF_EMULATOR"} "$program") \
    > "$work/$n.actual" 2>&1 || status=$?
  [ "$status" = 0 ] || { fail "$file exited $status:"; cat "$work/$n.actual" >&2; continue; }
  if [ -f "$work/$n.out" ]; then
    diff -u "$work/$n.out" "$work/$n.actual" > "$work/$n.diff" ||
      { fail "$file prints otherwise than shown:"; cat "$work/$n.diff" >&2; }
  fi
done

for source in "$root"/examples/readme/*.c; do
  [ -e "$source" ] || break
  case " $shown " in
  *" examples/readme/$(basename "$source") "*) ;;
  *) fail "examples/readme/$(basename "$source") is not shown in the README" ;;
  esac
done

[ "$failures" = 0 ] || { echo "$failures README example(s) failed" >&2; exit 1; }
echo "README examples: all shown as they build and run"

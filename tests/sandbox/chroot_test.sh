#!/bin/sh
# chroot_test.sh SANDBOX DIR...
# fwconf-sandbox inside a chroot whose root directory is not a mount point,
# as in a package build environment. Builds such a chroot from bind mounts of
# this system's directories (and of each DIR, at its own path) in a plain
# directory below /tmp, then runs the sandbox there:
#   - when the mount holding the chroot is private, the sandbox binds the
#     root onto itself and runs the program with its own /tmp and /etc/config;
#   - when that mount is shared, it stops with exit 125 and says what to do,
#     and leaves the mounts of the namespace outside as they were.
# Runs in the sandbox itself (as root there), never on the host's mounts.
set -eu
sandbox=$1
shift
fail() { echo "chroot test: $*" >&2; exit 1; }

root=$(mktemp -d /tmp/chroot.XXXXXX)
for d in usr etc dev proc bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$d" ]; then
    ln -s "$(readlink "/$d")" "$root/$d"
  elif [ -d "/$d" ]; then
    mkdir "$root/$d"
    mount --rbind "/$d" "$root/$d"
  fi
done
mkdir "$root/tmp" "$root/run"
for dir in "$@"; do
  mkdir -p "$root$dir"
  mount --rbind "$dir" "$root$dir"
done
echo outside > "$root/tmp/marker"
mountpoint -q "$root" && fail "$root is a mount point; the test needs a plain directory"

# The mounts of this namespace, to compare before and after.
mounts() { cut -d' ' -f1-5 /proc/self/mountinfo | sort; }
probe='[ ! -e /tmp/marker ] && [ -d /etc/config ] && [ -z "$(ls -A /etc/config)" ] && echo private'

# The chroot's mount is private: the sandbox runs.
before=$(mounts)
out=$(chroot "$root" "$sandbox" -- /bin/sh -c "$probe") ||
  fail "the sandbox failed in a chroot on a private mount"
[ "$out" = private ] || fail "inside the chroot the sandbox showed the chroot's /tmp or /etc/config"
[ "$(mounts)" = "$before" ] || fail "the sandbox changed the mounts outside"

# The chroot's mount is shared: the sandbox refuses, with the remedy, and
# its probe mount leaves nothing in the namespace outside.
mount --make-shared /tmp
before=$(mounts)
rc=0
err=$(chroot "$root" "$sandbox" -- /bin/sh -c "$probe" 2>&1) || rc=$?
[ "$rc" = 125 ] || fail "in a chroot on a shared mount the sandbox gave exit $rc, not 125: $err"
case $err in
*"not a mount point"*"mount --bind DIR DIR"*) ;;
*) fail "the refusal does not say what to do: $err" ;;
esac
[ "$(mounts)" = "$before" ] || fail "the refused run changed the mounts outside"
echo "chroot test: private mount runs, shared mount refused with the remedy"

// The locks of one write, and the opening of the package file it reads.
//
// Protocol, in this order (a read takes neither lock):
//   1. fwconf's lock: the hidden file ".<name>.fwconf-lock" beside the
//      package in its (checked) directory, made only once the package
//      exists, with the directory's group and read and write for each class
//      that may write the directory (nothing for the others), never removed
//      or replaced. An exclusive flock on it, waited for until the call's
//      deadline; once granted the name must still be that file, else it is
//      opened again. It excludes every fwconf writer of the file, whatever
//      their uid, as long as they reach the directory.
//   2. The package file, opened without following a symlink and without
//      blocking, must be a regular file; then the exclusive flock that
//      libuci's committers take on it, waited for until FILE_WAIT_SECONDS
//      after the call's entry and tried once more. A write goes on without
//      it (fwconf's lock still holds). Once granted the name must still be
//      the file opened, else the new file is opened and locked.
// A lock goes with its descriptor, or with its holder when that dies:
// nothing is left behind to clean up.
#ifndef FWCONF_CONFIG_FILE_LOCK_H
#define FWCONF_CONFIG_FILE_LOCK_H

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/dir_trust.h"
#include "fwconf_owner.h"

namespace fwconf {

// How long a write waits for another fwconf writer of the same file,
// counted from the call's entry.
constexpr int LOCK_WAIT_SECONDS = 10;
// How long a call waits for a lock another program holds on the package
// file or on the shared staging file, counted from the call's entry.
constexpr int FILE_WAIT_SECONDS = 2;

// A descriptor that may hold a flock: the lock is let go (LOCK_UN) before
// the descriptor is closed, so that a copy a forked child inherited, which
// shares the open file and so its lock, holds nothing after the owner is
// done. Each call opens files of its own: threads of one process exclude
// each other through these locks as processes do.
inline void unlock_and_close(int fd) {
    (void)::flock(fd, LOCK_UN);
    ::close(fd);
}
using LockedFd = Owner<int, -1, unlock_and_close>;

long long monotonic_ms();

// Takes the flock OP on FD, retrying without blocking until DEADLINE (of
// monotonic_ms), and once at least. 0, ETIMEDOUT, or another errno value.
int flock_until(int fd, int op, long long deadline);

// Whether A and B are the same file.
inline bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The one order every holder of several of fwconf's locks takes them in:
// that of the lock files' identities, which never change (a package's
// inode changes at every commit). Whether lock file A comes before B.
inline bool lock_before(const struct stat &a, const struct stat &b) {
    return a.st_dev != b.st_dev ? a.st_dev < b.st_dev : a.st_ino < b.st_ino;
}

// Puts I into ORDER, whose first I entries are indexes already in lock
// order, at its place by the lock files' identities ST_OF(index).
template <typename StatOf>
void insert_in_lock_order(size_t *order, size_t i, StatOf st_of) {
    size_t at = i;
    for (; at > 0 && lock_before(st_of(i), st_of(order[at - 1])); --at)
        order[at] = order[at - 1];
    order[at] = i;
}

// Whether the name NAME in DIR_FD is still the file ST.
bool still_named(int dir_fd, const char *name, const struct stat &st);

// The name of fwconf's lock of PACKAGE into OUT; false when it does not fit.
bool fwconf_lock_name(const char *package, char (&out)[NAME_MAX + 1]);

// Opens the lock file NAME in DIR, making it as step 1 says when missing,
// without locking it, into OUT, with its identity in ST. 0, or an errno
// value: EACCES when the name is no regular file.
int open_lock(const ConfigDir &dir, const char *name, LockedFd &out, struct stat &st);

// Takes the exclusive lock of the lock file NAME in DIR (step 1, for any
// lock file of fwconf's) into OUT, waiting until DEADLINE. 0, or an errno
// value as open_lock's, or ETIMEDOUT.
int take_named_lock(const ConfigDir &dir, const char *name, long long deadline, LockedFd &out);

// Takes fwconf's lock of the file DIR.name (step 1) into OUT. 0, or an
// errno value: ETIMEDOUT after DEADLINE, EACCES when the lock's name is no
// regular file, ENOENT when the package does not exist.
int take_fwconf_lock(const ConfigDir &dir, long long deadline, LockedFd &out);

struct PackageFile {
    LockedFd fd;
    struct stat st = {};
    bool locked = false; // the exclusive flock of step 2 is held
};

// Opens the package file DIR.name (step 2), with its flock when LOCK. 0,
// or an errno value: ENOENT, EINVAL when it is no regular file.
int open_package(const ConfigDir &dir, bool lock, long long deadline, PackageFile &out);

} // namespace fwconf

#endif

// A read's snapshot of a package: the file as it stands, and what another
// program staged for it in the shared save directory when that can be
// trusted.
//
// Protocol (a read takes no lock on the package file: every committer,
// libuci's and fwconf's, replaces it by rename, so what was opened stays
// whole):
//   1. The package file is opened without blocking; it must be a regular
//      file.
//   2. The staging file <savedir>/<name> counts only when the save
//      directory is a directory, no symlink, root's or the caller's and
//      writable by neither group nor others, and the staging file a regular
//      file, no symlink, root's or the caller's. A shared flock on it is
//      tried without blocking until FILE_WAIT_SECONDS after the call's
//      entry, and it is copied and unlocked; a lock never had means it is
//      left out. The package comes before the staging file, as libuci reads
//      them, and no lock is held while another is waited for.
//   3. With nothing staged the package is parsed from the descriptor. With
//      staged changes both copies go into a private 0700 directory, where
//      libuci's load applies them (its save directory that copy, the rest
//      of its delta path taken out, conf2dir off), so that no libuci call
//      of fwconf's waits for a lock another program can hold. The directory
//      is removed once loaded.
// Nothing of the caller's files or of the save directory changes.
#ifndef FWCONF_CONFIG_READ_SNAPSHOT_H
#define FWCONF_CONFIG_READ_SNAPSHOT_H

#include <sys/types.h>

#include <uci.h>

#include "fwconf_owner.h"

namespace fwconf {

// What became of the changes staged for a read's package.
enum class Staged {
    None,      // none staged, or no save directory
    Applied,   // applied to the package read
    Untrusted, // left out: the place could have been planted, or stayed locked
};

// The changes staged for NAME in SAVEDIR when they count (step 2): a copy
// of their bytes, *SIZE of them, or null with *STAGED telling why there
// are none. The staging file is left as it was, unlocked.
MallocText staged_copy(const char *savedir, const char *name, long long deadline, size_t *size,
                       Staged *staged);

// Reads the package NAME of the file FILE (steps 1 to 3) into *PKG of CTX,
// whose save directory is the shared one. 0, or an errno value: ENOENT,
// EINVAL for a file that is no regular file, EIO for one that does not
// parse, ENOMEM.
int read_package(uci_context *ctx, const char *file, const char *name, long long deadline,
                 uci_package **pkg, Staged *staged);

// Parses the open package file FD (read whole from its start, a chunk at a
// time, whatever its size now) as package NAME into *PKG of CTX, a fresh
// package: nothing staged applied, nothing removed. The descriptor and its
// locks stay as they are. 0 or an errno value. Takes the libuci mutex
// (uci_lock.h) for the parse: the caller holds none.
int import_package(uci_context *ctx, int fd, const char *name, uci_package **pkg);

} // namespace fwconf

#endif

// The atomic replace of a package file: a whole new file beside the old one,
// renamed over its name.
//
// Protocol, holding fwconf's lock of the file (and, when it could be had,
// the package file's own):
//   1. fwconf's temporaries of this file that a writer left when it died
//      (".<name>.fwconf-new.XXXXXX", no other name) are removed.
//   2. A new file of that form, made O_CREAT|O_EXCL|O_NOFOLLOW with mode
//      0600; as root it gets the old file's owner and group, then it gets
//      the old file's mode, all before its first byte.
//   3. The package is exported into it through a buffer the size of the
//      old file and 4 KiB more, at most 64 KiB (one write for a package
//      that fits, never the whole export in memory for a larger one),
//      each write checked, fsynced, closed.
//   4. and 5. The new file is exchanged with the name (renameat2
//      RENAME_EXCHANGE) and what it displaced checked: the file that was
//      read is removed; another program's file, renamed in meanwhile, is
//      exchanged back and the caller starts over on it (ESTALE). Where the
//      file system cannot exchange, the name must still be the file that
//      was read, then renameat over it. Then fsync of the directory.
// A failure up to 4 removes the new file and leaves the old one as it was:
// the errno value of the step (ENOSPC, EIO, EROFS, ...). After 5's rename
// the change is in place; when the directory's fsync then fails, the
// result is EINPROGRESS: in place, but it may not survive a power cut. A
// directory that cannot be synced at all (EINVAL) is no failure.
#ifndef FWCONF_CONFIG_ATOMIC_REPLACE_H
#define FWCONF_CONFIG_ATOMIC_REPLACE_H

#include <sys/stat.h>

#include <uci.h>

#include <climits>
#include <cstdint>

#include "config/dir_trust.h"

namespace fwconf {

// The step of the replace that failed, for the log.
enum class ReplaceStep { None, Create, Write, Sync, Moved, Rename, SyncDir };

// A new file of a package, beside it in its directory.
struct NewFile {
    char name[NAME_MAX + 1] = {}; // ".<name>.fwconf-new.XXXXXX"
    struct stat st = {};          // once written
    uint64_t sum = 0;             // checksum() of its bytes, when asked for
    bool made = false;
};

// Steps 2 and 3 (the caller swept, step 1): PKG of CTX written as a new
// file beside DIR.name, which is the file OLD, with OLD's owner when
// AS_ROOT, synced and closed, its checksum taken when SUMMED. 0, or an
// errno value with *STEP set and no new file left.
int write_new_file(const ConfigDir &dir, const struct stat &old, bool as_root, uci_context *ctx,
                   uci_package *pkg, bool summed, NewFile &out, ReplaceStep *step);

// Removes the new file FILE when it was made.
void remove_new_file(const ConfigDir &dir, NewFile &file);

// The random part of FILE's name, and the name of PACKAGE's new file with
// the random part SUFFIX into OUT (false when it does not fit).
const char *new_file_suffix(const NewFile &file);
bool new_file_name(const char *package, const char *suffix, char (&out)[NAME_MAX + 1]);

// Step 1: removes PACKAGE's new files in DIR that a dead writer left (the
// caller holds fwconf's lock of PACKAGE), and those of other packages it
// meets whose lock it gets without waiting while no intent record is there
// (intent.h), and an unfinished intent record when it gets the
// directory's transaction lock without waiting. The count of other
// packages' new files met (a few are removed at a time).
int sweep_new_files(const ConfigDir &dir, const char *package);

// Steps 4 and 5 but the sync: FILE replaces DIR.name when that is still the
// file OLD. The two are exchanged and the file displaced checked, so that
// another program's file renamed in after any look before is never
// overwritten (it is exchanged back: ESTALE); where the file system cannot
// exchange, a last look and a rename. 0, or an errno value with *STEP set.
int rename_over(const ConfigDir &dir, NewFile &file, const struct stat &old, ReplaceStep *step);

// Writes PKG of CTX over the file DIR.name, which is the file OLD (steps
// 1 to 5), giving the new file OLD's owner when AS_ROOT. 0, or an errno
// value with *STEP set.
int replace_package(const ConfigDir &dir, const struct stat &old, bool as_root, uci_context *ctx,
                    uci_package *pkg, ReplaceStep *step);

// What STEP did, in a few words for a log line ("write the new file").
const char *replace_step_text(ReplaceStep step);

} // namespace fwconf

#endif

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
//   4. The name must still be the file that was read; else the new file is
//      removed and the caller starts over (ESTALE).
//   5. renameat over the name, then fsync of the directory.
// A failure up to 4 removes the new file and leaves the old one as it was:
// the errno value of the step (ENOSPC, EIO, EROFS, ...). After 5's rename
// the change is in place; when the directory's fsync then fails, the
// result is EINPROGRESS: in place, but it may not survive a power cut. A
// directory that cannot be synced at all (EINVAL) is no failure.
#ifndef FWCONF_CONFIG_ATOMIC_REPLACE_H
#define FWCONF_CONFIG_ATOMIC_REPLACE_H

#include <sys/stat.h>

#include <uci.h>

#include "config/dir_trust.h"

namespace fwconf {

// The step of the replace that failed, for the log.
enum class ReplaceStep { None, Create, Write, Sync, Moved, Rename, SyncDir };

// Writes PKG of CTX over the file DIR.name, which is the file OLD (steps
// 1 to 5), giving the new file OLD's owner when AS_ROOT. 0, or an errno
// value with *STEP set.
int replace_package(const ConfigDir &dir, const struct stat &old, bool as_root, uci_context *ctx,
                    uci_package *pkg, ReplaceStep *step);

// What STEP did, in a few words for a log line ("write the new file").
const char *replace_step_text(ReplaceStep step);

} // namespace fwconf

#endif

// What every write of fwconf does around libuci: its own lock per
// configuration file, the save directory checks, the room checks, and
// taking back what a failed commit staged.
#ifndef FWCONF_CONFIG_WRITE_PATH_H
#define FWCONF_CONFIG_WRITE_PATH_H

#include <cstddef>

#include <uci.h>

#include "config/config_internal.h"
#include "config/uci_handles.h"
#include "support/copy_out.h"
#include "fwconf_owner.h"

namespace fwconf {

// How long a write waits for another fwconf writer of the same file.
constexpr int LOCK_WAIT_SECONDS = 10;

// The exclusive flock of fwconf's own on one configuration file, released
// when the object goes (or its holder dies).
class ConfigLock {
public:
    ConfigLock() = default;
    ConfigLock(const ConfigLock &) = delete;
    ConfigLock &operator=(const ConfigLock &) = delete;

    // Waits up to LOCK_WAIT_SECONDS for the lock of the file NAME in the
    // directory CONFDIR. 0, or an errno value: ETIMEDOUT when the wait ran
    // out, EACCES when the lock directory or file is not fwconf's own,
    // ENOENT when CONFDIR does not exist.
    int acquire(const char *confdir, const char *name);

private:
    Fd fd_;
};

// Checks the save directory SAVEDIR and the staging file of package NAME
// in it before anything is read from or written to them. 0, or EACCES when
// either could have been planted by another user: a symlink, or not owned
// by root or the effective uid, or (the directory) writable by group or
// others. A missing directory or file is fine; a save directory that is
// no directory at all is left to libuci.
int check_savedir(const char *savedir, const char *name);

// Which step of a write's commit failed.
enum class CommitStep { None, Room, Save, Commit };

struct CommitResult {
    int err;          // 0 or an errno value
    CommitStep step;  // where it failed
};

// Saves and commits *PKG (libuci's merging commit) after a change of
// PACKAGE.SECTION(.OPTION) that adds about CHANGE bytes. First checks
// that the save directory's file system has room for the change and the
// package file's for the new file; then saves and commits. When the
// commit fails, the lines staged for that entry are removed again.
// After a failed commit *PKG is null: whatever libuci still holds goes
// with the context.
CommitResult save_and_commit(uci_context *ctx, uci_package **pkg, const char *package,
                             const char *section, const char *option, size_t change);

// A write's context with one package of the default directory loaded:
// the lock taken and the save directory checked first, so that nothing is
// read before both hold. Declared in the order things are released: the
// package, then the lock, then the context.
class WriteSession {
public:
    explicit WriteSession(const char *name) : ctx_(uci_alloc_context()), pkg_(ctx_.get()) {
        err_ = start(name);
    }

    // 0 when the package is loaded, else why not (an errno value).
    int error() const { return err_; }
    uci_context *ctx() const { return ctx_.get(); }
    uci_package *pkg() const { return pkg_.get(); }
    uci_package **handle() { return pkg_.handle(); }

private:
    int start(const char *name);

    UciContext ctx_;
    ConfigLock lock_;
    LoadedPackage pkg_;
    int err_ = 0;
};

} // namespace fwconf

#endif

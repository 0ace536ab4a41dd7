// How fwconf reaches a configuration file through libuci: its own lock per
// file, a save directory of its own for every write, the checks of the
// shared save directory before a read trusts it, bounded waits for other
// programs' locks, the room checks, and a commit that cannot tear the file.
#ifndef FWCONF_CONFIG_WRITE_PATH_H
#define FWCONF_CONFIG_WRITE_PATH_H

#include <climits>
#include <cstddef>

#include <uci.h>

#include "config/config_internal.h"
#include "config/uci_handles.h"
#include "support/copy_out.h"
#include "fwconf_owner.h"

namespace fwconf {

// How long a write waits for another fwconf writer of the same file.
constexpr int LOCK_WAIT_SECONDS = 10;
// How long a read or a load waits for a lock someone else holds on the
// shared staging file or on the package file.
constexpr int FILE_WAIT_SECONDS = 2;

// The name of the lock of the file NAME in the directory CONFDIR: the MD5,
// in hex, of "<dev>:<ino>/<base>", where the file's path is resolved with
// realpath (that of CONFDIR + "/" + NAME when the file exists, else that of
// CONFDIR, then "/" NAME), <base> is the resolved file's last component and
// <dev> and <ino> (decimal) identify the directory it is in. Symlinks, "..",
// "//" and bind mounts of one file all give one key, which stays the same
// across commits (they replace the file, not its directory). 0, or an errno
// value.
int lock_key(const char *confdir, const char *name, char (&key)[33]);

// Why fwconf's lock could not be taken.
enum class LockFailure {
    None,
    Timeout,    // another writer held it for LOCK_WAIT_SECONDS
    NotOwn,     // the lock directory or file is not fwconf's own
    Permission, // the caller may not reach the file's directory or the lock
    ReadOnly,   // no lock directory can be made
    Missing,    // the file's directory does not exist
    Other,
};

// The exclusive flock of fwconf's own on one configuration file, released
// when the object goes (or its holder dies).
class ConfigLock {
public:
    ConfigLock() = default;
    ConfigLock(const ConfigLock &) = delete;
    ConfigLock &operator=(const ConfigLock &) = delete;

    // Waits up to LOCK_WAIT_SECONDS for the lock of the file NAME in the
    // directory CONFDIR. 0, or an errno value (failure() tells why):
    // ETIMEDOUT when the wait ran out, EACCES when the lock directory or
    // file is not fwconf's own or the caller may not search a directory,
    // ENOENT when CONFDIR does not exist. Root's lock directory is
    // /var/run/fwconf, or /tmp/.fwconf-0 when /var/run is read-only or
    // missing; another uid's is /tmp/.fwconf-<uid>.
    int acquire(const char *confdir, const char *name);

    LockFailure failure() const { return failure_; }
    // The lock directory in use once acquired.
    const char *dir() const { return dir_; }

private:
    int failed(int err, LockFailure why) {
        failure_ = why;
        return err;
    }

    Fd fd_;
    LockFailure failure_ = LockFailure::None;
    char dir_[64] = {};
};

// A save directory of one write call's own, mode 0700 in fwconf's lock
// directory, with everything in it removed when the object goes. While it
// exists its owner holds a flock on it; the next write sweeps directories
// whose owner is gone.
class StageDir {
public:
    StageDir() = default;
    ~StageDir();
    StageDir(const StageDir &) = delete;
    StageDir &operator=(const StageDir &) = delete;

    // Sweeps dead writers' directories in LOCKDIR, then makes one. 0, or an
    // errno value.
    int make(const char *lockdir);
    const char *path() const { return path_; }

private:
    Fd fd_;
    char path_[PATH_MAX] = {};
};

// Keeps the entries of a context's delta path that another program could
// have written out of the list, and puts them back (before the context is
// freed: libuci frees the list with it). Nothing sets a save directory or
// a delta path while they are out.
class DeltaPathOut {
public:
    DeltaPathOut() = default;
    ~DeltaPathOut() { restore(); }
    DeltaPathOut(const DeltaPathOut &) = delete;
    DeltaPathOut &operator=(const DeltaPathOut &) = delete;

    // Takes out of CTX's delta path every entry but the save directory's
    // (KEEP_SAVEDIR) or the entry of the save directory alone.
    void take(uci_context *ctx, bool keep_savedir);
    void restore();

private:
    static constexpr int MAX_OUT = 4;
    uci_context *ctx_ = nullptr;
    uci_element *out_[MAX_OUT] = {};
    int count_ = 0;
};

// Puts CTX on the save directory STAGE alone: uci_set_savedir, then every
// other entry of its delta path taken out into OUT; on the real libuci its
// conf2dir is switched off too. 0, or an errno value.
int use_stage_dir(uci_context *ctx, const StageDir &stage, DeltaPathOut &out);

// What a read holds while libuci loads the package NAME of CTX.
struct ReadGuard {
    Fd staging;       // fwconf's shared lock on the staging file
    Fd file;          // fwconf's shared lock on the package file
    DeltaPathOut out; // the shared save directory when it is not trusted
    bool untrusted = false;
    char shared[PATH_MAX] = {}; // the shared save directory when not trusted
};

// Before a read's load of package NAME: uses the shared save directory's
// staged changes only when the directory and the staging file pass the
// checks (a directory, no symlink, owned by root or the caller, the
// directory writable by neither group nor others) and a shared lock on the
// staging file could be had within FILE_WAIT_SECONDS; else takes it out of
// the context's delta path (G.untrusted). Then takes a shared lock on the
// package file within the same bound. 0, or ETIMEDOUT when the package file
// stayed locked.
int guard_read(uci_context *ctx, const char *name, ReadGuard &g);

// Takes fwconf's shared lock on the package file NAME of CTX's confdir,
// waiting at most FILE_WAIT_SECONDS, into FD. 0 (also when the file is
// missing or no regular file: libuci decides), or ETIMEDOUT.
int lock_package_file(uci_context *ctx, const char *name, Fd &fd);

// Which step of a write's commit failed.
enum class CommitStep { None, Room, Busy, Save, Commit, Check };

struct CommitResult {
    int err;          // 0 or an errno value
    CommitStep step;  // where it failed
};

// Saves and commits *PKG (libuci's merging commit) after the changes made
// to it in memory, which add about CHANGE bytes; the context must be on a
// save directory of its own (use_stage_dir), so the commit replays these
// changes and nothing else. First checks that the save directory's file
// system has room for the changes and the file's for the new file, that
// nobody else holds a lock on the file, and keeps the old file as a hard
// link beside it; after the commit reads the file back and checks it holds
// the package exactly as it was in memory before the commit. When it does
// not, and the file is still the one this commit wrote, the old file is put
// back: -1 with ENOSPC where the file system is full, else EIO. After a
// failed commit *PKG is null: whatever libuci still holds goes with the
// context.
CommitResult save_and_commit(uci_context *ctx, uci_package **pkg, size_t change);

// A write's context with one package of the default directory (or another)
// loaded: the lock taken and a save directory of its own set first, so that
// nothing is read before both hold. Declared in the order things are
// released: the package, the delta path entries put back, the save
// directory, the lock, then the context.
class WriteSession {
public:
    // CONFDIR, when given, replaces libuci's default directory.
    explicit WriteSession(const char *name, const char *confdir = nullptr)
        : ctx_(uci_alloc_context()), pkg_(ctx_.get()) {
        err_ = start(name, confdir);
    }

    // 0 when the package is loaded, else why not (an errno value).
    int error() const { return err_; }
    uci_context *ctx() const { return ctx_.get(); }
    uci_package *pkg() const { return pkg_.get(); }
    uci_package **handle() { return pkg_.handle(); }

private:
    int start(const char *name, const char *confdir);

    UciContext ctx_;
    ConfigLock lock_;
    StageDir stage_;
    DeltaPathOut out_;
    LoadedPackage pkg_;
    int err_ = 0;
};

// Prepares a write of the file NAME in CTX's confdir once LOCK is held:
// a save directory of its own (STAGE, OUT), and a dead writer's kept copy
// of the file dealt with. 0, or an errno value.
int prepare_write(uci_context *ctx, const char *name, const ConfigLock &lock, StageDir &stage,
                  DeltaPathOut &out);

// Loads NAME into *PKG with fwconf's bounded shared lock on the file held
// meanwhile. libuci's result, or UCI_ERR_IO with errno ETIMEDOUT.
int load_locked(uci_context *ctx, const char *name, uci_package **pkg);

// A context of its own with one package of the default directory loaded
// for a read: what each read of the option and wireless families works on.
class PackageSession {
public:
    explicit PackageSession(const char *name) : ctx_(uci_alloc_context()), pkg_(ctx_.get()) {
        err_ = start(name);
    }

    explicit operator bool() const { return static_cast<bool>(pkg_); }
    uci_context *ctx() const { return ctx_.get(); }
    uci_package *pkg() const { return pkg_.get(); }
    // Why nothing is loaded, an errno value (0 when loaded).
    int error() const { return err_; }

private:
    int start(const char *name);

    UciContext ctx_; // declared first: freed after the rest
    ReadGuard guard_;
    LoadedPackage pkg_;
    int err_ = 0;
};

} // namespace fwconf

#endif

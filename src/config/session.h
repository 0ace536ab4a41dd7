// One call's session with one package: what every family's reads and writes
// share.
//
// A read (read()): the package as read_snapshot.h reads it, no lock taken;
// while an intent record of a transaction is in its directory, the new
// file it names for the package's current version (intent.h).
//
// A write (write(change)), in this order:
//   1. The file's directory, opened once and checked as root
//      (dir_trust.h); everything after goes through its descriptor.
//   2. fwconf's lock of the file; when an intent record is in the
//      directory, the lock is let go, the transaction finished (intent.h)
//      and the lock taken again. Then the package file and its own lock
//      (file_lock.h), each wait bounded from the call's entry.
//   3. The package parsed from that descriptor: nothing anyone staged is
//      applied, nothing removed.
//   4. CHANGE(ctx, pkg): the family's change, in memory, with libuci's calls.
//   5. The atomic replace (atomic_replace.h). When the name was moved on
//      meanwhile, 2 to 5 run again on the new file (fwconf's lock stays), a
//      few times at most.
// Whatever fails, everything is released when the session goes: the
// package, the locks, the descriptors. Nothing is written unless step 5's
// rename ran. Every libuci call of a session runs under the libuci mutex
// (uci_lock.h), held for the parse, the change and the export, never while
// a lock is waited for or a file synced.
#ifndef FWCONF_CONFIG_SESSION_H
#define FWCONF_CONFIG_SESSION_H

#include <uci.h>

#include "config/atomic_replace.h"
#include "config/config_internal.h"
#include "config/dir_trust.h"
#include "config/file_lock.h"
#include "config/read_snapshot.h"
#include "config/uci_handles.h"
#include "config/uci_lock.h"

#include <cerrno>

namespace fwconf {

// Where a session's call failed.
enum class Failure { None, Context, Directory, Lock, Open, Parse, Change, Replace };

class Session {
public:
    // A session on the package NAME of CONFDIR (null: libuci's default
    // directory), in CTX when given (it must outlive the session), else in
    // a context of its own.
    explicit Session(const char *name, const char *confdir = nullptr, uci_context *ctx = nullptr);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Reads the package. 0, or an errno value.
    int read();

    // Reads the package and runs FN(ctx, pkg) on it under the libuci mutex;
    // FN returns 0 or an errno value. 0, or an errno value.
    template <typename Visit>
    int read(Visit fn) {
        if (const int err = read())
            return err;
        return visit(fn);
    }

    // FN(ctx, pkg) on the package read, under the libuci mutex; its result.
    template <typename Visit>
    auto visit(Visit fn) {
        UciCall held;
        return fn(ctx_, pkg_);
    }

    // Writes the package with CHANGE(ctx, pkg) applied, which returns 0,
    // UNCHANGED (nothing is written then) or an errno value. 0, or an errno
    // value: that of the change, or of the step that failed (EACCES for a directory others control, ETIMEDOUT
    // for fwconf's lock, EINVAL for no regular file, EINPROGRESS when the
    // change is in place but its directory could not be synced).
    template <typename Change>
    int write(Change change) {
        return write(change, [] {});
    }

    // The same, with PREPARE() run once the locks are held and before
    // CHANGE, at every start, outside the libuci mutex: for what a change
    // needs that may wait (another file's lock).
    template <typename Change, typename Prepare>
    int write(Change change, Prepare prepare) {
        for (int start = 0;; ++start) {
            int err = begin_write();
            if (!err) {
                prepare();
                {
                    UciCall held;
                    err = change(ctx_, pkg_);
                }
                if (err == UNCHANGED)
                    return 0;
                if (err)
                    failure_ = Failure::Change;
                else
                    err = finish_write();
            }
            if (err != ESTALE)
                return err;
            if (start == MAX_STARTS)
                return EAGAIN;
        }
    }

    uci_context *ctx() const { return ctx_; }
    uci_package *pkg() const { return pkg_; }
    Failure failure() const { return failure_; }
    ReplaceStep replace_step() const { return step_; }
    Staged staged() const { return staged_; }
    // The write went on without the package file's own lock.
    bool file_unlocked() const { return written_unlocked_; }
    // The file's directory; its where names a directory that failed the
    // checks.
    const ConfigDir &dir() const { return dir_; }
    // The package's name and its directory.
    const char *name() const { return name_; }
    const char *confdir() const { return confdir_; }

private:
    static constexpr int MAX_STARTS = 3;

    int begin_write();
    int take_lock();
    int finish_write();
    void unload();
    int failed(Failure where, int err) {
        failure_ = where;
        return err;
    }

    UciContext own_;
    uci_context *ctx_;
    const char *name_;
    const char *confdir_;
    long long entry_;
    bool as_root_ = false;
    uci_package *pkg_ = nullptr;
    ConfigDir dir_;
    LockedFd lock_;
    PackageFile file_;
    Failure failure_ = Failure::None;
    ReplaceStep step_ = ReplaceStep::None;
    Staged staged_ = Staged::None;
    bool written_unlocked_ = false;
};

} // namespace fwconf

#endif

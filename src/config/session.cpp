// The steps of a session's read and write.
#include "config/session.h"

#include "config/intent.h"
#include "config/uci_lock.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace fwconf {

static uci_context *new_context() {
    UciCall held;
    return uci_alloc_context();
}

Session::Session(const char *name, const char *confdir, uci_context *ctx)
    : own_(ctx ? nullptr : new_context()), ctx_(ctx ? ctx : own_.get()), name_(name),
      confdir_(confdir ? confdir : ctx_ ? ctx_->confdir : nullptr), entry_(monotonic_ms()) {}

Session::~Session() {
    unload();
    if (own_) {
        UciCall held;
        own_.reset();
    }
}

void Session::unload() {
    if (!pkg_)
        return;
    UciCall held;
    uci_unload(ctx_, pkg_);
    pkg_ = nullptr;
}

// libuci never loads a hidden name by name: a package "." or ".x" is none.
static bool hidden(const char *name) { return name[0] == '.'; }

int Session::read() {
    if (!ctx_ || !confdir_)
        return failed(Failure::Context, ENOMEM);
    if (hidden(name_))
        return failed(Failure::Open, ENOENT);
    char file[PATH_MAX];
    const int n = std::snprintf(file, sizeof file, "%s/%s", confdir_, name_);
    if (n < 0 || static_cast<size_t>(n) >= sizeof file)
        return failed(Failure::Open, ENAMETOOLONG);
    const long long deadline = entry_ + FILE_WAIT_SECONDS * 1000LL;
    // A transaction committed but not finished yet: its new file is the
    // package as it left it. Gone meanwhile means renamed in.
    char fresh[PATH_MAX];
    int err = ENOENT;
    if (intent_redirect(confdir_, file, fresh))
        err = read_package(ctx_, fresh, name_, deadline, &pkg_, &staged_);
    if (err == ENOENT)
        err = read_package(ctx_, file, name_, deadline, &pkg_, &staged_);
    return err ? failed(err == EIO ? Failure::Parse : Failure::Open, err) : 0;
}

int Session::begin_write() {
    unload();
    failure_ = Failure::None;
    if (!ctx_ || !confdir_)
        return failed(Failure::Context, ENOMEM);
    if (hidden(name_))
        return failed(Failure::Open, ENOENT);
    if (!dir_.fd) {
        as_root_ = ::geteuid() == 0;
        if (const int err = open_config_dir(confdir_, name_, as_root_, dir_)) {
            if (err == EACCES && dir_.where[0])
                note_failure("refused: %s may be written by a user other than root", dir_.where);
            return failed(Failure::Directory, err);
        }
    }
    if (!lock_) {
        if (const int err = take_lock())
            return err;
    }
    if (const int err =
            open_package(dir_, true, entry_ + FILE_WAIT_SECONDS * 1000LL, file_))
        return failed(Failure::Open, err);
    written_unlocked_ = !file_.locked;
    if (const int err = import_package(ctx_, file_.fd.get(), name_, &pkg_))
        return failed(Failure::Parse, err);
    return 0;
}

int Session::take_lock() {
    const long long deadline = entry_ + LOCK_WAIT_SECONDS * 1000LL;
    for (int round = 0;; ++round) {
        if (const int err = take_fwconf_lock(dir_, deadline, lock_)) {
            if (err == ETIMEDOUT)
                note_failure("locked: fwconf's lock of %s/%s held by another writer for %d s",
                             dir_.where, dir_.name, LOCK_WAIT_SECONDS);
            return failed(err == ENOENT ? Failure::Open : Failure::Lock, err);
        }
        // A transaction that died after its commit point is finished
        // first, holding no lock of ours: it takes its packages' locks.
        if (!intent_present(dir_))
            return 0;
        lock_.reset();
        const int err = recover_intent(dir_, deadline);
        if (err && intent_present(dir_)) {
            note_failure("locked: an unfinished transaction in %s could not be finished",
                         dir_.where);
            return failed(Failure::Lock, err);
        }
        if (round == 3)
            return failed(Failure::Lock, EAGAIN);
    }
}

int Session::finish_write() {
    const int err = replace_package(dir_, file_.st, as_root_, ctx_, pkg_, &step_);
    if (err)
        failure_ = Failure::Replace;
    // The package file's lock goes once its name is the new file's.
    file_.fd.reset();
    return err;
}

} // namespace fwconf

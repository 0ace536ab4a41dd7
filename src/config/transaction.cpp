// Transactions: the batches of several packages of one directory, every
// package committed or none, even across a crash.
//
// Steps, each package's batch with the rules of its family (batch_internal.h):
//   1. Each package's directory is reached (dir_trust.h); all must be one
//      directory, and each package a file of its own. Each package's fwconf
//      lock file is opened (made) and its identity kept.
//   2. The packages' locks are taken in the order of those identities,
//      which never change, then the directory's transaction lock. Waits are
//      bounded from the call's entry.
//   3. An intent record already there is a dead transaction's (a live one
//      would hold the transaction lock): everything is let go, it is
//      finished (intent.h), and the transaction starts again.
//   4. Each package is opened with its own flock (file_lock.h), parsed, and
//      its batch applied in memory, its expects checked.
//   5. Each changed package's new file is written and synced beside it.
//   6. Each package must still be the file parsed (else start again).
//   7. The intent record is written and renamed into place, the directory
//      synced: the commit point. A transaction that changes one package
//      needs none: its rename is atomic by itself.
//   8. Every new file is renamed over its package, the directory synced,
//      the record removed.
// A failure up to 7 removes the new files and leaves every package as it
// was. After 7 a rename that fails leaves the record for recovery (EIO).
#include <fwconf.h>

#include "config/atomic_replace.h"
#include "config/batch_internal.h"
#include "config/config_internal.h"
#include "config/dir_trust.h"
#include "config/file_lock.h"
#include "config/intent.h"
#include "config/read_snapshot.h"
#include "config/tuple.h"
#include "config/uci_handles.h"
#include "config/uci_lock.h"
#include "fwconf_owner.h"
#include "support/copy_out.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace fwconf {
namespace {

static_assert(FWCONF_TRANSACTION_MAX == MAX_INTENT_PACKAGES, "one limit");

// One package of a transaction.
struct Member {
    const fwconf_package_changes *in = nullptr;
    Target target = {};
    ConfigDir dir;
    char lock_name[NAME_MAX + 1] = {};
    LockedFd lock;
    struct stat lock_st = {};
    PackageFile file;
    uci_package *pkg = nullptr;
    bool changed = false;
    NewFile fresh;
};

// What failed: the errno value, the package's index (the count of
// packages for none) and its change's (its count for none).
struct Failed {
    int err;
    size_t package;
    size_t change;
};

constexpr int MAX_STARTS = 3;

class Transaction {
public:
    Transaction(const char *confdir, const fwconf_package_changes *packages, size_t count,
                bool default_dir);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    Failed run();

private:
    Failed open_members();
    Failed lock_all();
    Failed load_and_apply();
    Failed write_new_files();
    Failed commit();
    void unload();
    void release();
    Failed none(int err) const { return {err, count_, 0}; }
    // A failure after the commit point: committed.
    Failed after_commit(int err) const { return {err, count_, 1}; }
    Failed of(size_t i, int err) const { return {err, i, members_[i].in->count}; }

    Member *members_ = nullptr;
    size_t count_;
    size_t order_[MAX_INTENT_PACKAGES] = {};
    const fwconf_package_changes *packages_;
    bool default_dir_;
    UciContext ctx_;
    const char *confdir_;
    long long entry_;
    bool as_root_;
    LockedFd txn_lock_;
    bool committed_ = false; // the record is in place: new files stay for recovery
};

uci_context *new_context() {
    UciCall held;
    return uci_alloc_context();
}

Transaction::Transaction(const char *confdir, const fwconf_package_changes *packages,
                         size_t count, bool default_dir)
    : count_(count), packages_(packages), default_dir_(default_dir), ctx_(new_context()),
      confdir_(confdir ? confdir : ctx_ ? ctx_.get()->confdir : nullptr),
      entry_(monotonic_ms()), as_root_(::geteuid() == 0) {
    void *block = std::calloc(count, sizeof(Member));
    if (!block)
        return;
    members_ = static_cast<Member *>(block);
    for (size_t i = 0; i < count; ++i)
        new (&members_[i]) Member();
}

Transaction::~Transaction() {
    if (members_) {
        unload();
        for (size_t i = 0; i < count_; ++i)
            members_[i].~Member();
        std::free(members_);
    }
    UciCall held;
    ctx_.reset();
}

void Transaction::unload() {
    {
        UciCall held;
        for (size_t i = 0; i < count_; ++i)
            if (Member &m = members_[i]; m.pkg) {
                uci_unload(ctx_.get(), m.pkg);
                m.pkg = nullptr;
            }
    }
    for (size_t i = 0; i < count_; ++i) {
        Member &m = members_[i];
        if (!committed_)
            remove_new_file(m.dir, m.fresh);
        m.changed = false;
        m.file.fd.reset();
    }
}

void Transaction::release() {
    unload();
    // The lock files stay open for the start over; their locks go.
    for (size_t i = 0; i < count_; ++i)
        if (members_[i].lock)
            (void)::flock(members_[i].lock.get(), LOCK_UN);
    txn_lock_.reset();
}

// Opens the directory of NAME in CONFDIR as a write does (dir_trust.h)
// into OUT, logging a directory refused as root. 0 or an errno value.
int open_checked(const char *confdir, const char *name, bool as_root, ConfigDir &out) {
    const int err = open_config_dir(confdir, name, as_root, out);
    if (err == EACCES && out.where[0])
        syslog(LOG_ERR, "transaction: refused: %s may be written by a user other than root\n",
               out.where);
    return err;
}

Failed Transaction::open_members() {
    // The directory named, checked as any write's: every package must lie
    // in it (a package that is a symlink elsewhere is refused, whichever
    // place it has in the list).
    ConfigDir named;
    if (const int err = open_checked(confdir_, INTENT_LOCK, as_root_, named))
        return none(err);
    if (std::strcmp(named.name, INTENT_LOCK) != 0)
        return none(EINVAL);
    for (size_t i = 0; i < count_; ++i) {
        Member &m = members_[i];
        m.in = &packages_[i];
        m.target = {nullptr, default_dir_ ? nullptr : confdir_, m.in->package, ALL_ACTIONS,
                    default_dir_};
        if (const int err = open_checked(confdir_, m.in->package, as_root_, m.dir))
            return of(i, err);
        if (!m.dir.exists)
            return of(i, ENOENT);
        // The record and the renames are of one directory.
        if (!same_file(m.dir.st, named.st))
            return of(i, EXDEV);
        if (!fwconf_lock_name(m.dir.name, m.lock_name))
            return of(i, ENAMETOOLONG);
        if (const int err = open_lock(m.dir, m.lock_name, m.lock, m.lock_st))
            return of(i, err);
        for (size_t j = 0; j < i; ++j)
            if (same_file(members_[j].lock_st, m.lock_st))
                return of(i, EINVAL); // two names of one package
        insert_in_lock_order(order_, i, [this](size_t k) -> const struct stat & {
            return members_[k].lock_st;
        });
    }
    return none(0);
}

Failed Transaction::lock_all() {
    const long long deadline = entry_ + LOCK_WAIT_SECONDS * 1000LL;
    for (size_t k = 0; k < count_; ++k) {
        const size_t i = order_[k];
        Member &m = members_[i];
        if (const int err = flock_until(m.lock.get(), LOCK_EX, deadline))
            return of(i, err);
        // Lock files are never replaced; one that lost its name excludes no
        // one, and the lock order would be another's.
        if (!still_named(m.dir.fd.get(), m.lock_name, m.lock_st))
            return of(i, EAGAIN);
    }
    if (const int err = take_named_lock(members_[0].dir, INTENT_LOCK, deadline, txn_lock_))
        return none(err);
    return none(0);
}

Failed Transaction::load_and_apply() {
    const long long file_deadline = entry_ + FILE_WAIT_SECONDS * 1000LL;
    for (size_t i = 0; i < count_; ++i) {
        Member &m = members_[i];
        if (const int err = open_package(m.dir, true, file_deadline, m.file))
            return of(i, err);
        if (const int err = import_package(ctx_.get(), m.file.fd.get(), m.in->package, &m.pkg))
            return of(i, err);
        StagedChanges staged(ctx_.get()->savedir, m.in->package, file_deadline);
        if (has_expect(m.in->changes, m.in->count))
            staged.load();
        size_t refused = m.in->count;
        Added added;
        int err;
        {
            UciCall held;
            err = apply_batch(m.target, ctx_.get(), m.pkg, m.in->changes, m.in->count, staged,
                              &refused, &added);
        }
        if (err != 0 && err != UNCHANGED)
            return {err, i, refused};
        m.changed = err == 0;
    }
    return none(0);
}

Failed Transaction::write_new_files() {
    // Every sweep before the first new file: none takes another's for a
    // dead writer's.
    for (size_t i = 0; i < count_; ++i)
        if (members_[i].changed)
            sweep_new_files(members_[i].dir, members_[i].dir.name);
    for (size_t i = 0; i < count_; ++i) {
        Member &m = members_[i];
        ReplaceStep step;
        if (m.changed)
            if (const int err = write_new_file(m.dir, m.file.st, as_root_, ctx_.get(), m.pkg,
                                               true, m.fresh, &step))
                return of(i, err);
    }
    return none(0);
}

Failed Transaction::commit() {
    size_t changed = 0, only = 0;
    for (size_t i = 0; i < count_; ++i) {
        Member &m = members_[i];
        if (!m.changed)
            continue;
        if (!still_named(m.dir.fd.get(), m.dir.name, m.file.st))
            return of(i, ESTALE);
        ++changed;
        only = i;
    }
    if (changed == 0)
        return none(0);
    const ConfigDir &dir = members_[0].dir;
    if (changed == 1) {
        Member &m = members_[only];
        ReplaceStep step;
        if (const int err = rename_over(m.dir, m.fresh, m.file.st, &step))
            return of(only, err);
        if (::fsync(dir.fd.get()) != 0 && errno != EINVAL)
            return after_commit(EINPROGRESS);
        return none(0);
    }

    Malloced<Intent> intent(static_cast<Intent *>(std::calloc(1, sizeof(Intent))));
    if (!intent)
        return none(ENOMEM);
    for (size_t k = 0; k < count_; ++k) {
        const Member &m = members_[order_[k]];
        if (m.changed)
            fill_entry(intent.get()->entries[intent.get()->count++], m.dir.name, m.file.st,
                       m.fresh.st, m.fresh.sum, new_file_suffix(m.fresh));
    }
    bool committed = false;
    int result = write_intent(dir, *intent.get(), &committed);
    if (!committed)
        return none(result);
    committed_ = true;
    bool all = true;
    for (size_t i = 0; i < count_; ++i) {
        Member &m = members_[i];
        if (!m.changed)
            continue;
        if (::renameat(dir.fd.get(), m.fresh.name, dir.fd.get(), m.dir.name) == 0) {
            m.fresh.made = false;
            continue;
        }
        syslog(LOG_ERR,
               "transaction: %s/%s: the new file could not be renamed in (%s); the next write "
               "of the directory finishes it\n",
               dir.where, m.dir.name, std::strerror(errno));
        all = false;
    }
    if (!all)
        return after_commit(EIO);
    // The renames must be on the disk before the record goes; when they
    // may not be, the record stays for the next write to find done.
    if (::fsync(dir.fd.get()) != 0 && errno != EINVAL)
        return after_commit(EINPROGRESS);
    remove_intent(dir);
    return result ? after_commit(result) : none(0);
}

Failed Transaction::run() {
    if (!members_ || !ctx_ || !confdir_)
        return none(ENOMEM);
    if (const Failed f = open_members(); f.err)
        return f;
    for (int start = 0;; ++start) {
        Failed f = lock_all();
        if (!f.err && intent_present(members_[0].dir)) {
            // A dead transaction's: a live one holds the lock just taken.
            release();
            const int err =
                recover_intent(members_[0].dir, entry_ + LOCK_WAIT_SECONDS * 1000LL);
            if (err && intent_present(members_[0].dir))
                return none(err);
            f = none(ESTALE);
        } else if (!f.err) {
            f = load_and_apply();
            if (!f.err)
                f = write_new_files();
            if (!f.err)
                f = commit();
        }
        // Whatever ends the transaction is let go with it.
        if (f.err != ESTALE)
            return f;
        release();
        if (start == MAX_STARTS)
            return none(EAGAIN);
    }
}

// Whether NAME may name a package of a transaction's directory.
bool member_name(const char *name, bool default_dir) {
    return default_dir ? is_package_name(name)
                       : is_tuple_part(name) && name[0] != '.' && !std::strchr(name, '/');
}

void log_failure(const char *op, const fwconf_package_changes *packages, size_t count,
                 const Failed &f) {
    if (f.package >= count) {
        syslog(LOG_ERR, "%s: %s\n", op, std::strerror(f.err));
        return;
    }
    const fwconf_package_changes &p = packages[f.package];
    if (f.change < p.count) {
        const fwconf_change &c = p.changes[f.change];
        syslog(LOG_ERR, "%s: package %zu (%s), change %zu (%s %s.%s) %s; no package changed\n",
               op, f.package, p.package, f.change, action_name(c.action),
               c.section ? c.section : "(null)", c.option ? c.option : "",
               f.err == ECANCELED ? "does not hold" : std::strerror(f.err));
    } else {
        syslog(LOG_ERR, "%s: package %zu (%s): %s; no package changed\n", op, f.package,
               p.package ? p.package : "(null)", std::strerror(f.err));
    }
}

int run_transaction(const char *op, const char *confdir, const fwconf_package_changes *packages,
                    size_t count, size_t *failed_package, size_t *failed_change) {
    const bool default_dir = confdir == nullptr;
    Failed f = {0, count, 0};
    if (!packages || count == 0 || count > FWCONF_TRANSACTION_MAX)
        f.err = EINVAL;
    for (size_t i = 0; !f.err && i < count; ++i) {
        const fwconf_package_changes &p = packages[i];
        if (!p.package || !member_name(p.package, default_dir) || (!p.changes && p.count)) {
            f = {EINVAL, i, p.count};
            break;
        }
        const Target t = {nullptr, confdir, p.package, ALL_ACTIONS, default_dir};
        for (size_t j = 0; j < p.count; ++j)
            if (check_change(t, p.changes[j]) != 0) {
                f = {EINVAL, i, j};
                break;
            }
    }
    if (!f.err) {
        Transaction txn(confdir, packages, count, default_dir);
        f = txn.run();
    }
    if (f.err && f.err != EINPROGRESS && !default_dir)
        log_failure(op, packages, count, f);
    if (f.err) {
        if (failed_package)
            *failed_package = f.package;
        if (failed_change)
            *failed_change = f.change;
    }
    return result_of(f.err);
}

} // namespace
} // namespace fwconf

using namespace fwconf;

extern "C" int set_uci_config_transaction(const fwconf_package_changes *packages, size_t count,
                                          size_t *failed_package, size_t *failed_change) {
    return run_transaction("set_uci_config_transaction", nullptr, packages, count,
                           failed_package, failed_change);
}

extern "C" int set_confdir_uci_transaction(const char *dir,
                                           const fwconf_package_changes *packages,
                                           size_t count, size_t *failed_package,
                                           size_t *failed_change) {
    if (!dir || !*dir) {
        if (failed_package)
            *failed_package = count;
        if (failed_change)
            *failed_change = 0;
        return fail(EINVAL);
    }
    return run_transaction("set_confdir_uci_transaction", dir, packages, count, failed_package,
                           failed_change);
}

extern "C" int fwconf_recover(const char *dir) {
    UciContext ctx(new_context());
    if (dir && !*dir)
        return fail(EINVAL);
    const char *confdir = dir ? dir : ctx ? ctx.get()->confdir : nullptr;
    if (!confdir)
        return fail(ENOMEM);
    ConfigDir d;
    if (const int err = open_config_dir(confdir, INTENT_LOCK, ::geteuid() == 0, d))
        return fail(err);
    if (std::strcmp(d.name, INTENT_LOCK) != 0)
        return fail(EINVAL);
    int err = recover_intent(d, monotonic_ms() + LOCK_WAIT_SECONDS * 1000LL);
    // New files that dead writers left, of every package whose lock is free:
    // a few at a time, from the directory's start each time.
    for (int round = 0; round < 16; ++round)
        if (::lseek(d.fd.get(), 0, SEEK_SET) != 0 || sweep_new_files(d, INTENT_LOCK) == 0)
            break;
    return result_of(err);
}

// The config-directory family: one load, change, save and commit cycle on a file named by path.
#include <fwconf.h>

#include "config/config_internal.h"
#include "config/failure.h"
#include "config/tuple.h"
#include "config/uci_handles.h"
#include "config/write_path.h"
#include "support/copy_out.h"

#include <libgen.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fwconf {
namespace {

// Owned between init_confdir_uci and the release at the end of the same
// operation; null pointers mean nothing is held. A plain aggregate, so it is
// zero when the library is loaded and no constructor runs.
struct ConfdirState {
    uci_context *ctx;
    const char *confdir;     // inside dir_copy, or a constant "."
    const char *config_name; // inside name_copy, or a constant
    char *name_copy;
    char *dir_copy;
    // Entries of the context's delta path held out during the operation,
    // put back before the context is freed.
    DeltaPathOut *held;
};

} // namespace

// No lock: the family is single-threaded by contract.
static ConfdirState confdir_state;

// An error text for the log; libuci gives none when memory runs out.
static const char *shown(const MallocText &text) { return text ? text.get() : ""; }

// libuci's text for the last error of the state's context, prefixed with the
// package name as libuci itself does for its own messages.
static MallocText last_error() {
    MallocText text;
    uci_get_errorstr(confdir_state.ctx, text.out(), confdir_state.config_name);
    return text;
}

// Releases the copies, then PKG, then the context. PKG must still be loaded
// in the context (or be null): after a failed commit libuci may already have
// freed it, and freeing the context releases whatever is left.
static void release_confdir_state(uci_package *pkg) {
    std::free(confdir_state.dir_copy);
    std::free(confdir_state.name_copy);
    if (confdir_state.ctx) {
        if (pkg)
            uci_unload(confdir_state.ctx, pkg);
        if (confdir_state.held)
            confdir_state.held->restore();
        uci_free_context(confdir_state.ctx);
    }
    confdir_state = ConfdirState{};
}

// The loaded package, or null with libuci's error code in *ERROR when given.
static uci_package *load_confdir_config(uci_context *ctx, const char *name,
                                        int *error = nullptr) {
    uci_package *pkg = nullptr;
    const int result = ctx ? uci_load(ctx, name, &pkg) : UCI_ERR_MEM;
    if (error)
        *error = result;
    if (result != UCI_OK) {
        note_uci_failure(ctx, name);
        return nullptr;
    }
    return pkg;
}

// What a write changed, for the room checks and the log.
struct Change {
    const char *op;
    size_t bytes;
};

// Saves and commits PKG, then releases the package, the copies and the
// context whatever happened. 0, or the errno value of the failure: ENOENT
// when there was no package, ENOSPC when a file system has no room for the
// change, else that of the save or commit libuci refused.
static int commit_confdir_uci_cfg(uci_package *pkg, const Change *change = nullptr) {
    int err = 0;
    if (!pkg || !change) {
        syslog(LOG_ERR, "commit_confdir_uci_cfg p==NULL");
        err = ENOENT;
    } else {
        const CommitResult r = save_and_commit(confdir_state.ctx, &pkg, change->bytes);
        err = r.err;
        if (r.step == CommitStep::Room) {
            if (err == ENOSPC)
                syslog(LOG_ERR, "%s: no room for the change on the file system\n", change->op);
            else
                syslog(LOG_ERR, "%s: cannot keep the old file: %s\n", change->op,
                       std::strerror(err));
        } else if (r.step == CommitStep::Busy) {
            syslog(LOG_ERR, "%s: file locked by another program for more than %d s\n",
                   change->op, FILE_WAIT_SECONDS);
        } else if (r.step == CommitStep::Check) {
            syslog(LOG_ERR, "%s: the committed file did not read back%s; the old file is kept\n",
                   change->op, err == ENOSPC ? " (file system full)" : "");
        } else if (r.step == CommitStep::Save) {
            MallocText text = last_error();
            syslog(LOG_ERR, "uci save failed: %s", shown(text));
        } else if (r.step == CommitStep::Commit) {
            MallocText text = last_error();
            syslog(LOG_ERR, "uci commit failed: %s", shown(text));
        }
    }
    // After a failed commit PKG is null: libuci may have released it while
    // re-reading.
    release_confdir_state(pkg);
    return err;
}

// The package named in a tuple must be the one loaded from the path: libuci
// would stage a change for another package under that package's name and no
// commit of ours would ever write it.
static bool package_matches(const char *op, const char *package) {
    if (std::strcmp(package, confdir_state.config_name) == 0)
        return true;
    syslog(LOG_ERR, "%s: package '%s' is not the file's package '%s'\n", op, package,
           confdir_state.config_name);
    return false;
}

// A tuple that does not fit its buffer is never cut: a cut tuple names
// another entry.
static bool tuple_formed(const char *op, bool fits, size_t size) {
    if (!fits)
        syslog(LOG_ERR, "%s: tuple too long (more than %u characters)\n", op,
               static_cast<unsigned>(size - 1));
    return fits;
}

// Takes LOCK for the state's file, logging a failure by its cause (a
// directory that does not exist is left to the load message), then puts the
// context on a save directory of its own. 0, or the errno value.
static int guard_confdir_write(const char *op, const char *path, ConfigLock &lock,
                               StageDir &stage, DeltaPathOut &out) {
    const int err = lock.acquire(confdir_state.confdir, confdir_state.config_name);
    switch (err ? lock.failure() : LockFailure::None) {
    case LockFailure::None:
    case LockFailure::Missing:
        break;
    case LockFailure::Timeout:
        syslog(LOG_ERR, "%s: '%s' still locked by another writer after %d s\n", op, path,
               LOCK_WAIT_SECONDS);
        break;
    case LockFailure::NotOwn:
        syslog(LOG_ERR, "%s: lock of '%s' refused: its directory or file is not fwconf's own\n",
               op, path);
        break;
    case LockFailure::Permission:
        syslog(LOG_ERR, "%s: cannot lock '%s': permission denied\n", op, path);
        break;
    case LockFailure::ReadOnly:
        syslog(LOG_ERR, "%s: cannot lock '%s': no lock directory on a read-only file system\n",
               op, path);
        break;
    case LockFailure::Other:
        syslog(LOG_ERR, "%s: cannot lock '%s': %s\n", op, path, std::strerror(err));
        break;
    }
    if (err)
        return err;
    const int staged = prepare_write(confdir_state.ctx, confdir_state.config_name, lock, stage, out);
    if (staged)
        syslog(LOG_ERR, "%s: no save directory of its own: %s\n", op, std::strerror(staged));
    return staged;
}

// How a write family changes the entry its tuple names, and what it logs
// on the way.
struct WriteFamily {
    const char *load_failed; // logged when the package is not loaded
    // Logs a failed lookup of TUPLE, with libuci's error text ERROR.
    void (*lookup_failed)(const char *error, const char *tuple);
    // Changes the entry PTR resolves TUPLE to: 0, or the errno value.
    int (*change)(uci_ptr &ptr, const char *tuple);
};

static void log_lookup_with_tuple(const char *error, const char *tuple) {
    syslog(LOG_ERR, "lookup uci ptr failed: %s,tuple:%s\n", error, tuple);
}

static void log_lookup(const char *error, const char *) {
    syslog(LOG_ERR, "lookup uci ptr failed: %s\n", error);
}

static int set_entry(uci_ptr &ptr, const char *tuple) {
    if (ptr.target == UCI_TYPE_SECTION && !ptr.s && (ptr.flags & uci_ptr::UCI_LOOKUP_EXTENDED)) {
        // libuci would create a section literally named "@type[index]",
        // which no later load can parse.
        syslog(LOG_ERR, "uci set failed: %s: %s,tuple:%s\n", confdir_state.config_name,
               "Entry not found", tuple);
        return ENOENT;
    }
    errno = 0;
    const int rc = uci_set(confdir_state.ctx, &ptr);
    if (rc == UCI_OK)
        return 0;
    const int err = errno_of_set(ptr, rc, errno);
    MallocText text = last_error();
    syslog(LOG_ERR, "uci set failed: %s,tuple:%s\n", shown(text), tuple);
    return err;
}

static int delete_entry(uci_ptr &ptr, const char *) {
    errno = 0;
    const int rc = uci_delete(confdir_state.ctx, &ptr);
    if (rc == UCI_OK)
        return 0;
    if (!(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE))
        return ENOENT;
    if (rc == UCI_ERR_MEM && ptr.o && ptr.o->type == UCI_TYPE_LIST)
        return EINVAL; // libuci's answer to a list index that is no number
    return errno_of_uci(rc, errno);
}

constexpr WriteFamily SET_FAMILY = {"set_confdir_uci_option,error!\n", log_lookup_with_tuple,
                                    set_entry};
constexpr WriteFamily DELETE_FAMILY = {"load_confdir_config,error!\n", log_lookup,
                                       delete_entry};

// How opening a write ended. A refusal ends the call at once; any other
// failure counts as a package that did not load.
struct Opened {
    int err;      // 0 or an errno value
    bool refused;
};

// Sets up the state for PATH, checks that PACKAGE is the file's, takes
// LOCK and a save directory of its own. Only a package of another name is
// refused; any other failure counts as a package not loaded.
static Opened open_for_write(const char *op, const char *path, const char *package,
                             ConfigLock &lock, StageDir &stage, DeltaPathOut &out) {
    errno = 0;
    const int rc = init_confdir_uci(path);
    if (rc != UCI_OK)
        return {errno_of_uci(rc, errno), false};
    confdir_state.held = &out;
    if (!package_matches(op, package))
        return {EINVAL, true};
    return {guard_confdir_write(op, path, lock, stage, out), false};
}

// The state's package, or null with the errno value in *ERR.
static uci_package *load_for_write(const char *op, const char *path, int *err) {
    errno = 0;
    uci_package *pkg = nullptr;
    const int rc = load_locked(confdir_state.ctx, confdir_state.config_name, &pkg);
    if (rc == UCI_OK)
        return pkg;
    *err = errno_of_uci(rc, errno);
    if (*err == ETIMEDOUT)
        syslog(LOG_ERR, "%s: '%s' locked by another program for more than %d s\n", op, path,
               FILE_WAIT_SECONDS);
    return nullptr;
}

// Resolves TUPLE into *PTR and changes that entry as FAMILY does: 0, or the
// errno value of the failure.
static int change_entry(const WriteFamily &family, char *tuple, uci_ptr *ptr) {
    errno = 0;
    const int rc = uci_lookup_ptr(confdir_state.ctx, ptr, tuple, true);
    if (rc != UCI_OK) {
        const int err = errno_of_lookup(rc, errno);
        MallocText text = last_error();
        family.lookup_failed(shown(text), tuple);
        return err;
    }
    return family.change(*ptr, tuple);
}

// The shared cycle of the write operations, with TUPLE already formatted:
// open and lock, load, change, commit. 0, or the errno value of the failure.
static int write_cycle(const WriteFamily &family, const char *op, const char *path,
                       const char *package, char *tuple) {
    const size_t bytes = std::strlen(tuple);
    // Held until the commit has finished, from before the package is read;
    // released after the state.
    ConfigLock lock;
    StageDir stage;
    DeltaPathOut out;
    Opened opened = open_for_write(op, path, package, lock, stage, out);
    if (opened.refused) {
        release_confdir_state(nullptr);
        return opened.err;
    }
    uci_package *pkg = opened.err ? nullptr : load_for_write(op, path, &opened.err);
    if (!pkg) {
        syslog(LOG_ERR, "%s", family.load_failed);
        commit_confdir_uci_cfg(nullptr);
        return opened.err;
    }
    uci_ptr ptr{};
    if (const int err = change_entry(family, tuple, &ptr)) {
        // Nothing changed: a failed call ends without a commit.
        release_confdir_state(pkg);
        return err;
    }
    const Change change = {op, bytes};
    return commit_confdir_uci_cfg(pkg, &change);
}

// 0, or the errno value of the failure.
static int set_option(char *tuple, size_t size, const char *op, const char *path,
                      const char *package, const char *section, const char *option,
                      const char *value) {
    if (!path || !value || !is_tuple_part(package) || !is_tuple_part(section) ||
        !is_tuple_part(option))
        return EINVAL;
    if (!tuple_formed(op, format_tuple(tuple, size, "%s.%s.%s=%s", package, section, option,
                                       value),
                      size))
        return EINVAL;
    return write_cycle(SET_FAMILY, op, path, package, tuple);
}

} // namespace fwconf

using namespace fwconf;

extern "C" int init_confdir_uci(const char *path) {
    // What an earlier call on its own left behind is released here.
    release_confdir_state(nullptr);
    if (!path)
        return -1;
    // Each path function gets its own copy: dirname cuts its argument in
    // place, and either may return a pointer into it.
    MallocText dir_copy(strdup(path));
    MallocText name_copy(strdup(path));
    if (!dir_copy || !name_copy)
        return UCI_ERR_MEM;
    uci_context *ctx = uci_alloc_context();
    if (!ctx)
        return UCI_ERR_MEM;
    confdir_state.config_name = basename(name_copy.get());
    confdir_state.confdir = dirname(dir_copy.get());
    confdir_state.ctx = ctx;
    confdir_state.name_copy = name_copy.release();
    confdir_state.dir_copy = dir_copy.release();
    // Only the configuration directory changes: a read applies what is
    // staged in libuci's default save directory when it can be trusted,
    // and a write stages in a save directory of its own.
    return uci_set_confdir(ctx, confdir_state.confdir);
}

extern "C" int get_confdir_uci_option(const char *path, const char *package, const char *section,
                                      const char *option, char *out) {
    return get_confdir_uci_option_n(path, package, section, option, out, UNBOUNDED);
}

extern "C" int get_confdir_uci_option_n(const char *path, const char *package,
                                        const char *section, const char *option, char *out,
                                        size_t size) {
    if (!path || !package || !section || !option || !out)
        return fail(EINVAL);
    uci_package *pkg = nullptr;
    ReadGuard guard; // released after the state
    int err = 0;
    int error = init_confdir_uci(path);
    if (error == UCI_OK) {
        confdir_state.held = &guard.out;
        err = guard_read(confdir_state.ctx, confdir_state.config_name, guard);
        if (guard.untrusted)
            syslog(LOG_WARNING,
                   "get_confdir_uci_option: changes staged in '%s' not read: the save "
                   "directory or its file may have been planted, or stayed locked\n",
                   guard.shared);
        if (err == ETIMEDOUT)
            syslog(LOG_ERR, "get_confdir_uci_option: '%s' locked by another program for more "
                            "than %d s\n",
                   path, FILE_WAIT_SECONDS);
        else
            pkg = load_confdir_config(confdir_state.ctx, confdir_state.config_name, &error);
    }
    if (!pkg) {
        syslog(LOG_ERR, "get_confdir_uci_option,error!\n");
        commit_confdir_uci_cfg(nullptr);
        return fail(err ? err : errno_of_uci(error, 0));
    }
    // An absent option still gives 0: the file loaded.
    const bool too_long =
        !copy_section_option(confdir_state.ctx, pkg, section, option, out, size) &&
        errno == ERANGE;
    // A read saves and commits nothing: a commit here would write other
    // programs' staged changes of a same-named package into this file.
    release_confdir_state(pkg);
    return too_long ? fail(ERANGE) : 0;
}

extern "C" int set_confdir_uci_section(const char *path, const char *package, const char *type,
                                       const char *name) {
    // An empty type would make the set a delete of the section.
    if (!path || !type || !*type || !is_tuple_part(package) || !is_tuple_part(name))
        return fail(EINVAL);
    // The file holds a type unquoted: a quote or a backslash in it would
    // not read back, and '#' or ';' would end it early.
    if (std::strpbrk(type, "'\"\\#;")) {
        syslog(LOG_ERR, "set_confdir_uci_section: type '%s' refused: it would not read back\n",
               type);
        return fail(EINVAL);
    }
    char tuple[TUPLE_LEN];
    if (!tuple_formed("set_confdir_uci_section",
                      format_tuple(tuple, sizeof tuple, "%s.%s=%s", package, name, type),
                      sizeof tuple))
        return fail(EINVAL);
    return result_of(write_cycle(SET_FAMILY, "set_confdir_uci_section", path, package, tuple));
}

extern "C" int set_confdir_uci_option(const char *path, const char *package, const char *section,
                                      const char *option, const char *value) {
    char tuple[TUPLE_LEN];
    return result_of(set_option(tuple, sizeof tuple, "set_confdir_uci_option", path, package,
                                section, option, value));
}

extern "C" int set_confdir_uci_option_ex(const char *path, const char *package,
                                         const char *section, const char *option,
                                         const char *value) {
    char tuple[TUPLE_LEN_EX];
    return result_of(set_option(tuple, sizeof tuple, "set_confdir_uci_option_ex", path, package,
                                section, option, value));
}

extern "C" int del_confdir_uci_option(const char *path, const char *package, const char *section,
                                      const char *option, const char *value) {
    if (!path || !value || !is_tuple_part(package) || !is_tuple_part(section) ||
        !is_tuple_part(option))
        return fail(EINVAL);
    char tuple[TUPLE_LEN];
    if (!tuple_formed("del_confdir_uci_option",
                      format_tuple(tuple, sizeof tuple, "%s.%s.%s=%s", package, section, option,
                                   value),
                      sizeof tuple))
        return fail(EINVAL);
    return result_of(write_cycle(DELETE_FAMILY, "del_confdir_uci_option", path, package, tuple));
}

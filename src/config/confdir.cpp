// The config-directory family: one read, or one change and replace, of a file named by path.
#include <fwconf.h>

#include "config/config_internal.h"
#include "config/failure.h"
#include "config/tuple.h"
#include "config/uci_handles.h"
#include "config/session.h"
#include "config/uci_lock.h"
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
};

} // namespace

// One record per thread: each thread's calls run their own cycle, and a
// record left by init_confdir_uci on its own is that thread's to release
// at its next call.
static thread_local ConfdirState confdir_state;

// An error text for the log; libuci gives none when memory runs out.
static const char *shown(const MallocText &text) { return text ? text.get() : ""; }

// libuci's text for the last error of the state's context, prefixed with the
// package name as libuci itself does for its own messages.
static MallocText last_error() {
    MallocText text;
    uci_get_errorstr(confdir_state.ctx, text.out(), confdir_state.config_name);
    return text;
}

// Releases the copies and the context; a session on the context must be
// gone first.
static void release_confdir_state() {
    std::free(confdir_state.dir_copy);
    std::free(confdir_state.name_copy);
    if (confdir_state.ctx) {
        UciCall held;
        uci_free_context(confdir_state.ctx);
    }
    confdir_state = ConfdirState{};
}

// The last step of every operation: a package that never loaded is logged,
// and everything of the state is released.
static void commit_confdir_uci_cfg(bool loaded) {
    if (!loaded)
        syslog(LOG_ERR, "commit_confdir_uci_cfg p==NULL");
    release_confdir_state();
}

// The package named in a tuple must be the one loaded from the path: libuci
// would resolve the tuple against another package, which no write of this
// call would ever replace.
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

// Whether NAME has the form "@type[index]" with an index that libuci's
// lookup certainly refuses (a byte its number parse cannot take), so that
// the lookup may see it and log its failure. An index that is a number too
// large is no such text: libuci would wrap it round to another section.
static bool lookup_refuses(const char *name) {
    if (!name || name[0] != '@' || std::strpbrk(name, ".="))
        return false;
    const char *open = std::strchr(name, '[');
    const size_t len = std::strlen(name);
    if (!open || name[len - 1] != ']')
        return false;
    for (const char *p = open + 1; p < name + len - 1; ++p)
        if (!std::strchr("0123456789+- \t\n\v\f\r", *p))
            return true;
    return false;
}

// A section text the path-based family takes.
static bool section_part(const char *name) {
    return is_tuple_part(name) || lookup_refuses(name);
}

// How a write family changes the entry its tuple names, and what it logs
// on the way.
struct WriteFamily {
    const char *load_failed; // logged when the package is not loaded
    // Logs a failed lookup of TUPLE, with libuci's error text ERROR.
    void (*lookup_failed)(const char *error, const char *tuple);
    // Changes the entry PTR resolves TUPLE to: 0, UNCHANGED, or the errno
    // value.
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
    const bool changes = set_changes(ptr);
    errno = 0;
    const int rc = uci_set(confdir_state.ctx, &ptr);
    if (rc == UCI_OK)
        return changes ? 0 : UNCHANGED;
    const int err = errno_of_set(ptr, rc, errno);
    MallocText text = last_error();
    syslog(LOG_ERR, "uci set failed: %s,tuple:%s\n", shown(text), tuple);
    return err;
}

static int delete_entry(uci_ptr &ptr, const char *) {
    const bool changes = delete_changes(ptr);
    errno = 0;
    const int rc = uci_delete(confdir_state.ctx, &ptr);
    if (rc == UCI_OK)
        return changes ? 0 : UNCHANGED;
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

// Resolves TUPLE and changes that entry as FAMILY does: 0, or the errno
// value of the failure, logged.
static int change_entry(const WriteFamily &family, char *tuple) {
    uci_ptr ptr{};
    errno = 0;
    const int rc = uci_lookup_ptr(confdir_state.ctx, &ptr, tuple, true);
    if (rc != UCI_OK) {
        const int err = errno_of_lookup(rc, errno);
        MallocText text = last_error();
        family.lookup_failed(shown(text), tuple);
        return err;
    }
    return family.change(ptr, tuple);
}

// The cause of a failure before the package was parsed, for the log: the
// session's step and errno value ERR.
static void log_not_loaded(const char *op, const char *path, const Session &s, int err) {
    switch (s.failure()) {
    case Failure::Directory:
        if (err == EACCES && s.dir().where[0])
            syslog(LOG_ERR, "%s: '%s' refused: the directory '%s' may be written by a user "
                            "other than root\n",
                   op, path, s.dir().where);
        else if (err != ENOENT)
            syslog(LOG_ERR, "%s: cannot reach the directory of '%s': %s\n", op, path,
                   std::strerror(err));
        break;
    case Failure::Lock:
        if (err == ETIMEDOUT)
            syslog(LOG_ERR, "%s: fwconf's lock of '%s' still held by another writer after %d s\n",
                   op, path, LOCK_WAIT_SECONDS);
        else
            syslog(LOG_ERR, "%s: cannot take fwconf's lock of '%s': %s\n", op, path,
                   std::strerror(err));
        break;
    case Failure::Open:
        if (err == EINVAL)
            syslog(LOG_ERR, "%s: '%s' is not a regular file\n", op, path);
        break;
    default:
        break;
    }
}

// The shared cycle of the write operations, with TUPLE already formatted:
// the state set up, then one session's write of the file. 0, or the errno
// value of the failure.
static int write_cycle(const WriteFamily &family, const char *op, const char *path,
                       const char *package, char *tuple, size_t size) {
    // Without its directory set the context would name libuci's default
    // one: nothing goes on.
    if (init_confdir_uci(path) != UCI_OK) {
        syslog(LOG_ERR, "%s", family.load_failed);
        commit_confdir_uci_cfg(false);
        return ENOMEM;
    }
    if (!package_matches(op, package)) {
        release_confdir_state();
        return EINVAL;
    }
    // The lookup cuts the tuple in place; a write that starts over needs it
    // whole again.
    char original[TUPLE_LEN_EX];
    std::memcpy(original, tuple, size < sizeof original ? size : sizeof original);
    int err;
    bool loaded;
    {
        Session session(confdir_state.config_name, confdir_state.confdir, confdir_state.ctx);
        err = session.write([&](uci_context *, uci_package *) {
            std::memcpy(tuple, original, size);
            return change_entry(family, tuple);
        });
        const Failure where = session.failure();
        loaded = where == Failure::None || where == Failure::Change || where == Failure::Replace;
        if (session.file_unlocked())
            syslog(LOG_WARNING, "%s: '%s' stayed locked by another program for %d s; written "
                                "without that lock\n",
                   op, path, FILE_WAIT_SECONDS);
        if (where == Failure::Directory && err == EACCES && session.dir().where[0]) {
            // A refusal: its one line, as for a package of another name.
            log_not_loaded(op, path, session, err);
            loaded = true;
        } else if (!loaded) {
            log_not_loaded(op, path, session, err);
            syslog(LOG_ERR, "%s", family.load_failed);
        } else if (where == Failure::Replace) {
            syslog(LOG_ERR, "%s: cannot %s in '%s': %s\n", op,
                   replace_step_text(session.replace_step()), session.dir().where,
                   std::strerror(err));
            syslog(LOG_ERR, "uci commit failed: %s: %s", confdir_state.config_name,
                   std::strerror(err));
        }
    }
    commit_confdir_uci_cfg(loaded);
    return err;
}

// 0, or the errno value of the failure.
static int set_option(char *tuple, size_t size, const char *op, const char *path,
                      const char *package, const char *section, const char *option,
                      const char *value) {
    if (!path || !value || !is_tuple_part(package) || !section_part(section) ||
        !is_tuple_part(option))
        return EINVAL;
    if (!tuple_formed(op, format_tuple(tuple, size, "%s.%s.%s=%s", package, section, option,
                                       value),
                      size))
        return EINVAL;
    return write_cycle(SET_FAMILY, op, path, package, tuple, size);
}

} // namespace fwconf

using namespace fwconf;

extern "C" int init_confdir_uci(const char *path) {
    // What an earlier call on its own left behind is released here.
    release_confdir_state();
    if (!path)
        return -1;
    // Each path function gets its own copy: dirname cuts its argument in
    // place, and either may return a pointer into it.
    MallocText dir_copy(strdup(path));
    MallocText name_copy(strdup(path));
    if (!dir_copy || !name_copy)
        return UCI_ERR_MEM;
    UciCall held;
    uci_context *ctx = uci_alloc_context();
    if (!ctx)
        return UCI_ERR_MEM;
    confdir_state.config_name = basename(name_copy.get());
    confdir_state.confdir = dirname(dir_copy.get());
    confdir_state.ctx = ctx;
    confdir_state.name_copy = name_copy.release();
    confdir_state.dir_copy = dir_copy.release();
    // Only the configuration directory changes: a read applies what is
    // staged in libuci's default save directory when it can be trusted; a
    // write reads the file alone.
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
    int err = ENOMEM;
    bool too_long = false;
    if (init_confdir_uci(path) == UCI_OK) {
        Session session(confdir_state.config_name, confdir_state.confdir, confdir_state.ctx);
        err = session.read();
        if (session.staged() == Staged::Untrusted)
            syslog(LOG_WARNING,
                   "get_confdir_uci_option: changes staged in '%s' not read: the save "
                   "directory or its file may have been planted, or stayed locked\n",
                   confdir_state.ctx->savedir);
        if (err == EINVAL)
            syslog(LOG_ERR, "get_confdir_uci_option: '%s' is not a regular file\n", path);
        // An absent option still gives 0: the file loaded.
        too_long = !err && session.visit([&](uci_context *ctx, uci_package *pkg) {
            return !copy_section_option(ctx, pkg, section, option, out, size) && errno == ERANGE;
        });
    }
    if (err)
        syslog(LOG_ERR, "get_confdir_uci_option,error!\n");
    // A read writes nothing: a commit here would write other programs'
    // staged changes of a same-named package into this file.
    commit_confdir_uci_cfg(err == 0);
    if (err)
        return fail(err);
    return too_long ? fail(ERANGE) : 0;
}

extern "C" int set_confdir_uci_section(const char *path, const char *package, const char *type,
                                       const char *name) {
    // An empty type would make the set a delete of the section.
    if (!path || !type || !*type || !is_tuple_part(package) || !is_tuple_part(name))
        return fail(EINVAL);
    // The file holds a type unquoted: a quote or a backslash in it would
    // not read back, and '#' or ';' would end it early. The log keeps the
    // caller's text out.
    if (std::strpbrk(type, "'\"\\#;")) {
        syslog(LOG_ERR, "set_confdir_uci_section: type refused: it would not read back\n");
        return fail(EINVAL);
    }
    char tuple[TUPLE_LEN];
    if (!tuple_formed("set_confdir_uci_section",
                      format_tuple(tuple, sizeof tuple, "%s.%s=%s", package, name, type),
                      sizeof tuple))
        return fail(EINVAL);
    return result_of(
        write_cycle(SET_FAMILY, "set_confdir_uci_section", path, package, tuple, sizeof tuple));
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
    if (!path || !value || !is_tuple_part(package) || !section_part(section) ||
        !is_tuple_part(option))
        return fail(EINVAL);
    char tuple[TUPLE_LEN];
    if (!tuple_formed("del_confdir_uci_option",
                      format_tuple(tuple, sizeof tuple, "%s.%s.%s=%s", package, section, option,
                                   value),
                      sizeof tuple))
        return fail(EINVAL);
    return result_of(write_cycle(DELETE_FAMILY, "del_confdir_uci_option", path, package, tuple,
                                 sizeof tuple));
}

// The config-directory family: one load, change, save and commit cycle on a file named by path.
#include <fwconf.h>

#include "../support/copy_out.h"
#include "config_internal.h"
#include "tuple.h"
#include "uci_handles.h"

#include <libgen.h>
#include <syslog.h>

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

// Which of the three message sets an operation logs with.
enum class Family { Set, Delete };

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
    if (result != UCI_OK)
        return nullptr;
    return pkg;
}

// Saves and commits PKG, then releases the package, the copies and the
// context whatever happened. 0, or -1 when there was no package or libuci
// refused the save or the commit.
static int commit_confdir_uci_cfg(uci_package *pkg) {
    int result = 0;
    bool still_loaded = pkg != nullptr;
    if (!pkg) {
        syslog(LOG_ERR, "commit_confdir_uci_cfg p==NULL");
        result = -1;
    } else if (uci_save(confdir_state.ctx, pkg) != UCI_OK) {
        MallocText text = last_error();
        syslog(LOG_ERR, "uci save failed: %s", shown(text));
        result = -1;
    } else if (uci_commit(confdir_state.ctx, &pkg, false) != UCI_OK) {
        // The merging commit (overwrite off) re-reads the file under libuci's
        // lock and replays each saved change once; the overwriting one drops
        // a lone delete and applies list changes twice.
        MallocText text = last_error();
        syslog(LOG_ERR, "uci commit failed: %s", shown(text));
        result = -1;
        still_loaded = false; // libuci may have released it while re-reading
    }
    release_confdir_state(still_loaded ? pkg : nullptr);
    return result;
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

// The shared cycle of the write operations, with TUPLE already formatted.
static int write_cycle(Family family, const char *op, const char *path, const char *package,
                       char *tuple) {
    // When the directory cannot be set, going on would work on libuci's
    // default directory instead: that is handled as a package not loaded.
    bool ready = init_confdir_uci(path) == UCI_OK;
    if (ready && !package_matches(op, package)) {
        release_confdir_state(nullptr);
        return -1;
    }
    uci_package *pkg =
        ready ? load_confdir_config(confdir_state.ctx, confdir_state.config_name) : nullptr;
    if (!pkg) {
        if (family == Family::Set)
            syslog(LOG_ERR, "set_confdir_uci_option,error!\n");
        else
            syslog(LOG_ERR, "load_confdir_config,error!\n");
        commit_confdir_uci_cfg(nullptr);
        return -1;
    }

    int result = 0;
    uci_ptr ptr{};
    if (uci_lookup_ptr(confdir_state.ctx, &ptr, tuple, true) != UCI_OK) {
        MallocText text = last_error();
        if (family == Family::Set)
            syslog(LOG_ERR, "lookup uci ptr failed: %s,tuple:%s\n", shown(text), tuple);
        else
            syslog(LOG_ERR, "lookup uci ptr failed: %s\n", shown(text));
        result = -1;
    } else if (family == Family::Set && ptr.target == UCI_TYPE_SECTION && !ptr.s &&
               (ptr.flags & uci_ptr::UCI_LOOKUP_EXTENDED)) {
        // libuci would create a section literally named "@type[index]",
        // which no later load can parse.
        syslog(LOG_ERR, "uci set failed: %s: %s,tuple:%s\n", confdir_state.config_name,
               "Entry not found", tuple);
        result = -1;
    } else if (family == Family::Set) {
        if (uci_set(confdir_state.ctx, &ptr) != UCI_OK) {
            MallocText text = last_error();
            syslog(LOG_ERR, "uci set failed: %s,tuple:%s\n", shown(text), tuple);
            result = -1;
        }
    } else if (uci_delete(confdir_state.ctx, &ptr) != UCI_OK) {
        result = -1;
    }
    if (result != 0) {
        // Nothing of ours changed. A commit would still write into the file
        // what other programs staged for a package of this name, so a failed
        // call ends without one.
        release_confdir_state(pkg);
        return -1;
    }
    return commit_confdir_uci_cfg(pkg);
}

static int set_option(char *tuple, size_t size, const char *op, const char *path,
                      const char *package, const char *section, const char *option,
                      const char *value) {
    if (!path || !value || !is_tuple_part(package) || !is_tuple_part(section) ||
        !is_tuple_part(option))
        return -1;
    if (!tuple_formed(op, format_tuple(tuple, size, "%s.%s.%s=%s", package, section, option,
                                       value),
                      size))
        return -1;
    return write_cycle(Family::Set, op, path, package, tuple);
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
    // Only the configuration directory changes; changes are staged in
    // libuci's default save directory.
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
    int error = init_confdir_uci(path);
    if (error == UCI_OK)
        pkg = load_confdir_config(confdir_state.ctx, confdir_state.config_name, &error);
    if (!pkg) {
        syslog(LOG_ERR, "get_confdir_uci_option,error!\n");
        commit_confdir_uci_cfg(nullptr);
        return fail(load_errno(error));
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
        return -1;
    char tuple[TUPLE_LEN];
    if (!tuple_formed("set_confdir_uci_section",
                      format_tuple(tuple, sizeof tuple, "%s.%s=%s", package, name, type),
                      sizeof tuple))
        return -1;
    return write_cycle(Family::Set, "set_confdir_uci_section", path, package, tuple);
}

extern "C" int set_confdir_uci_option(const char *path, const char *package, const char *section,
                                      const char *option, const char *value) {
    char tuple[TUPLE_LEN];
    return set_option(tuple, sizeof tuple, "set_confdir_uci_option", path, package, section,
                      option, value);
}

extern "C" int set_confdir_uci_option_ex(const char *path, const char *package,
                                         const char *section, const char *option,
                                         const char *value) {
    char tuple[TUPLE_LEN_EX];
    return set_option(tuple, sizeof tuple, "set_confdir_uci_option_ex", path, package, section,
                      option, value);
}

extern "C" int del_confdir_uci_option(const char *path, const char *package, const char *section,
                                      const char *option, const char *value) {
    if (!path || !value || !is_tuple_part(package) || !is_tuple_part(section) ||
        !is_tuple_part(option))
        return -1;
    char tuple[TUPLE_LEN];
    if (!tuple_formed("del_confdir_uci_option",
                      format_tuple(tuple, sizeof tuple, "%s.%s.%s=%s", package, section, option,
                                   value),
                      sizeof tuple))
        return -1;
    return write_cycle(Family::Delete, "del_confdir_uci_option", path, package, tuple);
}

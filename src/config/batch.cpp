// Batches: several changes of one package under one lock, one load and one
// commit, all or nothing.
#include <fwconf.h>

#include "config/config_internal.h"
#include "config/tuple.h"
#include "config/uci_handles.h"
#include "config/session.h"
#include "support/copy_out.h"
#include "fwconf_owner.h"
#include "wireless/wireless_internal.h"

#include <libgen.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fwconf {
namespace {

// The actions a family's batch takes, as a mask of 1 << action.
constexpr unsigned bit(int action) { return 1u << action; }
constexpr unsigned ALL_ACTIONS = bit(FWCONF_CHANGE_SET) | bit(FWCONF_CHANGE_DELETE) |
                                 bit(FWCONF_CHANGE_SECTION) | bit(FWCONF_CHANGE_RADIO) |
                                 bit(FWCONF_CHANGE_IFACE);

// Which package a batch changes and by which rules.
struct Target {
    const char *op;      // the export's name, for the log; null: nothing logged
    const char *confdir; // null: libuci's default directory
    const char *package;
    unsigned actions;    // the actions taken
    bool named_sections; // a set's section must exist by name (no "@type[index]")
};

// The board table's wireless names have at most 15 characters.
constexpr size_t IFNAME_LEN = 16;

bool has_key(uci_context *ctx, uci_section *s, const char *key_option, const char *key) {
    const char *v = uci_lookup_option_string(ctx, s, key_option);
    return v && std::strcmp(v, key) == 0;
}

// Formats into TUPLE the entry OPTION=VALUE of the first section of TYPE
// whose KEY_OPTION is KEY, as the package stands now. An anonymous section
// is named by its index among the sections of its type: its generated name
// may change when the commit re-reads the file. 0, ENOENT when no section
// matches, EINVAL when the tuple does not fit.
int keyed_tuple(uci_context *ctx, uci_package *pkg, const char *type, const char *key_option,
                const char *key, const char *option, const char *value,
                char (&tuple)[TUPLE_LEN_EX]) {
    int position = 0;
    uci_element *e;
    uci_foreach_element(&pkg->sections, e) {
        uci_section *s = uci_to_section(e);
        if (std::strcmp(s->type, type) != 0)
            continue;
        if (!has_key(ctx, s, key_option, key)) {
            ++position;
            continue;
        }
        const bool fits =
            s->anonymous ? format_tuple(tuple, sizeof tuple, "%s.@%s[%d].%s=%s", pkg->e.name,
                                        type, position, option, value)
                         : format_tuple(tuple, sizeof tuple, "%s.%s.%s=%s", pkg->e.name,
                                        s->e.name, option, value);
        return fits ? 0 : EINVAL;
    }
    return ENOENT;
}

// The checks that need no package: the action is the family's, and every
// name it uses can stand in a tuple. 0 or EINVAL.
int check_change(const Target &t, const fwconf_change &c) {
    if (c.action < FWCONF_CHANGE_SET || c.action > FWCONF_CHANGE_IFACE ||
        !(t.actions & bit(c.action)) || !c.section)
        return EINVAL;
    switch (c.action) {
    case FWCONF_CHANGE_SECTION:
        // An empty type would make the set a delete of the section; the file
        // holds a type unquoted, so a quote or backslash would not read back
        // and '#' or ';' would end it early.
        return is_tuple_part(c.section) && c.value && *c.value &&
                       !std::strpbrk(c.value, "'\"\\#;")
                   ? 0
                   : EINVAL;
    case FWCONF_CHANGE_DELETE:
        return is_tuple_part(c.section) && is_tuple_part(c.option) ? 0 : EINVAL;
    case FWCONF_CHANGE_RADIO:
    case FWCONF_CHANGE_IFACE:
        return is_tuple_part(c.option) && c.value ? 0 : EINVAL;
    default:
        return is_tuple_part(c.section) && is_tuple_part(c.option) && c.value ? 0 : EINVAL;
    }
}

// The tuple of change C on PKG. 0, or the errno value: ENOENT for a missing
// section (where the family needs it), radio or interface; EINVAL for a
// tuple too long or a kind text that names no kind.
int form_tuple(const Target &t, uci_context *ctx, uci_package *pkg, const fwconf_change &c,
               char (&tuple)[TUPLE_LEN_EX]) {
    const char *name = pkg->e.name;
    switch (c.action) {
    case FWCONF_CHANGE_SECTION:
        return format_tuple(tuple, sizeof tuple, "%s.%s=%s", name, c.section, c.value)
                   ? 0
                   : EINVAL;
    case FWCONF_CHANGE_DELETE:
        return format_tuple(tuple, sizeof tuple, "%s.%s.%s=%s", name, c.section, c.option,
                            c.value ? c.value : "")
                   ? 0
                   : EINVAL;
    case FWCONF_CHANGE_RADIO:
        return keyed_tuple(ctx, pkg, "wifi-device", "band", c.section, c.option, c.value,
                           tuple);
    case FWCONF_CHANGE_IFACE: {
        int kind;
        if (!wifi_iface_kind_from_text(c.section, &kind))
            return EINVAL;
        // A board without a name for the kind leaves it empty: then only an
        // interface with an empty "ifname" matches, as for the single call.
        char ifname[IFNAME_LEN] = {};
        get_default_wireless_ifname_value_by_board_n(kind, ifname, sizeof ifname);
        return keyed_tuple(ctx, pkg, "wifi-iface", "ifname", ifname, c.option, c.value, tuple);
    }
    default:
        if (t.named_sections && !uci_lookup_section(ctx, pkg, c.section))
            return ENOENT; // a set would create a missing section
        return format_tuple(tuple, sizeof tuple, "%s.%s.%s=%s", name, c.section, c.option,
                            c.value)
                   ? 0
                   : EINVAL;
    }
}

// Applies change C to the loaded PKG, in memory. 0, UNCHANGED, or the
// errno value of the refusal.
int apply_change(const Target &t, uci_context *ctx, uci_package *pkg, const fwconf_change &c) {
    char tuple[TUPLE_LEN_EX];
    int err = form_tuple(t, ctx, pkg, c, tuple);
    if (err)
        return err;
    uci_ptr ptr{};
    // After a failed lookup the pointer must not reach uci_set: libuci
    // crashes on it when the tuple did not parse.
    errno = 0;
    int rc = uci_lookup_ptr(ctx, &ptr, tuple, true);
    if (rc != UCI_OK)
        return errno_of_lookup(rc, errno);
    if (c.action == FWCONF_CHANGE_DELETE) {
        const bool changes = delete_changes(ptr);
        errno = 0;
        rc = uci_delete(ctx, &ptr);
        if (rc != UCI_OK) {
            if (!(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE))
                return ENOENT;
            if (rc == UCI_ERR_MEM && ptr.o && ptr.o->type == UCI_TYPE_LIST)
                return EINVAL; // libuci's answer to a list index that is no number
            return errno_of_uci(rc, errno);
        }
        return changes ? 0 : UNCHANGED;
    } else {
        // libuci would create a section literally named "@type[index]",
        // which no later load can parse.
        if (ptr.target == UCI_TYPE_SECTION && !ptr.s &&
            (ptr.flags & uci_ptr::UCI_LOOKUP_EXTENDED))
            return ENOENT;
        const bool changes = set_changes(ptr);
        errno = 0;
        rc = uci_set(ctx, &ptr);
        if (rc != UCI_OK)
            return errno_of_set(ptr, rc, errno);
        return changes ? 0 : UNCHANGED;
    }
    return 0;
}

struct Outcome {
    int err;      // 0 or an errno value
    size_t index; // the change refused, or the count
};

// The one place a batch meets the write path: one session's lock, parse,
// every change in memory, and one replace of the file. A refused change
// ends it before anything is written.
Outcome commit_batch(const Target &t, const fwconf_change *changes, size_t count) {
    Session session(t.package, t.confdir);
    size_t refused = count;
    const int err = session.write([&](uci_context *ctx, uci_package *pkg) {
        bool changed = false;
        for (size_t i = 0; i < count; ++i) {
            const int e = apply_change(t, ctx, pkg, changes[i]);
            if (e != 0 && e != UNCHANGED) {
                refused = i;
                return e;
            }
            changed |= e == 0;
        }
        return changed ? 0 : UNCHANGED;
    });
    return {err, err && session.failure() == Failure::Change ? refused : count};
}

const char *action_name(int action) {
    switch (action) {
    case FWCONF_CHANGE_SET: return "set";
    case FWCONF_CHANGE_DELETE: return "delete";
    case FWCONF_CHANGE_SECTION: return "section";
    case FWCONF_CHANGE_RADIO: return "radio";
    case FWCONF_CHANGE_IFACE: return "iface";
    default: return "unknown action";
    }
}

void log_outcome(const Target &t, const char *path, const fwconf_change *changes, size_t count,
                 const Outcome &o) {
    if (!t.op || !o.err)
        return;
    if (o.index < count) {
        const fwconf_change &c = changes[o.index];
        syslog(LOG_ERR, "%s: change %zu (%s %s.%s) refused: %s; nothing of '%s' changed\n",
               t.op, o.index, action_name(c.action), c.section ? c.section : "(null)",
               c.option ? c.option : "", std::strerror(o.err), path);
    } else {
        syslog(LOG_ERR, "%s: '%s' not changed: %s\n", t.op, path, std::strerror(o.err));
    }
}

// Checks the arguments, then runs the batch: 0, or -1 with errno and
// *FAILED (when given) set.
int run_batch(const Target &t, const char *path, const fwconf_change *changes, size_t count,
              size_t *failed) {
    Outcome o = {0, count};
    if (!changes && count)
        o.err = EINVAL;
    for (size_t i = 0; !o.err && i < count; ++i)
        if ((o.err = check_change(t, changes[i])) != 0)
            o.index = i;
    if (!o.err && count)
        o = commit_batch(t, changes, count);
    log_outcome(t, path, changes, count, o);
    if (o.err && failed)
        *failed = o.index;
    return result_of(o.err);
}

} // namespace
} // namespace fwconf

using namespace fwconf;

extern "C" int set_confdir_uci_changes(const char *path, const char *package,
                                       const fwconf_change *changes, size_t count,
                                       size_t *failed) {
    if (!path || !is_tuple_part(package)) {
        if (failed)
            *failed = count;
        return fail(EINVAL);
    }
    // dirname and basename may cut their argument or point into it.
    MallocText dir_copy(::strdup(path));
    MallocText name_copy(::strdup(path));
    if (!dir_copy || !name_copy) {
        if (failed)
            *failed = count;
        return fail(ENOMEM);
    }
    // Staged under the package's name: libuci would keep a change of another
    // package for a commit of ours that never comes.
    if (std::strcmp(basename(name_copy.get()), package) != 0) {
        syslog(LOG_ERR, "set_confdir_uci_changes: package '%s' is not the file's package\n",
               package);
        if (failed)
            *failed = count;
        return fail(EINVAL);
    }
    const Target t = {"set_confdir_uci_changes", dirname(dir_copy.get()), package, ALL_ACTIONS,
                      false};
    return run_batch(t, path, changes, count, failed);
}

extern "C" int set_uci_config_option_values(const char *config, const fwconf_change *changes,
                                            size_t count, size_t *failed) {
    // A path or a hidden name would have libuci read a file outside the
    // configuration directory.
    if (!is_package_name(config)) {
        if (failed)
            *failed = count;
        return fail(EINVAL);
    }
    const Target t = {nullptr, nullptr, config, bit(FWCONF_CHANGE_SET), true};
    return run_batch(t, config, changes, count, failed);
}

extern "C" int set_uci_wifi_configs(const fwconf_change *changes, size_t count,
                                    size_t *failed) {
    const Target t = {nullptr, nullptr, "wireless",
                      bit(FWCONF_CHANGE_RADIO) | bit(FWCONF_CHANGE_IFACE), false};
    return run_batch(t, "wireless", changes, count, failed);
}

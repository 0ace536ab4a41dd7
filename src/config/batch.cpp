// Batches: several changes of one package under one lock, one load and one
// commit, all or nothing.
#include <fwconf.h>

#include "config/batch_internal.h"
#include "config/config_internal.h"
#include "config/tuple.h"
#include "config/uci_handles.h"
#include "config/session.h"
#include "config/file_lock.h"
#include "config/read_snapshot.h"
#include "support/copy_out.h"
#include "fwconf_owner.h"
#include "wireless/wireless_internal.h"

#include <libgen.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace fwconf {
namespace {

// The actions that refuse a list option rather than replace it.
bool refuses_list(int action) {
    return action == FWCONF_CHANGE_SET_SINGLE || action == FWCONF_CHANGE_RADIO_SINGLE ||
           action == FWCONF_CHANGE_IFACE_SINGLE;
}

bool is_expect(int action) {
    return action >= 0 && action <= MAX_ACTION && (EXPECTS & bit(action));
}

// The board table's wireless names have at most 15 characters.
constexpr size_t IFNAME_LEN = 16;

bool has_key(uci_context *ctx, uci_section *s, const char *key_option, const char *key) {
    const char *v = uci_lookup_option_string(ctx, s, key_option);
    return v && std::strcmp(v, key) == 0;
}

// The first section of TYPE whose KEY_OPTION is KEY, as the package stands
// now, with its index among the sections of its type in *POSITION; null
// when none matches.
uci_section *keyed_section(uci_context *ctx, uci_package *pkg, const char *type,
                           const char *key_option, const char *key, int *position) {
    *position = 0;
    uci_element *e;
    uci_foreach_element(&pkg->sections, e) {
        uci_section *s = uci_to_section(e);
        if (std::strcmp(s->type, type) != 0)
            continue;
        if (has_key(ctx, s, key_option, key))
            return s;
        ++*position;
    }
    return nullptr;
}

// Formats into TUPLE the entry OPTION=VALUE of the first section of TYPE
// whose KEY_OPTION is KEY, as the package stands now. An anonymous section
// is named by its index among the sections of its type: its generated name
// may change when the commit re-reads the file. 0, ENOENT when no section
// matches, EINVAL when the tuple does not fit.
int keyed_tuple(uci_context *ctx, uci_package *pkg, const char *type, const char *key_option,
                const char *key, const char *option, const char *value,
                char (&tuple)[TUPLE_LEN_EX]) {
    int position;
    uci_section *s = keyed_section(ctx, pkg, type, key_option, key, &position);
    if (!s)
        return ENOENT;
    const bool fits = s->anonymous ? format_tuple(tuple, sizeof tuple, "%s.@%s[%d].%s=%s",
                                                  pkg->e.name, type, position, option, value)
                                   : format_tuple(tuple, sizeof tuple, "%s.%s.%s=%s",
                                                  pkg->e.name, s->e.name, option, value);
    return fits ? 0 : EINVAL;
}

// Where a keyed change looks: radios by "band", interfaces by "ifname".
struct Keyed {
    const char *type;
    const char *key_option;
};
constexpr Keyed RADIOS = {"wifi-device", "band"};
constexpr Keyed IFACES = {"wifi-iface", "ifname"};

// The board's name of the interface for the kind text KIND_TEXT into
// IFNAME. False for a text that names no kind. A board without a name for
// the kind leaves it empty: then only an interface with an empty "ifname"
// matches, as for the single call.
bool iface_key(const char *kind_text, char (&ifname)[IFNAME_LEN]) {
    int kind;
    if (!wifi_iface_kind_from_text(kind_text, &kind))
        return false;
    std::memset(ifname, 0, sizeof ifname);
    get_default_wireless_ifname_value_by_board_n(kind, ifname, sizeof ifname);
    return true;
}

// Whether TYPE, the type of an anonymous section, reads back as written:
// the file holds it unquoted after "config", so a blank would split it
// into a type and a name, and a quote, backslash, '#' or ';' would not
// parse as one word.
bool added_type_reads_back(const char *type) {
    if (!type || !*type)
        return false;
    for (const char *p = type; *p; ++p)
        if (std::strchr("'\"\\#; \t\n\v\f\r", *p))
            return false;
    return true;
}

} // namespace

// The checks that need no package: the action is the family's, and every
// name it uses can stand in a tuple. 0 or EINVAL.
int check_change(const Target &t, const fwconf_change &c) {
    if (c.action < FWCONF_CHANGE_SET || c.action > MAX_ACTION ||
        !(t.actions & bit(c.action)) || (!c.section && c.action != FWCONF_CHANGE_ADD))
        return EINVAL;
    switch (c.action) {
    case FWCONF_CHANGE_ADD:
        return added_type_reads_back(c.value) ? 0 : EINVAL;
    case FWCONF_CHANGE_SECTION_DELETE:
        return is_tuple_part(c.section) ? 0 : EINVAL;
    case FWCONF_CHANGE_EXPECT:
        return is_tuple_part(c.section) && is_tuple_part(c.option) ? 0 : EINVAL;
    case FWCONF_CHANGE_EXPECT_RADIO:
    case FWCONF_CHANGE_EXPECT_IFACE:
        return is_tuple_part(c.option) ? 0 : EINVAL;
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
    case FWCONF_CHANGE_RADIO_SINGLE:
    case FWCONF_CHANGE_IFACE_SINGLE:
        return is_tuple_part(c.option) && c.value ? 0 : EINVAL;
    default:
        return is_tuple_part(c.section) && is_tuple_part(c.option) && c.value ? 0 : EINVAL;
    }
}

namespace {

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
    case FWCONF_CHANGE_SECTION_DELETE:
        return format_tuple(tuple, sizeof tuple, "%s.%s", name, c.section) ? 0 : EINVAL;
    case FWCONF_CHANGE_RADIO:
    case FWCONF_CHANGE_RADIO_SINGLE:
        return keyed_tuple(ctx, pkg, RADIOS.type, RADIOS.key_option, c.section, c.option,
                           c.value, tuple);
    case FWCONF_CHANGE_IFACE:
    case FWCONF_CHANGE_IFACE_SINGLE: {
        char ifname[IFNAME_LEN];
        if (!iface_key(c.section, ifname))
            return EINVAL;
        return keyed_tuple(ctx, pkg, IFACES.type, IFACES.key_option, ifname, c.option, c.value,
                           tuple);
    }
    default:
        if (t.existing_sections && (c.action == FWCONF_CHANGE_SET ||
                                    c.action == FWCONF_CHANGE_SET_SINGLE) &&
            !find_section(pkg, c.section))
            return errno == EINVAL ? EINVAL : ENOENT; // a set would create a missing section
        return format_tuple(tuple, sizeof tuple, "%s.%s.%s=%s", name, c.section, c.option,
                            c.value)
                   ? 0
                   : EINVAL;
    }
}

// Whether removing the items equal to VALUE from OPTION of PTR changes the
// package: libuci's del_list leaves a string option as it is, even one
// equal to VALUE.
bool del_list_changes(const uci_ptr &ptr, const char *value) {
    if (!ptr.o || ptr.o->type != UCI_TYPE_LIST)
        return false;
    uci_element *e;
    uci_foreach_element(&ptr.o->v.list, e) {
        if (std::strcmp(e->name, value) == 0)
            return true;
    }
    return false;
}

// Adds an anonymous section of TYPE at the end of PKG. 0 or the errno value.
int add_section(uci_context *ctx, uci_package *pkg, const char *type, Added *added) {
    uci_section *s = nullptr;
    errno = 0;
    const int rc = uci_add_section(ctx, pkg, type, &s);
    if (rc != UCI_OK || !s)
        return errno_of_uci(rc, errno);
    int position = 0;
    uci_element *e;
    uci_foreach_element(&pkg->sections, e) {
        uci_section *other = uci_to_section(e);
        if (other != s && std::strcmp(other->type, type) == 0)
            ++position;
    }
    *added = {type, position};
    return 0;
}

// Applies change C to the loaded PKG, in memory. 0, UNCHANGED, or the
// errno value of the refusal.
int apply_change(const Target &t, uci_context *ctx, uci_package *pkg, const fwconf_change &c,
                 Added *added) {
    if (c.action == FWCONF_CHANGE_ADD)
        return add_section(ctx, pkg, c.value, added);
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
    switch (c.action) {
    case FWCONF_CHANGE_DELETE:
    case FWCONF_CHANGE_SECTION_DELETE: {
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
    }
    case FWCONF_CHANGE_LIST_DELETE: {
        if (!ptr.s)
            return ENOENT;
        const bool changes = del_list_changes(ptr, ptr.value ? ptr.value : "");
        if (!changes)
            return UNCHANGED; // nothing equal to VALUE, or no such option
        errno = 0;
        rc = uci_del_list(ctx, &ptr);
        return rc == UCI_OK ? 0 : errno_of_set(ptr, rc, errno);
    }
    case FWCONF_CHANGE_LIST_ADD:
        if (!ptr.s)
            return ENOENT;
        errno = 0;
        rc = uci_add_list(ctx, &ptr);
        return rc == UCI_OK ? 0 : errno_of_set(ptr, rc, errno);
    default: {
        // libuci would create a section literally named "@type[index]",
        // which no later load can parse.
        if (ptr.target == UCI_TYPE_SECTION && !ptr.s &&
            (ptr.flags & uci_ptr::UCI_LOOKUP_EXTENDED))
            return ENOENT;
        // Checked on the package the write loaded, under its lock: a list
        // read before the call may have become a string meanwhile, or the
        // other way round.
        if (refuses_list(c.action) && ptr.o && ptr.o->type == UCI_TYPE_LIST)
            return EINVAL;
        const bool changes = set_changes(ptr);
        errno = 0;
        rc = uci_set(ctx, &ptr);
        if (rc != UCI_OK)
            return errno_of_set(ptr, rc, errno);
        return changes ? 0 : UNCHANGED;
    }
    }
}

// One line of another program's staged changes, cut into its parts (all
// views into the copy): [prefix]package.section[.option][=value].
struct StagedLine {
    char command; // '+', '-', '@', '^', '|', '~', or 0 for a set
    std::string_view package, section, option, value;
};

// Cuts LINE; false for one that names no section.
bool cut_staged_line(std::string_view line, StagedLine *out) {
    *out = {};
    if (!line.empty() && line.front() && std::strchr("+-@^|~", line.front())) {
        out->command = line.front();
        line.remove_prefix(1);
    }
    const size_t eq = line.find('=');
    std::string_view key = line;
    if (eq != std::string_view::npos) {
        key = std::string_view(line.data(), eq);
        out->value = std::string_view(line.data() + eq + 1, line.size() - eq - 1);
        // A value is written quoted; the rename's, a name, holds no quote.
        if (out->value.size() >= 2 && out->value.front() == '\'' &&
            out->value.back() == '\'') {
            out->value.remove_prefix(1);
            out->value.remove_suffix(1);
        }
    }
    const size_t dot = key.find('.');
    if (dot == std::string_view::npos)
        return false;
    out->package = std::string_view(key.data(), dot);
    key.remove_prefix(dot + 1);
    const size_t dot2 = key.find('.');
    out->section = std::string_view(key.data(), dot2 == std::string_view::npos ? key.size() : dot2);
    if (dot2 != std::string_view::npos)
        out->option = std::string_view(key.data() + dot2 + 1, key.size() - dot2 - 1);
    return !out->section.empty();
}

// Whether expect C holds on PKG as loaded: 0, ECANCELED when it does not,
// EBUSY when a staged change covers it, EINVAL for a kind text that names
// no kind.
int check_expect(uci_context *ctx, uci_package *pkg, const fwconf_change &c,
                 StagedChanges &staged) {
    uci_section *s = nullptr;
    const char *name = nullptr; // the section's name, where it is known
    bool indexed = false;
    const char *key_option = nullptr;
    int position;
    if (c.action == FWCONF_CHANGE_EXPECT) {
        s = find_section(pkg, c.section);
        indexed = c.section[0] == '@';
        name = s ? s->e.name : indexed ? nullptr : c.section;
    } else {
        char ifname[IFNAME_LEN];
        const bool radio = c.action == FWCONF_CHANGE_EXPECT_RADIO;
        if (!radio && !iface_key(c.section, ifname))
            return EINVAL;
        const Keyed &k = radio ? RADIOS : IFACES;
        s = keyed_section(ctx, pkg, k.type, k.key_option, radio ? c.section : ifname,
                          &position);
        indexed = true;
        key_option = k.key_option;
        name = s ? s->e.name : nullptr;
    }
    if (staged.cover(name, c.option, indexed, key_option))
        return EBUSY;
    uci_option *o = s ? uci_lookup_option(ctx, s, c.option) : nullptr;
    if (o && o->type != UCI_TYPE_STRING)
        return ECANCELED; // a list holds no single value, nor is it absent
    const char *found = o ? o->v.string : "";
    return std::strcmp(found, c.value ? c.value : "") == 0 ? 0 : ECANCELED;
}

} // namespace

bool has_expect(const fwconf_change *changes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (is_expect(changes[i].action))
            return true;
    return false;
}

bool StagedChanges::cover(const char *section, const char *option, bool any_section,
                          const char *key_option) {
    std::string_view rest(bytes_.get() ? bytes_.get() : "", bytes_.get() ? size_ : 0);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view text(rest.data(),
                                    nl == std::string_view::npos ? rest.size() : nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        StagedLine l;
        if (!cut_staged_line(text, &l) || l.package != package_ || l.section.front() == '@')
            continue;
        if (section && (l.section == section || (l.command == '@' && l.value == section)) &&
            (l.option.empty() || l.option == option))
            return true;
        if (any_section && l.option.empty())
            return true;
        if (key_option && l.option == key_option)
            return true;
    }
    return false;
}

int apply_batch(const Target &t, uci_context *ctx, uci_package *pkg,
                const fwconf_change *changes, size_t count, StagedChanges &staged,
                size_t *refused, Added *added) {
    size_t first = count;
    int expect_err = 0;
    for (size_t i = 0; i < count && first == count; ++i)
        if (is_expect(changes[i].action) &&
            (expect_err = check_expect(ctx, pkg, changes[i], staged)) != 0)
            first = i;
    bool changed = false;
    *added = {};
    for (size_t i = 0; i < first; ++i) {
        if (is_expect(changes[i].action))
            continue;
        const int e = apply_change(t, ctx, pkg, changes[i], added);
        if (e != 0 && e != UNCHANGED) {
            *refused = i;
            return e;
        }
        changed |= e == 0;
    }
    if (first < count) {
        *refused = first;
        return expect_err;
    }
    return changed ? 0 : UNCHANGED;
}

namespace {

struct Outcome {
    int err;      // 0 or an errno value
    size_t index; // the change refused, or the count
    Added added;  // the last section added, when the batch wrote
};

// The one place a batch meets the write path: one session's lock, parse,
// every expect against the package as parsed, every change in memory, and
// one replace of the file. A failed expect or a refused change ends it
// before anything is written; of several, the first in order decides.
Outcome commit_batch(const Target &t, const fwconf_change *changes, size_t count) {
    Session session(t.package, t.confdir);
    size_t refused = count;
    Added added;
    const long long deadline = monotonic_ms() + FILE_WAIT_SECONDS * 1000LL;
    const bool expects = has_expect(changes, count);
    StagedChanges staged(session.ctx() ? session.ctx()->savedir : nullptr, t.package, deadline);
    const auto read_staged = [&] {
        // A session may parse the file again (a name moved meanwhile): each
        // start reads them afresh.
        if (expects)
            staged.load();
    };
    const int err = session.write(
        [&](uci_context *ctx, uci_package *pkg) {
            return apply_batch(t, ctx, pkg, changes, count, staged, &refused, &added);
        },
        read_staged);
    return {err, err && session.failure() == Failure::Change ? refused : count,
            err ? Added{} : added};
}

} // namespace

const char *action_name(int action) {
    switch (action) {
    case FWCONF_CHANGE_SET: return "set";
    case FWCONF_CHANGE_DELETE: return "delete";
    case FWCONF_CHANGE_SECTION: return "section";
    case FWCONF_CHANGE_RADIO: return "radio";
    case FWCONF_CHANGE_IFACE: return "iface";
    case FWCONF_CHANGE_EXPECT: return "expect";
    case FWCONF_CHANGE_EXPECT_RADIO: return "radio expect";
    case FWCONF_CHANGE_EXPECT_IFACE: return "iface expect";
    case FWCONF_CHANGE_SECTION_DELETE: return "section delete";
    case FWCONF_CHANGE_LIST_ADD: return "list add";
    case FWCONF_CHANGE_LIST_DELETE: return "list delete";
    case FWCONF_CHANGE_ADD: return "add";
    case FWCONF_CHANGE_SET_SINGLE: return "single set";
    case FWCONF_CHANGE_RADIO_SINGLE: return "single radio set";
    case FWCONF_CHANGE_IFACE_SINGLE: return "single iface set";
    default: return "unknown action";
    }
}

namespace {

void log_outcome(const Target &t, const char *path, const fwconf_change *changes, size_t count,
                 const Outcome &o) {
    if (!t.op || !o.err)
        return;
    if (o.index < count) {
        const fwconf_change &c = changes[o.index];
        if (o.err == ECANCELED)
            syslog(LOG_ERR,
                   "%s: change %zu (%s %s.%s) does not hold; nothing of '%s' changed\n", t.op,
                   o.index, action_name(c.action), c.section, c.option, path);
        else
            syslog(LOG_ERR,
                   "%s: change %zu (%s %s.%s) refused: %s; nothing of '%s' changed\n", t.op,
                   o.index, action_name(c.action), c.section ? c.section : "(null)",
                   c.option ? c.option : "", std::strerror(o.err), path);
    } else {
        syslog(LOG_ERR, "%s: '%s' not changed: %s\n", t.op, path, std::strerror(o.err));
    }
}

// Checks the arguments, then runs the batch: 0, or -1 with errno and
// *FAILED (when given) set.
int run_batch(const Target &t, const char *path, const fwconf_change *changes, size_t count,
              size_t *failed, Added *added = nullptr) {
    Outcome o = {0, count, Added{}};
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
    if (added)
        *added = o.added;
    return result_of(o.err);
}

// The size a generated section name needs with its NUL: "cfg", a counter
// of up to 8 hex digits, 4 of a hash.
static_assert(FWCONF_SECTION_NAME_SIZE >= 3 + 8 + 4 + 1, "room for any generated name");

// A path-based single change: the file PATH of package PACKAGE as the
// family's batch takes it. 0 or -1 with errno.
int confdir_change(const char *op, const char *path, const char *package,
                   const fwconf_change &change, Added *added = nullptr) {
    if (!path || !is_tuple_part(package))
        return fail(EINVAL);
    MallocText dir_copy(::strdup(path));
    MallocText name_copy(::strdup(path));
    if (!dir_copy || !name_copy)
        return fail(ENOMEM);
    if (std::strcmp(basename(name_copy.get()), package) != 0) {
        syslog(LOG_ERR, "%s: package '%s' is not the file's package\n", op, package);
        return fail(EINVAL);
    }
    const Target t = {op, dirname(dir_copy.get()), package, ALL_ACTIONS, false};
    return run_batch(t, path, &change, 1, nullptr, added);
}

// A single change of package CONFIG in the default directory. Its SECTION
// is a name only, as for the family's other single calls.
int default_dir_change(const char *config, const fwconf_change &change,
                       Added *added = nullptr) {
    if (!is_package_name(config))
        return fail(EINVAL);
    if (change.action != FWCONF_CHANGE_ADD &&
        (!is_tuple_part(change.section) || change.section[0] == '@'))
        return fail(EINVAL);
    const Target t = {nullptr, nullptr, config, ALL_ACTIONS, true};
    return run_batch(t, config, &change, 1, nullptr, added);
}

// Copies into OUT the name the section ADDED has in the file as it now
// stands: a generated name comes from the section's place, so it is read
// back rather than taken from before the write. 0 or -1 with errno.
int added_name(const char *confdir, const char *package, const Added &added, char *out,
               size_t size) {
    char ref[TUPLE_LEN];
    if (!added.type ||
        !format_tuple(ref, sizeof ref, "@%s[%d]", added.type, added.position))
        return fail(EINVAL);
    int err;
    {
        Session session(package, confdir);
        err = session.read([&](uci_context *, uci_package *pkg) {
            uci_section *s = find_section(pkg, ref);
            if (!s)
                return ENOENT;
            return copy_out(s->e.name, out, size) ? 0 : errno;
        });
    }
    return result_of(err);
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
    const Target t = {nullptr, nullptr, config, ALL_ACTIONS, true};
    return run_batch(t, config, changes, count, failed);
}

extern "C" int set_uci_wifi_configs(const fwconf_change *changes, size_t count,
                                    size_t *failed) {
    const Target t = {nullptr, nullptr, "wireless", ALL_ACTIONS, false};
    return run_batch(t, "wireless", changes, count, failed);
}

extern "C" int add_confdir_uci_list(const char *path, const char *package, const char *section,
                                    const char *option, const char *value) {
    return confdir_change("add_confdir_uci_list", path, package,
                          {FWCONF_CHANGE_LIST_ADD, section, option, value});
}

extern "C" int del_confdir_uci_list(const char *path, const char *package, const char *section,
                                    const char *option, const char *value) {
    return confdir_change("del_confdir_uci_list", path, package,
                          {FWCONF_CHANGE_LIST_DELETE, section, option, value});
}

extern "C" int del_confdir_uci_section(const char *path, const char *package,
                                       const char *section) {
    return confdir_change("del_confdir_uci_section", path, package,
                          {FWCONF_CHANGE_SECTION_DELETE, section, nullptr, nullptr});
}

extern "C" int add_confdir_uci_section_n(const char *path, const char *package,
                                         const char *type, char *out, size_t size) {
    if (!out)
        return fail(EINVAL);
    // Refused before anything is written: a name that did not fit would
    // leave a section the caller cannot name.
    if (size < FWCONF_SECTION_NAME_SIZE)
        return fail(ERANGE);
    Added added;
    if (confdir_change("add_confdir_uci_section_n", path, package,
                       {FWCONF_CHANGE_ADD, nullptr, nullptr, type}, &added) != 0)
        return -1;
    MallocText dir_copy(::strdup(path));
    if (!dir_copy)
        return fail(ENOMEM);
    return added_name(dirname(dir_copy.get()), package, added, out, size);
}

extern "C" int add_uci_config_list_value(const char *config, const char *section,
                                         const char *option, const char *value) {
    return default_dir_change(config, {FWCONF_CHANGE_LIST_ADD, section, option, value});
}

extern "C" int del_uci_config_list_value(const char *config, const char *section,
                                         const char *option, const char *value) {
    return default_dir_change(config, {FWCONF_CHANGE_LIST_DELETE, section, option, value});
}

extern "C" int del_uci_config_section(const char *config, const char *section) {
    return default_dir_change(config, {FWCONF_CHANGE_SECTION_DELETE, section, nullptr, nullptr});
}

extern "C" int add_uci_config_section_n(const char *config, const char *type, char *out,
                                        size_t size) {
    if (!out)
        return fail(EINVAL);
    if (size < FWCONF_SECTION_NAME_SIZE)
        return fail(ERANGE);
    Added added;
    if (default_dir_change(config, {FWCONF_CHANGE_ADD, nullptr, nullptr, type}, &added) != 0)
        return -1;
    return added_name(nullptr, config, added, out, size);
}

// Reading and writing an option of a "wireless" section found by the value
// of another of its options (a radio by "band", an interface by "ifname").
#include <fwconf.h>

#include "config/config_internal.h"
#include "config/tuple.h"
#include "config/uci_handles.h"
#include "config/session.h"
#include "support/copy_out.h"
#include "wireless/wireless_internal.h"
#include "fwconf_owner.h"

#include <libgen.h>

#include <cerrno>
#include <cstring>

namespace fwconf {

static bool has_key(uci_context *ctx, uci_section *s, const char *key_option,
                    const char *key) {
    const char *v = uci_lookup_option_string(ctx, s, key_option);
    return v && std::strcmp(v, key) == 0;
}

static bool copy_keyed_option(uci_context *ctx, uci_package *pkg, const char *type,
                              const char *key_option, const char *key, const char *option,
                              char *out, size_t size) {
    uci_element *e;
    uci_foreach_element(&pkg->sections, e) {
        uci_section *s = uci_to_section(e);
        if (std::strcmp(s->type, type) != 0 || !has_key(ctx, s, key_option, key))
            continue;
        // A later section with the same key may hold the option.
        if (const char *v = uci_lookup_option_string(ctx, s, option))
            return copy_out(v, out, size);
    }
    errno = ENOENT;
    return false;
}

bool get_keyed_wireless_option(const char *path, const char *type, const char *key_option,
                               const char *key, const char *option, char *out, size_t size) {
    int err = 0;
    { // released before errno is set: freeing the session may change it
        const char *name = "wireless", *confdir = nullptr;
        // dirname and basename may cut their argument or point into it.
        MallocText dir_copy(path ? ::strdup(path) : nullptr);
        MallocText name_copy(path ? ::strdup(path) : nullptr);
        if (path && (!dir_copy || !name_copy)) {
            err = ENOMEM;
        } else if (path) {
            name = ::basename(name_copy.get());
            confdir = ::dirname(dir_copy.get());
            if (!is_package_name(name))
                err = EINVAL;
        }
        if (!err) {
            Session session(name, confdir);
            err = session.read([&](uci_context *ctx, uci_package *pkg) {
                return copy_keyed_option(ctx, pkg, type, key_option, key, option, out, size)
                           ? 0
                           : errno;
            });
        }
    }
    errno = err;
    return err == 0;
}

int set_keyed_wireless_option(const char *type, const char *key_option, const char *key,
                              const char *option, const char *value) {
    char tuple[TUPLE_LEN] = {};
    // An option name with '.' or '=' would make libuci address another entry.
    if (!is_tuple_part(option) || !value)
        return EINVAL;
    Session session("wireless");
    return session.write([&](uci_context *ctx, uci_package *pkg) {
        // The index of the extended form counts every section of the type,
        // whether or not it carries the key option.
        int position = 0;
        uci_section *match = nullptr;
        uci_element *e;
        uci_foreach_element(&pkg->sections, e) {
            uci_section *s = uci_to_section(e);
            if (std::strcmp(s->type, type) != 0)
                continue;
            if (has_key(ctx, s, key_option, key)) {
                match = s;
                break;
            }
            ++position;
        }
        if (!match)
            return ENOENT;
        // A generated name changes with the positions, so an anonymous
        // section is addressed by its index among the sections of its type.
        const bool fits =
            match->anonymous ? format_tuple(tuple, sizeof tuple, "wireless.@%s[%d].%s=%s", type,
                                            position, option, value)
                             : format_tuple(tuple, sizeof tuple, "wireless.%s.%s=%s",
                                            match->e.name, option, value);
        return fits ? apply_uci_tuple(ctx, tuple) : EINVAL;
    });
}

} // namespace fwconf

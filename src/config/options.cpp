// Options of packages in libuci's default configuration directory, and the write-back they share.
#include <fwconf.h>

#include "../support/copy_out.h"
#include "config_internal.h"
#include "tuple.h"
#include "uci_handles.h"

#include <cstring>

namespace fwconf {

bool apply_uci_tuple(uci_context *ctx, uci_package **pkg, char *tuple) {
    if (!ctx || !pkg || !*pkg || !tuple)
        return false;
    uci_ptr ptr{};
    // After a failed lookup the pointer must not reach uci_set: libuci
    // crashes on it when the tuple did not parse.
    if (uci_lookup_ptr(ctx, &ptr, tuple, true) != UCI_OK)
        return false;
    if (uci_set(ctx, &ptr) != UCI_OK)
        return false;
    if (uci_save(ctx, ptr.p) != UCI_OK)
        return false;
    // The merging commit (overwrite off) re-reads the file under libuci's
    // lock and replays each saved change once; it may replace the package.
    if (uci_commit(ctx, pkg, false) != UCI_OK) {
        // libuci may have released the package while re-reading; whatever
        // is still loaded goes with the context.
        *pkg = nullptr;
        return false;
    }
    return true;
}

bool copy_section_option(uci_context *ctx, uci_package *pkg, const char *section,
                         const char *option, char *out, size_t size) {
    uci_element *e = nullptr;
    uci_foreach_element(&pkg->sections, e) {
        if (std::strcmp(e->name, section) != 0)
            continue;
        if (const char *value = uci_lookup_option_string(ctx, uci_to_section(e), option))
            return copy_out(value, out, size);
    }
    errno = ENOENT;
    return false;
}

int load_errno(int error) {
    switch (error) {
    case UCI_ERR_NOTFOUND:
        return ENOENT;
    case UCI_ERR_INVAL:
        return EINVAL;
    case UCI_ERR_MEM:
        return ENOMEM;
    default:
        return EIO;
    }
}

static int get_option_value(const char *config, const char *section, const char *option,
                            char *out, size_t size) {
    if (!config || !section || !option || !out)
        return fail(EINVAL);
    int err = 0;
    { // released before errno is set: freeing the session may change it
        PackageSession session(config);
        if (!session)
            err = load_errno(session.error());
        else if (!copy_section_option(session.ctx(), session.pkg(), section, option, out, size))
            err = errno;
    }
    return err ? fail(err) : 0;
}

static int set_option_value(char *tuple, size_t size, const char *config, const char *section,
                            const char *option, const char *value) {
    std::memset(tuple, 0, size);
    if (!value || !is_tuple_part(config) || !is_tuple_part(section) || !is_tuple_part(option))
        return -1;
    // Refused before the package is even read: a cut tuple names another entry.
    if (!format_tuple(tuple, size, "%s.%s.%s=%s", config, section, option, value))
        return -1;
    PackageSession session(config);
    if (!session)
        return -1;
    // Only an existing section is written to: a set would create a missing one.
    if (!uci_lookup_section(session.ctx(), session.pkg(), section))
        return -1;
    return apply_uci_tuple(session.ctx(), session.handle(), tuple) ? 0 : -1;
}

} // namespace fwconf

using namespace fwconf;

extern "C" int get_uci_config_option_value(const char *config, const char *section,
                                           const char *option, char *out) {
    return get_option_value(config, section, option, out, UNBOUNDED);
}

extern "C" int get_uci_config_option_value_n(const char *config, const char *section,
                                             const char *option, char *out, size_t size) {
    return get_option_value(config, section, option, out, size);
}

extern "C" int set_uci_config_option_value(const char *config, const char *section,
                                           const char *option, const char *value) {
    char tuple[TUPLE_LEN];
    return set_option_value(tuple, sizeof tuple, config, section, option, value);
}

extern "C" int set_uci_config_option_value_ex(const char *config, const char *section,
                                              const char *option, const char *value) {
    char tuple[TUPLE_LEN_EX];
    return set_option_value(tuple, sizeof tuple, config, section, option, value);
}

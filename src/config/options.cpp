// Options of packages in libuci's default configuration directory, and the write-back they share.
#include <fwconf.h>

#include "config_internal.h"
#include "tuple.h"
#include "uci_handles.h"
#include "write_path.h"

#include <cerrno>
#include <cstring>

namespace fwconf {

int apply_uci_tuple(uci_context *ctx, uci_package **pkg, char *tuple) {
    if (!ctx || !pkg || !*pkg || !tuple)
        return EINVAL;
    const size_t change = std::strlen(tuple);
    uci_ptr ptr{};
    // After a failed lookup the pointer must not reach uci_set: libuci
    // crashes on it when the tuple did not parse.
    errno = 0;
    int rc = uci_lookup_ptr(ctx, &ptr, tuple, true);
    if (rc != UCI_OK)
        return errno_of_lookup(rc, errno);
    errno = 0;
    rc = uci_set(ctx, &ptr);
    if (rc != UCI_OK)
        return ptr.option && !ptr.s ? ENOENT : errno_of_uci(rc, errno);
    return save_and_commit(ctx, pkg, (*pkg)->e.name, ptr.s ? ptr.s->e.name : ptr.section,
                           ptr.option, change)
        .err;
}

bool copy_section_option(uci_context *ctx, uci_package *pkg, const char *section,
                         const char *option, char *out) {
    uci_element *e = nullptr;
    uci_foreach_element(&pkg->sections, e) {
        if (std::strcmp(e->name, section) != 0)
            continue;
        if (const char *value = uci_lookup_option_string(ctx, uci_to_section(e), option)) {
            std::strcpy(out, value);
            return true;
        }
    }
    return false;
}

// 0, or the errno value of the failure.
static int set_option_value(char *tuple, size_t size, const char *config, const char *section,
                            const char *option, const char *value) {
    std::memset(tuple, 0, size);
    if (!value || !is_package_name(config) || !is_tuple_part(section) || !is_tuple_part(option))
        return EINVAL;
    // Refused before the package is even read: a cut tuple names another entry.
    if (!format_tuple(tuple, size, "%s.%s.%s=%s", config, section, option, value))
        return EINVAL;
    WriteSession session(config);
    if (session.error())
        return session.error();
    // Only an existing section is written to: a set would create a missing one.
    if (!uci_lookup_section(session.ctx(), session.pkg(), section))
        return ENOENT;
    return apply_uci_tuple(session.ctx(), session.handle(), tuple);
}

} // namespace fwconf

using namespace fwconf;

extern "C" int get_uci_config_option_value(const char *config, const char *section,
                                           const char *option, char *out) {
    if (!config || !section || !option || !out)
        return -1;
    // A path or a hidden name would have libuci read a file outside the
    // configuration directory.
    if (!is_package_name(config))
        return fail_with(EINVAL);
    PackageSession session(config);
    if (!session)
        return -1;
    return copy_section_option(session.ctx(), session.pkg(), section, option, out) ? 0 : -1;
}

extern "C" int set_uci_config_option_value(const char *config, const char *section,
                                           const char *option, const char *value) {
    char tuple[TUPLE_LEN];
    const int err = set_option_value(tuple, sizeof tuple, config, section, option, value);
    return err ? fail_with(err) : 0;
}

extern "C" int set_uci_config_option_value_ex(const char *config, const char *section,
                                              const char *option, const char *value) {
    char tuple[TUPLE_LEN_EX];
    const int err = set_option_value(tuple, sizeof tuple, config, section, option, value);
    return err ? fail_with(err) : 0;
}

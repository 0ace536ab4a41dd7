// Options of packages in libuci's default configuration directory, and the write-back they share.
#include <fwconf.h>

#include "config/config_internal.h"
#include "config/tuple.h"
#include "config/uci_handles.h"
#include "config/session.h"
#include "support/copy_out.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fwconf {

bool set_changes(const uci_ptr &ptr) {
    if (!ptr.value)
        return true; // refused by uci_set
    if (!*ptr.value)
        return (ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE) != 0;
    if (ptr.option)
        return !(ptr.o && ptr.o->type == UCI_TYPE_STRING &&
                 std::strcmp(ptr.o->v.string, ptr.value) == 0);
    return !(ptr.s && std::strcmp(ptr.s->type, ptr.value) == 0);
}

bool delete_changes(const uci_ptr &ptr) {
    if (!ptr.o || ptr.o->type != UCI_TYPE_LIST || !ptr.value || !*ptr.value)
        return true;
    int index = -1;
    if (std::sscanf(ptr.value, "%d", &index) != 1 || index < 0)
        return false;
    int items = 0;
    uci_element *e;
    uci_foreach_element(&ptr.o->v.list, e) {
        ++items;
    }
    return index < items;
}

int apply_uci_tuple(uci_context *ctx, char *tuple) {
    uci_ptr ptr{};
    // After a failed lookup the pointer must not reach uci_set: libuci
    // crashes on it when the tuple did not parse.
    errno = 0;
    int rc = uci_lookup_ptr(ctx, &ptr, tuple, true);
    if (rc != UCI_OK)
        return errno_of_lookup(rc, errno);
    const bool changes = set_changes(ptr);
    errno = 0;
    rc = uci_set(ctx, &ptr);
    if (rc != UCI_OK)
        return errno_of_set(ptr, rc, errno);
    return changes ? 0 : UNCHANGED;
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

int errno_of_uci(int code, int saved) {
    switch (code) {
    case UCI_ERR_MEM:
        return ENOMEM;
    case UCI_ERR_INVAL:
        return EINVAL;
    case UCI_ERR_NOTFOUND:
        return ENOENT;
    case UCI_ERR_DUPLICATE:
        return EEXIST;
    case UCI_ERR_IO:
        return saved ? saved : EIO;
    default: // a file that does not parse, or an error libuci does not name
        return EIO;
    }
}

int errno_of_lookup(int code, int saved) {
    return code == UCI_ERR_PARSE ? EINVAL : errno_of_uci(code, saved);
}

int errno_of_set(const uci_ptr &ptr, int code, int saved) {
    return ptr.option && !ptr.s ? ENOENT : errno_of_uci(code, saved);
}

static int get_option_value(const char *config, const char *section, const char *option,
                            char *out, size_t size) {
    if (!config || !section || !option || !out)
        return fail(EINVAL);
    // A path or a hidden name would have libuci read a file outside the
    // configuration directory.
    if (!is_package_name(config))
        return fail(EINVAL);
    int err = 0;
    { // released before errno is set: freeing the session may change it
        Session session(config);
        err = session.read([&](uci_context *ctx, uci_package *pkg) {
            return copy_section_option(ctx, pkg, section, option, out, size) ? 0 : errno;
        });
    }
    return result_of(err);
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
    Session session(config);
    return session.write([&](uci_context *ctx, uci_package *pkg) {
        // Only an existing section is written to: a set would create a
        // missing one.
        if (!uci_lookup_section(ctx, pkg, section))
            return ENOENT;
        // The lookup cuts the tuple in place: formed again for each start.
        (void)format_tuple(tuple, size, "%s.%s.%s=%s", config, section, option, value);
        return apply_uci_tuple(ctx, tuple);
    });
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
    return result_of(set_option_value(tuple, sizeof tuple, config, section, option, value));
}

extern "C" int set_uci_config_option_value_ex(const char *config, const char *section,
                                              const char *option, const char *value) {
    char tuple[TUPLE_LEN_EX];
    return result_of(set_option_value(tuple, sizeof tuple, config, section, option, value));
}

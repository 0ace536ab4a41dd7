// Looking into a package without changing it: the name behind a section
// text, the kind of an option and the items of a list. For tools that must
// tell a missing section from a missing option, or a list from a string.
#include <fwconf.h>

#include "config/config_internal.h"
#include "config/failure.h"
#include "config/tuple.h"
#include "config/uci_handles.h"
#include "config/session.h"
#include "support/copy_out.h"
#include "fwconf_owner.h"

#include <libgen.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fwconf {

uci_section *find_section(uci_package *pkg, const char *section) {
    const char *type = nullptr;
    size_t type_len = 0;
    int index = 0;
    const SectionRef ref = parse_section_ref(section, &type, &type_len, &index);
    if (ref == SectionRef::BadIndex) {
        errno = EINVAL;
        return nullptr;
    }
    const auto of_type = [&](uci_section *s) {
        return std::strlen(s->type) == type_len && std::strncmp(s->type, type, type_len) == 0;
    };
    long long count = 0;
    uci_element *e = nullptr;
    if (ref == SectionRef::Indexed && index < 0) {
        uci_foreach_element(&pkg->sections, e) count += of_type(uci_to_section(e));
    }
    const long long wanted = index < 0 ? count + index : index;
    long long seen = 0;
    uci_foreach_element(&pkg->sections, e) {
        uci_section *s = uci_to_section(e);
        if (ref == SectionRef::Name ? std::strcmp(e->name, section) == 0
                                    : of_type(s) && seen++ == wanted)
            return s;
    }
    errno = ENOENT;
    return nullptr;
}

namespace {

// Loads the package (CONFIG of the default directory when PATH is null,
// else the file PATH) and runs VISIT(ctx, pkg), which returns 0 or an
// errno value. -1 with errno set when anything failed.
template <typename Visit>
int with_package(const char *config, const char *path, Visit visit) {
    clear_uci_failure();
    int err = 0;
    { // released before errno is set
        if (!path) {
            if (!is_package_name(config))
                return fail(EINVAL);
            Session session(config);
            err = session.read(visit);
        } else {
            MallocText dir_copy(strdup(path));
            MallocText name_copy(strdup(path));
            if (!dir_copy || !name_copy)
                return fail(ENOMEM);
            const char *name = basename(name_copy.get());
            if (!is_package_name(name))
                return fail(EINVAL);
            // The same reads, and the same trust of staged changes, as every
            // other family's.
            Session session(name, dirname(dir_copy.get()));
            err = session.read(visit);
        }
    }
    return result_of(err);
}

} // namespace

static int section_name(const char *config, const char *path, const char *section, char *out,
                        size_t size) {
    if (!section || !out)
        return fail(EINVAL);
    return with_package(config, path, [&](uci_context *, uci_package *pkg) {
        uci_section *s = find_section(pkg, section);
        if (!s)
            return errno;
        return copy_out(s->e.name, out, size) ? 0 : errno;
    });
}

// The option OPTION of SECTION in PKG, or null with errno set (ENOENT for
// a section that is not there, EINVAL). *FOUND_SECTION tells the two
// absences apart.
static uci_option *find_option(uci_context *ctx, uci_package *pkg, const char *section,
                               const char *option, bool *found_section) {
    uci_section *s = find_section(pkg, section);
    *found_section = s != nullptr;
    return s ? uci_lookup_option(ctx, s, option) : nullptr;
}

static int option_kind(const char *config, const char *path, const char *section,
                       const char *option, size_t *items) {
    if (!section || !option)
        return fail(EINVAL);
    int kind = FWCONF_OPTION_ABSENT;
    size_t count = 0;
    const int rc = with_package(config, path, [&](uci_context *ctx, uci_package *pkg) {
        bool found_section = false;
        uci_option *o = find_option(ctx, pkg, section, option, &found_section);
        if (!found_section)
            return errno;
        if (o && o->type == UCI_TYPE_STRING) {
            kind = FWCONF_OPTION_STRING;
            count = 1;
        } else if (o && o->type == UCI_TYPE_LIST) {
            kind = FWCONF_OPTION_LIST;
            uci_element *e = nullptr;
            uci_foreach_element(&o->v.list, e)++ count;
        }
        return 0;
    });
    if (rc != 0)
        return rc;
    if (items)
        *items = count;
    return kind;
}

static int list_item(const char *config, const char *path, const char *section,
                     const char *option, size_t index, char *out, size_t size) {
    if (!section || !option || !out)
        return fail(EINVAL);
    return with_package(config, path, [&](uci_context *ctx, uci_package *pkg) {
        bool found_section = false;
        uci_option *o = find_option(ctx, pkg, section, option, &found_section);
        if (!found_section)
            return errno;
        if (!o || o->type != UCI_TYPE_LIST)
            return ENOENT;
        size_t at = 0;
        uci_element *e = nullptr;
        uci_foreach_element(&o->v.list, e) {
            if (at++ == index)
                return copy_out(e->name, out, size) ? 0 : errno;
        }
        return ENOENT;
    });
}

} // namespace fwconf

using namespace fwconf;

extern "C" int fwconf_section_name_n(const char *config, const char *section, char *out,
                                     size_t size) {
    return section_name(config, nullptr, section, out, size);
}

extern "C" int fwconf_confdir_section_name_n(const char *path, const char *section, char *out,
                                             size_t size) {
    return path ? section_name(nullptr, path, section, out, size) : fail(EINVAL);
}

extern "C" int fwconf_option_kind(const char *config, const char *section, const char *option,
                                  size_t *items) {
    return option_kind(config, nullptr, section, option, items);
}

extern "C" int fwconf_confdir_option_kind(const char *path, const char *section,
                                          const char *option, size_t *items) {
    return path ? option_kind(nullptr, path, section, option, items) : fail(EINVAL);
}

extern "C" int fwconf_list_item_n(const char *config, const char *section, const char *option,
                                  size_t index, char *out, size_t size) {
    return list_item(config, nullptr, section, option, index, out, size);
}

extern "C" int fwconf_confdir_list_item_n(const char *path, const char *section,
                                          const char *option, size_t index, char *out,
                                          size_t size) {
    return path ? list_item(nullptr, path, section, option, index, out, size) : fail(EINVAL);
}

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
#include <cstdio>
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
// errno value. -1 with errno set when anything failed. The file's name
// must be a plain package name, or, when LISTED, any that libuci lists.
template <typename Visit>
int with_package(const char *config, const char *path, Visit visit, bool listed = false) {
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
            if (!(listed ? is_listed_package_name(name) : is_package_name(name)))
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

static int section_type(const char *config, const char *path, const char *section, char *out,
                        size_t size) {
    if (!section || !out)
        return fail(EINVAL);
    return with_package(config, path, [&](uci_context *, uci_package *pkg) {
        uci_section *s = find_section(pkg, section);
        if (!s)
            return errno;
        return copy_out(s->type, out, size) ? 0 : errno;
    });
}

namespace {

// A text made in memory by stdio: the libuci mutex is held while it is
// made, never while it goes to a caller's FILE, which may block.
class MemoryText {
public:
    MemoryText() : file_(::open_memstream(&bytes_, &size_)) {}
    // Keeps errno: a failed call's errno must survive the text's end (some
    // C libraries' fclose of a memory stream sets it, ThreadSanitizer's too).
    ~MemoryText() {
        const int err = errno;
        close();
        std::free(bytes_);
        errno = err;
    }
    MemoryText(const MemoryText &) = delete;
    MemoryText &operator=(const MemoryText &) = delete;
    FILE *file() const { return file_; }
    // Ends the text: false when a write to it failed (memory ran out).
    bool close() {
        if (!file_)
            return bytes_ != nullptr;
        const bool ok = !std::ferror(file_);
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return ok && closed && bytes_;
    }
    const char *bytes() const { return bytes_; }
    size_t size() const { return size_; }

private:
    char *bytes_ = nullptr;
    size_t size_ = 0;
    FILE *file_;
};

// VALUE quoted as the show command quotes it: in single quotes, a quote
// inside closed, escaped and opened again.
void put_quoted(FILE *f, const char *value) {
    std::fputc('\'', f);
    for (const char *p = value; *p; ++p) {
        if (*p == '\'')
            std::fputs("'\\''", f);
        else
            std::fputc(*p, f);
    }
    std::fputc('\'', f);
}

void show_option(FILE *f, const char *package, const char *section, uci_option *o) {
    std::fprintf(f, "%s.%s.%s=", package, section, o->e.name);
    if (o->type == UCI_TYPE_STRING) {
        put_quoted(f, o->v.string);
    } else {
        bool first = true;
        uci_element *e;
        uci_foreach_element(&o->v.list, e) {
            if (!first)
                std::fputc(' ', f);
            first = false;
            put_quoted(f, e->name);
        }
    }
    std::fputc('\n', f);
}

void show_section(FILE *f, const char *package, uci_section *s, const char *name) {
    std::fprintf(f, "%s.%s=%s\n", package, name, s->type);
    uci_element *e;
    uci_foreach_element(&s->options, e) show_option(f, package, name, uci_to_option(e));
}

// Writes what the show command prints for PKG, SECTION or its OPTION
// (either null) into F. 0 or ENOENT.
int show(FILE *f, uci_context *ctx, uci_package *pkg, const char *section, const char *option,
         int flags) {
    const char *package = pkg->e.name;
    if (section) {
        uci_section *s = find_section(pkg, section);
        if (!s)
            return errno;
        if (!option) {
            show_section(f, package, s, s->e.name);
            return 0;
        }
        uci_option *o = uci_lookup_option(ctx, s, option);
        if (!o)
            return ENOENT;
        show_option(f, package, s->e.name, o);
        return 0;
    }
    uci_element *e;
    uci_foreach_element(&pkg->sections, e) {
        uci_section *s = uci_to_section(e);
        if (!s->anonymous || (flags & FWCONF_SHOW_NAMES)) {
            show_section(f, package, s, e->name);
            continue;
        }
        // The index counts the sections of the type before it, named or not.
        int index = 0;
        uci_element *before;
        uci_foreach_element(&pkg->sections, before) {
            if (before == e)
                break;
            index += std::strcmp(uci_to_section(before)->type, s->type) == 0;
        }
        char name[TUPLE_LEN_EX];
        if (!format_tuple(name, sizeof name, "@%s[%d]", s->type, index))
            return EINVAL;
        show_section(f, package, s, name);
    }
    return 0;
}

// Makes the text with MAKE(file, ctx, pkg) on the package, then hands it
// to DELIVER(bytes, size), which returns 0 or an errno value. -1 with
// errno set when anything failed. A file by path may have any name libuci
// lists, so that a directory is shown whole as libuci's tools show it.
template <typename Make, typename Deliver>
int with_text(const char *config, const char *path, Make make, Deliver deliver) {
    MemoryText text;
    if (!text.file())
        return fail(ENOMEM);
    if (with_package(
            config, path,
            [&](uci_context *ctx, uci_package *pkg) { return make(text.file(), ctx, pkg); },
            true) != 0)
        return -1;
    if (!text.close())
        return fail(ENOMEM);
    return result_of(deliver(text.bytes(), text.size()));
}

// Delivers a text into a caller's buffer.
struct ToBuffer {
    char *out;
    size_t size;
    size_t *needed;
    int operator()(const char *bytes, size_t length) const {
        if (needed)
            *needed = length + 1;
        if (length >= size)
            return ERANGE;
        std::memcpy(out, bytes, length);
        out[length] = '\0';
        return 0;
    }
};

// Delivers a text to a caller's stream.
struct ToFile {
    FILE *out;
    int operator()(const char *bytes, size_t length) const {
        errno = 0;
        if (std::fwrite(bytes, 1, length, out) != length || std::fflush(out) != 0)
            return errno ? errno : EIO;
        return 0;
    }
};

template <typename Deliver>
int show_text(const char *config, const char *path, const char *section, const char *option,
              int flags, Deliver deliver) {
    if (option && !section)
        return fail(EINVAL);
    return with_text(config, path,
                     [&](FILE *f, uci_context *ctx, uci_package *pkg) {
                         return show(f, ctx, pkg, section, option, flags);
                     },
                     deliver);
}

template <typename Deliver>
int export_text(const char *config, const char *path, Deliver deliver) {
    return with_text(config, path,
                     [&](FILE *f, uci_context *ctx, uci_package *pkg) {
                         errno = 0;
                         const int rc = uci_export(ctx, f, pkg, true);
                         return rc == UCI_OK ? 0 : errno_of_uci(rc, errno);
                     },
                     deliver);
}

} // namespace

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

extern "C" int fwconf_section_type_n(const char *config, const char *section, char *out,
                                     size_t size) {
    return section_type(config, nullptr, section, out, size);
}

extern "C" int fwconf_confdir_section_type_n(const char *path, const char *section, char *out,
                                             size_t size) {
    return path ? section_type(nullptr, path, section, out, size) : fail(EINVAL);
}

extern "C" int fwconf_show_n(const char *config, const char *section, const char *option,
                             int flags, char *out, size_t size, size_t *needed) {
    if (!out)
        return fail(EINVAL);
    return show_text(config, nullptr, section, option, flags, ToBuffer{out, size, needed});
}

extern "C" int fwconf_show_file(const char *config, const char *section, const char *option,
                                int flags, FILE *out) {
    if (!out)
        return fail(EINVAL);
    return show_text(config, nullptr, section, option, flags, ToFile{out});
}

extern "C" int fwconf_confdir_show_n(const char *path, const char *section, const char *option,
                                     int flags, char *out, size_t size, size_t *needed) {
    if (!path || !out)
        return fail(EINVAL);
    return show_text(nullptr, path, section, option, flags, ToBuffer{out, size, needed});
}

extern "C" int fwconf_confdir_show_file(const char *path, const char *section,
                                        const char *option, int flags, FILE *out) {
    if (!path || !out)
        return fail(EINVAL);
    return show_text(nullptr, path, section, option, flags, ToFile{out});
}

extern "C" int fwconf_export_n(const char *config, char *out, size_t size, size_t *needed) {
    if (!out)
        return fail(EINVAL);
    return export_text(config, nullptr, ToBuffer{out, size, needed});
}

extern "C" int fwconf_export_file(const char *config, FILE *out) {
    if (!out)
        return fail(EINVAL);
    return export_text(config, nullptr, ToFile{out});
}

extern "C" int fwconf_confdir_export_n(const char *path, char *out, size_t size,
                                       size_t *needed) {
    if (!path || !out)
        return fail(EINVAL);
    return export_text(nullptr, path, ToBuffer{out, size, needed});
}

extern "C" int fwconf_confdir_export_file(const char *path, FILE *out) {
    if (!path || !out)
        return fail(EINVAL);
    return export_text(nullptr, path, ToFile{out});
}

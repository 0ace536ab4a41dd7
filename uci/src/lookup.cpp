// Tuples "package.section.option=value": splitting them in place and finding what they name.
#include <uci.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace uci_impl {

int parse_ptr(uci_ptr *ptr, char *str) {
    std::memset(ptr, 0, sizeof *ptr);
    char *eq = std::strchr(str, '=');
    if (eq) {
        *eq = '\0';
        ptr->value = eq + 1;
    }
    bool too_many = false;
    ptr->package = str;
    ptr->target = UCI_TYPE_PACKAGE;
    // Each dot ends a field: the section's, the option's; a third is too many,
    // and the dot after the field it starts is cut too, as libuci leaves it.
    const char **fields[] = {&ptr->section, &ptr->option};
    static constexpr uci_type TARGETS[] = {UCI_TYPE_SECTION, UCI_TYPE_OPTION};
    for (size_t i = 0; (str = std::strchr(str, '.')); i++) {
        *str++ = '\0';
        if (i == 2) {
            too_many = true;
            if ((str = std::strchr(str, '.')))
                *str = '\0';
            break;
        }
        *fields[i] = str;
        ptr->target = TARGETS[i];
    }
    if (too_many || !valid_package_name(ptr->package) ||
        (ptr->option && !valid_name(ptr->option)) || (ptr->value && !valid_text(ptr->value))) {
        std::memset(ptr, 0, sizeof *ptr);
        return UCI_ERR_PARSE;
    }
    if (ptr->section && !valid_name(ptr->section))
        set_flag(ptr, uci_ptr::UCI_LOOKUP_EXTENDED);
    return UCI_OK;
}

static bool type_matches(const char *type, const char *want, size_t want_len) {
    return want_len == 0 || (std::strncmp(type, want, want_len) == 0 && type[want_len] == '\0');
}

// "@TYPE[INDEX]": the INDEX-th section of TYPE (any type when empty),
// counted from the end when negative. INVAL when the text has another form.
static int find_extended(Package *p, const char *text, Section **found) {
    *found = nullptr;
    if (text[0] != '@')
        return UCI_ERR_INVAL;
    const char *open = std::strchr(text, '[');
    if (!open)
        return UCI_ERR_INVAL;
    const char *close = std::strchr(open, ']');
    if (!close || close[1] != '\0')
        return UCI_ERR_INVAL;
    const char *type = text + 1;
    size_t type_len = static_cast<size_t>(open - type);
    for (size_t i = 0; i < type_len; i++) {
        unsigned char b = static_cast<unsigned char>(type[i]);
        if (b < 0x21 || b > 0x7e)
            return UCI_ERR_INVAL;
    }
    char *end = nullptr;
    long index = std::strtol(open + 1, &end, 10);
    if (end != close)
        return UCI_ERR_INVAL;
    uci_element *e;
    if (index < 0) {
        long count = 0;
        uci_foreach_element(&p->pub.sections, e) {
            if (type_matches(uci_to_section(e)->type, type, type_len))
                count++;
        }
        index += count;
        if (index < 0)
            return UCI_OK;
    }
    uci_foreach_element(&p->pub.sections, e) {
        uci_section *s = uci_to_section(e);
        if (type_matches(s->type, type, type_len) && index-- == 0) {
            *found = impl(s);
            break;
        }
    }
    return UCI_OK;
}

static Package *loaded_package(Context *c, const char *name) {
    uci_element *e;
    uci_foreach_element(&c->pub.root, e) {
        if (!std::strcmp(e->name, name))
            return impl(uci_to_package(e));
    }
    return nullptr;
}

// Finds what the text fields of PTR name, loading the package when needed.
// A missing section or option is no error: COMPLETE stays unset.
int resolve_ptr(Context *c, uci_ptr *ptr, bool extended) {
    set_flag(ptr, uci_ptr::UCI_LOOKUP_DONE);
    clear_flag(ptr, uci_ptr::UCI_LOOKUP_COMPLETE);
    Package *p = ptr->p ? impl(ptr->p) : nullptr;
    if (!p) {
        // A pointer cleared by a failed parse gets here without a name;
        // libuci crashes on it.
        if (!ptr->package)
            return UCI_ERR_INVAL;
        p = loaded_package(c, ptr->package);
        if (!p) {
            int rc = load_package(c, ptr->package, &p);
            if (rc != UCI_OK)
                return rc;
        }
        ptr->p = &p->pub;
    }
    ptr->last = &p->pub.e;
    if (!ptr->section) {
        set_flag(ptr, uci_ptr::UCI_LOOKUP_COMPLETE);
        return UCI_OK;
    }
    Section *s = ptr->s ? impl(ptr->s) : nullptr;
    if (!s) {
        if (has_flag(ptr, uci_ptr::UCI_LOOKUP_EXTENDED)) {
            if (!extended)
                return UCI_ERR_INVAL;
            if (find_extended(p, ptr->section, &s) != UCI_OK) {
                std::memset(ptr, 0, sizeof *ptr);
                return UCI_ERR_INVAL;
            }
            if (s)
                ptr->section = s->pub.e.name;
        } else {
            s = section_find(p, ptr->section);
        }
        if (!s)
            return UCI_OK;
        ptr->s = &s->pub;
    }
    ptr->last = &s->pub.e;
    if (!ptr->option) {
        set_flag(ptr, uci_ptr::UCI_LOOKUP_COMPLETE);
        return UCI_OK;
    }
    Option *o = option_find(s, ptr->option);
    if (!o)
        return UCI_OK;
    ptr->o = &o->pub;
    ptr->last = &o->pub.e;
    set_flag(ptr, uci_ptr::UCI_LOOKUP_COMPLETE);
    return UCI_OK;
}

// What every change operation does first: look the pointer up unless that
// was done, and fill the text fields it lacks from the elements.
int complete_ptr(Context *c, uci_ptr *ptr) {
    if (!has_flag(ptr, uci_ptr::UCI_LOOKUP_DONE)) {
        int rc = resolve_ptr(c, ptr, true);
        if (rc != UCI_OK)
            return rc;
    }
    if (!ptr->package && ptr->p)
        ptr->package = ptr->p->e.name;
    if (!ptr->section && ptr->s)
        ptr->section = ptr->s->e.name;
    if (!ptr->option && ptr->o)
        ptr->option = ptr->o->e.name;
    return ptr->p ? UCI_OK : UCI_ERR_INVAL;
}

} // namespace uci_impl

using namespace uci_impl;

extern "C" int uci_parse_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *tuple) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!ptr || !tuple)
        return finish_call(c, UCI_ERR_INVAL);
    return finish_call(c, parse_ptr(ptr, tuple));
}

extern "C" int uci_lookup_ptr(struct uci_context *ctx, struct uci_ptr *ptr, char *tuple,
                              bool extended) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!ptr)
        return finish_call(c, UCI_ERR_INVAL);
    if (tuple) {
        int rc = parse_ptr(ptr, tuple);
        if (rc != UCI_OK)
            return finish_call(c, rc);
    }
    return finish_call(c, resolve_ptr(c, ptr, extended));
}

extern "C" int uci_lookup_next(struct uci_context *ctx, struct uci_element **e,
                               struct uci_list *list, const char *name) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!e || !list || !name)
        return finish_call(c, UCI_ERR_INVAL);
    uci_element *it;
    uci_foreach_element(list, it) {
        if (it->name && !std::strcmp(it->name, name)) {
            *e = it;
            return UCI_OK;
        }
    }
    return finish_call(c, UCI_ERR_NOTFOUND);
}

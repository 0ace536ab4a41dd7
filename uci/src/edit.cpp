// Changes through tuples: set, delete, list edits, rename, reorder, new sections.
#include <uci.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace uci_impl {

static bool complete(const uci_ptr *ptr) { return has_flag(ptr, uci_ptr::UCI_LOOKUP_COMPLETE); }

// Before ELEMENT is freed: complete_ptr and extended lookups give the
// pointer texts out of the element itself, which would dangle for the next
// call on the same pointer. Texts in the caller's tuple buffer stay, as
// libuci leaves them. A pointer that lost a text would otherwise pass for a
// complete lookup of the parent, and a second delete would remove that.
static void detach_ptr(uci_ptr *ptr, const uci_element *element, uci_element *parent) {
    bool lost_text = false;
    if (ptr->option == element->name) {
        ptr->option = nullptr;
        lost_text = true;
    }
    if (ptr->section == element->name) {
        ptr->section = nullptr;
        lost_text = true;
    }
    if (ptr->last == element)
        ptr->last = parent;
    if (lost_text)
        clear_flag(ptr, uci_ptr::UCI_LOOKUP_COMPLETE);
}

namespace {

// The delta of one change. It is made before the change, which may rename
// or free what it names, and queued only once the change succeeded: when
// memory runs out halfway, no delta may describe a change that did not
// happen.
class ChangeDelta {
public:
    ChangeDelta(Package *p, bool record) : p_(p), record_(record) {}
    ChangeDelta(const ChangeDelta &) = delete;
    ChangeDelta &operator=(const ChangeDelta &) = delete;
    ~ChangeDelta() { std::free(d_); }

    int make(uci_command cmd, const char *section, const char *option, const char *value) {
        return record_ ? delta_make(p_, cmd, section, option, value, &d_) : UCI_OK;
    }
    // Passes RC on; the delta is queued when RC says the change was made.
    int done(int rc) {
        if (rc == UCI_OK) {
            delta_queue(p_, d_);
            d_ = nullptr;
        }
        return rc;
    }

private:
    Package *p_;
    bool record_;
    Delta *d_ = nullptr;
};

} // namespace

// A section type that the writer can put into the file unquoted and read
// back: libuci also takes a quote, a backslash, '#' and ';', and its file
// then no longer parses or reads back another type.
static bool settable_type(const char *s) {
    return valid_type(s) && !std::strpbrk(s, "'\"\\#;");
}

// Only a section tuple can create something: a named section.
int op_set(Package *p, uci_ptr *ptr, bool record) {
    const char *value = ptr->value;
    if (!value)
        return UCI_ERR_INVAL;
    Section *s = ptr->s ? impl(ptr->s) : nullptr;
    Option *o = ptr->option && ptr->o ? impl(ptr->o) : nullptr;
    if (!s && (ptr->option || !ptr->section || !*ptr->section))
        return UCI_ERR_INVAL;
    if (!*value)
        return s && complete(ptr) && (!ptr->option || o) ? op_delete(p, ptr, record) : UCI_OK;
    if (!ptr->option && !settable_type(value))
        return UCI_ERR_INVAL;
    const char *current = !s            ? nullptr
                          : !ptr->option ? s->pub.type
                          : o && o->pub.type == UCI_TYPE_STRING ? o->pub.v.string
                                                                : nullptr;
    if (current && !std::strcmp(current, value))
        return UCI_OK;
    ChangeDelta delta(p, record);
    int rc = delta.make(UCI_CMD_CHANGE, s ? s->pub.e.name : ptr->section, ptr->option, value);
    if (rc != UCI_OK)
        return rc;
    if (!s) {
        s = section_add(p, value, ptr->section);
        if (!s)
            return UCI_ERR_MEM;
        ptr->s = &s->pub;
        return delta.done(UCI_OK);
    }
    if (!ptr->option)
        return delta.done(section_set_type(s, value));
    if (o)
        return delta.done(option_set_string(o, value));
    o = option_add(s, ptr->option, value, false);
    if (!o)
        return UCI_ERR_MEM;
    ptr->o = &o->pub;
    return delta.done(UCI_OK);
}

// The list index of uci_delete, read as sscanf's "%d" would (leading
// blanks, a sign, trailing junk); false when there is no number. What "%d"
// makes of a number beyond int is up to the C library (it may wrap it into
// range), so the number is read whole, strtoll saturating past long long,
// and the caller finds it out of range, the same on 32- and 64-bit targets.
static bool read_index(const char *text, long long *index) {
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (end == text)
        return false;
    *index = v;
    return true;
}

// The section and option PTR names, when it found all it names.
static bool found(const uci_ptr *ptr, Section **s, Option **o) {
    *s = ptr->s ? impl(ptr->s) : nullptr;
    *o = ptr->option && ptr->o ? impl(ptr->o) : nullptr;
    return complete(ptr) && (!ptr->option || *o) && (!ptr->section || *s);
}

int op_delete(Package *p, uci_ptr *ptr, bool record) {
    Section *s;
    Option *o;
    if (!found(ptr, &s, &o))
        return UCI_ERR_NOTFOUND;
    if (!ptr->section)
        return UCI_ERR_INVAL;
    if (o && o->pub.type == UCI_TYPE_LIST && ptr->value && *ptr->value) {
        long long index;
        if (!read_index(ptr->value, &index))
            return DELETE_NO_NUMBER;
        if (index < 0 || index > INT_MAX)
            return UCI_OK;
        uci_element *item;
        uci_foreach_element(&o->pub.v.list, item) {
            if (index-- == 0) {
                ChangeDelta delta(p, record);
                int rc = delta.make(UCI_CMD_REMOVE, s->pub.e.name, o->pub.e.name, ptr->value);
                if (rc != UCI_OK)
                    return rc;
                list_del(&item->list);
                package_release(p, item);
                return delta.done(UCI_OK);
            }
        }
        return UCI_OK;
    }
    ChangeDelta delta(p, record);
    int rc = delta.make(UCI_CMD_REMOVE, s->pub.e.name, o ? o->pub.e.name : nullptr, nullptr);
    if (rc != UCI_OK)
        return rc;
    if (o) {
        detach_ptr(ptr, &o->pub.e, &s->pub.e);
        option_free(o);
        ptr->o = nullptr;
    } else {
        detach_ptr(ptr, &s->pub.e, &p->pub.e);
        section_free(s);
        ptr->s = nullptr;
    }
    return delta.done(UCI_OK);
}

int op_add_list(Package *p, uci_ptr *ptr, bool record) {
    Section *s = ptr->s ? impl(ptr->s) : nullptr;
    if (!s || !ptr->value || !ptr->option)
        return UCI_ERR_INVAL;
    ChangeDelta delta(p, record);
    int rc = delta.make(UCI_CMD_LIST_ADD, s->pub.e.name, ptr->option, ptr->value);
    if (rc != UCI_OK)
        return rc;
    if (ptr->o)
        return delta.done(option_add_item(impl(ptr->o), ptr->value));
    Option *o = option_add(s, ptr->option, ptr->value, true);
    if (!o)
        return UCI_ERR_MEM;
    ptr->o = &o->pub;
    return delta.done(UCI_OK);
}

int op_del_list(Package *p, uci_ptr *ptr, bool record) {
    Section *s = ptr->s ? impl(ptr->s) : nullptr;
    if (!s || !ptr->value)
        return UCI_ERR_INVAL;
    Option *o = ptr->option && ptr->o ? impl(ptr->o) : nullptr;
    if (!o || o->pub.type != UCI_TYPE_LIST)
        return UCI_OK;
    ChangeDelta delta(p, record);
    int rc = delta.make(UCI_CMD_LIST_DEL, s->pub.e.name, o->pub.e.name, ptr->value);
    if (rc != UCI_OK)
        return rc;
    uci_element *item, *tmp;
    uci_foreach_element_safe(&o->pub.v.list, tmp, item) {
        if (!std::strcmp(item->name, ptr->value)) {
            list_del(&item->list);
            package_release(p, item);
        }
    }
    return delta.done(UCI_OK);
}

int op_rename(Package *p, uci_ptr *ptr, bool record) {
    Section *s;
    Option *o;
    if (!found(ptr, &s, &o))
        return UCI_ERR_NOTFOUND;
    if (!ptr->section || !ptr->value)
        return UCI_ERR_INVAL;
    ChangeDelta delta(p, record);
    int rc = delta.make(UCI_CMD_RENAME, s->pub.e.name, o ? o->pub.e.name : nullptr, ptr->value);
    if (rc != UCI_OK)
        return rc;
    // A name from an earlier rename is freed by this one; a text of the
    // pointer taken from it is dropped, and complete_ptr fills in the new
    // name on the next call.
    const char *old_name = o ? o->pub.e.name : s->pub.e.name;
    bool frees_old = o ? option_name_owned(o) : section_name_owned(s);
    const char **text = o ? &ptr->option : &ptr->section;
    bool drop_text = frees_old && *text == old_name;
    rc = o ? option_rename(o, ptr->value) : section_rename(s, ptr->value);
    if (rc == UCI_OK && drop_text)
        *text = nullptr;
    return delta.done(rc);
}

int op_reorder(Package *p, Section *s, int pos, const char *pos_text, bool record) {
    ChangeDelta delta(p, record);
    int rc = delta.make(UCI_CMD_REORDER, s->pub.e.name, nullptr, pos_text);
    if (rc != UCI_OK)
        return rc;
    if (!section_move(s, pos))
        return UCI_OK; // the order stayed: no delta
    return delta.done(UCI_OK);
}

using OpFn = int (*)(Package *, uci_ptr *, bool);

static int run_op(uci_context *ctx, uci_ptr *ptr, OpFn op) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!ptr)
        return finish_call(c, UCI_ERR_INVAL);
    int rc = complete_ptr(c, ptr);
    if (rc == UCI_OK)
        rc = op(impl(ptr->p), ptr, true);
    return finish_call(c, rc);
}

} // namespace uci_impl

using namespace uci_impl;

extern "C" int uci_set(struct uci_context *ctx, struct uci_ptr *ptr) {
    return run_op(ctx, ptr, op_set);
}

extern "C" int uci_delete(struct uci_context *ctx, struct uci_ptr *ptr) {
    return run_op(ctx, ptr, op_delete);
}

extern "C" int uci_add_list(struct uci_context *ctx, struct uci_ptr *ptr) {
    return run_op(ctx, ptr, op_add_list);
}

extern "C" int uci_del_list(struct uci_context *ctx, struct uci_ptr *ptr) {
    return run_op(ctx, ptr, op_del_list);
}

extern "C" int uci_rename(struct uci_context *ctx, struct uci_ptr *ptr) {
    return run_op(ctx, ptr, op_rename);
}

extern "C" int uci_add_section(struct uci_context *ctx, struct uci_package *pkg, const char *type,
                               struct uci_section **created) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!pkg || !type || !created)
        return finish_call(c, UCI_ERR_INVAL);
    Package *p = impl(pkg);
    Section *s = section_add(p, type, nullptr);
    if (!s)
        return finish_call(c, UCI_ERR_MEM);
    int rc = delta_record(p, UCI_CMD_ADD, s->pub.e.name, nullptr, type);
    if (rc != UCI_OK) {
        section_free(s);
        return finish_call(c, rc);
    }
    *created = &s->pub;
    return finish_call(c, UCI_OK);
}

extern "C" int uci_reorder_section(struct uci_context *ctx, struct uci_section *sec, int pos) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!sec)
        return finish_call(c, UCI_ERR_INVAL);
    char text[16];
    std::snprintf(text, sizeof text, "%d", pos);
    return finish_call(c, op_reorder(impl(sec->package), impl(sec), pos, text, true));
}

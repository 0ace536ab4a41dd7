// Packages, sections, options and list items: creation, lookup by name, change, release.
#include <uci.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace uci_impl {

// ---- the name index -------------------------------------------------------

constexpr uint32_t INITIAL_BUCKETS = 16;

static uint32_t node_hash(const void *parent, const char *name) {
    uint32_t h = 5381;
    for (; *name; name++)
        h = h * 33 + static_cast<unsigned char>(*name);
    uintptr_t p = reinterpret_cast<uintptr_t>(parent);
    h ^= static_cast<uint32_t>(p >> 3) * 2654435761u;
    h ^= static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
    return h ^ (h >> 15);
}

static bool index_init(NameIndex *index) {
    index->buckets = static_cast<IndexNode **>(std::calloc(INITIAL_BUCKETS, sizeof(IndexNode *)));
    index->mask = INITIAL_BUCKETS - 1;
    index->count = 0;
    return index->buckets != nullptr;
}

void index_free(NameIndex *index) {
    std::free(index->buckets);
    index->buckets = nullptr;
}

// Doubles the table when it gets crowded; a failed allocation only costs speed.
static void index_grow(NameIndex *index) {
    size_t size = static_cast<size_t>(index->mask) + 1;
    if (index->count < size * 2 || size > (UINT32_MAX >> 2))
        return;
    size_t bigger = size * 2;
    auto **buckets = static_cast<IndexNode **>(std::calloc(bigger, sizeof(IndexNode *)));
    if (!buckets)
        return;
    for (size_t i = 0; i < size; i++) {
        for (IndexNode *n = index->buckets[i]; n;) {
            IndexNode *next = n->next;
            IndexNode **slot = &buckets[n->hash & (bigger - 1)];
            n->next = *slot;
            *slot = n;
            n = next;
        }
    }
    std::free(index->buckets);
    index->buckets = buckets;
    index->mask = static_cast<uint32_t>(bigger - 1);
}

static void index_insert(NameIndex *index, IndexNode *node, const void *parent,
                         uci_element *element) {
    node->parent = parent;
    node->element = element;
    node->hash = node_hash(parent, element->name);
    IndexNode **slot = &index->buckets[node->hash & index->mask];
    node->next = *slot;
    *slot = node;
    index->count++;
    index_grow(index);
}

static void index_remove(NameIndex *index, IndexNode *node) {
    for (IndexNode **slot = &index->buckets[node->hash & index->mask]; *slot;
         slot = &(*slot)->next) {
        if (*slot == node) {
            *slot = node->next;
            index->count--;
            return;
        }
    }
}

// The first element of LIST named NAME. Renames can give several elements
// one name; only then is the list walked to find the first in order.
static uci_element *index_find(const NameIndex *index, const void *parent, const char *name,
                               uci_list *list) {
    uint32_t h = node_hash(parent, name);
    uci_element *found = nullptr;
    int matches = 0;
    for (IndexNode *n = index->buckets[h & index->mask]; n; n = n->next) {
        if (n->hash == h && n->parent == parent && std::strcmp(n->element->name, name) == 0) {
            found = n->element;
            matches++;
        }
    }
    if (matches <= 1)
        return found;
    uci_element *e;
    uci_foreach_element(list, e) {
        if (std::strcmp(e->name, name) == 0)
            return e;
    }
    return found;
}

static Package *package_of(Section *s) { return impl(s->pub.package); }

// ---- packages -------------------------------------------------------------

Package *package_new(const char *name) {
    size_t n = std::strlen(name) + 1;
    auto *p = static_cast<Package *>(std::calloc(1, sizeof(Package) + n));
    if (!p)
        return nullptr;
    if (!index_init(&p->index)) {
        std::free(p);
        return nullptr;
    }
    char *text = reinterpret_cast<char *>(p + 1);
    std::memcpy(text, name, n);
    list_init(&p->pub.e.list);
    p->pub.e.type = UCI_TYPE_PACKAGE;
    p->pub.e.name = text;
    list_init(&p->pub.sections);
    p->pending_tail = &p->pending;
    return p;
}

void package_free(Package *p) {
    if (!p)
        return;
    list_del(&p->pub.e.list);
    while (!list_empty(&p->pub.sections))
        section_free(impl(uci_to_section(element_of(p->pub.sections.next))));
    delta_free_all(p);
    index_free(&p->index);
    std::free(p->pub.path);
    std::free(p);
}

// ---- sections -------------------------------------------------------------

Section *section_add(Package *p, const char *type, const char *name) {
    char generated[32];
    p->counter++;
    if (!name || !*name) {
        std::snprintf(generated, sizeof generated, "cfg%02x%04x", p->counter,
                      static_cast<unsigned>(type_hash(type) & 0xffff));
    }
    const char *final_name = (name && *name) ? name : generated;
    size_t n = std::strlen(final_name) + 1;
    auto *s = static_cast<Section *>(std::calloc(1, sizeof(Section) + n));
    char *type_copy = dup_text(type);
    if (!s || !type_copy) {
        std::free(s);
        std::free(type_copy);
        return nullptr;
    }
    char *text = reinterpret_cast<char *>(s + 1);
    std::memcpy(text, final_name, n);
    s->pub.e.type = UCI_TYPE_SECTION;
    s->pub.e.name = text;
    list_init(&s->pub.options);
    s->pub.package = &p->pub;
    s->pub.anonymous = !(name && *name);
    s->pub.type = type_copy;
    list_add_tail(&p->pub.sections, &s->pub.e.list);
    index_insert(&p->index, &s->node, p, &s->pub.e);
    return s;
}

void section_free(Section *s) {
    while (!list_empty(&s->pub.options))
        option_free(impl(uci_to_option(element_of(s->pub.options.next))));
    list_del(&s->pub.e.list);
    index_remove(&package_of(s)->index, &s->node);
    if (s->name_owned)
        std::free(s->pub.e.name);
    std::free(s->pub.type);
    std::free(s);
}

Section *section_find(Package *p, const char *name) {
    uci_element *e = index_find(&p->index, p, name, &p->pub.sections);
    return e ? impl(uci_to_section(e)) : nullptr;
}

// A type of another length makes an anonymous section named: libuci
// rebuilds the section then, and the rebuilt one is no longer anonymous.
int section_set_type(Section *s, const char *type) {
    char *copy = dup_text(type);
    if (!copy)
        return UCI_ERR_MEM;
    if (std::strlen(type) != std::strlen(s->pub.type))
        s->pub.anonymous = false;
    std::free(s->pub.type);
    s->pub.type = copy;
    return UCI_OK;
}

int section_rename(Section *s, const char *name) {
    char *copy = dup_text(name);
    if (!copy)
        return UCI_ERR_MEM;
    Package *p = package_of(s);
    index_remove(&p->index, &s->node);
    if (s->name_owned)
        std::free(s->pub.e.name);
    s->pub.e.name = copy;
    s->name_owned = true;
    s->pub.anonymous = false;
    index_insert(&p->index, &s->node, p, &s->pub.e);
    return UCI_OK;
}

// Moves S so that POS sections come before it; true when its predecessor changed.
bool section_move(Section *s, int pos) {
    uci_list *head = &s->pub.package->sections;
    uci_list *old_prev = s->pub.e.list.prev;
    list_del(&s->pub.e.list);
    uci_list *where = head->next;
    for (int i = 0; i < pos && where != head; i++)
        where = where->next;
    list_insert_before(where, &s->pub.e.list);
    return s->pub.e.list.prev != old_prev;
}

// ---- options --------------------------------------------------------------

Option *option_find(Section *s, const char *name) {
    Package *p = package_of(s);
    uci_element *e = index_find(&p->index, s, name, &s->pub.options);
    return e ? impl(uci_to_option(e)) : nullptr;
}

static uci_element *item_new(const char *value);

// A new option at the end of S: the string VALUE, or a list holding it.
Option *option_add(Section *s, const char *name, const char *value, bool as_list) {
    size_t n = std::strlen(name) + 1;
    auto *o = static_cast<Option *>(std::calloc(1, sizeof(Option) + n));
    char *string = as_list ? nullptr : dup_text(value);
    uci_element *item = as_list ? item_new(value) : nullptr;
    if (!o || (!string && !item)) {
        std::free(o);
        std::free(string);
        std::free(item);
        return nullptr;
    }
    char *text = reinterpret_cast<char *>(o + 1);
    std::memcpy(text, name, n);
    o->pub.e.type = UCI_TYPE_OPTION;
    o->pub.e.name = text;
    o->pub.section = &s->pub;
    if (as_list) {
        o->pub.type = UCI_TYPE_LIST;
        list_init(&o->pub.v.list);
        list_add_tail(&o->pub.v.list, &item->list);
    } else {
        o->pub.type = UCI_TYPE_STRING;
        o->pub.v.string = string;
    }
    list_add_tail(&s->pub.options, &o->pub.e.list);
    index_insert(&package_of(s)->index, &o->node, s, &o->pub.e);
    return o;
}

static uci_element *item_new(const char *value) {
    size_t n = std::strlen(value) + 1;
    auto *item = static_cast<uci_element *>(std::calloc(1, sizeof(uci_element) + n));
    if (!item)
        return nullptr;
    char *text = reinterpret_cast<char *>(item + 1);
    std::memcpy(text, value, n);
    item->type = UCI_TYPE_ITEM;
    item->name = text;
    return item;
}

static void free_items(uci_list *items) {
    while (!list_empty(items)) {
        uci_list *node = items->next;
        list_del(node);
        std::free(element_of(node));
    }
}

int option_set_string(Option *o, const char *value) {
    char *copy = dup_text(value);
    if (!copy)
        return UCI_ERR_MEM;
    if (o->pub.type == UCI_TYPE_LIST)
        free_items(&o->pub.v.list);
    else
        std::free(o->pub.v.string);
    o->pub.type = UCI_TYPE_STRING;
    o->pub.v.string = copy;
    return UCI_OK;
}

// Appends VALUE; a string option becomes the list [old value, VALUE].
int option_add_item(Option *o, const char *value) {
    uci_element *item = item_new(value);
    if (!item)
        return UCI_ERR_MEM;
    if (o->pub.type == UCI_TYPE_STRING) {
        uci_element *old = item_new(o->pub.v.string);
        if (!old) {
            std::free(item);
            return UCI_ERR_MEM;
        }
        std::free(o->pub.v.string);
        o->pub.type = UCI_TYPE_LIST;
        list_init(&o->pub.v.list);
        list_add_tail(&o->pub.v.list, &old->list);
    }
    list_add_tail(&o->pub.v.list, &item->list);
    return UCI_OK;
}

void option_free(Option *o) {
    if (o->pub.type == UCI_TYPE_LIST)
        free_items(&o->pub.v.list);
    else
        std::free(o->pub.v.string);
    list_del(&o->pub.e.list);
    index_remove(&package_of(impl(o->pub.section))->index, &o->node);
    if (o->name_owned)
        std::free(o->pub.e.name);
    std::free(o);
}

int option_rename(Option *o, const char *name) {
    char *copy = dup_text(name);
    if (!copy)
        return UCI_ERR_MEM;
    Section *s = impl(o->pub.section);
    Package *p = package_of(s);
    index_remove(&p->index, &o->node);
    if (o->name_owned)
        std::free(o->pub.e.name);
    o->pub.e.name = copy;
    o->name_owned = true;
    index_insert(&p->index, &o->node, s, &o->pub.e);
    return UCI_OK;
}

} // namespace uci_impl

// Packages, sections, options and list items: creation, lookup by name, change, release.
#include <uci.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace uci_impl {

// ---- the name index -------------------------------------------------------

constexpr uint32_t INITIAL_SLOTS = 16;

// Names like s00001, s00002 differ in their last bytes only; the final
// mix spreads them over the table, so that linear probing finds no runs.
static uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    return h ^ (h >> 16);
}

static uint32_t node_hash(const void *parent, const char *name) {
    uint32_t h = 5381;
    for (; *name; name++)
        h = h * 33 + static_cast<unsigned char>(*name);
    uintptr_t p = reinterpret_cast<uintptr_t>(parent);
    h ^= static_cast<uint32_t>(p >> 3) * 2654435761u;
    h ^= static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
    return mix(h);
}

// Sections hang off their package, options off their section.
static const void *parent_of(const uci_element *e) {
    if (e->type == UCI_TYPE_SECTION)
        return uci_to_section(const_cast<uci_element *>(e))->package;
    return uci_to_option(const_cast<uci_element *>(e))->section;
}

static uint32_t element_hash(const uci_element *e) { return node_hash(parent_of(e), e->name); }

// Elements are aligned at least as their records, so the low bits of an
// address are free for a few bits of the hash, which spare most probes a
// look at elements of other names.
constexpr uintptr_t TAG_MASK = alignof(uci_option) - 1;

static uintptr_t tagged(const uci_element *e, uint32_t h) {
    return reinterpret_cast<uintptr_t>(e) | (h & TAG_MASK);
}
static uci_element *untagged(uintptr_t slot) {
    return reinterpret_cast<uci_element *>(slot & ~TAG_MASK);
}

static bool index_init(NameIndex *index) {
    index->slots = static_cast<uintptr_t *>(std::calloc(INITIAL_SLOTS, sizeof(uintptr_t)));
    index->size = INITIAL_SLOTS;
    index->count = 0;
    return index->slots != nullptr;
}

// A table may have any size: a hash's high bits pick its home slot, and
// its low bits are the slot's tag.
static uint32_t home_slot(uint32_t h, uint32_t size) {
    return static_cast<uint32_t>((static_cast<uint64_t>(h) * size) >> 32);
}
static uint32_t next_slot(uint32_t i, uint32_t size) { return i + 1 == size ? 0 : i + 1; }

// The size of a table of SIZE slots that is to take N more than its COUNT:
// SIZE while it stays at most seven eighths full, else big enough to be
// three quarters full and at least twice SIZE. 0 when it cannot grow;
// *MUST says whether going on without growing would leave it short of a
// sixteenth free.
static size_t table_size(size_t count, size_t n, size_t size, bool *must) {
    *must = (count + n) * 16 > size * 15;
    if ((count + n) * 8 <= size * 7)
        return size;
    size_t bigger = (count + n) * 4 / 3 + 1;
    if (bigger < size * 2)
        bigger = size * 2;
    return bigger > (UINT32_MAX >> 2) ? 0 : bigger;
}

static void slots_put(uintptr_t *slots, uint32_t size, uci_element *e, uint32_t h) {
    uint32_t i = home_slot(h, size);
    while (slots[i])
        i = next_slot(i, size);
    slots[i] = tagged(e, h);
}

// Makes room for N more elements; a failed allocation only costs speed
// while a sixteenth is still free.
static bool index_grow(NameIndex *index, size_t n) {
    size_t size = index->size;
    bool must;
    size_t bigger = table_size(index->count, n, size, &must);
    if (bigger == size)
        return true;
    auto *slots = bigger ? static_cast<uintptr_t *>(std::calloc(bigger, sizeof(uintptr_t)))
                         : nullptr;
    if (!slots)
        return !must;
    auto new_size = static_cast<uint32_t>(bigger);
    for (size_t i = 0; i < size; i++) {
        if (uintptr_t slot = index->slots[i]) {
            uci_element *e = untagged(slot);
            slots_put(slots, new_size, e, element_hash(e));
        }
    }
    std::free(index->slots);
    index->slots = slots;
    index->size = new_size;
    return true;
}

static bool index_insert(NameIndex *index, uci_element *element) {
    if (!index_grow(index, 1))
        return false;
    slots_put(index->slots, index->size, element, element_hash(element));
    index->count++;
    return true;
}

// Takes ELEMENT out (under its current name), false when it was not in;
// the elements after it up to the next empty slot are put back, so that no
// probe sequence is cut short.
static bool index_remove(NameIndex *index, const uci_element *element) {
    if (!index->count)
        return false;
    uint32_t size = index->size;
    uint32_t i = home_slot(element_hash(element), size);
    while (index->slots[i] && untagged(index->slots[i]) != element)
        i = next_slot(i, size);
    if (!index->slots[i])
        return false;
    index->slots[i] = 0;
    index->count--;
    for (i = next_slot(i, size); uintptr_t slot = index->slots[i]; i = next_slot(i, size)) {
        index->slots[i] = 0;
        slots_put(index->slots, size, untagged(slot), element_hash(untagged(slot)));
    }
    return true;
}

// The first element of LIST named NAME. Renames can give several elements
// one name; only then is the list walked to find the first in order.
static uci_element *index_find(const NameIndex *index, const void *parent, const char *name,
                               uci_list *list) {
    uint32_t size = index->size;
    uci_element *found = nullptr;
    int matches = 0;
    uint32_t h = node_hash(parent, name);
    uintptr_t tag = h & TAG_MASK;
    for (uint32_t i = home_slot(h, size); index->slots[i]; i = next_slot(i, size)) {
        if ((index->slots[i] & TAG_MASK) != tag)
            continue;
        uci_element *e = untagged(index->slots[i]);
        if (parent_of(e) == parent && std::strcmp(e->name, name) == 0) {
            found = e;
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

// ---- memory ---------------------------------------------------------------

constexpr size_t FIRST_CHUNK = 4096;
constexpr size_t LARGEST_CHUNK = 32 * 1024;
// Records hold pointers, enums and bools; texts need no alignment.
constexpr size_t RECORD_ALIGN = alignof(uci_option) > alignof(uci_section)
                                    ? alignof(uci_option)
                                    : alignof(uci_section);
constexpr size_t BLOCK_HEADER =
    (sizeof(HeapBlock) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

static bool loading(const Package *p) { return p->pub.e.list.next == &p->pub.e.list; }

static char *align_ptr(char *at, size_t align) {
    auto v = reinterpret_cast<uintptr_t>(at);
    return reinterpret_cast<char *>((v + align - 1) & ~static_cast<uintptr_t>(align - 1));
}

// A chunk for SIZE bytes more; an outsized one goes behind the current
// chunk, which keeps its room.
static ArenaChunk *arena_grow(Package *p, size_t size) {
    size_t want = p->arena_size < FIRST_CHUNK ? FIRST_CHUNK : p->arena_size;
    if (want > LARGEST_CHUNK)
        want = LARGEST_CHUNK;
    size_t header = sizeof(ArenaChunk) + RECORD_ALIGN;
    if (size > SIZE_MAX - header)
        return nullptr;
    bool outsized = want < header + size;
    if (outsized)
        want = header + size;
    auto *fresh = static_cast<ArenaChunk *>(std::malloc(want));
    if (!fresh)
        return nullptr;
    fresh->free = reinterpret_cast<char *>(fresh + 1);
    fresh->top = fresh->limit = reinterpret_cast<char *>(fresh) + want;
    p->arena_size += want;
    ArenaChunk *c = p->chunks;
    if (c && outsized) {
        fresh->next = c->next;
        c->next = fresh;
    } else {
        fresh->next = c;
        p->chunks = fresh;
    }
    return fresh;
}

static void *arena_record(Package *p, size_t size) {
    ArenaChunk *c = p->chunks;
    char *at = c ? align_ptr(c->free, RECORD_ALIGN) : nullptr;
    if (!c || at > c->top || static_cast<size_t>(c->top - at) < size) {
        c = arena_grow(p, size);
        if (!c)
            return nullptr;
        at = align_ptr(c->free, RECORD_ALIGN);
    }
    c->free = at + size;
    std::memset(at, 0, size);
    return at;
}

static char *arena_text(Package *p, const char *s, size_t n) {
    ArenaChunk *c = p->chunks;
    if (!c || static_cast<size_t>(c->top - c->free) < n) {
        c = arena_grow(p, n);
        if (!c)
            return nullptr;
    }
    c->top -= n;
    std::memcpy(c->top, s, n);
    return c->top;
}

static bool in_arena(const Package *p, const void *block) {
    auto *b = static_cast<const char *>(block);
    for (const ArenaChunk *c = p->chunks; c; c = c->next) {
        if (b >= reinterpret_cast<const char *>(c) && b < c->limit)
            return true;
    }
    return false;
}

// Zeroed memory for P's tree.
static void *package_alloc(Package *p, size_t size) {
    if (loading(p))
        return arena_record(p, size);
    if (size > SIZE_MAX - BLOCK_HEADER)
        return nullptr;
    auto *b = static_cast<HeapBlock *>(std::calloc(1, BLOCK_HEADER + size));
    if (!b)
        return nullptr;
    b->next = p->blocks.next;
    b->prev = &p->blocks;
    p->blocks.next->prev = b;
    p->blocks.next = b;
    return reinterpret_cast<char *>(b) + BLOCK_HEADER;
}

void package_release(Package *p, void *block) {
    if (!block || in_arena(p, block))
        return;
    auto *b = reinterpret_cast<HeapBlock *>(static_cast<char *>(block) - BLOCK_HEADER);
    b->prev->next = b->next;
    b->next->prev = b->prev;
    std::free(b);
}

static char *package_text(Package *p, const char *s) {
    size_t n = std::strlen(s) + 1;
    if (loading(p))
        return arena_text(p, s, n);
    auto *copy = static_cast<char *>(package_alloc(p, n));
    if (copy)
        std::memcpy(copy, s, n);
    return copy;
}

// ---- packages -------------------------------------------------------------

// A failure to make the index big enough for SECTIONS only costs speed.
Package *package_new(const char *name, size_t sections) {
    size_t n = std::strlen(name) + 1;
    auto *p = static_cast<Package *>(std::calloc(1, sizeof(Package) + n));
    if (!p)
        return nullptr;
    if (!index_init(&p->index)) {
        std::free(p);
        return nullptr;
    }
    (void)index_grow(&p->index, sections);
    char *text = reinterpret_cast<char *>(p + 1);
    std::memcpy(text, name, n);
    list_init(&p->pub.e.list);
    p->pub.e.type = UCI_TYPE_PACKAGE;
    p->pub.e.name = text;
    list_init(&p->pub.sections);
    p->pending_tail = &p->pending;
    p->blocks.next = p->blocks.prev = &p->blocks;
    return p;
}

// Every element, text and list item is in a chunk or a block: nothing is
// walked.
void package_free(Package *p) {
    if (!p)
        return;
    list_del(&p->pub.e.list);
    delta_free_all(p);
    std::free(p->index.slots);
    // Oldest first: glibc then gives the heap back to the system once, when
    // the newest chunk joins the free space below it, not at every chunk.
    ArenaChunk *oldest = nullptr;
    for (ArenaChunk *c = p->chunks; c;) {
        ArenaChunk *next = c->next;
        c->next = oldest;
        oldest = c;
        c = next;
    }
    for (ArenaChunk *c = oldest; c;) {
        ArenaChunk *next = c->next;
        std::free(c);
        c = next;
    }
    for (HeapBlock *b = p->blocks.next; b != &p->blocks;) {
        HeapBlock *next = b->next;
        std::free(b);
        b = next;
    }
    std::free(p->pub.path);
    std::free(p);
}

// ---- sections -------------------------------------------------------------


// A loaded element's name is a text of the arena, a later one's follows
// its record (RECORD_END); a rename gives it a block of its own.
static bool name_owned(const Package *p, const char *name, const void *record_end) {
    return name != record_end && !in_arena(p, name);
}
bool section_name_owned(const Section *s) {
    return name_owned(impl(s->pub.package), s->pub.e.name, s + 1);
}
bool option_name_owned(const Option *o) {
    return name_owned(impl(o->pub.section->package), o->pub.e.name, o + 1);
}

// "cfg", COUNTER in at least two hex digits, HASH in four, written
// backwards into OUT; the name's start.
static const char *generated_name(char (&out)[32], unsigned counter, unsigned hash) {
    static constexpr char HEX[] = "0123456789abcdef";
    char *w = out + sizeof out;
    *--w = '\0';
    for (int i = 0; i < 4; i++, hash >>= 4)
        *--w = HEX[hash & 0xf];
    for (int digits = 1;; digits++, counter >>= 4) {
        *--w = HEX[counter & 0xf];
        if (digits >= 2 && counter < 16)
            break;
    }
    w -= 3;
    std::memcpy(w, "cfg", 3);
    return w;
}

// A new record of SIZE bytes, *TEXT its NAME: while loading, the name is
// SAME when that equals it, else one of the arena's texts at its exact
// length (records stay aligned without padding); later, it follows the
// record. Null when memory runs out.
static void *element_new(Package *p, size_t size, const char *name, char *same, char **text) {
    bool arena = loading(p);
    size_t n = std::strlen(name) + 1;
    char *record = static_cast<char *>(package_alloc(p, size + (arena ? 0 : n)));
    if (!record)
        return nullptr;
    if (!arena) {
        *text = static_cast<char *>(std::memcpy(record + size, name, n));
        return record;
    }
    // Arena records need no release.
    *text = same && !std::strcmp(same, name) ? same : arena_text(p, name, n);
    return *text ? record : nullptr;
}

Section *section_add(Package *p, const char *type, const char *name) {
    char generated[32];
    p->counter++;
    bool anonymous = !name || !*name;
    if (anonymous) {
        name = generated_name(generated, p->counter, type_hash(type) & 0xffff);
    }
    Section *prev = list_empty(&p->pub.sections)
                        ? nullptr
                        : impl(uci_to_section(element_of(p->pub.sections.prev)));
    char *text;
    auto *s = static_cast<Section *>(element_new(p, sizeof(Section), name, nullptr, &text));
    char *type_copy = nullptr;
    if (s && loading(p) && prev && !std::strcmp(prev->pub.type, type))
        type_copy = prev->pub.type;
    else if (s)
        type_copy = package_text(p, type);
    if (!type_copy) {
        package_release(p, s);
        return nullptr;
    }
    s->pub.e.type = UCI_TYPE_SECTION;
    s->pub.e.name = text;
    list_init(&s->pub.options);
    s->pub.package = &p->pub;
    s->pub.anonymous = anonymous;
    s->pub.type = type_copy;
    if (!index_insert(&p->index, &s->pub.e)) {
        package_release(p, type_copy);
        package_release(p, s);
        return nullptr;
    }
    list_add_tail(&p->pub.sections, &s->pub.e.list);
    p->echo = prev ? prev->pub.options.next : nullptr;
    p->echo_end = prev ? &prev->pub.options : nullptr;
    return s;
}

void section_free(Section *s) {
    Package *p = package_of(s);
    while (!list_empty(&s->pub.options))
        option_free(impl(uci_to_option(element_of(s->pub.options.next))));
    list_del(&s->pub.e.list);
    index_remove(&p->index, &s->pub.e);
    if (section_name_owned(s))
        package_release(p, s->pub.e.name);
    package_release(p, s->pub.type);
    package_release(p, s);
}

Section *section_find(Package *p, const char *name) {
    uci_element *e = index_find(&p->index, p, name, &p->pub.sections);
    return e ? impl(uci_to_section(e)) : nullptr;
}

// A type of another length makes an anonymous section named: libuci
// rebuilds the section then, and the rebuilt one is no longer anonymous.
int section_set_type(Section *s, const char *type) {
    Package *p = package_of(s);
    char *copy = package_text(p, type);
    if (!copy)
        return UCI_ERR_MEM;
    if (std::strlen(type) != std::strlen(s->pub.type))
        s->pub.anonymous = false;
    package_release(p, s->pub.type);
    s->pub.type = copy;
    return UCI_OK;
}

// Gives E, of P, a copy of NAME; OWNED says that its old name is a block
// of its own.
static int element_rename(Package *p, uci_element *e, bool owned, const char *name) {
    char *copy = package_text(p, name);
    if (!copy)
        return UCI_ERR_MEM;
    bool indexed = index_remove(&p->index, e);
    if (owned)
        package_release(p, e->name);
    e->name = copy;
    // The table has room for the element it just gave up.
    if (indexed)
        (void)index_insert(&p->index, e);
    return UCI_OK;
}

int section_rename(Section *s, const char *name) {
    int rc = element_rename(package_of(s), &s->pub.e, section_name_owned(s), name);
    if (rc == UCI_OK)
        s->pub.anonymous = false;
    return rc;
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

// Up to this many options a section is searched along its list; all the
// options of a section with more are in the name index.
constexpr size_t LISTED_OPTIONS = 8;

// How many options S has, counted up to LIMIT.
static size_t options_upto(const Section *s, size_t limit) {
    size_t n = 0;
    for (const uci_list *l = s->pub.options.next; l != &s->pub.options && n < limit; l = l->next)
        n++;
    return n;
}

// Called when S has just got one option more than are listed: they all go
// into the name index. False when memory runs out.
static bool index_options(Package *p, Section *s) {
    if (!index_grow(&p->index, LISTED_OPTIONS + 1))
        return false;
    uci_element *e;
    uci_foreach_element(&s->pub.options, e) {
        slots_put(p->index.slots, p->index.size, e, element_hash(e));
        p->index.count++;
    }
    return true;
}

Option *option_find(Section *s, const char *name) {
    size_t n = 0;
    uci_element *e;
    uci_foreach_element(&s->pub.options, e) {
        if (++n > LISTED_OPTIONS) {
            // Not among the first few: the index knows the rest.
            e = index_find(&package_of(s)->index, s, name, &s->pub.options);
            return e ? impl(uci_to_option(e)) : nullptr;
        }
        if (e->name[0] == name[0] && std::strcmp(e->name, name) == 0)
            return impl(uci_to_option(e));
    }
    return nullptr;
}

static uci_element *item_new(Package *p, const char *value);

// A new option at the end of S: the string VALUE, or a list holding it.
Option *option_add(Section *s, const char *name, const char *value, bool as_list) {
    Package *p = package_of(s);
    // Sections of one type mostly have the same options, often with the
    // same values ("1", "static"): the texts of the option at this place
    // in the section before serve again.
    uci_option *echo = nullptr;
    if (loading(p) && p->echo && p->echo != p->echo_end) {
        echo = uci_to_option(element_of(p->echo));
        p->echo = p->echo->next;
    }
    char *text;
    auto *o = static_cast<Option *>(
        element_new(p, sizeof(Option), name, echo ? echo->e.name : nullptr, &text));
    char *string = nullptr;
    uci_element *item = nullptr;
    if (o && as_list)
        item = item_new(p, value);
    else if (o && echo && echo->type == UCI_TYPE_STRING && !std::strcmp(echo->v.string, value))
        string = echo->v.string;
    else if (o)
        string = package_text(p, value);
    if (!string && !item) {
        package_release(p, o);
        return nullptr;
    }
    o->pub.e.type = UCI_TYPE_OPTION;
    o->pub.e.name = text;
    o->pub.section = &s->pub;
    list_add_tail(&s->pub.options, &o->pub.e.list);
    size_t count = options_upto(s, LISTED_OPTIONS + 2);
    bool indexed = count <= LISTED_OPTIONS ||
                   (count == LISTED_OPTIONS + 1 ? index_options(p, s)
                                                : index_insert(&p->index, &o->pub.e));
    if (!indexed) {
        list_del(&o->pub.e.list);
        package_release(p, string);
        package_release(p, item);
        package_release(p, o);
        return nullptr;
    }
    if (as_list) {
        o->pub.type = UCI_TYPE_LIST;
        list_init(&o->pub.v.list);
        list_add_tail(&o->pub.v.list, &item->list);
    } else {
        o->pub.type = UCI_TYPE_STRING;
        o->pub.v.string = string;
    }
    return o;
}

static uci_element *item_new(Package *p, const char *value) {
    size_t n = std::strlen(value) + 1;
    auto *item = static_cast<uci_element *>(package_alloc(p, sizeof(uci_element) + n));
    if (!item)
        return nullptr;
    char *text = reinterpret_cast<char *>(item + 1);
    std::memcpy(text, value, n);
    item->type = UCI_TYPE_ITEM;
    item->name = text;
    return item;
}

static void free_items(Package *p, uci_list *items) {
    while (!list_empty(items)) {
        uci_list *node = items->next;
        list_del(node);
        package_release(p, element_of(node));
    }
}

static Package *package_of(Option *o) { return package_of(impl(o->pub.section)); }

int option_set_string(Option *o, const char *value) {
    Package *p = package_of(o);
    char *copy = package_text(p, value);
    if (!copy)
        return UCI_ERR_MEM;
    if (o->pub.type == UCI_TYPE_LIST)
        free_items(p, &o->pub.v.list);
    else
        package_release(p, o->pub.v.string);
    o->pub.type = UCI_TYPE_STRING;
    o->pub.v.string = copy;
    return UCI_OK;
}

// Appends VALUE; a string option becomes the list [old value, VALUE].
int option_add_item(Option *o, const char *value) {
    Package *p = package_of(o);
    uci_element *item = item_new(p, value);
    if (!item)
        return UCI_ERR_MEM;
    if (o->pub.type == UCI_TYPE_STRING) {
        uci_element *old = item_new(p, o->pub.v.string);
        if (!old) {
            package_release(p, item);
            return UCI_ERR_MEM;
        }
        package_release(p, o->pub.v.string);
        o->pub.type = UCI_TYPE_LIST;
        list_init(&o->pub.v.list);
        list_add_tail(&o->pub.v.list, &old->list);
    }
    list_add_tail(&o->pub.v.list, &item->list);
    return UCI_OK;
}

void option_free(Option *o) {
    Package *p = package_of(o);
    if (o->pub.type == UCI_TYPE_LIST)
        free_items(p, &o->pub.v.list);
    else
        package_release(p, o->pub.v.string);
    // Down to the listed few, the section's options leave the index.
    Section *s = impl(o->pub.section);
    size_t count = options_upto(s, LISTED_OPTIONS + 2);
    if (count == LISTED_OPTIONS + 1) {
        uci_element *e;
        uci_foreach_element(&s->pub.options, e) index_remove(&p->index, e);
    } else {
        index_remove(&p->index, &o->pub.e);
    }
    list_del(&o->pub.e.list);
    if (option_name_owned(o))
        package_release(p, o->pub.e.name);
    package_release(p, o);
}

int option_rename(Option *o, const char *name) {
    return element_rename(package_of(o), &o->pub.e, option_name_owned(o), name);
}

} // namespace uci_impl

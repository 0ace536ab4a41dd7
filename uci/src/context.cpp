// Contexts: defaults, the directory settings and the delta search path.
#include <uci.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace uci_impl {

// The element and its text share one allocation, with the text right behind the struct, so a
// single free of the element releases both. Returns null when memory runs out.
static uci_element *path_new(const char *dir) {
    size_t n = std::strlen(dir) + 1;
    auto *e = static_cast<uci_element *>(std::calloc(1, sizeof(uci_element) + n));
    if (!e)
        return nullptr;
    char *text = reinterpret_cast<char *>(e + 1);
    std::memcpy(text, dir, n);
    e->type = UCI_TYPE_PATH;
    e->name = text;
    list_init(&e->list);
    return e;
}

// Compares the text exactly, so "/tmp/a" and "/tmp/a/" count as two different directories.
static uci_element *path_find(uci_context *ctx, const char *dir) {
    uci_element *e;
    uci_foreach_element(&ctx->delta_path, e) {
        if (!std::strcmp(e->name, dir))
            return e;
    }
    return nullptr;
}

// Each node is unlinked before it is freed, because the loop finds the next one through the list
// head.
static void free_paths(uci_context *ctx) {
    while (!list_empty(&ctx->delta_path)) {
        uci_list *node = ctx->delta_path.next;
        list_del(node);
        std::free(element_of(node));
    }
}

// The copy is made before the old text is freed: when memory runs out the setting keeps its old
// value, and DIR may be the very string that SLOT holds.
static int set_dir(char **slot, const char *dir) {
    char *copy = dup_text(dir);
    if (!copy)
        return UCI_ERR_MEM;
    std::free(*slot);
    *slot = copy;
    return UCI_OK;
}

} // namespace uci_impl

using namespace uci_impl;

extern "C" struct uci_context *uci_alloc_context(void) {
    auto *c = static_cast<Context *>(std::calloc(1, sizeof(Context)));
    if (!c)
        return nullptr;
    uci_context *ctx = &c->pub;
    list_init(&ctx->root);
    list_init(&ctx->delta_path);
    ctx->flags = static_cast<uci_flags>(UCI_FLAG_STRICT | UCI_FLAG_SAVED_DELTA);
    ctx->confdir = dup_text(UCI_CONFDIR);
    ctx->savedir = dup_text(UCI_SAVEDIR);
    // The path entry carries its own copy of the text, so replacing savedir later never leaves the
    // entry dangling.
    uci_element *path = path_new(UCI_SAVEDIR);
    if (!ctx->confdir || !ctx->savedir || !path) {
        // The entry is not on the list yet, so it is freed by hand; free ignores whichever of
        // these are null.
        std::free(path);
        std::free(ctx->confdir);
        std::free(ctx->savedir);
        std::free(c);
        return nullptr;
    }
    list_add_tail(&ctx->delta_path, &path->list);
    return ctx;
}

extern "C" void uci_free_context(struct uci_context *ctx) {
    if (!ctx)
        return;
    // The loop ends only because package_free takes the package off the root list.
    while (!list_empty(&ctx->root))
        package_free(impl(uci_to_package(element_of(ctx->root.next))));
    free_paths(ctx);
    std::free(ctx->confdir);
    std::free(ctx->savedir);
    std::free(impl(ctx));
}

extern "C" int uci_set_confdir(struct uci_context *ctx, const char *dir) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!dir)
        return finish_call(c, UCI_ERR_INVAL);
    return finish_call(c, set_dir(&ctx->confdir, dir));
}

// The save directory goes last on the delta path, so its lines win; the
// entries before it stay.
extern "C" int uci_set_savedir(struct uci_context *ctx, const char *dir) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!dir)
        return finish_call(c, UCI_ERR_INVAL);
    // A directory already on the path is moved, not added twice: with A, B, S on the path, setting
    // A gives B, S, A. A new entry is allocated before anything changes, so a failure there leaves
    // path and setting alone.
    uci_element *e = path_find(ctx, dir);
    if (e) {
        list_del(&e->list);
    } else {
        e = path_new(dir);
        if (!e)
            return finish_call(c, UCI_ERR_MEM);
    }
    int rc = set_dir(&ctx->savedir, dir);
    list_add_tail(&ctx->delta_path, &e->list);
    return finish_call(c, rc);
}

// Later additions land behind earlier ones: starting from S alone, adding A and then B gives A, B,
// S. A directory already listed, the save directory included, is refused as a duplicate and keeps
// its place.
extern "C" int uci_add_delta_path(struct uci_context *ctx, const char *dir) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!dir)
        return finish_call(c, UCI_ERR_INVAL);
    if (path_find(ctx, dir))
        return finish_call(c, UCI_ERR_DUPLICATE);
    uci_element *e = path_new(dir);
    if (!e)
        return finish_call(c, UCI_ERR_MEM);
    // Just before the last entry, the save directory.
    list_insert_before(ctx->delta_path.prev, &e->list);
    return finish_call(c, UCI_OK);
}

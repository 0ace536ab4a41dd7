// Loading packages from files and streams, and unloading them.
#include <uci.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace uci_impl {

// By path ("/..." or "./...") the package is named after the file and has
// no deltas; by name it is confdir/NAME and its delta files apply.
int load_package(Context *c, const char *name, Package **out) {
    if (!name)
        return UCI_ERR_INVAL; // libuci crashes here
    bool by_path = name[0] == '/' || (name[0] == '.' && name[1] == '/');
    if (!by_path && name[0] == '.')
        return UCI_ERR_NOTFOUND;
    const char *pkg_name = by_path ? std::strrchr(name, '/') + 1 : name;
    if (!valid_package_name(pkg_name))
        return UCI_ERR_INVAL;
    Malloced<char> path(by_path ? dup_text(name) : concat(c->pub.confdir, "/", name));
    if (!path)
        return UCI_ERR_MEM;

    struct stat st;
    if (::stat(path.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return UCI_ERR_NOTFOUND;
    // Non-blocking open: a FIFO put in place after the check must not hang us.
    Fd fd(::open(path.get(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return errno == ENOENT ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return UCI_ERR_NOTFOUND;
    // A reader never waits for a committer: the file is only ever replaced
    // whole, so without the lock it is still the old file or the new one.
    (void)lock_for_reading(fd.get());


    Package *p = nullptr;
    int rc = parse_file(c, fd.get(), pkg_name, &p);
    if (rc != UCI_OK)
        return rc;
    p->pub.path = path.release();
    p->pub.has_delta = !by_path;
    if (p->pub.has_delta) {
        unsigned applied = 0;
        rc = apply_delta_files(c, p, &applied, SAVEDIR_BY_PATH, fd.get());
        if (rc != UCI_OK) {
            package_free(p);
            return rc;
        }
    }
    list_add_tail(&c->pub.root, &p->pub.e.list);
    *out = p;
    return UCI_OK;
}

} // namespace uci_impl

using namespace uci_impl;

extern "C" int uci_load(struct uci_context *ctx, const char *name, struct uci_package **out) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    Package *p = nullptr;
    int rc = load_package(c, name, &p);
    if (rc == UCI_OK && out)
        *out = &p->pub;
    return finish_call(c, rc);
}

extern "C" int uci_unload(struct uci_context *ctx, struct uci_package *pkg) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!pkg)
        return finish_call(c, UCI_ERR_INVAL);
    package_free(impl(pkg));
    return finish_call(c, UCI_OK);
}

extern "C" int uci_import(struct uci_context *ctx, FILE *in, const char *name,
                          struct uci_package **pkg, bool single) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!in || (name && !valid_package_name(name)))
        return finish_call(c, UCI_ERR_INVAL);
    Package *merge = (single && pkg && *pkg) ? impl(*pkg) : nullptr;
    Package *out = nullptr;
    int rc = parse_stream(c, in, name, single, merge, &out);
    if (rc != UCI_OK)
        return finish_call(c, rc);
    // A package not yet linked is the one the stream ended with.
    if (out && out->pub.e.list.next == &out->pub.e.list)
        list_add_tail(&ctx->root, &out->pub.e.list);
    if (pkg && out)
        *pkg = &out->pub;
    return finish_call(c, UCI_OK);
}

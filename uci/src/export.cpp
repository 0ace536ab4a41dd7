// Writing packages in the file format: the bytes of export and of every commit.
#include <uci.h>

#include <cstdio>
#include <cstring>

#include "internal.h"

namespace uci_impl {

// Only the apostrophe is escaped; everything else goes out as it is.
static void put_escaped(FILE *out, const char *s) {
    for (const char *q; (q = std::strchr(s, '\'')); s = q + 1) {
        std::fwrite(s, 1, static_cast<size_t>(q - s), out);
        std::fputs("'\\''", out);
    }
    std::fputs(s, out);
}

static void put_option_line(FILE *out, const char *keyword, const char *name, const char *value) {
    std::fputc('\t', out);
    std::fputs(keyword, out);
    put_escaped(out, name);
    std::fputs(" '", out);
    put_escaped(out, value);
    std::fputs("'\n", out);
}

void export_package(FILE *out, const Package *p, bool header, bool names) {
    if (header) {
        std::fputs("package ", out);
        put_escaped(out, p->pub.e.name);
        std::fputc('\n', out);
    }
    uci_element *se;
    uci_foreach_element(&p->pub.sections, se) {
        uci_section *s = uci_to_section(se);
        std::fputs("\nconfig ", out);
        put_escaped(out, s->type);
        if (!s->anonymous || names) {
            std::fputs(" '", out);
            put_escaped(out, s->e.name);
            std::fputc('\'', out);
        }
        std::fputc('\n', out);
        uci_element *oe;
        uci_foreach_element(&s->options, oe) {
            uci_option *o = uci_to_option(oe);
            if (o->type == UCI_TYPE_STRING) {
                put_option_line(out, "option ", o->e.name, o->v.string);
                continue;
            }
            uci_element *item;
            uci_foreach_element(&o->v.list, item) put_option_line(out, "list ", o->e.name, item->name);
        }
    }
    std::fputc('\n', out);
}

} // namespace uci_impl

using namespace uci_impl;

extern "C" int uci_export(struct uci_context *ctx, FILE *out, struct uci_package *pkg,
                          bool header) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!out)
        return finish_call(c, UCI_ERR_INVAL);
    bool names = (ctx->flags & UCI_FLAG_EXPORT_NAME) != 0;
    if (pkg) {
        export_package(out, impl(pkg), header, names);
        return finish_call(c, UCI_OK);
    }
    uci_element *e;
    uci_foreach_element(&ctx->root, e) export_package(out, impl(uci_to_package(e)), header, names);
    return finish_call(c, UCI_OK);
}

// Writing packages in the file format: the bytes of export and of every commit.
#include <uci.h>

#include <cstdio>
#include <cstring>

#include "internal.h"

namespace uci_impl {

namespace {

// Collects the output in a buffer of its own and hands it to the stream in
// large pieces.
class Writer {
public:
    explicit Writer(FILE *out) : out_(out) {}
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    // The last buffered bytes reach the stream only here, so the stream must outlive the writer.
    // In export_package the writer is a local, so its buffer is empty by the time that function
    // returns.
    ~Writer() { flush(); }

    void put(const char *s, size_t n) {
        // len_ never exceeds the buffer size, so the subtraction cannot wrap. With 4000 bytes
        // held, 96 more still fit, while 97 force a flush first. Flushing before a direct write of
        // an oversized piece keeps the output in order.
        if (n > sizeof buf_ - len_) {
            flush();
            if (n > sizeof buf_) {
                std::fwrite(s, 1, n, out_);
                return;
            }
        }
        std::memcpy(buf_ + len_, s, n);
        len_ += n;
    }
    void put(const char *s) { put(s, std::strlen(s)); }
    void put(char c) { put(&c, 1); }

    // Only the apostrophe is escaped; everything else goes out as it is.
    void put_escaped(const char *s) {
        // Inside a quoted value, it's goes out as it'\''s: the quote closes, an escaped apostrophe
        // follows, and the quote opens again.
        for (const char *q; (q = std::strchr(s, '\'')); s = q + 1) {
            put(s, static_cast<size_t>(q - s));
            put("'\\''", 4);
        }
        put(s);
    }

    void put_option_line(const char *keyword, size_t keyword_len, const char *name,
                         const char *value) {
        put(keyword, keyword_len);
        put_escaped(name);
        put(" '", 2);
        put_escaped(value);
        put("'\n", 2);
    }

private:
    void flush() {
        if (len_)
            std::fwrite(buf_, 1, len_, out_);
        len_ = 0;
    }

    FILE *out_;
    size_t len_ = 0;
    char buf_[4096];
};

} // namespace

void export_package(FILE *out, const Package *p, bool header, bool names) {
    Writer w(out);
    if (header) {
        w.put("package ", 8);
        w.put_escaped(p->pub.e.name);
        w.put('\n');
    }
    // These are arrays, not pointers, so that sizeof gives the text length plus the terminator: 9
    // - 1 = 8 bytes for the option keyword.
    static constexpr char OPTION[] = "\toption ";
    static constexpr char LIST[] = "\tlist ";
    uci_element *se;
    uci_foreach_element(&p->pub.sections, se) {
        uci_section *s = uci_to_section(se);
        w.put("\nconfig ", 8);
        w.put_escaped(s->type);
        // An anonymous section is written without its name unless the caller asks for names.
        if (!s->anonymous || names) {
            w.put(" '", 2);
            w.put_escaped(s->e.name);
            w.put('\'');
        }
        w.put('\n');
        uci_element *oe;
        uci_foreach_element(&s->options, oe) {
            uci_option *o = uci_to_option(oe);
            if (o->type == UCI_TYPE_STRING) {
                w.put_option_line(OPTION, sizeof OPTION - 1, o->e.name, o->v.string);
                continue;
            }
            uci_element *item;
            // Each item gets a line of its own repeating the option's name; a list without items
            // leaves no trace in the output.
            uci_foreach_element(&o->v.list, item) {
                w.put_option_line(LIST, sizeof LIST - 1, o->e.name, item->name);
            }
        }
    }
    // Written even for a package without sections.
    w.put('\n');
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

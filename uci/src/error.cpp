// Error texts: the message of the last error code, with the parse position when a file failed.
#include <uci.h>

#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace uci_impl {

static const char *message_of(int code) {
    switch (code) {
    case UCI_OK:
        return "Success";
    case UCI_ERR_MEM:
        return "Out of memory";
    case UCI_ERR_INVAL:
        return "Invalid argument";
    case UCI_ERR_NOTFOUND:
        return "Entry not found";
    case UCI_ERR_IO:
        return "I/O error";
    case UCI_ERR_PARSE:
        return "Parse error";
    case UCI_ERR_DUPLICATE:
        return "Duplicate entry";
    default:
        return "Unknown error";
    }
}

// The suffix belongs to the context and to the call that failed: libuci
// keeps it process-wide and stale, which misleads every later message.
static char *error_text(uci_context *ctx, const char *prefix) {
    int code = ctx ? ctx->err : UCI_ERR_INVAL;
    const ParseFailure *f = ctx ? &impl(ctx)->failure : nullptr;
    bool suffix = f && f->valid && code == UCI_ERR_PARSE;
    const char *sep = prefix ? ": " : "";
    if (!prefix)
        prefix = "";
    const char *msg = message_of(code);
    const char *format = suffix ? "%s%s%s (%s) at line %u, byte %zu" : "%s%s%s";
    const char *reason = suffix ? f->reason : "";
    unsigned line = suffix ? f->line : 0;
    size_t byte = suffix ? f->byte : 0;
    // Measured first, then written.
    char *text = nullptr;
    for (size_t size = 0;;) {
        int n = std::snprintf(text, size, format, prefix, sep, msg, reason, line, byte);
        if (n < 0 || text) {
            if (n < 0)
                std::free(text);
            return n < 0 ? nullptr : text;
        }
        size = static_cast<size_t>(n) + 1;
        text = static_cast<char *>(std::malloc(size));
        if (!text)
            return nullptr;
    }
}

} // namespace uci_impl

extern "C" void uci_perror(struct uci_context *ctx, const char *prefix) {
    char *text = uci_impl::error_text(ctx, prefix);
    if (text)
        std::fprintf(stderr, "%s\n", text);
    std::free(text);
}

extern "C" void uci_get_errorstr(struct uci_context *ctx, char **dest, const char *prefix) {
    if (!dest) {
        uci_perror(ctx, prefix);
        return;
    }
    *dest = uci_impl::error_text(ctx, prefix);
}

// The calling thread's detail of the last libuci failure.
#include <fwconf.h>

#include "config/failure.h"
#include "support/copy_out.h"
#include "fwconf_owner.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace fwconf {

// A plain array: no constructor or destructor runs for it in any thread.
constexpr size_t DETAIL_LEN = 512;
static thread_local char detail[DETAIL_LEN];
// Off until the thread asks: on some libuci builds, taking the text of a
// parse error puts its line and byte into every later error text of the
// process, the library's own log lines included.
static thread_local bool keeping;

void note_uci_failure(uci_context *ctx, const char *package) {
    if (!ctx || !keeping)
        return;
    MallocText text;
    uci_get_errorstr(ctx, text.out(), package);
    if (!text)
        return; // no memory for the text: keep what was there
    // Cut at a character boundary would not matter here: the detail is for
    // people, and libuci's texts are ASCII.
    std::memset(detail, 0, sizeof detail);
    std::strncpy(detail, text.get(), sizeof detail - 1);
}

void note_failure(const char *fmt, ...) {
    if (!keeping)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(detail, sizeof detail, fmt, ap);
    va_end(ap);
}

void clear_uci_failure() { detail[0] = '\0'; }

} // namespace fwconf

extern "C" void fwconf_keep_last_error(int keep) {
    fwconf::keeping = keep != 0;
    fwconf::clear_uci_failure();
}

extern "C" int fwconf_last_error_n(char *out, size_t size) {
    using namespace fwconf;
    if (!out)
        return fail(EINVAL);
    if (!detail[0])
        return fail(ENOENT);
    if (!copy_out(detail, out, size))
        return -1;
    clear_uci_failure();
    return 0;
}

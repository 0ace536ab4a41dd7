// The calling thread's detail of the last libuci failure, for
// fwconf_last_error_n.
#ifndef FWCONF_CONFIG_FAILURE_H
#define FWCONF_CONFIG_FAILURE_H

#include <uci.h>

namespace fwconf {

// Keeps libuci's text for the last error of CTX, prefixed with PACKAGE (a
// parse error names its line and byte), as the calling thread's detail,
// replacing any earlier one, when the thread keeps details
// (fwconf_keep_last_error). Call it right after the libuci call that failed.
void note_uci_failure(uci_context *ctx, const char *package);

// Keeps the text FMT formats as the calling thread's detail, as
// note_uci_failure does, for a failure of fwconf's own (a lock, a
// directory refused).
__attribute__((format(printf, 1, 2))) void note_failure(const char *fmt, ...);

// Forgets the calling thread's detail.
void clear_uci_failure();

} // namespace fwconf

#endif

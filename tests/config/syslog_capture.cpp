// Stands in for the C library's syslog so that tests see what the library logs.
// The library calls syslog through its PLT, so these definitions in the test
// program take precedence over the C library's.
#include "config_tree.h"

#include <cstdarg>
#include <cstdio>

namespace fwconf_test {

std::vector<LogLine> &captured_log() {
    static std::vector<LogLine> lines;
    return lines;
}

static void record(int priority, const char *format, va_list ap) {
    char text[4096];
    std::vsnprintf(text, sizeof text, format, ap);
    captured_log().emplace_back(priority, text);
}

} // namespace fwconf_test

extern "C" {

void syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fwconf_test::record(priority, format, ap);
    va_end(ap);
}

void vsyslog(int priority, const char *format, va_list ap) {
    fwconf_test::record(priority, format, ap);
}

// The fortified entry points, used when the library is built with
// _FORTIFY_SOURCE.
void __syslog_chk(int priority, int, const char *format, ...);
void __syslog_chk(int priority, int, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fwconf_test::record(priority, format, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int, const char *format, va_list ap);
void __vsyslog_chk(int priority, int, const char *format, va_list ap) {
    fwconf_test::record(priority, format, ap);
}

} // extern "C"

// Tuple formatting and the checks on the names that go into a tuple.
#include "config/tuple.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace fwconf {

bool is_tuple_part(const char *name) {
    return name && *name && !std::strpbrk(name, ".=");
}

bool is_package_name(const char *name) {
    if (!name || !*name)
        return false;
    for (const char *p = name; *p; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    }
    return true;
}

bool format_tuple(char *buf, size_t size, const char *fmt, ...) {
    std::memset(buf, 0, size);
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n >= 0 && static_cast<size_t>(n) < size;
}

} // namespace fwconf

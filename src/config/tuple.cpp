// Tuple formatting and the checks on the names that go into a tuple.
#include "config/tuple.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace fwconf {

bool is_tuple_part(const char *name) {
    const char *type;
    size_t type_len;
    int index;
    // "wan" passes as Name and "@rule[-1]" as Indexed, while "@rule[x]" is refused as BadIndex.
    return name && *name && !std::strpbrk(name, ".=") &&
           parse_section_ref(name, &type, &type_len, &index) != SectionRef::BadIndex;
}

SectionRef parse_section_ref(const char *text, const char **type, size_t *type_len,
                             int *index) {
    if (!text || text[0] != '@')
        return SectionRef::Name;
    const char *open = std::strchr(text, '[');
    const size_t len = std::strlen(text);
    // The leading '@' makes len at least 1, so text[len - 1] is in bounds; "@[0]", with no type,
    // counts as a Name.
    if (!open || open == text + 1 || text[len - 1] != ']')
        return SectionRef::Name;
    const char *p = open + 1;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    // Without this, "@rule[]" and "@rule[-]", which hold no digits, would come out as index 0.
    if (p == text + len - 1)
        return SectionRef::BadIndex;
    // Accumulated as a negative number, which has room for INT_MIN.
    long long value = 0;
    for (; p < text + len - 1; ++p) {
        if (*p < '0' || *p > '9')
            return SectionRef::BadIndex;
        value = value * 10 - (*p - '0');
        // Tested after each digit, so value cannot overflow long long however many digits follow.
        if (value < INT_MIN)
            return SectionRef::BadIndex;
    }
    // 2147483648 is refused here because it exceeds INT_MAX, while -2147483648 is accepted.
    if (!negative && value < -INT_MAX)
        return SectionRef::BadIndex;
    *type = text + 1;
    *type_len = static_cast<size_t>(open - text - 1);
    *index = static_cast<int>(negative ? value : -value);
    return SectionRef::Indexed;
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

bool is_listed_package_name(const char *name) {
    if (!name || !*name)
        return false;
    for (const char *p = name; *p; ++p)
        if (*p < '!' || *p > '~' || *p == '.' || *p == '/')
            return false;
    return true;
}

bool format_tuple(char *buf, size_t size, const char *fmt, ...) {
    std::memset(buf, 0, size);
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    // vsnprintf returns the full length without the terminator, so n equal to size already means
    // the last character was cut.
    return n >= 0 && static_cast<size_t>(n) < size;
}

} // namespace fwconf

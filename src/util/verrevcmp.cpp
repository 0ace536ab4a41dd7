// Ordering of version texts: digit runs as numbers, '~' before everything.
#include <fwconf.h>

namespace fwconf {

// Character classes of the C locale, spelled out: isdigit/isalpha would
// follow the caller's locale and take bytes above 0x7f as letters there.
static bool is_digit(int c) { return c >= '0' && c <= '9'; }

static bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// C is the character as a signed byte, 0 at the end of the text. Bytes of
// 0x80 and above are negative here and so weigh 128 to 255: after every
// letter, before every other ASCII character that is not a digit or '~'.
static int version_order(int c) {
    if (c == '~')
        return -1;
    if (c == 0 || is_digit(c))
        return 0;
    if (is_letter(c))
        return c;
    return c + 256;
}

static int at(const char *p) { return static_cast<signed char>(*p); }

} // namespace fwconf

extern "C" int verrevcmp(const char *a, const char *b) {
    using namespace fwconf;
    if (!a)
        a = "";
    if (!b)
        b = "";
    while (*a || *b) {
        // Equal weights mean equal characters, so neither text is stepped
        // past its end here.
        while ((*a && !is_digit(at(a))) || (*b && !is_digit(at(b)))) {
            int wa = version_order(at(a));
            int wb = version_order(at(b));
            if (wa != wb)
                return wa - wb;
            ++a;
            ++b;
        }
        while (*a == '0')
            ++a;
        while (*b == '0')
            ++b;
        int first_diff = 0;
        while (is_digit(at(a)) && is_digit(at(b))) {
            if (!first_diff)
                first_diff = at(a) - at(b);
            ++a;
            ++b;
        }
        if (is_digit(at(a)))
            return 1;
        if (is_digit(at(b)))
            return -1;
        if (first_diff)
            return first_diff;
    }
    return 0;
}

// The character rules of names, types and values, and small text helpers.
#include <uci.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace uci_impl {

// The bytes of a word: letters, digits and '_' (1), and '-' (2) as well.
struct WordBytes {
    unsigned char kind[256];
};

constexpr WordBytes word_bytes() {
    WordBytes w{};
    for (int c = '0'; c <= '9'; ++c)
        w.kind[c] = 1;
    for (int c = 'a'; c <= 'z'; ++c)
        w.kind[c] = 1;
    for (int c = 'A'; c <= 'Z'; ++c)
        w.kind[c] = 1;
    w.kind[static_cast<unsigned char>('_')] = 1;
    w.kind[static_cast<unsigned char>('-')] = 2;
    return w;
}

constexpr WordBytes WORD_BYTES = word_bytes();

// Letters, digits, '_' and, when WITH_DASH, '-'.
static bool valid_word(const char *s, bool with_dash) {
    if (!s || !*s)
        return false;
    const unsigned char most = with_dash ? 2 : 1;
    for (; *s; s++) {
        const unsigned char k = WORD_BYTES.kind[static_cast<unsigned char>(*s)];
        if (k == 0 || k > most)
            return false;
    }
    return true;
}

bool valid_name(const char *s) { return valid_word(s, false); }

bool valid_keyword_package(const char *s) { return valid_word(s, true); }

bool valid_type(const char *s) {
    if (!s || !*s)
        return false;
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    return true;
}

// S must not be null; an empty text passes, and so do bytes of 0x7f and above, since they are
// compared unsigned.
bool valid_text(const char *s) {
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

// Bytes count as signed chars, as libuci's hash takes them; only types
// given to uci_add_section can hold bytes of 0x80 and above.
uint32_t type_hash(const char *type) {
    // For "a" this gives 5381 * 33 + 97 = 177670; section_add keeps the low 16 bits, 0xb606, so a
    // first anonymous section of that type is named cfg01b606.
    uint32_t h = 5381;
    for (; *type; type++)
        h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*type)));
    return h & 0x7fffffffu;
}

// The copy comes from malloc and is the caller's to free; null when memory runs out.
char *dup_text(const char *s) {
    size_t n = std::strlen(s) + 1;
    char *copy = static_cast<char *>(std::malloc(n));
    if (copy)
        std::memcpy(copy, s, n);
    return copy;
}

char *concat(const char *a, const char *b, const char *c, const char *d) {
    size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c), ld = std::strlen(d);
    char *out = static_cast<char *>(std::malloc(la + lb + lc + ld + 1));
    if (!out)
        return nullptr;
    std::memcpy(out, a, la);
    std::memcpy(out + la, b, lb);
    std::memcpy(out + la + lb, c, lc);
    std::memcpy(out + la + lb + lc, d, ld);
    out[la + lb + lc + ld] = '\0';
    return out;
}

bool Buf::reserve(size_t extra) {
    // A failure sticks: later appends do nothing, so a text with a gap in it is never built.
    if (failed)
        return false;
    // Subtracting cannot wrap while len <= cap, whereas len + extra could.
    if (extra <= cap - len)
        return true;
    size_t want = cap ? cap : 64;
    // With cap 64, len 60 and extra 100, want doubles to 128 (68 free), then to 256 (196 free).
    while (want - len < extra) {
        if (want > SIZE_MAX / 2) {
            failed = true;
            return false;
        }
        want *= 2;
    }
    // On failure realloc leaves the old block alone, so data must keep pointing to it.
    char *grown = static_cast<char *>(std::realloc(data, want));
    if (!grown) {
        failed = true;
        return false;
    }
    data = grown;
    cap = want;
    return true;
}

void Buf::append(const char *s, size_t n) {
    // Leaving early for n == 0 keeps a null data out of memcpy; no terminating zero is added.
    if (n == 0 || !reserve(n))
        return;
    std::memcpy(data + len, s, n);
    len += n;
}

void Buf::append(const char *s) { append(s, std::strlen(s)); }

} // namespace uci_impl

extern "C" bool uci_validate_text(const char *text) {
    // libuci crashes on a null text; refusing it is the sound answer.
    return text && uci_impl::valid_text(text);
}

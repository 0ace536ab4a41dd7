// Results copied into a caller's buffer, and the errno of a failed call.
#ifndef FWCONF_SUPPORT_COPY_OUT_H
#define FWCONF_SUPPORT_COPY_OUT_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fwconf {

// The size an unbounded function passes on: every result fits.
constexpr size_t UNBOUNDED = SIZE_MAX;

// Copies VALUE with its NUL into OUT of SIZE bytes. False with errno ERANGE
// and OUT untouched when it does not fit (with SIZE 0 nothing fits).
inline bool copy_out(const char *value, char *out, size_t size) {
    const size_t length = std::strlen(value);
    if (length >= size) {
        errno = ERANGE;
        return false;
    }
    std::memcpy(out, value, length + 1);
    return true;
}

// -1 with errno ERR: the failure return of the copy-out functions.
inline int fail(int err) {
    errno = err;
    return -1;
}

// The result of an exported call from the errno value of its failure:
// 0 for none, else -1 with errno set to ERR.
inline int result_of(int err) { return err ? fail(err) : 0; }

} // namespace fwconf

#endif

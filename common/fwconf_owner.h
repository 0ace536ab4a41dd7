// Move-only owners of C resources: malloc'd blocks, library handles freed by
// a fixed function, file descriptors. Header-only, and it needs nothing but
// the C library, so that both libraries of the project include it from here.
#ifndef FWCONF_COMMON_FWCONF_OWNER_H
#define FWCONF_COMMON_FWCONF_OWNER_H

#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace fwconf {

// Holds one HANDLE and passes it to CLOSE when the owner is reset, assigned
// or destroyed; EMPTY is the value that holds nothing and is never closed.
template <typename Handle, Handle Empty, void (*Close)(Handle)>
class Owner {
public:
    Owner() = default;
    explicit Owner(Handle h) : h_(h) {}
    Owner(Owner &&other) noexcept : h_(other.release()) {}
    Owner &operator=(Owner &&other) noexcept {
        reset(other.release());
        return *this;
    }
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;
    ~Owner() { reset(); }

    Handle get() const { return h_; }
    explicit operator bool() const { return h_ != Empty; }
    // Where a C function returning through Handle* stores its result; what
    // was held before is closed first.
    Handle *out() {
        reset();
        return &h_;
    }
    // Hands the handle over: the owner holds nothing after it.
    [[nodiscard]] Handle release() { return std::exchange(h_, Empty); }
    void reset(Handle h = Empty) {
        if (h_ != Empty)
            Close(h_);
        h_ = h;
    }

private:
    Handle h_ = Empty;
};

// A pointer freed by FREE (uci_free_context and the like).
template <typename T, void (*Free)(T *)>
using FreedBy = Owner<T *, nullptr, Free>;

template <typename T>
inline void free_malloced(T *p) {
    std::free(p);
}

// A block from malloc, calloc, realloc or strdup.
template <typename T>
using Malloced = FreedBy<T, free_malloced<T>>;

using MallocText = Malloced<char>;

// close() is not retried on EINTR: on Linux the descriptor is gone either way.
inline void close_fd(int fd) { ::close(fd); }

// A file descriptor; -1 holds none.
using Fd = Owner<int, -1, close_fd>;

} // namespace fwconf

#endif

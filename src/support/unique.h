// Move-only owner of a C resource, released by a fixed function.
#ifndef FWCONF_SUPPORT_UNIQUE_H
#define FWCONF_SUPPORT_UNIQUE_H

#include <cstdlib>
#include <utility>

namespace fwconf {

template <typename T, void (*Free)(T *)>
class Unique {
public:
    Unique() = default;
    explicit Unique(T *p) : p_(p) {}
    Unique(Unique &&other) noexcept : p_(other.release()) {}
    Unique &operator=(Unique &&other) noexcept {
        reset(other.release());
        return *this;
    }
    Unique(const Unique &) = delete;
    Unique &operator=(const Unique &) = delete;
    ~Unique() { reset(); }

    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For C functions that return through T**.
    T **out() {
        reset();
        return &p_;
    }
    [[nodiscard]] T *release() { return std::exchange(p_, nullptr); }
    void reset(T *p = nullptr) {
        if (p_)
            Free(p_);
        p_ = p;
    }

private:
    T *p_ = nullptr;
};

inline void free_text(char *p) { std::free(p); }
using MallocText = Unique<char, free_text>;

} // namespace fwconf

#endif

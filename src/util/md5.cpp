// MD5 message digests of memory and of files.
#include <fwconf.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "support/copy_out.h"
#include "fwconf_owner.h"

// Defined here, under the header's extern declaration, so that it is exported.
extern "C" const unsigned char PADDING[64] = {0x80};

namespace fwconf {

#define FWCONF_ALWAYS_INLINE static inline __attribute__((always_inline))

FWCONF_ALWAYS_INLINE uint32_t load_le32(const unsigned char *p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    std::memcpy(&v, p, sizeof v); // one load, unaligned where the target allows it
    return v;
#else
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
#endif
}

FWCONF_ALWAYS_INLINE void store_le32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Returns V unchanged, but as a value the compiler must have computed by
// now: without it clang folds A + X + K into the sum after the round
// function, putting three additions instead of one on the chain of steps
// (about 15% slower). Costs no instruction.
FWCONF_ALWAYS_INLINE uint32_t early(uint32_t v) {
#if defined(__GNUC__)
    __asm__("" : "+r"(v));
#endif
    return v;
}

FWCONF_ALWAYS_INLINE uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The round functions are written so that the part which does not depend
// on B, the value computed by the step before, is done before B is known:
// each step waits on the one before it, and that chain sets the speed.
FWCONF_ALWAYS_INLINE void ff(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s,
                             uint32_t k) {
    a = early(a + x + k);
    a += d ^ (b & (c ^ d));
    a = rotl(a, s) + b;
}

FWCONF_ALWAYS_INLINE void gg(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s,
                             uint32_t k) {
    // (b & d) | (c & ~d): the two halves never share a bit, so they can be
    // added one after the other.
    a = early(a + x + k);
    a = early(a + (c & ~d));
    a += b & d;
    a = rotl(a, s) + b;
}

FWCONF_ALWAYS_INLINE void hh(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s,
                             uint32_t k) {
    a = early(a + x + k);
    a += b ^ (c ^ d);
    a = rotl(a, s) + b;
}

FWCONF_ALWAYS_INLINE void ii(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s,
                             uint32_t k) {
    a = early(a + x + k);
    a += c ^ (b | ~d);
    a = rotl(a, s) + b;
}

// Compresses COUNT consecutive 64-byte blocks at P into STATE, which stays
// in registers from one block to the next. One out-of-line copy serves every
// caller: it is most of the library's code, and a call per run of blocks
// costs nothing measurable.
__attribute__((noinline)) static void transform_blocks(uint32_t state[4], const unsigned char *p,
                                                       size_t count) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count; --count, p += 64) {
        const uint32_t x0 = load_le32(p), x1 = load_le32(p + 4), x2 = load_le32(p + 8),
                       x3 = load_le32(p + 12), x4 = load_le32(p + 16), x5 = load_le32(p + 20),
                       x6 = load_le32(p + 24), x7 = load_le32(p + 28), x8 = load_le32(p + 32),
                       x9 = load_le32(p + 36), x10 = load_le32(p + 40), x11 = load_le32(p + 44),
                       x12 = load_le32(p + 48), x13 = load_le32(p + 52), x14 = load_le32(p + 56),
                       x15 = load_le32(p + 60);
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        ff(a, b, c, d, x0, 7, 0xd76aa478);
        ff(d, a, b, c, x1, 12, 0xe8c7b756);
        ff(c, d, a, b, x2, 17, 0x242070db);
        ff(b, c, d, a, x3, 22, 0xc1bdceee);
        ff(a, b, c, d, x4, 7, 0xf57c0faf);
        ff(d, a, b, c, x5, 12, 0x4787c62a);
        ff(c, d, a, b, x6, 17, 0xa8304613);
        ff(b, c, d, a, x7, 22, 0xfd469501);
        ff(a, b, c, d, x8, 7, 0x698098d8);
        ff(d, a, b, c, x9, 12, 0x8b44f7af);
        ff(c, d, a, b, x10, 17, 0xffff5bb1);
        ff(b, c, d, a, x11, 22, 0x895cd7be);
        ff(a, b, c, d, x12, 7, 0x6b901122);
        ff(d, a, b, c, x13, 12, 0xfd987193);
        ff(c, d, a, b, x14, 17, 0xa679438e);
        ff(b, c, d, a, x15, 22, 0x49b40821);

        gg(a, b, c, d, x1, 5, 0xf61e2562);
        gg(d, a, b, c, x6, 9, 0xc040b340);
        gg(c, d, a, b, x11, 14, 0x265e5a51);
        gg(b, c, d, a, x0, 20, 0xe9b6c7aa);
        gg(a, b, c, d, x5, 5, 0xd62f105d);
        gg(d, a, b, c, x10, 9, 0x02441453);
        gg(c, d, a, b, x15, 14, 0xd8a1e681);
        gg(b, c, d, a, x4, 20, 0xe7d3fbc8);
        gg(a, b, c, d, x9, 5, 0x21e1cde6);
        gg(d, a, b, c, x14, 9, 0xc33707d6);
        gg(c, d, a, b, x3, 14, 0xf4d50d87);
        gg(b, c, d, a, x8, 20, 0x455a14ed);
        gg(a, b, c, d, x13, 5, 0xa9e3e905);
        gg(d, a, b, c, x2, 9, 0xfcefa3f8);
        gg(c, d, a, b, x7, 14, 0x676f02d9);
        gg(b, c, d, a, x12, 20, 0x8d2a4c8a);

        hh(a, b, c, d, x5, 4, 0xfffa3942);
        hh(d, a, b, c, x8, 11, 0x8771f681);
        hh(c, d, a, b, x11, 16, 0x6d9d6122);
        hh(b, c, d, a, x14, 23, 0xfde5380c);
        hh(a, b, c, d, x1, 4, 0xa4beea44);
        hh(d, a, b, c, x4, 11, 0x4bdecfa9);
        hh(c, d, a, b, x7, 16, 0xf6bb4b60);
        hh(b, c, d, a, x10, 23, 0xbebfbc70);
        hh(a, b, c, d, x13, 4, 0x289b7ec6);
        hh(d, a, b, c, x0, 11, 0xeaa127fa);
        hh(c, d, a, b, x3, 16, 0xd4ef3085);
        hh(b, c, d, a, x6, 23, 0x04881d05);
        hh(a, b, c, d, x9, 4, 0xd9d4d039);
        hh(d, a, b, c, x12, 11, 0xe6db99e5);
        hh(c, d, a, b, x15, 16, 0x1fa27cf8);
        hh(b, c, d, a, x2, 23, 0xc4ac5665);

        ii(a, b, c, d, x0, 6, 0xf4292244);
        ii(d, a, b, c, x7, 10, 0x432aff97);
        ii(c, d, a, b, x14, 15, 0xab9423a7);
        ii(b, c, d, a, x5, 21, 0xfc93a039);
        ii(a, b, c, d, x12, 6, 0x655b59c3);
        ii(d, a, b, c, x3, 10, 0x8f0ccc92);
        ii(c, d, a, b, x10, 15, 0xffeff47d);
        ii(b, c, d, a, x1, 21, 0x85845dd1);
        ii(a, b, c, d, x8, 6, 0x6fa87e4f);
        ii(d, a, b, c, x15, 10, 0xfe2ce6e0);
        ii(c, d, a, b, x6, 15, 0xa3014314);
        ii(b, c, d, a, x13, 21, 0x4e0811a1);
        ii(a, b, c, d, x4, 6, 0xf7537e82);
        ii(d, a, b, c, x11, 10, 0xbd3af235);
        ii(c, d, a, b, x2, 15, 0x2ad7d2bb);
        ii(b, c, d, a, x9, 21, 0xeb86d391);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef FWCONF_ALWAYS_INLINE

using MallocBytes = Malloced<unsigned char>;

// Large reads keep the system-call cost small beside the hashing; the
// buffer is on the heap because musl's thread stacks are small.
constexpr size_t FILE_CHUNK = 64 * 1024;

} // namespace fwconf

extern "C" void MD5Init(MD5Context *ctx) {
    if (!ctx)
        return;
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

extern "C" void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
    if (!state || !block)
        return;
    fwconf::transform_blocks(state, block, 1);
}

extern "C" void MD5Update(MD5Context *ctx, const unsigned char *input, uint32_t length) {
    if (!ctx || !input || length == 0)
        return;
    const uint32_t index = (ctx->count[0] >> 3) & 0x3f;
    const uint32_t bits = length << 3;
    ctx->count[0] += bits;
    if (ctx->count[0] < bits)
        ++ctx->count[1];
    ctx->count[1] += length >> 29;

    const uint32_t part = 64 - index;
    if (length < part) {
        std::memcpy(ctx->buffer + index, input, length);
        return;
    }
    uint32_t done = 0;
    if (index != 0) {
        std::memcpy(ctx->buffer + index, input, part);
        fwconf::transform_blocks(ctx->state, ctx->buffer, 1);
        done = part;
    }
    const uint32_t blocks = (length - done) / 64;
    fwconf::transform_blocks(ctx->state, input + done, blocks);
    done += blocks * 64;
    std::memcpy(ctx->buffer, input + done, length - done);
}

extern "C" void MD5Final(MD5Context *ctx, unsigned char digest[16]) {
    if (!ctx || !digest)
        return;
    unsigned char bits[8];
    MD5Encode(bits, ctx->count, 8);
    const uint32_t index = (ctx->count[0] >> 3) & 0x3f;
    MD5Update(ctx, PADDING, index < 56 ? 56 - index : 120 - index);
    MD5Update(ctx, bits, 8);
    MD5Encode(digest, ctx->state, 16);
}

extern "C" void MD5Encode(unsigned char *output, const uint32_t *input, uint32_t length) {
    if (!output || !input)
        return;
    for (uint32_t i = 0; i + 4 <= length; i += 4)
        fwconf::store_le32(output + i, input[i / 4]);
}

extern "C" void MD5Decode(uint32_t *output, const unsigned char *input, uint32_t length) {
    if (!output || !input)
        return;
    for (uint32_t i = 0; i + 4 <= length; i += 4)
        output[i / 4] = uint32_t{input[i]} | uint32_t{input[i + 1]} << 8 |
                        uint32_t{input[i + 2]} << 16 | uint32_t{input[i + 3]} << 24;
}

namespace fwconf {

// 0 with the digest, or errno of the step that failed.
static int digest_file(const char *path, unsigned char digest[16]) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return errno;
    MallocBytes heap(static_cast<unsigned char *>(std::malloc(FILE_CHUNK)));
    unsigned char fallback[1024]; // still digests the file when the heap is short
    unsigned char *buf = heap ? heap.get() : fallback;
    const size_t size = heap ? FILE_CHUNK : sizeof fallback;

    MD5Context ctx;
    MD5Init(&ctx);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Unlike the end of the file, an error would make the digest that of
        // a prefix, which must not pass for the file's.
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        MD5Update(&ctx, buf, static_cast<uint32_t>(n));
    }
    MD5Final(&ctx, digest);
    return 0;
}

} // namespace fwconf

extern "C" int MD5File(const char *path, unsigned char digest[16]) {
    if (!path || !digest)
        return fwconf::fail(EINVAL);
    // errno is set here, after the file is closed and the buffer freed.
    const int err = fwconf::digest_file(path, digest);
    if (err == 0)
        return 0;
    errno = err;
    return 1;
}

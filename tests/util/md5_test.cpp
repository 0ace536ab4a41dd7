// MD5 digests of memory and of files.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fwconf.h>
#include "test_files.h"

namespace {

using Digest = std::array<unsigned char, 16>;

// Gives 32 lowercase digits, the form md5sum prints. The 02 in the format keeps leading zeros:
// byte 0x0c becomes "0c", not "c".
std::string hex(const unsigned char *d) {
    std::string s;
    char two[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        s += two;
    }
    return s;
}

// Hands over the whole message in a single update, even an empty one, which becomes an update of
// length 0.
std::string digest_of(const std::string &msg) {
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(msg.data()),
              static_cast<uint32_t>(msg.size()));
    unsigned char d[16];
    MD5Final(&ctx, d);
    return hex(d);
}

// Feeds one byte per update, so each full block has to be gathered in the context's buffer first.
// An empty message makes no update at all, only init and final.
std::string digest_bytewise(const std::string &msg) {
    MD5Context ctx;
    MD5Init(&ctx);
    for (char c : msg) {
        const unsigned char byte = static_cast<unsigned char>(c);
        MD5Update(&ctx, &byte, 1);
    }
    unsigned char d[16];
    MD5Final(&ctx, d);
    return hex(d);
}

// The message is a std::string so that rows can be built by repetition, and comparing a
// std::string with want compares the text, not pointers.
struct Known {
    std::string msg;
    const char *want;
};

// RFC 1321's suite, then the block boundaries (digests from md5sum): from 56
// bytes on, the padding and length need one block more.
const Known KNOWN[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
};

// Both ways are held against the listed digest rather than against each other, so an error common
// to both still shows.
TEST(MD5, KnownDigests_InOneCallAndByteByByte) {
    for (const Known &k : KNOWN) {
        // The rows of 55 to 65 letters look alike once cut to 20 characters; the length tells them
        // apart.
        SCOPED_TRACE(testing::Message() << k.msg.size() << " bytes: " << k.msg.substr(0, 20));
        EXPECT_EQ(digest_of(k.msg), k.want);
        EXPECT_EQ(digest_bytewise(k.msg), k.want);
    }
}

TEST(MD5, UnevenPieces_GiveTheSameDigest) {
    std::string msg;
    // As 37 is odd, the low byte runs through all 256 values before repeating, NUL and bytes above
    // 0x7f included.
    for (int i = 0; i < 1000; ++i)
        msg += static_cast<char>(i * 37 + 11);
    const std::string want = digest_of(msg);
    // The steps lie around the 64-byte block. With 63, the second piece completes the first block
    // with one byte and leaves 62 waiting; 200 spans several blocks in one call.
    for (size_t step : {3u, 63u, 64u, 65u, 127u, 200u}) {
        SCOPED_TRACE(step);
        MD5Context ctx;
        MD5Init(&ctx);
        for (size_t i = 0; i < msg.size(); i += step) {
            // The last piece may be shorter: at step 63, fifteen pieces cover 945 bytes and 55
            // remain.
            const size_t n = std::min(step, msg.size() - i);
            // Through a misaligned copy, so blocks are read from odd addresses.
            std::string piece = " " + msg.substr(i, n);
            MD5Update(&ctx, reinterpret_cast<const unsigned char *>(piece.data()) + 1,
                      static_cast<uint32_t>(n));
        }
        unsigned char d[16];
        MD5Final(&ctx, d);
        EXPECT_EQ(hex(d), want);
    }
}

TEST(MD5, ContextLayout_CountFirstInBits) {
    MD5Context ctx;
    MD5Init(&ctx);
    // Two 32-bit count words take 8 bytes and four state words 16, which puts the buffer at 24
    // with no gaps.
    EXPECT_EQ(offsetof(MD5Context, count), 0u);
    EXPECT_EQ(offsetof(MD5Context, state), 8u);
    EXPECT_EQ(offsetof(MD5Context, buffer), 24u);
    const unsigned char abc[] = "abc";
    MD5Update(&ctx, abc, 3);
    // Three bytes are 24 bits, and the low word comes first.
    EXPECT_EQ(ctx.count[0], 24u);
    EXPECT_EQ(ctx.count[1], 0u);
    EXPECT_EQ(std::memcmp(ctx.buffer, "abc", 3), 0);
    // Three bytes do not fill a block, so no transform has run and the state still holds its
    // starting values.
    EXPECT_EQ(ctx.state[0], 0x67452301u);
    EXPECT_EQ(ctx.state[3], 0x10325476u);
}

TEST(MD5, CountCarriesIntoHighWord) {
    MD5Context ctx;
    MD5Init(&ctx);
    ctx.count[0] = 0xfffffe00u; // 64-byte aligned, so nothing waits in the buffer
    unsigned char block[64] = {};
    // 64 bytes add 0x200 bits: 0xfffffe00 + 0x200 is 2^32, so the low word wraps to 0 and carries
    // 1.
    MD5Update(&ctx, block, 64);
    EXPECT_EQ(ctx.count[0], 0u);
    EXPECT_EQ(ctx.count[1], 1u);
}

// One update of 2^29 bytes counts 2^32 bits: all of them in the high word.
// The zeros come from a mapping that costs no memory; under the cross
// emulator a 32-bit target has no room for it, and the digest takes long.
TEST(MD5, OneUpdateOf512MiB_CountsIntoTheHighWord) {
    if (::getenv("FWCONF_EMULATOR"))
        GTEST_SKIP() << "512 MiB in one call: not under the cross emulator";
    const size_t SIZE = size_t{1} << 29;
    void *zeros = ::mmap(nullptr, SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    MD5Context ctx;
    MD5Init(&ctx);
    // The length itself fits in 32 bits, but its bit count does not: shifted left by 3 it leaves 0
    // in the low word, and the 1 must come from the length's top bits.
    MD5Update(&ctx, static_cast<const unsigned char *>(zeros), static_cast<uint32_t>(SIZE));
    ::munmap(zeros, SIZE);
    EXPECT_EQ(ctx.count[0], 0u);
    EXPECT_EQ(ctx.count[1], 1u);
    unsigned char d[16];
    MD5Final(&ctx, d);
    EXPECT_EQ(hex(d), "aa559b4e3523a6c931f08f4df52d58f2"); // head -c 512M /dev/zero | md5sum
}

TEST(MD5, SecondFinal_GoesOnFromTheFirst) {
    MD5Context ctx;
    MD5Init(&ctx);
    const unsigned char abc[] = "abc";
    MD5Update(&ctx, abc, 3);
    unsigned char first[16], second[16];
    MD5Final(&ctx, first);
    // Relies on the first final leaving the context as its padding made it: 3 + 1 + 52 + 8 bytes
    // are one full block, so this call pads a 64-byte message.
    MD5Final(&ctx, second);
    EXPECT_EQ(hex(first), "900150983cd24fb0d6963f7d28e17f72");
    // The digest of "abc", then 0x80 and 52 zeros, then the bit count 24.
    EXPECT_EQ(hex(second), "2ef3c917c1c6afe91d4cc66d8733c403");
}

TEST(MD5, PaddingBlock) {
    EXPECT_EQ(PADDING[0], 0x80);
    for (int i = 1; i < 64; ++i)
        EXPECT_EQ(PADDING[i], 0) << i;
}

TEST(MD5, TransformOfThePaddedEmptyMessage_IsItsDigest) {
    // The starting state is written out here instead of taken from MD5Init, so the transform is
    // tested without the context functions.
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    MD5Transform(state, PADDING); // no message bytes, a bit count of 0
    unsigned char d[16];
    // The length counts bytes, not words: 16 for the four state words.
    MD5Encode(d, state, 16);
    EXPECT_EQ(hex(d), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5, EncodeDecode_LittleEndianWhateverTheHost) {
    // The leading 0xff only shifts the data to an odd address and must not turn up in the result.
    // The final 0x80 sets the top bit of the second word.
    const unsigned char bytes[9] = {0xff, 0x01, 0x02, 0x03, 0x04, 0xa5, 0x5a, 0x00, 0x80};
    uint32_t words[2] = {};
    MD5Decode(words, bytes + 1, 8); // from an odd address
    EXPECT_EQ(words[0], 0x04030201u);
    EXPECT_EQ(words[1], 0x80005aa5u);
    unsigned char back[8] = {};
    MD5Encode(back, words, 8);
    EXPECT_EQ(std::memcmp(back, bytes + 1, 8), 0);

    const uint32_t in[3] = {0xdeadbeef, 0, 0x01234567};
    unsigned char out[12];
    MD5Encode(out, in, 12);
    // 0xdeadbeef is stored as ef be ad de, so its lowest byte comes first and its highest lands at
    // index 3; the third word starts at index 8.
    EXPECT_EQ(out[0], 0xef);
    EXPECT_EQ(out[3], 0xde);
    EXPECT_EQ(out[8], 0x67);
    uint32_t round[3];
    MD5Decode(round, out, 12);
    EXPECT_EQ(std::memcmp(round, in, sizeof in), 0);
}

class MD5FileTest : public testing::Test {
protected:
    // The result is ignored because the directory may already exist from an earlier test.
    void SetUp() override { ::mkdir(DIR, 0755); }
    static constexpr const char *DIR = "/tmp/md5";
    // A known fill, so that a digest written by a failing call can be told from one left alone.
    Digest untouched() const {
        Digest d;
        d.fill(0xaa);
        return d;
    }
};

TEST_F(MD5FileTest, EmptyFile_GivesTheEmptyDigest) {
    fwconf_test::write_file("/tmp/md5/empty", "");
    Digest d = untouched();
    EXPECT_EQ(MD5File("/tmp/md5/empty", d.data()), 0);
    EXPECT_EQ(hex(d.data()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(MD5FileTest, LargeFile_MatchesMd5sum) {
    // Several read buffers' worth and an odd tail; digest from md5sum.
    std::string data(5 * 1024 * 1024 + 37, '\0');
    // The product alone repeats every 256 bytes; the shifted term adds one every 2048, so
    // neighbouring stretches of the file differ.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131 + (i >> 11)) & 0xff);
    fwconf_test::write_file("/tmp/md5/large", data);
    Digest d = untouched();
    EXPECT_EQ(MD5File("/tmp/md5/large", d.data()), 0);
    EXPECT_EQ(hex(d.data()), "5258cdb0a222e1f9eeb6522cd5b154af");
}

TEST_F(MD5FileTest, UnopenableOrUnreadable_Returns1AndLeavesDigest) {
    ::mkdir("/tmp/md5/dir", 0755); // opens for reading, but read() fails
    // The missing file and the empty path already fail to open, while the directory fails only at
    // the first read; all three must give 1.
    for (const char *path : {"/tmp/md5/missing", "/tmp/md5/dir", ""}) {
        SCOPED_TRACE(path);
        Digest d = untouched();
        EXPECT_EQ(MD5File(path, d.data()), 1);
        EXPECT_EQ(d, untouched());
    }
    Digest d = untouched();
    // A null path has its own result, -1, apart from the 1 for files that cannot be read.
    EXPECT_EQ(MD5File(nullptr, d.data()), -1);
    EXPECT_EQ(d, untouched());
}

} // namespace

// Tuple formatting and name checks, compiled into the test from the library's source.
#include "config/tuple.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

using fwconf::format_tuple;
using fwconf::is_package_name;
using fwconf::is_tuple_part;

// Each row pairs one part of a tuple with the verdict expected for it. Dots and equals signs are
// refused because they separate the parts in "p.s=t". Brackets alone do not make an index:
// "x@t[1]" passes though it does not start with @.
TEST(IsTuplePart, RefusesWhatWouldRedirectATuple) {
    struct Case {
        const char *name;
        bool ok;
    };
    constexpr Case CASES[] = {
        {"lan", true},  {"@wifi-iface[1]", true}, {"no-such", true}, {"", false},
        {nullptr, false}, {"a.b", false}, {"lan=x", false}, {".", false}, {"=", false},
        // An index must fit an int: libuci would wrap a longer one round.
        {"@interface[-1]", true}, {"@interface[2147483647]", true},
        {"@interface[-2147483648]", true}, {"@interface[2147483648]", false},
        {"@interface[-2147483649]", false}, {"@interface[99999999999999999999]", false},
        {"@interface[]", false}, {"@interface[-]", false}, {"@interface[1x]", false},
        {"@[1]", true}, {"x@t[1]", true},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(is_tuple_part(c.name), c.ok);
    }
}

// The type and index columns count only in Indexed rows; in the others they are fillers that are
// never compared.
TEST(ParseSectionRef, TypeAndIndexOfAnIndexedSection) {
    struct Case {
        const char *text;
        fwconf::SectionRef ref;
        const char *type;
        int index;
    };
    using fwconf::SectionRef;
    // 4294967296 is 2^32, which cut to 32 bits would become 0 and point at the first section, so
    // it must come back as BadIndex. A missing bracket or an empty type makes the text a Name
    // instead.
    const Case CASES[] = {
        {"lan", SectionRef::Name, "", 0},
        {"@wifi-iface[0]", SectionRef::Indexed, "wifi-iface", 0},
        {"@t[-3]", SectionRef::Indexed, "t", -3},
        {"@t[007]", SectionRef::Indexed, "t", 7},
        {"@t[-2147483648]", SectionRef::Indexed, "t", -2147483647 - 1},
        {"@t[4294967296]", SectionRef::BadIndex, "", 0},
        {"@t[1", SectionRef::Name, "", 0},
        {"@[1]", SectionRef::Name, "", 0},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.text);
        const char *type = nullptr;
        size_t len = 0;
        int index = 0;
        // Fatal on a mismatch, since the checks below build a string from type, which is still
        // null if the parser did not set it.
        ASSERT_EQ(fwconf::parse_section_ref(c.text, &type, &len, &index), c.ref);
        if (c.ref == SectionRef::Indexed) {
            // The type comes as a pointer and a length, so it is compared without relying on a
            // terminator: 10 characters for "wifi-iface".
            EXPECT_EQ(std::string(type, len), c.type);
            EXPECT_EQ(index, c.index);
        }
    }
}

// Plain names, and the wider set of names libuci lists as the packages of
// a directory (as the real uci command lists them).
TEST(IsPackageName, OnlyPlainNamesOfTheConfigurationDirectory) {
    struct Case {
        const char *name;
        bool ok, listed;
    };
    // Every name that is ok is also listed. Punctuation such as + or ~ is only listed, while dots,
    // slashes, spaces, control characters and bytes outside ASCII fail both checks.
    constexpr Case CASES[] = {
        {"network", true, true},     {"my_pkg-2", true, true}, {"A", true, true},
        {"", false, false},          {nullptr, false, false},  {".hidden", false, false},
        {"..", false, false},        {"/etc/passwd", false, false},
        {"./network", false, false}, {"a/b", false, false},    {"a.b", false, false},
        {"a b", false, false},       {"net\n", false, false},  {"n\xc3\xa9t", false, false},
        {"x+y", false, true},        {"z~", false, true},      {"#x#", false, true},
        {"a!\"$%&'()*,:;<=>?@[\\]^`{|}", false, true},
        {"x.", false, false},        {"a\tb", false, false},   {"a\x7f", false, false},
        {"a\x1f", false, false},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(is_package_name(c.name), c.ok);
        EXPECT_EQ(fwconf::is_listed_package_name(c.name), c.listed);
    }
}

TEST(FormatTuple, ClearsTheBufferAndRefusesWhatDoesNotFit) {
    char buf[16];
    // Filled with non-zero bytes so that any byte the call leaves uncleared shows up.
    std::memset(buf, 'x', sizeof buf);
    ASSERT_TRUE(format_tuple(buf, sizeof buf, "%s.%s=%s", "p", "s", "t"));
    // Compares all 16 bytes, 5 of text and 11 zeros, not just the text up to the terminator.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string("p.s=t") + std::string(11, '\0'));

    // 15 characters and the terminator fill the 16 bytes exactly; one more character must be
    // refused.
    const std::string fits(15, 'a');
    EXPECT_TRUE(format_tuple(buf, sizeof buf, "%s", fits.c_str()));
    EXPECT_STREQ(buf, fits.c_str());
    EXPECT_FALSE(format_tuple(buf, sizeof buf, "%s", (fits + "a").c_str()));
    EXPECT_EQ(buf[sizeof buf - 1], '\0'); // never overrun, always terminated
}

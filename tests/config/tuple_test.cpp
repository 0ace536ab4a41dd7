// Tuple formatting and name checks, compiled into the test from the library's source.
#include "config/tuple.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

using fwconf::format_tuple;
using fwconf::is_package_name;
using fwconf::is_tuple_part;

TEST(IsTuplePart, RefusesWhatWouldRedirectATuple) {
    struct Case {
        const char *name;
        bool ok;
    };
    constexpr Case CASES[] = {
        {"lan", true},  {"@wifi-iface[1]", true}, {"no-such", true}, {"", false},
        {nullptr, false}, {"a.b", false}, {"lan=x", false}, {".", false}, {"=", false},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(is_tuple_part(c.name), c.ok);
    }
}

TEST(IsPackageName, OnlyPlainNamesOfTheConfigurationDirectory) {
    struct Case {
        const char *name;
        bool ok;
    };
    constexpr Case CASES[] = {
        {"network", true},      {"my_pkg-2", true},     {"A", true},      {"", false},
        {nullptr, false},       {".hidden", false},     {"..", false},    {"/etc/passwd", false},
        {"./network", false},   {"a/b", false},         {"a.b", false},   {"a b", false},
        {"net\n", false},       {"n\xc3\xa9t", false},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(is_package_name(c.name), c.ok);
    }
}

TEST(FormatTuple, ClearsTheBufferAndRefusesWhatDoesNotFit) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    ASSERT_TRUE(format_tuple(buf, sizeof buf, "%s.%s=%s", "p", "s", "t"));
    EXPECT_EQ(std::string(buf, sizeof buf), std::string("p.s=t") + std::string(11, '\0'));

    const std::string fits(15, 'a');
    EXPECT_TRUE(format_tuple(buf, sizeof buf, "%s", fits.c_str()));
    EXPECT_STREQ(buf, fits.c_str());
    EXPECT_FALSE(format_tuple(buf, sizeof buf, "%s", (fits + "a").c_str()));
    EXPECT_EQ(buf[sizeof buf - 1], '\0'); // never overrun, always terminated
}

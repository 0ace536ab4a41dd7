// Ordering of version texts.
#include <gtest/gtest.h>

#include <fwconf.h>

TEST(Verrevcmp, OrdersVersions) {
    struct Case {
        const char *a, *b;
        int want;
    };
    constexpr Case CASES[] = {
        {"1.0", "1.0", 0},
        {"1.2", "1.10", -1},
        {"1.9", "1.10", -1},
        {"1.5", "1.6", -1},
        // Digit runs of one length: the first digit that differs decides.
        {"1.21", "1.12", 1},
        {"1.12", "1.21", -1},
        {"1.1299", "1.2100", -1},
        {"r10", "r9", 1},
        {"01", "1", 0},
        {"1.05", "1.5", 0},
        {"1.0~rc1", "1.0", -1},
        {"1.0a", "1.0", 97},
        {"1.0", "1.0.1", -302},
        {"1.0a", "1.0.", -205},
        {"a", "B", 31},
        // The ends of the letter ranges: 'Z' and 'z' are letters, their
        // neighbours '@', '[', '`' and '{' weigh as other characters.
        {"Z", "[", -257},
        {"z", "{", -257},
        {"@", "A", 255},
        {"`", "a", 255},
        {"1.0-1", "1.0+1", 2},
        {nullptr, "0", 0},
        {"", "", 0},
        // A byte above 0x7f is a negative char: it weighs 233 here, against
        // 302 for the dot.
        {"1.0\xE9", "1.0.", -69},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " vs " << c.b);
        EXPECT_EQ(verrevcmp(c.a, c.b), c.want);
    }
}

TEST(Verrevcmp, IsAntisymmetricAndTakesNullAsEmpty) {
    constexpr const char *TEXTS[] = {"",      "~",    "~~",  "1.0~rc1", "1.0", "1.0a",
                                     "1.0.1", "1.10", "r9",  "r10",     "a",   "\xE9",
                                     "1.0\xE9", "01", "1.0+1"};
    for (const char *a : TEXTS)
        for (const char *b : TEXTS) {
            SCOPED_TRACE(testing::Message() << a << " vs " << b);
            const int ab = verrevcmp(a, b), ba = verrevcmp(b, a);
            EXPECT_EQ(ab < 0, ba > 0);
            EXPECT_EQ(ab == 0, ba == 0);
        }
    EXPECT_EQ(verrevcmp(nullptr, nullptr), 0);
    EXPECT_EQ(verrevcmp("1", nullptr), 1);
    EXPECT_LT(verrevcmp("~", nullptr), 0);
}

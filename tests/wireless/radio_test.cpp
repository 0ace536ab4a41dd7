// Options of the radios, found by band.
#include <fwconf.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "wireless_package.h"

namespace {

using wireless_test::DUAL_BAND;
using wireless_test::with_change;

// Reads and writes one option of a wifi-device section picked by its band value, always against a
// real package file on disk. The fixture rewrites the DUAL_BAND package before each test, and most
// tests then loop over a table of cases, with SCOPED_TRACE naming the case that failed. Output
// buffers start as "untouched", so a failed read that wrote anything is caught. Writes are checked
// by comparing the whole file, so a stray edit to another section fails too.
class RadioConfig : public wireless_test::WirelessPackage {};

// Both 5G radios hold htmode, VHT80 and then VHT40, so VHT80 proves file order, while channel 149
// proves that a radio lacking the option is passed over.
TEST_F(RadioConfig, Get_ReadsTheFirstRadioOfTheBandThatHoldsTheOption) {
    struct Case {
        const char *band, *option, *want;  // want null: -1
    };
    constexpr Case cases[] = {
        {"2.4G", "channel", "6"},
        {"5G", "htmode", "VHT80"},
        {"5G", "channel", "149"},  // only the second 5G radio has it
        {"6G", "channel", "37"},
        {"5G", "ssid", nullptr},   // the wifi-vlan with band 5G is no radio
        {"5G", "vid", nullptr},
        {"2.4G", "disabled", nullptr},
        {"5g", "channel", nullptr},
        {"5", "channel", nullptr},
        {"5G ", "channel", nullptr},
        {"", "disabled", nullptr}, // a radio without band is never matched
        {"2.4G", "", nullptr},
        {"2.4G", "type.x", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.band << " " << c.option);
        // Filled anew for every case, so a value left by an earlier read cannot pass for this
        // one's.
        char out[64] = "untouched";
        if (c.want) {
            EXPECT_EQ(get_uci_wifi_device_config(c.band, c.option, out), 0);
            EXPECT_STREQ(out, c.want);
        } else {
            EXPECT_EQ(get_uci_wifi_device_config(c.band, c.option, out), -1);
            EXPECT_STREQ(out, "untouched");
        }
    }
    // Must run before the unlink below, since it compares the default file with DUAL_BAND.
    expect_untouched();
    // The same radios in a file of another directory, with none in the
    // default one.
    fwconf_test::write_file(wireless_test::OTHER_WIRELESS, DUAL_BAND);
    ::unlink(wireless_test::WIRELESS);
    // With the default file gone, a read that ignored its path argument would find no values and
    // fail the cases that want one.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "by path: " << c.band << " " << c.option);
        char out[64] = "untouched";
        EXPECT_EQ(get_confdir_uci_wifi_device_config_n(wireless_test::OTHER_WIRELESS, c.band,
                                                       c.option, out, sizeof out),
                  c.want ? 0 : -1);
        EXPECT_STREQ(out, c.want ? c.want : "untouched");
    }
}

TEST_F(RadioConfig, Set_ChangesTheFirstRadioOfTheBand) {
    struct Case {
        const char *band, *option, *value;
        // old_text must occur exactly once in DUAL_BAND, or with_change reports a failure. For an
        // added option it is the last line of the radio's section, because the new line goes at
        // that section's end.
        const char *old_text, *new_text;
    };
    constexpr Case cases[] = {
        // Anonymous: @wifi-device[2], counting radio0 and the one without
        // band but not the interfaces; the option is added there although
        // the next 5G radio already holds it.
        {"5G", "channel", "44", "\toption htmode 'VHT80'\n",
         "\toption htmode 'VHT80'\n\toption channel '44'\n"},
        {"2.4G", "channel", "11", "\toption channel '6'\n", "\toption channel '11'\n"},
        {"6G", "htmode", "EHT160", "\toption channel '37'\n",
         "\toption channel '37'\n\toption htmode 'EHT160'\n"},
        {"5G", "country", "it's", "\toption htmode 'VHT80'\n",
         "\toption htmode 'VHT80'\n\toption country 'it'\\''s'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.band << " " << c.option << "=" << c.value);
        // The framework runs SetUp once per test, not per case. Without this call the second case
        // would still carry the first one's edit and differ from DUAL_BAND by two changes.
        SetUp();
        EXPECT_EQ(set_uci_wifi_device_config(c.band, c.option, c.value), 0);
        EXPECT_EQ(wireless(), with_change(DUAL_BAND, c.old_text, c.new_text));
        // The write is committed straight to the package, so no staged delta may remain; a missing
        // delta file counts as empty.
        EXPECT_EQ(fwconf_test::read_file(wireless_test::DELTA).value_or(""), "");
    }
}

// The tuple must fit 127 characters. Where the limit falls shows the form:
// the anonymous 5G radio as "wireless.@wifi-device[2].", radio6 by name.
TEST_F(RadioConfig, Set_TupleLimitFollowsTheTupleForm) {
    struct Case {
        const char *band, *prefix, *old_text;
    };
    constexpr Case cases[] = {
        {"5G", "wireless.@wifi-device[2].country=", "\toption htmode 'VHT80'\n"},
        {"6G", "wireless.radio6.country=", "\toption channel '37'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.band);
        SetUp();
        // The prefix counts up to and including the '='. The anonymous form takes 33 characters
        // and leaves 94 for the value; the radio6 form takes 24 and leaves 103.
        std::string fits(127 - std::strlen(c.prefix), 'v');
        // One character over the limit goes first, while the file still equals DUAL_BAND, so the
        // refusal can be checked before the write that succeeds.
        EXPECT_EQ(set_uci_wifi_device_config(c.band, "country", (fits + "v").c_str()), -1);
        expect_untouched();
        EXPECT_EQ(set_uci_wifi_device_config(c.band, "country", fits.c_str()), 0);
        EXPECT_EQ(wireless(), with_change(DUAL_BAND, c.old_text,
                                          std::string(c.old_text) + "\toption country '" +
                                              fits + "'\n"));
    }
}

TEST_F(RadioConfig, Set_Refused_LeavesFileUntouched) {
    struct Case {
        const char *band, *option, *value;
        int err;
    };
    // A tuple is split at its first '=', so an option "channel=1" with value "1" would otherwise
    // set channel to "1=1".
    constexpr Case cases[] = {
        {"7G", "channel", "1", ENOENT},      // no radio has the band
        {"5g", "channel", "1", ENOENT},
        {"5G", "", "1", EINVAL},             // option names that would address another entry
        {"5G", "channel.x", "1", EINVAL},
        {"5G", "channel=1", "1", EINVAL},
        {"5G", "chan-nel", "1", EINVAL},     // libuci refuses the option name
        {"5G", "channel", "1\x01", EINVAL},  // libuci refuses the value
        {nullptr, "channel", "1", EINVAL},
        {"5G", nullptr, "1", EINVAL},
        {"5G", "channel", nullptr, EINVAL},
    };
    // No SetUp is needed between cases, as each must leave the package exactly as it found it.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.band ? c.band : "(null)") << " "
                                        << (c.option ? c.option : "(null)"));
        errno = 0;
        EXPECT_EQ(set_uci_wifi_device_config(c.band, c.option, c.value), -1);
        // Read before expect_untouched, whose file access may change errno.
        EXPECT_EQ(errno, c.err);
        expect_untouched();
    }
}

// The read by path fails as the default one does, and on the path itself.
TEST_F(RadioConfig, GetByPath_FailuresSetErrno) {
    fwconf_test::write_file(wireless_test::OTHER_WIRELESS, DUAL_BAND);
    fwconf_test::write_file("/tmp/conf/wire.less", DUAL_BAND);
    fwconf_test::write_file("/tmp/conf/broken", "config wifi-device\nbad\n");
    struct Case {
        const char *path, *band;
        // The size the call is told, not the buffer's real one. "149" needs 4 bytes with its
        // terminator, so 4 succeeds and 3 gives ERANGE with nothing copied.
        size_t size;
        int err; // 0: "149" copied
    };
    const Case cases[] = {
        {wireless_test::OTHER_WIRELESS, "5G", 4, 0},
        {wireless_test::OTHER_WIRELESS, "5G", 3, ERANGE},
        {wireless_test::OTHER_WIRELESS, "7G", 64, ENOENT},
        {wireless_test::OTHER_WIRELESS, nullptr, 64, EINVAL},
        {nullptr, "5G", 64, EINVAL},
        {"/tmp/conf/wire.less", "5G", 64, EINVAL}, // no plain package name
        {"/tmp/conf/nosuch", "5G", 64, ENOENT},
        {"/tmp/conf/broken", "5G", 64, EIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.path ? c.path : "(null)") << " "
                                        << (c.band ? c.band : "(null)") << " " << c.size);
        char out[64] = "untouched";
        errno = 0;
        EXPECT_EQ(get_confdir_uci_wifi_device_config_n(c.path, c.band, "channel", out, c.size),
                  c.err ? -1 : 0);
        // A successful call need not leave errno at 0, so it is compared on failure alone.
        if (c.err)
            EXPECT_EQ(errno, c.err);
        EXPECT_STREQ(out, c.err ? "untouched" : "149");
    }
    expect_untouched();
}

// Each argument is null in turn while the other two stay valid, so no failure can come from a
// different argument.
TEST_F(RadioConfig, NullArguments_Fail) {
    char out[16] = "untouched";
    EXPECT_EQ(get_uci_wifi_device_config(nullptr, "channel", out), -1);
    EXPECT_EQ(get_uci_wifi_device_config("2.4G", nullptr, out), -1);
    EXPECT_EQ(get_uci_wifi_device_config("2.4G", "channel", nullptr), -1);
    EXPECT_STREQ(out, "untouched");
}

TEST_F(RadioConfig, UnreadablePackage_FailsWithoutWriting) {
    struct Case {
        const char *label;
        const char *text;  // null: no "wireless" package at all
        int err;
    };
    constexpr Case cases[] = {{"missing", nullptr, ENOENT},
                              {"unparsable", "config wifi-device\nbad\n", EIO}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case sets up its own file state, so neither depends on the one before.
        if (c.text)
            fwconf_test::write_file(wireless_test::WIRELESS, c.text);
        else
            ::unlink(wireless_test::WIRELESS);
        char out[16] = "untouched";
        EXPECT_EQ(get_uci_wifi_device_config("2.4G", "channel", out), -1);
        // Cleared after the read, which fails for the same reason, so the errno checked below
        // comes from the write.
        errno = 0;
        EXPECT_EQ(set_uci_wifi_device_config("2.4G", "channel", "1"), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_STREQ(out, "untouched");
        // The expected content is passed explicitly because the default is DUAL_BAND. In the
        // missing case the refused write must not create the file either.
        if (c.text)
            expect_untouched(std::string(c.text));
        else
            expect_untouched(std::nullopt);
    }
}

} // namespace

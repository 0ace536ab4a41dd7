// Options of the wireless interfaces, found by the kind of network.
#include <fwconf.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "wireless_package.h"

namespace {

using wireless_test::DUAL_BAND;
using wireless_test::set_board;
using wireless_test::with_change;

// Adds nothing to the base; it gives these tests a suite name of their own. SetUp, wireless and
// expect_untouched are inherited.
class IfaceConfig : public wireless_test::WirelessPackage {};

// The kind text picks the board's interface name (MT7620: ra0 rai0 ra1 ra2;
// MT7621: rax0 ra0 rax1 rax2), which picks the interface by "ifname".
TEST_F(IfaceConfig, Get_ReadsTheBoardsInterfaceForTheKind) {
    struct Case {
        const char *board, *kind_text, *option, *want;  // want null: -1
    };
    // A kind is recognised by how the text begins, with case counting: "2.4GHz" and "Guest-5G"
    // pass as 2.4G and Guest, while "guest" and "2G" name nothing. The board then decides the
    // interface: "5G" means rai0 on the MT7620, giving "HomeNet-5G", but ra0 on the MT7621, giving
    // "HomeNet". If several interfaces share the name, a read goes on to a later one when the
    // first lacks the option, as the isolate row shows.
    constexpr Case cases[] = {
        {"MT7620\n", "Guest", "ssid", "HomeNet-Guest"},
        {"MT7620\n", "Guest-5G", "ssid", "HomeNet-Guest"},
        {"MT7620\n", "Guest", "isolate", "1"},  // only the second ra1 has it
        {"MT7620\n", "Guest", "vid", nullptr},  // the wifi-vlan on ra1 is no interface
        {"MT7620\n", "2.4GHz", "ssid", "HomeNet"},
        {"MT7620\n", "5G", "ssid", "HomeNet-5G"},
        {"MT7620\n", "sharewifi", "ssid", "ShareNet"},
        {"MT7620\n", "guest", "ssid", nullptr},
        {"MT7620\n", "2G", "ssid", nullptr},
        {"MT7620\n", "Share", "ssid", nullptr},
        {"MT7620\n", "Gues", "ssid", nullptr},  // one short of "Guest"
        {"MT7620\n", "", "ssid", nullptr},
        {"MT7620\n", "Guest", "", nullptr},
        {"MT7621\n", "2.4G", "ssid", "OtherBoard"},
        {"MT7621\n", "5G", "ssid", "HomeNet"},
        {"MT7621\n", "Guest", "ssid", nullptr},  // no rax1 in the package
        {"MT7628\n", "2.4G", "ssid", nullptr},   // the row has no wireless names
        {"UNKNOWN\n", "2.4G", "ssid", nullptr},
        {nullptr, "2.4G", "ssid", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.board ? c.board : "(no board file)\n")
                                        << c.kind_text << " " << c.option);
        set_board(c.board);
        // Filled anew for each case, so that a name left by an earlier success cannot hide a stray
        // write.
        char out[64] = "untouched";
        if (c.want) {
            EXPECT_EQ(get_uci_wifi_iface_config(c.kind_text, c.option, out), 0);
            EXPECT_STREQ(out, c.want);
        } else {
            EXPECT_EQ(get_uci_wifi_iface_config(c.kind_text, c.option, out), -1);
            EXPECT_STREQ(out, "untouched");
        }
    }
    // Reads must leave the package file as it was.
    expect_untouched();
    // The same interfaces in a file of another directory, with none in the
    // default one.
    fwconf_test::write_file(wireless_test::OTHER_WIRELESS, DUAL_BAND);
    ::unlink(wireless_test::WIRELESS);
    // With the default package deleted, a right answer can come only from the file named by the
    // path. The board name is still read from its usual place, so the expectations stay the same.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "by path: " << (c.board ? c.board : "(none)\n")
                                        << c.kind_text << " " << c.option);
        set_board(c.board);
        char out[64] = "untouched";
        EXPECT_EQ(get_confdir_uci_wifi_iface_config_n(wireless_test::OTHER_WIRELESS,
                                                      c.kind_text, c.option, out, sizeof out),
                  c.want ? 0 : -1);
        // One check covers both outcomes: the wanted text on success, the old contents of the
        // buffer on failure.
        EXPECT_STREQ(out, c.want ? c.want : "untouched");
    }
}

TEST_F(IfaceConfig, Set_ChangesTheBoardsFirstInterfaceForTheKind) {
    // old_text is the part of DUAL_BAND that the call should alter, and new_text is what should
    // stand there afterwards.
    struct Case {
        const char *board, *kind_text, *option, *value;
        const char *old_text, *new_text;
    };
    // A set takes the first interface with the board's name, even where a read would go on to a
    // later one. The MT7621 rows change other sections for the same kinds: "5G" reaches ra0 there
    // and so renames "HomeNet".
    constexpr Case cases[] = {
        // Anonymous: @wifi-iface[2], after ra0 and the one without ifname.
        {"MT7620\n", "Guest", "ssid", "Visitors", "\toption ssid 'HomeNet-Guest'\n",
         "\toption ssid 'Visitors'\n"},
        // The first ra1 gets the option although the second holds it.
        {"MT7620\n", "Guest", "isolate", "1", "\toption encryption 'none'\n",
         "\toption encryption 'none'\n\toption isolate '1'\n"},
        {"MT7620\n", "5G", "ssid", "Home 5", "\toption ssid 'HomeNet-5G'\n",
         "\toption ssid 'Home 5'\n"},
        {"MT7620\n", "sharewifi-2", "ssid", "Share", "\toption ssid 'ShareNet'\n",
         "\toption ssid 'Share'\n"},
        {"MT7621\n", "2.4G", "ssid", "Rax", "\toption ssid 'OtherBoard'\n",
         "\toption ssid 'Rax'\n"},
        {"MT7621\n", "5G", "ssid", "Ra0", "\toption ssid 'HomeNet'\n", "\toption ssid 'Ra0'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.board << c.kind_text << " " << c.option << "="
                                        << c.value);
        // The framework runs SetUp once per test, but each case expects its change on top of the
        // original DUAL_BAND. Without this call, the edits of earlier cases would pile up.
        SetUp();
        set_board(c.board);
        EXPECT_EQ(set_uci_wifi_iface_config(c.kind_text, c.option, c.value), 0);
        // The whole file is compared, so a change to another section or a lost line shows up too.
        EXPECT_EQ(wireless(), with_change(DUAL_BAND, c.old_text, c.new_text));
        // The change must be committed to the package itself. uci keeps uncommitted changes in a
        // delta file, which may be absent or empty here but must hold nothing.
        EXPECT_EQ(fwconf_test::read_file(wireless_test::DELTA).value_or(""), "");
    }
}

// The tuple must fit 127 characters. Where the limit falls shows the form:
// the guest interface as "wireless.@wifi-iface[2].", main5g by name.
TEST_F(IfaceConfig, Set_TupleLimitFollowsTheTupleForm) {
    // prefix is everything in the tuple before the value, including the equals sign.
    struct Case {
        const char *kind_text, *prefix, *old_text;
    };
    constexpr Case cases[] = {
        {"Guest", "wireless.@wifi-iface[2].ssid=", "\toption ssid 'HomeNet-Guest'\n"},
        {"5G", "wireless.main5g.ssid=", "\toption ssid 'HomeNet-5G'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind_text);
        SetUp();
        // The guest prefix has 29 characters, which leaves 98 for the value; the main5g prefix has
        // 21 and leaves 106. Were main5g addressed by index as well, its tuple would come to 135
        // characters and be refused, so a success proves that the section's name was used.
        std::string fits(127 - std::strlen(c.prefix), 'v');
        // The value that is one too long goes first, while the package is still the original that
        // expect_untouched compares with.
        EXPECT_EQ(set_uci_wifi_iface_config(c.kind_text, "ssid", (fits + "v").c_str()), -1);
        expect_untouched();
        EXPECT_EQ(set_uci_wifi_iface_config(c.kind_text, "ssid", fits.c_str()), 0);
        EXPECT_EQ(wireless(),
                  with_change(DUAL_BAND, c.old_text, "\toption ssid '" + fits + "'\n"));
    }
}

TEST_F(IfaceConfig, Set_Refused_LeavesFileUntouched) {
    struct Case {
        const char *board, *kind_text, *option, *value;
        int err;
    };
    // EINVAL marks arguments that are wrong in themselves; ENOENT marks a valid kind that leads to
    // no interface, because the board is unknown, its row has no name, or the package has no such
    // section. A dot or equals sign in the option is refused because it would change how the tuple
    // splits: "ssid=x" with the value "x" would read as ssid set to "x=x".
    constexpr Case cases[] = {
        {"MT7620\n", "guest", "ssid", "x", EINVAL},
        {"MT7620\n", "2G", "ssid", "x", EINVAL},
        // Each kind's prefix one character short is no kind.
        {"MT7620\n", "2.4", "ssid", "x", EINVAL},
        {"MT7620\n", "5", "ssid", "x", EINVAL},
        {"MT7620\n", "Gues", "ssid", "x", EINVAL},
        {"MT7620\n", "sharewif", "ssid", "x", EINVAL},
        {"MT7621\n", "Guest", "ssid", "x", ENOENT},  // no rax1 in the package
        {"MT7628\n", "2.4G", "ssid", "x", ENOENT},
        {"UNKNOWN\n", "2.4G", "ssid", "x", ENOENT},
        {nullptr, "2.4G", "ssid", "x", ENOENT},
        {"MT7620\n", "Guest", "", "x", EINVAL},
        {"MT7620\n", "Guest", "ssid.x", "x", EINVAL},
        {"MT7620\n", "Guest", "ssid=x", "x", EINVAL},
        {"MT7620\n", "Guest", "ssid", "x\x1b[0m", EINVAL},  // libuci refuses the value
        {"MT7620\n", nullptr, "ssid", "x", EINVAL},
        {"MT7620\n", "Guest", nullptr, "x", EINVAL},
        {"MT7620\n", "Guest", "ssid", nullptr, EINVAL},
    };
    // The package is not restored between cases, since each one must leave it unchanged and is
    // checked for that.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.board ? c.board : "(no board file)\n")
                                        << (c.kind_text ? c.kind_text : "(null)") << " "
                                        << (c.option ? c.option : "(null)"));
        set_board(c.board);
        // Cleared so that the code left by the case before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(set_uci_wifi_iface_config(c.kind_text, c.option, c.value), -1);
        EXPECT_EQ(errno, c.err);
        expect_untouched();
    }
}

// The read by path fails as the default one does, and on the path itself.
TEST_F(IfaceConfig, GetByPath_FailuresSetErrno) {
    fwconf_test::write_file(wireless_test::OTHER_WIRELESS, DUAL_BAND);
    // The contents are good, so only the dot in the file name can be the reason for the refusal.
    fwconf_test::write_file("/tmp/conf/wire.less", DUAL_BAND);
    struct Case {
        const char *path, *kind_text;
        size_t size;
        int err; // 0: "ShareNet" copied
    };
    // The size counts the ending NUL: "ShareNet" has 8 characters, so 9 bytes are enough and 8
    // give ERANGE with nothing copied, not a shortened name. No board is set in this test; it
    // relies on the fixture leaving one whose sharewifi interface is the ShareNet one, as on the
    // MT7620.
    const Case cases[] = {
        {wireless_test::OTHER_WIRELESS, "sharewifi", 9, 0},
        {wireless_test::OTHER_WIRELESS, "sharewifi", 8, ERANGE},
        {wireless_test::OTHER_WIRELESS, "share", 64, EINVAL}, // names no kind
        {wireless_test::OTHER_WIRELESS, nullptr, 64, EINVAL},
        {nullptr, "sharewifi", 64, EINVAL},
        {"/tmp/conf/wire.less", "sharewifi", 64, EINVAL}, // no plain package name
        {"/tmp/conf/nosuch", "sharewifi", 64, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.path ? c.path : "(null)") << " "
                                        << (c.kind_text ? c.kind_text : "(null)") << " "
                                        << c.size);
        // The real buffer keeps its 64 bytes whatever size the call is told, so a write past the
        // stated size would stay inside it.
        char out[64] = "untouched";
        errno = 0;
        EXPECT_EQ(get_confdir_uci_wifi_iface_config_n(c.path, c.kind_text, "ssid", out, c.size),
                  c.err ? -1 : 0);
        // errno is compared only after a failure, as it says nothing after a success.
        if (c.err)
            EXPECT_EQ(errno, c.err);
        EXPECT_STREQ(out, c.err ? "untouched" : "ShareNet");
    }
    // Reading by path must not touch the default package either.
    expect_untouched();
}

// One argument at a time is null and the others are good, so each refusal has a single cause.
TEST_F(IfaceConfig, NullArguments_Fail) {
    char out[16] = "untouched";
    EXPECT_EQ(get_uci_wifi_iface_config(nullptr, "ssid", out), -1);
    EXPECT_EQ(get_uci_wifi_iface_config("Guest", nullptr, out), -1);
    EXPECT_EQ(get_uci_wifi_iface_config("Guest", "ssid", nullptr), -1);
    // One check at the end is enough: nothing resets the buffer between the calls, so text copied
    // by either of the first two would still be there.
    EXPECT_STREQ(out, "untouched");
}

TEST_F(IfaceConfig, MissingPackage_FailsWithoutCreatingIt) {
    ::unlink(wireless_test::WIRELESS);
    // The kind and the option are valid ones, which leaves the deleted package as the reason for
    // both failures.
    char out[16] = "untouched";
    EXPECT_EQ(get_uci_wifi_iface_config("Guest", "ssid", out), -1);
    EXPECT_EQ(set_uci_wifi_iface_config("Guest", "ssid", "x"), -1);
    EXPECT_STREQ(out, "untouched");
    // Passing nullopt means that the package is expected to be absent still; a failed set must not
    // leave a new file behind.
    expect_untouched(std::nullopt);
}

} // namespace

// Options of packages in libuci's default directory: reads, writes, refusals, and no log.
#include <fwconf.h>

#include "config_tree.h"

#include <cerrno>

using namespace fwconf_test;

namespace {

// The committed package file; STAGED is where changes to the same package wait for a commit.
const std::string WIRELESS_PATH = CONFDIR + "/wireless";
const std::string STAGED = SAVEDIR + "/wireless";

// Differs on purpose from what a commit writes: it has a comment line and no blank lines between
// sections. A file still equal to this text has therefore not been rewritten, even with the same
// values.
const std::string WIRELESS = "config wifi-device 'radio0'\n"
                             "\toption band '2.4G'\n"
                             "\tlist channels '1'\n"
                             "\tlist channels '6'\n"
                             "# the home network\n"
                             "config wifi-iface\n"
                             "\toption ifname 'ra0'\n"
                             "\toption ssid 'home'\n"
                             "config wifi-iface\n"
                             "\toption ifname 'ra1'\n"
                             "\toption ssid 'guest'\n";
// The section bodies as a commit writes them, so that a test can replace the one it changes and
// keep the others.
const std::string RADIO = "\toption band '2.4G'\n\tlist channels '1'\n\tlist channels '6'\n";
const std::string IFACE0 = "\toption ifname 'ra0'\n\toption ssid 'home'\n";
const std::string IFACE1 = "\toption ifname 'ra1'\n\toption ssid 'guest'\n";

// WIRELESS as a commit writes it, with the given section bodies.
std::string exported(const std::string &radio, const std::string &iface0 = IFACE0,
                     const std::string &iface1 = IFACE1) {
    // A commit puts a blank line before each section and one at the end, and drops the comment
    // line of the source text.
    return "\nconfig wifi-device 'radio0'\n" + radio + "\nconfig wifi-iface\n" + iface0 +
           "\nconfig wifi-iface\n" + iface1 + "\n";
}

using SetFn = int (*)(const char *, const char *, const char *, const char *);

// These functions log nothing, on any path.
class Options : public ConfigTree {
protected:
    // Tests with a table call this again before a case, to start from the unchanged package.
    void SetUp() override {
        ConfigTree::SetUp();
        write(WIRELESS_PATH, WIRELESS);
    }
    // Runs after each test, so refusals are held to the same silence as successes.
    void TearDown() override { EXPECT_TRUE(log().empty()); }
};

// Both setters must behave alike in these tests; their differing length limits have a test of
// their own.
class SetOptionValue : public Options, public testing::WithParamInterface<SetFn> {};
INSTANTIATE_TEST_SUITE_P(ShortAndLong, SetOptionValue,
                         testing::Values(&set_uci_config_option_value,
                                         &set_uci_config_option_value_ex));

} // namespace

TEST_F(Options, Get_CopiesStringOptionsOnly) {
    struct Case {
        const char *config, *section, *option, *want;
    };
    // A null "want" stands for a return of -1 with the buffer left as it was. A list is refused
    // instead of giving its first item, and the "@type[index]" form is not resolved here even
    // though such a section exists.
    constexpr Case CASES[] = {
        {"wireless", "radio0", "band", "2.4G"},
        {"wireless", "cfg033579", "ifname", "ra1"}, // the generated name of the second iface
        {"wireless", "radio0", "channels", nullptr},  // a list
        {"wireless", "radio0", "missing", nullptr},
        {"wireless", "nosuch", "band", nullptr},
        {"wireless", "@wifi-iface[0]", "ifname", nullptr}, // names only
        {"network", "lan", "proto", nullptr},              // no such package
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(testing::Message() << c.config << "." << c.section << "." << c.option);
        char out[16] = "untouched";
        EXPECT_EQ(get_uci_config_option_value(c.config, c.section, c.option, out),
                  c.want ? 0 : -1);
        EXPECT_STREQ(out, c.want ? c.want : "untouched");
    }
    // Reading must neither rewrite the package nor stage anything.
    EXPECT_EQ(bytes(WIRELESS_PATH), WIRELESS);
    EXPECT_EQ(bytes(STAGED), std::nullopt);
}

TEST_F(Options, Get_NullArguments) {
    char out[16] = "untouched";
    EXPECT_EQ(get_uci_config_option_value(nullptr, "radio0", "band", out), -1);
    EXPECT_EQ(get_uci_config_option_value("wireless", nullptr, "band", out), -1);
    EXPECT_EQ(get_uci_config_option_value("wireless", "radio0", nullptr, out), -1);
    EXPECT_EQ(get_uci_config_option_value("wireless", "radio0", "band", nullptr), -1);
    EXPECT_STREQ(out, "untouched");
}

TEST_P(SetOptionValue, WritesTheFileInExportFormat) {
    struct Case {
        const char *section, *option, *value;
        std::string file;
    };
    // cfg023579 is the first wifi-iface and cfg033579 the second. A new option goes to the end of
    // its section, while setting the list "channels" replaces the whole list with one string in
    // the same place. A quote inside a value closes the string, adds an escaped quote and opens it
    // again: it's becomes 'it'\''s'.
    const Case CASES[] = {
        {"cfg033579", "ssid", "guest-new",
         exported(RADIO, IFACE0, "\toption ifname 'ra1'\n\toption ssid 'guest-new'\n")},
        {"radio0", "channel", "11", exported(RADIO + "\toption channel '11'\n")},
        {"radio0", "channels", "6", exported("\toption band '2.4G'\n\toption channels '6'\n")},
        {"cfg023579", "ssid", "it's",
         exported(RADIO, "\toption ifname 'ra0'\n\toption ssid 'it'\\''s'\n")},
        {"radio0", "band", "2.4G", WIRELESS}, // nothing changes, nothing is written
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(testing::Message() << c.section << "." << c.option << "=" << c.value);
        // Each expected file holds one change, so the changes of earlier cases must be gone.
        SetUp();
        EXPECT_EQ(GetParam()("wireless", c.section, c.option, c.value), 0);
        EXPECT_EQ(bytes(WIRELESS_PATH), c.file);
    }
}

// Another program's staged change of the package is committed with ours
// exactly once (an overwriting commit would add the list item twice).
// Another program's staged change is neither committed nor removed by a
// write, and reads still see it.
TEST_P(SetOptionValue, OthersStagedChanges_LeftStaged) {
    // Written straight into the save directory in libuci's own format, as another program's
    // uncommitted change.
    write(STAGED, "wireless.radio0.country='DE'\n");
    EXPECT_EQ(GetParam()("wireless", "radio0", "band", "5G"), 0);
    // The file gets the new band but no country, which stays in the save directory.
    EXPECT_EQ(bytes(WIRELESS_PATH),
              exported("\toption band '5G'\n\tlist channels '1'\n\tlist channels '6'\n"));
    EXPECT_EQ(bytes(STAGED), "wireless.radio0.country='DE'\n");
    char out[16] = {};
    // The read joins the file with the staged change, so it sees the country that was not
    // committed.
    EXPECT_EQ(get_uci_config_option_value("wireless", "radio0", "country", out), 0);
    EXPECT_STREQ(out, "DE");
}

TEST_P(SetOptionValue, Refusals_LeaveTheFile) {
    struct Case {
        const char *name, *config, *section, *option, *value;
        int err;
    };
    // Well-formed names that match nothing give ENOENT; names, indexes or values that are
    // malformed, and nulls, give EINVAL. "@wifi-iface[0]" gives ENOENT although that section
    // exists, since the setters go by name, but an index too large for an int is refused earlier
    // with EINVAL.
    constexpr Case CASES[] = {
        {"never creates a section", "wireless", "radio1", "band", "5G", ENOENT},
        {"sections by name only", "wireless", "@wifi-iface[0]", "ssid", "x", ENOENT},
        {"no such package", "network", "lan", "proto", "dhcp", ENOENT},
        {"index past an int", "wireless", "@wifi-iface[99999999999999999999]", "ssid", "x",
         EINVAL},
        {"value refused by libuci", "wireless", "radio0", "band", "bad\x02value", EINVAL},
        {"option not a name", "wireless", "radio0", "no-such", "x", EINVAL},
        {"empty config", "", "radio0", "band", "x", EINVAL},
        {"config with a dot", "wireless.radio0", "radio0", "band", "x", EINVAL},
        {"empty section", "wireless", "", "band", "x", EINVAL},
        {"section retyping", "wireless", "radio0=x", "band", "x", EINVAL},
        {"empty option", "wireless", "radio0", "", "x", EINVAL},
        {"option with a dot", "wireless", "radio0", "band.x", "x", EINVAL},
        {"option with '='", "wireless", "radio0", "band=x", "x", EINVAL},
        {"null config", nullptr, "radio0", "band", "x", EINVAL},
        {"null section", "wireless", nullptr, "band", "x", EINVAL},
        {"null option", "wireless", "radio0", nullptr, "x", EINVAL},
        {"null value", "wireless", "radio0", "band", nullptr, EINVAL},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(GetParam()(c.config, c.section, c.option, c.value), -1);
        EXPECT_EQ(errno, c.err);
        // Compared after each case, and the package is not written again in between, because no
        // refusal may change it.
        EXPECT_EQ(bytes(WIRELESS_PATH), WIRELESS);
        EXPECT_EQ(bytes(STAGED), std::nullopt);
    }
}

// Only plain package names: a path or a hidden name would leave the
// configuration directory. Nothing is read or written.
TEST_F(Options, PackageNameNotPlain_RefusedWithEinval) {
    // A valid package with the same section and option as the real one, so a name that reached it
    // would succeed and show up as 'outside' or as changed bytes.
    const std::string outside = "config wifi-device 'radio0'\n\toption band 'outside'\n";
    write(DIR + "/other", outside);
    write(CONFDIR + "/.hidden", outside);
    // Covers an absolute path, relative paths, a leading dot, a slash inside, a space and a
    // trailing newline; the last would be easy to miss when the name is printed.
    constexpr const char *NAMES[] = {"/tmp/fw/other", "./tmp/fw/other", "../../tmp/fw/other",
                                     ".hidden",       "a/b",            "wire less",
                                     "wireless\n"};
    for (const char *name : NAMES) {
        SCOPED_TRACE(name);
        char out[16] = "untouched";
        errno = 0;
        EXPECT_EQ(get_uci_config_option_value(name, "radio0", "band", out), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_STREQ(out, "untouched");
        // This test is not parameterised, so it goes through both setters itself.
        for (SetFn set : {&set_uci_config_option_value, &set_uci_config_option_value_ex}) {
            errno = 0;
            EXPECT_EQ(set(name, "radio0", "band", "x"), -1);
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(bytes(DIR + "/other"), outside);
        EXPECT_EQ(bytes(CONFDIR + "/.hidden"), outside);
        // Nothing may be staged under the last part of the path either.
        EXPECT_FALSE(std::filesystem::exists(SAVEDIR + "/other"));
    }
}

// A write stages nothing in the shared save directory, so one that cannot
// be used does not stop it.
TEST_P(SetOptionValue, SharedSaveDirectoryBlocked_WriteGoesOn) {
    // From here on the shared save directory cannot be used, yet the write must succeed and reach
    // the file.
    block_savedir();
    EXPECT_EQ(GetParam()("wireless", "radio0", "band", "5G"), 0);
    EXPECT_EQ(bytes(WIRELESS_PATH),
              exported("\toption band '5G'\n\tlist channels '1'\n\tlist channels '6'\n"));
}

TEST_F(Options, TupleLength_FitsOrIsRefusedWhole) {
    // "wireless.radio0.key=" is 20 characters.
    struct Case {
        SetFn set;
        // Characters in the value; the whole tuple is 20 longer.
        size_t fill;
        bool fits;
    };
    // The limit counts the whole tuple, not the value alone: the short setter takes 127 characters
    // and refuses 128, the long one takes 511 and refuses 512. At 200 the two setters part, which
    // shows that each has its own limit.
    constexpr Case CASES[] = {
        {&set_uci_config_option_value, 127 - 20, true},
        {&set_uci_config_option_value, 128 - 20, false},
        {&set_uci_config_option_value, 200 - 20, false},
        {&set_uci_config_option_value_ex, 200 - 20, true},
        {&set_uci_config_option_value_ex, 511 - 20, true},
        {&set_uci_config_option_value_ex, 512 - 20, false},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.fill + 20);
        // A case that fits changes the file, so the next one needs a fresh start.
        SetUp();
        const std::string value(c.fill, 'k');
        EXPECT_EQ(c.set("wireless", "radio0", "key", value.c_str()), c.fits ? 0 : -1);
        // A tuple that is too long must leave the old file in place; a value cut to the limit
        // would be a silent wrong setting.
        EXPECT_EQ(bytes(WIRELESS_PATH),
                  c.fits ? exported(RADIO + "\toption key '" + value + "'\n") : WIRELESS);
    }
}

// Looking into packages: section names behind "@type[index]", option kinds,
// list items and the last failure's detail, for both families of places.
#include <fwconf.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "config_tree.h"

namespace {

using fwconf_test::CONFDIR;
using fwconf_test::DIR;

// The sections are laid out to make lookups tell. The unnamed switch sits between the two
// interfaces, so "@interface[1]" is wan although wan is the third section in the file. The option
// "only" is a list of one item, so its kind can't be inferred from the item count.
const std::string NETWORK = "config interface 'lan'\n"
                            "\toption proto 'static'\n"
                            "\tlist dns '1.1.1.1'\n"
                            "\tlist dns '8.8.8.8'\n"
                            "\n"
                            "config switch\n"
                            "\toption name 'sw0'\n"
                            "\n"
                            "config interface 'wan'\n"
                            "\tlist only 'one'\n";

// The same calls on the package of the default directory and on a file.
struct Place {
    // Also becomes the suffix of the test's name, where gtest takes only letters, digits and
    // underscores.
    const char *name;
    // The first argument of these three calls is a package name in one family and a file path in
    // the other. The signatures are otherwise the same, so one test body serves both.
    int (*section)(const char *, const char *, char *, size_t);
    int (*kind)(const char *, const char *, const char *, size_t *);
    int (*item)(const char *, const char *, const char *, size_t, char *, size_t);
    // Only the place in "where" gets a file from SetUp. The name in "missing" is well formed but
    // absent and gives ENOENT, while "not_plain" has a dot in it and is refused with EINVAL.
    std::string where, missing, not_plain;
};

// Shown by its name (gtest would print its bytes, padding included).
void PrintTo(const Place &p, std::ostream *os) { *os << p.name; }

class Inspect : public fwconf_test::ConfigTree, public testing::WithParamInterface<Place> {
protected:
    // Both directories get the same two packages, so a difference between the two runs comes from
    // the calls and not from the data. The quote opened in "broken" is never closed, which makes
    // it fail to parse.
    void SetUp() override {
        ConfigTree::SetUp();
        write(CONFDIR + "/network", NETWORK);
        write(DIR + "/network", NETWORK);
        write(CONFDIR + "/broken", "config interface 'lan\n");
        write(DIR + "/broken", "config interface 'lan\n");
    }
};

// Put into the output buffer before a call that should fail. Finding it afterwards shows that the
// failure wrote nothing, not even a cut-off value.
const char UNTOUCHED[] = "untouched";

using InspectFile = fwconf_test::ConfigTree;

TEST_P(Inspect, SectionName_ByNameOrTypeAndIndex) {
    const Place &p = GetParam();
    struct Case {
        std::string place;
        const char *section;
        // An empty string means success with a name that isn't fixed here.
        const char *want; // null: -1 with ERR
        int err;
        // Must not exceed the 64 bytes of the buffer in the loop below. The size counts the
        // terminating null: "lan" needs 4, so 3 gives ERANGE and 4 is just enough.
        size_t size = 64;
    };
    // With two interfaces the valid indexes run from -2 to 1. A readable index outside them, such
    // as 2 or -3, is ENOENT. One that is no number, or doesn't fit an int (2147483648 is one more
    // than the largest), is EINVAL.
    const Case cases[] = {
        {p.where, "lan", "lan", 0},
        {p.where, "@interface[0]", "lan", 0},
        {p.where, "@interface[1]", "wan", 0},
        {p.where, "@interface[-1]", "wan", 0},
        {p.where, "@interface[-2]", "lan", 0},
        {p.where, "@interface[2]", nullptr, ENOENT},
        {p.where, "@interface[-3]", nullptr, ENOENT},
        {p.where, "@switch[0]", "", 0}, // an unnamed section: libuci's name, checked below
        {p.where, "@nosuch[0]", nullptr, ENOENT},
        {p.where, "nosuch", nullptr, ENOENT},
        {p.where, "@interface[99999999999999999999]", nullptr, EINVAL},
        {p.where, "@interface[2147483648]", nullptr, EINVAL},
        {p.where, "@interface[x]", nullptr, EINVAL},
        {p.where, "lan", nullptr, ERANGE, 3},
        {p.where, "lan", "lan", 0, 4},
        {p.missing, "lan", nullptr, ENOENT},
        {p.not_plain, "lan", nullptr, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.place + " " + c.section);
        char out[64];
        std::strcpy(out, UNTOUCHED);
        // Cleared so that a value left by the case before can't pass for this one's.
        errno = 0;
        const int rc = p.section(c.place.c_str(), c.section, out, c.size);
        if (!c.want) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.err);
            EXPECT_STREQ(out, UNTOUCHED);
        } else if (!*c.want) {
            // Stops here on failure, because the buffer would then hold the marker and the lookup
            // below would search for a section of that name.
            ASSERT_EQ(rc, 0);
            // The name reads back: the calls that take a name find it.
            size_t items = 0;
            EXPECT_EQ(p.kind(c.place.c_str(), out, "name", &items), FWCONF_OPTION_STRING) << out;
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(out, c.want);
        }
    }
}

TEST_P(Inspect, OptionKindAndListItems) {
    const Place &p = GetParam();
    const char *w = p.where.c_str();
    struct Case {
        const char *section, *option;
        // An absent option in an existing section is a success with its own kind and 0 items; only
        // a missing section fails.
        int kind; // -1: fails with ENOENT
        size_t items;
    };
    constexpr Case cases[] = {
        {"lan", "proto", FWCONF_OPTION_STRING, 1},
        {"lan", "dns", FWCONF_OPTION_LIST, 2},
        {"@interface[-1]", "only", FWCONF_OPTION_LIST, 1},
        {"lan", "mtu", FWCONF_OPTION_ABSENT, 0},
        {"nosuch", "proto", -1, 0},
        {"@interface[5]", "proto", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.section) + "." + c.option);
        // A count no case expects: it must survive a failed call and be overwritten by a
        // successful one, even with 0.
        size_t items = 99;
        errno = 0;
        EXPECT_EQ(p.kind(w, c.section, c.option, &items), c.kind);
        if (c.kind < 0) {
            EXPECT_EQ(errno, ENOENT);
            EXPECT_EQ(items, 99u);
        } else {
            EXPECT_EQ(items, c.items);
        }
    }
    // The count is optional: a null pointer still yields the kind.
    EXPECT_EQ(p.kind(w, "lan", "dns", nullptr), FWCONF_OPTION_LIST);

    char out[16];
    EXPECT_EQ(p.item(w, "lan", "dns", 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "1.1.1.1");
    EXPECT_EQ(p.item(w, "@interface[0]", "dns", 1, out, sizeof out), 0);
    EXPECT_STREQ(out, "8.8.8.8");
    for (const auto &[section, option, index, size, err] :
         {std::tuple{"lan", "dns", 2, 16, ENOENT}, std::tuple{"lan", "proto", 0, 16, ENOENT},
          std::tuple{"lan", "mtu", 0, 16, ENOENT}, std::tuple{"nosuch", "dns", 0, 16, ENOENT},
          std::tuple{"lan", "dns", 0, 7, ERANGE}}) {
        SCOPED_TRACE(std::string(section) + "." + option + "#" + std::to_string(index));
        std::strcpy(out, UNTOUCHED);
        errno = 0;
        EXPECT_EQ(p.item(w, section, option, static_cast<size_t>(index), out,
                         static_cast<size_t>(size)),
                  -1);
        EXPECT_EQ(errno, err);
        EXPECT_STREQ(out, UNTOUCHED);
    }
    EXPECT_EQ(p.kind(p.missing.c_str(), "lan", "dns", nullptr), -1);
    EXPECT_EQ(p.kind(nullptr, "lan", "dns", nullptr), -1);
    EXPECT_EQ(p.kind(w, nullptr, "dns", nullptr), -1);
    EXPECT_EQ(p.item(w, "lan", "dns", 0, nullptr, 16), -1);
}

// A package that does not parse leaves libuci's text, with line and byte,
// for this thread only; it is taken once.
TEST_P(Inspect, LastError_ParseErrorWithLineAndByte) {
    const Place &p = GetParam();
    // Swaps only the last part of the place: "network" becomes "broken", and a path keeps its
    // directory.
    const std::string broken = p.where.substr(0, p.where.rfind("network")) + "broken";
    char out[256];
    // Kept only once asked for.
    EXPECT_EQ(p.kind(broken.c_str(), "lan", "proto", nullptr), -1);
    EXPECT_EQ(fwconf_last_error_n(out, sizeof out), -1);
    EXPECT_EQ(errno, ENOENT);
    fwconf_keep_last_error(1);
    EXPECT_EQ(p.kind(broken.c_str(), "lan", "proto", nullptr), -1);
    EXPECT_EQ(errno, EIO);
    std::thread other([] { // a detail of its own, of which there is none
        fwconf_keep_last_error(1);
        char none[256];
        EXPECT_EQ(fwconf_last_error_n(none, sizeof none), -1);
        EXPECT_EQ(errno, ENOENT);
    });
    // Joined while this thread's detail is still waiting, so the checks below also show that the
    // other thread's call didn't take it.
    other.join();
    std::strcpy(out, UNTOUCHED);
    // A buffer that is too small doesn't use the detail up; the next call, with room, still gets
    // it.
    EXPECT_EQ(fwconf_last_error_n(out, 8), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(out, UNTOUCHED);
    ASSERT_EQ(fwconf_last_error_n(out, sizeof out), 0);
    // Byte 22 is the end of the text: "config " is 7 bytes, "interface " 10, "'lan" 4 and the
    // newline 1.
    EXPECT_STREQ(out, "broken: Parse error (EOF with unterminated ') at line 1, byte 22");
    EXPECT_EQ(fwconf_last_error_n(out, sizeof out), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fwconf_last_error_n(nullptr, 1), -1);

    // The library's reads leave it too; a call of this block forgets it.
    EXPECT_EQ(get_uci_config_option_value_n("broken", "lan", "proto", out, sizeof out), -1);
    EXPECT_EQ(get_confdir_uci_option_n((DIR + "/broken").c_str(), "broken", "lan", "proto", out,
                                       sizeof out),
              -1);
    // This call succeeds, and that alone drops the detail left by the failed reads above.
    EXPECT_EQ(p.kind(p.where.c_str(), "lan", "proto", nullptr), FWCONF_OPTION_STRING);
    EXPECT_EQ(fwconf_last_error_n(out, sizeof out), -1);
    EXPECT_EQ(get_confdir_uci_option_n((DIR + "/broken").c_str(), "broken", "lan", "proto", out,
                                       sizeof out),
              -1);
    ASSERT_EQ(fwconf_last_error_n(out, sizeof out), 0);
    EXPECT_NE(std::strstr(out, "line 1, byte 22"), nullptr) << out;
    // Turned off again, after which a failed parse leaves no detail, as at the start of the test.
    fwconf_keep_last_error(0);
    EXPECT_EQ(p.kind(broken.c_str(), "lan", "proto", nullptr), -1);
    EXPECT_EQ(fwconf_last_error_n(out, sizeof out), -1);
}

// show and export by path take every name libuci lists as a package, so
// that a tool shows a directory whole; the other calls keep to plain names.
TEST_F(InspectFile, ShowAndExport_TakeEveryListedName) {
    const std::string text = "config t 'a'\n\toption o 'v'\n";
    struct Case {
        std::string name;
        bool listed;
    };
    // The file is written for each name, so a refusal comes from the name and not from a missing
    // file.
    const Case cases[] = {{"x+y", true}, {"z~", true}, {"a.b", false}, {".hidden", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = DIR + "/" + c.name;
        write(path, text);
        char out[256] = "untouched";
        errno = 0;
        EXPECT_EQ(fwconf_confdir_show_n(path.c_str(), nullptr, nullptr, 0, out, sizeof out,
                                        nullptr),
                  c.listed ? 0 : -1);
        EXPECT_STREQ(out, c.listed ? (c.name + ".a=t\n" + c.name + ".a.o='v'\n").c_str()
                                   : "untouched");
        if (!c.listed)
            EXPECT_EQ(errno, EINVAL);
        // Set again because a successful show has filled the buffer, and the export check needs
        // the marker.
        std::strcpy(out, "untouched");
        EXPECT_EQ(fwconf_confdir_export_n(path.c_str(), out, sizeof out, nullptr),
                  c.listed ? 0 : -1);
        EXPECT_STREQ(out, c.listed ? ("package " + c.name + "\n\n" + text + "\n").c_str()
                                   : "untouched");
        errno = 0;
        // Refused for "x+y" and "z~" too, although the file exists and has a section "a".
        EXPECT_EQ(fwconf_confdir_section_name_n(path.c_str(), "a", out, sizeof out), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

// Each row follows the field order of Place, and every Inspect test runs once per row.
INSTANTIATE_TEST_SUITE_P(
    Places, Inspect,
    testing::Values(Place{"DefaultDirectory", fwconf_section_name_n, fwconf_option_kind,
                          fwconf_list_item_n, "network", "nosuch", "net.bak"},
                    Place{"ByPath", fwconf_confdir_section_name_n, fwconf_confdir_option_kind,
                          fwconf_confdir_list_item_n, DIR + "/network", DIR + "/nosuch",
                          DIR + "/network.bak"}),
    [](const testing::TestParamInfo<Place> &info) { return info.param.name; });

} // namespace

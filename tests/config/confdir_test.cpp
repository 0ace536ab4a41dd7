// The path-bound family against real files: bytes written, log lines, refusals.
#include <fwconf.h>
#include <uci.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "config_tree.h"
#include "layer_only.h"

using namespace fwconf_test;

// libuci calls the library makes can be made to fail: these definitions
// take precedence over libuci's, as syslog's do.
static bool fail_set_confdir = false;
// The two flags are plain globals, so a value set by one test lasts until something clears it; the
// fixture below does that before and after a test.
static bool fail_alloc_context = false;

extern "C" int uci_set_confdir(uci_context *ctx, const char *dir) {
    using Fn = int (*)(uci_context *, const char *);
    // RTLD_NEXT finds the definition that comes after this one in the library search order, which
    // is libuci's own. A plain call by name would come back to this function and recurse. The
    // static keeps the pointer, so the lookup runs once.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "uci_set_confdir"));
    // When failing, the real function is not called at all, so the context keeps the directory it
    // had, which is libuci's default on a fresh one.
    return fail_set_confdir ? UCI_ERR_MEM : real(ctx, dir);
}

extern "C" uci_context *uci_alloc_context(void) {
    using Fn = uci_context *(*)();
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "uci_alloc_context"));
    // A null context is how libuci itself reports that it ran out of memory.
    return fail_alloc_context ? nullptr : real();
}

namespace {

// Some expected log lines and paths below spell this out as /tmp/fw/network, so they must change
// together with DIR.
const std::string PATH = DIR + "/network";
const std::string STAGED = SAVEDIR + "/network";

// The layout differs on purpose from what a commit writes: a commit drops the comment line and
// puts an empty line before the first section. A file still equal to NETWORK was therefore not
// rewritten, not even with the same settings.
const std::string NETWORK = "# router network\n"
                            "config interface 'lan'\n"
                            "\toption proto 'static'\n"
                            "\tlist dns '1.1.1.1'\n"
                            "\tlist dns '8.8.8.8'\n"
                            "\n"
                            "config interface 'wan'\n"
                            "\toption proto 'dhcp'\n";
// LAN and WAN repeat the option lines of NETWORK's two sections, so an expectation can replace one
// body and keep the other. They must stay in step with NETWORK.
const std::string LAN = "\toption proto 'static'\n\tlist dns '1.1.1.1'\n\tlist dns '8.8.8.8'\n";
const std::string WAN = "\toption proto 'dhcp'\n";

// NETWORK as a commit writes it, with the given section bodies and any
// further sections (each starting with its empty line).
std::string exported(const std::string &lan, const std::string &wan = WAN,
                     const std::string &more = "") {
    // The export format puts an empty line before each section and one more at the end. Further
    // sections go in before that last newline: with more = "\nconfig interface 'guest'\n" the file
    // ends in the guest line followed by an empty line.
    return "\nconfig interface 'lan'\n" + lan + "\nconfig interface 'wan'\n" + wan + more + "\n";
}

std::string repeat(size_t n) { return std::string(n, 'v'); }

using SetFn = int (*)(const char *, const char *, const char *, const char *, const char *);

// Fixture that gives a test a fresh NETWORK at PATH and working libuci calls. Table-driven tests
// whose cases change files call SetUp again for each case, so a case does not depend on what the
// one before it wrote.
class Confdir : public ConfigTree {
protected:
    void SetUp() override {
        ConfigTree::SetUp();
        // Calling SetUp in the middle of a test also switches off a failure that test has turned
        // on, so a flag has to be set after it.
        fail_set_confdir = fail_alloc_context = false;
        write(PATH, NETWORK);
    }
    // The replaced libuci functions serve the whole test program, so a flag left on would make
    // tests of other fixtures fail too.
    void TearDown() override { fail_set_confdir = fail_alloc_context = false; }
};

} // namespace

// A return of 0 means that the package was loaded, not that a value was found: a list, a missing
// option and a missing section all give 0 and leave the buffer as it was. The caller can tell only
// by what it put there beforehand.
TEST_F(Confdir, Read_CopiesStringOptionsOnly) {
    struct Case {
        const char *section, *option, *want;
    };
    constexpr Case CASES[] = {
        {"lan", "proto", "static"}, {"wan", "proto", "dhcp"}, {"lan", "dns", "untouched"},
        {"lan", "missing", "untouched"}, {"nosuch", "proto", "untouched"},
        {"@interface[0]", "proto", "untouched"}, // sections are matched by name only
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(testing::Message() << c.section << "." << c.option);
        // The buffer is filled anew for each case; otherwise a value copied by an earlier case
        // could pass for a result of this one.
        char out[64] = "untouched";
        EXPECT_EQ(get_confdir_uci_option(PATH.c_str(), "network", c.section, c.option, out), 0);
        EXPECT_STREQ(out, c.want);
    }
    EXPECT_EQ(bytes(PATH), NETWORK);
    // bytes gives no value for a file that does not exist, so this asks for more than an empty
    // staging file: none may have been created.
    EXPECT_EQ(bytes(STAGED), std::nullopt);
    EXPECT_TRUE(log().empty());
}

TEST_F(Confdir, Read_UnloadableFile_LogsAndLeavesOutAlone) {
    struct Case {
        const char *name;
        std::string path;
        std::function<void()> make;
        // The errno the call must leave. It separates a file that is not there (ENOENT) from one
        // that does not parse (EIO) and from a path that is no regular file (EINVAL), although the
        // two closing log lines are the same for all.
        int err;
        const char *cause; // logged before the rest, when given
    };
    const Case CASES[] = {
        {"missing", PATH, [] { std::filesystem::remove(PATH); }, ENOENT, nullptr},
        {"unparsable", PATH, [] { write(PATH, "config interface 'lan'\nbad line\n"); }, EIO,
         nullptr},
        {"directory", PATH,
         [] {
             // The file written by SetUp has to go first, since a directory cannot be created over
             // it.
             std::filesystem::remove(PATH);
             std::filesystem::create_directory(PATH);
         },
         EINVAL, "get_confdir_uci_option: '/tmp/fw/network' is not a regular file\n"},
        {"fifo", PATH,
         [] {
             // Opening a FIFO for reading blocks until a writer appears, so the path's type has to
             // be checked before it is opened. Without that check this case would hang instead of
             // failing.
             std::filesystem::remove(PATH);
             ::mkfifo(PATH.c_str(), 0600);
         },
         EINVAL, "get_confdir_uci_option: '/tmp/fw/network' is not a regular file\n"},
        {"hidden name", DIR + "/.network", [] { write(DIR + "/.network", NETWORK); }, ENOENT,
         nullptr},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The case spoils the tree only after SetUp, which would otherwise put the good file back.
        c.make();
        char out[16] = "untouched";
        // Cleared so that a value left by the preparation, or by an earlier case, cannot be taken
        // for the call's own.
        errno = 0;
        EXPECT_EQ(get_confdir_uci_option(c.path.c_str(), "network", "lan", "proto", out), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_STREQ(out, "untouched");
        // A failed load ends in these two lines whatever its reason. The second has no newline,
        // and the comparison is exact, so the texts must be kept to the character.
        std::vector<std::string> lines = {"get_confdir_uci_option,error!\n",
                                          "commit_confdir_uci_cfg p==NULL"};
        // The cause is known before the load is given up, so it comes first and the list grows
        // from two lines to three.
        if (c.cause)
            lines.insert(lines.begin(), c.cause);
        EXPECT_EQ(log(), errors(lines));
    }
}

// Another program's staged change of a package with the same name is seen,
// but a read neither writes it into this file nor empties its staging file.
TEST_F(Confdir, Read_LeavesStagedChangesStaged) {
    // A staged change is one line of the form package.section.option='value'. The file says static
    // and this line says pppoe, so the value read shows whether the staging file was applied.
    write(STAGED, "network.lan.proto='pppoe'\n");
    char out[16] = "";
    EXPECT_EQ(get_confdir_uci_option(PATH.c_str(), "network", "lan", "proto", out), 0);
    EXPECT_STREQ(out, "pppoe");
    EXPECT_EQ(bytes(PATH), NETWORK);
    EXPECT_EQ(bytes(STAGED), "network.lan.proto='pppoe'\n");
}

// A write that fails changes nothing of its own, so it commits nothing: a
// commit would write the other program's staged change into this file.
TEST_F(Confdir, FailedWrite_LeavesStagedChangesStaged) {
    const char *p = PATH.c_str();
    // The four calls fail at different stages: a value the parser refuses, a section that does not
    // exist, an extended name without a match, and the deletion of a missing option. None of these
    // ways out may pass through a commit.
    const std::function<int()> CALLS[] = {
        [&] { return set_confdir_uci_option(p, "network", "lan", "proto", "bad\x02value"); },
        [&] { return set_confdir_uci_option(p, "network", "nosuch", "proto", "dhcp"); },
        [&] { return set_confdir_uci_section(p, "network", "interface", "@interface[5]"); },
        [&] { return del_confdir_uci_option(p, "network", "lan", "gone", ""); },
    };
    for (const auto &call : CALLS) {
        // Each call gets its own file and staged line, so a call that did commit could not hide
        // behind the state left by another.
        SetUp();
        write(STAGED, "network.lan.proto='pppoe'\n");
        EXPECT_EQ(call(), -1);
        // Had a commit run, the file would hold pppoe and be in export format, and the staged line
        // would be gone.
        EXPECT_EQ(bytes(PATH), NETWORK);
        EXPECT_EQ(bytes(STAGED), "network.lan.proto='pppoe'\n");
    }
}

TEST_F(Confdir, Path_SplitsIntoDirectoryAndPackage) {
    struct Case {
        const char *cwd, *path, *file;
    };
    // The last component names the package and what comes before it names the directory. Doubled
    // and trailing slashes do not count: /tmp/fw//network/ gives directory /tmp/fw and package
    // network.
    constexpr Case CASES[] = {
        {"/", "/tmp/fw/network", "/tmp/fw/network"},
        {"/tmp/fw", "network", "/tmp/fw/network"},  // a bare name lies in the cwd
        {"/tmp/fw", "./network", "/tmp/fw/network"},
        {"/tmp", "fw/network", "/tmp/fw/network"},
        {"/", "/tmp/fw//network/", "/tmp/fw/network"},
        {"/", "/etc/config/network", "/etc/config/network"},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.path);
        SetUp();
        write(c.file, NETWORK);
        // The working directory belongs to the whole process. If this failed, the relative paths
        // would lead to other files, so the test stops here instead of going on.
        ASSERT_EQ(::chdir(c.cwd), 0);
        // A copy is passed so that the later comparison with the literal shows whether the split
        // cut the caller's string in place.
        const std::string path = c.path; // the caller's text must stay as it was
        EXPECT_EQ(set_confdir_uci_option(path.c_str(), "network", "lan", "proto", "dhcp"), 0);
        EXPECT_EQ(path, c.path);
        // A second operation starts afresh and sees what the first committed.
        char out[16] = "";
        EXPECT_EQ(get_confdir_uci_option(path.c_str(), "network", "lan", "proto", out), 0);
        EXPECT_STREQ(out, "dhcp");
        // Going back to the root before the next SetUp keeps the tree from being rebuilt while the
        // process stands inside it.
        ASSERT_EQ(::chdir("/"), 0);
        EXPECT_EQ(bytes(c.file), exported("\toption proto 'dhcp'\n\tlist dns '1.1.1.1'\n"
                                          "\tlist dns '8.8.8.8'\n"));
        EXPECT_FALSE(bytes(STAGED).has_value()); // nothing staged where others stage
        EXPECT_TRUE(log().empty());
    }
}

// Tests of this fixture run once for the short and once for the long setter. The two share a
// signature and must behave alike as long as the tuple fits both; only their length limits differ,
// and those are tested separately.
class ConfdirSetOption : public Confdir, public testing::WithParamInterface<SetFn> {};
INSTANTIATE_TEST_SUITE_P(ShortAndLong, ConfdirSetOption,
                         testing::Values(&set_confdir_uci_option, &set_confdir_uci_option_ex));

TEST_P(ConfdirSetOption, WritesTheFileInExportFormat) {
    struct Case {
        const char *section, *option, *value;
        std::string file;
    };
    // Setting an option that is a list replaces the whole list by one string: two dns items become
    // a single option dns. The index -1 counts from the end and so means wan; a write accepts such
    // a name although a read does not. A quote in a value is written as '\'' so that it's becomes
    // 'it'\''s'.
    const Case CASES[] = {
        {"lan", "proto", "dhcp",
         exported("\toption proto 'dhcp'\n\tlist dns '1.1.1.1'\n\tlist dns '8.8.8.8'\n")},
        {"wan", "mtu", "1400", exported(LAN, WAN + "\toption mtu '1400'\n")},
        {"lan", "dns", "9.9.9.9", exported("\toption proto 'static'\n\toption dns '9.9.9.9'\n")},
        {"@interface[-1]", "proto", "it's", exported(LAN, "\toption proto 'it'\\''s'\n")},
        {"lan", "proto", "static", NETWORK}, // nothing changes, nothing is written
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(testing::Message() << c.section << "." << c.option << "=" << c.value);
        SetUp();
        EXPECT_EQ(GetParam()(PATH.c_str(), "network", c.section, c.option, c.value), 0);
        EXPECT_EQ(bytes(PATH), c.file);
        EXPECT_TRUE(log().empty());
    }
}

// Changes another program staged for a package of the same name are
// committed with ours, each exactly once (an overwriting commit would add
// the list item twice).
// What another program staged for a package of the same name is neither
// committed into the file nor removed; a read of the path still applies it.
TEST_P(ConfdirSetOption, StagedChangesOfTheSameName_LeftStaged) {
    // The leading bar marks an item to be added to a list. Applied to the file it would give lan a
    // third dns entry, which makes an unwanted commit of it easy to see.
    write(STAGED, "|network.lan.dns='9.9.9.9'\n");
    EXPECT_EQ(GetParam()(PATH.c_str(), "network", "wan", "proto", "pppoe"), 0);
    EXPECT_EQ(bytes(PATH), exported(LAN, "\toption proto 'pppoe'\n"));
    EXPECT_EQ(bytes(STAGED), "|network.lan.dns='9.9.9.9'\n");
}

TEST_F(Confdir, SetSection_CreatesOrRetypes) {
    // Changing a type rewrites only the section's header line. The options of wan and its place
    // after lan stay as they were.
    const std::string RETYPED =
        "\nconfig interface 'lan'\n" + LAN + "\nconfig alias 'wan'\n" + WAN + "\n";
    struct Case {
        const char *type, *name;
        std::string file;
    };
    // Extended indexes count from 0 among sections of that type, so @interface[1] is wan and gives
    // the same file as the plain name. Asking for the type a section already has succeeds without
    // a write, which is why NETWORK is expected there.
    const Case CASES[] = {
        {"interface", "guest", exported(LAN, WAN, "\nconfig interface 'guest'\n")},
        {"alias", "wan", RETYPED},
        {"alias", "@interface[1]", RETYPED},
        {"interface", "lan", NETWORK},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_EQ(set_confdir_uci_section(PATH.c_str(), "network", c.type, c.name), 0);
        EXPECT_EQ(bytes(PATH), c.file);
        EXPECT_TRUE(log().empty());
    }
}

TEST_F(Confdir, Delete_RemovesFromTheFile) {
    struct Case {
        const char *option, *value;
        std::string file;
    };
    const Case CASES[] = {
        // The value of a string option is ignored.
        {"proto", "anything", exported("\tlist dns '1.1.1.1'\n\tlist dns '8.8.8.8'\n")},
        {"proto", "", exported("\tlist dns '1.1.1.1'\n\tlist dns '8.8.8.8'\n")},
        // A number deletes one list item, once.
        {"dns", "0", exported("\toption proto 'static'\n\tlist dns '8.8.8.8'\n")},
        {"dns", "", exported("\toption proto 'static'\n")},
        {"dns", "7", NETWORK}, // no such item: nothing changes
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(testing::Message() << c.option << "=" << c.value);
        SetUp();
        EXPECT_EQ(del_confdir_uci_option(PATH.c_str(), "network", "lan", c.option, c.value), 0);
        EXPECT_EQ(bytes(PATH), c.file);
        EXPECT_TRUE(log().empty());
        // Nothing is left staged to reappear at a later load.
        EXPECT_EQ(bytes(STAGED).value_or(""), "");
    }
}

// The limit applies to the whole text handed to libuci, names and separators included, not to the
// value alone. A tuple that is too long must be refused, never cut, because a shortened value
// would be stored as if it were the one asked for.
TEST_F(Confdir, TupleLength_FitsOrIsRefusedWhole) {
    // "network.lan.key=" and "network.lan=" are 16 and 12 characters.
    struct Case {
        const char *name;
        std::function<int(const std::string &)> call;
        // The number of filler characters, written as tuple length minus prefix. 127 - 16 is 111,
        // so prefix and value make exactly 127 and fit; one more makes 128 and is refused.
        size_t fill;
        bool fits;
    };
    auto set = [](const std::string &v) {
        return set_confdir_uci_option(PATH.c_str(), "network", "lan", "key", v.c_str());
    };
    auto set_ex = [](const std::string &v) {
        return set_confdir_uci_option_ex(PATH.c_str(), "network", "lan", "key", v.c_str());
    };
    auto section = [](const std::string &v) {
        return set_confdir_uci_section(PATH.c_str(), "network", v.c_str(), "lan");
    };
    // "network.lan.dns=" is 16 characters long as well. The filler is not a number either, which
    // on its own fails without a log line, so the message expected below shows that the length is
    // checked before the index.
    auto del = [](const std::string &v) {
        return del_confdir_uci_option(PATH.c_str(), "network", "lan", "dns", v.c_str());
    };
    const Case CASES[] = {
        {"set_confdir_uci_option", set, 127 - 16, true},
        {"set_confdir_uci_option", set, 128 - 16, false},
        {"set_confdir_uci_option", set, 200 - 16, false},
        {"set_confdir_uci_option_ex", set_ex, 200 - 16, true},
        {"set_confdir_uci_option_ex", set_ex, 511 - 16, true},
        {"set_confdir_uci_option_ex", set_ex, 512 - 16, false},
        {"set_confdir_uci_section", section, 128 - 12, false},
        {"del_confdir_uci_option", del, 128 - 16, false},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.fill);
        // A case that fits adds an option to the file, so each one needs the original back.
        SetUp();
        EXPECT_EQ(c.call(repeat(c.fill)), c.fits ? 0 : -1);
        if (c.fits) {
            EXPECT_EQ(bytes(PATH), exported(LAN + "\toption key '" + repeat(c.fill) + "'\n"));
            EXPECT_TRUE(log().empty());
            continue;
        }
        EXPECT_EQ(bytes(PATH), NETWORK);
        EXPECT_EQ(bytes(STAGED), std::nullopt);
        const std::string name = c.name;
        // The long setter has room for 511 characters and the other functions for 127. The message
        // names both the function and its limit.
        const std::string limit = name == "set_confdir_uci_option_ex" ? "511" : "127";
        EXPECT_EQ(log(),
                  errors({name + ": tuple too long (more than " + limit + " characters)\n"}));
    }
}

TEST_F(Confdir, Failures_LogExactlyAndLeaveTheFile) {
    const char *p = PATH.c_str();
    struct Case {
        const char *name;
        std::function<void()> setup;
        std::function<int()> call;
        std::vector<std::string> log;
        // errno tells apart what the log does not: a missing section and a refused type both log
        // "uci set failed" with "Invalid argument", but the first leaves ENOENT and the second
        // EINVAL.
        int err;
    };
    const auto none = [] {};
    const auto no_file = [] { std::filesystem::remove(PATH); };
    // The short setter, the long setter and the section call all log the short setter's name when
    // the package does not load. Only the delete call has a first line of its own.
    const std::vector<std::string> set_not_loaded = {"set_confdir_uci_option,error!\n",
                                                     "commit_confdir_uci_cfg p==NULL"};
    const std::vector<std::string> del_not_loaded = {"load_confdir_config,error!\n",
                                                     "commit_confdir_uci_cfg p==NULL"};
    const Case CASES[] = {
        {"set, no file", no_file,
         [&] { return set_confdir_uci_option(p, "network", "lan", "proto", "dhcp"); },
         set_not_loaded, ENOENT},
        {"set_ex, no file", no_file,
         [&] { return set_confdir_uci_option_ex(p, "network", "lan", "proto", "dhcp"); },
         set_not_loaded, ENOENT},
        {"section, no file", no_file,
         [&] { return set_confdir_uci_section(p, "network", "interface", "lan"); },
         set_not_loaded, ENOENT},
        {"delete, no file", no_file,
         [&] { return del_confdir_uci_option(p, "network", "lan", "proto", ""); },
         del_not_loaded, ENOENT},
        {"set, unparsable file", [] { write(PATH, "config\n"); },
         [&] { return set_confdir_uci_option(p, "network", "lan", "proto", "dhcp"); },
         set_not_loaded, EIO},
        {"set, value refused by the parser", none,
         [&] { return set_confdir_uci_option(p, "network", "lan", "proto", "bad\x02value"); },
         {"lookup uci ptr failed: network: Parse error,tuple:network\n"}, EINVAL},
        {"set, section not a name", none,
         [&] { return set_confdir_uci_option(p, "network", "no-such", "proto", "dhcp"); },
         {"lookup uci ptr failed: network: Invalid argument,tuple:network\n"}, EINVAL},
        {"set, no such section", none,
         [&] { return set_confdir_uci_option(p, "network", "nosuch", "proto", "dhcp"); },
         {"uci set failed: network: Invalid argument,tuple:network\n"}, ENOENT},
        {"set, no such extended section", none,
         [&] { return set_confdir_uci_option(p, "network", "@interface[2]", "proto", "dhcp"); },
         {"uci set failed: network: Invalid argument,tuple:network\n"}, ENOENT},
        // Refused before libuci sees it: libuci wraps such an index round.
        {"set, index past an int", none,
         [&] {
             return set_confdir_uci_option(p, "network", "@interface[99999999999999999999]",
                                           "proto", "dhcp");
         },
         {}, EINVAL},
        {"set_ex, index past an int", none,
         [&] {
             // One below the smallest 32-bit int, -2147483648, so the lower bound is tested right
             // at its edge.
             return set_confdir_uci_option_ex(p, "network", "@interface[-2147483649]", "proto",
                                              "dhcp");
         },
         {}, EINVAL},
        {"delete, index past an int", none,
         [&] {
             // This is 2 to the power of 32, which becomes 0 when cut to 32 bits. Taken that way
             // it would name the first interface and delete the proto option of lan.
             return del_confdir_uci_option(p, "network", "@interface[4294967296]", "proto", "");
         },
         {}, EINVAL},
        {"section, index past an int", none,
         [&] {
             return set_confdir_uci_section(p, "network", "interface",
                                            "@interface[99999999999999999999]");
         },
         {}, EINVAL},
        {"section, type refused", none,
         [&] { return set_confdir_uci_section(p, "network", "bad type", "lan"); },
         {"uci set failed: network: Invalid argument,tuple:network\n"}, EINVAL},
        // libuci would create a section named "@interface[5]" that no load parses.
        {"section, no such extended section", none,
         [&] { return set_confdir_uci_section(p, "network", "interface", "@interface[5]"); },
         {"uci set failed: network: Entry not found,tuple:network\n"}, ENOENT},
        {"delete, section not a name", none,
         [&] { return del_confdir_uci_option(p, "network", "no-such", "proto", ""); },
         {"lookup uci ptr failed: network: Invalid argument\n"}, EINVAL},
        {"delete, no such option", none,
         [&] { return del_confdir_uci_option(p, "network", "lan", "gone", ""); }, {}, ENOENT},
        {"delete, list index not a number", none,
         [&] { return del_confdir_uci_option(p, "network", "lan", "dns", "x"); }, {}, EINVAL},
        // libuci would stage the change for the other package and never commit it.
        {"set, other package", none,
         [&] { return set_confdir_uci_option(p, "wireless", "lan", "proto", "dhcp"); },
         {"set_confdir_uci_option: package 'wireless' is not the file's package 'network'\n"},
         EINVAL},
        {"section, other package", none,
         [&] { return set_confdir_uci_section(p, "firewall", "zone", "lan"); },
         {"set_confdir_uci_section: package 'firewall' is not the file's package 'network'\n"},
         EINVAL},
        {"delete, other package", none,
         [&] { return del_confdir_uci_option(p, "wireless", "lan", "proto", ""); },
         {"del_confdir_uci_option: package 'wireless' is not the file's package 'network'\n"},
         EINVAL},
        // The way to the file fails before it is read: its cause, then what
        // a package not loaded logs.
        {"set, directory a file", [] { write(DIR + "/plain", ""); },
         [] { return set_confdir_uci_option("/tmp/fw/plain/network", "network", "lan", "proto",
                                            "dhcp"); },
         {"set_confdir_uci_option: cannot reach the directory of '/tmp/fw/plain/network': Not a "
          "directory\n",
          set_not_loaded[0], set_not_loaded[1]},
         ENOTDIR},
        {"delete, directory a file", [] { write(DIR + "/plain", ""); },
         [] { return del_confdir_uci_option("/tmp/fw/plain/network", "network", "lan", "proto",
                                            ""); },
         {"del_confdir_uci_option: cannot reach the directory of '/tmp/fw/plain/network': Not a "
          "directory\n",
          del_not_loaded[0], del_not_loaded[1]},
         ENOTDIR},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.setup();
        // Read after the case's setup, because some setups remove or replace the file. When there
        // is no file both readings are empty, so the comparison also shows that the failed call
        // did not create one.
        const std::optional<std::string> before = bytes(PATH);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(bytes(PATH), before);
        EXPECT_EQ(log(), errors(c.log));
    }
}

// Types the file would hold unquoted and not read back are refused before
// anything is touched; bytes libuci refuses stay its set failure.
TEST_F(Confdir, SectionType_ThatWouldNotReadBack_Refused) {
    // The caller's text stays out of the log.
    const std::string REFUSED = "set_confdir_uci_section: type refused: it would not read back\n";
    struct Case {
        const char *type;
        std::string log;
    };
    // In an unquoted word the parser gives quotes, backslash, # and ; a meaning of their own: x#y
    // would read back as x, with the rest taken for a comment. The tab and the byte above ASCII
    // pass this check and are then turned down by libuci, hence the other message.
    const Case CASES[] = {
        {"x'y", REFUSED},
        {"x\"y", REFUSED},
        {"x\\y", REFUSED},
        {"x#y", REFUSED},
        {"x;y", REFUSED},
        {"#", REFUSED},
        {"x\ty", "uci set failed: network: Invalid argument,tuple:network\n"},
        {"x\xe9", "uci set failed: network: Invalid argument,tuple:network\n"},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.type);
        SetUp();
        errno = 0;
        // The section guest does not exist, so a type let through by mistake would show up as a
        // new section in the file.
        EXPECT_EQ(set_confdir_uci_section(PATH.c_str(), "network", c.type, "guest"), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(log(), errors({c.log}));
        EXPECT_EQ(bytes(PATH), NETWORK);
        EXPECT_EQ(bytes(STAGED), std::nullopt);
    }
}

// The file is a symlink into another file system: the write follows it and
// replaces its target there, in the target's directory; the link stays, and
// nothing staged by another program is touched.
TEST_F(Confdir, SymlinkedFile_TargetReplacedLinkKept) {
    // A rename cannot cross file systems, so the new content has to be prepared beside the target
    // and not beside the link.
    write("/run/fw/network", NETWORK);
    std::filesystem::remove(PATH);
    std::filesystem::create_symlink("/run/fw/network", PATH);
    write(STAGED, "network.wan.mtu='1400'\n"); // another program's staged change
    EXPECT_EQ(set_confdir_uci_option(PATH.c_str(), "network", "lan", "proto", "dhcp"), 0);
    EXPECT_TRUE(log().empty());
    EXPECT_TRUE(std::filesystem::is_symlink(PATH));
    EXPECT_EQ(bytes("/run/fw/network"), exported("\toption proto 'dhcp'\n\tlist dns '1.1.1.1'\n"
                                                 "\tlist dns '8.8.8.8'\n"));
    EXPECT_EQ(bytes(STAGED), "network.wan.mtu='1400'\n");
    // The link must be the one entry in its directory; a temporary file made there and not removed
    // would show up here.
    for (const auto &entry : std::filesystem::directory_iterator(DIR))
        EXPECT_EQ(entry.path(), PATH) << "left behind";
}

// Without the file's directory set on the context nothing may go on: the
// same-named package of libuci's default directory must stay untouched.
TEST_F(Confdir, DirectoryNotSet_FailsWithoutTouchingTheDefaultDirectory) {
    // With a loadable package in the default directory, a call that went on after the failure
    // would succeed and rewrite this copy. Without it, such a call would fail anyway and the test
    // would prove nothing.
    write(CONFDIR + "/network", NETWORK);
    fail_set_confdir = true;
    const std::vector<std::string> set_not_loaded = {"set_confdir_uci_option,error!\n",
                                                     "commit_confdir_uci_cfg p==NULL"};
    // init hands back libuci's own error code, while the calls that read or write turn the same
    // failure into -1.
    EXPECT_EQ(init_confdir_uci(PATH.c_str()), UCI_ERR_MEM);
    EXPECT_EQ(set_confdir_uci_option(PATH.c_str(), "network", "lan", "proto", "dhcp"), -1);
    EXPECT_EQ(log(), errors(set_not_loaded));
    // The log is emptied by hand between the calls because SetUp would also clear the flag that
    // this test depends on.
    captured_log().clear();
    EXPECT_EQ(set_confdir_uci_section(PATH.c_str(), "network", "interface", "guest"), -1);
    EXPECT_EQ(log(), errors(set_not_loaded));
    captured_log().clear();
    EXPECT_EQ(del_confdir_uci_option(PATH.c_str(), "network", "lan", "proto", ""), -1);
    EXPECT_EQ(log(), errors({"load_confdir_config,error!\n", "commit_confdir_uci_cfg p==NULL"}));
    captured_log().clear();
    char out[16] = "untouched";
    EXPECT_EQ(get_confdir_uci_option(PATH.c_str(), "network", "lan", "proto", out), -1);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(log(), errors({"get_confdir_uci_option,error!\n", "commit_confdir_uci_cfg p==NULL"}));
    EXPECT_EQ(bytes(CONFDIR + "/network"), NETWORK);
    EXPECT_EQ(bytes(PATH), NETWORK);
}

TEST_F(Confdir, NoContext_FailsAsAPackageNotLoaded) {
    fail_alloc_context = true;
    // A context that cannot be allocated gives the same code as a directory that cannot be set,
    // and the set below logs the same two lines for it.
    EXPECT_EQ(init_confdir_uci(PATH.c_str()), UCI_ERR_MEM);
    EXPECT_EQ(set_confdir_uci_option(PATH.c_str(), "network", "lan", "proto", "dhcp"), -1);
    EXPECT_EQ(log(), errors({"set_confdir_uci_option,error!\n", "commit_confdir_uci_cfg p==NULL"}));
    EXPECT_EQ(bytes(PATH), NETWORK);
}

// What a call of its own leaves is released by the next one (the leak
// check of the sanitizer build would see it otherwise).
TEST_F(Confdir, Init_OnItsOwn) {
    EXPECT_EQ(init_confdir_uci(PATH.c_str()), UCI_OK);
    EXPECT_EQ(init_confdir_uci("/no/such/dir/network"), UCI_OK); // directories are not checked
    // A null path is refused with -1, which is not one of libuci's positive error codes.
    EXPECT_EQ(init_confdir_uci(nullptr), -1);
    char out[16] = "";
    // The read must not depend on the inits before it: the last one failed and the one before
    // named another directory, yet the value comes from PATH.
    EXPECT_EQ(get_confdir_uci_option(PATH.c_str(), "network", "wan", "proto", out), 0);
    EXPECT_STREQ(out, "dhcp");
    EXPECT_TRUE(log().empty());
}

// Names that would make libuci read another entry, and null texts, are
// refused before any file is touched.
TEST_F(Confdir, BadArguments_RefusedSilently) {
    const char *p = PATH.c_str();
    struct Case {
        const char *package, *section, *option, *value;
    };
    // The names are joined to package.section.option=value, so a dot or an equals sign inside one
    // moves the places where the text is split. The package net.work would be read as package net
    // with section work.
    constexpr Case CASES[] = {
        {"", "lan", "proto", "x"},       {"net.work", "lan", "proto", "x"},
        {"network=", "lan", "proto", "x"}, {"network", "", "proto", "x"},
        {"network", "lan.x", "proto", "x"}, {"network", "lan=x", "proto", "x"},
        {"network", "lan", "", "x"},     {"network", "lan", "a.b", "x"},
        {"network", "lan", "a=b", "x"},  {nullptr, "lan", "proto", "x"},
        {"network", nullptr, "proto", "x"}, {"network", "lan", nullptr, "x"},
        {"network", "lan", "proto", nullptr},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(testing::Message() << (c.package ? c.package : "(null)") << " "
                                        << (c.section ? c.section : "(null)") << " "
                                        << (c.option ? c.option : "(null)"));
        EXPECT_EQ(set_confdir_uci_option(p, c.package, c.section, c.option, c.value), -1);
        EXPECT_EQ(set_confdir_uci_option_ex(p, c.package, c.section, c.option, c.value), -1);
        EXPECT_EQ(del_confdir_uci_option(p, c.package, c.section, c.option, c.value), -1);
        // The section call has no option argument, so rows that are wrong only in the option would
        // be valid for it: section lan with type x would be retyped and return 0. Only rows with a
        // good option are passed on, the value serving as the type.
        if (c.option && std::string(c.option) == "proto" && c.value)
            EXPECT_EQ(set_confdir_uci_section(p, c.package, c.value, c.section), -1);
    }
    EXPECT_EQ(set_confdir_uci_section(p, "network", nullptr, "lan"), -1);
    // libuci's set with an empty type would delete the section.
    EXPECT_EQ(set_confdir_uci_section(p, "network", "", "lan"), -1);
    // One buffer serves all the refused reads, since none of them may write to it; a single
    // comparison at the end covers them together.
    char out[16] = "untouched";
    EXPECT_EQ(set_confdir_uci_option(nullptr, "network", "lan", "proto", "x"), -1);
    EXPECT_EQ(set_confdir_uci_option_ex(nullptr, "network", "lan", "proto", "x"), -1);
    EXPECT_EQ(set_confdir_uci_section(nullptr, "network", "interface", "lan"), -1);
    EXPECT_EQ(del_confdir_uci_option(nullptr, "network", "lan", "proto", ""), -1);
    EXPECT_EQ(get_confdir_uci_option(nullptr, "network", "lan", "proto", out), -1);
    EXPECT_EQ(get_confdir_uci_option(p, nullptr, "lan", "proto", out), -1);
    EXPECT_EQ(get_confdir_uci_option(p, "network", nullptr, "proto", out), -1);
    EXPECT_EQ(get_confdir_uci_option(p, "network", "lan", nullptr, out), -1);
    EXPECT_EQ(get_confdir_uci_option(p, "network", "lan", "proto", nullptr), -1);
    EXPECT_STREQ(out, "untouched");
    // The files and the log are not reset between the calls, so these last checks hold for every
    // call above: none wrote, staged or logged anything.
    EXPECT_EQ(bytes(PATH), NETWORK);
    EXPECT_EQ(bytes(STAGED), std::nullopt);
    EXPECT_TRUE(log().empty());
}

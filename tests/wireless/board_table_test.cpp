// The board table and the lookups of the board's default interface names.
#include <fwconf.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "test_files.h"

namespace {

// The directory has a name of its own because the last test changes, renames and replaces it as
// well as the file. BOARD_FILE has to stay directly inside it for those cases to mean anything.
constexpr const char *BOARD_DIR = "/tmp/sysinfo";
constexpr const char *BOARD_FILE = "/tmp/sysinfo/board_name";
// Put into the output buffer before a lookup. No row of the board table holds this text, so
// finding it afterwards shows that nothing was copied.
constexpr const char *UNTOUCHED = "untouched";

// Null BOARD removes the board file.
void set_board(const char *board) {
    // The text is written as given, with no newline added, so a case can test a board name with or
    // without one. The result of unlink is ignored because the file may already be gone.
    if (board)
        fwconf_test::write_file(BOARD_FILE, board);
    else
        ::unlink(BOARD_FILE);
}

// The name a lookup copied, or null when it returned -1 (which must leave
// OUT as it was).
template <typename Lookup>
const char *looked_up(Lookup lookup, char (&out)[32]) {
    std::strcpy(out, UNTOUCHED);
    int rc = lookup(out);
    // The result points into the caller's buffer, so the next lookup with the same buffer
    // overwrites it. Compare it first, or give each lookup its own buffer. A return value other
    // than 0 or -1 is reported as a failure and also gives null.
    if (rc == 0)
        return out;
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(out, UNTOUCHED);
    return nullptr;
}

TEST(BoardTable, HoldsExactlyTheFiveRows) {
    // Row i is compared with row i of CFG_ELEMENTS, so the order of the rows counts as well as
    // their contents. The same name can sit in different columns: "ra0" is the 2.4 GHz interface
    // of the MT7620 but the 5 GHz one of the MT7621.
    const board_cfg_entry want[] = {
        {"MT7620", "eth0.1", "eth0.2", "ra0", "rai0", "ra1", "ra2", "apcli0", "apclii0"},
        {"MT7628", "eth0.1", "eth0.2", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"MT7688", "eth0.1", "eth0.2", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"MT7621", "eth0", "eth1", "rax0", "ra0", "rax1", "rax2", "apclix0", "apcli0"},
        {"MT7623", "eth0", "eth1", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // The loop below goes no further than FWCONF_BOARD_ROWS, so these two checks are what catches
    // an added or dropped row. They stop the build instead of failing at run time.
    static_assert(sizeof CFG_ELEMENTS / sizeof *CFG_ELEMENTS == FWCONF_BOARD_ROWS);
    static_assert(sizeof want / sizeof *want == FWCONF_BOARD_ROWS);
    for (int i = 0; i < FWCONF_BOARD_ROWS; ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i);
        const board_cfg_entry &got = CFG_ELEMENTS[i], &w = want[i];
        // EXPECT_STREQ takes two null pointers as equal and null as different from "", so a column
        // without a name must hold null, not an empty text.
        EXPECT_STREQ(got.board_prefix, w.board_prefix);
        EXPECT_STREQ(got.lan_ifname, w.lan_ifname);
        EXPECT_STREQ(got.wan_ifname, w.wan_ifname);
        EXPECT_STREQ(got.wifi_2g_ifname, w.wifi_2g_ifname);
        EXPECT_STREQ(got.wifi_5g_ifname, w.wifi_5g_ifname);
        EXPECT_STREQ(got.guest_ifname, w.guest_ifname);
        EXPECT_STREQ(got.sharewifi_ifname, w.sharewifi_ifname);
        EXPECT_STREQ(got.wisp_2g_ifname, w.wisp_2g_ifname);
        EXPECT_STREQ(got.wisp_5g_ifname, w.wisp_5g_ifname);
    }
}

// Null expectations mean -1 with OUT untouched: an unknown board, or a known
// one whose row holds no name for the selection.
TEST(BoardLookup, PicksTheRowByTheFirstLinesPrefix) {
    // A first line of 2006 characters must still match by its start. The other text has 1500
    // characters before its newline and a known board on its second line, so a reader that took
    // later text for the first line would wrongly find MT7620.
    const std::string long_mt7621 = "MT7621" + std::string(2000, 'x') + "\n";
    const std::string long_other = std::string(1500, 'M') + "\nMT7620\n";
    // The index into wifi and wisp is the kind number passed to the lookup. An empty initializer
    // leaves the pointers null, which means that the lookup is to fail for each kind.
    struct Case {
        const char *board;
        const char *wan;
        const char *wifi[4];
        const char *wisp[2];
    };
    // The table's prefix has to be found whole at the start of the board text: "MT7621xyz" picks
    // the MT7621 row, while "MT762" is too short to pick one. Case and leading blanks count, and
    // an empty first line ends the search even if a good name follows.
    const Case cases[] = {
        {"MT7620\n", "eth0.2", {"ra0", "rai0", "ra1", "ra2"}, {"apcli0", "apclii0"}},
        {"MT7620", "eth0.2", {"ra0", "rai0", "ra1", "ra2"}, {"apcli0", "apclii0"}},
        {"MT7621xyz\n", "eth1", {"rax0", "ra0", "rax1", "rax2"}, {"apclix0", "apcli0"}},
        {"MT7621-abc\nMT7620\n", "eth1", {"rax0", "ra0", "rax1", "rax2"}, {"apclix0", "apcli0"}},
        {long_mt7621.c_str(), "eth1", {"rax0", "ra0", "rax1", "rax2"}, {"apclix0", "apcli0"}},
        {"MT7628AN\n", "eth0.2", {}, {}},
        {"MT7688\n", "eth0.2", {}, {}},
        {"MT7623\n", "eth1", {}, {}},
        {"mt7620\n", nullptr, {}, {}},
        {" MT7620\n", nullptr, {}, {}},
        {"MT762\n", nullptr, {}, {}},
        {"\nMT7620\n", nullptr, {}, {}},
        {long_other.c_str(), nullptr, {}, {}},
        {"", nullptr, {}, {}},
        {nullptr, nullptr, {}, {}},
    };
    char out[32];
    for (const Case &c : cases) {
        // Only the first 20 characters of the board text go into the trace, which keeps the long
        // boards readable in a failure message.
        SCOPED_TRACE(testing::Message() << "board file "
                                        << (c.board ? std::string(c.board, 0, 20) : "(missing)"));
        set_board(c.board);
        EXPECT_STREQ(looked_up(get_default_wan_value_by_board, out), c.wan);
        // Kinds 0 to 3 stand for the 2.4 GHz, 5 GHz, guest and sharewifi columns in that order; on
        // the MT7620, kind 2 gives "ra1".
        for (int kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE(testing::Message() << "wireless kind " << kind);
            auto lookup = [kind](char *o) {
                return get_default_wireless_ifname_value_by_board(kind, o);
            };
            EXPECT_STREQ(looked_up(lookup, out), c.wifi[kind]);
        }
        // Kind 0 is the 2.4 GHz client column and kind 1 the 5 GHz one, so on the MT7621 they give
        // "apclix0" and "apcli0".
        for (int kind = 0; kind < 2; ++kind) {
            SCOPED_TRACE(testing::Message() << "client kind " << kind);
            auto lookup = [kind](char *o) { return get_default_wisp_ifname_value_by_board(kind, o); };
            EXPECT_STREQ(looked_up(lookup, out), c.wisp[kind]);
        }
    }
}

// The board is a known one with every column filled, so a failure here can come only from the
// kind. The values tried are one below the range, the first one past it (4 or 2) and one further
// out.
TEST(BoardLookup, KindOutsideTheColumns_CopiesNothingAndFails) {
    set_board("MT7620\n");
    char out[32];
    for (int kind : {-1, 4, 7}) {
        SCOPED_TRACE(kind);
        auto lookup = [kind](char *o) { return get_default_wireless_ifname_value_by_board(kind, o); };
        EXPECT_EQ(looked_up(lookup, out), nullptr);
    }
    for (int kind : {-1, 2, 7}) {
        SCOPED_TRACE(kind);
        auto lookup = [kind](char *o) { return get_default_wisp_ifname_value_by_board(kind, o); };
        EXPECT_EQ(looked_up(lookup, out), nullptr);
    }
}

// A known board and valid kinds leave the null pointer as the only reason to fail.
TEST(BoardLookup, NullOut_Fails) {
    set_board("MT7620\n");
    EXPECT_EQ(get_default_wan_value_by_board(nullptr), -1);
    EXPECT_EQ(get_default_wireless_ifname_value_by_board(0, nullptr), -1);
    EXPECT_EQ(get_default_wisp_ifname_value_by_board(0, nullptr), -1);
}

// Something other than a regular file at the board file's path (a FIFO
// with no writer, a directory) gives -1 at once: every call that reads the
// board name runs in a child that is killed when it hangs. A symlink there
// (to /dev/zero, say) counts as no file at all, as below.
TEST(BoardLookup, BoardFileNotARegularFile_FailsWithoutBlocking) {
    ::mkdir("/tmp/sysinfo", 0755);
    // On the MT7620, "Guest" means ra1, and this package has such an interface with an ssid. The
    // two wireless calls therefore cannot owe their -1 to a missing package or section.
    fwconf_test::write_file("/etc/config/wireless",
                            "config wifi-iface\n\toption ifname 'ra1'\n\toption ssid 'G'\n");
    // The order matters: the child below tests the index, and expects EIO from the first three
    // calls but only -1 from the last two.
    const std::function<int()> calls[] = {
        [] { char out[32]; return get_default_wan_value_by_board(out); },
        [] { char out[32]; return get_default_wireless_ifname_value_by_board_n(2, out, 32); },
        [] { char out[32]; return get_default_wisp_ifname_value_by_board(0, out); },
        [] { char out[32]; return get_uci_wifi_iface_config("Guest", "ssid", out); },
        [] { return set_uci_wifi_iface_config("Guest", "ssid", "x"); },
    };
    // A fatal assertion returns from the function that holds it, so these lambdas must return
    // void.
    const std::function<void()> plants[] = {
        [] { ASSERT_EQ(::mkfifo(BOARD_FILE, 0644), 0); },
        [] { ASSERT_EQ(::mkdir(BOARD_FILE, 0755), 0); },
    };
    for (const auto &plant : plants) {
        for (size_t i = 0; i < std::size(calls); ++i) {
            SCOPED_TRACE(testing::Message() << "call " << i);
            ::unlink(BOARD_FILE);
            ::rmdir(BOARD_FILE);
            // Each call gets a freshly planted entry. Both removals come first because unlink
            // takes away a FIFO and rmdir a directory; the one that does not fit simply fails.
            // With an old entry left in place, mkfifo or mkdir would fail with EEXIST.
            plant();
            // Opening a FIFO for reading normally blocks until a writer comes. In a child, such a
            // hang costs one case and not the whole test program.
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // The alarm's default action kills the child after five seconds. The child leaves
            // through _exit, so it neither runs the parent's exit handlers nor flushes copied
            // output buffers a second time.
            if (pid == 0) {
                ::alarm(5);
                // Cleared so that an EIO seen afterwards must have been set by the call itself.
                errno = 0;
                const int rc = calls[i]();
                ::_exit(rc == -1 && (i > 2 || errno == EIO) ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // This check is the one that catches a hang. A child killed by SIGALRM has a wait
            // status of 14 on Linux, from which WEXITSTATUS takes 0, so the next check alone would
            // pass.
            EXPECT_TRUE(WIFEXITED(status)) << "hung or crashed: status " << status;
            EXPECT_EQ(WEXITSTATUS(status), 0) << "not -1 (board calls: with EIO)";
        }
    }
    ::unlink(BOARD_FILE);
    ::rmdir(BOARD_FILE);
    ::unlink("/etc/config/wireless");
}

// The board file counts only when neither it nor /tmp/sysinfo can have been
// planted by another user; otherwise every lookup answers as for a missing
// file. Each case starts from root's 0755 directory and 0644 "MT7620" file.
TEST(BoardLookup, FileOthersCouldPlant_CountsAsMissing) {
    // Serves as both the foreign owner and the second caller. The test itself has to run as uid 0,
    // since it gives files away and later switches back to 0.
    constexpr uid_t OTHER = 65534;
    struct Case {
        const char *name;
        std::function<void()> change;
        bool needs_other; // a second uid, which a sandbox may lack
        uid_t caller;     // the effective uid of the lookups
        bool read;
    };
    // Ownership is judged against the effective uid: files of OTHER are read when OTHER asks and
    // refused when root does. Modes 0664 and 0646 try the group's and the others' write bit
    // separately.
    const Case cases[] = {
        {"root's directory and file", [] {}, false, 0, true},
        {"the caller's directory and file",
         [] {
             ASSERT_EQ(::chown(BOARD_DIR, OTHER, OTHER), 0);
             ASSERT_EQ(::chown(BOARD_FILE, OTHER, OTHER), 0);
         },
         true, OTHER, true},
        {"file another user's", [] { ASSERT_EQ(::chown(BOARD_FILE, OTHER, OTHER), 0); },
         true, 0, false},
        {"directory another user's", [] { ASSERT_EQ(::chown(BOARD_DIR, OTHER, OTHER), 0); },
         true, 0, false},
        {"directory 0777", [] { ASSERT_EQ(::chmod(BOARD_DIR, 0777), 0); }, false, 0, false},
        {"directory 0775", [] { ASSERT_EQ(::chmod(BOARD_DIR, 0775), 0); }, false, 0, false},
        {"file 0664", [] { ASSERT_EQ(::chmod(BOARD_FILE, 0664), 0); }, false, 0, false},
        {"file 0646", [] { ASSERT_EQ(::chmod(BOARD_FILE, 0646), 0); }, false, 0, false},
        {"file a symlink to a good file",
         [] {
             // The link text is relative to the link's own directory, so it leads to the moved
             // file, whose owner and mode are still good. The link itself is the only reason for
             // refusal.
             ASSERT_EQ(::rename(BOARD_FILE, "/tmp/sysinfo/real"), 0);
             ASSERT_EQ(::symlink("real", BOARD_FILE), 0);
         },
         false, 0, false},
        {"directory a symlink to a good directory",
         [] {
             // Here "real" resolves within /tmp, to the untouched directory with its good file.
             ASSERT_EQ(::rename(BOARD_DIR, "/tmp/real"), 0);
             ASSERT_EQ(::symlink("real", BOARD_DIR), 0);
         },
         false, 0, false},
    };
    // As an ordinary user in a user namespace, there is no second uid.
    std::filesystem::create_directories(BOARD_DIR);
    // A trial chown shows whether a second uid exists. The changed owner does no harm, because
    // each case starts by removing the directory.
    const bool other_user = ::chown(BOARD_DIR, OTHER, OTHER) == 0;
    // The three results are compared only after all the lookups have run, so each needs its own
    // buffer.
    char wan_out[32], wifi_out[32], wisp_out[32];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a symlink without following it. After the case with a linked
        // directory, the real one is still in /tmp and needs the second call.
        std::filesystem::remove_all(BOARD_DIR);
        std::filesystem::remove_all("/tmp/real");
        ASSERT_EQ(::mkdir(BOARD_DIR, 0755), 0);
        ASSERT_EQ(::chmod(BOARD_DIR, 0755), 0); // whatever the umask
        fwconf_test::write_file(BOARD_FILE, "MT7620\n");
        ASSERT_EQ(::chmod(BOARD_FILE, 0644), 0);
        if (c.needs_other && !other_user) {
            // A printed line and continue, not GTEST_SKIP, which would leave the test and drop the
            // remaining cases.
            std::printf("not run here (no second uid in this sandbox): %s\n", c.name);
            continue;
        }
        c.change();
        // Only the effective uid changes, so the process keeps the right to return to 0 below.
        ASSERT_EQ(::seteuid(c.caller), 0);
        errno = 0;
        const char *wan = looked_up(get_default_wan_value_by_board, wan_out);
        // Saved at once, before the next lookup can overwrite it.
        const int wan_errno = errno;
        const char *wifi = looked_up(
            [](char *o) { return get_default_wireless_ifname_value_by_board(2, o); }, wifi_out);
        const char *wisp = looked_up(
            [](char *o) { return get_default_wisp_ifname_value_by_board(0, o); }, wisp_out);
        const int wisp_errno = errno;
        // Root comes back before the checks, since the next round's removals, chown and chmod need
        // it.
        ASSERT_EQ(::seteuid(0), 0);
        if (c.read) {
            EXPECT_STREQ(wan, "eth0.2");
            EXPECT_STREQ(wifi, "ra1");
            EXPECT_STREQ(wisp, "apcli0");
        } else {
            EXPECT_EQ(wan, nullptr);
            EXPECT_EQ(wifi, nullptr);
            EXPECT_EQ(wisp, nullptr);
            // A refused file gives ENOENT, like a missing one, whereas the FIFO and the directory
            // in the test above give EIO.
            EXPECT_EQ(wan_errno, ENOENT);
            EXPECT_EQ(wisp_errno, ENOENT);
        }
    }
    // The last case leaves BOARD_DIR as a symlink, so both names are cleared for the tests that
    // follow.
    std::filesystem::remove_all(BOARD_DIR);
    std::filesystem::remove_all("/tmp/real");
}

} // namespace

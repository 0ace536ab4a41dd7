// The fwconf tool: each command's standard output, standard error and exit
// status, run as shipped in the sandbox against fixture files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fwconf.h>
#include "harness.h"
#include "test_files.h"

extern "C" char **environ;

namespace {

using fwconf_test::read_file;
using fwconf_test::write_file;

// Root of the files the tests make. SetUp deletes the same directory through the literal
// "/tmp/cli", so a change here needs the same change there, or leftovers of one test reach the
// next.
const std::string WORK = "/tmp/cli";
constexpr const char *BOARD = "/tmp/sysinfo/board_name";
// The last component matters: the tool takes it as the package name, so these cases work on a
// package "network" outside /etc/config. WORK has to stay defined above, since both are
// dynamically initialized in order of definition.
const std::string FILE_PATH = WORK + "/network";
const std::string LONG_VALUE(1000, 'v'); // more than the tool's first buffer
// 64 characters in all, 32 letters and 32 zeros, so a get has to return a long value that ends in
// digits unchanged.
const std::string WPA_KEY = std::string(32, 'a') + std::string(32, '0');

// SetUp writes this text both to /etc/config/network and to FILE_PATH, so package and file
// commands start from equal content. With "lan" as its one interface, @interface[0] and
// @interface[-1] name the same section and @interface[1] none. An octal escape takes at most three
// digits, so "\001on" is the byte 0x01 followed by the text "on".
const std::string NETWORK = "config interface 'lan'\n"
                            "\toption proto 'static'\n"
                            "\tlist dns '1.1.1.1'\n"
                            "\tlist dns '8.8.8.8'\n"
                            "\toption ipaddr '192.168.1.1'\n"
                            "\toption key '" + WPA_KEY + "'\n"
                            "\toption long '" + LONG_VALUE + "'\n"
                            "\toption ctl '\001on'\n"
                            "\toption ctl2 '\002on'\n";

// The first wifi-iface has no name and can be reached by index, as 0 or -2; "main" is 1 or -1.
// With two such sections, indexes 2 and -3 are the first ones out of range on either side, which
// the cases use. The list ht_capab is there to be read as a whole and to be refused by a radio
// set.
const std::string WIRELESS = "config wifi-device 'radio1'\n"
                             "\toption band '5G'\n"
                             "\toption channel '36'\n"
                             "\tlist ht_capab 'SHORT-GI-20'\n"
                             "\tlist ht_capab 'SHORT-GI-40'\n"
                             "\n"
                             "config wifi-iface\n"
                             "\toption device 'radio1'\n"
                             "\toption ifname 'ra1'\n"
                             "\toption ssid 'Guest'\n"
                             "\n"
                             "config wifi-iface 'main'\n"
                             "\toption ifname 'ra0'\n"
                             "\toption ssid 'Home'\n";

// Prints a MAC for eth0, a long text for "long" and nothing otherwise.
const std::string ETH_MAC = "#!/bin/sh\n"
                            "case \"$2\" in\n"
                            "eth0) echo 00:11:22:33:44:55 ;;\n"
                            "long) printf '%03000d\\n' 7 ;;\n"
                            "esac\n";

// What one run left behind. status is the tool's exit code, 128 plus the signal number if a signal
// ended it (SIGSEGV, 11, gives 139), or -1 if no process could be started. 126 and 127 come from
// the child in run_cli before the tool runs, and the cases expect 0, 1 or 2, so a broken set-up
// does not pass for a result.
struct Ran {
    std::string out, err;
    int status;
};

// The second user for the permission cases. The same number serves as user and group, in run_cli's
// setresgid as well as in the chown calls of the setups.
constexpr uid_t NOBODY = 65534;

// Runs the tool with ARGS, INPUT on its standard input and its standard
// output to STDOUT_PATH; as the user UID when it is not -1.
Ran run_cli(const std::vector<std::string> &args, const std::string &input = "",
            const std::string &stdout_path = WORK + "/stdout", int uid = -1) {
    // The command line under construction: the optional emulator, the tool, then ARGS. It owns the
    // characters argv points to later.
    std::vector<std::string> words;
    if (const char *emulator = ::getenv("FWCONF_EMULATOR"))
        words.push_back(emulator);
    words.push_back(FWCONF_CLI);
    // Another user runs copies it can reach, the library found beside the
    // tool through LD_LIBRARY_PATH.
    std::string other_user_libs;
    // needs is a list of paths separated by ':'. For "a:b" the first turn finds the colon at 1 and
    // takes "a", the second starts at 2, finds no further colon, and std::min turns npos into the
    // size 3, which gives "b"; at becomes 4 and the loop ends. An empty list adds nothing.
    if (uid >= 0) {
        std::vector<std::string> files = {FWCONF_CLI};
        const std::string needs = FWCONF_CLI_NEEDS;
        for (size_t at = 0, end; at < needs.size(); at = end + 1) {
            end = std::min(needs.find(':', at), needs.size());
            files.push_back(needs.substr(at, end - at));
        }
        // At this point words holds just the program part of the command line, so the loop swaps
        // each of its directories for that of the copies and keeps the file name.
        other_user_libs = fwconf_test::reachable_copy("/tmp/cli-other-user", files);
        for (std::string &w : words)
            w = other_user_libs + "/" + std::filesystem::path(w).filename().string();
    }
    // Appended after the renaming above, so that paths among ARGS reach the tool as the case wrote
    // them.
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of words, so words must not grow or change from here
    // until execv. The closing nullptr is how execv finds the end of the array.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // Written even when INPUT is empty: the tool then reads end of file at once and cannot wait on
    // the terminal or pipe of the test run.
    write_file(WORK + "/stdin", input);
    const std::string in = WORK + "/stdin", err = WORK + "/stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened in the order of their targets, so the index in fds is the descriptor each one
        // becomes. This happens before the change of user below: the child opens the files with
        // the rights of the test and the tool inherits them open, even where the other user could
        // not open them.
        const int fds[] = {::open(in.c_str(), O_RDONLY),
                           ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666),
                           ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)};
        // A failure leaves through _exit, which runs no atexit handlers and flushes no stdio
        // buffers that the child copied from the test process; exit could print the test's pending
        // output twice.
        for (int fd = 0; fd < 3; ++fd)
            if (fds[fd] < 0 || ::dup2(fds[fd], fd) != fd)
                ::_exit(126);
        // The order counts: groups first, then the group id, then the user id, because after
        // giving up root the process may no longer change its groups. Real, effective and saved
        // ids are all set, so the tool cannot switch back. setenv comes after the fork and leaves
        // the environment of the test process as it was.
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                         ::setresuid(uid, uid, uid) != 0 ||
                         ::setenv("LD_LIBRARY_PATH", other_user_libs.c_str(), 1) != 0))
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Just the parent gets here, since the child ends in execv or _exit. The failure is recorded
    // without ending the test, and status -1 matches no expected value.
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return {"", "", -1};
    }
    // waitpid is repeated when a signal interrupts it. Returning early would read the output files
    // while the tool may still be writing them.
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // An unreadable file gives "?", which differs from the empty text of a tool that printed
    // nothing. out is read from WORK/stdout whatever STDOUT_PATH was, so a test that sends the
    // output elsewhere must not draw conclusions from out.
    return {read_file(WORK + "/stdout").value_or("?"), read_file(err).value_or("?"),
            WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus)};
}

class Cli : public testing::Test {
protected:
    // Also called from test bodies, between cases or runs, so it has to work on a directory tree
    // that earlier commands have changed. It makes no directories for its fixtures itself and
    // relies on write_file to create the missing ones.
    void SetUp() override {
        // /tmp/.uci is libuci's default place for changes not yet committed. A delta left there by
        // an earlier run could be merged into what the next command loads.
        for (const char *dir : {"/tmp/cli", "/tmp/.uci", "/tmp/sysinfo"})
            std::filesystem::remove_all(dir);
        // Empties /etc/config but keeps the directory itself. On a machine outside the sandbox
        // this would delete its real configuration.
        for (const auto &entry : std::filesystem::directory_iterator("/etc/config"))
            std::filesystem::remove_all(entry.path());
        write_file("/etc/config/network", NETWORK);
        write_file("/etc/config/wireless", WIRELESS);
        // The quote is opened and not closed. The text is 22 bytes long with its newline, and the
        // parse error the cases expect names byte 22.
        write_file("/etc/config/broken", "config interface 'lan\n");
        // The board commands and the iface kinds depend on this name: with it the cases expect
        // eth0.2 for wan and ra1 for wifi 2, and ra1 is the ifname of the Guest section in
        // WIRELESS.
        write_file("/tmp/sysinfo/board_name", "MT7620\n");
        write_file(FILE_PATH, NETWORK);
        write_file(WORK + "/md5/abc", "abc");
        write_file(WORK + "/md5/empty", "");
        // The C++ escape makes this the three-character name a\b. The md5 case expects its line to
        // begin with a backslash and the one in the name to be doubled, which is how md5sum marks
        // an escaped name.
        write_file(WORK + "/md5/a\\b", "abc");
        write_file(WORK + "/bin/eth_mac", ETH_MAC);
        // Without the execute bit the search through PATH would pass over the script, and the mac
        // cases would not get its output.
        ASSERT_EQ(::chmod((WORK + "/bin/eth_mac").c_str(), 0755), 0);
        // getenv gives a null pointer when PATH is not set, and a std::string must not be built
        // from one, hence the fallback text.
        const char *path = ::getenv("PATH");
        old_path_ = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (WORK + "/bin:/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    std::string old_path_;
};

// Stands for the usage text, as "fwconf help" prints it.
const std::string USAGE = "<usage>";
// The digest expected for the file holding "abc" and again for the same three bytes on standard
// input, where the name is shown as "-".
const std::string ABC_MD5 = "900150983cd24fb0d6963f7d28e17f72";
const std::string EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e";

// One command with everything it must produce, compared for exact equality. An err equal to USAGE
// stands for the whole help text and is replaced in the loop, so the table need not repeat it.
struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
    std::string input = "";
};

// One fixture serves the whole table, so each case sees what the earlier ones wrote: mtu is
// missing, then set to 1500, then read back. Inserting, moving or removing a case can change what
// later ones must expect. The loop uses EXPECT, so after one mismatch the remaining cases still
// run.
TEST_F(Cli, EveryCommand_OutputAndExitStatus) {
    const std::string f = FILE_PATH;
    // Ends in a slash, so the variable passed alone is itself the argument that must be reported
    // as a directory. The files named after it in that case must still be hashed, and the exit
    // status must be 1 all the same.
    const std::string md5 = WORK + "/md5/";
    // "network.lan.note=" has 17 characters, so this value makes a tuple of 417 and is accepted
    // under the limit of 511. The refused cases use 600 characters, which gives the 617 in their
    // message; for this option 494 characters are the most that fit.
    const std::string note(400, 'n'); // a tuple of more than 127 characters
    // Shared by set, radio set and iface set, which must refuse such a byte in the same words. The
    // case with "of\037f" spells its message out because its byte is 0x1f at offset 2.
    const std::string CONTROL_BYTE_0 = "value refused: byte 0x01 at offset 0 is a control "
                                       "character (below 0x20 a value takes tab, newline and "
                                       "carriage return only)";
    // In order: a write is followed by the reads that show its effect.
    const std::vector<Case> cases = {
        // Packages of /etc/config.
        {{"get", "network", "lan", "proto"}, "static\n", "", 0},
        {{"get", "network", "lan", "key"}, WPA_KEY + "\n", "", 0},
        {{"get", "network", "lan", "long"}, LONG_VALUE + "\n", "", 0},
        {{"get", "network", "lan", "mtu"}, "", "fwconf: get network.lan.mtu: no such option\n", 1},
        {{"get", "network", "wan", "proto"}, "", "fwconf: get network.wan.proto: no such section\n",
         1},
        {{"get", "nosuch", "lan", "proto"}, "",
         "fwconf: get nosuch.lan.proto: no such file /etc/config/nosuch\n", 1},
        {{"get", "broken", "lan", "proto"}, "",
         "fwconf: get broken.lan.proto: not parsable: broken: Parse error (EOF with unterminated "
         "') at line 1, byte 22\n",
         1},
        {{"get", "net.bak", "lan", "proto"}, "",
         "fwconf: get net.bak.lan.proto: 'net.bak' is no plain package name (letters, digits, "
         "'_' and '-' only)\n",
         1},
        // Sections by type and index, and lists.
        {{"get", "network", "@interface[0]", "proto"}, "static\n", "", 0},
        {{"get", "network", "@interface[-1]", "ipaddr"}, "192.168.1.1\n", "", 0},
        {{"get", "wireless", "@wifi-iface[0]", "ssid"}, "Guest\n", "", 0},
        {{"get", "wireless", "@wifi-iface[-1]", "ssid"}, "Home\n", "", 0},
        {{"get", "wireless", "@wifi-iface[2]", "ssid"}, "",
         "fwconf: get wireless.@wifi-iface[2].ssid: no such section\n", 1},
        {{"get", "wireless", "@wifi-iface[-3]", "ssid"}, "",
         "fwconf: get wireless.@wifi-iface[-3].ssid: no such section\n", 1},
        {{"get", "network", "@interface[99999999999999999999]", "proto"}, "",
         "fwconf: get network.@interface[99999999999999999999].proto: section index of "
         "'@interface[99999999999999999999]' is no number that fits an int\n",
         1},
        {{"get", "network", "lan", "dns"}, "1.1.1.1 8.8.8.8\n", "", 0},
        {{"set", "network", "lan", "dns", "9.9.9.9"}, "",
         "fwconf: set network.lan.dns: is a list of 2 items: not changed (a set writes single "
         "values)\n",
         1},
        {{"get", "network", "@interface[0]", "dns"}, "1.1.1.1 8.8.8.8\n", "", 0},
        // The wireless sets refuse a list option as set does.
        {{"radio", "set", "5G", "ht_capab", "HT40"}, "",
         "fwconf: radio set 5G.ht_capab: is a list of 2 items: not changed (a set writes "
         "single values)\n",
         1},
        {{"radio", "get", "5G", "ht_capab"}, "SHORT-GI-20 SHORT-GI-40\n", "", 0},
        {{"set", "wireless", "@wifi-iface[0]", "hidden", "1"}, "", "", 0},
        {{"get", "wireless", "@wifi-iface[0]", "hidden"}, "1\n", "", 0},
        {{"set", "wireless", "@wifi-iface[-1]", "ssid", "Home2"}, "", "", 0},
        {{"get", "wireless", "main", "ssid"}, "Home2\n", "", 0},
        {{"set", "wireless", "@wifi-iface[5]", "ssid", "x"}, "",
         "fwconf: set wireless.@wifi-iface[5].ssid: no such section\n", 1},
        {{"set", "network", "lan", "note", std::string(600, 'n')}, "",
         "fwconf: set network.lan.note: too long: PACKAGE.SECTION.OPTION=VALUE has 617 "
         "characters, at most 511\n",
         1},
        {{"get", "network", "lan"}, "interface\n", "", 0},
        {{"get", "network", "lan", "proto", "x"}, "", USAGE, 2},
        {{"set", "network", "lan", "mtu", "1500"}, "", "", 0},
        {{"get", "network", "lan", "mtu"}, "1500\n", "", 0},
        {{"set", "network", "lan", "note", note}, "", "", 0},
        {{"get", "network", "lan", "note"}, note + "\n", "", 0},
        {{"set", "network", "wan", "mtu", "1"}, "",
         "fwconf: set network.wan.mtu: no such section\n", 1},
        {{"set", "nosuch", "lan", "mtu", "1"}, "",
         "fwconf: set nosuch.lan.mtu: no such file /etc/config/nosuch\n", 1},
        {{"set", "network", "lan", "mtu"}, "", USAGE, 2},
        {{"set", "network", "lan", "mtu", "1500", "extra"}, "", USAGE, 2},
        // A value may begin with a control byte, as the file holds it; a
        // set refuses one (libuci's rule) and says so.
        {{"get", "network", "lan", "ctl"}, "\001on\n", "", 0},
        {{"get", "network", "lan", "ctl2"}, "\002on\n", "", 0},
        {{"set", "network", "lan", "ctl", "\001off"}, "",
         "fwconf: set network.lan.ctl: " + CONTROL_BYTE_0 + "\n", 1},
        {{"set", "network", "lan", "ctl", "o\tf\nf\r"}, "", "", 0},
        {{"get", "network", "lan", "ctl"}, "o\tf\nf\r\n", "", 0},

        // Files by path; the package is the last component.
        {{"file", "get", f, "lan", "ipaddr"}, "192.168.1.1\n", "", 0},
        {{"file", "get", f, "lan", "long"}, LONG_VALUE + "\n", "", 0},
        {{"file", "get", f, "lan", "mtu"}, "", "fwconf: file get " + f + " lan.mtu: no such option\n",
         1},
        {{"file", "get", WORK + "/nosuch", "lan", "proto"}, "",
         "fwconf: file get " + WORK + "/nosuch lan.proto: no such file " + WORK + "/nosuch\n", 1},
        {{"file", "set", WORK + "/nosuch", "lan", "proto", "x"}, "",
         "fwconf: file set " + WORK + "/nosuch lan.proto: no such file " + WORK + "/nosuch\n", 1},
        {{"file", "get", f + ".bak", "lan", "proto"}, "",
         "fwconf: file get " + f + ".bak lan.proto: file name 'network.bak' is no plain package "
         "name (letters, digits, '_' and '-' only)\n",
         1},
        {{"file", "set", f + ".bak", "lan", "proto", "x"}, "",
         "fwconf: file set " + f + ".bak lan.proto: file name 'network.bak' is no plain package "
         "name (letters, digits, '_' and '-' only)\n",
         1},
        {{"file", "get", f, "@interface[-1]", "dns"}, "1.1.1.1 8.8.8.8\n", "", 0},
        {{"file", "set", f, "lan", "dns", "x"}, "",
         "fwconf: file set " + f + " lan.dns: is a list of 2 items: not changed (a set writes "
         "single values)\n",
         1},
        {{"file", "set", f, "@interface[0]", "mtu", "1300"}, "", "", 0},
        {{"file", "get", f, "@interface[0]", "mtu"}, "1300\n", "", 0},
        {{"file", "get", f, "lan", "mtu"}, "1300\n", "", 0},
        {{"file", "get", f, "@interface[1]", "mtu"}, "",
         "fwconf: file get " + f + " @interface[1].mtu: no such section\n", 1},
        {{"file", "set", f, "lan", "mtu", "1400"}, "", "", 0},
        {{"file", "get", f, "lan", "mtu"}, "1400\n", "", 0},
        {{"file", "set", f, "lan", "note", note}, "", "", 0},
        {{"file", "get", f, "lan", "note"}, note + "\n", "", 0},
        {{"file", "set", f, "lan", "note", std::string(600, 'n')}, "",
         "fwconf: file set " + f + " lan.note: too long: PACKAGE.SECTION.OPTION=VALUE has 617 "
         "characters, at most 511\n",
         1},
        {{"file", "del", f, "@interface[-1]", "mtu"}, "", "", 0},
        {{"file", "get", f, "lan", "mtu"}, "", "fwconf: file get " + f + " lan.mtu: no such option\n",
         1},
        {{"file", "section", f, "interface", "wan"}, "", "", 0},
        {{"file", "set", f, "wan", "proto", "dhcp"}, "", "", 0},
        {{"file", "get", f, "wan", "proto"}, "dhcp\n", "", 0},
        {{"file", "get", f, "lan", "ctl"}, "\001on\n", "", 0},
        {{"file", "get", f, "lan", "ctl2"}, "\002on\n", "", 0},
        {{"file", "set", f, "lan", "ctl", "of\037f"}, "",
         "fwconf: file set " + f + " lan.ctl: value refused: byte 0x1f at offset 2 is a "
         "control character (below 0x20 a value takes tab, newline and carriage return "
         "only)\n",
         1},
        {{"file", "get", f, "lan", "ctl"}, "\001on\n", "", 0},
        {{"file", "set", f, "lan", "mtu", "1", "extra"}, "", USAGE, 2},
        {{"file", "get", f, "lan"}, "interface\n", "", 0},
        {{"file", "get", f}, "", USAGE, 2},
        {{"file", "copy", f}, "", USAGE, 2},

        // Radios by band, interfaces by kind, the board table.
        {{"radio", "get", "5G", "channel"}, "36\n", "", 0},
        {{"radio", "get", "6G", "channel"}, "", "fwconf: radio get 6G.channel: no radio of that band holds the option\n", 1},
        {{"radio", "set", "5G", "channel", "149"}, "", "", 0},
        {{"radio", "get", "5G", "channel"}, "149\n", "", 0},
        {{"radio", "set", "5G", "channel", "\001"}, "",
         "fwconf: radio set 5G.channel: " + CONTROL_BYTE_0 + "\n", 1},
        {{"iface", "set", "Guest", "ssid", "\001x"}, "",
         "fwconf: iface set Guest.ssid: " + CONTROL_BYTE_0 + "\n", 1},
        {{"iface", "get", "Guest", "ssid"}, "Guest\n", "", 0},
        {{"iface", "get", "guest", "ssid"}, "",
         "fwconf: iface get guest.ssid: KIND begins with none of 2.4G, 5G, Guest and sharewifi\n",
         1},
        {{"iface", "set", "Guest", "ssid", "Visitors"}, "", "", 0},
        {{"iface", "get", "Guest-5G", "ssid"}, "Visitors\n", "", 0},
        {{"iface", "get", "5G", "ssid"}, "",
         "fwconf: iface get 5G.ssid: no interface of the board for KIND holds the option\n", 1},
        {{"board", "wan"}, "eth0.2\n", "", 0},
        {{"board", "wifi", "2"}, "ra1\n", "", 0},
        {{"board", "wisp", "1"}, "apclii0\n", "", 0},
        {{"board", "wifi", "4"}, "", "fwconf: board wifi 4: no such kind (wifi: 0 to 3)\n", 1},
        {{"board", "wisp", "-1"}, "", "fwconf: board wisp -1: no such kind (wisp: 0 or 1)\n", 1},
        {{"board", "wifi", "guest"}, "", USAGE, 2},
        {{"board", "wifi", ""}, "", USAGE, 2},
        {{"board", "wisp", ""}, "", USAGE, 2},
        {{"board", "wisp"}, "", USAGE, 2},

        // Utilities.
        {{"mac", "eth0"}, "00:11:22:33:44:55\n", "", 0},
        {{"mac", "long"}, std::string(2999, '0') + "7\n", "", 0},
        {{"mac", "eth1"}, "", "fwconf: mac eth1: no address: eth_mac printed nothing\n", 1},
        {{"vercmp", "1.0", "1.0a"}, "-1\n", "", 0},
        {{"vercmp", "1.0a", "1.0"}, "1\n", "", 0},
        {{"vercmp", "r10", "r10"}, "0\n", "", 0},
        {{"vercmp", "1.0"}, "", USAGE, 2},
        {{"md5", md5 + "abc", md5 + "empty"},
         ABC_MD5 + "  " + md5 + "abc\n" + EMPTY_MD5 + "  " + md5 + "empty\n", "", 0},
        {{"md5", md5 + "abc", md5 + "missing", md5, md5 + "empty"},
         ABC_MD5 + "  " + md5 + "abc\n" + EMPTY_MD5 + "  " + md5 + "empty\n",
         "fwconf: md5 " + md5 + "missing: no such file\nfwconf: md5 " + md5 +
             ": is a directory\n",
         1},
        {{"md5", md5 + "a\\b"}, "\\" + ABC_MD5 + "  " + md5 + "a\\\\b\n", "", 0},
        {{"md5", "-"}, ABC_MD5 + "  -\n", "", 0, "abc"},
        {{"md5"}, "", USAGE, 2},
        {{"version"}, FWCONF_VERSION "\n", "", 0},
        {{"-V"}, FWCONF_VERSION "\n", "", 0},
        {{"--version"}, FWCONF_VERSION "\n", "", 0},
        {{"-v"}, "", USAGE, 2},
        {{"--help", "get"}, "", USAGE, 2},
        {{"version", "1"}, "", USAGE, 2},
        {{"help", "me"}, "", USAGE, 2},
        {{}, "", USAGE, 2},
        {{"frobnicate"}, "", USAGE, 2},
    };

    // Run before the table because its output takes the place of USAGE. The same text is expected
    // in two ways: on standard output with status 0 when asked for, and on standard error with
    // status 2 after a wrong command line. ASSERT stops the test here, as a bad help text would
    // make every usage case fail as well.
    const Ran help = run_cli({"help"});
    ASSERT_EQ(help.status, 0);
    ASSERT_EQ(help.err, "");
    // rfind with position 0 can match at the very start and nowhere else, so this asks whether the
    // text begins with the words, without searching the rest.
    ASSERT_EQ(help.out.rfind("usage: fwconf ", 0), 0u) << help.out;
    // The help states the exit codes and the limits.
    for (const char *text : {"Exit status: 0", "511 characters", "@TYPE[INDEX]", "list"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    for (const char *flag : {"-h", "--help"}) {
        const Ran r = run_cli({flag});
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.out, help.out) << flag;
        EXPECT_EQ(r.err, "") << flag;
    }

    // Goes through the table in order, each command a new process. What passes from one case to
    // the next is therefore the state of the files alone.
    for (const Case &c : cases) {
        std::string shown;
        // Arguments over 40 characters are cut in the trace, so that a failing case with a value
        // of 400 or 600 characters stays readable. The command itself gets them whole.
        for (const std::string &a : c.args)
            shown += " " + (a.size() > 40 ? a.substr(0, 40) + "..." : a);
        SCOPED_TRACE("fwconf" + shown);
        const Ran r = run_cli(c.args, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // The comparison is with the marker as a whole; a message that merely contains it would be
        // left as it is.
        const std::string want_err = c.err == USAGE ? help.out : c.err;
        EXPECT_EQ(r.err, want_err);
    }
}

// A script must not take a value cut short by a full disk for the value.
TEST_F(Cli, OutputThatCannotBeWritten_ExitsOne) {
    // On /dev/full a write fails with ENOSPC. Output this short may sit in a buffer until the tool
    // flushes it, so the tool has to check the flush too and not just the print. out is not
    // checked, because run_cli reads it from a file this run does not write.
    const Ran r = run_cli({"get", "network", "lan", "key"}, "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fwconf: get: write error: No space left on device\n");
}

// What the file system says is the cause a failure names: permission,
// read-only file system, a missing or unreadable board file.
TEST_F(Cli, Failures_NameTheirCause) {
    const std::string ro = WORK + "/ro", user = WORK + "/user";
    // Hides the Case of the enclosing namespace. It has no out or status, since each of these
    // commands must print nothing on standard output and exit with 1. The setup is stored as a
    // function and runs in the loop, right before its command; run while the table is built, its
    // work would be wiped by the next SetUp.
    struct Case {
        const char *name;
        std::function<void()> setup;
        std::vector<std::string> args;
        std::string err;
        int uid = -1;
        bool chowns = false; // the setup gives a file to another uid
    };
    // Wraps make so that the board file SetUp wrote is gone first; mkfifo would fail with EEXIST
    // on an existing path. The inner lambda captures make by value, because the parameter refers
    // to a temporary that no longer exists when the loop calls the setup. An empty make leaves the
    // board file missing.
    const auto plant_board = [](const std::function<void()> &make) {
        return [make] {
            std::filesystem::remove(BOARD);
            make();
        };
    };
    // The FIFO cases have no writer, and a plain blocking open for reading would wait for one, so
    // the tool has to find out the file type without hanging. The setups capturing by reference
    // use ro and user, which live until the end of the test.
    const std::vector<Case> cases = {
        {"unreadable package", [] { ::chmod("/etc/config/network", 0600); },
         {"get", "network", "lan", "proto"},
         "fwconf: get network.lan.proto: permission denied: /etc/config/network cannot be read\n",
         NOBODY},
        {"package not writable", [] {}, {"set", "network", "lan", "proto", "dhcp"},
         "fwconf: set network.lan.proto: permission denied: /etc/config/network cannot be "
         "written\n",
         NOBODY},
        {"directory not writable",
         [&] {
             write_file(user + "/network", NETWORK);
             // The file now belongs to the user who runs the command, while the directory stays
             // with the user running the tests. The file alone would allow the write, so the
             // refusal has to come from the directory, where a new file is needed.
             ASSERT_EQ(::chown((user + "/network").c_str(), NOBODY, NOBODY), 0);
         },
         {"file", "set", user + "/network", "lan", "proto", "dhcp"},
         "fwconf: file set " + user + "/network lan.proto: permission denied: no new file can "
         "be made in " + user + "\n",
         NOBODY},
        {"read-only file system",
         [&] {
             std::filesystem::create_directories(ro);
             // A file system of its own, so that it can be made read-only without touching the
             // rest of WORK. The file has to be written between the two mounts, as the second one
             // forbids it. If an ASSERT in a setup fails, it leaves just that lambda; the command
             // still runs and the test is marked as failed.
             ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=64k"), 0);
             write_file(ro + "/network", NETWORK);
             ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
         },
         {"file", "set", ro + "/network", "lan", "proto", "dhcp"},
         "fwconf: file set " + ro + "/network lan.proto: read-only file system: " + ro +
             "/network cannot be written\n"},
        {"root's write into another user's directory",
         [&] {
             write_file(user + "/network", NETWORK);
             // The reverse of the case above: here the directory changes hands and the command
             // runs without a change of user. chowns is set because giving the directory away
             // needs a second uid, even though uid stays -1.
             ASSERT_EQ(::chown(user.c_str(), NOBODY, NOBODY), 0);
         },
         {"file", "set", user + "/network", "lan", "proto", "dhcp"},
         "fwconf: file set " + user + "/network lan.proto: refused: " + user +
             " may be written by a user other than root\n",
         -1, true},
        {"a directory", [] {}, {"file", "get", WORK + "/md5", "lan", "proto"},
         "fwconf: file get " + WORK + "/md5 lan.proto: " + WORK + "/md5 is a directory\n"},
        {"no board file", plant_board([] {}), {"board", "wan"},
         "fwconf: board wan: no board file /tmp/sysinfo/board_name\n"},
        {"board file a FIFO", plant_board([] { ASSERT_EQ(::mkfifo(BOARD, 0644), 0); }),
         {"board", "wifi", "0"},
         "fwconf: board wifi 0: board file /tmp/sysinfo/board_name is no regular file\n"},
        {"board file a FIFO, iface", plant_board([] { ASSERT_EQ(::mkfifo(BOARD, 0644), 0); }),
         {"iface", "get", "Guest", "ssid"},
         "fwconf: iface get Guest.ssid: board file /tmp/sysinfo/board_name is no regular file\n"},
        {"board not in the table", [] { write_file(BOARD, "X1\n"); }, {"board", "wan"},
         "fwconf: board wan: the board has no such interface, or is not in the table\n"},
    };
    // As an ordinary user in a user namespace, there is no second uid.
    const pid_t probe = ::fork();
    // Tried in a child, since a change of all three user ids cannot be undone and the rest of the
    // test still needs its own rights.
    if (probe == 0)
        ::_exit(::setresuid(NOBODY, NOBODY, NOBODY) == 0 ? 0 : 1);
    int probed = 0;
    ::waitpid(probe, &probed, 0);
    // Anything but a normal exit with 0 counts as having no second user, a child ended by a signal
    // included.
    const bool other_user = WIFEXITED(probed) && WEXITSTATUS(probed) == 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Such cases are left out with a printed note and do not fail the test, so a pass here
        // does not prove that the permission cases ran.
        if ((c.uid >= 0 || c.chowns) && !other_user) {
            std::printf("not run here (no second uid in this sandbox): %s\n", c.name);
            continue;
        }
        // Fresh files for each case, so that a changed mode, owner or board file does not reach
        // the next one. The unmount at the end of each turn belongs to this: remove_all could not
        // delete anything inside the read-only tmpfs. In the cases that mount nothing the unmount
        // fails and its result is ignored.
        SetUp();
        c.setup();
        const Ran r = run_cli(c.args, "", WORK + "/stdout", c.uid);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        ::umount2(ro.c_str(), MNT_DETACH);
    }
}

// The commands a script runs with uci, in fwconf's words: sections added
// and deleted, list items added and removed, show and export as uci prints
// them, a section's type, and -c DIR for another directory.
TEST_F(Cli, ScriptCommands_AsUciDoes) {
    // Written in exactly the layout export prints, so it serves as input and, inside EXPORTED, as
    // expected output. The sequence '\'' closes the quotes, adds a quoted apostrophe and opens
    // them again; the second list item is therefore "it's two". The rule has no name and is
    // reached as @rule[0].
    const std::string FW = "config zone 'lan'\n"
                           "\tlist network 'lan'\n"
                           "\tlist network 'it'\\''s two'\n"
                           "\toption name 'x y'\n"
                           "\n"
                           "config rule\n"
                           "\toption src 'lan'\n";
    // The same package exists in /etc/config and in dir. The commands without -c change the first
    // copy, and the later -c cases still expect the full SHOWN and EXPORTED, which proves that dir
    // was left alone.
    const std::string dir = WORK + "/conf", f = dir + "/fw";
    write_file("/etc/config/fw", FW);
    write_file(f, FW);
    write_file(dir + "/b", "config t 'a'\n");
    // Lies beside b to show that show and export of a whole directory pass over names with a dot;
    // its content "bak" must not turn up.
    write_file(dir + "/b.bak", "config t 'bak'\n");
    // One file for each rule on listing a directory: ok and x+y are exported, broken is reported
    // and skipped, while .hidden, a.b and the directory sub are passed over without a message. sub
    // holds nothing but a hidden file, so it doubles as the directory without packages.
    const std::string listed = WORK + "/listed";
    write_file(listed + "/ok", "config t 'a'\n");
    write_file(listed + "/x+y", "config t 'b'\n");
    write_file(listed + "/broken", "config t 'd\n");
    write_file(listed + "/.hidden", "config t 'c'\n");
    write_file(listed + "/a.b", "config t 'e'\n");
    write_file(listed + "/sub/.hidden", "config t 'f'\n");
    const std::string radios = WORK + "/radios";
    std::string other = WIRELESS;
    // The replaced lengths, 4 and 7, include the quotes. If WIRELESS loses either text, find
    // returns npos and replace throws std::out_of_range. The new values tell the directories
    // apart: channel 44 can come just from radios, 36 from /etc/config, and after the set to 100
    // the latter must still read 36.
    other.replace(other.find("'36'"), 4, "'44'");
    other.replace(other.find("'Guest'"), 7, "'Lobby'");
    write_file(radios + "/wireless", other);
    // The starting state as show prints it, with a list on one line and the unnamed section under
    // its index. Asked for fw.@rule[0] directly, or with -X, the tool prints the stored name
    // cfg0292bd instead, so those cases spell out their own text.
    const std::string SHOWN = "fw.lan=zone\n"
                              "fw.lan.network='lan' 'it'\\''s two'\n"
                              "fw.lan.name='x y'\n"
                              "fw.@rule[0]=rule\n"
                              "fw.@rule[0].src='lan'\n";
    const std::string EXPORTED = "package fw\n\n" + FW + "\n";
    // Order matters here as well. add_list on the single value src turns "lan" into "lan wan";
    // del_list of an absent item succeeds and changes nothing; a second delete of the same option
    // or section fails. In dir, the rule deleted through -c must be missing when file show reads
    // the same file by its path.
    const std::vector<Case> cases = {
        {{"show", "fw"}, SHOWN, "", 0},
        {{"show", "fw.lan.network"}, "fw.lan.network='lan' 'it'\\''s two'\n", "", 0},
        {{"show", "fw.@rule[0]"}, "fw.cfg0292bd=rule\nfw.cfg0292bd.src='lan'\n", "", 0},
        {{"show", "fw.wan"}, "", "fwconf: show fw.wan: no such section\n", 1},
        {{"show", "fw.lan.mtu"}, "", "fwconf: show fw.lan.mtu: no such option\n", 1},
        {{"export", "fw"}, EXPORTED, "", 0},
        {{"get", "fw", "lan", "network"}, "lan 'it'\\''s two'\n", "", 0},
        {{"get", "fw", "lan", "name"}, "x y\n", "", 0},
        {{"get", "fw", "@rule[-1]"}, "rule\n", "", 0},
        {{"get", "fw", "nosuch"}, "", "fwconf: get fw.nosuch: no such section\n", 1},
        {{"add_list", "fw", "lan", "network", "wan"}, "", "", 0},
        {{"add_list", "fw", "@rule[0]", "src", "wan"}, "", "", 0},
        {{"get", "fw", "@rule[0]", "src"}, "lan wan\n", "", 0},
        {{"del_list", "fw", "lan", "network", "lan"}, "", "", 0},
        {{"del_list", "fw", "lan", "network", "absent"}, "", "", 0},
        {{"get", "fw", "lan", "network"}, "'it'\\''s two' wan\n", "", 0},
        {{"add_list", "fw", "wan", "network", "x"}, "",
         "fwconf: add_list fw.wan.network: no such section\n", 1},
        {{"delete", "fw", "lan", "name"}, "", "", 0},
        {{"delete", "fw", "lan", "name"}, "", "fwconf: delete fw.lan.name: no such option\n", 1},
        {{"delete", "fw", "@rule[0]"}, "", "", 0},
        {{"delete", "fw", "@rule[0]"}, "", "fwconf: delete fw.@rule[0]: no such section\n", 1},
        {{"show", "fw"}, "fw.lan=zone\nfw.lan.network='it'\\''s two' 'wan'\n", "", 0},
        {{"add", "fw", "bad type"}, "",
         "fwconf: add fw: type refused: it would not read back (empty, blank, ' \" \\ # ;)\n", 1},
        {{"add", "fw"}, "", USAGE, 2},
        {{"delete", "fw"}, "", USAGE, 2},
        // -c DIR: every package of the directory, plain names in byte order.
        {{"-c", dir, "show"}, "b.a=t\n" + SHOWN, "", 0},
        {{"-c", dir, "export"}, "package b\n\nconfig t 'a'\n\n" + EXPORTED, "", 0},
        // Every name uci lists, x+y too; one that does not parse is named and
        // skipped, and the status stays 0 as uci's. Hidden files, names with
        // '.' and directories are no packages; a directory with none fails.
        {{"-c", listed, "export"},
         "package ok\n\nconfig t 'a'\n\npackage x+y\n\nconfig t 'b'\n\n",
         "fwconf: export broken: not parsable: broken: Parse error (EOF with unterminated ') "
         "at line 1, byte 12\n",
         0},
        {{"-c", listed, "show"}, "ok.a=t\nx+y.b=t\n",
         "fwconf: show broken: not parsable: broken: Parse error (EOF with unterminated ') at "
         "line 1, byte 12\n",
         0},
        {{"-c", listed + "/sub", "export"}, "",
         "fwconf: export " + listed + "/sub: no package in the directory\n", 1},
        {{"-c", dir, "-X", "show", "fw.@rule[0].src"}, "fw.cfg0292bd.src='lan'\n", "", 0},
        {{"-c", dir, "show", "-X", "fw"},
         "fw.lan=zone\nfw.lan.network='lan' 'it'\\''s two'\nfw.lan.name='x y'\n"
         "fw.cfg0292bd=rule\nfw.cfg0292bd.src='lan'\n",
         "", 0},
        {{"-c", dir, "set", "fw", "lan", "network", "x"}, "",
         "fwconf: set fw.lan.network: is a list of 2 items: not changed (a set writes single "
         "values)\n",
         1},
        {{"-c", dir, "delete", "fw", "@rule[-1]"}, "", "", 0},
        {{"file", "show", f}, "fw.lan=zone\nfw.lan.network='lan' 'it'\\''s two'\nfw.lan.name='x y'\n",
         "", 0},
        {{"file", "add_list", f, "lan", "network", "guest"}, "", "", 0},
        {{"file", "del_list", f, "lan", "network", "lan"}, "", "", 0},
        {{"file", "delete", f, "lan", "name"}, "", "", 0},
        {{"file", "export", f},
         "package fw\n\nconfig zone 'lan'\n\tlist network 'it'\\''s two'\n\tlist network "
         "'guest'\n\n",
         "", 0},
        // -c DIR: radio and iface work on DIR/wireless, /etc/config's untouched.
        {{"-c", radios, "radio", "get", "5G", "channel"}, "44\n", "", 0},
        {{"-c", radios, "radio", "get", "5G", "ht_capab"}, "SHORT-GI-20 SHORT-GI-40\n", "", 0},
        {{"-c", radios, "radio", "set", "5G", "ht_capab", "HT40"}, "",
         "fwconf: radio set 5G.ht_capab: is a list of 2 items: not changed (a set writes "
         "single values)\n",
         1},
        {{"-c", radios, "radio", "set", "5G", "channel", "100"}, "", "", 0},
        {{"-c", radios, "iface", "set", "Guest", "ssid", "Lobby2"}, "", "", 0},
        {{"-c", radios, "iface", "get", "Guest", "ssid"}, "Lobby2\n", "", 0},
        {{"file", "get", radios + "/wireless", "radio1", "channel"}, "100\n", "", 0},
        {{"radio", "get", "5G", "channel"}, "36\n", "", 0},
        {{"iface", "get", "Guest", "ssid"}, "Guest\n", "", 0},
        {{"-c", radios, "iface", "get", "6G", "ssid"}, "",
         "fwconf: iface get 6G.ssid: KIND begins with none of 2.4G, 5G, Guest and sharewifi\n",
         1},
        {{"-c", dir, "radio", "get", "5G", "channel"}, "",
         "fwconf: radio get 5G.channel: no such file " + dir + "/wireless\n", 1},
        {{"-c", dir, "iface", "set", "Guest", "ssid", "x"}, "",
         "fwconf: iface set Guest.ssid: no such file " + dir + "/wireless\n", 1},
        {{"-c"}, "", USAGE, 2},
    };
    // Fetched for the usage cases below and searched for what a script author has to know about
    // committing and about these commands.
    const Ran help = run_cli({"help"});
    for (const char *text : {"committed at once", "/var/run/uci", "add_list", "export"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += " " + a;
        SCOPED_TRACE("fwconf" + shown);
        const Ran r = run_cli(c.args, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err == USAGE ? help.out : c.err);
    }
    // add prints the name the new section has; a later command takes it.
    for (const std::vector<std::string> &add :
         {std::vector<std::string>{"add", "fw", "forwarding"},
          std::vector<std::string>{"file", "add", f, "forwarding"}}) {
        // Runs after the table, once on the package in /etc/config and once on the file in dir.
        // Neither holds a forwarding section before, so the one just added is both the first and
        // the last of its type.
        const Ran r = run_cli(add);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out.rfind("cfg", 0), 0u) << r.out;
        // Drops the newline, as the name goes back to the tool as an argument.
        const std::string name = r.out.substr(0, r.out.size() - 1);
        const Ran type = add[0] == "file" ? run_cli({"file", "get", f, name})
                                          : run_cli({"get", "fw", name});
        EXPECT_EQ(type.out, "forwarding\n");
        // The index -1 must lead to the section just added, which shows that add appends it and
        // that a later process finds it in the file.
        const Ran last = add[0] == "file" ? run_cli({"file", "get", f, "@forwarding[-1]"})
                                          : run_cli({"get", "fw", "@forwarding[-1]"});
        EXPECT_EQ(last.out, "forwarding\n");
    }
}

// A batch of 20 lines on one package loads its file once: the checks are
// the library's, on the load its commit writes from.
TEST_F(Cli, BatchOf20Lines_LoadsThePackageOnce) {
    // Under the emulator strace would follow the emulator, whose own file accesses would mix with
    // those of the tool.
    if (::getenv("FWCONF_EMULATOR") || ::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "no strace here, or under the emulator";
    std::string lines;
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        lines += i % 4 == 0   ? "set network @interface[-1] opt" + n + " v" + n + "\n"
                 : i % 4 == 1 ? "add_list network lan dns 10.0.0." + n + "\n"
                 : i % 4 == 2 ? "set network lan opt" + n + " v" + n + "\n"
                              : "delete network lan opt" + std::to_string(i - 1) + "\n";
    }
    const std::string trace = WORK + "/trace";
    // First without strace, so that a batch that fails by itself is reported with its message and
    // is not taken for a tracing problem.
    const Ran r = run_cli({"batch"}, lines);
    ASSERT_EQ(r.status, 0) << r.err;
    // Puts the starting files back, so the traced run does the same work as the first. It also
    // deletes WORK, which is why the input file is written after it.
    SetUp();
    write_file(WORK + "/lines", lines);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open((WORK + "/lines").c_str(), O_RDONLY);
        if (in < 0 || ::dup2(in, 0) != 0)
            ::_exit(126);
        // The leak checker of a sanitized build cannot run under ptrace.
        const char *asan = ::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
        ::execl("/usr/bin/strace", "strace", "-f", "-qq", "-e", "trace=openat,open", "-o",
                trace.c_str(), FWCONF_CLI, "batch", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // strace exits with the status of the program it traced, so this covers the tool as well as
    // strace itself.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = read_file(trace).value_or("");
    // Counts paths whose last component is exactly network, in whatever directory. The closing
    // quote must follow the name and a slash or the opening quote must precede it, so
    // "/etc/config/network" counts, while a longer name that merely begins or ends with the word
    // does not.
    int opens = 0;
    for (size_t at = 0; (at = text.find("network\"", at)) != std::string::npos; ++at)
        if (at > 0 && (text[at - 1] == '/' || text[at - 1] == '"'))
            ++opens;
    EXPECT_EQ(opens, 1) << text;
    // Makes sure the single open belongs to a run that did its work: the item from the last
    // add_list line has to be in the file on disk.
    EXPECT_NE(read_file("/etc/config/network").value_or("").find("10.0.0.17"), std::string::npos);
}

} // namespace

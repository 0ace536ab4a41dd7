// The fwconf tool: each command's standard output, standard error and exit
// status, run as shipped in the sandbox against fixture files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fwconf.h>
#include "test_files.h"

extern "C" char **environ;

namespace {

using fwconf_test::read_file;
using fwconf_test::write_file;

const std::string WORK = "/tmp/cli";
const std::string FILE_PATH = WORK + "/network";
const std::string LONG_VALUE(1000, 'v'); // more than the tool's first buffer
const std::string WPA_KEY = std::string(32, 'a') + std::string(32, '0');

const std::string NETWORK = "config interface 'lan'\n"
                            "\toption proto 'static'\n"
                            "\toption ipaddr '192.168.1.1'\n"
                            "\toption key '" + WPA_KEY + "'\n"
                            "\toption long '" + LONG_VALUE + "'\n";

const std::string WIRELESS = "config wifi-device 'radio1'\n"
                             "\toption band '5G'\n"
                             "\toption channel '36'\n"
                             "\n"
                             "config wifi-iface\n"
                             "\toption device 'radio1'\n"
                             "\toption ifname 'ra1'\n"
                             "\toption ssid 'Guest'\n";

// Prints a MAC for eth0, a long text for "long" and nothing otherwise.
const std::string ETH_MAC = "#!/bin/sh\n"
                            "case \"$2\" in\n"
                            "eth0) echo 00:11:22:33:44:55 ;;\n"
                            "long) printf '%03000d\\n' 7 ;;\n"
                            "esac\n";

struct Ran {
    std::string out, err;
    int status;
};

// Runs the tool with ARGS, INPUT on its standard input and its standard
// output to STDOUT_PATH.
Ran run_cli(const std::vector<std::string> &args, const std::string &input = "",
            const std::string &stdout_path = WORK + "/stdout") {
    std::vector<std::string> words;
    if (const char *emulator = ::getenv("FWCONF_EMULATOR"))
        words.push_back(emulator);
    words.push_back(FWCONF_CLI);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    write_file(WORK + "/stdin", input);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (WORK + "/stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, (WORK + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return {"", "", -1};
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return {read_file(WORK + "/stdout").value_or("?"), read_file(WORK + "/stderr").value_or("?"),
            WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus)};
}

class Cli : public testing::Test {
protected:
    void SetUp() override {
        for (const char *dir : {"/tmp/cli", "/tmp/.uci", "/tmp/sysinfo"})
            std::filesystem::remove_all(dir);
        for (const auto &entry : std::filesystem::directory_iterator("/etc/config"))
            std::filesystem::remove_all(entry.path());
        write_file("/etc/config/network", NETWORK);
        write_file("/etc/config/wireless", WIRELESS);
        write_file("/etc/config/broken", "config interface 'lan\n");
        write_file("/tmp/sysinfo/board_name", "MT7620\n");
        write_file(FILE_PATH, NETWORK);
        write_file(WORK + "/md5/abc", "abc");
        write_file(WORK + "/md5/empty", "");
        write_file(WORK + "/md5/a\\b", "abc");
        write_file(WORK + "/bin/eth_mac", ETH_MAC);
        ASSERT_EQ(::chmod((WORK + "/bin/eth_mac").c_str(), 0755), 0);
        const char *path = ::getenv("PATH");
        old_path_ = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (WORK + "/bin:/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    std::string old_path_;
};

// Stands for the usage text, as "fwconf help" prints it.
const std::string USAGE = "<usage>";
const std::string ABC_MD5 = "900150983cd24fb0d6963f7d28e17f72";
const std::string EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e";

struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
    std::string input = "";
};

TEST_F(Cli, EveryCommand_OutputAndExitStatus) {
    const std::string f = FILE_PATH;
    const std::string md5 = WORK + "/md5/";
    const std::string note(400, 'n'); // a tuple of more than 127 characters
    // In order: a write is followed by the reads that show its effect.
    const std::vector<Case> cases = {
        // Packages of /etc/config.
        {{"get", "network", "lan", "proto"}, "static\n", "", 0},
        {{"get", "network", "lan", "key"}, WPA_KEY + "\n", "", 0},
        {{"get", "network", "lan", "long"}, LONG_VALUE + "\n", "", 0},
        {{"get", "network", "lan", "mtu"}, "", "fwconf: get network.lan.mtu: no such option\n", 1},
        {{"get", "network", "wan", "proto"}, "", "fwconf: get network.wan.proto: no such option\n",
         1},
        {{"get", "nosuch", "lan", "proto"}, "", "fwconf: get nosuch.lan.proto: no such option\n",
         1},
        {{"get", "broken", "lan", "proto"}, "",
         "fwconf: get broken.lan.proto: input/output error\n", 1},
        {{"get", "network", "lan"}, "", USAGE, 2},
        {{"set", "network", "lan", "mtu", "1500"}, "", "", 0},
        {{"get", "network", "lan", "mtu"}, "1500\n", "", 0},
        {{"set", "network", "lan", "note", note}, "", "", 0},
        {{"get", "network", "lan", "note"}, note + "\n", "", 0},
        {{"set", "network", "wan", "mtu", "1"}, "",
         "fwconf: set network.wan.mtu: no such package or section\n", 1},
        {{"set", "network", "lan", "mtu"}, "", USAGE, 2},

        // Files by path; the package is the last component.
        {{"file", "get", f, "lan", "ipaddr"}, "192.168.1.1\n", "", 0},
        {{"file", "get", f, "lan", "long"}, LONG_VALUE + "\n", "", 0},
        {{"file", "get", f, "lan", "mtu"}, "", "fwconf: file get " + f + " lan.mtu: no such option\n",
         1},
        {{"file", "get", WORK + "/nosuch", "lan", "proto"}, "",
         "fwconf: file get " + WORK + "/nosuch lan.proto: no such option\n", 1},
        {{"file", "set", f, "lan", "mtu", "1400"}, "", "", 0},
        {{"file", "get", f, "lan", "mtu"}, "1400\n", "", 0},
        {{"file", "set", f, "lan", "note", note}, "", "", 0},
        {{"file", "get", f, "lan", "note"}, note + "\n", "", 0},
        {{"file", "set", f, "lan", "note", std::string(600, 'n')}, "",
         "fwconf: file set " + f + " lan.note: invalid argument\n", 1},
        {{"file", "del", f, "lan", "mtu"}, "", "", 0},
        {{"file", "get", f, "lan", "mtu"}, "", "fwconf: file get " + f + " lan.mtu: no such option\n",
         1},
        {{"file", "section", f, "interface", "wan"}, "", "", 0},
        {{"file", "set", f, "wan", "proto", "dhcp"}, "", "", 0},
        {{"file", "get", f, "wan", "proto"}, "dhcp\n", "", 0},
        {{"file", "get", f, "lan"}, "", USAGE, 2},
        {{"file", "copy", f}, "", USAGE, 2},

        // Radios by band, interfaces by kind, the board table.
        {{"radio", "get", "5G", "channel"}, "36\n", "", 0},
        {{"radio", "get", "6G", "channel"}, "", "fwconf: radio get 6G.channel: no such option\n", 1},
        {{"radio", "set", "5G", "channel", "149"}, "", "", 0},
        {{"radio", "get", "5G", "channel"}, "149\n", "", 0},
        {{"iface", "get", "Guest", "ssid"}, "Guest\n", "", 0},
        {{"iface", "get", "guest", "ssid"}, "", "fwconf: iface get guest.ssid: invalid argument\n",
         1},
        {{"iface", "set", "Guest", "ssid", "Visitors"}, "", "", 0},
        {{"iface", "get", "Guest-5G", "ssid"}, "Visitors\n", "", 0},
        {{"board", "wan"}, "eth0.2\n", "", 0},
        {{"board", "wifi", "2"}, "ra1\n", "", 0},
        {{"board", "wisp", "1"}, "apclii0\n", "", 0},
        {{"board", "wifi", "4"}, "", "fwconf: board wifi 4: invalid argument\n", 1},
        {{"board", "wifi", "guest"}, "", USAGE, 2},
        {{"board", "wisp"}, "", USAGE, 2},

        // Utilities.
        {{"mac", "eth0"}, "00:11:22:33:44:55\n", "", 0},
        {{"mac", "long"}, std::string(2999, '0') + "7\n", "", 0},
        {{"mac", "eth1"}, "\n", "", 0}, // the tool printed nothing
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
        {{"version", "1"}, "", USAGE, 2},
        {{"help", "me"}, "", USAGE, 2},
        {{}, "", USAGE, 2},
        {{"frobnicate"}, "", USAGE, 2},
    };

    const Ran help = run_cli({"help"});
    ASSERT_EQ(help.status, 0);
    ASSERT_EQ(help.err, "");
    ASSERT_EQ(help.out.rfind("usage: fwconf ", 0), 0u) << help.out;

    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += " " + (a.size() > 40 ? a.substr(0, 40) + "..." : a);
        SCOPED_TRACE("fwconf" + shown);
        const Ran r = run_cli(c.args, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        const std::string want_err = c.err == USAGE ? help.out : c.err;
        EXPECT_EQ(r.err, want_err);
    }
}

// A script must not take a value cut short by a full disk for the value.
TEST_F(Cli, OutputThatCannotBeWritten_ExitsOne) {
    const Ran r = run_cli({"get", "network", "lan", "key"}, "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fwconf: get: write error: No space left on device\n");
}

} // namespace

// get_mac_addr: runs eth_mac found through PATH and hands back its output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fwconf.h>
#include "test_files.h"

namespace {

using fwconf_test::read_file;
using fwconf_test::write_file;

constexpr char SENTINEL = '#';

// Set when the tests run under a user-mode emulator (the cross builds): a
// program started from the test is then a host program unless it is run
// through the emulator named here.
const char *emulator() { return ::getenv("FWCONF_EMULATOR"); }

// A private bin directory put first on PATH, holding a stand-in eth_mac.
class MacAddr : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mac.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        bin_ = dir_ + "/bin";
        ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
        const char *path = ::getenv("PATH");
        old_path_ = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    void install_tool(const std::string &body, mode_t mode = 0755) {
        const std::string tool = bin_ + "/eth_mac";
        write_file(tool, "#!/bin/sh\n" + body);
        ASSERT_EQ(::chmod(tool.c_str(), mode), 0);
    }
    // A tool that prints the bytes of OUTPUT exactly.
    void install_printer(const std::string &output) {
        write_file(dir_ + "/output", output);
        install_tool("cat '" + dir_ + "/output'\n");
    }
    // Runs get_mac_addr into a buffer with room to spare, returning the text
    // and checking that nothing was written past it.
    std::string query(const char *name, int *result, size_t room = 1 << 20) {
        std::vector<char> out(room, SENTINEL);
        *result = get_mac_addr(name, out.data());
        if (*result != 0) {
            for (char c : out)
                if (c != SENTINEL) {
                    ADD_FAILURE() << "out changed on failure";
                    break;
                }
            return "";
        }
        return std::string(out.data());
    }

    std::string dir_, bin_, old_path_;
};

TEST_F(MacAddr, OneFinalNewlineRemoved_RestKept) {
    struct Case {
        std::string printed, want;
    };
    const std::string long_line(5000, 'x');
    std::string many_lines;
    for (int i = 0; i < 20000; ++i)
        many_lines += "line " + std::to_string(i) + "\n";
    const Case CASES[] = {
        {"00:11:22:33:44:55\n", "00:11:22:33:44:55"},
        {"00:11:22:33:44:55", "00:11:22:33:44:55"},
        {"aa:bb\r\n", "aa:bb\r"},
        {"first\nsecond\n", "first\nsecond"},
        {"first\nsecond\n\n", "first\nsecond\n"},
        {"", ""},
        {"\n", ""},
        {long_line + "\n", long_line},
        {many_lines, many_lines.substr(0, many_lines.size() - 1)},
        // A NUL ends what a piece gives; pieces are lines of at most 4095 bytes.
        {std::string("ab\0cd\nef\n", 9), "abef"},
        {std::string(4095, 'x') + std::string("\0yz\n", 4), std::string(4095, 'x')},
        {std::string(4094, 'x') + std::string("\0yz\nw", 5), std::string(4094, 'x') + "yz\nw"},
        {std::string(4093, 'x') + std::string("\0yz\nw", 5), std::string(4093, 'x') + "z\nw"},
        {std::string(5000, 'x') + std::string("\0yz", 3), std::string(5000, 'x')},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(testing::Message() << c.printed.size() << " bytes: "
                                        << testing::PrintToString(c.printed.substr(0, 24)));
        install_printer(c.printed);
        int result = -1;
        EXPECT_EQ(query("eth0", &result), c.want);
        EXPECT_EQ(result, 0);
    }
}

TEST_F(MacAddr, NameReachesTheToolAsOneArgument) {
    const std::string args = dir_ + "/args";
    install_tool("printf '%s\\0' \"$@\" > '" + args + "'\necho 00:00:00:00:00:01\n");
    for (const char *name : {"eth0", "a b  c", "-r", "",
                             "x; touch /tmp/pwned $(touch /tmp/pwned) `id` '\"\\ | & > < *"}) {
        SCOPED_TRACE(name);
        // NUL-separated, as printed: "r" and, unless empty, the name itself.
        std::string want("r", 2);
        if (*name)
            want += std::string(name) + '\0';
        int result = -1;
        EXPECT_EQ(query(name, &result), "00:00:00:00:00:01");
        EXPECT_EQ(result, 0);
        EXPECT_EQ(read_file(args), want);
    }
    EXPECT_NE(::access("/tmp/pwned", F_OK), 0);
}

TEST_F(MacAddr, ExitStatusAndErrorOutputPlayNoPart) {
    install_tool("echo 01:02:03:04:05:06\necho oops >&2\nexit 3\n");
    int result = -1;
    EXPECT_EQ(query("eth0", &result), "01:02:03:04:05:06");
    EXPECT_EQ(result, 0);

    install_tool("exit 1\n");
    EXPECT_EQ(query("nosuch", &result), "");
    EXPECT_EQ(result, 0);
}

// A signal handler installed without SA_RESTART makes a blocked read or
// wait return EINTR; the call must carry on rather than fail or cut short.
TEST_F(MacAddr, SignalsDuringTheRun_AreRetried) {
    install_tool("sleep 0.2\necho 0a:0b\nsleep 0.1\necho 0c:0d\n");
    struct sigaction quiet = {}, old = {};
    quiet.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGALRM, &quiet, &old), 0);
    const itimerval every_5ms = {{0, 5000}, {0, 5000}}, off = {};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every_5ms, nullptr), 0);
    int result = -1;
    const std::string got = query("eth0", &result);
    // A tick raised before the timer stops may still be pending (valgrind
    // delivers signals late): it is taken here while blocked, never by the
    // default action once the old handler is back.
    sigset_t alarm_only, mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm_only, &mask);
    ::setitimer(ITIMER_REAL, &off, nullptr);
    const timespec no_wait = {};
    while (::sigtimedwait(&alarm_only, nullptr, &no_wait) == SIGALRM) {
    }
    ::sigaction(SIGALRM, &old, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got, "0a:0b\n0c:0d");
}

TEST_F(MacAddr, ToolMissingOrUnstartable_FailsAndLeavesOut) {
    // The emulator runs the spawn's vfork-style child as a plain fork, so a
    // failed exec cannot be reported back there; the target's C library does.
    if (emulator())
        GTEST_SKIP() << "a failed exec is not reported under a user-mode emulator";
    int result = 0;
    query("eth0", &result); // the bin directory is still empty
    EXPECT_EQ(result, -1);

    install_tool("echo 00:00:00:00:00:01\n", 0644); // not executable
    query("eth0", &result);
    EXPECT_EQ(result, -1);

    // Found, but its interpreter is not.
    write_file(bin_ + "/eth_mac", "#!/nonexistent/sh\necho 1\n");
    query("eth0", &result);
    EXPECT_EQ(result, -1);
}

TEST_F(MacAddr, NullArguments_Fail) {
    install_printer("00:00:00:00:00:01\n");
    int result = 0;
    query(nullptr, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(get_mac_addr("eth0", nullptr), -1);
}

// The tool sees the caller's standard input and error and the pipe on its
// standard output, and no other descriptor of that pipe.
TEST_F(MacAddr, ChildGetsOnlyItsEndOfThePipe) {
    install_tool("find /proc/$$/fd -mindepth 1 -maxdepth 1 -printf '%f %l\\n'\n");
    int result = -1;
    const std::string listing = query("eth0", &result);
    ASSERT_EQ(result, 0);
    std::map<int, std::string> fds;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find(' ');
        fds[std::stoi(line.substr(0, space))] = line.substr(space + 1);
    }
    ASSERT_EQ(fds.count(1), 1u) << listing;
    EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << listing;
    for (const auto &[fd, target] : fds)
        if (fd != 1)
            EXPECT_NE(target, fds[1]) << "descriptor " << fd << " leaked:\n" << listing;
    char own[256] = {};
    for (int fd : {0, 2}) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), own, sizeof own - 1);
        if (n < 0)
            continue; // closed here, so the child has none either
        own[n] = '\0';
        EXPECT_EQ(fds[fd], own) << "descriptor " << fd;
    }
}

// The tool starts with no blocked and no ignored signal and with only
// descriptors 0-2, whatever the caller blocks or ignores and whatever
// fwconf opens meanwhile in another thread.
TEST_F(MacAddr, ToolStartsWithDefaultSignalsAndNoOtherDescriptor) {
    if (emulator())
        GTEST_SKIP() << "the emulator's own signal state and descriptors would show";
    ASSERT_EQ(::symlink(FWCONF_REPORT_STATE, (bin_ + "/eth_mac").c_str()), 0);
    // What the test harness handed down is not fwconf's to close.
    for (int fd = 3; fd < 1024; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    write_file("/tmp/sysinfo/board_name", "MT7620\n");

    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD})
        sigaddset(&blocked, sig);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
    struct sigaction ignore = {}, old_hup = {}, old_pipe = {}, old_usr2 = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &old_hup);
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    ::sigaction(SIGUSR2, &ignore, &old_usr2);

    std::atomic<bool> stop{false};
    std::thread opener([&] {
        while (!stop) {
            char out[64];
            unsigned char digest[16];
            get_default_wan_value_by_board(out);
            MD5File("/tmp/sysinfo/board_name", digest);
        }
    });
    // The C library reserves the signals from 32 up to SIGRTMIN for itself;
    // glibc's spawn ignores them in the child, which keeps that over exec.
    const auto mask_of = [](const std::string &report, const std::string &field) {
        const size_t at = report.find(field + ":\t");
        if (at == std::string::npos)
            return ~0ull;
        unsigned long long mask =
            std::stoull(report.substr(at + field.size() + 2, 16), nullptr, 16);
        for (int sig = 32; sig < SIGRTMIN; ++sig)
            mask &= ~(1ull << (sig - 1));
        return mask;
    };
    int clean = 0;
    constexpr int RUNS = 100;
    for (int i = 0; i < RUNS; ++i) {
        int result = -1;
        const std::string report = query("eth0", &result);
        const bool ok = result == 0 && mask_of(report, "SigBlk") == 0 &&
                        mask_of(report, "SigIgn") == 0 &&
                        report.find("fds: 0 1 2") != std::string::npos &&
                        report.find("fds: 0 1 2 ") == std::string::npos;
        if (!ok && clean == i)
            ADD_FAILURE() << "run " << i << ":\n" << report;
        clean += ok;
    }
    stop = true;
    opener.join();
    ::sigaction(SIGHUP, &old_hup, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGUSR2, &old_usr2, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    EXPECT_EQ(clean, RUNS);
}

// Descriptors that another thread opens without close-on-exec while the
// tool starts (another library's files and locks) never reach the tool.
TEST_F(MacAddr, DescriptorsOpenedByAnotherThread_NotInherited) {
    if (emulator())
        GTEST_SKIP() << "the emulator's own descriptors would show";
    ASSERT_EQ(::symlink(FWCONF_REPORT_STATE, (bin_ + "/eth_mac").c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread opener([&] {
        std::vector<int> held;
        while (!stop) {
            for (int i = 0; i < 16; ++i)
                held.push_back(::open("/dev/null", O_RDONLY)); // no O_CLOEXEC
            for (int fd : held)
                ::close(fd);
            held.clear();
        }
    });
    // Held for the whole run as well: a descriptor above 2 without
    // close-on-exec, as a caller may have.
    const int inherited = ::open("/dev/null", O_RDONLY);
    constexpr int RUNS = 200;
    int clean = 0;
    for (int i = 0; i < RUNS; ++i) {
        int result = -1;
        const std::string report = query("eth0", &result);
        const size_t at = report.find("fds:");
        const bool ok = result == 0 && at != std::string::npos &&
                        report.substr(at) == "fds: 0 1 2";
        if (!ok && clean == i)
            ADD_FAILURE() << "run " << i << ":\n" << report;
        clean += ok;
    }
    stop = true;
    opener.join();
    ::close(inherited);
    EXPECT_EQ(clean, RUNS);
}

#ifdef FWCONF_ETH_MAC
// The stand-in tool shipped in tools/.
TEST_F(MacAddr, ShippedTool_PrintsLoopbackAddressAndRefusesPaths) {
    if (emulator())
        install_tool(std::string("exec \"") + emulator() + "\" " FWCONF_ETH_MAC " \"$@\"\n");
    else
        ASSERT_EQ(::symlink(FWCONF_ETH_MAC, (bin_ + "/eth_mac").c_str()), 0);
    int result = -1;
    EXPECT_EQ(query("lo", &result), read_file("/sys/class/net/lo/address").value_or("?").substr(0, 17));
    EXPECT_EQ(result, 0);
    for (const char *name : {"no-such-if0", ".", "..", "../lo", "lo/..", "", "lo/../../../../etc"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(query(name, &result), "");
        EXPECT_EQ(result, 0);
    }
}
#endif

} // namespace

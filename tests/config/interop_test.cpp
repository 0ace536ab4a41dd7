// fwconf beside the real `uci` command on one libuci: values written by
// either read back by the other, and what `uci set` staged is neither
// committed nor removed by fwconf's writes; `uci commit` beside fwconf's
// writes and reads.
#include <fwconf.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config_tree.h"

using namespace fwconf_test;

extern "C" char **environ;

namespace {

const std::string NETWORK_PATH = CONFDIR + "/network";
const std::string NETWORK = "config interface 'lan'\n\toption proto 'static'\n";

// The command's output and exit status.
std::pair<std::string, int> uci(const std::string &args) {
    const std::string cmd = std::string(FWCONF_UCI_COMMAND) + " " + args + " 2>&1";
    FILE *p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p))
        out += buf;
    const int status = p ? ::pclose(p) : -1;
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The command run with ARGS, without a shell: its exit status, or -1.
int run_uci(const std::vector<std::string> &args) {
    std::vector<char *> argv = {const_cast<char *>(FWCONF_UCI_COMMAND)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawn(&pid, FWCONF_UCI_COMMAND, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t i = 0; (i = text.find(what, i)) != std::string::npos; i += what.size())
        ++n;
    return n;
}

std::string option_line(const std::string &name) { return "\toption " + name + " 'v'\n"; }

class Interop : public ConfigTree {
protected:
    void SetUp() override {
        ConfigTree::SetUp();
        write(NETWORK_PATH, NETWORK);
    }
};

} // namespace

TEST_F(Interop, ValuesReadBackBothWays) {
    using SetFn = int (*)(const char *value);
    const SetFn SETS[] = {
        [](const char *v) { return set_uci_config_option_value("network", "lan", "mtu", v); },
        [](const char *v) {
            return set_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", "mtu", v);
        },
    };
    int n = 0;
    for (const SetFn set : SETS) {
        const std::string value = std::to_string(1400 + n++);
        ASSERT_EQ(set(value.c_str()), 0);
        EXPECT_EQ(uci("get network.lan.mtu"), std::make_pair(value + "\n", 0));
    }
    ASSERT_EQ(uci("set network.lan.ipaddr=10.0.0.1").second, 0);
    ASSERT_EQ(uci("commit network").second, 0);
    char out[32] = {};
    EXPECT_EQ(get_uci_config_option_value("network", "lan", "ipaddr", out), 0);
    EXPECT_STREQ(out, "10.0.0.1");
    EXPECT_EQ(get_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", "mtu", out), 0);
    EXPECT_STREQ(out, "1401");
}

// A web interface's pending change stays pending: fwconf's writes commit
// their own change only, and the change stays readable by both.
TEST_F(Interop, StagedByUci_NeitherCommittedNorRemoved) {
    using SetFn = int (*)();
    const SetFn SETS[] = {
        [] { return set_uci_config_option_value("network", "lan", "mtu", "1400"); },
        [] {
            return set_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", "mtu", "1400");
        },
        [] { return set_confdir_uci_section(NETWORK_PATH.c_str(), "network", "interface", "wan"); },
        [] { return del_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", "proto", ""); },
    };
    for (const SetFn set : SETS) {
        SetUp();
        ASSERT_EQ(uci("set network.lan.dns=9.9.9.9").second, 0);
        const std::optional<std::string> staged = bytes(SAVEDIR + "/network");
        ASSERT_TRUE(staged.has_value());
        ASSERT_EQ(set(), 0);
        EXPECT_EQ(bytes(NETWORK_PATH).value_or("").find("dns"), std::string::npos);
        EXPECT_EQ(bytes(SAVEDIR + "/network"), staged);
        EXPECT_EQ(uci("get network.lan.dns"), std::make_pair(std::string("9.9.9.9\n"), 0));
        char out[32] = {};
        EXPECT_EQ(get_uci_config_option_value("network", "lan", "dns", out), 0);
        EXPECT_STREQ(out, "9.9.9.9");
        EXPECT_EQ(uci("changes network").first, "network.lan.dns='9.9.9.9'\n");
    }
}

namespace {

const std::string WIRELESS_PATH = CONFDIR + "/wireless";
const std::string WIRELESS = "config wifi-device 'radio0'\n\toption band '2.4G'\n\n"
                             "config wifi-iface 'ap0'\n\toption device 'radio0'\n"
                             "\toption ifname 'ra0'\n\toption ssid 'HomeNet'\n";

// One writer of each family, with its file and the section `uci set`
// writes beside it.
struct Family {
    const char *name;
    const std::string &file;
    const char *package;
    const char *section;
    int (*set)(const char *option);
};
const Family FAMILIES[] = {
    {"path-based", NETWORK_PATH, "network", "lan",
     [](const char *o) {
         return set_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", o, "v");
     }},
    {"default directory", NETWORK_PATH, "network", "lan",
     [](const char *o) { return set_uci_config_option_value("network", "lan", o, "v"); }},
    {"wireless radio", WIRELESS_PATH, "wireless", "radio0",
     [](const char *o) { return set_uci_wifi_device_config("2.4G", o, "v"); }},
    {"wireless interface", WIRELESS_PATH, "wireless", "ap0",
     [](const char *o) { return set_uci_wifi_iface_config("2.4G", o, "v"); }},
};

} // namespace

// `uci set` and `uci commit` of 150 options of its own, beside 150 writes of
// fwconf's own of each family in turn: none of uci's is lost. A commit that
// opened the file before a write of fwconf renamed its new file in goes on
// with what it read, so fwconf's value of that write is lost: counted, not
// refused.
TEST_F(Interop, BesideUciCommits_NoneOfUcisLost) {
    constexpr int WRITES = 150;
    int lost_total = 0, kept_total = 0;
    for (const Family &f : FAMILIES) {
        SCOPED_TRACE(f.name);
        SetUp();
        write(WIRELESS_PATH, WIRELESS);
        write("/tmp/sysinfo/board_name", "MT7620\n");
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t committer = ::fork();
        if (committer == 0) {
            ::close(go[1]);
            char c;
            (void)::read(go[0], &c, 1);
            int failed = 0;
            for (int i = 0; i < WRITES; ++i) {
                const std::string entry = std::string(f.package) + "." + f.section + ".u" +
                                          std::to_string(i) + "=v";
                failed += run_uci({"set", entry}) != 0;
                failed += run_uci({"commit", f.package}) != 0;
            }
            ::_exit(failed ? 1 : 0);
        }
        ::close(go[0]);
        ::close(go[1]); // both start now
        int failed = 0;
        for (int i = 0; i < WRITES; ++i) {
            failed += f.set(("f" + std::to_string(i)).c_str()) != 0;
            // Spread over the time the commits take, as a program's writes are.
            ::usleep(static_cast<useconds_t>(500 + (i * 7919) % 3000));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(committer, &status, 0), committer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "uci failed";
        EXPECT_EQ(failed, 0);
        const std::string text = bytes(f.file).value_or("");
        int ucis = 0, ours = 0;
        for (int i = 0; i < WRITES; ++i) {
            ucis += count_of(text, option_line("u" + std::to_string(i)));
            ours += count_of(text, option_line("f" + std::to_string(i)));
        }
        EXPECT_EQ(ucis, WRITES);
        EXPECT_LE(ours, WRITES);
        std::printf("%s: uci's %d of %d kept; fwconf values lost beside uci commit: %d of %d\n",
                    f.name, ucis, WRITES, WRITES - ours, WRITES);
        std::fflush(stdout); // before a fork copies it
        lost_total += WRITES - ours;
        kept_total += WRITES;
    }
    std::printf("fwconf values lost beside uci commit: %d of %d\n", lost_total, kept_total);
}

// 1 to 4 processes of fwconf's reading in a loop never hold `uci commit`
// up: 50 `uci set` and `uci commit` beside them, none of the commits over
// 2 s, every value committed, no read failed.
TEST_F(Interop, ReadersBesideUciCommits_NoCommitOver2s) {
    constexpr int COMMITS = 50, MAX_READERS = 4;
    struct Tally {
        int stop;
        long long reads[MAX_READERS];
        long long failed[MAX_READERS];
    };
    for (int readers = 1; readers <= MAX_READERS; ++readers) {
        SCOPED_TRACE(testing::Message() << readers << " readers");
        SetUp();
        Shared<Tally> tally;
        std::vector<pid_t> pids;
        for (int p = 0; p < readers; ++p) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                for (int r = 0; !__atomic_load_n(&tally->stop, __ATOMIC_RELAXED); ++r) {
                    char out[64] = {};
                    const int rc =
                        r % 2 ? get_uci_config_option_value("network", "lan", "proto", out)
                              : get_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan",
                                                       "proto", out);
                    tally->failed[p] += rc != 0 || std::string(out) != "static";
                    ++tally->reads[p];
                }
                ::_exit(0);
            }
            pids.push_back(pid);
        }
        long long longest_set = 0, longest_commit = 0;
        int failed = 0;
        for (int i = 0; i < COMMITS; ++i) {
            auto start = std::chrono::steady_clock::now();
            failed += run_uci({"set", "network.lan.r" + std::to_string(i) + "=v"}) != 0;
            longest_set = std::max(longest_set, elapsed_ms(start));
            start = std::chrono::steady_clock::now();
            failed += run_uci({"commit", "network"}) != 0;
            longest_commit = std::max(longest_commit, elapsed_ms(start));
        }
        __atomic_store_n(&tally->stop, 1, __ATOMIC_RELAXED);
        long long reads = 0, failed_reads = 0;
        for (int p = 0; p < readers; ++p) {
            ASSERT_EQ(::waitpid(pids[p], nullptr, 0), pids[p]);
            reads += tally->reads[p];
            failed_reads += tally->failed[p];
        }
        std::printf("%d readers (%lld reads, %lld failed): longest uci commit %lld ms, "
                    "longest uci set %lld ms\n",
                    readers, reads, failed_reads, longest_commit, longest_set);
        std::fflush(stdout); // before a fork copies it
        EXPECT_EQ(failed, 0);
        EXPECT_LE(longest_commit, 2000);
        EXPECT_EQ(failed_reads, 0);
        const std::string text = bytes(NETWORK_PATH).value_or("");
        int kept = 0;
        for (int i = 0; i < COMMITS; ++i)
            kept += count_of(text, option_line("r" + std::to_string(i)));
        EXPECT_EQ(kept, COMMITS);
    }
}

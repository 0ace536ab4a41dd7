// Threads of one process in every family at once: each write holds, each
// read gives back what its thread wrote last, nothing is lost, and a fork
// from one thread while others are inside the library leaves a child that
// can still read.
#include <fwconf.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config_tree.h"

// The library's log lines are no subject here, and the capture of the other
// tests keeps them in a vector that is not for threads: they go nowhere.
extern "C" {
void syslog(int, const char *, ...) {}
void vsyslog(int, const char *, va_list) {}
void __syslog_chk(int, int, const char *, ...);
void __syslog_chk(int, int, const char *, ...) {}
void __vsyslog_chk(int, int, const char *, va_list);
void __vsyslog_chk(int, int, const char *, va_list) {}
}

// Empty all along: the fixture clears it.
std::vector<fwconf_test::LogLine> &fwconf_test::captured_log() {
    static std::vector<LogLine> none;
    return none;
}

using namespace fwconf_test;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool UNDER_TSAN = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool UNDER_TSAN = true;
#else
constexpr bool UNDER_TSAN = false;
#endif
#else
constexpr bool UNDER_TSAN = false;
#endif

// Under a cross emulator (qemu-user): its own locks around a guest's
// threads, mmap and fork make many busy threads slow and a fork among them
// unreliable, so there the threads run fewer rounds and the fork case is
// left out.
bool under_emulator() { return ::getenv("FWCONF_EMULATOR") != nullptr; }

// Rounds of every family per thread: valgrind runs one thread at a time and
// ThreadSanitizer several times slower, so both get fewer, as does the
// emulator.
int rounds() {
    if (::getenv("FWCONF_UNDER_VALGRIND"))
        return 2;
    return UNDER_TSAN || under_emulator() ? 10 : 40;
}

constexpr int MAX_THREADS = 16;
constexpr size_t OUT = 64;
const std::string MAC_BIN = "/tmp/thread-bin";

// A radio and an interface of each band the batch and the single calls
// find by band and kind (ra0 and rai0 on an MT7620), then a section per
// thread.
std::string wireless() {
    std::string text = "config wifi-device 'radio0'\n\toption band '2.4G'\n\n"
                       "config wifi-device 'radio1'\n\toption band '5G'\n\n"
                       "config wifi-iface 'main'\n\toption device 'radio0'\n\toption ifname 'ra0'\n\n"
                       "config wifi-iface 'main5g'\n\toption device 'radio1'\n\toption ifname "
                       "'rai0'\n";
    for (int i = 0; i < MAX_THREADS; ++i)
        text += "\nconfig thread 't" + std::to_string(i) + "'\n";
    return text;
}

std::string thread_sections() {
    std::string text;
    for (int i = 0; i < MAX_THREADS; ++i)
        text += "config thread 't" + std::to_string(i) + "'\n\n";
    return text;
}

// Where the path-based and the default-directory families write: the
// package "wireless" for both (one package for every family), or files of
// their own.
struct Where {
    const char *name;
    std::string path;
    std::string config;
};

// Counts the calls and their failures; a failure is also the case's.
struct Tally {
    std::atomic<long> calls{0};
    std::atomic<long> failures{0};

    void check(bool good, const char *what, const std::string &detail) {
        ++calls;
        if (good)
            return;
        ++failures;
        ADD_FAILURE() << what << ": " << detail;
    }
    void zero(int rc, const char *what, const std::string &detail) {
        check(rc == 0, what, detail + ": " + std::to_string(rc) + " " + std::strerror(errno));
    }
    // A read: RC 0 and OUT equal to WANT.
    void read(int rc, const char *out, const std::string &want, const char *what,
              const std::string &detail) {
        check(rc == 0 && want == out, what,
              detail + ": got " + std::to_string(rc) + " '" + out + "', wrote '" + want + "'");
    }
};

class Threads : public ConfigTree, public testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        ConfigTree::SetUp();
        write(CONFDIR + "/wireless", wireless());
        write(CONFDIR + "/network", thread_sections());
        write(DIR + "/x", thread_sections());
        write("/tmp/sysinfo/board_name", "MT7620\n");
        // A package per thread that does not parse, at a byte of its own,
        // and what fwconf_last_error_n gives for it in one thread alone.
        fwconf_keep_last_error(1);
        for (int i = 0; i < MAX_THREADS; ++i) {
            const std::string name = "broken" + std::to_string(i);
            write(CONFDIR + "/" + name, "config a '" + std::string(i, 'b'));
            char out[OUT];
            ASSERT_EQ(get_uci_config_option_value_n(name.c_str(), "a", "b", out, sizeof out), -1);
            char detail[256];
            ASSERT_EQ(fwconf_last_error_n(detail, sizeof detail), 0);
            details_[i] = detail;
        }
        fwconf_keep_last_error(0);
        // The tool get_mac_addr runs: a script answering with the name asked.
        write(MAC_BIN + "/eth_mac", "#!/bin/sh\necho \"mac-$2\"\n");
        ASSERT_EQ(::chmod((MAC_BIN + "/eth_mac").c_str(), 0755), 0);
        const char *path = ::getenv("PATH");
        old_path_ = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (MAC_BIN + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    // Thread I's calls of every family, ROUNDS times, on options of its own.
    void run(int i, int rounds, const Where &w, Tally &t) const;
    // The last round's values of thread I, all there.
    void check_final(int i, int rounds, const Where &w, Tally &t) const;

    std::string details_[MAX_THREADS];
    std::string old_path_;
};

std::string value(int i, int round) { return "v" + std::to_string(round) + "-" + std::to_string(i); }

void Threads::run(int i, int rounds, const Where &w, Tally &t) const {
    fwconf_keep_last_error(1);
    const std::string n = std::to_string(i), sec = "t" + n, extra = "x" + n, opt = "o" + n;
    const char *path = w.path.c_str(), *config = w.config.c_str();
    const std::string pkg = w.path.substr(w.path.rfind('/') + 1);
    const std::string broken = "broken" + n;
    char out[OUT];
    char detail[256];
    for (int r = 0; r < rounds; ++r) {
        const std::string v = value(i, r), at = sec + " round " + std::to_string(r);
        const char *val = v.c_str();

        t.zero(set_confdir_uci_option(path, pkg.c_str(), sec.c_str(), "p", val),
               "set_confdir_uci_option", at);
        t.read(get_confdir_uci_option_n(path, pkg.c_str(), sec.c_str(), "p", out, sizeof out),
               out, v, "get_confdir_uci_option_n", at);
        t.zero(set_confdir_uci_section(path, pkg.c_str(), "extra", extra.c_str()),
               "set_confdir_uci_section", at);
        t.zero(set_confdir_uci_option(path, pkg.c_str(), extra.c_str(), "q", val),
               "set_confdir_uci_option", at);
        t.zero(set_confdir_uci_option(path, pkg.c_str(), sec.c_str(), "d", val),
               "set_confdir_uci_option", at);
        t.zero(del_confdir_uci_option(path, pkg.c_str(), sec.c_str(), "d", ""),
               "del_confdir_uci_option", at);
        size_t items = 9;
        t.check(fwconf_confdir_option_kind(path, sec.c_str(), "d", &items) ==
                        FWCONF_OPTION_ABSENT &&
                    items == 0,
                "fwconf_confdir_option_kind", at);

        t.zero(set_uci_config_option_value(config, sec.c_str(), "c", val),
               "set_uci_config_option_value", at);
        t.read(get_uci_config_option_value_n(config, sec.c_str(), "c", out, sizeof out), out, v,
               "get_uci_config_option_value_n", at);
        t.check(fwconf_option_kind(config, sec.c_str(), "c", &items) == FWCONF_OPTION_STRING &&
                    items == 1,
                "fwconf_option_kind", at);

        t.zero(set_uci_wifi_device_config("2.4G", opt.c_str(), val), "set_uci_wifi_device_config",
               at);
        t.read(get_uci_wifi_device_config_n("2.4G", opt.c_str(), out, sizeof out), out, v,
               "get_uci_wifi_device_config_n", at);
        t.zero(set_uci_wifi_iface_config("2.4G", opt.c_str(), val), "set_uci_wifi_iface_config",
               at);
        t.read(get_uci_wifi_iface_config_n("2.4G", opt.c_str(), out, sizeof out), out, v,
               "get_uci_wifi_iface_config_n", at);

        const fwconf_change path_batch[] = {{FWCONF_CHANGE_SET, sec.c_str(), "b1", val},
                                            {FWCONF_CHANGE_SET, extra.c_str(), "b2", val}};
        t.zero(set_confdir_uci_changes(path, pkg.c_str(), path_batch, 2, nullptr),
               "set_confdir_uci_changes", at);
        t.read(get_confdir_uci_option_n(path, pkg.c_str(), extra.c_str(), "b2", out, sizeof out),
               out, v, "get_confdir_uci_option_n", at);
        const fwconf_change config_batch[] = {{FWCONF_CHANGE_SET, sec.c_str(), "e", val}};
        t.zero(set_uci_config_option_values(config, config_batch, 1, nullptr),
               "set_uci_config_option_values", at);
        t.read(get_uci_config_option_value_n(config, sec.c_str(), "e", out, sizeof out), out, v,
               "get_uci_config_option_value_n", at);
        const fwconf_change wifi_batch[] = {{FWCONF_CHANGE_RADIO, "5G", opt.c_str(), val},
                                            {FWCONF_CHANGE_IFACE, "5G", opt.c_str(), val}};
        t.zero(set_uci_wifi_configs(wifi_batch, 2, nullptr), "set_uci_wifi_configs", at);
        t.read(get_uci_wifi_iface_config_n("5G", opt.c_str(), out, sizeof out), out, v,
               "get_uci_wifi_iface_config_n", at);

        // One transaction over two packages, in either order.
        const std::string topt = "t" + opt;
        const fwconf_change radio_part[] = {{FWCONF_CHANGE_RADIO, "2.4G", topt.c_str(), val}};
        const fwconf_change network_part[] = {{FWCONF_CHANGE_SET, sec.c_str(), "t", val}};
        const fwconf_package_changes wireless_first[] = {{"wireless", radio_part, 1},
                                                         {"network", network_part, 1}};
        const fwconf_package_changes network_first[] = {{"network", network_part, 1},
                                                        {"wireless", radio_part, 1}};
        t.zero(set_uci_config_transaction(w.config == "wireless" ? wireless_first
                                                                 : network_first,
                                          2, nullptr, nullptr),
               "set_uci_config_transaction", at);
        t.read(get_uci_config_option_value_n("network", sec.c_str(), "t", out, sizeof out), out,
               v, "get_uci_config_option_value_n", at);
        t.read(get_uci_wifi_device_config_n("2.4G", topt.c_str(), out, sizeof out), out, v,
               "get_uci_wifi_device_config_n", at);

        // This thread's detail, not another's.
        t.check(get_uci_config_option_value_n(broken.c_str(), "a", "b", out, sizeof out) == -1,
                "get_uci_config_option_value_n", at + " of " + broken);
        detail[0] = '\0';
        t.read(fwconf_last_error_n(detail, sizeof detail), detail, details_[i],
               "fwconf_last_error_n", at);

        t.read(get_mac_addr_n(sec.c_str(), out, sizeof out), out, "mac-" + sec, "get_mac_addr_n",
               at);
    }
}

void Threads::check_final(int i, int rounds, const Where &w, Tally &t) const {
    const std::string n = std::to_string(i), sec = "t" + n, extra = "x" + n, opt = "o" + n;
    const std::string v = value(i, rounds - 1), at = sec + " at the end";
    const char *path = w.path.c_str(), *config = w.config.c_str();
    const std::string pkg = w.path.substr(w.path.rfind('/') + 1);
    char out[OUT];
    for (const char *option : {"p", "b1"})
        t.read(get_confdir_uci_option_n(path, pkg.c_str(), sec.c_str(), option, out, sizeof out),
               out, v, "get_confdir_uci_option_n", at + " " + option);
    for (const char *option : {"q", "b2"})
        t.read(get_confdir_uci_option_n(path, pkg.c_str(), extra.c_str(), option, out,
                                        sizeof out),
               out, v, "get_confdir_uci_option_n", at + " " + extra + " " + option);
    t.check(fwconf_confdir_option_kind(path, sec.c_str(), "d", nullptr) == FWCONF_OPTION_ABSENT,
            "fwconf_confdir_option_kind", at + " d");
    for (const char *option : {"c", "e"})
        t.read(get_uci_config_option_value_n(config, sec.c_str(), option, out, sizeof out), out, v,
               "get_uci_config_option_value_n", at + " " + option);
    t.read(get_uci_config_option_value_n("network", sec.c_str(), "t", out, sizeof out), out, v,
           "get_uci_config_option_value_n", at + " of the transaction");
    t.read(get_uci_wifi_device_config_n("2.4G", ("t" + opt).c_str(), out, sizeof out), out, v,
           "get_uci_wifi_device_config_n", at + " of the transaction");
    for (const char *band : {"2.4G", "5G"}) {
        t.read(get_uci_wifi_device_config_n(band, opt.c_str(), out, sizeof out), out, v,
               "get_uci_wifi_device_config_n", at + " " + band);
        t.read(get_uci_wifi_iface_config_n(band, opt.c_str(), out, sizeof out), out, v,
               "get_uci_wifi_iface_config_n", at + " " + band);
    }
}

TEST_P(Threads, EveryFamilyAtOnce_NothingLost) {
    const int threads = GetParam(), n = rounds();
    const Where places[] = {
        {"one package", CONFDIR + "/wireless", "wireless"},
        {"several packages", DIR + "/x", "network"},
    };
    for (const Where &w : places) {
        SCOPED_TRACE(w.name);
        Tally tally;
        std::vector<std::thread> running;
        for (int i = 0; i < threads; ++i)
            running.emplace_back([&, i] { run(i, n, w, tally); });
        for (std::thread &thread : running)
            thread.join();
        for (int i = 0; i < threads; ++i)
            check_final(i, n, w, tally);
        std::printf("%d threads, %s: %ld calls, %ld failed\n", threads, w.name,
                    tally.calls.load(), tally.failures.load());
        EXPECT_EQ(tally.failures.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, Threads, testing::Values(8, 16));

// A child forked while other threads are inside the library starts with
// the libuci mutex free, and its read finishes.
TEST_F(Threads, ForkWhileOthersCall_ChildReads) {
    if (under_emulator())
        GTEST_SKIP() << "a fork among busy threads is not reliable under a user-mode emulator";
    const int forks = 20;
    std::atomic<bool> stop{false};
    Tally tally;
    std::vector<std::thread> running;
    for (int i = 0; i < 4; ++i)
        running.emplace_back([&, i] {
            const Where w = {"", DIR + "/x", "network"};
            while (!stop)
                run(i, 1, w, tally);
        });
    int finished = 0;
    for (int f = 0; f < forks; ++f) {
        // Others are well inside their calls.
        for (const long seen = tally.calls; tally.calls < seen + 8;)
            std::this_thread::yield();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(5); // a child that hangs is killed, and counts as failed
            char out[OUT];
            ::_exit(get_uci_config_option_value_n("network", "t0", "missing", out, sizeof out) ==
                            -1 &&
                            errno == ENOENT
                        ? 0
                        : 1);
        }
        int status = 0;
        const bool read = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                          WEXITSTATUS(status) == 0;
        EXPECT_TRUE(read) << "fork " << f << ": child status " << status;
        if (!read)
            break;
        ++finished;
    }
    stop = true;
    for (std::thread &thread : running)
        thread.join();
    std::printf("%d forks beside 4 threads: %d children read; threads: %ld calls, %ld failed\n",
                forks, finished, tally.calls.load(), tally.failures.load());
    EXPECT_EQ(tally.failures.load(), 0);
}

} // namespace

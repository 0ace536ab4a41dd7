// fwconf beside the real `uci` command on one libuci: values written by
// either read back by the other, and what `uci set` staged is neither
// committed nor removed by fwconf's writes; `uci commit` beside fwconf's
// writes and reads.
#include <fwconf.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config_tree.h"
#include "harness.h"

using namespace fwconf_test;

extern "C" char **environ;

namespace {

const std::string NETWORK_PATH = CONFDIR + "/network";
const std::string NETWORK = "config interface 'lan'\n\toption proto 'static'\n";

// The command's output and exit status.
std::pair<std::string, int> uci(const std::string &args) {
    // Through the emulator in a cross build: the command is the target's.
    const std::string cmd = target_command_line(FWCONF_UCI_COMMAND) + " " + args + " 2>&1";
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
    std::vector<std::string> words = target_command(FWCONF_UCI_COMMAND);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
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
    // The same option is written once by package name and once by file path.
    const SetFn SETS[] = {
        [](const char *v) { return set_uci_config_option_value("network", "lan", "mtu", v); },
        [](const char *v) {
            return set_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", "mtu", v);
        },
    };
    int n = 0;
    for (const SetFn set : SETS) {
        // The values differ, 1400 and then 1401, so the second check cannot pass on what the first
        // setter wrote.
        const std::string value = std::to_string(1400 + n++);
        ASSERT_EQ(set(value.c_str()), 0);
        EXPECT_EQ(uci("get network.lan.mtu"), std::make_pair(value + "\n", 0));
    }
    ASSERT_EQ(uci("set network.lan.ipaddr=10.0.0.1").second, 0);
    ASSERT_EQ(uci("commit network").second, 0);
    char out[32] = {};
    EXPECT_EQ(get_uci_config_option_value("network", "lan", "ipaddr", out), 0);
    EXPECT_STREQ(out, "10.0.0.1");
    // The last value written by fwconf, 1401, must survive the commit that `uci` made of its own
    // change.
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
        // Puts the NETWORK file back, since each setter changes it.
        SetUp();
        ASSERT_EQ(uci("set network.lan.dns=9.9.9.9").second, 0);
        // The exact bytes are kept to compare after the write. The file has to exist here, or two
        // missing files would compare as equal.
        const std::optional<std::string> staged = bytes(SAVEDIR + "/network");
        ASSERT_TRUE(staged.has_value());
        ASSERT_EQ(set(), 0);
        // The staged option must not have slipped into the package file with fwconf's own change.
        EXPECT_EQ(bytes(NETWORK_PATH).value_or("").find("dns"), std::string::npos);
        EXPECT_EQ(bytes(SAVEDIR + "/network"), staged);
        EXPECT_EQ(uci("get network.lan.dns"), std::make_pair(std::string("9.9.9.9\n"), 0));
        char out[32] = {};
        // A read by package name lays the staged changes over the file, so it finds a value that
        // the file itself does not hold.
        EXPECT_EQ(get_uci_config_option_value("network", "lan", "dns", out), 0);
        EXPECT_STREQ(out, "9.9.9.9");
        // The list holds the staged change alone: fwconf's write has not added an entry of its
        // own.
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
        EXPECT_LE(longest_commit, scaled(2000));
        EXPECT_EQ(failed_reads, 0);
        const std::string text = bytes(NETWORK_PATH).value_or("");
        int kept = 0;
        for (int i = 0; i < COMMITS; ++i)
            kept += count_of(text, option_line("r" + std::to_string(i)));
        EXPECT_EQ(kept, COMMITS);
    }
}

namespace {

// What the target's PROGRAM prints on stdout for ARGS (bytes as they are),
// run through the emulator in a cross build, and its status.
std::pair<std::string, int> target_stdout(const char *program, const std::string &args) {
    const std::string cmd = target_command_line(program) + " " + args + " 2>/dev/null";
    FILE *p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = p ? ::pclose(p) : -1;
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// What the real uci command prints on stdout for ARGS, and its status.
std::pair<std::string, int> uci_stdout(const std::string &args) {
    return target_stdout(FWCONF_UCI_COMMAND, args);
}

// A text of one of the show or export calls, grown until it fits.
template <typename Call>
std::optional<std::string> text_of(Call call) {
    size_t needed = 0;
    std::string buf(1, '\0');
    if (call(buf.data(), buf.size(), &needed) == 0)
        return std::string(buf.c_str());
    if (errno != ERANGE)
        return std::nullopt;
    buf.assign(needed, '\0');
    if (call(buf.data(), buf.size(), &needed) != 0)
        return std::nullopt;
    return std::string(buf.c_str());
}

const std::string P_PATH = CONFDIR + "/p";
const std::string P_FILE = DIR + "/p";

const std::string LISTED = "config zone 'lan'\n\tlist network 'lan'\n\tlist network 'guest'\n"
                           "\tlist network 'lan'\n\toption name 'lan'\n\n"
                           "config rule\n\toption src 'lan'\n\n"
                           "config rule 'named'\n\tlist proto 'tcp'\n";

} // namespace

// The section and list actions write the bytes that the same commands of
// `uci` and a `uci commit` write, in both families' batches.
TEST_F(Interop, SectionAndListActions_BytesAsUciCommits) {
    constexpr int SET = FWCONF_CHANGE_SET, LIST_ADD = FWCONF_CHANGE_LIST_ADD,
                  LIST_DEL = FWCONF_CHANGE_LIST_DELETE, SECTION_DEL = FWCONF_CHANGE_SECTION_DELETE,
                  ADD = FWCONF_CHANGE_ADD;
    struct Case {
        const char *name;
        std::vector<std::vector<std::string>> commands; // of `uci`, before its commit
        std::vector<fwconf_change> changes;
    };
    const Case CASES[] = {
        {"add_list to a list", {{"add_list", "p.lan.network=wan"}},
         {{LIST_ADD, "lan", "network", "wan"}}},
        {"add_list to a string", {{"add_list", "p.lan.name=x"}},
         {{LIST_ADD, "lan", "name", "x"}}},
        {"add_list to a missing option", {{"add_list", "p.named.dst=wan"}},
         {{LIST_ADD, "named", "dst", "wan"}}},
        {"add_list of an empty value", {{"add_list", "p.lan.network="}},
         {{LIST_ADD, "lan", "network", ""}}},
        {"del_list of equal items", {{"del_list", "p.lan.network=lan"}},
         {{LIST_DEL, "lan", "network", "lan"}}},
        {"del_list of the last item", {{"del_list", "p.named.proto=tcp"}},
         {{LIST_DEL, "named", "proto", "tcp"}}},
        {"del_list of an item not there", {{"del_list", "p.lan.network=wan"}, {"set", "p.lan.x=1"}},
         {{LIST_DEL, "lan", "network", "wan"}, {SET, "lan", "x", "1"}}},
        {"del_list of a string", {{"del_list", "p.@rule[0].src=lan"}, {"set", "p.lan.x=1"}},
         {{LIST_DEL, "@rule[0]", "src", "lan"}, {SET, "lan", "x", "1"}}},
        {"delete a section", {{"delete", "p.@rule[0]"}},
         {{SECTION_DEL, "@rule[0]", nullptr, nullptr}}},
        {"add, then @type[-1]",
         {{"add", "p", "rule"}, {"set", "p.@rule[-1].src=wan"}, {"add_list", "p.@rule[-1].proto=udp"}},
         {{ADD, nullptr, nullptr, "rule"},
          {SET, "@rule[-1]", "src", "wan"},
          {LIST_ADD, "@rule[-1]", "proto", "udp"}}},
        {"a mix",
         {{"add", "p", "forwarding"},
          {"set", "p.@forwarding[-1].src=lan"},
          {"del_list", "p.lan.network=lan"},
          {"add_list", "p.lan.network=wan"},
          {"delete", "p.@rule[0]"},
          {"add_list", "p.named.proto=udp"}},
         {{ADD, nullptr, nullptr, "forwarding"},
          {SET, "@forwarding[-1]", "src", "lan"},
          {LIST_DEL, "lan", "network", "lan"},
          {LIST_ADD, "lan", "network", "wan"},
          {SECTION_DEL, "@rule[0]", nullptr, nullptr},
          {LIST_ADD, "named", "proto", "udp"}}},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        SetUp();
        write(P_PATH, LISTED);
        for (const std::vector<std::string> &args : c.commands)
            ASSERT_EQ(run_uci(args), 0);
        ASSERT_EQ(run_uci({"commit", "p"}), 0);
        const std::optional<std::string> want = bytes(P_PATH);
        ASSERT_TRUE(want.has_value());

        write(P_PATH, LISTED);
        EXPECT_EQ(set_uci_config_option_values("p", c.changes.data(), c.changes.size(), nullptr),
                  0);
        EXPECT_EQ(bytes(P_PATH), want);
        write(P_FILE, LISTED);
        EXPECT_EQ(set_confdir_uci_changes(P_FILE.c_str(), "p", c.changes.data(),
                                          c.changes.size(), nullptr),
                  0);
        EXPECT_EQ(bytes(P_FILE), want);
    }
}

namespace {

// The files of the conformance corpus's configuration directories: name
// and bytes, in name order.
std::vector<std::pair<std::string, std::string>> corpus_files() {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    for (const auto &c : std::filesystem::directory_iterator(FWCONF_GOLDEN_CASES, ec)) {
        const std::filesystem::path confdir = c.path() / "confdir";
        if (!std::filesystem::is_directory(confdir, ec))
            continue;
        for (const auto &f : std::filesystem::directory_iterator(confdir, ec))
            if (f.is_regular_file())
                files.push_back({f.path().filename().string(),
                                 read_file(f.path().string()).value_or("")});
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

// show, show -X and export print what `uci` prints, over every file of the
// conformance corpus that both load and hand-made ones.
TEST_F(Interop, ShowAndExport_AsUciPrints) {
    std::vector<std::pair<std::string, std::string>> files = corpus_files();
    std::error_code ec;
    const std::pair<std::string, std::string> HAND_MADE[] = {
        {"lists", LISTED},
        {"quotes", "config 'x' 'a'\n\toption q \"it's\"\n\toption b 'back\\slash'\n"
                   "\tlist l 'o'\\''ne'\n\tlist l \"two words\"\n\toption nl 'a\nb'\n"},
        {"empty", "config t 'e'\n\toption v ''\n\tlist l ''\n\tlist l 'x'\n\n"
                  "config t\n\nconfig u\n\tlist l ''\n"},
        {"mixed", "config t 'a'\nconfig t\nconfig u\nconfig t\n\toption o 'v'\n"},
        {"nothing", ""},
    };
    files.insert(files.end(), std::begin(HAND_MADE), std::end(HAND_MADE));
    int compared = 0, identical = 0, skipped = 0;
    for (const auto &[name, text] : files) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(CONFDIR, ec);
        std::filesystem::remove_all(SAVEDIR, ec);
        std::filesystem::create_directories(CONFDIR, ec);
        write(CONFDIR + "/" + name, text);
        const auto shown = uci_stdout("show " + name);
        const auto named = uci_stdout("-X show " + name);
        const auto exported = uci_stdout("export " + name);
        const std::string path = CONFDIR + "/" + name;
        const auto ours = text_of([&](char *o, size_t n, size_t *need) {
            return fwconf_show_n(name.c_str(), nullptr, nullptr, 0, o, n, need);
        });
        if (shown.second != 0 || !ours) {
            ++skipped; // one of the two does not load it
            continue;
        }
        const std::pair<std::string, std::optional<std::string>> PAIRS[] = {
            {shown.first, ours},
            {named.first, text_of([&](char *o, size_t n, size_t *need) {
                 return fwconf_show_n(name.c_str(), nullptr, nullptr, FWCONF_SHOW_NAMES, o, n,
                                      need);
             })},
            {exported.first, text_of([&](char *o, size_t n, size_t *need) {
                 return fwconf_export_n(name.c_str(), o, n, need);
             })},
            {shown.first, text_of([&](char *o, size_t n, size_t *need) {
                 return fwconf_confdir_show_n(path.c_str(), nullptr, nullptr, 0, o, n, need);
             })},
            {exported.first, text_of([&](char *o, size_t n, size_t *need) {
                 return fwconf_confdir_export_n(path.c_str(), o, n, need);
             })},
        };
        bool same = true;
        for (const auto &[want, got] : PAIRS) {
            EXPECT_EQ(got, want);
            same &= got == want;
        }
        ++compared;
        identical += same;
    }
    std::printf("show, show -X and export: %d files compared, %d identical, %d not loaded by "
                "both\n",
                compared, identical, skipped);
    EXPECT_EQ(compared, identical);
    EXPECT_GT(compared, 20);
}

// A section or an option shown alone is shown under the section's name,
// as `uci show p.@rule[0]` does.
TEST_F(Interop, ShowOfSectionOrOption_AsUciPrints) {
    write(P_PATH, LISTED);
    const char *const REFS[][2] = {
        {"lan", nullptr}, {"@rule[0]", nullptr}, {"@rule[-1]", "proto"}, {"lan", "network"}};
    for (const auto &r : REFS) {
        const std::string arg = std::string("p.") + r[0] + (r[1] ? std::string(".") + r[1] : "");
        SCOPED_TRACE(arg);
        const auto want = uci_stdout("show " + arg);
        ASSERT_EQ(want.second, 0);
        EXPECT_EQ(text_of([&](char *o, size_t n, size_t *need) {
                      return fwconf_show_n("p", r[0], r[1], 0, o, n, need);
                  }),
                  want.first);
    }
    char type[32];
    ASSERT_EQ(fwconf_section_type_n("p", "@rule[-1]", type, sizeof type), 0);
    EXPECT_EQ(uci_stdout("get p.@rule[-1]").first, std::string(type) + "\n");
}

namespace {

// What the fwconf command prints on stdout for ARGS, and its status.
std::pair<std::string, int> fwconf_stdout(const std::string &args) {
    return target_stdout(FWCONF_CLI, args);
}

} // namespace

// The command's show, show -X, export and get print what uci's do, over
// every file of the conformance corpus that both load and hand-made ones:
// one package at a time, and the whole directory (no PACKAGE, and -c).
TEST_F(Interop, CommandShowExportGet_AsUciPrints) {
    std::vector<std::pair<std::string, std::string>> files = corpus_files();
    std::error_code ec;
    files.push_back({"lists", LISTED});
    files.push_back({"quotes", "config 'x' 'a'\n\toption q \"it's\"\n\toption b 'back\\slash'\n"
                               "\tlist l 'o'\\''ne'\n\tlist l \"two words\"\n\tlist l 'tab\there'\n"
                               "\tlist l ''\n\tlist l 'nl\nx'\n\toption nl 'a\nb'\n"
                               "\toption sp 'one two'\n\tlist one 'one item'\n"});
    files.push_back({"empty", "config t 'e'\n\toption v ''\n\tlist l ''\n\tlist l 'x'\n\n"
                              "config t\n\nconfig u\n\tlist l ''\n"});
    int compared = 0, identical = 0, skipped = 0;
    const std::string all = DIR + "/all";
    std::filesystem::remove_all(all, ec);
    std::filesystem::create_directories(all, ec);
    for (const auto &[name, text] : files) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(CONFDIR, ec);
        std::filesystem::remove_all(SAVEDIR, ec);
        std::filesystem::create_directories(CONFDIR, ec);
        write(CONFDIR + "/" + name, text);
        const auto shown = uci_stdout("show " + name);
        if (shown.second != 0 || fwconf_stdout("show " + name).second != 0) {
            ++skipped; // one of the two does not load it
            continue;
        }
        write(all + "/" + name, text);
        bool same = true;
        for (const std::string &args :
             {"show " + name, "-X show " + name, "export " + name, "-c " + all + " show " + name}) {
            const auto ours = fwconf_stdout(args);
            const auto want = uci_stdout(args);
            EXPECT_EQ(ours.first, want.first) << args;
            same &= ours.first == want.first;
        }
        ++compared;
        identical += same;
    }
    std::printf("fwconf show, -X show, export: %d files compared, %d identical, %d not loaded "
                "by both\n",
                compared, identical, skipped);
    EXPECT_EQ(compared, identical);
    EXPECT_GT(compared, 20);
    // The whole directory, in uci's order.
    for (const std::string &args : {"-c " + all + " show", "-c " + all + " -X show",
                                    "-c " + all + " export"}) {
        const auto ours = fwconf_stdout(args), want = uci_stdout(args);
        EXPECT_EQ(ours.first, want.first) << args;
        EXPECT_FALSE(want.first.empty()) << args;
    }
    // get of strings, lists and a section's type, byte for byte.
    std::filesystem::remove_all(CONFDIR, ec);
    std::filesystem::create_directories(CONFDIR, ec);
    write(CONFDIR + "/quotes", files[files.size() - 2].second);
    write(CONFDIR + "/lists", LISTED);
    for (const auto &[ours, theirs] : std::vector<std::pair<std::string, std::string>>{
             {"quotes a q", "quotes.a.q"},       {"quotes a b", "quotes.a.b"},
             {"quotes a l", "quotes.a.l"},       {"quotes a nl", "quotes.a.nl"},
             {"quotes a sp", "quotes.a.sp"},     {"quotes a one", "quotes.a.one"},
             {"quotes a", "quotes.a"},           {"lists lan network", "lists.lan.network"},
             {"lists @rule[0] src", "lists.@rule[0].src"},
             {"lists @rule[-1]", "lists.@rule[-1]"}}) {
        const auto got = fwconf_stdout("get " + ours), want = uci_stdout("get " + theirs);
        EXPECT_EQ(want.second, 0) << theirs;
        EXPECT_EQ(got.first, want.first) << ours;
    }
}

namespace {

// What PROGRAM prints on stdout for ARGS, and its exit status.
using Printed = std::pair<std::string, int>;

} // namespace

// show, -X show and export with no package, over a directory that holds
// what uci lists and what it does not: the same bytes on stdout and the
// same exit status, with -c and for the default directory, a change staged
// by uci on a package whose name is not plain included. A directory with
// no package, or none uci can read, gives uci's status too.
TEST_F(Interop, CommandWholeDirectory_AsUciListsIt) {
    const std::string d = DIR + "/listed";
    const std::pair<std::string, std::string> FILES[] = {
        {"ok", "config t 'a'\n\toption o 'v'\n"},
        {"x+y", "config t 'b'\n\tlist l 'one'\n"},
        {"z~", "config u\n"},
        {"UP", ""},
        {"broken", "config t 'd\n"},
        {".hidden", "config t 'c'\n"},
        {"a.b", "config t 'e'\n"},
        {"sub/.x", "config t 'f'\n"},
        {"only-hidden/.x", "config t 'g'\n"},
        {"only-dir/sub/.x", ""},
    };
    std::error_code ec;
    for (const std::string &dir : {d, CONFDIR}) {
        for (const auto &[name, text] : FILES)
            write(dir + "/" + name, text);
        std::filesystem::create_symlink("ok", dir + "/link", ec);
        std::filesystem::create_symlink("nothere", dir + "/dangling", ec);
        std::filesystem::create_symlink("sub", dir + "/sublink", ec);
    }
    std::filesystem::create_directories(DIR + "/empty", ec);
    ASSERT_EQ(run_uci({"-c", d, "set", "x+y.b.staged=1"}), 0);
    ASSERT_EQ(run_uci({"set", "x+y.b.staged=2"}), 0);
    int compared = 0;
    for (const std::string &dir : {"-c " + d + " ", std::string(), "-c " + d + "/only-dir ",
                                   "-c " + d + "/only-hidden ", "-c " + DIR + "/empty ",
                                   "-c " + DIR + "/nosuch "}) {
        for (const char *command : {"export", "show", "-X show"}) {
            const std::string args = dir + command;
            SCOPED_TRACE(args);
            const Printed want = uci_stdout(args), ours = fwconf_stdout(args);
            EXPECT_EQ(ours, want);
            ++compared;
        }
    }
    // The whole directory printed, the package of plain name "ok" and the
    // staged value of x+y among it.
    const Printed all = uci_stdout("-c " + d + " show");
    EXPECT_EQ(all.second, 0);
    EXPECT_NE(all.first.find("x+y.b.staged='2'\n"), std::string::npos) << all.first;
    EXPECT_NE(all.first.find("ok.a.o='v'\n"), std::string::npos) << all.first;
    EXPECT_EQ(uci_stdout("-c " + DIR + "/empty export").second, 1);
    std::printf("whole-directory show and export: %d commands compared\n", compared);
}

// fwconf -c DIR radio and iface, beside uci -c DIR: what one writes in
// DIR/wireless the other reads, and /etc/config/wireless stays as it was.
TEST_F(Interop, CommandRadioAndIfaceOfAnotherDirectory_BesideUci) {
    const std::string d = DIR + "/stage";
    write(d + "/wireless", WIRELESS);
    write(WIRELESS_PATH, WIRELESS);
    write("/tmp/sysinfo/board_name", "MT7620\n");
    struct Step {
        const char *program; // "uci" or "fwconf"
        std::string args;
        Printed want;
    };
    const std::string c = "-c " + d + " ";
    const Step STEPS[] = {
        {"fwconf", c + "radio set 2.4G channel 11", {"", 0}},
        {"uci", c + "get wireless.radio0.channel", {"11\n", 0}},
        {"fwconf", c + "iface set 2.4G ssid Staged", {"", 0}},
        {"uci", c + "get wireless.ap0.ssid", {"Staged\n", 0}},
        {"uci", c + "set wireless.radio0.htmode=HT40", {"", 0}},
        {"uci", c + "commit wireless", {"", 0}},
        {"fwconf", c + "radio get 2.4G htmode", {"HT40\n", 0}},
        {"uci", c + "set wireless.ap0.key=secret12", {"", 0}},
        // Staged by uci and not committed: a read applies it, as uci's does.
        {"fwconf", c + "iface get 2.4G key", {"secret12\n", 0}},
        {"uci", c + "get wireless.ap0.key", {"secret12\n", 0}},
        {"fwconf", c + "iface get 2.4G ssid", {"Staged\n", 0}},
        {"fwconf", "iface get 2.4G ssid", {"HomeNet\n", 0}},
        {"uci", "get wireless.radio0.channel", {"", 1}},
    };
    for (const Step &s : STEPS) {
        SCOPED_TRACE(std::string(s.program) + " " + s.args);
        EXPECT_EQ(std::string(s.program) == "uci" ? uci_stdout(s.args) : fwconf_stdout(s.args),
                  s.want);
    }
    EXPECT_EQ(bytes(WIRELESS_PATH), WIRELESS);
}

// One transaction over three packages (`fwconf batch` changing network,
// dhcp and firewall) killed for real in the sandbox: at every file-system
// call it makes (kill_at.c preloaded), at random moments, and just after
// its commit point with another program committing a package before the
// recovery. Every time, a read before the recovery and the files after it
// see all three packages old or all three new, and nothing else is left.
#include <fwconf.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config_tree.h"
#include "harness.h"
#include "transaction_fixture.h"

using namespace fwconf_test;

namespace {

constexpr int KILLED = 128 + SIGKILL;

// One counted call of a run under kill_at.c's log: its number, the call and
// the names it was given.
struct Call {
    long n;
    std::string call, name, name2;
};

std::vector<Call> read_log(const std::string &path) {
    std::vector<Call> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Call c;
        words >> c.n >> c.call >> c.name >> c.name2;
        calls.push_back(c);
    }
    return calls;
}

std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

bool is_rename(const Call &c) { return c.call.rfind("rename", 0) == 0; }

// The number of the call whose rename of the intent record is the commit
// point; 0 when the log has none.
long commit_call(const std::vector<Call> &calls) {
    for (const Call &c : calls)
        if (is_rename(c) && base_name(c.name) == ".fwconf-intent.new" &&
            base_name(c.name2) == ".fwconf-intent")
            return c.n;
    return 0;
}

// The numbers of the calls that rename a new file over a package, in order.
std::vector<std::pair<long, int>> package_renames(const std::vector<Call> &calls) {
    std::vector<std::pair<long, int>> out;
    for (const Call &c : calls)
        for (int p = 0; p < PACKAGES; ++p)
            if (is_rename(c) && base_name(c.name2) == PACKAGE[p].name)
                out.emplace_back(c.n, p);
    return out;
}

// The bytes and reads of the packages on either side of the batch, with and
// without the next write's change: measured once, on fresh packages, by the
// tool itself (so that they are what this build's libuci writes and shows).
struct Sides {
    std::vector<std::string> old_bytes, new_bytes;
    std::vector<std::string> old_written, new_written; // with the next write of that package
    std::vector<std::string> old_show, new_show;
    std::string count_log; // the calls of one batch, as kill_at.c logs them
    long calls = 0;
};

ToolRun batch_run() { return ToolRun{{"batch"}, {}, FWCONF_KILL_AT_LIB, batch_file(batch_text())}; }

// The next write of package P: its other option set to VALUE (by default
// the package's other value).
std::vector<std::string> next_write(int p, const std::string &value = "") {
    return {"set", PACKAGE[p].name, PACKAGE[p].section, PACKAGE[p].other_option,
            value.empty() ? PACKAGE[p].other_value : value};
}

std::vector<std::string> shows() {
    std::vector<std::string> out;
    for (const Package &p : PACKAGE)
        out.push_back(run_tool(ToolRun{{"show", p.name}, {}, {}}).second);
    return out;
}

const Sides &sides() {
    static const Sides s = [] {
        Sides s;
        fresh_packages();
        s.old_bytes = package_bytes();
        s.old_show = shows();
        ToolRun counted = batch_run();
        counted.env = {{"FWCONF_KILL_COUNT", "/tmp/kill.count"},
                       {"FWCONF_KILL_LOG", "/tmp/kill.log"}};
        std::filesystem::remove("/tmp/kill.log");
        EXPECT_EQ(run_tool(counted).first, 0) << "the batch failed";
        s.calls = std::atol(read_file("/tmp/kill.count").value_or("0").c_str());
        s.count_log = "/tmp/kill.log";
        s.new_bytes = package_bytes();
        s.new_show = shows();
        for (int p = 0; p < PACKAGES; ++p) {
            fresh_packages();
            EXPECT_EQ(tool(next_write(p)), 0);
            s.old_written.push_back(read_file(package_path(p)).value_or(""));
            fresh_packages();
            EXPECT_EQ(run_tool(batch_run()).first, 0);
            EXPECT_EQ(tool(next_write(p)), 0);
            s.new_written.push_back(read_file(package_path(p)).value_or(""));
        }
        return s;
    }();
    return s;
}

// The side the packages' bytes are on, all three; WRITTEN the package the
// next write changed (-1 none). Neither, with what is wrong in WHY, when one
// package is on neither or they differ.
Side bytes_side(const std::vector<std::string> &bytes, int written, std::string *why) {
    const Sides &s = sides();
    Side all = Side::Neither;
    for (int p = 0; p < PACKAGES; ++p) {
        const std::string &o = p == written ? s.old_written[p] : s.old_bytes[p];
        const std::string &n = p == written ? s.new_written[p] : s.new_bytes[p];
        const Side side = bytes[p] == o ? Side::Old : bytes[p] == n ? Side::New : Side::Neither;
        if (side == Side::Neither) {
            *why = std::string(PACKAGE[p].name) + " holds neither its old nor its new bytes:\n" +
                   bytes[p];
            return Side::Neither;
        }
        if (p > 0 && side != all) {
            *why = std::string(PACKAGE[p].name) + " is " + side_name(side) + ", " +
                   PACKAGE[0].name + " " + side_name(all);
            return Side::Neither;
        }
        all = side;
    }
    return all;
}

// The side that reads through the tool see, `fwconf get` of each package's
// changed option and `fwconf show` of it, all three the same; else Neither
// and WHY.
Side read_side(std::string *why) {
    const Sides &s = sides();
    Side all = Side::Neither;
    for (int p = 0; p < PACKAGES; ++p) {
        const Package &pk = PACKAGE[p];
        const auto [rc, value] = run_tool(ToolRun{{"get", pk.name, pk.section, pk.option}, {}, {}});
        const std::string shown = run_tool(ToolRun{{"show", pk.name}, {}, {}}).second;
        const Side by_get = rc == 0 && value == std::string(pk.old_value) + "\n"   ? Side::Old
                            : rc == 0 && value == std::string(pk.new_value) + "\n" ? Side::New
                                                                                   : Side::Neither;
        const Side by_show = shown == s.old_show[p]   ? Side::Old
                             : shown == s.new_show[p] ? Side::New
                                                      : Side::Neither;
        if (by_get == Side::Neither || by_get != by_show || (p > 0 && by_get != all)) {
            *why = std::string("read of ") + pk.name + ": get (exit " + std::to_string(rc) +
                   ") \"" + value + "\", show " + side_name(by_show) + ":\n" + shown +
                   "while the packages before it read " + side_name(all);
            return Side::Neither;
        }
        all = by_get;
    }
    return all;
}

class TransactionCrash : public ConfigTree {
protected:
    void SetUp() override {
        ConfigTree::SetUp();
        (void)sides();
        fresh_packages();
        captured_log().clear();
    }
};

} // namespace

// The batch killed at each of its M file-system calls in turn (every one,
// on fresh packages each time): before the commit point every read and
// every package is old, after it new; a `fwconf recover` (even N) or the
// next write of one package (odd N) leaves the packages byte for byte on
// that side, the next write's change on top, and nothing beside the
// packages and their locks; the next transaction then commits.
TEST_F(TransactionCrash, KilledAtEveryCall_AllOldOrAllNew) {
    const Sides &s = sides();
    const long M = s.calls;
    ASSERT_GT(M, 0) << "kill_at counted nothing";
    const std::vector<Call> log = read_log(s.count_log);
    const long commit = commit_call(log);
    EXPECT_GT(commit, 0) << "no rename of .fwconf-intent.new to .fwconf-intent in the log";
    std::map<std::string, int> by_call;
    for (const Call &c : log)
        ++by_call[c.call];
    std::printf("the batch makes %ld counted calls; the commit point is call %ld\n ", M, commit);
    for (const auto &[call, n] : by_call)
        std::printf(" %s %d", call.c_str(), n);
    std::printf("\n");
    int failed = 0;
    for (long n = 1; n <= M; ++n) {
        std::string why;
        const auto fail = [&](const std::string &what) {
            ADD_FAILURE() << "killed at call " << n << " ("
                          << (n <= static_cast<long>(log.size())
                                  ? log[n - 1].call + " " + log[n - 1].name + " " + log[n - 1].name2
                                  : "?")
                          << "): " << what;
            ++failed;
        };
        fresh_packages();
        ToolRun killed = batch_run();
        killed.env = {{"FWCONF_KILL_AT", std::to_string(n)}};
        const int rc = run_tool(killed).first;
        if (rc != KILLED) {
            fail("the batch was not killed: status " + std::to_string(rc));
            continue;
        }
        const Side want = commit == 0 ? Side::Neither : n <= commit ? Side::Old : Side::New;
        // (a) Reads before any recovery.
        const Side read = read_side(&why);
        if (read == Side::Neither || (want != Side::Neither && read != want)) {
            fail("before recovery the reads see " + std::string(side_name(read)) + ", not " +
                 side_name(want) + ": " + why);
            continue;
        }
        // (b) Recovery, by `fwconf recover` or by the next write.
        const int written = n % 2 ? static_cast<int>((n / 2) % PACKAGES) : -1;
        const int recovered = written < 0 ? tool({"recover"}) : tool(next_write(written));
        if (recovered != 0) {
            fail(std::string(written < 0 ? "fwconf recover" : "the next write") + " exited " +
                 std::to_string(recovered));
            continue;
        }
        const Side after = bytes_side(package_bytes(), written, &why);
        if (after != read) {
            fail(std::string("after ") + (written < 0 ? "fwconf recover" : "the next write") +
                 " the packages are " + side_name(after) + ", the reads saw " + side_name(read) +
                 (why.empty() ? "" : ": " + why));
            continue;
        }
        if (!leftovers().empty()) {
            fail("left after the recovery:\n" + leftovers());
            continue;
        }
        // (c) The next transaction.
        const int again = run_tool(batch_run()).first;
        if (again != 0 || bytes_side(package_bytes(), written, &why) != Side::New ||
            !leftovers().empty()) {
            fail("the next batch exited " + std::to_string(again) + ": " + why + leftovers());
            continue;
        }
    }
    std::printf("killed at each of the %ld calls: %ld passed\n", M, M - failed);
    EXPECT_EQ(failed, 0);
}

// Killed at a package's rename after the commit point, then another
// program commits one package (the real `uci` where fwconf is built on the
// real libuci, else a new file moved over it): recovery, by fwconf_recover
// or by the next write of another package, keeps that package as the other
// program wrote it and makes the other two new; when the other program's
// commit came before the package's rename (the transaction's change of it
// lost), a syslog line names the package.
TEST_F(TransactionCrash, OtherProgramsCommitBeforeRecovery_Kept) {
    const std::vector<std::pair<long, int>> renames = package_renames(read_log(sides().count_log));
    ASSERT_EQ(renames.size(), static_cast<size_t>(PACKAGES)) << "want one rename per package";
    struct Case {
        const char *name;
        size_t kill_at_rename; // killed at that package rename (0 the first)
        size_t theirs;         // the package (by rename order) the other program commits
        bool by_next_write;
        bool logged; // the package was not renamed yet: the transaction's change of it is lost
    };
    const Case CASES[] = {
        {"no package renamed yet, fwconf_recover", 0, 1, false, true},
        {"no package renamed yet, the next write", 0, 0, true, true},
        {"one package renamed, the renamed one theirs, fwconf_recover", 1, 0, false, false},
        {"two renamed, one not renamed theirs, the next write", 2, 2, true, true},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        fresh_packages();
        ToolRun killed = batch_run();
        killed.env = {{"FWCONF_KILL_AT", std::to_string(renames[c.kill_at_rename].first)}};
        ASSERT_EQ(run_tool(killed).first, KILLED);
        ASSERT_TRUE(std::filesystem::exists(CONFDIR + "/.fwconf-intent"));
        const int theirs = renames[c.theirs].second;
        const Package &pk = PACKAGE[theirs];
#ifndef FWCONF_UCI_COMMAND
        const std::string text = read_file(package_path(theirs)).value_or("") +
                                 "\nconfig theirs 'theirs'\n\toption by 'another program'\n";
        write_file(CONFDIR + "/.theirs.new", text);
        ASSERT_EQ(std::system(("mv " + CONFDIR + "/.theirs.new " + package_path(theirs)).c_str()),
                  0);
#else
        const std::string uci = target_command_line(FWCONF_UCI_COMMAND);
        ASSERT_EQ(std::system((uci + " set " + pk.name + "." + pk.section + ".by=theirs && " + uci +
                               " commit " + pk.name)
                                  .c_str()),
                  0);
#endif
        const std::string kept = read_file(package_path(theirs)).value_or("");
        ASSERT_NE(kept.find("theirs"), std::string::npos) << kept;
        captured_log().clear();
        int written = -1;
        if (c.by_next_write) {
            written = (theirs + 1) % PACKAGES;
            const Package &w = PACKAGE[written];
            EXPECT_EQ(set_uci_config_option_value(w.name, w.section, w.other_option, w.other_value),
                      0);
        } else {
            EXPECT_EQ(fwconf_recover(nullptr), 0);
        }
        const std::vector<std::string> now = package_bytes();
        for (int p = 0; p < PACKAGES; ++p)
            if (p == theirs)
                EXPECT_EQ(now[p], kept) << p;
            else
                EXPECT_EQ(now[p], p == written ? sides().new_written[p] : sides().new_bytes[p])
                    << PACKAGE[p].name;
        EXPECT_EQ(leftovers(), "");
        int naming = 0;
        std::string lines;
        for (const LogLine &line : captured_log()) {
            naming += line.second.find(pk.name) != std::string::npos;
            lines += line.second + "\n";
        }
        if (c.logged)
            EXPECT_GE(naming, 1) << "no syslog line names " << pk.name << "; logged:\n" << lines;
        std::printf("%s: logged:\n%s", c.name, lines.c_str());
    }
}

// 1,000 batches (fewer where the time scale is larger) over the three
// packages killed after a random delay up to a little more than one whole
// run, each followed by `fwconf recover` or the next write in turn: all
// three old or all three new every time, and nothing left.
TEST_F(TransactionCrash, RandomKills_AllOldOrAllNew) {
    const int ROUNDS = rounds(1000);
    // Fresh packages in the form a commit writes them, the base of the model.
    ASSERT_EQ(run_tool(batch_run()).first, 0);
    // How long one whole run takes.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(run_tool(batch_run()).first, 0);
    const long run_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count() /
        5;
    const long max_delay = run_us + run_us / 4;
    std::mt19937 random(20270103);
    std::uniform_int_distribution<long> delay(0, max_delay);
    // The package's bytes with OPTION's value changed to VALUE.
    const auto with = [](std::string text, const std::string &option, const std::string &value) {
        const std::string at = "\toption " + option + " '";
        const size_t from = text.find(at);
        if (from == std::string::npos)
            return std::string("(no option " + option + ")");
        const size_t end = text.find("'\n", from + at.size());
        return text.replace(from + at.size(), end - from - at.size(), value);
    };
    std::vector<std::string> now = package_bytes();
    int before = 0, committed = 0, finished = 0, failed = 0;
    for (int r = 0; r < ROUNDS && failed < 10; ++r) {
        std::vector<std::string> value, old_side = now, new_side;
        for (int p = 0; p < PACKAGES; ++p) {
            value.push_back(std::string(PACKAGE[p].new_value) + "-" + std::to_string(r));
            new_side.push_back(with(now[p], PACKAGE[p].option, value[p]));
        }
        const pid_t pid = start_tool(ToolRun{{"batch"}, {}, {}, batch_file(batch_text(value))});
        ::usleep(static_cast<useconds_t>(delay(random)));
        ::kill(pid, SIGKILL);
        finish_tool(pid);
        // Where the kill landed.
        const std::vector<std::string> raw = package_bytes();
        if (std::filesystem::exists(CONFDIR + "/.fwconf-intent"))
            ++committed;
        else if (raw == new_side)
            ++finished;
        else
            ++before;
        // The next write changes its option each time: a set to the value
        // the option holds already may write nothing.
        const int written = r % 2 ? (r / 2) % PACKAGES : -1;
        const std::string mine =
            written < 0 ? "" : PACKAGE[written].other_value + ("-" + std::to_string(r));
        const int rc = written < 0 ? tool({"recover"}) : tool(next_write(written, mine));
        if (written >= 0) {
            const Package &w = PACKAGE[written];
            old_side[written] = with(old_side[written], w.other_option, mine);
            new_side[written] = with(new_side[written], w.other_option, mine);
        }
        now = package_bytes();
        if (rc != 0 || (now != old_side && now != new_side) || !leftovers().empty()) {
            ++failed;
            std::string got;
            for (int p = 0; p < PACKAGES; ++p)
                got += std::string(PACKAGE[p].name) + ": " +
                       (now[p] == old_side[p]   ? "old"
                        : now[p] == new_side[p] ? "new"
                                                : "neither:\n" + now[p]) +
                       "\n";
            ADD_FAILURE() << "round " << r << ": "
                          << (written < 0 ? "fwconf recover" : "the next write") << " exited " << rc
                          << "; " << got << "left: " << leftovers();
        }
    }
    std::printf("%d kills (delay 0..%ld us, a run %ld us): %d before the commit point, %d after "
                "it with the record there, %d after the transaction finished\n",
                before + committed + finished, max_delay, run_us, before, committed, finished);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(leftovers(), "");
}

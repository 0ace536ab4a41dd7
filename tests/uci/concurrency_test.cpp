// Several processes writing one package: no lost update, and commits killed
// at any moment leave the old or the new file and no lasting litter.
#include "uci_fixture.h"
#include "harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using uci_test::CONFDIR;
using uci_test::SAVEDIR;
using uci_test::UciTest;

// One load, set, save and merging commit of p.main.OPTION=VALUE in a fresh
// context, as a program writing one setting does it: the first failing
// call's code, or UCI_OK.
int write_option(const std::string &option, const std::string &value) {
    uci_context *ctx = uci_alloc_context();
    if (!ctx)
        return UCI_ERR_MEM;
    uci_package *p = nullptr;
    int rc = uci_load(ctx, "p", &p);
    std::string tuple = "p.main." + option + "=" + value;
    uci_ptr ptr{};
    if (rc == UCI_OK)
        rc = uci_lookup_ptr(ctx, &ptr, tuple.data(), true);
    if (rc == UCI_OK)
        rc = uci_set(ctx, &ptr);
    if (rc == UCI_OK)
        rc = uci_save(ctx, p);
    if (rc == UCI_OK)
        rc = uci_commit(ctx, &p, false);
    uci_free_context(ctx);
    return rc;
}

// Forks COUNT children that wait until release() and then run BODY(i); a
// child's exit status is BODY's result.
class Children {
public:
    template <typename Body>
    Children(int count, Body body) {
        EXPECT_EQ(::pipe(gate_), 0);
        for (int i = 0; i < count; i++) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(gate_[1]);
                char byte;
                ssize_t n = ::read(gate_[0], &byte, 1); // returns at release()
                (void)n;
                ::_exit(body(i));
            }
            pids_.push_back(pid);
        }
        ::close(gate_[0]);
    }
    void release() { ::close(gate_[1]); }
    // The exit statuses, in child order; -1 for a child that did not exit.
    std::vector<int> wait() {
        std::vector<int> codes;
        for (pid_t pid : pids_) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        return codes;
    }

private:
    int gate_[2] = {-1, -1};
    std::vector<pid_t> pids_;
};

// Each process writes its own options, all at once; every write must reach
// the file, and every call must say so.
TEST_F(UciTest, ConcurrentWriters_LoseNoUpdate) {
    constexpr int PROCESSES = 8;
    constexpr int ROUNDS = 25;
    write_config("p", "config t main\n");
    Children writers(PROCESSES, [](int i) -> int {
        for (int round = 0; round < ROUNDS; round++) {
            std::string option = "w" + std::to_string(i) + "_" + std::to_string(round);
            int rc = write_option(option, "v" + option);
            if (rc != UCI_OK)
                return rc;
        }
        return UCI_OK;
    });
    writers.release();
    EXPECT_EQ(writers.wait(), std::vector<int>(PROCESSES, UCI_OK));

    uci_package *p = load("p");
    ASSERT_NE(p, nullptr);
    int kept = 0;
    std::string missing;
    for (int i = 0; i < PROCESSES; i++)
        for (int round = 0; round < ROUNDS; round++) {
            std::string option = "w" + std::to_string(i) + "_" + std::to_string(round);
            if (value(p, "main", option.c_str()) == "v" + option)
                kept++;
            else
                missing += option + " ";
        }
    EXPECT_EQ(kept, PROCESSES * ROUNDS) << "lost: " << missing;
    // All of it is in the file itself, not only staged.
    EXPECT_EQ(read_text(SAVEDIR + "/p"), "");
}

std::vector<std::string> temp_files_of(const std::string &package) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(CONFDIR)) {
        std::string name = e.path().filename().string();
        if (name.rfind("." + package + ".uci", 0) == 0) // ours and libuci's
            names.push_back(name);
    }
    return names;
}

// A child flips p.main.flip between two values of a package of about
// 100 KB, commit after commit, and is killed at random moments. The file
// is always one of the two; what dead commits left behind goes with the
// next successful one.
TEST_F(UciTest, KilledCommits_LeaveOldOrNewFileAndNoTempFiles) {
    // Fewer where every commit costs more (an emulator, valgrind).
    const int MAX_KILLS = fwconf_test::rounds(300);
    const int MIN_KILLS = fwconf_test::rounds(100);
    std::string text;
    for (int s = 0; s < 300; s++) {
        text += "config t s" + std::to_string(s) + "\n";
        for (int o = 0; o < 10; o++)
            text += "\toption o" + std::to_string(o) + " 'value " + std::to_string(s * 10 + o) +
                    " of some length'\n";
    }
    text += "config t main\n\toption flip a\n";
    write_config("p", text);
    std::string contents[2];
    auto started = std::chrono::steady_clock::now();
    for (const char *flip : {"b", "a"}) {
        ASSERT_EQ(write_option("flip", flip), UCI_OK);
        contents[*flip - 'a'] = read_text(CONFDIR + "/p");
    }
    ASSERT_GT(contents[0].size(), 100000u);
    // Kills land anywhere in the first two commits, however fast this build is.
    auto per_commit = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started) / 2;

    std::mt19937 random(12345);
    std::uniform_int_distribution<long> delay_us(0, 2 * per_commit.count());
    // A few seconds at most, also under a sanitizer or an emulator.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    int kills = 0;
    int littered = 0;
    for (; kills < MAX_KILLS && (kills < MIN_KILLS || std::chrono::steady_clock::now() < deadline);
         kills++) {
        bool a = read_text(CONFDIR + "/p") == contents[1];
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;; a = !a)
                if (write_option("flip", a ? "a" : "b") != UCI_OK)
                    ::_exit(2);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed with " << WEXITSTATUS(status);
        std::string now = read_text(CONFDIR + "/p");
        ASSERT_TRUE(now == contents[0] || now == contents[1]) << "torn file after kill " << kills;
        if (!temp_files_of("p").empty())
            littered++;
    }
    std::printf("%d of %d kills left temporary files; %zu remain\n", littered, kills,
                temp_files_of("p").size());

    uci_package *p = load("p"); // the file parses
    ASSERT_NE(p, nullptr);
    uci_unload(ctx, p);
    ASSERT_EQ(write_option("flip", "c"), UCI_OK);
    EXPECT_EQ(temp_files_of("p"), std::vector<std::string>{});
    p = load("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(value(p, "main", "flip"), "c");
}

} // namespace

// Locks held by other processes and users: readers do not wait, writers wait
// a bounded time, a stopped committer stalls no reader, and the sweep of dead
// temporary files leaves libuci's own alone.
#include "uci_fixture.h"

#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using uci_test::CONFDIR;
using uci_test::SAVEDIR;
using uci_test::UciTest;

constexpr uid_t STRANGER = 65534; // an ordinary user

// A child process that holds flock OP on PATH, as STRANGER when asked,
// until the holder goes out of scope.
class LockHolder {
public:
    LockHolder(const std::string &path, int op, bool stranger) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (stranger && (::setgroups(0, nullptr) != 0 ||
                             ::setresgid(STRANGER, STRANGER, STRANGER) != 0 ||
                             ::setresuid(STRANGER, STRANGER, STRANGER) != 0))
                ::_exit(1);
            int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0 || ::flock(fd, op) != 0)
                ::_exit(2);
            ssize_t n = ::write(ready[1], "x", 1);
            (void)n;
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte;
        holding_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    ~LockHolder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    bool holding_ = false;
};

// Runs BODY in a child process; its result (0-255) once it exits, or
// nothing when it is still running after SECONDS (it is killed then).
class Child {
public:
    explicit Child(const std::function<int()> &body) {
        pid_ = ::fork();
        if (pid_ == 0)
            ::_exit(body());
    }
    std::optional<int> result_within(int seconds) {
        auto deadline =
            std::chrono::steady_clock::now() + fwconf_test::scaled(std::chrono::seconds(seconds));
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

// Loads PACKAGE in a fresh context: 0 when SECTION.OPTION reads WANT (any
// value when WANT is null), else 1 (2 when the load fails).
int read_option(const char *package, const char *section, const char *option, const char *want) {
    uci_context *ctx = uci_alloc_context();
    uci_package *p = nullptr;
    if (uci_load(ctx, package, &p) != UCI_OK) {
        uci_free_context(ctx);
        return 2;
    }
    uci_section *s = uci_lookup_section(ctx, p, section);
    const char *v = s ? uci_lookup_option_string(ctx, s, option) : nullptr;
    int rc = v && (!want || std::string(v) == want) ? 0 : 1;
    uci_free_context(ctx);
    return rc;
}

// Load, set TUPLE, save and merging commit in a fresh context: the first
// failing call's code, or UCI_OK. Without a tuple only the commit.
int write_tuple(const char *package, const char *tuple) {
    uci_context *ctx = uci_alloc_context();
    uci_package *p = nullptr;
    int rc = uci_load(ctx, package, &p);
    if (rc == UCI_OK && tuple) {
        std::string buf = tuple;
        uci_ptr ptr{};
        rc = uci_lookup_ptr(ctx, &ptr, buf.data(), true);
        if (rc == UCI_OK)
            rc = uci_set(ctx, &ptr);
        if (rc == UCI_OK)
            rc = uci_save(ctx, p);
    }
    if (rc == UCI_OK)
        rc = uci_commit(ctx, &p, false);
    uci_free_context(ctx);
    return rc;
}

void write_world_readable(const std::string &path, const std::string &text) {
    fwconf_test::write_file(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
}

TEST_F(UciTest, Readers_DoNotWaitForLocksOfOthers) {
    struct Case {
        const char *name;
        const char *locked;
        int op;
        bool stranger;
    };
    const Case CASES[] = {
        {"an ordinary user's exclusive lock on the package file", "/etc/config/p", LOCK_EX, true},
        {"another program's exclusive lock on the package file", "/etc/config/p", LOCK_EX, false},
        {"an ordinary user's exclusive lock on the staging file", "/tmp/.uci/p", LOCK_EX, true},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        write_world_readable(CONFDIR + "/p", "config t a\n\toption o 'file'\n");
        write_world_readable(SAVEDIR + "/p", "p.a.s='staged'\n");
        LockHolder holder(c.locked, c.op, c.stranger);
        ASSERT_TRUE(holder.holding());
        // The file's value and the staged one, long before the writers' bound.
        EXPECT_EQ(Child([] { return read_option("p", "a", "o", "file"); }).result_within(5), 0);
        EXPECT_EQ(Child([] { return read_option("p", "a", "s", "staged"); }).result_within(5), 0);
    }
}

// Every row at once, each on a package of its own: every writer gives up
// with UCI_ERR_IO after the bound, and the package file stays as it was.
TEST_F(UciTest, Writers_WaitForLocksOfOthersOnlySoLong) {
    struct Case {
        const char *name;
        const char *package;
        const char *locked; // in CONFDIR or SAVEDIR
        int op;
        const char *tuple; // null: the staged line alone is committed
    };
    const Case CASES[] = {
        {"commit, package file locked exclusively", "p1", "/etc/config/p1", LOCK_EX, "p1.a.o=2"},
        {"commit, package file locked shared", "p2", "/etc/config/p2", LOCK_SH, nullptr},
        {"save, staging file locked shared", "p3", "/tmp/.uci/p3", LOCK_SH, "p3.a.o=2"},
        {"commit, staging file locked shared", "p4", "/tmp/.uci/p4", LOCK_SH, nullptr},
    };
    std::vector<std::unique_ptr<LockHolder>> holders;
    std::vector<std::unique_ptr<Child>> writers;
    for (const Case &c : CASES) {
        write_world_readable(CONFDIR + "/" + c.package, "config t a\n");
        write_world_readable(SAVEDIR + "/" + c.package, std::string(c.package) + ".a.s='1'\n");
        holders.push_back(std::make_unique<LockHolder>(c.locked, c.op, true));
        ASSERT_TRUE(holders.back()->holding()) << c.name;
    }
    for (const Case &c : CASES)
        writers.push_back(
            std::make_unique<Child>([&c] { return write_tuple(c.package, c.tuple); }));
    for (size_t i = 0; i < std::size(CASES); i++) {
        SCOPED_TRACE(CASES[i].name);
        EXPECT_EQ(writers[i]->result_within(30), UCI_ERR_IO);
        EXPECT_EQ(read_text(CONFDIR + "/" + CASES[i].package), "config t a\n");
    }
}

// A process committing a large package over and over is stopped at random
// moments; each time, another process's load still answers, with a value
// the writer wrote.
TEST_F(UciTest, StoppedCommitter_ReadersStillAnswer) {
    std::string file = "config t main\n\toption n 'start'\n";
    for (int i = 0; i < 3000; i++)
        file += "config t s" + std::to_string(i) + "\n\toption v '" + std::to_string(i) + "'\n";
    write_config("p", file);
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (int i = 0;; i++) {
            std::string tuple = "p.main.n=" + std::to_string(i);
            if (write_tuple("p", tuple.c_str()) != UCI_OK)
                ::_exit(1);
        }
    }
    std::mt19937 random(42);
    int answered = 0;
    const int STOPS = 25;
    for (int round = 0; round < STOPS; round++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 30));
        ASSERT_EQ(::kill(writer, SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, WUNTRACED), writer);
        ASSERT_TRUE(WIFSTOPPED(status)) << "the writer failed";
        std::optional<int> rc =
            Child([] { return read_option("p", "main", "n", nullptr); }).result_within(9);
        answered += rc == 0;
        ASSERT_EQ(::kill(writer, SIGCONT), 0);
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    EXPECT_EQ(answered, STOPS);
}

std::string listing(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &n : names)
        out += n + " ";
    return out;
}

// A commit removes its own package's dead temporary files, and nothing with
// libuci's naming: that may be a live commit of the real library's.
TEST_F(UciTest, Sweep_RemovesOnlyDeadTempFilesOfItsOwnNaming) {
    write_config("p", "config t a\n");
    for (const char *planted : {".p.uci-AbCdEf", ".p.ucitmp-AbCdEf", ".q.ucitmp-AbCdEf",
                                ".p.ucitmp-AbCdEfG", ".p.ucitmp-"})
        write_config(planted, "config t junk\n");
    ASSERT_EQ(write_tuple("p", "p.a.o=1"), UCI_OK);
    EXPECT_EQ(listing(CONFDIR), ".p.uci-AbCdEf .p.ucitmp- .p.ucitmp-AbCdEfG .q.ucitmp-AbCdEf p ");
}

#ifdef FWCONF_UCI_COMMAND
// Runs the real uci command with ARGS: its exit status, -1 when it did not exit.
int run_uci(std::vector<std::string> args) {
    // Through the emulator in a cross build: the command is the target's.
    std::vector<std::string> words = fwconf_test::target_command(FWCONF_UCI_COMMAND);
    args.insert(args.begin(), words.begin(), words.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/tmp/uci-errors", O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    pid_t pid;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// The real uci command and this library commit one package at the same
// time: none of the command's commits fails (this library's sweep never
// takes the command's temporary file for a dead one), nor any of ours.
TEST_F(UciTest, CommitsBesideTheRealUciCommand_NeitherFails) {
#ifndef FWCONF_UCI_COMMAND
    GTEST_SKIP() << "no uci command was found at configure time (FWCONF_UCI_COMMAND)";
#else
    write_config("p", "config t main\n");
    const int ROUNDS = 300;
    const std::string DONE = "/tmp/uci-done";
    // Ours: a write now and then, and commits with nothing staged between
    // them, each of which sweeps dead temporary files.
    Child ours([&DONE] {
        for (int i = 0; !std::filesystem::exists(DONE); i++) {
            std::string tuple = "p.main.f" + std::to_string(i) + "=" + std::to_string(i);
            if (write_tuple("p", i % 8 ? nullptr : tuple.c_str()) != UCI_OK)
                return 1;
        }
        return 0;
    });
    int failed = 0;
    for (int i = 0; i < ROUNDS; i++) {
        std::string set = "p.main.u" + std::to_string(i) + "=" + std::to_string(i);
        failed += run_uci({"set", set}) != 0;
        failed += run_uci({"commit", "p"}) != 0;
    }
    fwconf_test::write_file(DONE, "");
    EXPECT_EQ(failed, 0) << read_text("/tmp/uci-errors");
    EXPECT_EQ(ours.result_within(60), 0);
#endif
}

} // namespace

// Commit and save: locking against other processes, failure clean-up, modes, symlinks, re-read errors.
#include "uci_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using uci_test::CONFDIR;
using uci_test::SAVEDIR;
using uci_test::UciTest;

// Runs OP in a child process while this process holds an exclusive flock
// on LOCKED; the child must wait for the lock, then finish with 0.
using ChildOp = int (*)(uci_context *ctx, uci_package **p);

struct LockCase {
    const char *name;
    const char *locked;
    ChildOp op;
};

int commit_merge(uci_context *ctx, uci_package **p) { return uci_commit(ctx, p, false); }
int commit_overwrite(uci_context *ctx, uci_package **p) { return uci_commit(ctx, p, true); }
int save(uci_context *ctx, uci_package **p) { return uci_save(ctx, *p); }
int load_other(uci_context *, uci_package **) {
    uci_context *fresh = uci_alloc_context();
    int rc = uci_load(fresh, "p", nullptr);
    uci_free_context(fresh);
    return rc;
}

// Waits up to ten seconds; a child still running then is killed.
static bool wait_child(pid_t child, int *status) {
    for (int i = 0; i < 1000; i++) {
        if (::waitpid(child, status, WNOHANG) == child)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, status, 0);
    return false;
}

TEST_F(UciTest, Locks_WaitForOtherProcesses) {
    const LockCase CASES[] = {
        {"commit waits for the package file", "/etc/config/p", commit_merge},
        {"overwrite commit waits for the package file", "/etc/config/p", commit_overwrite},
        {"load waits for the package file", "/etc/config/p", load_other},
        {"save waits for the delta file", "/tmp/.uci/p", save},
    };
    for (const LockCase &c : CASES) {
        SCOPED_TRACE(c.name);
        write_config("p", "config t a\n");
        fwconf_test::write_file(SAVEDIR + "/p", "");
        uci_package *p = load("p");
        ASSERT_EQ(apply("p.a.o=1", uci_set), UCI_OK);
        if (c.op != save)
            ASSERT_EQ(uci_save(ctx, p), UCI_OK);

        int fd = ::open(c.locked, O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fd); // the lock belongs to the parent's open file
            ::_exit(c.op(ctx, &p) == UCI_OK ? 0 : 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "did not wait for the lock";
        EXPECT_EQ(read_text(CONFDIR + "/p"), "config t a\n");
        ::close(fd);
        EXPECT_TRUE(wait_child(child, &status)) << "still blocked after the lock was released";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        uci_unload(ctx, p);
    }
    EXPECT_EQ(read_text(SAVEDIR + "/p"), "p.a.o='1'\n");
}

static std::string dir_listing(const std::string &dir) {
    std::string names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names += e.path().filename().string() + " ";
    return names;
}

// The temporary file is made in the config directory; when that lies on
// another file system the rename fails.
TEST_F(UciTest, FailedCommit_RemovesTempFileAndKeepsDeltas) {
    write_config("p", "config t a\n");
    uci_package *p = load("p");
    ASSERT_EQ(apply("p.a.o=1", uci_set), UCI_OK);
    ASSERT_EQ(uci_save(ctx, p), UCI_OK);
    std::filesystem::create_directories("/tmp/elsewhere");
    ASSERT_EQ(uci_set_confdir(ctx, "/tmp/elsewhere"), UCI_OK);
    for (bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite);
        EXPECT_EQ(uci_commit(ctx, &p, overwrite), UCI_ERR_IO);
        EXPECT_EQ(error_text(), "I/O error");
        EXPECT_EQ(dir_listing("/tmp/elsewhere"), "");
        EXPECT_EQ(dir_listing(CONFDIR), "p ");
        EXPECT_EQ(read_text(CONFDIR + "/p"), "config t a\n");
        EXPECT_EQ(read_text(SAVEDIR + "/p"), "p.a.o='1'\n");
        ASSERT_NE(p, nullptr);
    }
    ASSERT_EQ(uci_set_confdir(ctx, CONFDIR.c_str()), UCI_OK);
    EXPECT_EQ(uci_commit(ctx, &p, false), UCI_OK);
    EXPECT_EQ(read_text(CONFDIR + "/p"), "\nconfig t 'a'\n\toption o '1'\n\n");
    EXPECT_EQ(read_text(SAVEDIR + "/p"), "");
}

TEST_F(UciTest, Commit_FollowsSymlinkAndKeepsMode) {
    write_config("real", "config t a\n");
    ::chmod("/etc/config/real", 0640);
    std::filesystem::create_symlink("real", "/etc/config/p");
    uci_package *p = load("p");
    ASSERT_EQ(apply("p.a.o=1", uci_set), UCI_OK);
    ASSERT_EQ(uci_commit(ctx, &p, false), UCI_OK);
    EXPECT_TRUE(std::filesystem::is_symlink("/etc/config/p"));
    EXPECT_EQ(read_text(CONFDIR + "/real"), "\nconfig t 'a'\n\toption o '1'\n\n");
    struct stat st;
    ASSERT_EQ(::stat("/etc/config/real", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir_listing(CONFDIR).size(), std::string("p real ").size());
}

TEST_F(UciTest, MergeCommit_FailedReread_ClearsHandleAndKeepsDeltas) {
    write_config("p", "config t a\n");
    uci_package *p = load("p");
    ASSERT_EQ(apply("p.a.o=1", uci_set), UCI_OK);
    write_config("p", "config t a\n\tbogus\n");
    EXPECT_EQ(uci_commit(ctx, &p, false), UCI_ERR_PARSE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(error_text("PFX"), "PFX: Parse error (invalid command) at line 2, byte 1");
    EXPECT_EQ(uci_lookup_package(ctx, "p"), nullptr);
    EXPECT_EQ(read_text(SAVEDIR + "/p"), "p.a.o='1'\n");
    EXPECT_EQ(read_text(CONFDIR + "/p"), "config t a\n\tbogus\n");
}

TEST_F(UciTest, ImportedPackage_CommitsOnlyWithOverwrite) {
    std::string text = "config t a\n";
    FILE *in = fmemopen(text.data(), text.size(), "r");
    uci_package *p = nullptr;
    ASSERT_EQ(uci_import(ctx, in, "imp", &p, true), UCI_OK);
    std::fclose(in);
    EXPECT_EQ(uci_save(ctx, p), UCI_ERR_INVAL);
    EXPECT_EQ(uci_commit(ctx, &p, false), UCI_ERR_INVAL);
    ::umask(022);
    EXPECT_EQ(uci_commit(ctx, &p, true), UCI_OK);
    EXPECT_EQ(read_text(CONFDIR + "/imp"), "\nconfig t 'a'\n\n");
    struct stat st;
    ASSERT_EQ(::stat("/etc/config/imp", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(UciTest, Save_RefusesWhatCannotHoldDeltas) {
    write_config("p", "config t a\n");
    uci_package *p = load("p");
    ASSERT_EQ(apply("p.a.o=1", uci_set), UCI_OK);
    fwconf_test::write_file("/tmp/plain", "x");
    ASSERT_EQ(uci_set_savedir(ctx, "/tmp/plain"), UCI_OK);
    EXPECT_EQ(uci_save(ctx, p), UCI_ERR_IO);
    ASSERT_EQ(uci_set_savedir(ctx, "/tmp/new"), UCI_OK);
    EXPECT_EQ(uci_save(ctx, p), UCI_OK); // the pending change was kept
    EXPECT_EQ(read_text("/tmp/new/p"), "p.a.o='1'\n");
    EXPECT_EQ(uci_save(ctx, nullptr), UCI_ERR_INVAL);
}

} // namespace

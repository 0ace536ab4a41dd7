// Commit and save: locking against other processes, failure clean-up, modes, symlinks, re-read errors.
#include "uci_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using FileId = std::pair<dev_t, ino_t>;

// One fsync of a regular file or rename, in call order: the file synced,
// or the file renamed.
struct FileEvent {
    char call; // 'f' fsync, 'r' rename
    FileId file;
    bool operator==(const FileEvent &o) const { return call == o.call && file == o.file; }
};

// What the replacements of fsync, rename and ftruncate below record and
// refuse. They replace the C library's for the whole test program, so the
// library under test calls them too.
struct FileCalls {
    std::vector<FileId> synced_dirs;
    std::vector<FileEvent> events;
    // Descriptors open without FD_CLOEXEC at a file's fsync.
    std::vector<int> inheritable_fds;
    bool fail_dir_fsync = false;
    bool fail_ftruncate = false;
    bool stop_before_ftruncate = false; // SIGSTOP: the process waits for SIGCONT
};
FileCalls g_calls;

std::vector<int> fds_without_cloexec() {
    std::vector<int> fds;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fds.push_back(fd);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

} // namespace

extern "C" int fsync(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        g_calls.synced_dirs.emplace_back(st.st_dev, st.st_ino);
        if (g_calls.fail_dir_fsync) {
            errno = EIO;
            return -1;
        }
    } else if (S_ISREG(st.st_mode)) {
        g_calls.events.push_back({'f', {st.st_dev, st.st_ino}});
        g_calls.inheritable_fds = fds_without_cloexec();
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char *from, const char *to) {
    struct stat st;
    if (::lstat(from, &st) == 0)
        g_calls.events.push_back({'r', {st.st_dev, st.st_ino}});
    return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

extern "C" int ftruncate(int fd, off_t length) {
    if (g_calls.stop_before_ftruncate)
        ::raise(SIGSTOP);
    if (g_calls.fail_ftruncate) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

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
    int lock; // LOCK_EX or LOCK_SH: a reader's lock must keep a writer out too
    ChildOp op;
};

int commit_merge(uci_context *ctx, uci_package **p) { return uci_commit(ctx, p, false); }
int commit_overwrite(uci_context *ctx, uci_package **p) { return uci_commit(ctx, p, true); }
int save(uci_context *ctx, uci_package **p) { return uci_save(ctx, *p); }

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
        {"commit waits for the package file", "/etc/config/p", LOCK_EX, commit_merge},
        {"overwrite commit waits for the package file", "/etc/config/p", LOCK_EX, commit_overwrite},
        {"commit waits for a reader of the delta file", "/tmp/.uci/p", LOCK_SH, commit_merge},
        {"overwrite commit waits for a reader of the delta file", "/tmp/.uci/p", LOCK_SH,
         commit_overwrite},
        {"save waits for the delta file", "/tmp/.uci/p", LOCK_EX, save},
        {"save waits for a reader of the delta file", "/tmp/.uci/p", LOCK_SH, save},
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
        ASSERT_EQ(::flock(fd, c.lock), 0);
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

// The lowest free descriptor: the same after a call that leaks none.
static int lowest_free_fd() {
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

// After the rename, the directory that now holds the new file is synced
// (the link's target's for a symlink); a failing sync does not fail the
// commit, and no descriptor stays open.
TEST_F(UciTest, Commit_SyncsTheDirectoryOfTheReplacedFile) {
    struct Case {
        const char *name;
        bool symlinked;
        bool fail_sync;
    };
    constexpr Case CASES[] = {
        {"plain file", false, false},
        {"through a symlink", true, false},
        {"directory sync fails", false, true},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(CONFDIR + "/p");
        std::filesystem::remove_all(CONFDIR + "/sub");
        std::filesystem::remove(SAVEDIR + "/p");
        std::string file = c.symlinked ? CONFDIR + "/sub/p" : CONFDIR + "/p";
        if (c.symlinked) {
            std::filesystem::create_directories(CONFDIR + "/sub");
            std::filesystem::create_symlink("sub/p", CONFDIR + "/p");
        }
        fwconf_test::write_file(file, "config t a\n");
        uci_package *p = load("p");
        ASSERT_EQ(apply("p.a.o=1", uci_set), UCI_OK);

        g_calls.synced_dirs.clear();
        g_calls.fail_dir_fsync = c.fail_sync;
        int free_fd = lowest_free_fd();
        int rc = uci_commit(ctx, &p, false);
        g_calls.fail_dir_fsync = false;
        EXPECT_EQ(rc, UCI_OK);
        EXPECT_EQ(lowest_free_fd(), free_fd);
        struct stat dir;
        ASSERT_EQ(::stat(c.symlinked ? "/etc/config/sub" : "/etc/config", &dir), 0);
        std::vector<std::pair<dev_t, ino_t>> want = {{dir.st_dev, dir.st_ino}};
        EXPECT_EQ(g_calls.synced_dirs, want);
        EXPECT_EQ(read_text(file), "\nconfig t 'a'\n\toption o '1'\n\n");
        if (p)
            uci_unload(ctx, p);
    }
}

// Once the package file is replaced, a delta file that cannot be emptied
// does not turn the commit into a failure; its lines stay in it.
TEST_F(UciTest, Commit_DeltaTruncationFails_StillSucceeds) {
    write_config("p", "config t a\n");
    uci_package *p = load("p");
    ASSERT_EQ(apply("p.a.o=1", uci_set), UCI_OK);
    g_calls.fail_ftruncate = true;
    int rc = uci_commit(ctx, &p, false);
    g_calls.fail_ftruncate = false;
    EXPECT_EQ(rc, UCI_OK);
    EXPECT_EQ(ctx->err, UCI_OK);
    EXPECT_EQ(read_text(CONFDIR + "/p"), "\nconfig t 'a'\n\toption o '1'\n\n");
    EXPECT_EQ(read_text(SAVEDIR + "/p"), "p.a.o='1'\n");
}

// A committer stopped after its rename, before it empties the delta file it
// holds: a reader meanwhile sees the new file, and each staged line once.
TEST_F(UciTest, CommitStoppedBeforeEmptyingTheDeltaFile_ReadersSeeEachLineOnce) {
    write_config("p", "config t a\n\tlist l x\n");
    uci_package *p = load("p");
    ASSERT_EQ(apply("p.a.l=y", uci_add_list), UCI_OK);
    ASSERT_EQ(uci_save(ctx, p), UCI_OK);
    pid_t committer = ::fork();
    ASSERT_GE(committer, 0);
    if (committer == 0) {
        g_calls.stop_before_ftruncate = true;
        ::_exit(uci_commit(ctx, &p, false) == UCI_OK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(committer, &status, WUNTRACED), committer);
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(read_text(CONFDIR + "/p"), "\nconfig t 'a'\n\tlist l 'x'\n\tlist l 'y'\n\n");

    pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        uci_context *fresh = uci_alloc_context();
        uci_package *seen = nullptr;
        int rc = uci_load(fresh, "p", &seen);
        if (rc == UCI_OK)
            fwconf_test::write_file("/tmp/seen", exported(seen));
        ::_exit(rc);
    }
    EXPECT_TRUE(wait_child(reader, &status)) << "the reader waited for the stopped committer";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_text("/tmp/seen"), "\nconfig t 'a'\n\tlist l 'x'\n\tlist l 'y'\n\n");

    ::kill(committer, SIGCONT);
    ASSERT_EQ(::waitpid(committer, &status, 0), committer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_text(SAVEDIR + "/p"), "");
    uci_unload(ctx, p);
}

// The new file's data must be on disk before the rename makes it the
// package file, or a power cut can leave an empty or cut-short file; and no
// descriptor the commit holds may be inherited by a program another thread
// starts meanwhile.
TEST_F(UciTest, Commit_SyncsNewFileBeforeRenameAndKeepsDescriptorsPrivate) {
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "merge");
        write_config("p", "config t a\n");
        fwconf_test::write_file(SAVEDIR + "/p", "");
        uci_package *p = load("p");
        ASSERT_EQ(apply("p.a.o=1", uci_set), UCI_OK);
        ASSERT_EQ(uci_save(ctx, p), UCI_OK);

        std::vector<int> inheritable_before = fds_without_cloexec();
        g_calls.events.clear();
        g_calls.inheritable_fds.clear();
        ASSERT_EQ(uci_commit(ctx, &p, overwrite), UCI_OK);
        std::vector<FileEvent> events = g_calls.events;
        ASSERT_EQ(std::count_if(events.begin(), events.end(),
                                [](const FileEvent &e) { return e.call == 'r'; }),
                  1);
        auto renamed = std::find_if(events.begin(), events.end(),
                                    [](const FileEvent &e) { return e.call == 'r'; });
        EXPECT_NE(std::find(events.begin(), renamed, FileEvent{'f', renamed->file}), renamed)
            << "the new file was not synced before the rename";
        struct stat st;
        ASSERT_EQ(::stat("/etc/config/p", &st), 0);
        EXPECT_EQ(renamed->file, FileId(st.st_dev, st.st_ino));
        EXPECT_EQ(g_calls.inheritable_fds, inheritable_before);
        EXPECT_EQ(read_text(CONFDIR + "/p"), "\nconfig t 'a'\n\toption o '1'\n\n");
        uci_unload(ctx, p);
    }
}

// Files another user can plant where the staging files live: the save
// directory replaced by a symlink, a symlink or a FIFO as the package's
// staging file. No call follows them, replays what they hold or hangs; the
// symlink's target and the package file stay byte for byte as they were.
TEST_F(UciTest, PlantedSaveDirAndStagingFiles_AreRefused) {
    namespace fs = std::filesystem;
    constexpr const char *STAGED = "p.evil='interface'\np.a.o='planted'\n";
    struct Case {
        const char *name;
        void (*plant)();
        const char *target; // what the symlink leads to; nullptr: none
    };
    const Case CASES[] = {
        {"save directory is a symlink",
         [] {
             fs::remove_all(SAVEDIR);
             fwconf_test::write_file("/tmp/elsewhere/p", STAGED);
             fs::create_directory_symlink("/tmp/elsewhere", SAVEDIR);
         },
         "/tmp/elsewhere/p"},
        {"staging file is a symlink",
         [] {
             fwconf_test::write_file("/tmp/victim", STAGED);
             fs::create_symlink("/tmp/victim", SAVEDIR + "/p");
         },
         "/tmp/victim"},
        {"staging file is a FIFO", [] { ASSERT_EQ(::mkfifo("/tmp/.uci/p", 0600), 0); }, nullptr},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        fs::remove_all(SAVEDIR);
        fs::remove_all("/tmp/elsewhere");
        fs::remove("/tmp/victim");
        fs::create_directory(SAVEDIR);
        write_config("p", "config t a\n\toption o '1'\n");
        c.plant();

        uci_package *p = load("p");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(exported(p), "\nconfig t 'a'\n\toption o '1'\n\n") << "replayed planted lines";
        ASSERT_EQ(apply("p.a.k=2", uci_set), UCI_OK);
        EXPECT_EQ(uci_save(ctx, p), UCI_ERR_IO);
        EXPECT_EQ(uci_commit(ctx, &p, false), UCI_ERR_IO);
        if (c.target) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(uci_commit(ctx, &p, true), UCI_ERR_IO);
            EXPECT_EQ(read_text(c.target), STAGED);
        }
        EXPECT_EQ(read_text(CONFDIR + "/p"), "config t a\n\toption o '1'\n");
        EXPECT_EQ(dir_listing(CONFDIR), "p ");
        if (p)
            uci_unload(ctx, p);
    }
    fs::remove_all(SAVEDIR);
}

} // namespace

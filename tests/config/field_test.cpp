// The write and read paths under the faults of the field, run for real in
// the sandbox: writers through other names, killed writers, other users'
// locks, file systems that fill during a commit, reserved blocks.
#include <fwconf.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config_tree.h"

using namespace fwconf_test;

namespace {

constexpr uid_t NOBODY = 65534;
const std::string NETWORK_PATH = CONFDIR + "/network";
const std::string NETWORK = "config interface 'lan'\n\toption proto 'static'\n";

// Runs FN in a child process; its exit status (128 + signal when killed).
int in_child(const std::function<int()> &fn) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The shell command that runs the command-line tool with ARGS and the
// library SHIM preloaded into it; under the cross emulator the preload is
// handed to the emulated program, not to the emulator. AddressSanitizer's
// runtime, where the tool has one, is told to let a preload come first.
std::string preloaded_cli(const char *shim, const std::string &args) {
    const char *asan = ::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS",
             (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    if (const char *emulator = ::getenv("FWCONF_EMULATOR"))
        return std::string("QEMU_SET_ENV=LD_PRELOAD=") + shim + " " + emulator + " " + FWCONF_CLI +
               " " + args;
    return std::string("LD_PRELOAD=") + shim + " " + FWCONF_CLI + " " + args;
}

bool become_nobody() {
    return ::setresgid(NOBODY, NOBODY, NOBODY) == 0 && ::setresuid(NOBODY, NOBODY, NOBODY) == 0;
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t i = 0; (i = text.find(what, i)) != std::string::npos; i += what.size())
        ++n;
    return n;
}

std::string option_line(const std::string &name, const std::string &value) {
    return "\toption " + name + " '" + value + "'\n";
}

// A mount for the length of one case.
class Mount {
public:
    Mount(const std::string &dir, const char *type, const char *source, const char *data)
        : dir_(dir) {
        ok_ = ::mount(source, dir.c_str(), type, 0, data) == 0;
    }
    ~Mount() {
        if (ok_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }

private:
    std::string dir_;
    bool ok_;
};

// Fills the file system of DIR through FILE, then frees LEAVE bytes of it.
void fill(const std::string &file, off_t leave) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (leave)
        (void)::ftruncate(fd, size > leave ? size - leave : 0);
    ::close(fd);
}

class Field : public ConfigTree {
protected:
    void SetUp() override {
        ConfigTree::SetUp();
        std::error_code ec;
        std::filesystem::remove_all("/run/fwconf", ec);
        std::filesystem::remove_all("/tmp/stage", ec);
        write(NETWORK_PATH, NETWORK);
    }
    static size_t logged(const std::string &text) {
        size_t n = 0;
        for (const LogLine &line : log())
            n += line.second.find(text) != std::string::npos;
        return n;
    }
};

} // namespace

// A path-based writer of /tmp/stage/network and a default-directory writer
// of network, in parallel: every value lands in its own file and nowhere
// else.
TEST_F(Field, CrossFamilyWriters_EachValueInItsOwnFile) {
    constexpr int WRITES = 300;
    const std::string other = "/tmp/stage/network";
    write(other, NETWORK);
    const auto writer = [&](bool by_path) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < WRITES; ++i) {
                const std::string o = (by_path ? "p" : "d") + std::to_string(i);
                failed += (by_path ? set_confdir_uci_option(other.c_str(), "network", "lan",
                                                            o.c_str(), "v")
                                   : set_uci_config_option_value("network", "lan", o.c_str(),
                                                                 "v")) != 0;
            }
            ::_exit(failed ? 1 : 0);
        }
        return pid;
    };
    const pid_t a = writer(true), b = writer(false);
    for (pid_t pid : {a, b}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string by_path = bytes(other).value_or(""), by_name = bytes(NETWORK_PATH).value_or("");
    int home = 0, misplaced = 0;
    for (int i = 0; i < WRITES; ++i) {
        const std::string p = option_line("p" + std::to_string(i), "v");
        const std::string d = option_line("d" + std::to_string(i), "v");
        home += count_of(by_path, p) + count_of(by_name, d);
        misplaced += count_of(by_path, d) + count_of(by_name, p);
    }
    EXPECT_EQ(home, 2 * WRITES);
    EXPECT_EQ(misplaced, 0);
    EXPECT_FALSE(bytes(SAVEDIR + "/network").has_value());
}

// Writers killed at random moments (1,000 of them, fewer under valgrind)
// leave the old file or the new one, never anything else: each later write
// adds its own option and nothing more, and no temporary file of theirs
// outlives it.
TEST_F(Field, KilledWriters_OldOrNewFileNoTemporaryLeft) {
    const int ROUNDS = ::getenv("FWCONF_UNDER_VALGRIND") ? 100 : 1000;
    write(NETWORK_PATH, "\n" + NETWORK + "\n"); // as a commit writes it
    int temporaries = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0;; ++i)
                (void)set_uci_config_option_value(
                    "network", "lan", ("k" + std::to_string(r) + "_" + std::to_string(i)).c_str(),
                    "x");
        }
        ::usleep(static_cast<useconds_t>(200 + (r * 7919) % 6000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        const std::string before = bytes(NETWORK_PATH).value_or("");
        const std::string mine = "mine" + std::to_string(r);
        ASSERT_EQ(set_uci_config_option_value("network", "lan", mine.c_str(), "y"), 0);
        const std::string after = bytes(NETWORK_PATH).value_or("");
        std::string expected = before;
        const size_t end = expected.rfind("\n\n");
        ASSERT_NE(end, std::string::npos) << "round " << r << ": " << before;
        expected.insert(end + 1, option_line(mine, "y"));
        ASSERT_EQ(after, expected) << "round " << r;
        for (const auto &e : std::filesystem::directory_iterator(CONFDIR))
            temporaries += e.path().filename().string().find(".fwconf-new.") != std::string::npos;
    }
    EXPECT_EQ(temporaries, 0);
}

// An ordinary user's lock on the shared staging file or on the package
// file (flock shared or exclusive, or an fcntl read lock) stalls nobody:
// a read answers within 3 s (a locked staging file is left out), a write
// within 5 s with its change in the file.
TEST_F(Field, OrdinaryUsersLocks_NoStall) {
    enum Kind { FLOCK_SH, FLOCK_EX, FCNTL_READ };
    struct Case {
        const char *name;
        std::string file;
        Kind kind;
        const char *read_value;
    };
    const Case CASES[] = {
        {"staging file, exclusive", SAVEDIR + "/network", FLOCK_EX, "static"},
        {"staging file, shared", SAVEDIR + "/network", FLOCK_SH, "dhcp"},
        {"staging file, fcntl", SAVEDIR + "/network", FCNTL_READ, "dhcp"},
        {"package file, exclusive", NETWORK_PATH, FLOCK_EX, "dhcp"},
        {"package file, shared", NETWORK_PATH, FLOCK_SH, "dhcp"},
        {"package file, fcntl", NETWORK_PATH, FCNTL_READ, "dhcp"},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        SetUp();
        ::chmod(SAVEDIR.c_str(), 0755);
        write(SAVEDIR + "/network", "network.lan.proto='dhcp'\n");
        ::chmod((SAVEDIR + "/network").c_str(), 0644);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            const int fd = become_nobody() ? ::open(c.file.c_str(), O_RDONLY) : -1;
            struct flock lk = {};
            lk.l_type = F_RDLCK;
            lk.l_whence = SEEK_SET;
            if (fd < 0 || (c.kind == FCNTL_READ ? ::fcntl(fd, F_SETLK, &lk)
                                                 : ::flock(fd, c.kind == FLOCK_EX ? LOCK_EX
                                                                                  : LOCK_SH)) != 0)
                ::_exit(1);
            (void)::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        char x;
        ASSERT_EQ(::read(ready[0], &x, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        auto start = std::chrono::steady_clock::now();
        char out[32] = {};
        EXPECT_EQ(get_uci_config_option_value("network", "lan", "proto", out), 0);
        EXPECT_STREQ(out, c.read_value);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(set_uci_config_option_value("network", "lan", "mtu", "1400"), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(count_of(bytes(NETWORK_PATH).value_or(""), option_line("mtu", "1400")), 1);
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
}

// Eight writers of every family at once while a user holds the package
// file's flock: each waits its 2 s counted from its own start, not one
// after another, and all return 0 within 5 s with their changes.
TEST_F(Field, EightWritersBesideAUsersLock_AllWithin5s) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = become_nobody() ? ::open(NETWORK_PATH.c_str(), O_RDONLY) : -1;
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        (void)::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    captured_log().clear();
    std::vector<pid_t> pids;
    for (int p = 0; p < 8; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const auto start = std::chrono::steady_clock::now();
            const std::string o = "w" + std::to_string(p);
            const int rc = p % 2 ? set_uci_config_option_value("network", "lan", o.c_str(), "v")
                                 : set_confdir_uci_option(NETWORK_PATH.c_str(), "network",
                                                          "lan", o.c_str(), "v");
            ::_exit(rc != 0                                                        ? 1
                    : std::chrono::steady_clock::now() - start > std::chrono::seconds(5) ? 2
                                                                                          : 0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    const std::string file = bytes(NETWORK_PATH).value_or("");
    for (int p = 0; p < 8; ++p)
        EXPECT_EQ(count_of(file, option_line("w" + std::to_string(p), "v")), 1) << p;
}

// A commit in progress of another root program (it holds the package
// file's flock for 1.5 s, then renames its own new file in) is waited for,
// and the write lands on top of it: nothing of either is lost.
TEST_F(Field, CommitInProgress_WaitedForAndKept) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t committer = ::fork();
    if (committer == 0) {
        const int fd = ::open(NETWORK_PATH.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        (void)::write(ready[1], "x", 1);
        ::usleep(1500 * 1000);
        write_file(CONFDIR + "/.network.other", NETWORK + "\toption foreign 'yes'\n");
        ::rename((CONFDIR + "/.network.other").c_str(), NETWORK_PATH.c_str());
        ::_exit(0);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(set_uci_config_option_value("network", "lan", "mtu", "1400"), 0);
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    int status = 0;
    ASSERT_EQ(::waitpid(committer, &status, 0), committer);
    const std::string now = bytes(NETWORK_PATH).value_or("");
    EXPECT_NE(now.find("option foreign 'yes'"), std::string::npos) << now;
    EXPECT_NE(now.find("option mtu '1400'"), std::string::npos) << now;
    EXPECT_TRUE(log().empty());
}

// One file reached through a symlinked name or a bind-mounted directory
// gets one lock: 200 writes through each name, none lost.
TEST_F(Field, SymlinkAndBindMount_OneLock) {
    constexpr int WRITES = 200;
    const std::string bind_dir = "/tmp/bound";
    std::filesystem::create_directories(bind_dir);
    ASSERT_EQ(::mount(CONFDIR.c_str(), bind_dir.c_str(), "none", MS_BIND, nullptr), 0);
    ASSERT_EQ(::symlink(CONFDIR.c_str(), (DIR + "/linked").c_str()), 0);
    struct Name {
        const char *tag;
        std::string path; // empty: the default directory
    };
    const Name NAMES[] = {{"d", ""}, {"s", DIR + "/linked/network"}, {"b", bind_dir + "/network"}};
    std::vector<pid_t> pids;
    for (const Name &n : NAMES) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < WRITES; ++i) {
                const std::string o = n.tag + std::to_string(i);
                failed += (n.path.empty()
                               ? set_uci_config_option_value("network", "lan", o.c_str(), "v")
                               : set_confdir_uci_option(n.path.c_str(), "network", "lan",
                                                        o.c_str(), "v")) != 0;
            }
            ::_exit(failed ? 1 : 0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string file = bytes(NETWORK_PATH).value_or("");
    for (const Name &n : NAMES) {
        int found = 0;
        for (int i = 0; i < WRITES; ++i)
            found += count_of(file, option_line(n.tag + std::to_string(i), "v"));
        EXPECT_EQ(found, WRITES) << n.tag;
    }
    ::umount2(bind_dir.c_str(), MNT_DETACH);
}

// Another program that takes no lock at all renames its own file in while a
// write's new file is being synced (a slow flash): the write sees that the
// name moved before its rename and starts over on that file, so both
// changes stay.
TEST_F(Field, NameMovedBeforeTheRename_WriteStartsOver) {
    const pid_t racer = ::fork();
    if (racer == 0) {
        // Waits for the write's new file, then commits beside it.
        for (int i = 0; i < 4000; ++i) {
            for (const auto &e : std::filesystem::directory_iterator(CONFDIR))
                if (e.path().filename().string().find(".fwconf-new.") != std::string::npos) {
                    write_file(CONFDIR + "/.network.racer", NETWORK + "\toption racer 'yes'\n");
                    ::rename((CONFDIR + "/.network.racer").c_str(), NETWORK_PATH.c_str());
                    ::_exit(0);
                }
            ::usleep(500);
        }
        ::_exit(1);
    }
    const std::string cmd = "FWCONF_FSYNC_DELAY_MS=300 " +
                            preloaded_cli(FWCONF_FSYNC_FAULT, "set network lan mtu 1400");
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    int raced = 0;
    ASSERT_EQ(::waitpid(racer, &raced, 0), racer);
    ASSERT_TRUE(WIFEXITED(raced) && WEXITSTATUS(raced) == 0) << "the racer saw no new file";
    const std::string now = bytes(NETWORK_PATH).value_or("");
    EXPECT_NE(now.find("option racer 'yes'"), std::string::npos) << now;
    EXPECT_NE(now.find("option mtu '1400'"), std::string::npos) << now;
}

// The file's directory is moved away and another put in its place while a
// write waits for the file's lock (a root program reorganising /run): the
// write goes on in the directory it checked and read from, and the new
// directory's file is never touched.
TEST_F(Field, DirectoryMovedDuringWrite_WritesOnlyWhereItRead) {
    const std::string dir = "/run/cfg", moved = "/run/cfg-old";
    std::filesystem::create_directories(dir);
    write(dir + "/network", NETWORK);
    const std::string other = "config interface 'lan'\n\toption proto 'other'\n";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t mover = ::fork();
    if (mover == 0) {
        const int fd = ::open((dir + "/network").c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        (void)::write(ready[1], "x", 1);
        ::usleep(800 * 1000);
        if (::rename(dir.c_str(), moved.c_str()) != 0 || ::mkdir(dir.c_str(), 0755) != 0)
            ::_exit(2);
        write_file(dir + "/network", other);
        ::_exit(0);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    EXPECT_EQ(set_confdir_uci_option((dir + "/network").c_str(), "network", "lan", "mtu", "1400"),
              0);
    int status = 0;
    ASSERT_EQ(::waitpid(mover, &status, 0), mover);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(bytes(dir + "/network"), other);
    EXPECT_EQ(count_of(bytes(moved + "/network").value_or(""), option_line("mtu", "1400")), 1);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(moved);
}

// Another process fills a small file system during 300 writes: every
// write that returned 0 has its value in the file, every other one failed
// with ENOSPC and logged its cause and the commit's line, and the file
// always parses.
TEST_F(Field, FileSystemFillingDuringWrites_NeverTorn) {
    Mount small(CONFDIR, "tmpfs", "tmpfs", "size=96k,mode=0755");
    ASSERT_TRUE(small.ok());
    write(NETWORK_PATH, NETWORK);
    const pid_t filler = ::fork();
    if (filler == 0) {
        for (;;) {
            fill(CONFDIR + "/filler", 0);
            ::usleep(200);
            ::unlink((CONFDIR + "/filler").c_str());
            ::usleep(300);
        }
    }
    constexpr int WRITES = 300;
    std::vector<int> ok;
    int refused = 0, unparsed = 0;
    for (int i = 0; i < WRITES; ++i) {
        errno = 0;
        const std::string o = "o" + std::to_string(i);
        if (set_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", o.c_str(), "v") == 0)
            ok.push_back(i);
        else
            refused += errno == ENOSPC;
        char out[32] = {};
        unparsed += get_uci_config_option_value("network", "lan", "proto", out) != 0;
    }
    ::kill(filler, SIGKILL);
    ::waitpid(filler, nullptr, 0);
    ::unlink((CONFDIR + "/filler").c_str());
    const std::string file = bytes(NETWORK_PATH).value_or("");
    int missing = 0;
    for (int i : ok)
        missing += count_of(file, option_line("o" + std::to_string(i), "v")) != 1;
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(unparsed, 0);
    EXPECT_EQ(refused + static_cast<int>(ok.size()), WRITES);
    EXPECT_EQ(logged("uci commit failed: network: No space left on device"),
              static_cast<size_t>(refused));
    std::printf("writes 0: %zu, ENOSPC: %d\n", ok.size(), refused);
}

// A full file system: the write's own ENOSPC, the old file whole, nothing
// of the call left, and the path-based family's two lines: its cause, then
// the commit's failure.
TEST_F(Field, FullFileSystem_FailsWithItsOwnEnospc) {
    Mount small(CONFDIR, "tmpfs", "tmpfs", "size=128k,mode=0755");
    ASSERT_TRUE(small.ok());
    std::string big = NETWORK;
    for (int i = 0; big.size() < 40 * 1024; ++i)
        big += option_line("pad" + std::to_string(i), std::string(40, 'p'));
    write(NETWORK_PATH, big);
    fill(CONFDIR + "/filler", 3 * 4096);
    errno = 0;
    EXPECT_EQ(set_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", "mtu", "1400"), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(log(), errors({"set_confdir_uci_option: cannot write the new file in '/etc/config': "
                             "No space left on device\n",
                             "uci commit failed: network: No space left on device"}));
    EXPECT_EQ(bytes(NETWORK_PATH), big);
    for (const auto &e : std::filesystem::directory_iterator(CONFDIR))
        EXPECT_EQ(e.path().filename().string().find(".fwconf-new."), std::string::npos);
}

// Root may use the blocks reserved for it: on an ext2 file system whose
// unreserved blocks an ordinary user has filled, root's write still works.
TEST_F(Field, ReservedBlocks_RootMayUseThem) {
    const std::string image = "/tmp/ext2.img";
    {
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1024 * 1024), 0);
        ::close(fd);
    }
    if (std::system(("mkfs.ext2 -q -F -m 50 " + image + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no mkfs.ext2";
    // mount(2) needs a block device: attach the image to a loop device.
    FILE *p = ::popen(("losetup --find --show " + image + " 2>/dev/null").c_str(), "r");
    char dev[64] = {};
    const bool attached = p && std::fgets(dev, sizeof dev, p) && dev[0] == '/';
    if (p)
        ::pclose(p);
    if (!attached)
        GTEST_SKIP() << "no loop device";
    dev[std::strcspn(dev, "\n")] = '\0';
    const bool mounted = ::mount(dev, CONFDIR.c_str(), "ext2", 0, nullptr) == 0;
    if (!mounted) {
        std::system((std::string("losetup -d ") + dev).c_str());
        GTEST_SKIP() << "ext2 cannot be mounted here";
    }
    write(NETWORK_PATH, NETWORK);
    ::chmod(NETWORK_PATH.c_str(), 0644);
    // The user's own file in root's directory.
    write(CONFDIR + "/filler", "");
    ASSERT_EQ(::chown((CONFDIR + "/filler").c_str(), NOBODY, NOBODY), 0);
    EXPECT_EQ(in_child([] {
                  if (!become_nobody())
                      return 100;
                  fill(CONFDIR + "/filler", 0);
                  return 0;
              }),
              0);
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(CONFDIR.c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_bavail, 0u);
    EXPECT_GT(vfs.f_bfree, 16u);
    EXPECT_EQ(set_uci_config_option_value("network", "lan", "mtu", "1400"), 0);
    EXPECT_EQ(count_of(bytes(NETWORK_PATH).value_or(""), option_line("mtu", "1400")), 1);
    ::umount2(CONFDIR.c_str(), MNT_DETACH);
    std::system((std::string("losetup -d ") + dev).c_str());
}

// A write error in the middle of the commit's new file (a file size limit
// the kernel enforces): the write fails and the old file stays whole.
TEST_F(Field, WriteErrorDuringCommit_OldFileKept) {
    std::string big;
    for (int i = 0; i < 301; ++i)
        big += "config interface 'if" + std::to_string(i) + "'\n\toption proto 'static'\n";
    write(NETWORK_PATH, big);
    using SetFn = int (*)();
    const SetFn SETS[] = {
        [] { return set_uci_config_option_value("network", "if0", "mtu", "1400"); },
        [] { return set_confdir_uci_option(NETWORK_PATH.c_str(), "network", "if0", "mtu", "1400"); },
    };
    for (const SetFn set : SETS) {
        const int status = in_child([set] {
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {4096, 4096};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 100;
            errno = 0;
            return set() == -1 ? errno : 0;
        });
        EXPECT_TRUE(status == EFBIG || status == EIO) << status;
        EXPECT_EQ(bytes(NETWORK_PATH), big);
    }
}

// An fsync of the new file that fails makes the command fail, the old file
// whole, on every libuci.
TEST_F(Field, FsyncError_CommandFailsOldFileKept) {
    const std::string cmd = preloaded_cli(FWCONF_FSYNC_FAULT, "set network lan mtu 1400 2>/dev/null");
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(bytes(NETWORK_PATH), NETWORK);
}

// With /tmp/.uci missing, an ordinary user makes it appear and disappear,
// with a staged line in it, while root writes and reads: nothing of the
// user's reaches root's file or root's reads.
TEST_F(Field, SaveDirectoryRacer_NothingPlantedLands) {
    std::filesystem::remove_all(SAVEDIR);
    ::chmod("/tmp", 01777);
    const pid_t racer = ::fork();
    if (racer == 0) {
        if (!become_nobody())
            ::_exit(100);
        for (;;) {
            ::mkdir(SAVEDIR.c_str(), 0777);
            write_file(SAVEDIR + "/network", "network.lan.proto='pwned'\n");
            ::unlink((SAVEDIR + "/network").c_str());
            ::rmdir(SAVEDIR.c_str());
        }
    }
    constexpr int WRITES = 300;
    int failed = 0, planted = 0;
    for (int i = 0; i < WRITES; ++i) {
        failed += set_uci_config_option_value("network", "lan", ("o" + std::to_string(i)).c_str(),
                                              "v") != 0;
        char out[32] = {};
        planted += get_uci_config_option_value("network", "lan", "proto", out) == 0 &&
                   std::strcmp(out, "pwned") == 0;
    }
    ::kill(racer, SIGKILL);
    ::waitpid(racer, nullptr, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(planted, 0);
    EXPECT_EQ(count_of(bytes(NETWORK_PATH).value_or(""), "pwned"), 0);
}

// A directory the caller may not search is a permission error, logged as
// one before the load message.
TEST_F(Field, UnsearchableDirectory_LoggedAsPermission) {
    const std::string dir = DIR + "/closed";
    write(dir + "/network", NETWORK);
    ::chmod(dir.c_str(), 0700);
    ::chmod(DIR.c_str(), 0755);
    const int status = in_child([&] {
        if (!become_nobody())
            return 100;
        captured_log().clear();
        const std::string path = dir + "/network";
        errno = 0;
        if (set_confdir_uci_option(path.c_str(), "network", "lan", "mtu", "1") != -1 ||
            errno != EACCES)
            return 1;
        const std::vector<LogLine> expected = errors(
            {"set_confdir_uci_option: cannot reach the directory of '" + path +
                 "': Permission denied\n",
             "set_confdir_uci_option,error!\n", "commit_confdir_uci_cfg p==NULL"});
        return captured_log() == expected ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

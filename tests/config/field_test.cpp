// The write and read paths under the faults of the field, run for real in
// the sandbox: writers through other names, killed writers, other users'
// locks, file systems that fill during a commit, reserved blocks, another
// program's committer, many writers beside readers.
#include <fwconf.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config_tree.h"
#include "sandbox_ops.h"
#include "harness.h"

using namespace fwconf_test;

namespace {

const std::string NETWORK_PATH = CONFDIR + "/network";
const std::string NETWORK = "config interface 'lan'\n\toption proto 'static'\n";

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

// A child that, as uid 65534, opens FILE and takes LOCK on it (an flock
// operation, or LOCK_FCNTL_READ for an fcntl read lock), then holds it until
// killed; returns once the lock is held.
constexpr int LOCK_FCNTL_READ = -1;
pid_t user_holding(const std::string &file, int lock) {
    return holding_child([&] {
        const int fd = become_nobody() ? ::open(file.c_str(), O_RDONLY) : -1;
        struct flock lk = {};
        lk.l_type = F_RDLCK;
        lk.l_whence = SEEK_SET;
        return fd >= 0 &&
               (lock == LOCK_FCNTL_READ ? ::fcntl(fd, F_SETLK, &lk) : ::flock(fd, lock)) == 0;
    });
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
    struct Case {
        const char *name;
        std::string file;
        int lock;
        const char *read_value;
    };
    const Case CASES[] = {
        {"staging file, exclusive", SAVEDIR + "/network", LOCK_EX, "static"},
        {"staging file, shared", SAVEDIR + "/network", LOCK_SH, "dhcp"},
        {"staging file, fcntl", SAVEDIR + "/network", LOCK_FCNTL_READ, "dhcp"},
        {"package file, exclusive", NETWORK_PATH, LOCK_EX, "dhcp"},
        {"package file, shared", NETWORK_PATH, LOCK_SH, "dhcp"},
        {"package file, fcntl", NETWORK_PATH, LOCK_FCNTL_READ, "dhcp"},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        SetUp();
        ::chmod(SAVEDIR.c_str(), 0755);
        write(SAVEDIR + "/network", "network.lan.proto='dhcp'\n");
        ::chmod((SAVEDIR + "/network").c_str(), 0644);
        const pid_t holder = user_holding(c.file, c.lock);
        ASSERT_GT(holder, 0);
        auto start = std::chrono::steady_clock::now();
        char out[32] = {};
        EXPECT_EQ(get_uci_config_option_value("network", "lan", "proto", out), 0);
        EXPECT_STREQ(out, c.read_value);
        EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(std::chrono::seconds(3)));
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(set_uci_config_option_value("network", "lan", "mtu", "1400"), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(std::chrono::seconds(5)));
        EXPECT_EQ(count_of(bytes(NETWORK_PATH).value_or(""), option_line("mtu", "1400")), 1);
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
}

// A user who takes the package file's flock the moment a write makes its
// first file (inotify on the directory) stalls neither that write nor the
// read after it.
TEST_F(Field, UsersLockTakenAtTheWritesFirstFile_NoStall) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t racer = ::fork();
    if (racer == 0) {
        if (!become_nobody())
            ::_exit(100);
        const int in = ::inotify_init1(IN_CLOEXEC);
        const int fd = ::open(NETWORK_PATH.c_str(), O_RDONLY);
        if (in < 0 || fd < 0 || ::inotify_add_watch(in, CONFDIR.c_str(), IN_CREATE) < 0)
            ::_exit(1);
        (void)::write(ready[1], "x", 1);
        char events[4096];
        if (::read(in, events, sizeof events) <= 0)
            ::_exit(2);
        (void)::flock(fd, LOCK_EX); // waits for the write's own lock, then holds
        ::pause();
        ::_exit(0);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(set_uci_config_option_value("network", "lan", "mtu", "1400"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(std::chrono::seconds(5)));
    start = std::chrono::steady_clock::now();
    char out[32] = {};
    EXPECT_EQ(get_uci_config_option_value("network", "lan", "mtu", out), 0);
    EXPECT_STREQ(out, "1400");
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(std::chrono::seconds(3)));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(set_uci_config_option_value("network", "lan", "mtu", "1500"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(std::chrono::seconds(5)));
    ::kill(racer, SIGKILL);
    ::waitpid(racer, nullptr, 0);
    EXPECT_EQ(count_of(bytes(NETWORK_PATH).value_or(""), option_line("mtu", "1500")), 1);
}

// Eight writers of every family at once while a user holds the package
// file's flock: each waits its 2 s counted from its own start, not one
// after another, and all return 0 within 5 s with their changes.
TEST_F(Field, EightWritersBesideAUsersLock_AllWithin5s) {
    const pid_t holder = user_holding(NETWORK_PATH, LOCK_EX);
    ASSERT_GT(holder, 0);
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
                    : std::chrono::steady_clock::now() - start > scaled(std::chrono::seconds(5)) ? 2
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
    Mount small(CONFDIR, "tmpfs", "tmpfs", 0, "size=96k,mode=0755");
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
    Mount small(CONFDIR, "tmpfs", "tmpfs", 0, "size=128k,mode=0755");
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

// A directory that cannot be synced after the rename: the change is in
// place, and the call says so with EINPROGRESS, which the command names.
TEST_F(Field, DirectorySyncFails_ChangeInPlaceEinprogress) {
    const std::string cmd = "FWCONF_FSYNC_FAULT_DIR=1 " +
                            preloaded_cli(FWCONF_FSYNC_FAULT, "set network lan mtu 1400 2>&1");
    FILE *p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512] = {};
    const bool said = std::fgets(line, sizeof line, p) != nullptr;
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(said);
    EXPECT_NE(std::string(line).find("the change may not survive a power cut"), std::string::npos)
        << line;
    EXPECT_EQ(count_of(bytes(NETWORK_PATH).value_or(""), option_line("mtu", "1400")), 1);
}

// An fsync of the new file that fails makes the command fail, the old file
// whole, on every libuci.
TEST_F(Field, FsyncError_CommandFailsOldFileKept) {
    const std::string cmd = preloaded_cli(FWCONF_FSYNC_FAULT, "set network lan mtu 1400 2>/dev/null");
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(bytes(NETWORK_PATH), NETWORK);
}

// A `fwconf batch` over three packages whose one fsync fails: of a new
// file or of the intent record, exit 1 naming the file or the directory and
// no package changed; of the directory after the commit point, exit 1
// saying so, every package new, and `fwconf recover` removes the record.
TEST_F(Field, FsyncError_TransactionCommandAllOrNothing) {
    const std::string DHCP = "config dhcp 'lan'\n\toption start '100'\n";
    const std::string lines = "/tmp/batch-lines";
    write_file(lines, "set network lan mtu 1400\nset dhcp lan start 50\n");
    struct Case {
        const char *fault;
        std::string err;
        bool changed;
    };
    const Case CASES[] = {
        {"FWCONF_FSYNC_FAULT_NAME=.dhcp.fwconf-new.",
         "fwconf: batch: /etc/config/dhcp: input/output error; nothing in /etc/config "
         "changed\n",
         false},
        {"FWCONF_FSYNC_FAULT_NAME=.fwconf-intent",
         "fwconf: batch: /etc/config: input/output error; nothing in /etc/config changed\n",
         false},
        {"FWCONF_FSYNC_FAULT_DIR=1",
         "fwconf: batch: /etc/config: committed, but the directory could not be synced: it may "
         "not survive a power cut\n",
         true},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.fault);
        SetUp();
        write(CONFDIR + "/dhcp", DHCP);
        const std::string cmd = std::string(c.fault) + " " +
                                preloaded_cli(FWCONF_FSYNC_FAULT, "batch < " + lines + " 2>&1");
        FILE *p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string said;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            said += buf;
        const int status = ::pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(said, c.err);
        EXPECT_EQ(bytes(NETWORK_PATH) != NETWORK, c.changed);
        EXPECT_EQ(bytes(CONFDIR + "/dhcp") != DHCP, c.changed);
        EXPECT_EQ(std::filesystem::exists(CONFDIR + "/.fwconf-intent"), c.changed);
        EXPECT_EQ(std::system((target_command_line(FWCONF_CLI) + " recover").c_str()), 0);
        for (const auto &e : std::filesystem::directory_iterator(CONFDIR)) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "network" || name == "dhcp" ||
                        name.find(".fwconf-lock") != std::string::npos ||
                        name == ".fwconf-intent.lock")
                << name;
        }
    }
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

namespace {

const std::string WIRELESS_PATH = CONFDIR + "/wireless";
const std::string WIRELESS = "config wifi-device 'radio0'\n\toption band '2.4G'\n\n"
                             "config wifi-iface 'ap0'\n\toption device 'radio0'\n"
                             "\toption ifname 'ra0'\n\toption ssid 'HomeNet'\n";

using SetFn = int (*)(const char *option, const char *value);
using GetFn = int (*)(char *out);

// One writer of each family, with its file, the section another program's
// committer adds its options to, and a read of that family.
struct Family {
    const char *name;
    const std::string &file;
    const char *section;
    SetFn set;
    GetFn get;
};
const Family FAMILIES[] = {
    {"path-based", NETWORK_PATH, "config interface 'lan'\n",
     [](const char *o, const char *v) {
         return set_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", o, v);
     },
     [](char *out) {
         return get_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", "proto", out);
     }},
    {"default directory", NETWORK_PATH, "config interface 'lan'\n",
     [](const char *o, const char *v) { return set_uci_config_option_value("network", "lan", o, v); },
     [](char *out) { return get_uci_config_option_value("network", "lan", "proto", out); }},
    {"wireless radio", WIRELESS_PATH, "config wifi-device 'radio0'\n",
     [](const char *o, const char *v) { return set_uci_wifi_device_config("2.4G", o, v); },
     [](char *out) { return get_uci_wifi_device_config("2.4G", "band", out); }},
    {"wireless interface", WIRELESS_PATH, "config wifi-iface 'ap0'\n",
     [](const char *o, const char *v) { return set_uci_wifi_iface_config("2.4G", o, v); },
     [](char *out) { return get_uci_wifi_iface_config("2.4G", "ssid", out); }},
};
constexpr int FAMILY_COUNT = sizeof FAMILIES / sizeof FAMILIES[0];

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// Another program's committer of FILE, COMMITS times over: it opens the
// file, takes its flock, makes sure the name is still that file (else opens
// and locks the new one), reads it, adds "\toption cN 'v'" at the end of
// SECTION, writes a new file beside it, fsyncs it, renames it over the name,
// then unlocks and closes, and pauses a little. Its exit status: 0, or the
// step that failed.
int other_committer(const std::string &file, const std::string &section, int commits) {
    const std::string temp = file.substr(0, file.rfind('/')) + "/.other-commit.new";
    for (int i = 0; i < commits; ++i) {
        int fd = -1;
        for (;;) {
            fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat held, named;
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &held) != 0)
                return 1;
            if (::stat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                named.st_ino == held.st_ino)
                break;
            ::close(fd); // a commit renamed a new file in meanwhile
        }
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        const size_t at = text.find(section);
        if (n < 0 || at == std::string::npos)
            return 2;
        const size_t next = text.find("\nconfig ", at);
        size_t end = next == std::string::npos ? text.size() : next + 1;
        while (end > at + 1 && text[end - 1] == '\n' && text[end - 2] == '\n')
            --end; // before the blank lines that close the section
        text.insert(end, option_line("c" + std::to_string(i), "v"));
        const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out < 0 || ::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(out) != 0 || ::close(out) != 0)
            return 3;
        if (::rename(temp.c_str(), file.c_str()) != 0)
            return 4;
        ::flock(fd, LOCK_UN);
        ::close(fd);
        // A program commits now and then, not in a tight loop: fwconf's
        // writes fall between its commits, and into them.
        ::usleep(static_cast<useconds_t>(50 + (i * 7919) % 400));
    }
    return 0;
}

} // namespace

// Another program's committer that locks, checks and renames as libuci's
// do, 200 commits beside 200 writes of each family in turn (50 each under
// valgrind): nothing of either is lost.
TEST_F(Field, OtherProgramsCommitter_NothingOfEitherLost) {
    const int WRITES = ::getenv("FWCONF_UNDER_VALGRIND") ? 50 : 200;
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
            ::_exit(other_committer(f.file, f.section, WRITES));
        }
        ::close(go[0]);
        ::close(go[1]); // both start now
        int failed = 0;
        for (int i = 0; i < WRITES; ++i) {
            failed += f.set(("f" + std::to_string(i)).c_str(), "v") != 0;
            ::usleep(static_cast<useconds_t>(50 + (i * 104729) % 400)); // paced as the committer
        }
        int status = 0;
        ASSERT_EQ(::waitpid(committer, &status, 0), committer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(failed, 0);
        const std::string text = bytes(f.file).value_or("");
        int theirs = 0, ours = 0;
        for (int i = 0; i < WRITES; ++i) {
            theirs += count_of(text, option_line("c" + std::to_string(i), "v"));
            ours += count_of(text, option_line("f" + std::to_string(i), "v"));
        }
        EXPECT_EQ(theirs, WRITES);
        EXPECT_EQ(ours, WRITES);
        // How often the file's added lines go from one writer's to the other's.
        int turns = 0;
        char last = 0;
        for (size_t at = 0; (at = text.find("\toption ", at)) != std::string::npos; ++at) {
            const char who = text[at + 8];
            if ((who == 'c' || who == 'f') && text[at + 9] >= '0' && text[at + 9] <= '9') {
                turns += last && who != last;
                last = who;
            }
        }
        std::printf("%s: the other committer's %d of %d kept, fwconf's %d of %d, %d turns\n",
                    f.name, theirs, WRITES, ours, WRITES, turns);
        std::fflush(stdout); // before a fork copies it
        EXPECT_GT(turns, 1) << "one ran after the other, not beside it";
    }
}

// Four readers looping reads of every family beside 8, then 32, writer
// processes of every family doing 160 writes in all (64 under valgrind):
// no write times out or fails, no call takes over 10 s, no read fails and
// every value lands.
TEST_F(Field, ReadersBesideManyWriters_NoTimeoutNothingLost) {
    const int WRITES = ::getenv("FWCONF_UNDER_VALGRIND") ? 64 : 160;
    constexpr int READERS = 4, MAX_WRITES = 160, MAX_PROCS = 32 + READERS;
    struct Tally {
        int stop;
        bool written[MAX_WRITES];
        // By process: its failed calls by errno, its longest call, its reads.
        int failures[MAX_PROCS][256];
        long long longest_ms[MAX_PROCS];
        long long reads[MAX_PROCS];
    };
    for (const int writers : {8, 32}) {
        SCOPED_TRACE(testing::Message() << writers << " writers");
        SetUp();
        write(WIRELESS_PATH, WIRELESS);
        write("/tmp/sysinfo/board_name", "MT7620\n");
        Shared<Tally> tally;
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> readers, pids;
        for (int p = 0; p < READERS + writers; ++p) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(go[1]);
                char c;
                (void)::read(go[0], &c, 1);
                // Counts one call that began at START and returned RC.
                const auto call = [&](int rc, std::chrono::steady_clock::time_point start) {
                    const int err = errno;
                    tally->longest_ms[p] = std::max(tally->longest_ms[p], elapsed_ms(start));
                    if (rc != 0)
                        ++tally->failures[p][err > 0 && err < 256 ? err : 255];
                };
                if (p < READERS) {
                    for (int r = 0; !__atomic_load_n(&tally->stop, __ATOMIC_RELAXED); ++r) {
                        char out[64] = {};
                        const auto start = std::chrono::steady_clock::now();
                        errno = 0;
                        const int rc = FAMILIES[r % FAMILY_COUNT].get(out);
                        call(rc, start);
                        ++tally->reads[p];
                    }
                    ::_exit(0);
                }
                for (int w = p - READERS; w < WRITES; w += writers) {
                    const auto start = std::chrono::steady_clock::now();
                    errno = 0;
                    const std::string o = "w" + std::to_string(w);
                    const int rc = FAMILIES[w % FAMILY_COUNT].set(o.c_str(), "v");
                    call(rc, start);
                    tally->written[w] = rc == 0;
                }
                ::_exit(0);
            }
            (p < READERS ? readers : pids).push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]); // all start now
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        __atomic_store_n(&tally->stop, 1, __ATOMIC_RELAXED);
        for (pid_t pid : readers)
            ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
        int write_failures[256] = {}, read_failures = 0;
        long long longest_write = 0, longest_read = 0, reads = 0;
        for (int p = 0; p < READERS + writers; ++p) {
            for (int e = 0; e < 256; ++e)
                (p < READERS ? read_failures : write_failures[e]) += tally->failures[p][e];
            long long &longest = p < READERS ? longest_read : longest_write;
            longest = std::max(longest, tally->longest_ms[p]);
            reads += tally->reads[p];
        }
        std::printf("%d writers: longest write %lld ms, longest read %lld ms, %lld reads, "
                    "%d failed\n",
                    writers, longest_write, longest_read, reads, read_failures);
        for (int e = 0; e < 256; ++e)
            if (write_failures[e])
                std::printf("  writes failed with %s: %d\n", std::strerror(e), write_failures[e]);
        std::fflush(stdout); // before a fork copies it
        EXPECT_EQ(write_failures[ETIMEDOUT], 0);
        EXPECT_EQ(std::count(write_failures, write_failures + 256, 0), 256);
        EXPECT_EQ(read_failures, 0);
        EXPECT_LE(std::max(longest_write, longest_read), 10 * 1000);
        const std::string network = bytes(NETWORK_PATH).value_or("");
        const std::string wireless = bytes(WIRELESS_PATH).value_or("");
        int lost = 0, unwritten = 0;
        for (int w = 0; w < WRITES; ++w) {
            unwritten += !tally->written[w];
            const std::string &text = FAMILIES[w % FAMILY_COUNT].file == NETWORK_PATH ? network
                                                                                       : wireless;
            lost += tally->written[w] &&
                    count_of(text, option_line("w" + std::to_string(w), "v")) != 1;
        }
        EXPECT_EQ(unwritten, 0);
        EXPECT_EQ(lost, 0);
    }
}

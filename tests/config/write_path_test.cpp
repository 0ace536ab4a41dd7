// Every family's write path: concurrent writers, fwconf's lock beside the
// file, other programs' locks, planted places, read-only and full file
// systems, errno.
#include <fwconf.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "config_tree.h"
#include "sandbox_ops.h"
#include "harness.h"

using namespace fwconf_test;

namespace {

const std::string WIRELESS_PATH = CONFDIR + "/wireless";
const std::string STAGED = SAVEDIR + "/wireless";
// fwconf's lock of /etc/config/wireless, beside it.
const std::string LOCK_FILE = CONFDIR + "/.wireless.fwconf-lock";
const std::string WIRELESS = "config wifi-device 'radio0'\n\toption band '2.4G'\n";
// Another program's staged change of another entry: it must survive.
const std::string OTHERS = "wireless.radio0.other='x'\n";
// A user other than the test's, for planted files.
constexpr uid_t STRANGER = 1234;

using SetFn = int (*)(const char *option, const char *value);

// One writer of each family, all on radio0 of /etc/config/wireless.
struct Family {
    const char *name;
    SetFn set;
    bool logs;
};
const Family FAMILIES[] = {
    {"path-based",
     [](const char *o, const char *v) {
         return set_confdir_uci_option(WIRELESS_PATH.c_str(), "wireless", "radio0", o, v);
     },
     true},
    {"default directory",
     [](const char *o, const char *v) {
         return set_uci_config_option_value("wireless", "radio0", o, v);
     },
     false},
    {"wireless",
     [](const char *o, const char *v) { return set_uci_wifi_device_config("2.4G", o, v); },
     false},
};

bool can_chown() {
    const std::string probe = "/tmp/chown-probe";
    write_file(probe, "");
    const bool ok = ::chown(probe.c_str(), STRANGER, STRANGER) == 0;
    ::unlink(probe.c_str());
    return ok;
}


// Takes fwconf's lock of /etc/config/wireless as another writer would.
int hold_lock() {
    const int fd = ::open(LOCK_FILE.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Fills the file system of DIR to the last block.
void fill(const std::string &dir) {
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

class Writes : public ConfigTree {
protected:
    void SetUp() override {
        ConfigTree::SetUp();
        std::error_code ec;
        std::filesystem::remove_all(SAVEDIR, ec);
        std::filesystem::remove_all("/tmp/elsewhere", ec);
        write(WIRELESS_PATH, WIRELESS);
        write("/tmp/sysinfo/board_name", "MT7620\n");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(SAVEDIR, ec);
    }
    // The file and the staging file as they were; nothing of the call left.
    void expect_untouched(const std::optional<std::string> &staged = std::nullopt) {
        EXPECT_EQ(bytes(WIRELESS_PATH), WIRELESS);
        EXPECT_EQ(bytes(STAGED), staged);
    }
    static bool logged(const std::string &text) {
        for (const LogLine &line : log())
            if (line.first == LOG_ERR && line.second.find(text) != std::string::npos)
                return true;
        return false;
    }
};

} // namespace

// 8 processes, 25 writes of their own options each, all at once: every
// value lands, whatever mix of families writes the file.
TEST_F(Writes, ConcurrentWriters_LoseNothing) {
    constexpr int PROCS = 8, WRITES = 25;
    struct Mode {
        const char *name;
        int family; // -1: process P uses family P % 3
    };
    constexpr Mode MODES[] = {{"path-based", 0}, {"default directory", 1}, {"wireless", 2},
                              {"mixed", -1}};
    for (const Mode &m : MODES) {
        SCOPED_TRACE(m.name);
        SetUp();
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> pids;
        for (int p = 0; p < PROCS; ++p) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(go[1]);
                char c;
                (void)::read(go[0], &c, 1); // all start when the pipe closes
                const Family &f = FAMILIES[m.family < 0 ? p % 3 : m.family];
                int failed = 0;
                for (int i = 0; i < WRITES; ++i) {
                    const std::string name = "o" + std::to_string(p) + "_" + std::to_string(i);
                    failed += f.set(name.c_str(), ("v" + name).c_str()) != 0;
                }
                ::_exit(failed);
            }
            pids.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed calls";
        }
        const std::string file = bytes(WIRELESS_PATH).value_or("");
        int found = 0;
        for (int p = 0; p < PROCS; ++p)
            for (int i = 0; i < WRITES; ++i) {
                const std::string name = "o" + std::to_string(p) + "_" + std::to_string(i);
                found += file.find("\toption " + name + " 'v" + name + "'\n") != std::string::npos;
            }
        EXPECT_EQ(found, PROCS * WRITES);
    }
}

// While another process holds the lock, every family waits its 10 seconds
// and gives up with ETIMEDOUT, nothing staged or written.
TEST_F(Writes, LockHeld_TimesOutWithNothingWritten) {
    const int holder = hold_lock();
    ASSERT_GE(holder, 0);
    std::vector<pid_t> pids;
    for (const Family &f : FAMILIES) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            captured_log().clear();
            const auto start = std::chrono::steady_clock::now();
            const int rc = f.set("late", "x");
            const int err = errno;
            const auto waited = std::chrono::steady_clock::now() - start;
            if (rc != -1 || err != ETIMEDOUT)
                ::_exit(1);
            if (waited < std::chrono::milliseconds(9900) || waited > std::chrono::seconds(10) + scaled(std::chrono::seconds(5)))
                ::_exit(2);
            if (f.logs != logged("still held by another writer after 10 s"))
                ::_exit(3);
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << FAMILIES[i].name << ": status " << status;
    }
    ::close(holder);
    expect_untouched();
}

// The kernel drops the lock of a holder that dies; a writer already
// waiting for it goes on at once.
TEST_F(Writes, LockHolderKilled_WaitingWriterGoesOn) {
    for (const Family &f : FAMILIES) {
        SCOPED_TRACE(f.name);
        const pid_t holder = holding_child([] { return hold_lock() >= 0; });
        ASSERT_GT(holder, 0);
        const pid_t writer = ::fork();
        if (writer == 0)
            ::_exit(f.set("after", f.name) == 0 ? 0 : 1);
        ::usleep(300 * 1000);
        int status = 0;
        EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "did not wait for the lock";
        const auto killed = std::chrono::steady_clock::now();
        ::kill(holder, SIGKILL);
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_LT(std::chrono::steady_clock::now() - killed, scaled(std::chrono::seconds(2)));
        ::waitpid(holder, nullptr, 0);
        EXPECT_NE(bytes(WIRELESS_PATH)->find(std::string("\toption after '") + f.name + "'"),
                  std::string::npos);
    }
}

// The lock is a hidden file beside the package, made once the package
// exists, root's with the directory's writers' mode, and never replaced;
// no place in /tmp or /run is made or read.
TEST_F(Writes, LockFile_BesideThePackageMadeOnceKept) {
    EXPECT_EQ(set_uci_config_option_value("nosuch", "radio0", "band", "5G"), -1);
    EXPECT_FALSE(std::filesystem::exists(CONFDIR + "/.nosuch.fwconf-lock"));
    struct stat first, st;
    for (const Family &f : FAMILIES) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.set("one", f.name), 0);
        ASSERT_EQ(::lstat(LOCK_FILE.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        if (&f == FAMILIES)
            first = st;
        EXPECT_EQ(st.st_ino, first.st_ino);
    }
    for (const char *place : {"/run/fwconf", "/tmp/.fwconf-0"})
        EXPECT_FALSE(std::filesystem::exists(place)) << place;
    // Nothing but the package and its lock is left in the directory.
    size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(CONFDIR)) {
        ++entries;
        EXPECT_TRUE(e.path() == WIRELESS_PATH || e.path() == LOCK_FILE) << e.path();
    }
    EXPECT_EQ(entries, 2u);
}

// Root's write of a file another user owns keeps its owner, group and
// mode: the new file gets them before its first byte.
TEST_F(Writes, OwnerGroupAndMode_Kept) {
    if (!can_chown())
        GTEST_SKIP() << "no second uid in this sandbox";
    for (const Family &f : FAMILIES) {
        SCOPED_TRACE(f.name);
        SetUp();
        ASSERT_EQ(::chown(WIRELESS_PATH.c_str(), STRANGER, STRANGER + 1), 0);
        ASSERT_EQ(::chmod(WIRELESS_PATH.c_str(), 0640), 0);
        EXPECT_EQ(f.set("owned", "1"), 0);
        struct stat st;
        ASSERT_EQ(::lstat(WIRELESS_PATH.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, STRANGER);
        EXPECT_EQ(st.st_gid, STRANGER + 1);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_NE(bytes(WIRELESS_PATH)->find("\toption owned '1'"), std::string::npos);
    }
}

// Places another user could make first in /tmp or /run, with /run
// read-only too, decide nothing: every write works, nothing is followed.
TEST_F(Writes, PlantedPlaces_ChangeNothing) {
    const std::string victim = "/run/victim";
    struct Case {
        const char *name;
        std::function<void()> plant;
    };
    const Case CASES[] = {
        {"directory of another uid",
         [] {
             ::mkdir("/tmp/.fwconf-0", 0777);
             ASSERT_EQ(::chown("/tmp/.fwconf-0", STRANGER, STRANGER), 0);
         }},
        {"symlink", [&] { ::symlink("/run", "/tmp/.fwconf-0"); }},
        {"file", [] { write_file("/tmp/.fwconf-0", "x"); }},
        {"lock directory a symlink", [] { ::symlink("/tmp", "/run/fwconf"); }},
    };
    for (const Case &c : CASES)
        for (const Family &f : FAMILIES) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << f.name);
            SetUp();
            write(victim, "precious\n");
            c.plant();
            {
                ReadOnly run("/run");
                EXPECT_EQ(f.set("planted", "x"), 0);
            }
            EXPECT_EQ(bytes(victim), "precious\n");
            EXPECT_NE(bytes(WIRELESS_PATH)->find("\toption planted 'x'"), std::string::npos);
            std::error_code ec;
            std::filesystem::remove_all("/tmp/.fwconf-0", ec);
            std::filesystem::remove("/run/fwconf", ec);
        }
    std::filesystem::remove(victim);
}

// Two ordinary users of one group writing one file in a directory of that
// group share fwconf's lock beside it: nothing of either is lost. The lock
// gets the directory's group and read and write for it.
TEST_F(Writes, UsersOfOneGroup_ShareTheLock) {
    if (!can_chown())
        GTEST_SKIP() << "no second uid in this sandbox";
    const std::string dir = DIR + "/shared", file = dir + "/net";
    write(file, "config interface 'lan'\n");
    ASSERT_EQ(::chown(dir.c_str(), STRANGER, STRANGER), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
    ASSERT_EQ(::chown(file.c_str(), STRANGER, STRANGER), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    // Made first by another user, it decides nothing for them.
    ::mkdir(("/tmp/.fwconf-" + std::to_string(STRANGER)).c_str(), 0700);
    constexpr int WRITES = 40;
    std::vector<pid_t> pids;
    for (uid_t uid : {STRANGER, STRANGER + 1}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setresgid(STRANGER, STRANGER, STRANGER) != 0 ||
                ::setresuid(uid, uid, uid) != 0)
                ::_exit(100);
            int failed = 0;
            for (int i = 0; i < WRITES; ++i) {
                const std::string o = "u" + std::to_string(uid) + "_" + std::to_string(i);
                failed += set_confdir_uci_option(file.c_str(), "net", "lan", o.c_str(), "1") != 0;
            }
            ::_exit(failed);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string text = bytes(file).value_or("");
    int found = 0;
    for (uid_t uid : {STRANGER, STRANGER + 1})
        for (int i = 0; i < WRITES; ++i)
            found += text.find("option u" + std::to_string(uid) + "_" + std::to_string(i) +
                               " '1'") != std::string::npos;
    EXPECT_EQ(found, 2 * WRITES);
    struct stat st;
    ASSERT_EQ(::lstat((dir + "/.net.fwconf-lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, STRANGER);
    std::filesystem::remove_all("/tmp/.fwconf-" + std::to_string(STRANGER));
}

// A save directory or staging file another user could have planted is
// never touched by a write, and a read does not apply what it holds.
TEST_F(Writes, PlantedSaveDirectory_IgnoredByWritesAndReads) {
    const bool other_uid = can_chown(); // not in a sandbox with one uid
    const std::string elsewhere = "/tmp/elsewhere";
    const std::string evil = "wireless.radio0.band='pwned'\n";
    struct Case {
        const char *name;
        std::function<void()> plant;
        std::string watched; // the file that must keep its bytes
    };
    const Case CASES[] = {
        {"save directory of another uid",
         [&] {
             ::mkdir(SAVEDIR.c_str(), 0700);
             write_file(STAGED, evil);
             ASSERT_EQ(::chown(STAGED.c_str(), STRANGER, STRANGER), 0);
             ASSERT_EQ(::chown(SAVEDIR.c_str(), STRANGER, STRANGER), 0);
         },
         STAGED},
        {"save directory a symlink",
         [&] {
             write_file(elsewhere + "/wireless", evil);
             ::symlink(elsewhere.c_str(), SAVEDIR.c_str());
         },
         elsewhere + "/wireless"},
        {"save directory group-writable",
         [&] {
             ::mkdir(SAVEDIR.c_str(), 0700);
             ::chmod(SAVEDIR.c_str(), 0770);
             write_file(STAGED, evil);
         },
         STAGED},
        {"save directory others-writable",
         [&] {
             ::mkdir(SAVEDIR.c_str(), 0700);
             ::chmod(SAVEDIR.c_str(), 01777);
             write_file(STAGED, evil);
         },
         STAGED},
        {"staging file a symlink",
         [&] {
             ::mkdir(SAVEDIR.c_str(), 0700);
             write_file(elsewhere + "/target", evil);
             ::symlink((elsewhere + "/target").c_str(), STAGED.c_str());
         },
         elsewhere + "/target"},
        {"staging file of another uid",
         [&] {
             ::mkdir(SAVEDIR.c_str(), 0700);
             write_file(STAGED, evil);
             ASSERT_EQ(::chown(STAGED.c_str(), STRANGER, STRANGER), 0);
         },
         STAGED},
    };
    using GetFn = int (*)(char *out);
    const GetFn GETS[] = {
        [](char *out) {
            return get_confdir_uci_option(WIRELESS_PATH.c_str(), "wireless", "radio0", "band",
                                          out);
        },
        [](char *out) { return get_uci_config_option_value("wireless", "radio0", "band", out); },
    };
    for (const Case &c : CASES)
        for (const Family &f : FAMILIES) {
            if (!other_uid && std::strstr(c.name, "another uid"))
                continue;
            SCOPED_TRACE(testing::Message() << c.name << ", " << f.name);
            SetUp();
            c.plant();
            const std::optional<std::string> before = bytes(c.watched);
            ASSERT_TRUE(before.has_value());
            for (const GetFn get : GETS) {
                char out[64] = {};
                EXPECT_EQ(get(out), 0);
                EXPECT_STREQ(out, "2.4G");
            }
            bool warned = false;
            for (const LogLine &line : log())
                warned |= line.first == LOG_WARNING &&
                          line.second.find("not read") != std::string::npos;
            EXPECT_TRUE(warned);
            EXPECT_EQ(f.set("mine", "1"), 0);
            EXPECT_EQ(bytes(c.watched), before);
            EXPECT_EQ(bytes(WIRELESS_PATH),
                      "\nconfig wifi-device 'radio0'\n\toption band '2.4G'\n\toption mine '1'\n\n");
            std::error_code ec;
            std::filesystem::remove(SAVEDIR, ec); // the symlink
        }
}

// A read-only or full configuration directory fails the write, keeps the
// file, and leaves nothing of the call staged; a read-only or full shared
// save directory does not matter to a write. Another program's staged
// change stays as it was.
TEST_F(Writes, ReadOnlyOrFull_NothingOfTheCallLeft) {
    // Each case's mounts, undone when the guard goes.
    using Guard = std::shared_ptr<void>;
    struct Case {
        const char *name;
        std::function<Guard()> make;
        int err;
    };
    const Case CASES[] = {
        {"configuration directory read-only", [] { return Guard(new ReadOnly(CONFDIR)); },
         EROFS},
        {"save directory read-only", [] { return Guard(new ReadOnly(SAVEDIR)); }, 0},
        {"configuration directory full",
         [] {
             Guard m(new Mount(CONFDIR, "tmpfs", "tmpfs", 0, "size=64k,mode=0755"));
             write(WIRELESS_PATH, WIRELESS);
             fill(CONFDIR);
             return m;
         },
         ENOSPC},
        {"save directory full",
         [] {
             Guard m(new Mount(SAVEDIR, "tmpfs", "tmpfs", 0, "size=64k,mode=0700"));
             write(STAGED, OTHERS);
             fill(SAVEDIR);
             return m;
         },
         0},
    };
    for (const Case &c : CASES)
        for (const Family &f : FAMILIES) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << f.name);
            SetUp();
            ::mkdir(SAVEDIR.c_str(), 0700);
            write(STAGED, OTHERS);
            {
                Guard g = c.make();
                errno = 0;
                EXPECT_EQ(f.set("band", "5G"), c.err ? -1 : 0);
                if (c.err) {
                    EXPECT_EQ(errno, c.err);
                    expect_untouched(OTHERS);
                } else {
                    EXPECT_EQ(bytes(STAGED), OTHERS);
                }
            }
            if (c.err)
                expect_untouched(OTHERS);
        }
}

// Every family's write path: concurrent writers, fwconf's lock, planted
// files, read-only and full file systems, hostile names, errno.
#include <fwconf.h>
#include <uci.h>

#include <dlfcn.h>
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

using namespace fwconf_test;

namespace {

const std::string WIRELESS_PATH = CONFDIR + "/wireless";
const std::string STAGED = SAVEDIR + "/wireless";
const std::string LOCK_DIR = "/run/fwconf";
const std::string WIRELESS = "config wifi-device 'radio0'\n\toption band '2.4G'\n";
// Another program's staged change of another entry: it must survive.
const std::string OTHERS = "wireless.radio0.other='x'\n";
// A user other than the test's, for planted files.
constexpr uid_t STRANGER = 1234;

// When set, the file stops parsing between a write's load and its commit's
// re-read, and a failed commit leaves the handle on the package it
// released, as libuci does: a write that used the handle afterwards would
// read freed memory (AddressSanitizer reports it).
bool break_commit = false;

} // namespace

extern "C" int uci_commit(uci_context *ctx, uci_package **pkg, bool overwrite) {
    using Fn = int (*)(uci_context *, uci_package **, bool);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "uci_commit"));
    if (!break_commit)
        return real(ctx, pkg, overwrite);
    const std::optional<std::string> before = read_file(WIRELESS_PATH);
    write_file(WIRELESS_PATH, "config\n");
    uci_package *stale = *pkg;
    const int rc = real(ctx, pkg, overwrite);
    write_file(WIRELESS_PATH, before.value_or(""));
    if (rc != UCI_OK)
        *pkg = stale;
    return rc;
}

namespace {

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

// The lock file of /etc/config/wireless: the MD5, in hex, of the device
// and inode of its directory and its name.
std::string lock_file() {
    unsigned char d[16];
    MD5Context md5;
    MD5Init(&md5);
    struct stat st;
    EXPECT_EQ(::stat(CONFDIR.c_str(), &st), 0);
    const std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) +
                            "/wireless";
    MD5Update(&md5, reinterpret_cast<const unsigned char *>(key.data()),
              static_cast<uint32_t>(key.size()));
    MD5Final(&md5, d);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return LOCK_DIR + "/" + hex;
}

bool can_chown() {
    const std::string probe = "/tmp/chown-probe";
    write_file(probe, "");
    const bool ok = ::chown(probe.c_str(), STRANGER, STRANGER) == 0;
    ::unlink(probe.c_str());
    return ok;
}

// Runs FN in a child process; its exit status.
int in_child(const std::function<int()> &fn) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A mount for the length of one case, detached at its end (a remount is
// undone with the mount it changed).
class Mount {
public:
    Mount(const std::string &dir, const char *type, const char *source, unsigned long flags,
          const char *data)
        : dir_(dir), remount_((flags & MS_REMOUNT) != 0) {
        ok_ = ::mount(source, dir.c_str(), type, flags, data) == 0;
    }
    ~Mount() {
        if (ok_ && !remount_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }

private:
    std::string dir_;
    bool remount_;
    bool ok_;
};

// DIR made read-only by a read-only bind mount of itself.
struct ReadOnly {
    explicit ReadOnly(const std::string &dir)
        : bind(dir, "none", dir.c_str(), MS_BIND, nullptr),
          ro(dir, "none", "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) {}
    Mount bind, ro;
};

// Takes the lock of /etc/config/wireless as another writer would.
int hold_lock() {
    ::mkdir(LOCK_DIR.c_str(), 0700);
    const int fd = ::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
        std::filesystem::remove_all(LOCK_DIR, ec);
        std::filesystem::remove_all(SAVEDIR, ec);
        std::filesystem::remove_all("/tmp/elsewhere", ec);
        write(WIRELESS_PATH, WIRELESS);
        write("/tmp/sysinfo/board_name", "MT7620\n");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(LOCK_DIR, ec);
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
            if (waited < std::chrono::milliseconds(9900) || waited > std::chrono::seconds(15))
                ::_exit(2);
            if (f.logs != logged("still locked by another writer after 10 s"))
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
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            if (hold_lock() < 0)
                ::_exit(1);
            (void)::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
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
        EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(2));
        ::waitpid(holder, nullptr, 0);
        EXPECT_NE(bytes(WIRELESS_PATH)->find(std::string("\toption after '") + f.name + "'"),
                  std::string::npos);
    }
}

// A missing lock directory is created, 0700 and root's; the lock works
// with /etc read-only (only the configuration directory is writable).
TEST_F(Writes, LockDirectory_CreatedAndIndependentOfEtc) {
    ASSERT_FALSE(std::filesystem::exists(LOCK_DIR));
    EXPECT_EQ(FAMILIES[1].set("first", "1"), 0);
    struct stat st;
    ASSERT_EQ(::lstat(LOCK_DIR.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat(lock_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    std::filesystem::remove_all(LOCK_DIR);
    // /etc/config becomes a mount of its own, which stays writable.
    Mount config(CONFDIR, "none", CONFDIR.c_str(), MS_BIND, nullptr);
    ASSERT_TRUE(config.ok());
    constexpr unsigned long ETC_FLAGS = MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV;
    ASSERT_EQ(::mount("none", "/etc", "none", ETC_FLAGS | MS_RDONLY, nullptr), 0);
    EXPECT_NE(::mkdir("/etc/probe", 0700), 0);
    for (const Family &f : FAMILIES) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.set("ro_etc", f.name), 0);
        EXPECT_NE(bytes(WIRELESS_PATH)->find(std::string("\toption ro_etc '") + f.name + "'"),
                  std::string::npos);
    }
    EXPECT_EQ(::mount("none", "/etc", "none", ETC_FLAGS, nullptr), 0);
}

// Lock directories and files that are not fwconf's own are refused, and
// nothing is followed, read or written.
TEST_F(Writes, PlantedLock_Refused) {
    const bool other_uid = can_chown(); // not in a sandbox with one uid
    const std::string victim = "/run/victim";
    struct Case {
        const char *name;
        std::function<void()> plant;
    };
    const Case CASES[] = {
        {"lock directory a symlink",
         [] {
             ::mkdir("/run/elsewhere", 0700);
             ::symlink("/run/elsewhere", LOCK_DIR.c_str());
         }},
        {"lock directory of another uid",
         [] {
             ::mkdir(LOCK_DIR.c_str(), 0700);
             ASSERT_EQ(::chown(LOCK_DIR.c_str(), STRANGER, STRANGER), 0);
         }},
        {"lock directory group-writable",
         [] {
             ::mkdir(LOCK_DIR.c_str(), 0700);
             ::chmod(LOCK_DIR.c_str(), 0770);
         }},
        {"lock directory others-writable",
         [] {
             ::mkdir(LOCK_DIR.c_str(), 0700);
             ::chmod(LOCK_DIR.c_str(), 0703);
         }},
        {"lock file a symlink",
         [&] {
             ::mkdir(LOCK_DIR.c_str(), 0700);
             ::symlink(victim.c_str(), lock_file().c_str());
         }},
        {"lock file of another uid",
         [] {
             ::mkdir(LOCK_DIR.c_str(), 0700);
             write_file(lock_file(), "");
             ASSERT_EQ(::chown(lock_file().c_str(), STRANGER, STRANGER), 0);
         }},
    };
    for (const Case &c : CASES)
        for (const Family &f : FAMILIES) {
            if (!other_uid && std::strstr(c.name, "another uid"))
                continue;
            SCOPED_TRACE(testing::Message() << c.name << ", " << f.name);
            SetUp();
            std::filesystem::remove_all("/run/elsewhere");
            write(victim, "precious\n");
            c.plant();
            errno = 0;
            EXPECT_EQ(f.set("planted", "x"), -1);
            EXPECT_EQ(errno, EACCES);
            EXPECT_EQ(logged("lock of '" + WIRELESS_PATH + "' refused"), f.logs);
            EXPECT_EQ(bytes(victim), "precious\n");
            expect_untouched();
        }
    std::filesystem::remove_all("/run/elsewhere");
    std::filesystem::remove(victim);
}

// Another effective uid locks in a directory of its own in /tmp, and
// refuses one it does not own.
TEST_F(Writes, OtherUid_LocksInItsOwnDirectory) {
    if (!can_chown())
        GTEST_SKIP() << "no second uid in this sandbox";
    const std::string dir = DIR + "/user", file = dir + "/net";
    const std::string own = "/tmp/.fwconf-" + std::to_string(STRANGER);
    write(file, "config interface 'lan'\n");
    ASSERT_EQ(::chown(dir.c_str(), STRANGER, STRANGER), 0);
    ASSERT_EQ(::chown(file.c_str(), STRANGER, STRANGER), 0);
    const auto as_stranger = [&] {
        return in_child([&] {
            if (::setresgid(STRANGER, STRANGER, STRANGER) != 0 ||
                ::setresuid(STRANGER, STRANGER, STRANGER) != 0)
                return 100;
            errno = 0;
            const int rc = set_confdir_uci_option(file.c_str(), "net", "lan", "proto", "dhcp");
            return rc == 0 ? 0 : errno;
        });
    };
    EXPECT_EQ(as_stranger(), 0);
    struct stat st;
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, STRANGER);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(LOCK_DIR));

    std::filesystem::remove_all(own);
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0); // planted by root
    EXPECT_EQ(as_stranger(), EACCES);
    std::filesystem::remove_all(own);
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

// A merging commit whose re-read fails: -1 with EIO, the handle is not
// used again, and the call's change is taken back.
TEST_F(Writes, CommitReReadFails_HandleDroppedAndChangeTakenBack) {
    for (const Family &f : FAMILIES) {
        SCOPED_TRACE(f.name);
        SetUp();
        ::mkdir(SAVEDIR.c_str(), 0700);
        write(STAGED, OTHERS);
        break_commit = true;
        errno = 0;
        const int rc = f.set("band", "5G");
        const int err = errno;
        break_commit = false;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, EIO);
        EXPECT_EQ(logged("uci commit failed: wireless: Parse error"), f.logs);
        expect_untouched(OTHERS);
    }
}

// Which places root's writes trust: other users' directories and symlinks,
// sticky and shared directories, a user swapping names during the writes,
// and what a failing write of the path-based family logs.
#include <fwconf.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config_tree.h"
#include "sandbox_ops.h"
#include "harness.h"

// musl has no wrapper for renameat2.
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace {

int exchange(const char *a, const char *b) {
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE));
}

} // namespace

using namespace fwconf_test;

namespace {

// Every package file of these cases, whatever its name: the wireless
// family finds radio0 by its band.
const std::string PACKAGE = "config wifi-device 'radio0'\n\toption band '2.4G'\n";
// The same package, root's, where a write that followed a planted name
// would land.
const std::string VICTIM = "config wifi-device 'radio0'\n\toption band 'precious'\n";
const std::string WIRELESS_PATH = CONFDIR + "/wireless";

// The directory PATH with exactly MODE, belonging to UID.
void make_dir(const std::string &path, mode_t mode, uid_t uid = 0) {
    ::mkdir(path.c_str(), 0700);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
}

// The file PATH holding TEXT, belonging to UID.
void make_file(const std::string &path, const std::string &text, uid_t uid = 0) {
    write_file(path, text);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
}

bool is_symlink_to(const std::string &path, const std::string &target) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n >= 0 && std::string(buf, static_cast<size_t>(n)) == target;
}

// The regular files below /tmp, /run and /etc/config (no symlink followed,
// no tree kept in the sandbox entered) whose bytes hold TEXT.
std::vector<std::string> files_holding(const std::string &text) {
    std::vector<std::string> found;
    for (const char *top : {"/tmp", "/run", "/etc/config"}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!same_file_system(it->path(), top)) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->symlink_status().type() != std::filesystem::file_type::regular)
                continue;
            if (read_file(it->path()).value_or("").find(text) != std::string::npos)
                found.push_back(it->path());
        }
    }
    return found;
}


// Fills the file system of DIR to the last byte.
void fill(const std::string &dir) {
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

// One writer of each family, of radio0 in the file PATH; the families of
// libuci's default directory write /etc/config/wireless whatever PATH is.
struct Family {
    const char *name;
    int (*set)(const std::string &path, const char *option, const char *value);
    bool by_path;
};
const Family FAMILIES[] = {
    {"path-based",
     [](const std::string &path, const char *o, const char *v) {
         const std::string package = path.substr(path.rfind('/') + 1);
         return set_confdir_uci_option(path.c_str(), package.c_str(), "radio0", o, v);
     },
     true},
    {"default directory",
     [](const std::string &, const char *o, const char *v) {
         return set_uci_config_option_value("wireless", "radio0", o, v);
     },
     false},
    {"wireless",
     [](const std::string &, const char *o, const char *v) {
         return set_uci_wifi_device_config("2.4G", o, v);
     },
     false},
};

// The families that can write PATH: all three for /etc/config/wireless.
std::vector<const Family *> families_for(const std::string &path) {
    std::vector<const Family *> out;
    for (const Family &f : FAMILIES)
        if (f.by_path || path == WIRELESS_PATH)
            out.push_back(&f);
    return out;
}

// The one line a refused path-based write logs.
std::string refusal(const std::string &path, const std::string &where) {
    return "set_confdir_uci_option: '" + path + "' refused: the directory '" + where +
           "' may be written by a user other than root\n";
}

class Trust : public ConfigTree {
protected:
    void SetUp() override {
        ::chmod("/etc", 0755);
        ::chmod(CONFDIR.c_str(), 0755);
        // /tmp and /run are the sandbox's own: every case starts with them
        // empty, but for a tree kept there (a checkout below /tmp).
        for (const char *top : {"/tmp", "/run"})
            clear_below(top);
        ConfigTree::SetUp();
    }
    void TearDown() override {
        ::chmod("/etc", 0755);
        ::chmod(CONFDIR.c_str(), 0755);
    }
};

} // namespace

// A user owns the directory root writes into and swaps names in it (or the
// directory itself) as fast as it can, and at once when inotify shows a new
// name: each of root's writes is refused before anything is opened there,
// and no byte of any of them lands anywhere. Where the user's directory
// lies in root's 0755 directory, the user cannot move it at all.
TEST_F(Trust, UserRacingTheWrite_EveryWriteRefusedNothingLands) {
    constexpr int WRITES = 50;
    const char *MARK = "root2::0:0::/root:/bin/sh";
    struct Case {
        const char *name;
        std::function<void()> setup;     // as root
        std::string path;                // root's write
        std::string watched;             // the user's directory, for inotify
        std::string swapped, planted;    // exchanged by the user, again and again
        std::string planted_target;      // the user's symlink
        std::string victim;              // root's file a followed name would reach
        std::vector<std::string> wheres; // the directories a refusal may name
        std::string forbidden;           // a rename the user must not manage
    };
    const Case CASES[] = {
        {"the user's directory in /tmp, its file swapped for a symlink",
         [] {
             make_dir("/tmp/cfg", 0755, NOBODY);
             make_file("/tmp/cfg/network", PACKAGE, NOBODY);
             make_file("/run/victim", VICTIM);
         },
         "/tmp/cfg/network", "/tmp/cfg", "/tmp/cfg/network", "/tmp/cfg/.evil", "/run/victim",
         "/run/victim", {"/tmp/cfg"}, ""},
        {"the user's directory in root's 0755 directory, its file swapped",
         [] {
             make_dir("/run/box", 0755);
             make_dir("/run/box/cfg", 0755, NOBODY);
             make_file("/run/box/cfg/network", PACKAGE, NOBODY);
             make_file("/run/victim", VICTIM);
         },
         "/run/box/cfg/network", "/run/box/cfg", "/run/box/cfg/network", "/run/box/cfg/.evil",
         "/run/victim", "/run/victim", {"/run/box/cfg"}, "/run/box/cfg"},
        {"the user's directory itself swapped for a symlink into root's 0755 directory",
         [] {
             make_dir("/tmp/cfg", 0755, NOBODY);
             make_file("/tmp/cfg/network", PACKAGE, NOBODY);
             make_dir("/run/cfg", 0755);
             make_file("/run/cfg/network", VICTIM);
         },
         // A directory of the user's, or a symlink of the user's in sticky
         // /tmp: either way the walk stops there.
         "/tmp/cfg/network", "/tmp/cfg", "/tmp/cfg", "/tmp/.evil", "/run/cfg", "/run/cfg/network",
         {"/tmp/cfg", "/tmp"}, ""},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.setup();
        const std::string victim_before = bytes(c.victim).value_or("");
        struct stat victim_st;
        ASSERT_EQ(::stat(c.victim.c_str(), &victim_st), 0);
        if (!c.forbidden.empty()) {
            // Root's 0755 directory keeps its entries where they are.
            EXPECT_EQ(in_child([&] {
                          if (!become_nobody())
                              return 100;
                          if (::rename(c.forbidden.c_str(), (c.forbidden + ".old").c_str()) == 0)
                              return 1;
                          return errno == EACCES ? 0 : 2;
                      }),
                      0);
        }
        // The racer's count of exchanges and of names it replaced on sight.
        auto *counts = static_cast<std::atomic<long> *>(
            ::mmap(nullptr, 2 * sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(counts, MAP_FAILED);
        new (&counts[0]) std::atomic<long>(0);
        new (&counts[1]) std::atomic<long>(0);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t racer = ::fork();
        if (racer == 0) {
            ::close(ready[0]);
            if (!become_nobody() || ::symlink(c.planted_target.c_str(), c.planted.c_str()) != 0)
                ::_exit(100);
            const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (in < 0 || ::inotify_add_watch(in, c.watched.c_str(), IN_CREATE) < 0)
                ::_exit(101);
            (void)::write(ready[1], "r", 1);
            alignas(inotify_event) char events[4096];
            for (;;) {
                // Any name root makes in the directory becomes a symlink to
                // the victim the moment it is seen.
                const ssize_t n = ::read(in, events, sizeof events);
                for (ssize_t at = 0; n > 0 && at < n;) {
                    const auto *e = reinterpret_cast<const inotify_event *>(events + at);
                    if (e->len && std::strcmp(e->name, ".evil") != 0) {
                        const std::string name = c.watched + "/" + e->name;
                        ::unlink(name.c_str());
                        if (::symlink(c.victim.c_str(), name.c_str()) == 0)
                            counts[1].fetch_add(1);
                    }
                    at += static_cast<ssize_t>(sizeof *e + e->len);
                }
                if (exchange(c.swapped.c_str(), c.planted.c_str()) == 0)
                    counts[0].fetch_add(1);
            }
        }
        ::close(ready[1]);
        char r;
        ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the racer did not start";
        ::close(ready[0]);
        captured_log().clear();
        int refused = 0, landed = 0, other = 0;
        for (int i = 0; i < WRITES; ++i) {
            // Each write starts once the racer has swapped again since the
            // last one (or after a generous second).
            const long seen = counts[0].load();
            for (int spin = 0; counts[0].load() == seen && spin < 100000; ++spin)
                ::usleep(10);
            errno = 0;
            const int rc = set_confdir_uci_option(c.path.c_str(), "network", "radio0", "users",
                                                  MARK);
            const int err = errno;
            refused += rc == -1 && err == EACCES;
            landed += rc == 0;
            other += rc == -1 && err != EACCES;
        }
        ::kill(racer, SIGKILL);
        ::waitpid(racer, nullptr, 0);
        const long swaps = counts[0].load(), replaced = counts[1].load();
        ::munmap(counts, 2 * sizeof(std::atomic<long>));
        std::printf("[ race     ] %s: %d writes, %d refused, %d landed, %d other; "
                    "%ld exchanges, %ld names replaced\n",
                    c.name, WRITES, refused, landed, other, swaps, replaced);
        EXPECT_EQ(refused, WRITES);
        EXPECT_EQ(landed, 0);
        EXPECT_GT(swaps, 0) << "the racer never swapped a name";
        EXPECT_EQ(bytes(c.victim), victim_before);
        struct stat st;
        ASSERT_EQ(::stat(c.victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, victim_st.st_ino);
        EXPECT_EQ(files_holding(MARK), std::vector<std::string>{});
        ASSERT_EQ(log().size(), static_cast<size_t>(WRITES));
        for (const LogLine &line : log()) {
            bool named = false;
            for (const std::string &where : c.wheres)
                named |= line == LogLine(LOG_ERR, refusal(c.path, where));
            EXPECT_TRUE(named) << line.second;
        }
    }
}

// Symlinks on the way, the file's own name among them: one that leads
// into a user's directory or out of one is refused, one within root's
// trees is followed and stays a symlink, and 40 of them are the most.
TEST_F(Trust, Symlinks_FollowedOnlyWithinRootsTrees) {
    // /etc/config/wireless -> /run/l/1 -> ... -> /run/cfg/wireless: LINKS
    // symlinks in all.
    const auto chain = [](int links) {
        make_dir("/run/cfg", 0755);
        make_file("/run/cfg/wireless", PACKAGE);
        make_dir("/run/l", 0755);
        std::string next = "/run/cfg/wireless";
        for (int i = links - 1; i >= 1; --i) {
            const std::string link = "/run/l/" + std::to_string(i);
            ASSERT_EQ(::symlink(next.c_str(), link.c_str()), 0);
            next = link;
        }
        std::filesystem::remove(WIRELESS_PATH);
        ASSERT_EQ(::symlink(next.c_str(), WIRELESS_PATH.c_str()), 0);
    };
    struct Case {
        const char *name;
        std::function<void()> plant;
        std::string path;   // the name written (a symlink)
        std::string target; // the file it leads to
        int err;
        std::string where; // the directory a refusal names
    };
    const Case CASES[] = {
        {"/etc/config's name leads into a user's directory",
         [] {
             make_dir("/tmp/u", 0755, NOBODY);
             make_file("/tmp/u/wireless", PACKAGE, NOBODY);
             std::filesystem::remove(WIRELESS_PATH);
             ::symlink("/tmp/u/wireless", WIRELESS_PATH.c_str());
         },
         WIRELESS_PATH, "/tmp/u/wireless", EACCES, "/tmp/u"},
        {"a user's name leads out to root's file",
         [] {
             make_dir("/tmp/u", 0755, NOBODY);
             ASSERT_EQ(::symlink(WIRELESS_PATH.c_str(), "/tmp/u/wireless"), 0);
             ASSERT_EQ(::lchown("/tmp/u/wireless", NOBODY, NOBODY), 0);
         },
         "/tmp/u/wireless", WIRELESS_PATH, EACCES, "/tmp/u"},
        {"within root's trees",
         [] {
             make_dir("/run/cfg", 0755);
             make_file("/run/cfg/wireless", PACKAGE);
             std::filesystem::remove(WIRELESS_PATH);
             ::symlink("/run/cfg/wireless", WIRELESS_PATH.c_str());
         },
         WIRELESS_PATH, "/run/cfg/wireless", 0, ""},
        {"within root's trees, relative",
         [] {
             make_dir("/run/cfg", 0755);
             make_file("/run/cfg/wireless", PACKAGE);
             std::filesystem::remove(WIRELESS_PATH);
             ::symlink("../../run/cfg/wireless", WIRELESS_PATH.c_str());
         },
         WIRELESS_PATH, "/run/cfg/wireless", 0, ""},
        {"40 symlinks", [&] { chain(40); }, WIRELESS_PATH, "/run/cfg/wireless", 0, ""},
        {"41 symlinks", [&] { chain(41); }, WIRELESS_PATH, "/run/cfg/wireless", ELOOP, ""},
    };
    for (const Case &c : CASES)
        for (const Family *f : families_for(c.path)) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << f->name);
            SetUp();
            write(WIRELESS_PATH, PACKAGE);
            c.plant();
            char link[PATH_MAX] = {};
            ASSERT_GT(::readlink(c.path.c_str(), link, sizeof link - 1), 0);
            errno = 0;
            const int rc = f->set(c.path, "linked", "yes");
            const int err = errno;
            EXPECT_TRUE(is_symlink_to(c.path, link)) << "the symlink was replaced";
            if (!c.err) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(bytes(c.target), "\n" + PACKAGE + "\toption linked 'yes'\n\n");
                EXPECT_EQ(log(), std::vector<LogLine>{});
                continue;
            }
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, c.err);
            EXPECT_EQ(bytes(c.target), PACKAGE);
            EXPECT_EQ(files_holding("linked"), std::vector<std::string>{});
            std::vector<std::string> want;
            if (f->by_path && c.err == EACCES)
                want = {refusal(c.path, c.where)};
            else if (f->by_path)
                want = {"set_confdir_uci_option: cannot reach the directory of '" + c.path +
                            "': " + std::strerror(c.err) + "\n",
                        "set_confdir_uci_option,error!\n", "commit_confdir_uci_cfg p==NULL"};
            EXPECT_EQ(log(), errors(want));
        }
}

// As root the file's own directory may be written by no one else, sticky
// or not, and a directory on the way by no one else unless it is sticky;
// an ordinary user writing in a directory of their own, or straight into
// /tmp, goes on as ever.
TEST_F(Trust, DirectoriesOthersMayWrite_RefusedToRoot) {
    struct Case {
        const char *name;
        std::function<void()> setup;
        std::string path;
        uid_t uid; // the writer
        std::string where; // the directory refused; empty: the write works
    };
    const Case CASES[] = {
        {"in sticky /tmp", [] {}, "/tmp/network", 0, "/tmp"},
        {"in a sticky 01777 directory", [] { make_dir("/run/drop", 01777); },
         "/run/drop/network", 0, "/run/drop"},
        {"in a group-writable directory",
         [] {
             make_dir("/run/g", 0755);
             make_dir("/run/g/cfg", 0775);
         },
         "/run/g/cfg/network", 0, "/run/g/cfg"},
        {"below an others-writable directory, not sticky",
         [] {
             make_dir("/run/g", 0777);
             make_dir("/run/g/cfg", 0755);
         },
         "/run/g/cfg/network", 0, "/run/g"},
        {"in a group-writable /etc/config", [] { make_dir(CONFDIR, 0775); }, WIRELESS_PATH, 0,
         CONFDIR},
        {"below an others-writable /etc", [] { make_dir("/etc", 0777); }, WIRELESS_PATH, 0,
         "/etc"},
        {"root's own 0755 directories", [] { make_dir("/run/ok", 0755); }, "/run/ok/network", 0,
         ""},
        {"a user in a directory of their own",
         [] { make_dir("/tmp/u", 0755, NOBODY); }, "/tmp/u/net", NOBODY, ""},
        {"a user straight into /tmp", [] {}, "/tmp/net", NOBODY, ""},
    };
    for (const Case &c : CASES)
        for (const Family *f : families_for(c.path)) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << f->name);
            SetUp();
            c.setup();
            make_file(c.path, PACKAGE, c.uid);
            errno = 0;
            int rc, err;
            if (c.uid) {
                rc = in_child([&] {
                    if (!become_nobody())
                        return 100;
                    return f->set(c.path, "mine", "1") == 0 ? 0 : 1;
                });
                err = 0;
            } else {
                rc = f->set(c.path, "mine", "1");
                err = errno;
            }
            if (c.where.empty()) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(bytes(c.path), "\n" + PACKAGE + "\toption mine '1'\n\n");
                continue;
            }
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, EACCES);
            EXPECT_EQ(bytes(c.path), PACKAGE);
            EXPECT_EQ(log(), errors(f->by_path ? std::vector<std::string>{refusal(c.path, c.where)}
                                               : std::vector<std::string>{}));
        }
}

// Whatever makes a write of the path-based family fail, the value (or the
// section type) given stays out of the log.
TEST_F(Trust, FailingWrites_LogNothingOfTheValue) {
    const std::string SECRET = "SECRET-wifi-key-1234";
    const std::string PATH = DIR + "/network";
    const std::string NETWORK = "config interface 'lan'\n\toption proto 'static'\n";
    using Guard = std::shared_ptr<void>;
    struct Cause {
        const char *name;
        std::function<Guard()> setup;
        std::string path, package, section;
        std::string suffix; // appended to the secret
    };
    const Cause CAUSES[] = {
        {"missing file", [&] { std::filesystem::remove(PATH); return Guard(); }, PATH, "network",
         "lan", ""},
        {"unparsable file", [&] { write(PATH, "config\n"); return Guard(); }, PATH, "network",
         "lan", ""},
        {"no such section", [] { return Guard(); }, PATH, "network", "@interface[5]", ""},
        {"another package", [] { return Guard(); }, PATH, "wireless", "lan", ""},
        {"directory refused",
         [] {
             make_dir("/tmp/u", 0755, NOBODY);
             make_file("/tmp/u/network", "config interface 'lan'\n", NOBODY);
             return Guard();
         },
         "/tmp/u/network", "network", "lan", ""},
        {"read-only directory", [] { return Guard(new ReadOnly(DIR)); }, PATH, "network", "lan",
         ""},
        {"full file system",
         [&] {
             Guard m(new Mount(DIR, "tmpfs", "tmpfs", 0, "size=64k,mode=0755"));
             write(PATH, NETWORK);
             fill(DIR);
             return m;
         },
         PATH, "network", "lan", ""},
        {"refused by libuci", [] { return Guard(); }, PATH, "network", "lan", "\x02"},
        {"tuple too long", [] { return Guard(); }, PATH, "network", "lan", std::string(600, 'x')},
    };
    struct Call {
        const char *name;
        std::function<int(const Cause &, const char *text)> run;
    };
    const Call CALLS[] = {
        {"set",
         [](const Cause &c, const char *text) {
             return set_confdir_uci_option(c.path.c_str(), c.package.c_str(), c.section.c_str(),
                                           "key", text);
         }},
        {"set_ex",
         [](const Cause &c, const char *text) {
             return set_confdir_uci_option_ex(c.path.c_str(), c.package.c_str(),
                                              c.section.c_str(), "key", text);
         }},
        {"section type",
         [](const Cause &c, const char *text) {
             return set_confdir_uci_section(c.path.c_str(), c.package.c_str(), text,
                                            c.section.c_str());
         }},
        {"delete",
         [](const Cause &c, const char *text) {
             return del_confdir_uci_option(c.path.c_str(), c.package.c_str(), c.section.c_str(),
                                           "proto", text);
         }},
        {"batch set",
         [](const Cause &c, const char *text) {
             const fwconf_change change = {FWCONF_CHANGE_SET, c.section.c_str(), "key", text};
             return set_confdir_uci_changes(c.path.c_str(), c.package.c_str(), &change, 1,
                                            nullptr);
         }},
        {"batch section type",
         [](const Cause &c, const char *text) {
             const fwconf_change change = {FWCONF_CHANGE_SECTION, c.section.c_str(), nullptr,
                                           text};
             return set_confdir_uci_changes(c.path.c_str(), c.package.c_str(), &change, 1,
                                            nullptr);
         }},
    };
    for (const Cause &cause : CAUSES)
        for (const Call &call : CALLS) {
            SCOPED_TRACE(testing::Message() << cause.name << ", " << call.name);
            SetUp();
            write(PATH, NETWORK);
            Guard g = cause.setup();
            const std::string text = SECRET + cause.suffix;
            EXPECT_EQ(call.run(cause, text.c_str()), -1);
            for (const LogLine &line : log())
                EXPECT_EQ(line.second.find("SECRET"), std::string::npos) << line.second;
        }
}

// An index libuci's lookup cannot parse reaches the lookup and is logged
// as its failure; one that parses but is too large for an int would be
// wrapped round by libuci, so it is refused before, silently.
TEST_F(Trust, SectionIndex_MalformedLoggedTooLargeSilent) {
    const std::string PATH = DIR + "/network";
    const std::string NETWORK = "config interface 'lan'\n\toption proto 'static'\n";
    struct Case {
        const char *name;
        std::function<int()> call;
        std::vector<std::string> log;
    };
    const char *p = PATH.c_str();
    const Case CASES[] = {
        {"set, malformed",
         [&] { return set_confdir_uci_option(p, "network", "@interface[1x]", "proto", "dhcp"); },
         {"lookup uci ptr failed: network: Invalid argument,tuple:network\n"}},
        {"delete, malformed",
         [&] { return del_confdir_uci_option(p, "network", "@interface[1x]", "proto", ""); },
         {"lookup uci ptr failed: network: Invalid argument\n"}},
        {"set, too large",
         [&] {
             return set_confdir_uci_option(p, "network", "@interface[99999999999999999999]",
                                           "proto", "dhcp");
         },
         {}},
        {"delete, too large",
         [&] {
             return del_confdir_uci_option(p, "network", "@interface[99999999999999999999]",
                                           "proto", "");
         },
         {}},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        SetUp();
        write(PATH, NETWORK);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(bytes(PATH), NETWORK);
        EXPECT_EQ(log(), errors(c.log));
    }
}

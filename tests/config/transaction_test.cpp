// Transactions over several packages of one directory: every package
// changed with one commit each, or none at all whatever failed and where
// (a refused change, an expect, a lock held, a full file system, a failing
// fsync); the names a transaction refuses; writers of overlapping packages
// in opposite orders and through other names, at once; a writer killed at
// any moment; reads beside writers.
#include <fwconf.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config_tree.h"
#include "harness.h"
#include "sandbox_ops.h"

using namespace fwconf_test;

namespace {

constexpr int SET = FWCONF_CHANGE_SET, SECTION = FWCONF_CHANGE_SECTION,
              RADIO = FWCONF_CHANGE_RADIO, IFACE = FWCONF_CHANGE_IFACE,
              EXPECT = FWCONF_CHANGE_EXPECT, ADD = FWCONF_CHANGE_ADD;

using Changes = std::vector<fwconf_change>;

// One package of a transaction: its name and its batch.
struct Package {
    std::string name;
    Changes changes;
};

// The records a call takes; they point into PACKAGES.
std::vector<fwconf_package_changes> records(const std::vector<Package> &packages) {
    std::vector<fwconf_package_changes> r;
    for (const Package &p : packages)
        r.push_back({p.name.c_str(), p.changes.empty() ? nullptr : p.changes.data(),
                     p.changes.size()});
    return r;
}

const std::string NETWORK = "config interface 'lan'\n"
                            "\toption proto 'static'\n"
                            "\n"
                            "config interface 'wan'\n"
                            "\toption proto 'dhcp'\n";
const std::string DHCP = "config dhcp 'lan'\n"
                         "\toption interface 'lan'\n"
                         "\toption start '100'\n";
const std::string FIREWALL = "config zone 'lan'\n"
                             "\toption name 'lan'\n"
                             "\toption input 'ACCEPT'\n";
const std::string WIRELESS = "config wifi-device 'radio0'\n"
                             "\toption band '2.4G'\n"
                             "\n"
                             "config wifi-device 'radio1'\n"
                             "\toption band '5G'\n"
                             "\n"
                             "config wifi-iface\n"
                             "\toption ifname 'ra0'\n"
                             "\toption ssid 'old'\n";
const std::string SYSTEM = "config system\n\toption hostname 'router'\n";

// The three packages every case names, in this order, with their texts.
const char *const THREE[] = {"network", "dhcp", "firewall"};
const std::map<std::string, std::string> FIXTURE = {
    {"network", NETWORK}, {"dhcp", DHCP},   {"firewall", FIREWALL},
    {"wireless", WIRELESS}, {"system", SYSTEM}};

// A batch of each of the three that commits.
Changes good_changes(const std::string &package) {
    if (package == "network")
        return {{SET, "lan", "proto", "dhcp"}, {SET, "wan", "mtu", "1400"}};
    if (package == "dhcp")
        return {{SET, "lan", "start", "50"}};
    return {{EXPECT, "lan", "input", "ACCEPT"}, {SET, "lan", "input", "REJECT"}};
}

// A file as the library writes it: each section after a blank line, one at the end.
std::string file_of(const std::vector<std::string> &sections) {
    std::string text;
    for (const std::string &s : sections)
        text += "\n" + s;
    return text + "\n";
}

// The three, as good_changes leaves them.
const std::map<std::string, std::string> CHANGED = {
    {"network", file_of({"config interface 'lan'\n\toption proto 'dhcp'\n",
                         "config interface 'wan'\n\toption proto 'dhcp'\n\toption mtu '1400'\n"})},
    {"dhcp", file_of({"config dhcp 'lan'\n\toption interface 'lan'\n\toption start '50'\n"})},
    {"firewall", file_of({"config zone 'lan'\n\toption name 'lan'\n\toption input 'REJECT'\n"})}};

// Run with the fsync fault preloaded (FsyncFails_NothingChangedOrAllInPlace
// and NameMovedBeforeTheCommit_StartsOverBothKept start it):
// the transaction of good_changes over the three packages of /etc/config
// by the call FWCONF_TRANSACTION_CHILD names ("default" or "dir"), before
// the tests would start; "RC ERRNO FAILED_PACKAGE FAILED_CHANGE" on
// standard output.
[[maybe_unused]] const bool TRANSACTION_CHILD = [] {
    const char *how = std::getenv("FWCONF_TRANSACTION_CHILD");
    if (!how)
        return false;
    std::vector<Package> packages;
    for (const char *name : THREE)
        packages.push_back({name, good_changes(name)});
    const std::vector<fwconf_package_changes> r = records(packages);
    size_t failed_package = 99, failed_change = 99;
    errno = 0;
    const int rc = std::strcmp(how, "default") == 0
                       ? set_uci_config_transaction(r.data(), r.size(), &failed_package,
                                                    &failed_change)
                       : set_confdir_uci_transaction("/etc/config", r.data(), r.size(),
                                                     &failed_package, &failed_change);
    std::printf("%d %d %zu %zu\n", rc, rc ? errno : 0, failed_package, failed_change);
    std::fflush(stdout);
    ::_exit(0);
}();

// One of the two calls, on its directory.
struct Caller {
    const char *name;
    std::string dir;
    std::function<int(const fwconf_package_changes *, size_t, size_t *, size_t *)> call;
    int operator()(const std::vector<fwconf_package_changes> &p, size_t *failed_package,
                   size_t *failed_change) const {
        return call(p.data(), p.size(), failed_package, failed_change);
    }
};
const Caller CALLERS[] = {
    {"default directory", CONFDIR,
     [](const fwconf_package_changes *p, size_t n, size_t *fp, size_t *fc) {
         return set_uci_config_transaction(p, n, fp, fc);
     }},
    {"by directory", DIR,
     [](const fwconf_package_changes *p, size_t n, size_t *fp, size_t *fc) {
         return set_confdir_uci_transaction(DIR.c_str(), p, n, fp, fc);
     }},
};

// What a directory holds: each name's bytes (a symlink's target) and inode.
struct Entry {
    std::string bytes;
    ino_t ino;
    bool operator==(const Entry &o) const { return bytes == o.bytes && ino == o.ino; }
};
using Listing = std::map<std::string, Entry>;

bool is_lock_file(const std::string &name) {
    if (name == ".fwconf-intent.lock")
        return true;
    const std::string tail = ".fwconf-lock";
    return name.size() > tail.size() + 1 && name[0] == '.' &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// DIR's entries but fwconf's lock files (which stay, empty).
Listing listing(const std::string &dir) {
    Listing l;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (is_lock_file(name))
            continue;
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        l[name] = {S_ISLNK(st.st_mode) ? "-> " + std::filesystem::read_symlink(e.path()).string()
                                       : read_file(e.path().string()).value_or("?"),
                   st.st_ino};
    }
    return l;
}

// What differs between two listings, for a failure's message.
std::string diff(const Listing &before, const Listing &after) {
    std::string d;
    for (const auto &[name, e] : after) {
        const auto it = before.find(name);
        if (it == before.end())
            d += "  new: " + name + "\n";
        else if (!(it->second == e))
            d += "  changed: " + name + (it->second.ino != e.ino ? " (another inode)" : "") + "\n";
    }
    for (const auto &[name, e] : before)
        if (!after.count(name))
            d += "  gone: " + name + "\n";
    return d;
}

// Writes the fixture's packages into DIR.
void write_packages(const std::string &dir) {
    for (const auto &[name, text] : FIXTURE)
        write_file(dir + "/" + name, text);
}

// The renames into DIR, by name, that happened since WATCH was made.
class Renames {
public:
    explicit Renames(const std::string &dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) >= 0;
    }
    ~Renames() { ::close(fd_); }
    bool ok() const { return ok_; }
    std::map<std::string, int> take() {
        std::map<std::string, int> seen;
        alignas(inotify_event) char buf[8192];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0)
            for (char *p = buf; p < buf + n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(p);
                if (ev->len)
                    ++seen[ev->name];
                p += sizeof(inotify_event) + ev->len;
            }
        return seen;
    }

private:
    int fd_;
    bool ok_ = false;
};

class Transaction : public ConfigTree {
protected:
    void SetUp() override {
        ConfigTree::SetUp();
        std::error_code ec;
        std::filesystem::remove_all("/tmp/elsewhere", ec);
        write_packages(CONFDIR);
        write_packages(DIR);
        write("/tmp/sysinfo/board_name", "MT7620\n");
    }
};

} // namespace

// Five packages of one directory in one call: each changed one, the radio
// and interface changes in "wireless", renamed into place once, with its
// owner, group and mode; the one with no changes left as it was; only the
// lock files left beside them.
TEST_F(Transaction, Success_EveryPackageOneCommitEach) {
    const std::vector<Package> packages = {
        {"network", good_changes("network")},
        {"wireless", {{RADIO, "5G", "channel", "36"}, {IFACE, "2.4G", "ssid", "home"}}},
        {"system", {}},
        {"dhcp", {{ADD, nullptr, nullptr, "host"}, {SET, "@host[-1]", "name", "pc"},
                  {SET, "lan", "start", "50"}}},
        {"firewall", {{SECTION, "wan", nullptr, "zone"}, {SET, "wan", "name", "wan"},
                      {EXPECT, "lan", "input", "ACCEPT"}, {SET, "lan", "input", "REJECT"}}},
    };
    const std::map<std::string, std::string> want = {
        {"network", CHANGED.at("network")},
        {"wireless",
         file_of({"config wifi-device 'radio0'\n\toption band '2.4G'\n",
                  "config wifi-device 'radio1'\n\toption band '5G'\n\toption channel '36'\n",
                  "config wifi-iface\n\toption ifname 'ra0'\n\toption ssid 'home'\n"})},
        {"system", SYSTEM},
        {"dhcp", file_of({"config dhcp 'lan'\n\toption interface 'lan'\n\toption start '50'\n",
                          "config host\n\toption name 'pc'\n"})},
        {"firewall", file_of({"config zone 'lan'\n\toption name 'lan'\n\toption input 'REJECT'\n",
                              "config zone 'wan'\n\toption name 'wan'\n"})},
    };
    for (const Caller &c : CALLERS) {
        SCOPED_TRACE(c.name);
        SetUp();
        struct stat untouched {}, owned {};
        ASSERT_EQ(::stat((c.dir + "/system").c_str(), &untouched), 0);
        const std::string firewall = c.dir + "/firewall";
        // Another owner where the sandbox maps a second uid.
        const bool chowned = ::chown(firewall.c_str(), 1234, 4321) == 0;
        ASSERT_EQ(::chmod(firewall.c_str(), 0640), 0);
        ASSERT_EQ(::stat(firewall.c_str(), &owned), 0);
        Renames renames(c.dir);
        ASSERT_TRUE(renames.ok());
        size_t failed_package = 99, failed_change = 99;
        errno = 0;
        EXPECT_EQ(c(records(packages), &failed_package, &failed_change), 0)
            << std::strerror(errno);
        EXPECT_EQ(failed_package, 99u);
        EXPECT_EQ(failed_change, 99u);
        const Listing after = listing(c.dir);
        for (const auto &[name, text] : want)
            EXPECT_EQ(after.count(name) ? after.at(name).bytes : "(none)", text) << name;
        EXPECT_EQ(after.size(), want.size()) << diff({}, after);
        struct stat now {};
        ASSERT_EQ(::stat((c.dir + "/system").c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, untouched.st_ino);
        EXPECT_EQ(now.st_mtim.tv_nsec, untouched.st_mtim.tv_nsec);
        ASSERT_EQ(::stat(firewall.c_str(), &now), 0);
        EXPECT_NE(now.st_ino, owned.st_ino);
        EXPECT_EQ(now.st_uid, owned.st_uid);
        EXPECT_EQ(now.st_gid, owned.st_gid);
        EXPECT_TRUE(!chowned || now.st_uid == 1234u);
        EXPECT_EQ(now.st_mode & 07777, 0640u);
        // One rename over each changed package, and the intent record's.
        const std::map<std::string, int> expected = {{"network", 1}, {"wireless", 1},
                                                     {"dhcp", 1},    {"firewall", 1},
                                                     {".fwconf-intent", 1}};
        EXPECT_EQ(renames.take(), expected);
        EXPECT_FALSE(std::filesystem::exists(SAVEDIR + "/network"));
    }
}

namespace {

// What a case puts in the failing package's place of the directory.
enum class Fault { CHANGE, NO_SPACE };

struct FailureCase {
    const char *name;
    Fault fault;
    fwconf_change change; // appended to the failing package's batch (CHANGE)
    int err;
};

} // namespace

// A failure in the first, the middle or the last package, of each kind:
// -1 with its errno, the package and the change (the package's count when
// no one change failed), every package byte for byte as it was and nothing
// left beside them. No room for the intent record once the new files are
// written: the failure of no package (COUNT).
TEST_F(Transaction, FailureAnywhere_NothingChanged) {
    const FailureCase CASES[] = {
        {"a set in a missing section", Fault::CHANGE, {SET, "nosuch", "a", "b"}, ENOENT},
        {"a name that is refused", Fault::CHANGE, {SET, "lan", "pro.to", "x"}, EINVAL},
        {"an expect that does not hold", Fault::CHANGE, {EXPECT, "lan", "name", "other"},
         ECANCELED},
        {"no room for its new file", Fault::NO_SPACE, {}, ENOSPC},
    };
    for (const Caller &c : CALLERS)
        for (const FailureCase &k : CASES)
            for (size_t at = 0; at < (k.fault == Fault::NO_SPACE ? 4 : 3); ++at) {
                SCOPED_TRACE(testing::Message() << c.name << ": " << k.name << " in "
                                                << (at < 3 ? THREE[at] : "the record"));
                SetUp();
                std::vector<Package> packages;
                for (const char *name : THREE)
                    packages.push_back({name, good_changes(name)});
                std::optional<Mount> small;
                if (k.fault == Fault::NO_SPACE) {
                    // Room for the small packages' new files (a page each), not
                    // for the big one's; without a big one, not for the record.
                    small.emplace(c.dir, "tmpfs", "tmpfs", 0, "size=128k,mode=0755");
                    ASSERT_TRUE(small->ok());
                    write_packages(c.dir);
                    if (at < 3) {
                        std::string big = FIXTURE.at(THREE[at]);
                        for (int i = 0; big.size() < 40 * 1024; ++i)
                            big += "\toption pad" + std::to_string(i) + " '" +
                                   std::string(40, 'p') + "'\n";
                        write_file(c.dir + "/" + THREE[at], big);
                    }
                    const int fd = ::open((c.dir + "/filler").c_str(),
                                          O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                    const std::string block(4096, 'f');
                    while (::write(fd, block.data(), block.size()) > 0) {
                    }
                    (void)::ftruncate(fd, ::lseek(fd, 0, SEEK_END) - 3 * 4096);
                    ::close(fd);
                } else {
                    packages[at].changes.push_back(k.change);
                }
                const Listing before = listing(c.dir);
                size_t failed_package = 99, failed_change = 99;
                errno = 0;
                EXPECT_EQ(c(records(packages), &failed_package, &failed_change), -1);
                EXPECT_EQ(errno, k.err) << std::strerror(errno);
                EXPECT_EQ(failed_package, at);
                if (at < 3)
                    EXPECT_EQ(failed_change, k.fault == Fault::CHANGE
                                                 ? packages[at].changes.size() - 1
                                                 : packages[at].changes.size());
                const Listing after = listing(c.dir);
                EXPECT_TRUE(after == before) << diff(before, after);
            }
}

// Another process holds a package's fwconf lock beyond 10 s, in each place
// (every case at once, each in its own directory, and one in the default
// directory): ETIMEDOUT for that package after the 10 s, nothing changed.
// A package with no changes is locked too.
TEST_F(Transaction, LockHeld_TimesOutNothingChanged) {
    struct Case {
        std::string dir;
        size_t at;
        bool empty; // the held package has no changes
    };
    const Case CASES[] = {{DIR + "/first", 0, false},
                          {DIR + "/middle", 1, false},
                          {DIR + "/last", 2, false},
                          {CONFDIR, 1, false},
                          {DIR + "/empty", 2, true}};
    constexpr size_t N = sizeof CASES / sizeof CASES[0];
    struct Result {
        int rc, err;
        size_t failed_package, failed_change;
        long long ms;
    };
    struct Results {
        Result r[N];
    };
    Shared<Results> results;
    std::vector<pid_t> holders, callers;
    std::vector<Listing> before;
    for (const Case &k : CASES) {
        write_packages(k.dir);
        const std::string lock = k.dir + "/." + THREE[k.at] + ".fwconf-lock";
        const pid_t holder = holding_child([&] {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        });
        ASSERT_GT(holder, 0);
        holders.push_back(holder);
        before.push_back(listing(k.dir));
    }
    for (size_t i = 0; i < N; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<Package> packages;
            for (const char *name : THREE)
                packages.push_back({name, good_changes(name)});
            if (CASES[i].empty)
                packages[CASES[i].at].changes.clear();
            const std::vector<fwconf_package_changes> r = records(packages);
            Result &out = results->r[i];
            out.failed_package = out.failed_change = 99;
            const auto start = std::chrono::steady_clock::now();
            errno = 0;
            out.rc = CASES[i].dir == CONFDIR
                         ? set_uci_config_transaction(r.data(), r.size(), &out.failed_package,
                                                      &out.failed_change)
                         : set_confdir_uci_transaction(CASES[i].dir.c_str(), r.data(), r.size(),
                                                       &out.failed_package, &out.failed_change);
            out.err = errno;
            out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
            ::_exit(0);
        }
        callers.push_back(pid);
    }
    for (pid_t pid : callers)
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    for (pid_t pid : holders) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    for (size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(CASES[i].dir + ", held: " + THREE[CASES[i].at]);
        const Result &r = results->r[i];
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, ETIMEDOUT) << std::strerror(r.err);
        EXPECT_EQ(r.failed_package, CASES[i].at);
        EXPECT_EQ(r.failed_change,
                  CASES[i].empty ? 0 : good_changes(THREE[CASES[i].at]).size());
        EXPECT_GE(r.ms, 9900);
        EXPECT_LT(r.ms, 10 * 1000 + scaled(5) * 1000);
        const Listing after = listing(CASES[i].dir);
        EXPECT_TRUE(after == before[i]) << diff(before[i], after);
    }
}

namespace {

// The shell command that runs this program as the child above with the
// library SHIM preloaded, as field_test runs the command-line tool: under
// the cross emulator the preload goes to the emulated program, and
// AddressSanitizer's runtime is told to let a preload come first.
std::string preloaded_self(const char *shim, const std::string &env) {
    char self[PATH_MAX] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return "false";
    const char *asan = ::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS",
             (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    if (const char *emulator = ::getenv("FWCONF_EMULATOR"))
        return env + " QEMU_SET_ENV=LD_PRELOAD=" + shim + " " + emulator + " " + self;
    return env + " LD_PRELOAD=" + shim + " " + self;
}

} // namespace

// An fsync that fails (a flash whose write-back failed) of one package's
// new file, in each place, or of the intent record: -1 with EIO, that
// package named (the record: COUNT), nothing changed, nothing left. One of
// the directory, after the commit point: EINPROGRESS, every package new,
// and recovery leaves nothing beside them.
TEST_F(Transaction, FsyncFails_NothingChangedOrAllInPlace) {
    struct Case {
        const char *fault; // the fault's setting
        size_t failed_package;
        int err;
    };
    const Case CASES[] = {{"FWCONF_FSYNC_FAULT_NAME=.network.fwconf-new.", 0, EIO},
                          {"FWCONF_FSYNC_FAULT_NAME=.dhcp.fwconf-new.", 1, EIO},
                          {"FWCONF_FSYNC_FAULT_NAME=.firewall.fwconf-new.", 2, EIO},
                          {"FWCONF_FSYNC_FAULT_NAME=.fwconf-intent", 3, EIO},
                          {"FWCONF_FSYNC_FAULT_DIR=1", 3, EINPROGRESS}};
    for (const char *how : {"default", "dir"})
        for (const Case &k : CASES) {
            SCOPED_TRACE(testing::Message() << how << ": " << k.fault);
            SetUp();
            const Listing before = listing(CONFDIR);
            const std::string cmd = preloaded_self(
                FWCONF_FSYNC_FAULT,
                std::string("FWCONF_TRANSACTION_CHILD=") + how + " " + k.fault);
            FILE *p = ::popen(cmd.c_str(), "r");
            ASSERT_NE(p, nullptr);
            int rc = 0, err = 0;
            size_t failed_package = 0, failed_change = 0;
            const int got = std::fscanf(p, "%d %d %zu %zu", &rc, &err, &failed_package,
                                        &failed_change);
            const int status = ::pclose(p);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ASSERT_EQ(got, 4);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, k.err) << std::strerror(err);
            EXPECT_EQ(failed_package, k.failed_package);
            if (k.failed_package < 3)
                EXPECT_EQ(failed_change, good_changes(THREE[k.failed_package]).size());
            if (k.err == EIO) {
                const Listing after = listing(CONFDIR);
                EXPECT_TRUE(after == before) << diff(before, after);
                continue;
            }
            for (const char *name : THREE)
                EXPECT_EQ(read_file(CONFDIR + "/" + name), CHANGED.at(name)) << name;
            EXPECT_EQ(fwconf_recover(nullptr), 0) << std::strerror(errno);
            Listing want = before;
            for (const char *name : THREE)
                want.erase(name);
            Listing after = listing(CONFDIR);
            for (const char *name : THREE) {
                EXPECT_EQ(after.count(name) ? after.at(name).bytes : "", CHANGED.at(name));
                after.erase(name);
            }
            EXPECT_TRUE(after == want) << diff(want, after);
        }
}

// The names and arguments a transaction refuses before it changes
// anything: two names of one package (the same name twice, a name and a
// symlink to it), a package that is a symlink into another directory,
// names that are not plain or not there, null or empty arguments, more
// than FWCONF_TRANSACTION_MAX packages. FWCONF_TRANSACTION_MAX itself is
// taken.
TEST_F(Transaction, Refusals_NothingChanged) {
    const auto alias = [](const std::string &dir) {
        ASSERT_EQ(::symlink("network", (dir + "/lan").c_str()), 0);
    };
    const auto elsewhere = [](const std::string &dir) {
        write_file("/tmp/elsewhere/firewall", FIREWALL);
        ::unlink((dir + "/firewall").c_str());
        ASSERT_EQ(::symlink("/tmp/elsewhere/firewall", (dir + "/firewall").c_str()), 0);
    };
    const auto many = [](const std::string &dir) {
        for (int i = 0; i <= FWCONF_TRANSACTION_MAX; ++i)
            write_file(dir + "/p" + std::to_string(i), NETWORK);
    };
    std::vector<std::string> numbered;
    for (int i = 0; i <= FWCONF_TRANSACTION_MAX; ++i)
        numbered.push_back("p" + std::to_string(i));
    constexpr size_t UNCHECKED = 1000;
    struct Case {
        const char *name;
        std::function<void(const std::string &)> plant;
        std::vector<const char *> names; // each with its good_changes, else one set
        // Done to the records before the call: (records, count).
        std::function<void(std::vector<fwconf_package_changes> &, size_t &)> alter;
        int err;
        size_t failed_package, failed_change;
    };
    const std::vector<const char *> three(std::begin(THREE), std::end(THREE));
    const Case CASES[] = {
        {"the same name twice", nullptr, {"network", "dhcp", "network"}, nullptr, EINVAL, 2, 2},
        {"a name, then a symlink to it", alias, {"network", "dhcp", "lan"}, nullptr, EINVAL, 2,
         1},
        {"a symlink, then the name it leads to", alias, {"lan", "dhcp", "network"}, nullptr,
         EINVAL, 2, 2},
        {"a symlink into another directory, last", elsewhere, three, nullptr, EXDEV, 2, 2},
        {"a symlink into another directory, first", elsewhere, {"firewall", "network", "dhcp"},
         nullptr, EXDEV, 0, 2},
        {"a path for a name", nullptr, {"network", "../fw/dhcp", "firewall"}, nullptr, EINVAL, 1,
         1},
        {"a hidden name", nullptr, {"network", ".dhcp"}, nullptr, EINVAL, 1, 1},
        {"an empty name", nullptr, {"network", "", "firewall"}, nullptr, EINVAL, 1, 1},
        {"a null name", nullptr, {"network", nullptr, "firewall"}, nullptr, EINVAL, 1, 1},
        {"no such package", nullptr, {"network", "nosuch", "firewall"}, nullptr, ENOENT, 1, 1},
        {"null changes with a count", nullptr, three,
         [](std::vector<fwconf_package_changes> &r, size_t &) { r[1].changes = nullptr; },
         EINVAL, 1, UNCHECKED},
        {"no packages", nullptr, {}, nullptr, EINVAL, 0, UNCHECKED},
        {"null packages with a count", nullptr, three,
         [](std::vector<fwconf_package_changes> &r, size_t &) { r.clear(); }, EINVAL, 3,
         UNCHECKED},
        {"one package more than FWCONF_TRANSACTION_MAX", many, {}, nullptr, EINVAL,
         FWCONF_TRANSACTION_MAX + 1, UNCHECKED},
    };
    for (const Caller &c : CALLERS)
        for (const Case &k : CASES) {
            SCOPED_TRACE(testing::Message() << c.name << ": " << k.name);
            SetUp();
            if (k.plant)
                k.plant(c.dir);
            std::vector<Package> packages;
            std::vector<const char *> names = k.names;
            if (std::string(k.name).find("FWCONF_TRANSACTION_MAX") != std::string::npos)
                for (const std::string &n : numbered)
                    names.push_back(n.c_str());
            for (const char *name : names) {
                const std::string n = name ? name : "";
                packages.push_back({n, n == "network" || n == "dhcp" || n == "firewall"
                                           ? good_changes(n)
                                           : Changes{{SET, "lan", "proto", "x"}}});
            }
            std::vector<fwconf_package_changes> r = records(packages);
            for (size_t i = 0; i < names.size(); ++i)
                if (!names[i])
                    r[i].package = nullptr;
            size_t count = r.size();
            if (k.alter)
                k.alter(r, count);
            const Listing before = listing(c.dir);
            const Listing other_before =
                std::filesystem::exists("/tmp/elsewhere") ? listing("/tmp/elsewhere") : Listing{};
            size_t failed_package = 99, failed_change = 99;
            errno = 0;
            EXPECT_EQ(c.call(r.empty() ? nullptr : r.data(), count, &failed_package,
                             &failed_change),
                      -1);
            EXPECT_EQ(errno, k.err) << std::strerror(errno);
            EXPECT_EQ(failed_package, k.failed_package);
            if (k.failed_change != UNCHECKED)
                EXPECT_EQ(failed_change, k.failed_change);
            const Listing after = listing(c.dir);
            EXPECT_TRUE(after == before) << diff(before, after);
            if (!other_before.empty())
                EXPECT_TRUE(listing("/tmp/elsewhere") == other_before);
        }
    // FWCONF_TRANSACTION_MAX packages are one transaction, the failure
    // pointers may be null.
    for (const Caller &c : CALLERS) {
        SCOPED_TRACE(c.name);
        SetUp();
        many(c.dir);
        std::vector<Package> packages;
        for (int i = 0; i < FWCONF_TRANSACTION_MAX; ++i)
            packages.push_back({numbered[i], {{SET, "lan", "mtu", "1400"}}});
        errno = 0;
        EXPECT_EQ(c(records(packages), nullptr, nullptr), 0) << std::strerror(errno);
        int changed = 0;
        for (int i = 0; i <= FWCONF_TRANSACTION_MAX; ++i)
            changed += read_file(c.dir + "/" + numbered[i]).value_or("").find("mtu '1400'") !=
                       std::string::npos;
        EXPECT_EQ(changed, FWCONF_TRANSACTION_MAX);
    }
}

// A directory a transaction cannot reach is the failure of no one
// package: -1 naming COUNT, as a failure of the record does. An empty
// name is refused as the path-based calls refuse it (EINVAL).
// fwconf_recover refuses the same directories.
TEST_F(Transaction, DirectoryFails_NamesNoPackage) {
    const struct {
        const char *dir;
        int err;
    } DIRS[] = {{nullptr, EINVAL},
                {"", EINVAL},
                {"/tmp/fw/nosuch", ENOENT},
                {"/tmp/fw/network", ENOTDIR},
                {"/tmp/fw/open", EACCES}}; // as root: others may write it
    std::vector<Package> packages;
    for (const char *name : THREE)
        packages.push_back({name, good_changes(name)});
    const std::vector<fwconf_package_changes> r = records(packages);
    for (const auto &d : DIRS) {
        SCOPED_TRACE(d.dir ? d.dir : "(null)");
        SetUp();
        write_packages(DIR + "/open");
        ASSERT_EQ(::chmod((DIR + "/open").c_str(), 0777), 0);
        const Listing before = listing(DIR);
        size_t failed_package = 99, failed_change = 99;
        errno = 0;
        EXPECT_EQ(set_confdir_uci_transaction(d.dir, r.data(), r.size(), &failed_package,
                                              &failed_change),
                  -1);
        EXPECT_EQ(errno, d.err) << std::strerror(errno);
        EXPECT_EQ(failed_package, r.size());
        EXPECT_TRUE(listing(DIR) == before);
        if (!d.dir)
            continue; // the default directory
        errno = 0;
        EXPECT_EQ(fwconf_recover(d.dir), -1);
        EXPECT_EQ(errno, d.err) << std::strerror(errno);
    }
}

// Three writers of transactions at once, each incrementing a counter
// shared by every package it names and one of its own, through expects and
// retries: one names network, dhcp, firewall in that order, one in the
// opposite order, one reaches network through the symlink lan and the
// directory through a symlinked path; beside them a single-package batch
// does the same in dhcp alone. No call waits for a lock for long, none
// fails but on an expect, and every counter ends at the number of calls
// that returned 0.
TEST_F(Transaction, OppositeOrdersAndAliases_NoDeadlockNothingLost) {
    const int ROUNDS = rounds(200);
    for (const char *name : THREE)
        write(CONFDIR + "/" + name,
              FIXTURE.at(name) + "\nconfig counter 'counter'\n\toption n '0'\n");
    ASSERT_EQ(::symlink("network", (CONFDIR + "/lan").c_str()), 0);
    ASSERT_EQ(::symlink(CONFDIR.c_str(), (DIR + "/linked").c_str()), 0);
    struct Writer {
        const char *tag;
        std::string dir; // empty: the default directory's call
        std::vector<std::string> names;
        bool single; // set_uci_config_option_values instead
    };
    const Writer WRITERS[] = {
        {"a", "", {"network", "dhcp", "firewall"}, false},
        {"b", CONFDIR, {"firewall", "dhcp", "network"}, false},
        {"c", DIR + "/linked", {"dhcp", "lan", "firewall"}, false},
        {"d", "", {"dhcp"}, true},
    };
    constexpr int W = sizeof WRITERS / sizeof WRITERS[0];
    struct Tally {
        int done[W], retries[W], failures[W][256];
        long long longest_ms[W];
    };
    Shared<Tally> tally;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int w = 0; w < W; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            char ch;
            (void)::read(go[0], &ch, 1);
            const Writer &me = WRITERS[w];
            const std::string dir = me.dir.empty() ? CONFDIR : me.dir;
            for (int i = 0; i < ROUNDS; ++i)
                for (;;) {
                    std::vector<std::string> olds, news;
                    for (const std::string &name : me.names) {
                        char n[32] = {};
                        if (get_confdir_uci_option_n((dir + "/" + name).c_str(), name.c_str(),
                                                     "counter", "n", n, sizeof n) != 0)
                            ::_exit(1);
                        olds.push_back(n);
                        news.push_back(std::to_string(std::atoi(n) + 1));
                    }
                    const std::string mine = std::to_string(tally->done[w] + 1);
                    std::vector<Package> packages;
                    for (size_t p = 0; p < me.names.size(); ++p)
                        packages.push_back({me.names[p],
                                            {{EXPECT, "counter", "n", olds[p].c_str()},
                                             {SET, "counter", "n", news[p].c_str()},
                                             {SET, "counter", me.tag, mine.c_str()}}});
                    const std::vector<fwconf_package_changes> r = records(packages);
                    const auto start = std::chrono::steady_clock::now();
                    errno = 0;
                    const int rc =
                        me.single ? set_uci_config_option_values("dhcp", packages[0].changes.data(),
                                                                 packages[0].changes.size(),
                                                                 nullptr)
                        : me.dir.empty()
                            ? set_uci_config_transaction(r.data(), r.size(), nullptr, nullptr)
                            : set_confdir_uci_transaction(me.dir.c_str(), r.data(), r.size(),
                                                          nullptr, nullptr);
                    const int err = errno;
                    tally->longest_ms[w] =
                        std::max<long long>(tally->longest_ms[w],
                                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
                    if (rc == 0) {
                        ++tally->done[w];
                        break;
                    }
                    if (err == ECANCELED) {
                        ++tally->retries[w];
                        continue;
                    }
                    ++tally->failures[w][err > 0 && err < 256 ? err : 255];
                    break;
                }
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]); // all start now
    // Well within time: a deadlock would hold them all.
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(120));
    size_t finished = 0;
    while (finished < pids.size() && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            ++finished;
        } else {
            ::usleep(10 * 1000);
        }
    }
    for (pid_t pid : pids)
        ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    ASSERT_EQ(finished, pids.size()) << "the writers did not finish in time";
    int transactions = 0;
    for (int w = 0; w < W; ++w) {
        SCOPED_TRACE(WRITERS[w].tag);
        EXPECT_EQ(tally->done[w], ROUNDS);
        for (int e = 0; e < 256; ++e)
            EXPECT_EQ(tally->failures[w][e], 0) << std::strerror(e);
        EXPECT_LT(tally->longest_ms[w], 10 * 1000);
        transactions += WRITERS[w].single ? 0 : tally->done[w];
        std::printf("writer %s: %d calls, %d retries on ECANCELED, longest call %lld ms\n",
                    WRITERS[w].tag, tally->done[w], tally->retries[w], tally->longest_ms[w]);
    }
    for (const char *name : THREE) {
        SCOPED_TRACE(name);
        const std::string path = CONFDIR + "/" + name;
        char n[32] = {};
        ASSERT_EQ(get_confdir_uci_option_n(path.c_str(), name, "counter", "n", n, sizeof n), 0);
        EXPECT_EQ(std::atoi(n), transactions + (name == std::string("dhcp") ? tally->done[3] : 0));
        for (int w = 0; w < W; ++w) {
            if (WRITERS[w].single && name != std::string("dhcp"))
                continue;
            char v[32] = {};
            ASSERT_EQ(get_confdir_uci_option_n(path.c_str(), name, "counter", WRITERS[w].tag, v,
                                               sizeof v),
                      0);
            EXPECT_EQ(std::atoi(v), tally->done[w]) << WRITERS[w].tag;
        }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(CONFDIR + "/lan"));
    const Listing after = listing(CONFDIR);
    std::vector<std::string> names;
    for (const auto &entry : after)
        names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"dhcp", "firewall", "lan", "network", "system",
                                               "wireless"}));
}

// A writer of transactions killed at any moment (before, at or after the
// commit point): reads through fwconf, before anything recovers, see one
// generation in all three packages; then recovery (fwconf_recover, or the
// next write of another package of the directory, in turn) leaves all
// three old or all three new, and nothing beside them but the lock files.
TEST_F(Transaction, KilledAnywhere_AllOldOrAllNewAfterRecovery) {
    const int ROUNDS = rounds(200);
    std::mt19937 random(4242);
    int generation = 0, records_found = 0;
    const auto generation_of = [](const std::string &text) {
        const std::string key = "\toption gen '";
        const size_t at = text.find(key);
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size());
    };
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int g = generation + 1;; ++g) {
                const std::string v = std::to_string(g);
                std::vector<Package> packages;
                for (const char *name : THREE)
                    packages.push_back({name, {{SET, "lan", "gen", v.c_str()}}});
                const std::vector<fwconf_package_changes> r = records(packages);
                (void)set_uci_config_transaction(r.data(), r.size(), nullptr, nullptr);
            }
        }
        ::usleep(std::uniform_int_distribution<int>(0, 5000)(random) * time_scale());
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        records_found += std::filesystem::exists(CONFDIR + "/.fwconf-intent");
        // Reads follow a committed transaction's record.
        int read[3] = {};
        for (int i = 0; i < 3; ++i) {
            char out[32] = "0";
            get_uci_config_option_value_n(THREE[i], "lan", "gen", out, sizeof out);
            read[i] = std::atoi(out);
        }
        EXPECT_TRUE(read[0] == read[1] && read[1] == read[2])
            << read[0] << " " << read[1] << " " << read[2];
        if (round % 2)
            EXPECT_EQ(fwconf_recover(nullptr), 0) << std::strerror(errno);
        else
            EXPECT_EQ(set_uci_config_option_value("wireless", "radio0", "round",
                                                  std::to_string(round).c_str()),
                      0)
                << std::strerror(errno);
        int files[3];
        for (int i = 0; i < 3; ++i)
            files[i] = generation_of(read_file(CONFDIR + "/" + THREE[i]).value_or(""));
        ASSERT_TRUE(files[0] == files[1] && files[1] == files[2])
            << files[0] << " " << files[1] << " " << files[2];
        EXPECT_EQ(files[0], read[0]);
        EXPECT_GE(files[0], generation);
        generation = files[0];
        const Listing left = listing(CONFDIR);
        EXPECT_EQ(left.size(), FIXTURE.size()) << diff(Listing{}, left);
    }
    std::printf("%d rounds, last generation %d, a record left by %d of the kills\n", ROUNDS,
                generation, records_found);
}

// Another program that takes no lock renames its own dhcp in while the
// transaction's new files are being synced (a slow flash): the transaction
// sees that the name moved before its commit, starts over on that file,
// and both changes stay, with the other two packages changed once.
TEST_F(Transaction, NameMovedBeforeTheCommit_StartsOverBothKept) {
    const pid_t racer = ::fork();
    if (racer == 0) {
        for (int i = 0; i < 8000; ++i) {
            for (const auto &e : std::filesystem::directory_iterator(CONFDIR))
                if (e.path().filename().string().rfind(".dhcp.fwconf-new.", 0) == 0) {
                    write_file(CONFDIR + "/.dhcp.racer", DHCP + "\toption racer 'yes'\n");
                    ::rename((CONFDIR + "/.dhcp.racer").c_str(), (CONFDIR + "/dhcp").c_str());
                    ::_exit(0);
                }
            ::usleep(500);
        }
        ::_exit(1);
    }
    const std::string cmd = preloaded_self(
        FWCONF_FSYNC_FAULT, "FWCONF_TRANSACTION_CHILD=default FWCONF_FSYNC_DELAY_MS=100");
    FILE *p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    int rc = -2, err = 0;
    size_t failed_package = 0, failed_change = 0;
    const int got = std::fscanf(p, "%d %d %zu %zu", &rc, &err, &failed_package, &failed_change);
    ::pclose(p);
    int raced = 0;
    ASSERT_EQ(::waitpid(racer, &raced, 0), racer);
    ASSERT_TRUE(WIFEXITED(raced) && WEXITSTATUS(raced) == 0) << "the racer saw no new file";
    ASSERT_EQ(got, 4);
    EXPECT_EQ(rc, 0) << std::strerror(err);
    EXPECT_EQ(read_file(CONFDIR + "/network"), CHANGED.at("network"));
    EXPECT_EQ(read_file(CONFDIR + "/firewall"), CHANGED.at("firewall"));
    EXPECT_EQ(read_file(CONFDIR + "/dhcp"),
              file_of({"config dhcp 'lan'\n\toption interface 'lan'\n\toption start '50'\n"
                       "\toption racer 'yes'\n"}));
    const Listing left = listing(CONFDIR);
    EXPECT_EQ(left.size(), FIXTURE.size()) << diff(Listing{}, left);
}

// Reads beside a writer of transactions, each setting one generation in
// all three packages: four processes read network, dhcp, firewall in turn
// through fwconf, and each read follows the transaction's record while the
// renames run, so a later read never shows an older generation than an
// earlier one (network <= dhcp <= firewall). Reading the files directly
// may, and the count of that is only printed.
// While a new file is renamed over its package, the kernel moves the old
// file's change time on and takes its link before the name leads to the
// new one: a read must still take that file for the old version the record
// names.
TEST_F(Transaction, ReadsBesideTransactions_NeverOlderThanAnEarlierRead) {
    const int TRANSACTIONS = rounds(10000);
    constexpr int READERS = 4;
    const auto generation = [](int g) {
        const std::string v = std::to_string(g);
        std::vector<Package> packages;
        for (const char *name : THREE)
            packages.push_back({name, {{SET, "lan", "gen", v.c_str()}}});
        const std::vector<fwconf_package_changes> r = records(packages);
        return set_uci_config_transaction(r.data(), r.size(), nullptr, nullptr);
    };
    ASSERT_EQ(generation(0), 0);
    struct Tally {
        int stop, reads, older, direct_older;
    };
    Shared<Tally> tally;
    const auto read_rounds = [&tally] {
        const auto direct = [](const char *name) {
            const std::string text = read_file(CONFDIR + "/" + name).value_or("");
            const size_t at = text.find("\toption gen '");
            return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 13);
        };
        while (!__atomic_load_n(&tally->stop, __ATOMIC_RELAXED)) {
            int gen[3];
            for (int i = 0; i < 3; ++i) {
                char out[32] = {};
                gen[i] = get_uci_config_option_value_n(THREE[i], "lan", "gen", out, sizeof out)
                             ? -1
                             : std::atoi(out);
            }
            const bool older = gen[0] < 0 || gen[1] < gen[0] || gen[2] < gen[1];
            if (older && __atomic_add_fetch(&tally->older, 1, __ATOMIC_RELAXED) <= 4) {
                std::printf("  read network %d, dhcp %d, firewall %d\n", gen[0], gen[1], gen[2]);
                std::fflush(stdout);
            }
            const int a = direct("network"), b = direct("dhcp"), c = direct("firewall");
            __atomic_add_fetch(&tally->direct_older, b < a || c < b, __ATOMIC_RELAXED);
            __atomic_add_fetch(&tally->reads, 1, __ATOMIC_RELAXED);
        }
    };
    std::vector<pid_t> readers;
    for (int n = 0; n < READERS; ++n) {
        const pid_t reader = ::fork();
        if (reader == 0) {
            read_rounds();
            ::_exit(0);
        }
        readers.push_back(reader);
    }
    int failed = 0;
    for (int g = 1; g <= TRANSACTIONS; ++g)
        failed += generation(g) != 0;
    __atomic_store_n(&tally->stop, 1, __ATOMIC_RELAXED);
    for (pid_t reader : readers)
        ASSERT_EQ(::waitpid(reader, nullptr, 0), reader);
    EXPECT_EQ(failed, 0);
    EXPECT_GT(tally->reads, 0);
    EXPECT_EQ(tally->older, 0) << "of " << tally->reads << " rounds of reads";
    std::printf("%d transactions beside %d rounds of reads: %d through fwconf saw an older "
                "generation after a newer one, %d of the files read directly\n",
                TRANSACTIONS, tally->reads, tally->older, tally->direct_older);
}

// What a writer that died before its commit point left (new files of the
// transaction's packages and of another, an unfinished record) goes with
// the next transaction of the directory, which commits.
TEST_F(Transaction, DeadWritersLeftovers_GoneWithTheNextTransaction) {
    for (const Caller &c : CALLERS) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const char *name : {".dhcp.fwconf-new.a1b2c3", ".firewall.fwconf-new.zz99zz",
                                 ".wireless.fwconf-new.q1w2e3"})
            write_file(c.dir + "/" + name, DHCP + "\toption dead 'yes'\n");
        write_file(c.dir + "/.fwconf-intent.new", "fwconf-intent 1\n1\n");
        std::vector<Package> packages;
        for (const char *name : THREE)
            packages.push_back({name, good_changes(name)});
        errno = 0;
        EXPECT_EQ(c(records(packages), nullptr, nullptr), 0) << std::strerror(errno);
        const Listing after = listing(c.dir);
        for (const char *name : THREE)
            EXPECT_EQ(after.count(name) ? after.at(name).bytes : "", CHANGED.at(name)) << name;
        EXPECT_EQ(after.size(), FIXTURE.size()) << diff(Listing{}, after);
    }
}

// An ordinary user holds the package file's own flock of every package
// (the lock libuci's committers take): the transaction waits for them 2 s
// in all, counted from its start, not 2 s each, and commits.
TEST_F(Transaction, UsersLocksOnEveryPackageFile_TwoSecondsInAll) {
    for (const char *name : THREE)
        ::chmod((CONFDIR + "/" + name).c_str(), 0644);
    const pid_t holder = holding_child([] {
        if (!become_nobody())
            return false;
        for (const char *name : THREE) {
            const int fd = ::open((CONFDIR + "/" + name).c_str(), O_RDONLY);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                return false;
        }
        return true;
    });
    ASSERT_GT(holder, 0);
    std::vector<Package> packages;
    for (const char *name : THREE)
        packages.push_back({name, good_changes(name)});
    const std::vector<fwconf_package_changes> r = records(packages);
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(set_uci_config_transaction(r.data(), r.size(), nullptr, nullptr), 0)
        << std::strerror(errno);
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(2) + scaled(std::chrono::seconds(2)));
    for (const char *name : THREE)
        EXPECT_EQ(read_file(CONFDIR + "/" + name), CHANGED.at(name)) << name;
}

// Batches: each family's changes in one commit, all or nothing, against
// concurrent single writers and a SIGKILL at any moment.
#include <fwconf.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "config_tree.h"

using namespace fwconf_test;

namespace {

// The default-directory batches pass only the package name "network", so this path has to name the
// file that libuci finds for that package in its default directory.
const std::string NETWORK_PATH = CONFDIR + "/network";
const std::string WIRELESS_PATH = CONFDIR + "/wireless";
// The last component doubles as the package name: PATH_BASED passes "net" and staged() cuts "net"
// out of this path, so all three change together. It differs from "network" so that OTHERS, staged
// for that package, has no bearing on the path-based batches.
const std::string FILE_PATH = DIR + "/net";

// The order matters: 'lan' comes first, so "@interface[0]" means it. The text lacks the leading
// blank line a commit writes, so a file that was committed can be told from one left alone.
const std::string NETWORK = "config interface 'lan'\n"
                            "\toption proto 'static'\n"
                            "\toption mtu '1500'\n"
                            "\n"
                            "config interface 'wan'\n"
                            "\toption proto 'dhcp'\n";
// Changes reach these sections by what they hold, not by name: RADIO picks a wifi-device by its
// band, and IFACE has to find the unnamed wifi-iface.
const std::string WIRELESS = "config wifi-device 'radio0'\n"
                             "\toption band '2.4G'\n"
                             "\n"
                             "config wifi-device 'radio1'\n"
                             "\toption band '5G'\n"
                             "\n"
                             "config wifi-iface\n"
                             "\toption ifname 'ra0'\n"
                             "\toption ssid 'old'\n";
// Another program's staged change: a batch must neither lose nor add to it.
const std::string OTHERS = "network.wan.other='x'\n";

// These keep the tables short. A row is {action, where, option, value}: for SECTION the option is
// null and the value is the type, for DEL the value is null, and for RADIO and IFACE the second
// field is a band or kind instead of a section.
constexpr int SET = FWCONF_CHANGE_SET, DEL = FWCONF_CHANGE_DELETE,
              SECTION = FWCONF_CHANGE_SECTION, RADIO = FWCONF_CHANGE_RADIO,
              IFACE = FWCONF_CHANGE_IFACE;

using Changes = std::vector<fwconf_change>;
using BatchFn = std::function<int(const Changes &, size_t *)>;

// Hides the differing signatures of the three batch functions, so one table can run them all.
// Cases refer to the constants below by reference, and one test compares their addresses, so a
// copied Family would no longer be recognised.
struct Family {
    const char *name;
    std::string path; // the file it changes
    BatchFn batch;
};
const Family PATH_BASED = {"path-based", FILE_PATH, [](const Changes &c, size_t *failed) {
                               return set_confdir_uci_changes(FILE_PATH.c_str(), "net", c.data(),
                                                              c.size(), failed);
                           }};
const Family DEFAULT_DIR = {"default directory", NETWORK_PATH,
                            [](const Changes &c, size_t *failed) {
                                return set_uci_config_option_values("network", c.data(),
                                                                    c.size(), failed);
                            }};
const Family WIFI = {"wireless", WIRELESS_PATH, [](const Changes &c, size_t *failed) {
                         return set_uci_wifi_configs(c.data(), c.size(), failed);
                     }};

// Every test starts from the same three files, and tests with a table call SetUp() again for each
// row, so no row sees what an earlier one wrote.
class Batch : public ConfigTree {
protected:
    void SetUp() override {
        ConfigTree::SetUp();
        write(NETWORK_PATH, NETWORK);
        write(FILE_PATH, NETWORK);
        write(WIRELESS_PATH, WIRELESS);
        write("/tmp/sysinfo/board_name", "MT7620\n");
    }
};

// The staging file is named after the package alone, whatever directory the configuration file is
// in: ".../net" gives "net". A missing and an empty staging file both read as "", as neither holds
// a change.
std::string staged(const std::string &file) {
    const std::string name = file.substr(file.rfind('/') + 1);
    return read_file(SAVEDIR + "/" + name).value_or("");
}

// Options o0..oN-1 of SECTION set to VALUE, as one batch's changes.
Changes numbered(int n, const char *section, const char *value,
                 std::vector<std::string> &names) {
    // NAMES belongs to the caller because the changes only point into it, as they do into SECTION
    // and VALUE. It must stay alive and unchanged for as long as the returned changes are used.
    names.clear();
    for (int i = 0; i < n; ++i)
        names.push_back("o" + std::to_string(i));
    // Pointers are taken only once all names are in place. Growing the vector moves its strings,
    // and a short string keeps its text inside itself, so an earlier c_str() would dangle.
    Changes c;
    for (const std::string &name : names)
        c.push_back({SET, section, name.c_str(), value});
    return c;
}

// A file as libuci writes it: each section after a blank line, one at the end.
std::string file_of(const std::vector<std::string> &sections) {
    // Two sections A and B give "\nA\nB\n": the blank line before each one is its leading newline,
    // so every element must end with its own.
    std::string text;
    for (const std::string &s : sections)
        text += "\n" + s;
    return text + "\n";
}

} // namespace

// Each family's batch: every change lands, in order, in one file.
TEST_F(Batch, EachFamily_AppliesEveryChangeInOrder) {
    struct Case {
        const Family &family;
        Changes changes;
        std::string want;
    };
    // Later rows depend on earlier ones: 'guest' must exist before its ifname is set, and
    // wan.proto goes to 'pppoe' and then 'static', so the last one wins. The quote in "it's" is
    // written as '\'' while the newline stays raw inside the quotes. Both wireless kinds, "2.4G"
    // and "2.4G-main", land in the section with ifname 'ra0'.
    const Case CASES[] = {
        {PATH_BASED,
         {{SECTION, "guest", nullptr, "interface"},
          {SET, "guest", "ifname", "br guest"},
          {SET, "@interface[0]", "proto", "dhcp"},
          {DEL, "lan", "mtu", nullptr},
          {SET, "wan", "proto", "pppoe"},
          {SET, "wan", "proto", "static"}},
         file_of({"config interface 'lan'\n\toption proto 'dhcp'\n",
                  "config interface 'wan'\n\toption proto 'static'\n",
                  "config interface 'guest'\n\toption ifname 'br guest'\n"})},
        {DEFAULT_DIR,
         {{SET, "lan", "proto", "dhcp"},
          {SET, "wan", "mtu", "1400"},
          {SET, "lan", "mtu", "it's \"quoted\"\nand two lines"}},
         file_of({"config interface 'lan'\n\toption proto 'dhcp'\n"
                  "\toption mtu 'it'\\''s \"quoted\"\nand two lines'\n",
                  "config interface 'wan'\n\toption proto 'dhcp'\n\toption mtu '1400'\n"})},
        {WIFI,
         {{RADIO, "5G", "channel", "36"},
          {IFACE, "2.4G", "ssid", "home"},
          {IFACE, "2.4G-main", "key", "secret12"},
          {RADIO, "2.4G", "channel", "6"}},
         file_of({"config wifi-device 'radio0'\n\toption band '2.4G'\n\toption channel '6'\n",
                  "config wifi-device 'radio1'\n\toption band '5G'\n\toption channel '36'\n",
                  "config wifi-iface\n\toption ifname 'ra0'\n\toption ssid 'home'\n"
                  "\toption key 'secret12'\n"})},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.family.name);
        SetUp();
        // No index in these batches comes near 99, so finding it unchanged shows that a successful
        // batch leaves the output alone.
        size_t failed = 99;
        errno = 0;
        EXPECT_EQ(c.family.batch(c.changes, &failed), 0) << std::strerror(errno);
        EXPECT_EQ(failed, 99u);
        EXPECT_EQ(bytes(c.family.path), c.want);
        EXPECT_EQ(staged(c.family.path), "");
    }
}

// A change refused anywhere in a batch: -1 with its errno and index, the
// file byte-identical, and nothing staged (another program's staged change
// stays as it was). A batch refused as a whole names no change.
TEST_F(Batch, RefusedChange_NothingWrittenOrStaged) {
    // Too long by itself, whatever the rest of the tuple adds. The row keeps only its c_str(), so
    // the string is declared before the table and outlives it.
    const std::string too_long(600, 'x');
    struct Case {
        const char *name;
        const Family &family;
        Changes changes;
        size_t failed;
        int err;
    };
    // The index counts from 0: in the first row two good changes precede the bad one, giving 2.
    // Good changes ahead of the bad one give the batch something to undo. "@interface[7]" follows
    // the creation of 'guest', which makes three interfaces, 0 to 2, so it still fails. A thing
    // not found gives ENOENT, a malformed or unsupported change EINVAL.
    const Case CASES[] = {
        {"missing section, last", DEFAULT_DIR,
         {{SET, "lan", "proto", "dhcp"}, {SET, "wan", "mtu", "1"}, {SET, "nosuch", "a", "b"}},
         2, ENOENT},
        {"no creating sections in the default directory", DEFAULT_DIR,
         {{SET, "lan", "proto", "dhcp"}, {SECTION, "guest", nullptr, "interface"}}, 1, EINVAL},
        {"tuple too long", DEFAULT_DIR,
         {{SET, "lan", "proto", "dhcp"}, {SET, "lan", "x", too_long.c_str()}}, 1, EINVAL},
        {"name with a dot, first", DEFAULT_DIR,
         {{SET, "lan", "pro.to", "dhcp"}, {SET, "lan", "proto", "dhcp"}}, 0, EINVAL},
        {"delete of a missing option", PATH_BASED,
         {{SET, "lan", "proto", "dhcp"}, {DEL, "lan", "nosuch", nullptr}}, 1, ENOENT},
        {"@type[index] past the last section", PATH_BASED,
         {{SECTION, "guest", nullptr, "interface"},
          {SET, "guest", "ifname", "br0"},
          {SET, "@interface[7]", "proto", "dhcp"}},
         2, ENOENT},
        {"type that would not read back", PATH_BASED,
         {{SET, "lan", "proto", "dhcp"}, {SECTION, "guest", nullptr, "inter'face"}}, 1, EINVAL},
        {"unknown action", PATH_BASED, {{SET, "lan", "proto", "dhcp"}, {9, "lan", "a", "b"}}, 1,
         EINVAL},
        {"unknown band", WIFI,
         {{RADIO, "2.4G", "channel", "6"}, {RADIO, "6G", "channel", "1"}}, 1, ENOENT},
        {"unknown kind", WIFI, {{IFACE, "2.4G", "ssid", "a"}, {IFACE, "7G", "ssid", "b"}}, 1,
         EINVAL},
        {"plain set in the wireless batch", WIFI,
         {{IFACE, "2.4G", "ssid", "a"}, {SET, "radio0", "channel", "1"}}, 1, EINVAL},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        SetUp();
        ::mkdir(SAVEDIR.c_str(), 0700);
        // Only the default-directory rows share this package name, so only they could disturb the
        // line. For the other two families the staging file they would use starts out missing.
        write(SAVEDIR + "/network", OTHERS);
        // Taken after the setup and before the call, so the comparison below covers each family's
        // own file without naming its text.
        const std::optional<std::string> before = bytes(c.family.path);
        const std::string staged_before = staged(c.family.path);
        size_t failed = 99;
        errno = 0;
        EXPECT_EQ(c.family.batch(c.changes, &failed), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(bytes(c.family.path), before);
        EXPECT_EQ(staged(c.family.path), staged_before);
        // The path-based family logs which change it refused.
        bool logged = false;
        // rfind() with position 0 tests for a prefix. With index 1 the line must begin
        // "set_confdir_uci_changes: change 1 (", and the text after the bracket is left open.
        for (const LogLine &line : log())
            logged |= line.first == LOG_ERR &&
                      line.second.rfind("set_confdir_uci_changes: change " +
                                            std::to_string(c.failed) + " (",
                                        0) == 0;
        // Checks both ways: the path-based family must have logged the line, and the other two
        // must not have.
        EXPECT_EQ(logged, &c.family == &PATH_BASED);
    }
}

// A batch whose commit fails (the configuration directory read-only, or the
// file gone) names no change, and takes back every one it staged.
TEST_F(Batch, CommitFails_EveryStagedChangeTakenBack) {
    struct Case {
        const char *name;
        bool read_only; // else the file is removed
        int err;
    };
    const Case CASES[] = {
        {"configuration directory read-only", true, EROFS},
        {"no such file", false, ENOENT},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        SetUp();
        ::mkdir(SAVEDIR.c_str(), 0700);
        write(SAVEDIR + "/network", OTHERS);
        bool mounted = false;
        if (c.read_only) {
            // Root is not held back by mode bits, so a read-only mount is needed to make the
            // commit fail. It takes two calls because Linux ignores MS_RDONLY while creating a
            // bind mount; the remount then applies it to this mount alone.
            ASSERT_EQ(::mount(CONFDIR.c_str(), CONFDIR.c_str(), "none", MS_BIND, nullptr), 0);
            mounted = true;
            ASSERT_EQ(::mount("none", CONFDIR.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY,
                              nullptr),
                      0);
        } else {
            ::unlink(NETWORK_PATH.c_str());
        }
        // With the file removed this is empty, so the later comparison also proves that the failed
        // batch did not create the file.
        const std::optional<std::string> before = bytes(NETWORK_PATH);
        const Changes changes = {
            {SET, "lan", "proto", "dhcp"}, {SET, "wan", "mtu", "1400"}, {SET, "lan", "a", "b"}};
        size_t failed = 99;
        errno = 0;
        EXPECT_EQ(DEFAULT_DIR.batch(changes, &failed), -1);
        EXPECT_EQ(errno, c.err);
        // Three changes have indexes 0 to 2, so 3 can only mean that the batch failed as a whole.
        EXPECT_EQ(failed, changes.size());
        if (mounted)
            ::umount2(CONFDIR.c_str(), MNT_DETACH);
        EXPECT_EQ(bytes(NETWORK_PATH), before);
        // The batch stages into the same file as the other program. Its three lines must be gone
        // and the foreign line still there, so emptying or deleting the file would fail here.
        EXPECT_EQ(staged(NETWORK_PATH), OTHERS);
    }
}

// A batch of 20 options is one commit: the file is renamed into place
// once, with all 20 in it.
TEST_F(Batch, TwentyOptions_OneRename) {
    // Non-blocking, so the read loop ends with an error once the queue is empty instead of waiting
    // for ever. The events are queued while the batch runs, so reading them afterwards misses
    // none.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The directory is watched, not the file: a rename puts a new inode under the name, and a
    // watch on the old one would not report it.
    ASSERT_GE(::inotify_add_watch(fd, CONFDIR.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    std::vector<std::string> names;
    const Changes changes = numbered(20, "lan", "v", names);
    ASSERT_EQ(DEFAULT_DIR.batch(changes, nullptr), 0);
    // Events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buf[4096];
    int renames = 0;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        for (char *p = buf; p < buf + n;) {
            // Events vary in length: a fixed header, then len bytes of padded name. The step at
            // the end of the loop must add both.
            const auto *ev = reinterpret_cast<const inotify_event *>(p);
            renames += (ev->mask & IN_MOVED_TO) && std::strcmp(ev->name, "network") == 0;
            p += sizeof(inotify_event) + ev->len;
        }
    ::close(fd);
    EXPECT_EQ(renames, 1);
    const std::string file = bytes(NETWORK_PATH).value_or("");
    for (const std::string &name : names)
        EXPECT_NE(file.find("\toption " + name + " 'v'\n"), std::string::npos) << name;
}

// Batches and single sets of every family at once, in several processes:
// nothing is lost, and a reader never sees part of a batch.
TEST_F(Batch, ConcurrentWithSingleWriters_LosesNothingAndNeverHalfDone) {
    // Four single writers with 15 options each and three batchers with 8 batches of 6 must leave
    // 60 + 144 = 204 options. Each option name is used once, so a lost update shows as a missing
    // name.
    constexpr int SINGLES = 4, BATCHERS = 3, WRITES = 15, BATCHES = 8, PER_BATCH = 6;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    const auto spawn = [&](const std::function<int()> &fn) {
        const pid_t pid = ::fork();
        // The child closes its copy of the write end first: a pipe reports its end only when no
        // writer is left, so its own copy would block it for ever. It leaves through _exit, so it
        // never runs on into the rest of the test.
        if (pid == 0) {
            ::close(go[1]);
            char ch;
            (void)::read(go[0], &ch, 1); // all start when the pipe closes
            ::_exit(fn());
        }
        pids.push_back(pid);
    };
    for (int p = 0; p < SINGLES; ++p)
        spawn([p] {
            int failed = 0;
            for (int i = 0; i < WRITES; ++i) {
                const std::string o = "s" + std::to_string(p) + "_" + std::to_string(i);
                // Odd writers use the default-directory call and even ones the path-based call, on
                // the same file, so the two families must keep each other out as well as
                // themselves.
                failed += p % 2 ? set_uci_config_option_value("network", "wan", o.c_str(), "v")
                                : set_confdir_uci_option(NETWORK_PATH.c_str(), "network",
                                                         "wan", o.c_str(), "v");
            }
            return failed ? 1 : 0;
        });
    for (int b = 0; b < BATCHERS; ++b)
        spawn([b] {
            for (int k = 0; k < BATCHES; ++k) {
                std::vector<std::string> names;
                const std::string prefix = "b" + std::to_string(b) + "_" + std::to_string(k);
                for (int i = 0; i < PER_BATCH; ++i)
                    names.push_back(prefix + "_" + std::to_string(i));
                // As in numbered(), the names are complete before any pointer to them is taken.
                Changes c;
                for (const std::string &n : names)
                    c.push_back({SET, "lan", n.c_str(), "v"});
                const int rc = b == 0 ? set_uci_config_option_values("network", c.data(),
                                                                      c.size(), nullptr)
                                      : set_confdir_uci_changes(NETWORK_PATH.c_str(),
                                                                "network", c.data(), c.size(),
                                                                nullptr);
                if (rc != 0)
                    return 1;
            }
            return 0;
        });
    // The reader: every batch it sees is whole.
    spawn([] {
        // The pauses alone stretch the 400 rounds over at least 200 ms, so that reads fall among
        // the commits.
        for (int round = 0; round < 400; ++round) {
            const std::string file = read_file(NETWORK_PATH).value_or("");
            for (int b = 0; b < BATCHERS; ++b)
                for (int k = 0; k < BATCHES; ++k) {
                    const std::string prefix = "b" + std::to_string(b) + "_" + std::to_string(k);
                    int seen = 0;
                    // The space ends the option name, so a name cannot match as the start of a
                    // longer one.
                    for (int i = 0; i < PER_BATCH; ++i)
                        seen += file.find(prefix + "_" + std::to_string(i) + " ") !=
                                std::string::npos;
                    if (seen != 0 && seen != PER_BATCH)
                        return 2;
                }
            ::usleep(500);
        }
        return 0;
    });
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that died from a signal fails here too. The raw status holds the exit code in
        // its second byte: 256 is a failed write (code 1), 512 a partly visible batch (code 2).
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    const std::string file = bytes(NETWORK_PATH).value_or("");
    int found = 0;
    for (int p = 0; p < SINGLES; ++p)
        for (int i = 0; i < WRITES; ++i)
            found += file.find("\toption s" + std::to_string(p) + "_" + std::to_string(i) +
                               " 'v'\n") != std::string::npos;
    for (int b = 0; b < BATCHERS; ++b)
        for (int k = 0; k < BATCHES; ++k)
            for (int i = 0; i < PER_BATCH; ++i)
                found += file.find("\toption b" + std::to_string(b) + "_" + std::to_string(k) +
                                   "_" + std::to_string(i) + " 'v'\n") != std::string::npos;
    EXPECT_EQ(found, SINGLES * WRITES + BATCHERS * BATCHES * PER_BATCH);
}

// A writer killed at any moment of a batch of 20 leaves the old file or the
// new one: the 20 options all hold one generation's value.
TEST_F(Batch, KilledDuringBatch_OldOrNewFileWhole) {
    constexpr int ROUNDS = 40, OPTIONS = 20;
    // The fixed seed repeats the same delays in every run; where in a batch the kill falls still
    // depends on scheduling.
    std::mt19937 random(12345);
    std::vector<std::string> names;
    int generation = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only SIGKILL ends this loop. It starts one above the generation found in the file,
            // so with g7 there the first batch writes g8 and a mix of old and new values can be
            // told apart.
            for (int g = generation + 1;; ++g) {
                std::vector<std::string> own;
                const std::string value = "g" + std::to_string(g);
                const Changes c = numbered(OPTIONS, "lan", value.c_str(), own);
                (void)DEFAULT_DIR.batch(c, nullptr);
            }
        }
        ::usleep(std::uniform_int_distribution<int>(0, 20000)(random));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // The child has been reaped by now, so nothing is writing while the file is read.
        const std::string file = bytes(NETWORK_PATH).value_or("");
        // 'wan' comes after the section being changed, so a file cut short would have lost it.
        ASSERT_NE(file.find("config interface 'wan'"), std::string::npos) << file;
        std::string value;
        int same = 0;
        for (int i = 0; i < OPTIONS; ++i) {
            // The closing " '" keeps o1 from matching o10 to o19.
            const std::string key = "\toption o" + std::to_string(i) + " '";
            const size_t at = file.find(key);
            if (at == std::string::npos)
                continue;
            const std::string v =
                file.substr(at + key.size(), file.find('\'', at + key.size()) - at - key.size());
            // The first value found is the reference. Twelve options at g4 and eight at g5 give
            // 12, and a file with only five options gives 5; both fail. Zero is right only while
            // no batch has been committed.
            if (value.empty())
                value = v;
            same += v == value;
        }
        EXPECT_TRUE(same == 0 || same == OPTIONS) << "round " << round << ":\n" << file;
        if (!value.empty())
            generation = std::stoi(value.substr(1));
    }
}

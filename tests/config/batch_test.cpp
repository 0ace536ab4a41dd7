// Batches: each family's changes in one commit, all or nothing, against
// concurrent single writers and a SIGKILL at any moment.
#include <fwconf.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "config_tree.h"

using namespace fwconf_test;

namespace {

const std::string NETWORK_PATH = CONFDIR + "/network";
const std::string WIRELESS_PATH = CONFDIR + "/wireless";
// The last component has to equal the package name "net" that PATH_BASED passes, because staged()
// finds the package's staged changes by that component.
const std::string FILE_PATH = DIR + "/net";

// The tests lean on the order and the gaps here: 'lan' is "@interface[0]" and 'wan' is
// "@interface[-1]", and only 'lan' has an mtu, so deleting it there and adding it to 'wan' both
// change the file. The text is not in the form libuci writes, so results are compared with
// file_of() instead.
const std::string NETWORK = "config interface 'lan'\n"
                            "\toption proto 'static'\n"
                            "\toption mtu '1500'\n"
                            "\n"
                            "config interface 'wan'\n"
                            "\toption proto 'dhcp'\n";
// The wifi-iface section has no name. The interface changes reach it by the kind "2.4G" or
// "2.4G-main", and other changes as "@wifi-iface[0]".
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

// Short forms for the tables below. A change is written {action, section, option, value}. SECTION
// puts the new section's type in the value and leaves the option null; RADIO puts a band in place
// of the section, and IFACE an interface kind.
constexpr int SET = FWCONF_CHANGE_SET, DEL = FWCONF_CHANGE_DELETE,
              SECTION = FWCONF_CHANGE_SECTION, RADIO = FWCONF_CHANGE_RADIO,
              IFACE = FWCONF_CHANGE_IFACE;

using Changes = std::vector<fwconf_change>;
using BatchFn = std::function<int(const Changes &, size_t *)>;

// One way into the library, so that a table of cases can run against several. The batch gives 0,
// or -1 with errno set and the index of the refused change stored through the pointer. An index
// equal to the number of changes means that the batch failed as a whole.
struct Family {
    const char *name;
    std::string path; // the file it changes
    BatchFn batch;
};
const Family PATH_BASED = {"path-based", FILE_PATH, [](const Changes &c, size_t *failed) {
                               return set_confdir_uci_changes(FILE_PATH.c_str(), "net", c.data(),
                                                              c.size(), failed);
                           }};
// This call gets only the package name and looks for the file under CONFDIR itself, so the path
// stored here has to be the one it arrives at.
const Family DEFAULT_DIR = {"default directory", NETWORK_PATH,
                            [](const Changes &c, size_t *failed) {
                                return set_uci_config_option_values("network", c.data(),
                                                                    c.size(), failed);
                            }};
// This call takes neither a path nor a package name. Besides bands and interface kinds it accepts
// plain section names such as "radio0", which the list cases use.
const Family WIFI = {"wireless", WIRELESS_PATH, [](const Changes &c, size_t *failed) {
                         return set_uci_wifi_configs(c.data(), c.size(), failed);
                     }};

class Batch : public ConfigTree {
protected:
    // Tests with a table of cases call this again at the top of each case, so it has to work
    // repeatedly on one fixture object and put all three files back to their starting text.
    void SetUp() override {
        ConfigTree::SetUp();
        write(NETWORK_PATH, NETWORK);
        write(FILE_PATH, NETWORK);
        write(WIRELESS_PATH, WIRELESS);
        write("/tmp/sysinfo/board_name", "MT7620\n");
    }
};

// The staged changes of a package lie in SAVEDIR under the package's name, the last component of
// FILE: a path ending in "/network" gives SAVEDIR + "/network". A missing file reads as "", so
// nothing staged and an empty staging file look the same.
std::string staged(const std::string &file) {
    const std::string name = file.substr(file.rfind('/') + 1);
    return read_file(SAVEDIR + "/" + name).value_or("");
}

// Options o0..oN-1 of SECTION set to VALUE, as one batch's changes.
Changes numbered(int n, const char *section, const char *value,
                 std::vector<std::string> &names) {
    // NAMES belongs to the caller because the changes only point into it: it must outlive them and
    // stay unmodified until the batch has returned. The same holds for SECTION and VALUE.
    names.clear();
    for (int i = 0; i < n; ++i)
        names.push_back("o" + std::to_string(i));
    // The changes are built only after the last name is in place. Growing the vector moves its
    // strings, and a short string keeps its characters inside itself, so a pointer taken earlier
    // would dangle.
    Changes c;
    // The loop has to bind by reference; c_str() of a copy would be gone at the end of each pass.
    for (const std::string &name : names)
        c.push_back({SET, section, name.c_str(), value});
    return c;
}

// A file as libuci writes it: each section after a blank line, one at the end.
std::string file_of(const std::vector<std::string> &sections) {
    // For the sections "A\n" and "B\n" this gives "\nA\n\nB\n\n": the blank line before a section
    // also ends the one before it, and the last newline closes the file.
    std::string text;
    for (const std::string &s : sections)
        text += "\n" + s;
    return text + "\n";
}

} // namespace

// Each family's batch: every change lands, in order, in one file.
TEST_F(Batch, EachFamily_AppliesEveryChangeInOrder) {
    // WANT is the whole file, not the changed lines, so a stray edit elsewhere or a section
    // written out of order fails the case as well.
    struct Case {
        const Family &family;
        Changes changes;
        std::string want;
    };
    // The path-based case depends on order: 'guest' must exist before its ifname is set, and of
    // the two values for the proto of 'wan' the later, 'static', stays. The default directory case
    // needs quoting: the single quote in "it's" comes out as '\'' while double quotes and the
    // newline stand as they are. In the wireless case "5G" picks radio1 by its band, and both
    // interface kinds land in the one wifi-iface section.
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
        // 99 is larger than any index or count a case here can give, so finding it unchanged below
        // shows that a successful batch leaves the caller's variable alone.
        size_t failed = 99;
        errno = 0;
        EXPECT_EQ(c.family.batch(c.changes, &failed), 0) << std::strerror(errno);
        EXPECT_EQ(failed, 99u);
        EXPECT_EQ(bytes(c.family.path), c.want);
        // The changes pass through the staging area on their way into the file, and a commit must
        // leave none of them there.
        EXPECT_EQ(staged(c.family.path), "");
    }
}

// A change refused anywhere in a batch: -1 with its errno and index, the
// file byte-identical, and nothing staged (another program's staged change
// stays as it was). A batch refused as a whole names no change.
TEST_F(Batch, RefusedChange_NothingWrittenOrStaged) {
    // It lives in the test's own scope because the change in the table keeps only a pointer to its
    // characters.
    const std::string too_long(600, 'x');
    // FAILED is the index of the refused change, counted from 0, and ERR the errno that goes with
    // it.
    struct Case {
        const char *name;
        const Family &family;
        Changes changes;
        size_t failed;
        int err;
    };
    // Most cases put acceptable changes before the bad one, so there is something to undo. In the
    // first, proto of 'lan' and mtu of 'wan' are accepted and the missing section at index 2 must
    // take both back. The case with the dot has the bad change first, at index 0, and the good one
    // after it must not be applied either.
    const Case CASES[] = {
        {"missing section, last", DEFAULT_DIR,
         {{SET, "lan", "proto", "dhcp"}, {SET, "wan", "mtu", "1"}, {SET, "nosuch", "a", "b"}},
         2, ENOENT},
        {"set of a section that is not there, in the default directory", DEFAULT_DIR,
         {{SET, "lan", "proto", "dhcp"}, {SET, "@interface[5]", "a", "b"}}, 1, ENOENT},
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
        {"unknown action", PATH_BASED, {{SET, "lan", "proto", "dhcp"}, {99, "lan", "a", "b"}}, 1,
         EINVAL},
        {"unknown band", WIFI,
         {{RADIO, "2.4G", "channel", "6"}, {RADIO, "6G", "channel", "1"}}, 1, ENOENT},
        {"unknown kind", WIFI, {{IFACE, "2.4G", "ssid", "a"}, {IFACE, "7G", "ssid", "b"}}, 1,
         EINVAL},
        {"single set of a list in the wireless batch", WIFI,
         {{IFACE, "2.4G", "ssid", "a"},
          {FWCONF_CHANGE_LIST_ADD, "radio0", "htmode", "HT20"},
          {FWCONF_CHANGE_SET_SINGLE, "radio0", "htmode", "HT40"}},
         2, EINVAL},
        // A list made by an earlier change of the batch counts: the check
        // runs on the package as the batch has it, under the file's lock.
        {"single radio set of a list", WIFI,
         {{FWCONF_CHANGE_LIST_ADD, "radio0", "htmode", "HT20"},
          {FWCONF_CHANGE_RADIO_SINGLE, "2.4G", "htmode", "HT40"}},
         1, EINVAL},
        {"single interface set of a list", WIFI,
         {{FWCONF_CHANGE_LIST_ADD, "@wifi-iface[0]", "ssid", "more"},
          {FWCONF_CHANGE_IFACE_SINGLE, "2.4G", "ssid", "new"}},
         1, EINVAL},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        SetUp();
        ::mkdir(SAVEDIR.c_str(), 0700);
        // Seeded for the package "network" whatever the family of the case, so only the default
        // directory cases have someone else's change in their own staging file.
        write(SAVEDIR + "/network", OTHERS);
        const std::optional<std::string> before = bytes(c.family.path);
        // For the default directory cases this is OTHERS; for the path-based and wireless ones,
        // whose packages are "net" and "wireless", it is "". The check after the batch therefore
        // covers both a preserved change and a staging file that stays empty.
        const std::string staged_before = staged(c.family.path);
        size_t failed = 99;
        // Cleared so that an errno left over from the setup cannot pass for the one the batch
        // should set.
        errno = 0;
        EXPECT_EQ(c.family.batch(c.changes, &failed), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(bytes(c.family.path), before);
        EXPECT_EQ(staged(c.family.path), staged_before);
        // The path-based family logs which change it refused.
        bool logged = false;
        // rfind() with position 0 only matches at the start of the line, so this looks for an
        // error line beginning, for index 2, with "set_confdir_uci_changes: change 2 (".
        for (const LogLine &line : log())
            logged |= line.first == LOG_ERR &&
                      line.second.rfind("set_confdir_uci_changes: change " +
                                            std::to_string(c.failed) + " (",
                                        0) == 0;
        // Comparing addresses works because the case holds a reference to the Family object, not a
        // copy. The check needs a log that starts empty for each case: wireless cases with index 1
        // follow path-based ones with the same index, and a line left from those would count as
        // theirs.
        EXPECT_EQ(logged, &c.family == &PATH_BASED);
    }
}

// A batch whose commit fails (the configuration directory read-only, or the
// file gone) names no change, and takes back every one it staged.
TEST_F(Batch, CommitFails_EveryStagedChangeTakenBack) {
    struct Case {
        const char *name;
        // Either way the changes themselves are good, so the failure comes from the file and not
        // from any one of them.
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
        // The foreign change sits in the same staging file the batch uses, so cleaning up by
        // deleting that file would lose it.
        write(SAVEDIR + "/network", OTHERS);
        bool mounted = false;
        if (c.read_only) {
            // Binding the directory onto itself gives it a mount of its own. Only that mount is
            // made read-only in the next step, so SAVEDIR stays writable unless it lies below
            // CONFDIR. Both calls need the privilege to mount.
            ASSERT_EQ(::mount(CONFDIR.c_str(), CONFDIR.c_str(), "none", MS_BIND, nullptr), 0);
            mounted = true;
            // A bind mount ignores MS_RDONLY when it is created, which is why read-only takes a
            // second call, a remount.
            ASSERT_EQ(::mount("none", CONFDIR.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY,
                              nullptr),
                      0);
        } else {
            ::unlink(NETWORK_PATH.c_str());
        }
        // Without a file this holds no value, so the comparison at the end also checks that the
        // failed batch did not create one.
        const std::optional<std::string> before = bytes(NETWORK_PATH);
        const Changes changes = {
            {SET, "lan", "proto", "dhcp"}, {SET, "wan", "mtu", "1400"}, {SET, "lan", "a", "b"}};
        size_t failed = 99;
        errno = 0;
        EXPECT_EQ(DEFAULT_DIR.batch(changes, &failed), -1);
        EXPECT_EQ(errno, c.err);
        // No single change is to blame, so the index is the number of changes, here 3, one past
        // the last valid index 2.
        EXPECT_EQ(failed, changes.size());
        // The mount has to go before the next case, whose SetUp() writes into this directory
        // again. MNT_DETACH removes it from the tree even if something still has a file open
        // there.
        if (mounted)
            ::umount2(CONFDIR.c_str(), MNT_DETACH);
        EXPECT_EQ(bytes(NETWORK_PATH), before);
        // An exact match shows both halves: the other program's line is still there, and none of
        // the batch's three lines is left beside it.
        EXPECT_EQ(staged(NETWORK_PATH), OTHERS);
    }
}

// A batch of 20 options is one commit: the file is renamed into place
// once, with all 20 in it.
TEST_F(Batch, TwentyOptions_OneRename) {
    // Non-blocking, so that the read loop below ends with an error once the queue is empty instead
    // of waiting for another event. The batch runs in this process, and its events are queued by
    // the time it returns.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The watch is on the directory because a rename puts a different file under the name; a watch
    // on the old file would stay with the old one.
    ASSERT_GE(::inotify_add_watch(fd, CONFDIR.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    std::vector<std::string> names;
    const Changes changes = numbered(20, "lan", "v", names);
    // The pointer for the failed index may be null when the caller does not need it.
    ASSERT_EQ(DEFAULT_DIR.batch(changes, nullptr), 0);
    // The events are read in place through a cast pointer, so the buffer needs the alignment of
    // inotify_event. It must also hold at least one event with its name, or the read fails.
    alignas(inotify_event) char buf[4096];
    int renames = 0;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        for (char *p = buf; p < buf + n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(p);
            // Only a rename onto the name "network" counts. Renames to other names in the
            // directory, and the close events the watch also asks for, are passed over.
            renames += (ev->mask & IN_MOVED_TO) && std::strcmp(ev->name, "network") == 0;
            // Events vary in size: LEN is the space taken by the name with its padding, so the
            // next event starts after the header plus LEN bytes.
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
    // The single writers add 4 * 15 = 60 options and the batchers 3 * 8 * 6 = 144, so 204 must be
    // in the file at the end.
    constexpr int SINGLES = 4, BATCHERS = 3, WRITES = 15, BATCHES = 8, PER_BATCH = 6;
    // A starting gate: nobody writes to the pipe, and a read on it returns only at end of file,
    // when the last write end is closed. Each child therefore has to close its inherited copy
    // before it reads, or it would keep the gate shut for everyone, itself included.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    const auto spawn = [&](const std::function<int()> &fn) {
        // The child leaves through _exit(), so it neither returns into the test nor runs the
        // parent's cleanup or flushes its buffered output a second time. Its result reaches the
        // parent as the exit status.
        const pid_t pid = ::fork();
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
            // The calls give 0 or a negative value, so the sum stays 0 only if all the writes
            // succeeded.
            int failed = 0;
            for (int i = 0; i < WRITES; ++i) {
                const std::string o = "s" + std::to_string(p) + "_" + std::to_string(i);
                // Odd writers use the default directory call and even ones the path-based call on
                // the very same file, so the two families have to exclude each other and not just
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
                // Names such as b1_3_0 to b1_3_5 belong to one batch alone, which lets the reader
                // tell whose options it has found and whether the set is complete.
                const std::string prefix = "b" + std::to_string(b) + "_" + std::to_string(k);
                for (int i = 0; i < PER_BATCH; ++i)
                    names.push_back(prefix + "_" + std::to_string(i));
                Changes c;
                for (const std::string &n : names)
                    c.push_back({SET, "lan", n.c_str(), "v"});
                // Batcher 0 goes through the default directory call, 1 and 2 through the
                // path-based one. They write to 'lan' while the single writers use 'wan', so a
                // commit built on an outdated copy of the file would show up as lost options in
                // the other section.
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
        // With a pause of 500 microseconds after each look, the 400 rounds last at least 0.2
        // seconds, to overlap with the writers.
        for (int round = 0; round < 400; ++round) {
            // The text is fetched once per round and all batches are counted in that one copy;
            // reading again between two options could mix two states of the file. A missing file
            // reads as "" and passes as no batch seen.
            const std::string file = read_file(NETWORK_PATH).value_or("");
            for (int b = 0; b < BATCHERS; ++b)
                for (int k = 0; k < BATCHES; ++k) {
                    const std::string prefix = "b" + std::to_string(b) + "_" + std::to_string(k);
                    int seen = 0;
                    // The space after the number ends the name, so that with a larger PER_BATCH
                    // "_1" would not also match "_10".
                    for (int i = 0; i < PER_BATCH; ++i)
                        seen += file.find(prefix + "_" + std::to_string(i) + " ") !=
                                std::string::npos;
                    // 0 means the batch is not committed yet and 6 that it is; 1 to 5 would be
                    // part of a batch. The code 2 sets the reader apart from a failed writer,
                    // which exits with 1: on Linux the status printed below is then 512 instead of
                    // 256.
                    if (seen != 0 && seen != PER_BATCH)
                        return 2;
                }
            ::usleep(500);
        }
        return 0;
    });
    ::close(go[0]);
    ::close(go[1]);
    // All children must have ended before the final count, or options still on their way would be
    // missing from it.
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    const std::string file = bytes(NETWORK_PATH).value_or("");
    int found = 0;
    // The search takes the whole line with its tab, quotes and value, so an option that is there
    // with a damaged value counts as lost.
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
    // The fixed seed repeats the same delays on each run. Which step of the commit a kill hits
    // still depends on scheduling.
    std::mt19937 random(12345);
    std::vector<std::string> names;
    // The newest generation seen in the file. Each child starts one above it, so its values differ
    // from those on disk; with equal values a half-written file would look complete.
    int generation = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The loop has no way out: the child rewrites the options until it is killed, so it
            // needs no _exit() and cannot fall through into the parent's code.
            for (int g = generation + 1;; ++g) {
                // Both OWN and VALUE have to live until the batch returns, since the changes point
                // into them.
                std::vector<std::string> own;
                const std::string value = "g" + std::to_string(g);
                const Changes c = numbered(OPTIONS, "lan", value.c_str(), own);
                (void)DEFAULT_DIR.batch(c, nullptr);
            }
        }
        ::usleep(std::uniform_int_distribution<int>(0, 20000)(random));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Read only after waitpid(), when the writer is certainly gone and the file can no longer
        // change.
        const std::string file = bytes(NETWORK_PATH).value_or("");
        // The options are written to 'lan', which stands before 'wan', so a file cut short would
        // lose this line first.
        ASSERT_NE(file.find("config interface 'wan'"), std::string::npos) << file;
        std::string value;
        int same = 0;
        for (int i = 0; i < OPTIONS; ++i) {
            // The space and the quote close the name, so the key for o1 does not match o10 to o19.
            const std::string key = "\toption o" + std::to_string(i) + " '";
            const size_t at = file.find(key);
            if (at == std::string::npos)
                continue;
            // The text between the key and the next quote: for "\toption o3 'g12'" this is "g12".
            const std::string v =
                file.substr(at + key.size(), file.find('\'', at + key.size()) - at - key.size());
            // The first option found sets the value the others are held to. A missing option and
            // one with another value both keep SAME below 20.
            if (value.empty())
                value = v;
            same += v == value;
        }
        // 0 is the file from before any batch was committed. Once one has been, later rounds find
        // 20 equal values even if their own child was killed before it could commit.
        EXPECT_TRUE(same == 0 || same == OPTIONS) << "round " << round << ":\n" << file;
        // Drops the leading 'g', so "g17" gives 17 and the next child starts at g18. With no value
        // in the file the generation stays as it is.
        if (!value.empty())
            generation = std::stoi(value.substr(1));
    }
}

namespace {

constexpr int EXPECT = FWCONF_CHANGE_EXPECT, EXPECT_RADIO = FWCONF_CHANGE_EXPECT_RADIO,
              EXPECT_IFACE = FWCONF_CHANGE_EXPECT_IFACE;

// What the expect tests load: a list beside the single values, and in the
// wireless file a second 2.4G radio that holds what the first lacks.
const std::string EXPECT_NETWORK = NETWORK + "\tlist dns '1.1.1.1'\n";
// radio0 is the first radio of the 2.4G band and has no txpower, while radio2, in the same band,
// has '20'. An expect that walked on to the later radio would give a different answer.
const std::string EXPECT_WIRELESS = "config wifi-device 'radio0'\n"
                                    "\toption band '2.4G'\n"
                                    "\toption channel '6'\n"
                                    "\tlist channels '1'\n"
                                    "\n"
                                    "config wifi-device 'radio1'\n"
                                    "\toption band '5G'\n"
                                    "\n"
                                    "config wifi-device 'radio2'\n"
                                    "\toption band '2.4G'\n"
                                    "\toption txpower '20'\n"
                                    "\n"
                                    "config wifi-iface\n"
                                    "\toption ifname 'ra0'\n"
                                    "\toption ssid 'old'\n";

// With FAILED equal to the number of changes the case is a success and ERR is not looked at. A
// null STAGED leaves the staging directory out altogether.
struct ExpectCase {
    const char *name;
    Changes changes;
    const char *staged; // another program's staged lines, PKG for the package
    size_t failed;      // the count: the batch commits
    int err;
};

// Puts the real package name into a staged line: "PKG.lan.proto='dhcp'" becomes
// "net.lan.proto='dhcp'" for the package "net". The search starts from the beginning each time, so
// the package name must not itself contain "PKG" or the loop would not end.
std::string with_package(std::string text, const std::string &package) {
    for (size_t at; (at = text.find("PKG")) != std::string::npos;)
        text.replace(at, 3, package);
    return text;
}

// Runs each case on FAMILY, whose file is FIXTURE: the batch commits when
// every expect holds, else gives -1 with the first failure's errno and
// index and leaves the file as it was (the same inode: not rewritten).
void run_expect_cases(const Family &family, const std::string &fixture,
                      const std::vector<ExpectCase> &cases) {
    const std::string package = family.path.substr(family.path.rfind('/') + 1);
    for (const ExpectCase &c : cases) {
        SCOPED_TRACE(std::string(family.name) + ": " + c.name);
        // Written afresh, and the staging directory removed, for each case, since a case that
        // commits changes the file and one with staged lines would leave them to the next.
        write_file(family.path, fixture);
        std::filesystem::remove_all(SAVEDIR);
        if (c.staged) {
            ::mkdir(SAVEDIR.c_str(), 0700);
            write_file(SAVEDIR + "/" + package, with_package(c.staged, package));
        }
        // The inode tells a rewritten file from an untouched one even when the bytes are equal. A
        // commit renames a new file into place while the old one still exists, so the two cannot
        // share a number.
        struct stat before {};
        ::stat(family.path.c_str(), &before);
        size_t failed = 99;
        errno = 0;
        const int rc = family.batch(c.changes, &failed);
        struct stat after {};
        ::stat(family.path.c_str(), &after);
        // True if at least one change is not an expect, and so whether a successful batch has
        // anything to write.
        const bool writes = std::any_of(c.changes.begin(), c.changes.end(),
                                        [](const fwconf_change &ch) {
                                            return ch.action != EXPECT &&
                                                   ch.action != EXPECT_RADIO &&
                                                   ch.action != EXPECT_IFACE;
                                        });
        if (c.failed == c.changes.size()) {
            EXPECT_EQ(rc, 0) << std::strerror(errno);
            EXPECT_EQ(failed, 99u);
            // Works in both directions: a batch with a change must replace the file, and one made
            // of expects alone succeeds without touching it.
            EXPECT_EQ(before.st_ino != after.st_ino, writes);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.err) << std::strerror(errno);
            EXPECT_EQ(failed, c.failed);
            EXPECT_EQ(read_file(family.path), fixture);
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
    }
}

} // namespace

// An expect of a name or "@type[index]": holds on the value, on absent (an
// option or a section missing), never on a list, and gives EBUSY when
// another program staged a change of that option or its section; an
// expect sees the file as loaded, not the batch's own changes.
TEST_F(Batch, Expect_HoldsOnlyOnTheFileAsLoaded) {
    // The harmless change most cases carry along, to show whether the batch wrote. The file has
    // 1500 for this option, which a later expect in the same batch must still see.
    const fwconf_change set = {SET, "lan", "mtu", "9000"};
    // Failures are reported for the first change that fails, in batch order. In "one of several
    // fails" the proto of 'lan' holds at index 1, the proto of 'wan' is 'dhcp' and fails at index
    // 2, and the mtu at index 3 would have held despite the set at index 0. In the staged lines a
    // leading '-' deletes and '@' renames. For "@interface[0]" a staged delete of 'wan' is enough
    // for EBUSY, since sections coming or going can shift positions; for 'lan' by name it does not
    // matter.
    const std::vector<ExpectCase> CASES = {
        {"holds", {{EXPECT, "lan", "proto", "static"}, set}, nullptr, 2, 0},
        {"does not hold", {{EXPECT, "lan", "proto", "dhcp"}, set}, nullptr, 0, ECANCELED},
        {"absent option, null", {{EXPECT, "lan", "gateway", nullptr}, set}, nullptr, 2, 0},
        {"absent option, empty", {set, {EXPECT, "lan", "gateway", ""}}, nullptr, 2, 0},
        {"present, expected absent", {{EXPECT, "lan", "proto", ""}, set}, nullptr, 0,
         ECANCELED},
        {"absent section", {{EXPECT, "guest", "proto", nullptr}, set}, nullptr, 2, 0},
        {"absent section, a value expected", {set, {EXPECT, "guest", "proto", "x"}}, nullptr, 1,
         ECANCELED},
        {"list against its item", {{EXPECT, "wan", "dns", "1.1.1.1"}, set}, nullptr, 0,
         ECANCELED},
        {"list against absent", {{EXPECT, "wan", "dns", nullptr}, set}, nullptr, 0, ECANCELED},
        {"@type[index] holds", {{EXPECT, "@interface[-1]", "proto", "dhcp"}, set}, nullptr, 2,
         0},
        {"@type[index] does not hold", {{EXPECT, "@interface[0]", "proto", "dhcp"}, set},
         nullptr, 0, ECANCELED},
        {"@type[index] past the last, absent", {{EXPECT, "@interface[5]", "mtu", ""}, set},
         nullptr, 2, 0},
        {"before the batch's own change", {{SET, "lan", "proto", "dhcp"},
                                           {EXPECT, "lan", "proto", "static"}},
         nullptr, 2, 0},
        {"expects alone: nothing written",
         {{EXPECT, "lan", "proto", "static"}, {EXPECT, "wan", "mtu", nullptr}}, nullptr, 2, 0},
        {"one of several fails",
         {set, {EXPECT, "lan", "proto", "static"}, {EXPECT, "wan", "proto", "static"},
          {EXPECT, "lan", "mtu", "1500"}},
         nullptr, 2, ECANCELED},
        {"staged: the option", {set, {EXPECT, "lan", "proto", "static"}},
         "PKG.lan.proto='dhcp'\n", 1, EBUSY},
        {"staged: the section", {{EXPECT, "guest", "proto", nullptr}, set},
         "PKG.guest='interface'\n", 0, EBUSY},
        {"staged: a rename to it", {{EXPECT, "guest", "proto", nullptr}, set},
         "@PKG.wan='guest'\n", 0, EBUSY},
        {"staged: any section, for @type[index]",
         {{EXPECT, "@interface[0]", "proto", "static"}, set}, "-PKG.wan\n", 0, EBUSY},
        {"staged: other options and sections", {{EXPECT, "lan", "proto", "static"}, set},
         "PKG.lan.other='x'\nPKG.wan.proto='x'\n-PKG.wan\n", 2, 0},
        {"a refused change first decides", {{SET, "nosuch", "a", "b"},
                                            {EXPECT, "lan", "proto", "dhcp"}},
         nullptr, 0, ENOENT},
        {"a failing expect first decides", {{EXPECT, "lan", "proto", "dhcp"},
                                            {SET, "nosuch", "a", "b"}},
         nullptr, 0, ECANCELED},
        {"a staged expect first decides", {set, {EXPECT, "lan", "proto", "static"},
                                           {SET, "nosuch", "a", "b"}},
         "PKG.lan.proto='x'\n", 1, EBUSY},
        {"bad option name", {set, {EXPECT, "lan", "pro.to", "x"}}, nullptr, 1, EINVAL},
    };
    // The packages are "net" and "network" here; the PKG marker lets one table of staged lines
    // serve both.
    run_expect_cases(PATH_BASED, EXPECT_NETWORK, CASES);
    run_expect_cases(DEFAULT_DIR, EXPECT_NETWORK, CASES);
}

// The radio and interface forms compare against the very section the
// change writes: the first radio of the band, even where a read walks on
// to a later one; a band no radio has is an absent section.
TEST_F(Batch, ExpectRadioAndIface_TheSectionTheChangeWrites) {
    const fwconf_change set = {RADIO, "2.4G", "channel", "1"};
    // An unknown band is treated differently by the two sides: an expect of "6G" holds as absent,
    // while a change to "6G" is refused with ENOENT. An unknown interface kind is EINVAL even in
    // an expect. A staged band on radio1 gives EBUSY because it may change which radio is the
    // first of "2.4G"; a staged channel on radio1 cannot, so that batch commits.
    const std::vector<ExpectCase> CASES = {
        {"radio holds", {{EXPECT_RADIO, "2.4G", "channel", "6"}, set}, nullptr, 2, 0},
        {"radio does not hold", {{EXPECT_RADIO, "2.4G", "channel", "11"}, set}, nullptr, 0,
         ECANCELED},
        {"the first radio lacks it, a later one has it",
         {{EXPECT_RADIO, "2.4G", "txpower", nullptr}, set}, nullptr, 2, 0},
        {"the later radio's value", {{EXPECT_RADIO, "2.4G", "txpower", "20"}, set}, nullptr, 0,
         ECANCELED},
        {"no radio of the band, absent", {{EXPECT_RADIO, "6G", "channel", nullptr}, set},
         nullptr, 2, 0},
        {"no radio of the band, a value", {set, {EXPECT_RADIO, "6G", "channel", "1"}}, nullptr,
         1, ECANCELED},
        {"radio list", {{EXPECT_RADIO, "2.4G", "channels", "1"}, set}, nullptr, 0, ECANCELED},
        {"iface holds", {{EXPECT_IFACE, "2.4G", "ssid", "old"}, set}, nullptr, 2, 0},
        {"iface does not hold", {{EXPECT_IFACE, "2.4G-main", "ssid", "new"}, set}, nullptr, 0,
         ECANCELED},
        {"iface absent", {{EXPECT_IFACE, "2.4G", "key", ""}, set}, nullptr, 2, 0},
        {"unknown kind", {set, {EXPECT_IFACE, "7G", "ssid", "old"}}, nullptr, 1, EINVAL},
        {"staged: the radio's option", {{EXPECT_RADIO, "2.4G", "channel", "6"}, set},
         "PKG.radio0.channel='1'\n", 0, EBUSY},
        {"staged: a band, which moves the radio", {{EXPECT_RADIO, "2.4G", "channel", "6"}, set},
         "PKG.radio1.band='2.4G'\n", 0, EBUSY},
        {"staged: another radio's option", {{EXPECT_RADIO, "2.4G", "channel", "6"}, set},
         "PKG.radio1.channel='36'\n", 2, 0},
        {"a refused change first decides", {{RADIO, "6G", "channel", "1"},
                                            {EXPECT_IFACE, "2.4G", "ssid", "new"}},
         nullptr, 0, ENOENT},
    };
    write("/tmp/sysinfo/board_name", "MT7620\n");
    run_expect_cases(WIFI, EXPECT_WIRELESS, CASES);
    // The same file reached through the path-based call, which also takes the radio and interface
    // actions. It must give the same outcome for the whole table as the wireless call does.
    const Family wireless_by_path = {"path-based wireless", WIRELESS_PATH,
                                     [](const Changes &c, size_t *failed) {
                                         return set_confdir_uci_changes(WIRELESS_PATH.c_str(),
                                                                        "wireless", c.data(),
                                                                        c.size(), failed);
                                     }};
    run_expect_cases(wireless_by_path, EXPECT_WIRELESS, CASES);
}

// Read, expect, set, retry on ECANCELED: 8 processes adding 20 each to one
// counter lose no increment.
TEST_F(Batch, ExpectCounter_EightProcessesLoseNothing) {
    constexpr int PROCESSES = 8, INCREMENTS = 20;
    write(CONFDIR + "/counter", "config counter 'main'\n\toption n '0'\n");
    // Shared memory, so that the children's counts reach the parent; an ordinary array would be
    // copied at fork. It starts zeroed, and each process writes only its own slot, so no lock is
    // needed.
    int *retries = static_cast<int *>(::mmap(nullptr, sizeof(int) * PROCESSES,
                                             PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                                             -1, 0));
    ASSERT_NE(retries, MAP_FAILED);
    std::vector<pid_t> pids;
    for (int p = 0; p < PROCESSES; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Each increment repeats until its own commit succeeds, so a process that exits with 0
            // has added exactly 20.
            for (int i = 0; i < INCREMENTS; ++i)
                for (;;) {
                    char n[32];
                    if (get_uci_config_option_value_n("counter", "main", "n", n, sizeof n) != 0)
                        ::_exit(1);
                    const std::string next = std::to_string(std::atoi(n) + 1);
                    // The read takes place outside the commit, so N may be outdated by now; the
                    // expect makes the set depend on it. If two processes both read "5", the first
                    // writes "6", the second's expect of "5" fails, and it reads "6" and writes
                    // "7". Without the expect both would write "6". N and NEXT must stay alive
                    // until the call returns.
                    const fwconf_change c[] = {{EXPECT, "main", "n", n},
                                               {SET, "main", "n", next.c_str()}};
                    if (set_uci_config_option_values("counter", c, 2, nullptr) == 0)
                        break;
                    // ECANCELED only means that another process got in first. Any other error ends
                    // the process with 2, where a failed read ends it with 1, so the loop cannot
                    // spin on a lasting failure.
                    if (errno != ECANCELED)
                        ::_exit(2);
                    ++retries[p];
                }
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    int total_retries = 0;
    for (size_t p = 0; p < pids.size(); ++p) {
        int status = 0;
        ASSERT_EQ(::waitpid(pids[p], &status, 0), pids[p]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        total_retries += retries[p];
    }
    ::munmap(retries, sizeof(int) * PROCESSES);
    char n[32] = {};
    ASSERT_EQ(get_uci_config_option_value_n("counter", "main", "n", n, sizeof n), 0);
    // 8 processes * 20 increments, from a start of 0.
    EXPECT_STREQ(n, "160");
    // Recorded and printed but not checked: how often the processes collide depends on scheduling.
    RecordProperty("retries", total_retries);
    std::printf("counter %s after %d retries on ECANCELED\n", n, total_retries);
}

namespace {

// SECTION_DEL uses neither option nor value. ADD gives only a type, in the value, so the later
// changes of the batch reach the new section as "@type[-1]".
constexpr int SECTION_DEL = FWCONF_CHANGE_SECTION_DELETE, LIST_ADD = FWCONF_CHANGE_LIST_ADD,
              LIST_DEL = FWCONF_CHANGE_LIST_DELETE, ADD = FWCONF_CHANGE_ADD,
              SET_SINGLE = FWCONF_CHANGE_SET_SINGLE;

// 'lan' is in the list twice, on both sides of 'guest', so a delete that stopped at the first
// match would leave one behind. The text opens with the blank line libuci writes before a section,
// so sections can simply be joined.
const std::string ZONE = "\nconfig zone 'lan'\n\tlist network 'lan'\n\tlist network 'guest'\n"
                         "\tlist network 'lan'\n\toption name 'lan'\n";
const std::string RULE = "\nconfig rule\n\toption src 'lan'\n";
// Already in libuci's own form, so a batch that changes nothing gives these bytes whether or not
// it rewrites the file.
const std::string LISTS = ZONE + RULE + "\n";

// ZONE with its list replaced by ITEMS (none: no list).
std::string zone_with(const std::vector<std::string> &items, const std::string &tail = "") {
    // The items are written in the order given; {"lan", "guest", "lan"} gives ZONE itself.
    std::string text = "\nconfig zone 'lan'\n";
    for (const std::string &i : items)
        text += "\tlist network '" + i + "'\n";
    return text + "\toption name 'lan'\n" + tail;
}

} // namespace

// The section and list actions in the path-based and the default-directory
// batch: the file after the batch, or the change refused and the file as
// it was.
TEST_F(Batch, SectionAndListActions_EachFamily) {
    // Cases that succeed leave out FAILED and ERR, which are then 0 and not looked at.
    struct Case {
        const char *name;
        Changes changes;
        std::string want; // empty: refused
        size_t failed;
        int err;
    };
    // The 19 in "add_list to a string" is the length of "\toption name 'lan'\n": that line is
    // replaced by two list lines, as the string becomes the list's first item. A del_list with
    // nothing to remove succeeds and leaves the file as it was, even on a plain string equal to
    // the value, but a missing section is ENOENT. Removing the last item removes the option. "add,
    // then @type[-1]" cuts the closing newline of LISTS so that the new section can follow.
    const Case CASES[] = {
        {"add_list to a list", {{LIST_ADD, "lan", "network", "wan"}},
         zone_with({"lan", "guest", "lan", "wan"}) + RULE + "\n"},
        {"add_list to a string", {{LIST_ADD, "lan", "name", "x"}},
         zone_with({"lan", "guest", "lan"}).replace(
             zone_with({"lan", "guest", "lan"}).find("\toption name"), 19,
             "\tlist name 'lan'\n\tlist name 'x'\n") +
             RULE + "\n"},
        {"add_list to a missing option", {{LIST_ADD, "@rule[0]", "proto", "tcp"}},
         ZONE + "\nconfig rule\n\toption src 'lan'\n\tlist proto 'tcp'\n\n"},
        {"add_list to a missing section", {{LIST_ADD, "wan", "network", "wan"}}, "", 0, ENOENT},
        {"del_list of every equal item", {{LIST_DEL, "lan", "network", "lan"}},
         zone_with({"guest"}) + RULE + "\n"},
        {"del_list of an item not in the list", {{LIST_DEL, "lan", "network", "nosuch"}}, LISTS},
        {"del_list of a string equal to it", {{LIST_DEL, "@rule[-1]", "src", "lan"}}, LISTS},
        {"del_list of a string not equal to it", {{LIST_DEL, "@rule[-1]", "src", "wan"}}, LISTS},
        {"del_list of a missing option", {{LIST_DEL, "lan", "nosuch", "lan"}}, LISTS},
        {"del_list in a missing section", {{LIST_DEL, "wan", "network", "lan"}}, "", 0, ENOENT},
        {"del_list of the last items",
         {{LIST_DEL, "lan", "network", "guest"}, {LIST_DEL, "lan", "network", "lan"}},
         zone_with({}) + RULE + "\n"},
        {"section delete by index", {{SECTION_DEL, "@rule[0]", nullptr, nullptr}}, ZONE + "\n"},
        {"section delete by name", {{SECTION_DEL, "lan", nullptr, nullptr}}, RULE + "\n"},
        {"section delete of a missing section",
         {{LIST_ADD, "lan", "network", "wan"}, {SECTION_DEL, "wan", nullptr, nullptr}}, "", 1,
         ENOENT},
        {"add, then @type[-1]",
         {{ADD, nullptr, nullptr, "rule"},
          {SET, "@rule[-1]", "src", "wan"},
          {LIST_ADD, "@rule[-1]", "proto", "udp"}},
         LISTS.substr(0, LISTS.size() - 1) +
             "\nconfig rule\n\toption src 'wan'\n\tlist proto 'udp'\n\n"},
        {"add of a type with a blank", {{ADD, nullptr, nullptr, "a rule"}}, "", 0, EINVAL},
        {"single set of a string", {{SET_SINGLE, "@rule[0]", "src", "wan"}},
         ZONE + "\nconfig rule\n\toption src 'wan'\n\n"},
        {"single set of a list",
         {{SET, "lan", "name", "x"}, {SET_SINGLE, "lan", "network", "wan"}}, "", 1, EINVAL},
        {"single set of a list the batch made",
         {{LIST_ADD, "@rule[0]", "proto", "tcp"}, {SET_SINGLE, "@rule[0]", "proto", "udp"}}, "",
         1, EINVAL},
        {"a mix",
         {{ADD, nullptr, nullptr, "forwarding"},
          {SET, "@forwarding[-1]", "src", "lan"},
          {LIST_DEL, "lan", "network", "lan"},
          {LIST_ADD, "lan", "network", "wan"},
          {SECTION_DEL, "@rule[0]", nullptr, nullptr},
          {SET_SINGLE, "lan", "name", "lan"}},
         zone_with({"guest", "wan"}) + "\nconfig forwarding\n\toption src 'lan'\n\n"},
    };
    // Both families get the same table and must agree on the bytes, the errno and the index.
    for (const Family *family : {&PATH_BASED, &DEFAULT_DIR}) {
        for (const Case &c : CASES) {
            SCOPED_TRACE(testing::Message() << family->name << ": " << c.name);
            SetUp();
            // Replaces the network text that SetUp() has just put at this path.
            write(family->path, LISTS);
            size_t failed = 99;
            errno = 0;
            const int rc = family->batch(c.changes, &failed);
            if (c.want.empty()) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(errno, c.err);
                EXPECT_EQ(failed, c.failed);
                EXPECT_EQ(bytes(family->path), LISTS);
            } else {
                EXPECT_EQ(rc, 0) << std::strerror(errno);
                EXPECT_EQ(bytes(family->path), c.want == LISTS ? LISTS : c.want);
            }
            // Checked after success and refusal alike: neither may leave a staged change.
            EXPECT_EQ(staged(family->path), "");
        }
    }
}

// The single calls of both families: each is its one-change batch, and an
// added section's name is the one the file gives it.
TEST_F(Batch, SingleSectionAndListCalls) {
    // Both families use the package name "fw" on different files, so one set of expected texts and
    // section names fits both.
    const std::string fw = CONFDIR + "/fw";
    const std::string file = DIR + "/fw";
    // The calls of one family behind common signatures, so the sequence below is written once. The
    // lambdas may capture FILE by reference because they are only called while this test runs.
    struct Calls {
        const char *name;
        std::string path;
        std::function<int(const char *, const char *, const char *)> add_list, del_list;
        std::function<int(const char *)> del_section;
        std::function<int(const char *, char *, size_t)> add_section;
        bool indexed; // takes "@type[index]"
    };
    const Calls FAMILIES[] = {
        {"path-based", file,
         [&](const char *s, const char *o, const char *v) {
             return add_confdir_uci_list(file.c_str(), "fw", s, o, v);
         },
         [&](const char *s, const char *o, const char *v) {
             return del_confdir_uci_list(file.c_str(), "fw", s, o, v);
         },
         [&](const char *s) { return del_confdir_uci_section(file.c_str(), "fw", s); },
         [&](const char *t, char *out, size_t size) {
             return add_confdir_uci_section_n(file.c_str(), "fw", t, out, size);
         },
         true},
        {"default directory", fw,
         [](const char *s, const char *o, const char *v) {
             return add_uci_config_list_value("fw", s, o, v);
         },
         [](const char *s, const char *o, const char *v) {
             return del_uci_config_list_value("fw", s, o, v);
         },
         [](const char *s) { return del_uci_config_section("fw", s); },
         [](const char *t, char *out, size_t size) {
             return add_uci_config_section_n("fw", t, out, size);
         },
         false},
    };
    for (const Calls &f : FAMILIES) {
        SCOPED_TRACE(f.name);
        SetUp();
        write(f.path, LISTS);
        // The list goes from lan, guest, lan to lan, guest, lan, wan, and then to guest, wan. The
        // second delete finds nothing and still succeeds, and the refused add leaves no trace, as
        // the comparison with the whole file shows.
        EXPECT_EQ(f.add_list("lan", "network", "wan"), 0);
        EXPECT_EQ(f.del_list("lan", "network", "lan"), 0);
        EXPECT_EQ(f.del_list("lan", "network", "nosuch"), 0);
        errno = 0;
        EXPECT_EQ(f.add_list("nosuch", "network", "wan"), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(bytes(f.path), zone_with({"guest", "wan"}) + RULE + "\n");
        char name[FWCONF_SECTION_NAME_SIZE] = {};
        errno = 0;
        // One byte less than the constant is refused. The refusal must come before the section is
        // added: the file compared after the next call has only one new rule, and that rule is the
        // third section.
        EXPECT_EQ(f.add_section("rule", name, sizeof name - 1), -1);
        EXPECT_EQ(errno, ERANGE);
        EXPECT_EQ(f.add_section("rule", name, sizeof name), 0);
        EXPECT_STREQ(name, "cfg0392bd"); // the third section of the file
        EXPECT_EQ(bytes(f.path), zone_with({"guest", "wan"}) + RULE + "\nconfig rule\n\n");
        // Named by its place: deleted while it is the third section.
        EXPECT_EQ(f.del_section(name), 0);
        errno = 0;
        // After the delete above, the rule from LISTS is the only one left. The path-based call
        // finds it by index; the default directory call refuses that form.
        EXPECT_EQ(f.del_section("@rule[0]"), f.indexed ? 0 : -1);
        if (!f.indexed) {
            EXPECT_EQ(errno, EINVAL);
            // The same rule by its generated name: it is the second section, hence 02 where the
            // added one had 03, with the same ending for the same type. Both families therefore
            // arrive at the same file.
            EXPECT_EQ(f.del_section("cfg0292bd"), 0);
        }
        EXPECT_EQ(bytes(f.path), zone_with({"guest", "wan"}) + "\n");
        errno = 0;
        // A name that matches no section is ENOENT in both families, unlike the index form, which
        // the default directory call turns down with EINVAL.
        EXPECT_EQ(f.del_section("nosuch"), -1);
        EXPECT_EQ(errno, ENOENT);
    }
}

// The states an interrupted transaction can leave in a directory, each made
// by hand as a crash leaves it (the intent record in place, some new files
// renamed, others not), and what a read before recovery, recovery itself
// (fwconf_recover, the shipped fwconf-recover, `fwconf recover`) and the
// next write of any package make of it.
#include <fwconf.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config_tree.h"
#include "harness.h"

using namespace fwconf_test;

namespace {

const std::string RECORD = CONFDIR + "/.fwconf-intent";

const std::string NETWORK_OLD = "config interface 'lan'\n\toption ipaddr '192.168.1.1'\n";
const std::string NETWORK_NEW = "\nconfig interface 'lan'\n\toption ipaddr '10.0.0.1'\n";
const std::string DHCP_OLD = "config dhcp 'lan'\n\toption start '100'\n";
const std::string DHCP_NEW = "\nconfig dhcp 'lan'\n\toption start '50'\n";
const std::string FIREWALL = "config zone 'lan'\n\toption input 'ACCEPT'\n";

uint64_t fnv(const std::string &bytes) {
    uint64_t sum = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes)
        sum = (sum ^ c) * 0x100000001b3ull;
    return sum;
}

struct Stat {
    struct stat st;
    explicit Stat(const std::string &path) { EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path; }
};

// One package of a hand-made record: its old file as it stands, and its
// new file written beside it.
struct Package {
    std::string name, old_text, new_text, suffix;
    std::string path() const { return CONFDIR + "/" + name; }
    std::string new_path() const { return CONFDIR + "/." + name + ".fwconf-new." + suffix; }
};

// Writes the new files of PACKAGES and the record naming them, as a
// transaction leaves them at its commit point.
void commit_point(const std::vector<Package> &packages, bool damage_sum = false) {
    std::string text = "fwconf-intent 1\n" + std::to_string(packages.size()) + "\n";
    for (const Package &p : packages) {
        write_file(p.new_path(), p.new_text);
        const Stat old(p.path()), fresh(p.new_path());
        char line[512];
        std::snprintf(line, sizeof line, "%llu %llu %llu %ld %llu %llu %llu %016" PRIx64 " %s %s\n",
                      (unsigned long long)old.st.st_dev, (unsigned long long)old.st.st_ino,
                      (unsigned long long)old.st.st_ctim.tv_sec, (long)old.st.st_ctim.tv_nsec,
                      (unsigned long long)fresh.st.st_dev, (unsigned long long)fresh.st.st_ino,
                      (unsigned long long)fresh.st.st_size, fnv(p.new_text), p.suffix.c_str(),
                      p.name.c_str());
        text += line;
    }
    char sum[32];
    std::snprintf(sum, sizeof sum, "sum %016" PRIx64 "\n", fnv(text) ^ (damage_sum ? 1 : 0));
    write_file(RECORD, text + sum);
}

// The names in /etc/config but the lock files.
std::set<std::string> entries() {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(CONFDIR)) {
        const std::string name = e.path().filename();
        if (name.size() < 12 || name.compare(name.size() - 12, 12, ".fwconf-lock") != 0)
            if (name != ".fwconf-intent.lock")
                names.insert(name);
    }
    return names;
}

std::string get(const char *package, const char *section, const char *option) {
    char out[64] = "";
    return get_uci_config_option_value_n(package, section, option, out, sizeof out) == 0 ? out
                                                                                         : "-";
}

class Recovery : public ConfigTree {
protected:
    void SetUp() override {
        ConfigTree::SetUp();
        write(CONFDIR + "/network", NETWORK_OLD);
        write(CONFDIR + "/dhcp", DHCP_OLD);
        write(CONFDIR + "/firewall", FIREWALL);
    }
    const Package network{"network", NETWORK_OLD, NETWORK_NEW, "abc123"};
    const Package dhcp{"dhcp", DHCP_OLD, DHCP_NEW, "xyz789"};
};

// The ways recovery runs; each must finish a committed transaction alike.
const struct {
    const char *name;
    std::string command; // empty: the C call
} RECOVERERS[] = {
    {"fwconf_recover", ""},
    {"fwconf-recover", target_command_line(FWCONF_RECOVER) + " /etc/config"},
    {"fwconf recover", target_command_line(FWCONF_CLI) + " recover"},
    {"the next write", "next write"},
};

int recover(const std::string &command) {
    if (command.empty())
        return fwconf_recover(nullptr);
    if (command == "next write")
        return set_uci_config_option_value("firewall", "lan", "input", "REJECT");
    return std::system(command.c_str());
}

// State B: committed, nothing renamed yet. A read sees the new packages;
// recovery renames them in and leaves nothing else behind.
TEST_F(Recovery, Committed_ReadsFollowTheRecordAndRecoveryFinishesIt) {
    for (const auto &r : RECOVERERS) {
        SCOPED_TRACE(r.name);
        SetUp();
        commit_point({network, dhcp});
        EXPECT_EQ(get("network", "lan", "ipaddr"), "10.0.0.1");
        EXPECT_EQ(get("dhcp", "lan", "start"), "50");
        EXPECT_EQ(get("firewall", "lan", "input"), "ACCEPT");
        // A read writes nothing.
        EXPECT_EQ(bytes(CONFDIR + "/network"), NETWORK_OLD);
        EXPECT_TRUE(std::filesystem::exists(RECORD));

        EXPECT_EQ(recover(r.command), 0);
        EXPECT_EQ(bytes(CONFDIR + "/network"), NETWORK_NEW);
        EXPECT_EQ(bytes(CONFDIR + "/dhcp"), DHCP_NEW);
        EXPECT_EQ(entries(), (std::set<std::string>{"dhcp", "firewall", "network"}));
        EXPECT_EQ(get("firewall", "lan", "input"),
                  r.command == "next write" ? "REJECT" : "ACCEPT");
    }
}

// State B with one package renamed before the crash (the other not): the
// renamed one is left, the other finished.
TEST_F(Recovery, PartlyRenamed_TheRestFinished) {
    commit_point({network, dhcp});
    std::filesystem::rename(network.new_path(), network.path());
    EXPECT_EQ(get("network", "lan", "ipaddr"), "10.0.0.1");
    EXPECT_EQ(get("dhcp", "lan", "start"), "50");
    EXPECT_EQ(fwconf_recover("/etc/config"), 0);
    EXPECT_EQ(bytes(CONFDIR + "/network"), NETWORK_NEW);
    EXPECT_EQ(bytes(CONFDIR + "/dhcp"), DHCP_NEW);
    EXPECT_EQ(entries(), (std::set<std::string>{"dhcp", "firewall", "network"}));
}

// State C: another program committed one package after the crash. Its
// commit is kept and logged; the other package is finished.
TEST_F(Recovery, AnotherProgramsCommitAfterTheCrash_Kept) {
    commit_point({network, dhcp});
    const std::string theirs = "config interface 'lan'\n\toption ipaddr '172.16.0.1'\n";
    write_file(CONFDIR + "/.other", theirs);
    std::filesystem::rename(CONFDIR + "/.other", network.path());
    // The package is theirs now: a read no longer follows the record for it.
    EXPECT_EQ(get("network", "lan", "ipaddr"), "172.16.0.1");
    EXPECT_EQ(fwconf_recover(nullptr), 0);
    EXPECT_EQ(bytes(network.path()), theirs);
    EXPECT_EQ(bytes(dhcp.path()), DHCP_NEW);
    EXPECT_EQ(entries(), (std::set<std::string>{"dhcp", "firewall", "network"}));
    ASSERT_EQ(log().size(), 1u);
    EXPECT_EQ(log()[0].first, LOG_WARNING);
    EXPECT_NE(log()[0].second.find("/etc/config/network was replaced by another program"),
              std::string::npos)
        << log()[0].second;
}

// State D (every package renamed, the record left) and a record that does
// not read back: both removed, no package touched.
TEST_F(Recovery, DoneOrDamagedRecord_RemovedAndNothingTouched) {
    commit_point({network, dhcp});
    std::filesystem::rename(network.new_path(), network.path());
    std::filesystem::rename(dhcp.new_path(), dhcp.path());
    EXPECT_EQ(fwconf_recover(nullptr), 0);
    EXPECT_EQ(entries(), (std::set<std::string>{"dhcp", "firewall", "network"}));
    EXPECT_TRUE(log().empty());

    SetUp();
    commit_point({network, dhcp}, true);
    EXPECT_EQ(get("network", "lan", "ipaddr"), "192.168.1.1"); // not followed
    EXPECT_EQ(fwconf_recover(nullptr), 0);
    EXPECT_EQ(bytes(network.path()), NETWORK_OLD);
    EXPECT_EQ(bytes(dhcp.path()), DHCP_OLD);
    // The new files are a dead writer's, taken with the record.
    EXPECT_EQ(entries(), (std::set<std::string>{"dhcp", "firewall", "network"}));
    ASSERT_EQ(log().size(), 1u);
    EXPECT_NE(log()[0].second.find("no intent record fwconf wrote whole"), std::string::npos);
}

// A record can reach the disk before a new file's name (both wait for the
// directory's sync) but no package is renamed before that sync: a package
// still old without its new file (missing, or not the bytes written) means
// the transaction is undone, every package kept old, and no read follows it.
TEST_F(Recovery, NewFileMissingOrNotTheOneWritten_TransactionUndone) {
    for (const bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "torn" : "missing");
        SetUp();
        commit_point({network, dhcp});
        if (torn)
            write_file(network.new_path(), NETWORK_NEW.substr(0, 10) + "#" +
                                               NETWORK_NEW.substr(11));
        else
            std::filesystem::remove(network.new_path());
        EXPECT_EQ(get("dhcp", "lan", "start"), "100");
        EXPECT_EQ(fwconf_recover(nullptr), 0);
        EXPECT_EQ(bytes(network.path()), NETWORK_OLD);
        EXPECT_EQ(bytes(dhcp.path()), DHCP_OLD);
        EXPECT_EQ(entries(), (std::set<std::string>{"dhcp", "firewall", "network"}));
        ASSERT_EQ(log().size(), 1u);
        EXPECT_NE(log()[0].second.find("had not reached the disk whole"), std::string::npos);
    }
}

// A crash before the commit point leaves new files and no record: reads see
// the old packages, and any later write in the directory sweeps them.
TEST_F(Recovery, BeforeTheCommitPoint_NewFilesSweptByAnyWrite) {
    write_file(network.new_path(), NETWORK_NEW);
    write_file(dhcp.new_path(), DHCP_NEW);
    write_file(CONFDIR + "/.fwconf-intent.new", "fwconf-intent 1\n");
    EXPECT_EQ(get("network", "lan", "ipaddr"), "192.168.1.1");
    EXPECT_EQ(set_uci_config_option_value("firewall", "lan", "input", "REJECT"), 0);
    EXPECT_EQ(bytes(network.path()), NETWORK_OLD);
    EXPECT_EQ(entries(), (std::set<std::string>{"dhcp", "firewall", "network"}));
}

} // namespace

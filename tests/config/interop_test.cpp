// fwconf beside the real `uci` command on one libuci: values written by
// either read back by the other, and what `uci set` staged is neither
// committed nor removed by fwconf's writes.
#include <fwconf.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config_tree.h"

using namespace fwconf_test;

namespace {

const std::string NETWORK_PATH = CONFDIR + "/network";
const std::string NETWORK = "config interface 'lan'\n\toption proto 'static'\n";

// The command's output and exit status.
std::pair<std::string, int> uci(const std::string &args) {
    // Standard error is joined to the output, so a message from the command shows up in a failed
    // comparison. The shell splits the arguments, so they must need no quoting.
    const std::string cmd = std::string(FWCONF_UCI_COMMAND) + " " + args + " 2>&1";
    FILE *p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p))
        out += buf;
    // If the command cannot be started, the output is empty and the status -1; a command ended by
    // a signal gives -1 too, which no test takes for success.
    const int status = p ? ::pclose(p) : -1;
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class Interop : public ConfigTree {
protected:
    void SetUp() override {
        ConfigTree::SetUp();
        write(NETWORK_PATH, NETWORK);
    }
};

} // namespace

TEST_F(Interop, ValuesReadBackBothWays) {
    using SetFn = int (*)(const char *value);
    // The same option is written once by package name and once by file path.
    const SetFn SETS[] = {
        [](const char *v) { return set_uci_config_option_value("network", "lan", "mtu", v); },
        [](const char *v) {
            return set_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", "mtu", v);
        },
    };
    int n = 0;
    for (const SetFn set : SETS) {
        // The values differ, 1400 and then 1401, so the second check cannot pass on what the first
        // setter wrote.
        const std::string value = std::to_string(1400 + n++);
        ASSERT_EQ(set(value.c_str()), 0);
        EXPECT_EQ(uci("get network.lan.mtu"), std::make_pair(value + "\n", 0));
    }
    ASSERT_EQ(uci("set network.lan.ipaddr=10.0.0.1").second, 0);
    ASSERT_EQ(uci("commit network").second, 0);
    char out[32] = {};
    EXPECT_EQ(get_uci_config_option_value("network", "lan", "ipaddr", out), 0);
    EXPECT_STREQ(out, "10.0.0.1");
    // The last value written by fwconf, 1401, must survive the commit that `uci` made of its own
    // change.
    EXPECT_EQ(get_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", "mtu", out), 0);
    EXPECT_STREQ(out, "1401");
}

// A web interface's pending change stays pending: fwconf's writes commit
// their own change only, and the change stays readable by both.
TEST_F(Interop, StagedByUci_NeitherCommittedNorRemoved) {
    using SetFn = int (*)();
    const SetFn SETS[] = {
        [] { return set_uci_config_option_value("network", "lan", "mtu", "1400"); },
        [] {
            return set_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", "mtu", "1400");
        },
        [] { return set_confdir_uci_section(NETWORK_PATH.c_str(), "network", "interface", "wan"); },
        [] { return del_confdir_uci_option(NETWORK_PATH.c_str(), "network", "lan", "proto", ""); },
    };
    for (const SetFn set : SETS) {
        // Puts the NETWORK file back, since each setter changes it.
        SetUp();
        ASSERT_EQ(uci("set network.lan.dns=9.9.9.9").second, 0);
        // The exact bytes are kept to compare after the write. The file has to exist here, or two
        // missing files would compare as equal.
        const std::optional<std::string> staged = bytes(SAVEDIR + "/network");
        ASSERT_TRUE(staged.has_value());
        ASSERT_EQ(set(), 0);
        // The staged option must not have slipped into the package file with fwconf's own change.
        EXPECT_EQ(bytes(NETWORK_PATH).value_or("").find("dns"), std::string::npos);
        EXPECT_EQ(bytes(SAVEDIR + "/network"), staged);
        EXPECT_EQ(uci("get network.lan.dns"), std::make_pair(std::string("9.9.9.9\n"), 0));
        char out[32] = {};
        // A read by package name lays the staged changes over the file, so it finds a value that
        // the file itself does not hold.
        EXPECT_EQ(get_uci_config_option_value("network", "lan", "dns", out), 0);
        EXPECT_STREQ(out, "9.9.9.9");
        // The list holds the staged change alone: fwconf's write has not added an entry of its
        // own.
        EXPECT_EQ(uci("changes network").first, "network.lan.dns='9.9.9.9'\n");
    }
}

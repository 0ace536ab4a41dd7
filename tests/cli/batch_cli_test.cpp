// fwconf batch: the grammar (quoting, blank lines, comments), bad lines by
// number, grouping by file, one commit per file, --dry-run; run as shipped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"

// Runs the command-line tool as a child process, feeds it a batch on standard input, and judges it
// by exit status, standard error and the bytes left in the configuration files. tool() does the
// spawning and batch() puts the subcommand in front; two tests launch it through a shell instead.
// The fixture rewrites the shared files before each test, and tables whose cases may commit
// rewrite them per case. The paths are fixed, so two runs at once on one system would disturb each
// other. Exit 0 means done, 1 refused, 2 wrong usage, 3 an expect that did not hold.
extern "C" char **environ;

namespace {

using fwconf_test::read_file;
using fwconf_test::write_file;

// Scratch directory, wiped by SetUp. Other constants in this file, such as OTHER, are built from
// it during static initialization, which follows the order of definition, so it has to stay above
// them.
const std::string WORK = "/tmp/batch";
// The live path a package name resolves to without -c. SetUp overwrites it and keeps no copy, so
// the tests need write access to /etc/config and a system whose settings may be replaced.
const std::string NETWORK_PATH = "/etc/config/network";
const std::string WIRELESS_PATH = "/etc/config/wireless";
// Three interfaces, so @interface[0], [1] and [2] are lan, wan and the unnamed one, and [-1], [-2]
// and [-3] the same from the end. The unnamed section can be addressed by index only, and the
// two-item dns list is there for the sets that must be refused. Expected texts below depend on
// this order.
const std::string NETWORK = "config interface 'lan'\n"
                            "\toption proto 'static'\n"
                            "\n"
                            "config interface 'wan'\n"
                            "\toption proto 'dhcp'\n"
                            "\tlist dns '1.1.1.1'\n"
                            "\tlist dns '8.8.8.8'\n"
                            "\n"
                            "config interface\n"
                            "\toption proto 'none'\n";
// channels and maclist hold one item each: a set of either must still be refused as a set of a
// list, so the tool may not treat a one-item list as a plain option. The radio is found by its
// band, and the 2.4G interface cases read and write the ssid of this single wifi-iface.
const std::string WIRELESS = "config wifi-device 'radio0'\n"
                             "\toption band '2.4G'\n"
                             "\tlist channels '1'\n"
                             "\n"
                             "config wifi-iface\n"
                             "\toption ifname 'ra0'\n"
                             "\toption ssid 'old'\n"
                             "\tlist maclist '00:11:22:33:44:55'\n";

// What one run left behind. A status of -1 means there was no exit code at all: the tool could not
// be started, or a signal ended it. It matches none of the statuses the tests expect.
struct Ran {
    std::string out, err;
    int status;
};

// Runs "fwconf ARGS..." with INPUT on its standard input.
Ran tool(const std::vector<std::string> &args, const std::string &input = "") {
    // Owns the text that argv points into. It has to be complete before the first pointer is
    // taken: a later push_back could move the strings and leave argv dangling.
    std::vector<std::string> words;
    // With an emulator set, it becomes argv[0] and the tool its first argument. posix_spawn does
    // not search PATH and the value is not split here, so the variable must hold one path without
    // arguments.
    if (const char *emulator = ::getenv("FWCONF_EMULATOR"))
        words.push_back(emulator);
    words.push_back(FWCONF_CLI);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    // posix_spawn finds the end of the arguments by this null pointer, so nothing may be appended
    // after it.
    argv.push_back(nullptr);
    // Input and output go through files rather than pipes, so the child can write any amount
    // before it has read its input without either side blocking on a full pipe.
    write_file(WORK + "/stdin", input);
    // The opens happen in the child, on descriptors 0, 1 and 2, and leave the test's own streams
    // alone. The path strings are temporaries that die with each statement, which works because
    // POSIX has addopen copy the path.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (WORK + "/stdin").c_str(), O_RDONLY, 0);
    // O_TRUNC matters here because the same two output files serve each run of a test: without it
    // a short message would be followed by the tail of a longer earlier one.
    posix_spawn_file_actions_addopen(&fa, 1, (WORK + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (WORK + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    // Kept if the spawn fails. The low seven bits of -1 are all set, so WIFEXITED is false for it
    // and the returned status is -1 rather than a made-up exit code.
    int status = -1;
    // waitpid returns once the child has ended, so the output files are complete when they are
    // read below.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0)
        ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    return {read_file(WORK + "/stdout").value_or(""), read_file(WORK + "/stderr").value_or(""),
            WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs "fwconf batch ARGS..." with INPUT on its standard input.
Ran batch(const std::string &input, std::vector<std::string> args = {}) {
    // args is a copy, so the caller's vector keeps its words. Flags given here land after the
    // subcommand, as in "batch -n"; an option that belongs before it, such as -c DIR, needs tool()
    // or a command line of its own.
    args.insert(args.begin(), "batch");
    return tool(args, input);
}

// Gives each test the same starting point: both packages with their known text, an empty scratch
// directory with a symlink named link to the network file, and no staged changes. Tests compare
// whole files with NETWORK and WIRELESS, which holds only because of this reset.
class BatchCli : public testing::Test {
protected:
    void SetUp() override {
        // Passed so that remove_all reports through it instead of throwing; the result is not
        // looked at. remove_all deletes the symlink in WORK itself and does not follow it to the
        // network file.
        std::error_code ec;
        std::filesystem::remove_all(WORK, ec);
        // Staged changes live here. One left by an earlier test would make an expect on the same
        // option fail with exit 1 instead of being compared.
        std::filesystem::remove_all("/tmp/.uci", ec);
        // Has to come after the removal and before the symlink at the end, which needs the
        // directory to exist.
        std::filesystem::create_directories(WORK);
        write_file(NETWORK_PATH, NETWORK);
        write_file(WIRELESS_PATH, WIRELESS);
        write_file("/tmp/sysinfo/board_name", "MT7620\n");
        ::symlink(NETWORK_PATH.c_str(), (WORK + "/link").c_str());
    }
};

} // namespace

// Quoting, blank lines and comments: each value as the line meant it.
TEST_F(BatchCli, Grammar_ValuesAsQuoted) {
    // A batch line as the tool reads it, after C++ has taken its own layer of escapes, and the
    // text it must produce in the file.
    struct Case {
        const char *line;
        std::string option; // the line in the file
    };
    // Double quotes take escapes, so c becomes say "hi", a tab, and and\go; single quotes take
    // none, so j keeps a backslash and an n. Adjacent pieces join into one word (f, i). A quote
    // inside a value is stored by closing the quotes, writing \' and opening them again, which is
    // why e reads 'it'\''s one' in the file.
    const Case CASES[] = {
        {"set network lan a plain", "\toption a 'plain'\n"},
        {"set network lan b 'two words'", "\toption b 'two words'\n"},
        {"set network lan c \"say \\\"hi\\\"\\tand\\\\go\"", "\toption c 'say \"hi\"\tand\\go'\n"},
        {"set network lan d \"first\\nsecond\"", "\toption d 'first\nsecond'\n"},
        {"set network lan e it\\'s\\ one", "\toption e 'it'\\''s one'\n"},
        {"set network lan f 'ab'\"cd\"ef", "\toption f 'abcdef'\n"},
        {"set network lan g '#not a comment'  # a comment", "\toption g '#not a comment'\n"},
        {"\t set\tnetwork lan h 'tabs'\t", "\toption h 'tabs'\n"},
        {"set network lan i ''x''\"\"", "\toption i 'x'\n"},
        {"set network lan j 'a\\nb'", "\toption j 'a\\nb'\n"},
    };
    // Opens with a comment, an empty line and a line of blanks, and each case is followed by an
    // empty line and an indented comment. None of them may end the batch or count as a bad
    // command.
    std::string input = "# header comment\n\n   \n";
    for (const Case &c : CASES)
        input += std::string(c.line) + "\n\n   # between\n";
    const Ran r = batch(input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Read once after a single run, so the ten options must all be in the same committed file.
    // Each expected text starts with its tab and ends with its newline, so a value with something
    // extra at its end does not match.
    const std::string file = read_file(NETWORK_PATH).value_or("");
    for (const Case &c : CASES)
        EXPECT_NE(file.find(c.option), std::string::npos) << c.line << "\n" << file;
}

// Every bad line is reported by its number, and nothing at all is written,
// not even the good lines before it.
TEST_F(BatchCli, BadLines_ReportedByNumberNothingWritten) {
    const std::string input = "set network lan proto dhcp\n"  // 1: good
                              "set network lan a 'open\n"     // 2
                              "\n"                            // 3: blank
                              "set network lan a \"open\n"    // 4
                              "set network lan a \"\\q\"\n"   // 5
                              "set network lan a b\\\n"       // 6
                              "frobnicate network\n"          // 7
                              "set network lan proto\n"       // 8
                              "set ../etc lan proto x\n"      // 9
                              "set network lan pro.to x\n"    // 10
                              "file section /tmp/x \"in'ter\" face\n" // 11
                              "iface set 7G ssid x\n"         // 12
                              "file set '' lan proto x\n"     // 13
                              "radio set 2.4G channel 6\n";   // 14: good
    const Ran r = batch(input);
    EXPECT_EQ(r.status, 1);
    // The errors come in input order and the last line sums them up: 14 lines less two good ones
    // and one blank make 11. This summary is for faults found in the lines themselves, while a
    // line refused against the file's content says "nothing in DIR changed" instead.
    EXPECT_EQ(r.err, "fwconf: batch: line 2: unterminated single quote\n"
                     "fwconf: batch: line 4: unterminated double quote\n"
                     "fwconf: batch: line 5: unknown escape in double quotes\n"
                     "fwconf: batch: line 6: backslash at the end of the line\n"
                     "fwconf: batch: line 7: unknown command\n"
                     "fwconf: batch: line 8: set takes PACKAGE SECTION OPTION VALUE\n"
                     "fwconf: batch: line 9: '../etc' is no plain package name (letters, digits, "
                     "'_' and '-' only)\n"
                     "fwconf: batch: line 10: a section or option name must not be empty nor "
                     "hold '.' or '='\n"
                     "fwconf: batch: line 11: a type must not be empty nor hold ' \" \\ # or ;\n"
                     "fwconf: batch: line 12: KIND must begin with 2.4G, 5G, Guest or sharewifi\n"
                     "fwconf: batch: line 13: empty path\n"
                     "fwconf: batch: 11 bad lines: nothing changed\n");
    EXPECT_EQ(read_file(NETWORK_PATH), NETWORK);
    EXPECT_EQ(read_file(WIRELESS_PATH), WIRELESS);
}

// Lines are grouped by the file as the lock names it: a package, its path
// and a symlink to it are one file; files by their directory, one
// transaction each; -n lists the groups and writes nothing.
TEST_F(BatchCli, DryRun_GroupsByFileAndWritesNothing) {
    const std::string input = "set network lan proto dhcp\n"
                              "radio set 2.4G channel 6\n"
                              "file set /etc/config/../config/network wan mtu 1400\n"
                              "file set " + WORK + "/link lan mtu 1500\n"
                              "iface set 2.4G ssid new\n"
                              "set wireless radio0 txpower 20\n"
                              "file section " + WORK + "/missing interface x\n";
    // Both spellings run on the same files without a reset, so the second pass would also notice
    // if the first had changed something the groups depend on.
    for (const char *flag : {"-n", "--dry-run"}) {
        SCOPED_TRACE(flag);
        const Ran r = batch(input, {flag});
        EXPECT_EQ(r.status, 0) << r.err;
        // Directories, and files within them, are listed in the order in which they first appear,
        // and the numbers are input lines. Comparing the whole text catches a file listed twice,
        // once for each of its names.
        EXPECT_EQ(r.out, "transaction /etc/config\n"
                         "  /etc/config/network: 1 3 4\n"
                         "  /etc/config/wireless: 2 5 6\n"
                         "transaction " + WORK + "\n"
                         "  " + WORK + "/missing: 7\n");
        EXPECT_EQ(read_file(NETWORK_PATH), NETWORK);
        EXPECT_EQ(read_file(WIRELESS_PATH), WIRELESS);
        // The staging directory is checked too: a dry run that staged its changes instead of
        // committing them would leave the package files intact and pass the two checks above.
        EXPECT_FALSE(std::filesystem::exists("/tmp/.uci/network"));
    }
    // A stray argument is a usage error, exit 2, even though the empty input has nothing wrong in
    // it.
    EXPECT_EQ(batch("", {"extra"}).status, 2);
    const Ran help = batch("", {"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the start, so this tests that the help text begins
    // with these words.
    EXPECT_EQ(help.out.rfind("batch [-n|--dry-run] reads commands", 0), 0u) << help.out;
}

// The files of one directory commit as one, all or nothing: a failing line
// is named and leaves every file of its directory byte-identical; exit 1.
TEST_F(BatchCli, FailingLine_NoFileOfItsDirectoryChanged) {
    // The first four lines are good and spread over both files, with one of them going through the
    // symlink; the fifth names a section that is not there. A tool that committed file by file, or
    // wrote as it read, would leave some of the four behind.
    const std::string input = "set network lan proto dhcp\n"
                              "radio set 2.4G channel 6\n"
                              "file set " + WORK + "/link wan mtu 1400\n"
                              "iface set 2.4G ssid new\n"
                              "set network nosuch proto x\n";
    const Ran r = batch(input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fwconf: batch: line 5: network.nosuch.proto: no such section; "
                     "nothing in /etc/config changed\n");
    EXPECT_EQ(read_file(NETWORK_PATH), NETWORK);
    EXPECT_EQ(read_file(WIRELESS_PATH), WIRELESS);
    // The symlink still points at the file.
    EXPECT_TRUE(std::filesystem::is_symlink(WORK + "/link"));

    // The same kind of edit without the failing line, to show that the batch above failed because
    // of that line. The package name and the symlink again reach one file, so both changes must be
    // in it.
    const Ran ok = batch("set network lan proto dhcp\nfile set " + WORK +
                         "/link wan mtu 1400\n");
    EXPECT_EQ(ok.status, 0) << ok.err;
    const std::string network = read_file(NETWORK_PATH).value_or("");
    // The blank line after the option ties the match to lan. The wan section has proto 'dhcp' from
    // the start, but its dns list follows directly, so a search without the second newline would
    // succeed even if lan had not changed.
    EXPECT_NE(network.find("\toption proto 'dhcp'\n\n"), std::string::npos) << network;
    EXPECT_NE(network.find("\toption mtu '1400'\n"), std::string::npos) << network;
    EXPECT_TRUE(std::filesystem::is_symlink(WORK + "/link"));

    // A set needs its file to exist. The refusal comes from the transaction and not from the
    // grammar, hence the ending with the directory's name.
    const Ran missing = batch("file set " + WORK + "/none lan proto x\n");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "fwconf: batch: " + WORK + "/none: no such file " + WORK +
                               "/none; nothing in " + WORK + " changed\n");
}

// Sections and lists as the single commands take them: @type[index] names a
// section of the file as the earlier lines left it, a set of a list (radio
// and iface too) is refused and leaves its file byte-identical, a file
// name that is no plain package name is refused before anything is read.
TEST_F(BatchCli, FileChecks_AsTheSingleCommands) {
    // A valid copy of the network file whose name holds a dot. Since its content would be
    // accepted, only the name can be the cause of a refusal.
    const std::string bak = WORK + "/network.bak";
    // The common end of the messages for dns, which has two items. The one-item lists of the
    // wireless file spell theirs out, as the tool writes "1 item" there.
    const std::string list_refused = ": is a list of 2 items: not changed (a set writes single "
                                     "values); nothing in /etc/config changed\n";
    struct Case {
        std::string input;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string network, wireless; // text each file holds; empty: unchanged
    };
    const Case CASES[] = {
        {"set network @interface[0] mtu 1400\n", {}, 0, "", "'lan'\n\toption proto 'static'\n"
         "\toption mtu '1400'\n", ""},
        {"file set /etc/config/network @interface[-1] mtu 1400\n", {}, 0, "",
         "\toption proto 'none'\n\toption mtu '1400'\n", ""},
        {"set network @interface[-2] mtu 1\n", {}, 0, "", "'8.8.8.8'\n\toption mtu '1'\n", ""},
        {"set network lan mtu 1\nset network @interface[3] mtu 1\n", {}, 1,
         "fwconf: batch: line 2: network.@interface[3].mtu: no such section; "
         "nothing in /etc/config changed\n", "", ""},
        {"set network lan proto dhcp\nset network @interface[1] dns 9.9.9.9\n", {}, 1,
         "fwconf: batch: line 2: network.@interface[1].dns" + list_refused, "", ""},
        {"set network wan dns 9.9.9.9\nradio set 2.4G channel 6\n", {"-n"}, 1,
         "fwconf: batch: line 1: network.wan.dns" + list_refused, "", ""},
        {"set network wan dns 9.9.9.9\nradio set 2.4G channel 6\n", {}, 1,
         "fwconf: batch: line 1: network.wan.dns" + list_refused, "", ""},
        {"radio set 2.4G txpower 20\nradio set 2.4G channels 6\n", {}, 1,
         "fwconf: batch: line 2: 2.4G.channels: is a list of 1 item: not changed (a set writes "
         "single values); nothing in /etc/config changed\n", "", ""},
        {"iface set 2.4G maclist x\n", {}, 1,
         "fwconf: batch: line 1: 2.4G.maclist: is a list of 1 item: not changed (a set writes "
         "single values); nothing in /etc/config changed\n", "", ""},
        // A section the batch creates is set by its name, and is
        // @interface[-1] to the lines after it.
        {"file section /etc/config/network interface guest\nset network guest proto static\n"
         "set network @interface[-1] ifname x\n", {}, 0, "",
         "\toption proto 'none'\n\nconfig interface 'guest'\n"
         "\toption proto 'static'\n\toption ifname 'x'\n", ""},
        {"set network guest proto static\n", {}, 1,
         "fwconf: batch: line 1: network.guest.proto: no such section; nothing in /etc/config "
         "changed\n", "", ""},
        {"set network lan proto dhcp\nfile set " + bak + " lan proto x\n", {}, 1,
         "fwconf: batch: line 2: file name 'network.bak' is no plain package name (letters, "
         "digits, '_' and '-' only)\nfwconf: batch: 1 bad line: nothing changed\n", "", ""},
    };
    // The files are rewritten for each case because the successful ones commit: a section or
    // option left behind would change what a later index means.
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.input);
        write_file(NETWORK_PATH, NETWORK);
        write_file(WIRELESS_PATH, WIRELESS);
        write_file(bak, NETWORK);
        const Ran r = batch(c.input, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        const std::string network = read_file(NETWORK_PATH).value_or("");
        const std::string wireless = read_file(WIRELESS_PATH).value_or("");
        // An empty expectation demands the whole original text, not merely that some new option is
        // missing.
        if (c.network.empty())
            EXPECT_EQ(network, NETWORK);
        else
            EXPECT_NE(network.find(c.network), std::string::npos) << network;
        if (c.wireless.empty())
            EXPECT_EQ(wireless, WIRELESS);
        else
            EXPECT_NE(wireless.find(c.wireless), std::string::npos) << wireless;
        EXPECT_EQ(read_file(bak), NETWORK);
    }
}

// An expect line holds its directory's changes: a value that does not hold
// names the line, the value found and the one expected, exit 3, every file
// of its directory unchanged; a staged change of another program fails the
// transaction with exit 1.
TEST_F(BatchCli, Expect_HoldsTheFilesChanges) {
    // A harmless change that serves as a marker: after a run, the presence of mtu in the file
    // tells whether the transaction was committed.
    const std::string set_mtu = "set network lan mtu 1400\n";
    // staged is written to the staging directory before the run; a null pointer means nothing is
    // staged.
    struct Case {
        std::string input;
        const char *staged; // /tmp/.uci/network
        int status;
        std::string err;
    };
    const Case CASES[] = {
        {"expect network lan proto static\n" + set_mtu, nullptr, 0, ""},
        {"expect network lan gateway ''\n" + set_mtu, nullptr, 0, ""},
        {"expect network guest proto ''\n" + set_mtu, nullptr, 0, ""},
        {"expect network @interface[-1] proto none\n" + set_mtu, nullptr, 0, ""},
        {"file expect /etc/config/network @interface[1] proto dhcp\n" + set_mtu, nullptr, 0,
         ""},
        {"radio expect 2.4G channel ''\niface expect 2.4G ssid old\n" + set_mtu, nullptr, 0, ""},
        {set_mtu + "expect network lan proto dhcp\nradio set 2.4G channel 6\n", nullptr, 3,
         "fwconf: batch: line 2: network.lan.proto: is 'static', expected 'dhcp'; "
         "nothing in /etc/config changed\n"},
        {set_mtu + "expect network lan proto ''\n", nullptr, 3,
         "fwconf: batch: line 2: network.lan.proto: is 'static', expected absent; "
         "nothing in /etc/config changed\n"},
        {set_mtu + "file expect /etc/config/network guest proto x\n", nullptr, 3,
         "fwconf: batch: line 2: /etc/config/network guest.proto: is absent, expected 'x'; "
         "nothing in /etc/config changed\n"},
        {set_mtu + "expect network wan dns 1.1.1.1\n", nullptr, 3,
         "fwconf: batch: line 2: network.wan.dns: is a list of 2 items, expected '1.1.1.1'; "
         "nothing in /etc/config changed\n"},
        {"iface expect 2.4G ssid new\niface set 2.4G ssid x\n" + set_mtu, nullptr, 3,
         "fwconf: batch: line 1: 2.4G.ssid: is 'old', expected 'new'; nothing in /etc/config "
         "changed\n"},
        {set_mtu + "expect network lan proto static\n", "network.lan.proto='dhcp'\n", 1,
         "fwconf: batch: line 2: network.lan.proto: another program staged a change of it in "
         "/tmp/.uci: not compared until that is committed or reverted; nothing in "
         "/etc/config changed\n"},
        // The file is loaded once: the expect, compared before any change,
        // is the first to fail; the missing section shows on the retry.
        {set_mtu + "expect network lan proto dhcp\nset network nosuch a b\n", nullptr, 3,
         "fwconf: batch: line 2: network.lan.proto: is 'static', expected 'dhcp'; "
         "nothing in /etc/config changed\n"},
        {set_mtu + "expect network lan proto static\nset network nosuch a b\n", nullptr, 1,
         "fwconf: batch: line 3: network.nosuch.a: no such section; nothing in /etc/config "
         "changed\n"},
        {"expect network lan proto\n", nullptr, 1,
         "fwconf: batch: line 1: expect takes PACKAGE SECTION OPTION VALUE\n"
         "fwconf: batch: 1 bad line: nothing changed\n"},
    };
    // The staging directory is cleared for each case, or the one staged change would spoil the
    // expects on lan.proto in the cases after it.
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.input);
        write_file(NETWORK_PATH, NETWORK);
        write_file(WIRELESS_PATH, WIRELESS);
        std::error_code ec;
        std::filesystem::remove_all("/tmp/.uci", ec);
        if (c.staged) {
            ::mkdir("/tmp/.uci", 0700);
            write_file("/tmp/.uci/network", c.staged);
        }
        const Ran r = batch(c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        const std::string network = read_file(NETWORK_PATH).value_or("");
        // Checks both directions at once: mtu must be there after exit 0 and must be missing after
        // any other status.
        EXPECT_EQ(network.find("\toption mtu '1400'\n") != std::string::npos, c.status == 0)
            << network;
        // The other file of the directory commits with it, or not at all.
        if (c.input.find("radio set") != std::string::npos)
            EXPECT_EQ(read_file(WIRELESS_PATH).value_or("").find("channel '6'") !=
                          std::string::npos,
                      c.status == 0);
    }
    // -n compares the expects and writes nothing.
    write_file(NETWORK_PATH, NETWORK);
    // A dry run must give the same exit code as the real one would, 3 or 0, so a script can ask
    // first. The comparison after both runs shows that the successful one did not write either.
    EXPECT_EQ(batch("expect network lan proto dhcp\n" + set_mtu, {"-n"}).status, 3);
    EXPECT_EQ(batch("expect network lan proto static\n" + set_mtu, {"-n"}).status, 0);
    EXPECT_EQ(read_file(NETWORK_PATH), NETWORK);
}

// The retry loop of the tool's help: 8 shell loops adding 10 each to one
// counter lose no increment.
TEST_F(BatchCli, ExpectCounter_EightShellLoopsLoseNothing) {
    // 8 loops of 10 increments from 0 must end at 80; each lost update would leave the counter
    // lower.
    constexpr int LOOPS = 8, INCREMENTS = 10;
    write_file("/etc/config/counter", "config counter 'main'\n\toption n '0'\n");
    // Becomes $F in the script, where it is used without quotes, so the shell splits it into
    // emulator and tool. For this test the function of the same name is hidden.
    std::string tool = FWCONF_CLI;
    if (const char *emulator = ::getenv("FWCONF_EMULATOR"))
        tool = std::string(emulator) + " " + tool;
    // Each round reads n and sends an expect of n and a set of n + 1 as one batch. With n at 41
    // the batch sets 42 only if the file still says 41; otherwise it exits 3 and the until loop
    // reads again. At the start of the body $? is the status of the failed condition, so it must
    // be tested before anything else runs. Any status but 3 ends the script with 1.
    const std::string script =
        "i=0; retries=0\n"
        "while [ $i -lt " + std::to_string(INCREMENTS) + " ]; do\n"
        "  until n=$($F get counter main n) &&\n"
        "        printf 'expect counter main n %s\\nset counter main n %s\\n' \\\n"
        "          \"$n\" $((n + 1)) | $F batch 2>/dev/null; do\n"
        "    [ $? -eq 3 ] || exit 1\n"
        "    retries=$((retries + 1))\n"
        "  done\n"
        "  i=$((i + 1))\n"
        "done\n"
        "echo $retries\n";
    std::vector<pid_t> pids;
    for (int l = 0; l < LOOPS; ++l) {
        const std::string out = WORK + "/retries" + std::to_string(l);
        // envp holds a bare pointer to this string, so it must outlive the posix_spawn call below.
        // Growing the vector does not move it.
        std::string env_f = "F=" + tool;
        // The child gets the current environment plus F. posix_spawn replaces the whole
        // environment with what it is given, so the existing entries have to be copied over by
        // hand.
        std::vector<char *> envp;
        for (char **e = environ; *e; ++e)
            envp.push_back(*e);
        envp.push_back(env_f.data());
        envp.push_back(nullptr);
        // posix_spawn takes pointers to non-const characters for historical reasons in the C
        // interface, hence the cast below; it does not write to the strings.
        const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char **>(argv),
                              envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&fa);
        // Waiting is left to a second loop. Waiting here would run the shells one after another,
        // and no two of them would ever compete for the counter.
        pids.push_back(pid);
    }
    int retries = 0;
    for (int l = 0; l < LOOPS; ++l) {
        int status = -1;
        ASSERT_EQ(::waitpid(pids[l], &status, 0), pids[l]);
        // The script ends with 0 only when its ten increments are in; a failure other than exit 3
        // makes it leave with 1.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        // Each shell prints its count to a file of its own, so the outputs do not mix. An empty
        // file counts as 0.
        retries += std::atoi(read_file(WORK + "/retries" + std::to_string(l)).value_or("").c_str());
    }
    const std::string file = read_file("/etc/config/counter").value_or("");
    EXPECT_NE(file.find("\toption n '80'\n"), std::string::npos) << file;
    // Recorded and printed but not checked: how often two loops collide depends on scheduling, and
    // a run without a single retry is also correct.
    RecordProperty("retries", retries);
    std::printf("counter at %s after %d retries on exit 3\n",
                file.find("'80'") != std::string::npos ? "80" : "?", retries);
}

// A NUL byte anywhere in a line refuses it (quoted, after a backslash, in a
// comment), and nothing is written; a CR before the LF, or at the end of the
// input, ends the line and is not kept in the last word.
TEST_F(BatchCli, Grammar_NulRefusedCrLfEndsTheLine) {
    using namespace std::string_literals;
    // The s suffix keeps the text after a NUL: a string built from a plain literal would stop at
    // the first one and drop the remaining lines. In each literal \0 is followed by something
    // other than an octal digit, which would otherwise become part of the escape.
    const std::string nul_lines = "set network lan proto dhcp\n"s            // 1: good
                                  "set network lan proto 'dhcp\0 and more'\n"s // 2
                                  "set network lan proto \"dhcp\0\"\n"s        // 3
                                  "set network lan proto dh\\\0cp\n"s          // 4
                                  "set network lan proto dh\0cp\n"s            // 5
                                  "# a comment \0\n"s;                         // 6
    const Ran bad = batch(nul_lines);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "fwconf: batch: line 2: NUL byte in the line\n"
                       "fwconf: batch: line 3: NUL byte in the line\n"
                       "fwconf: batch: line 4: NUL byte in the line\n"
                       "fwconf: batch: line 5: NUL byte in the line\n"
                       "fwconf: batch: line 6: NUL byte in the line\n"
                       "fwconf: batch: 5 bad lines: nothing changed\n");
    EXPECT_EQ(read_file(NETWORK_PATH), NETWORK);

    struct Case {
        std::string input;
        std::string option; // the line in the file
    };
    // Just one CR is taken from the end of a line. In the last case the quoted CR stays in the
    // value and the one after the closing quote goes, so the file holds x and a CR. A line with
    // nothing but CR LF counts as blank, and the case without LF shows that the end of input ends
    // a line too.
    const Case CASES[] = {
        {"set network lan ipaddr 10.0.0.1\r\n", "\toption ipaddr '10.0.0.1'\n"},
        {"set network lan ipaddr '10.0.0.1'\r\n", "\toption ipaddr '10.0.0.1'\n"},
        {"set network lan ipaddr \"10.0.0.1\"\r\n", "\toption ipaddr '10.0.0.1'\n"},
        {"# comment\r\n\r\nset network lan ipaddr 10.0.0.1 # note\r\n",
         "\toption ipaddr '10.0.0.1'\n"},
        {"set network lan ipaddr 10.0.0.1\r", "\toption ipaddr '10.0.0.1'\n"},
        {"set network lan a 'x\r'\r\n", "\toption a 'x\r'\n"},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.input);
        // Needed because several cases expect the same ipaddr line: without a fresh file, the
        // result of the first would make the following ones pass.
        write_file(NETWORK_PATH, NETWORK);
        const Ran r = batch(c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string file = read_file(NETWORK_PATH).value_or("");
        EXPECT_NE(file.find(c.option), std::string::npos) << file;
    }
}

// Every command's line with one word too many is refused, not cut short.
TEST_F(BatchCli, WordTooMany_LineRefused) {
    // A line and the usage message it must give. The second case adds '' as its extra word: an
    // empty quoted word still counts, so the number of words may not be taken from the non-empty
    // ones.
    const std::pair<const char *, const char *> CASES[] = {
        {"set network lan proto dhcp extra", "set takes PACKAGE SECTION OPTION VALUE"},
        {"set network lan proto 'dhcp' ''", "set takes PACKAGE SECTION OPTION VALUE"},
        {"file set /etc/config/network lan proto dhcp extra",
         "file set takes PATH SECTION OPTION VALUE"},
        {"file del /etc/config/network lan proto extra", "file del takes PATH SECTION OPTION"},
        {"file section /etc/config/network interface guest extra",
         "file section takes PATH TYPE NAME"},
        {"radio set 2.4G channel 6 extra", "radio set takes BAND OPTION VALUE"},
        {"iface set 2.4G ssid new extra", "iface set takes KIND OPTION VALUE"},
        {"expect network lan proto static extra", "expect takes PACKAGE SECTION OPTION VALUE"},
        {"file expect /etc/config/network lan proto static extra",
         "file expect takes PATH SECTION OPTION VALUE"},
        {"radio expect 2.4G channel '' extra", "radio expect takes BAND OPTION VALUE"},
        {"iface expect 2.4G ssid old extra", "iface expect takes KIND OPTION VALUE"},
    };
    for (const auto &[line, why] : CASES) {
        SCOPED_TRACE(line);
        const Ran r = batch(std::string("set network lan mtu 1400\n") + line + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("fwconf: batch: line 2: ") + why +
                             "\nfwconf: batch: 1 bad line: nothing changed\n");
        EXPECT_EQ(read_file(NETWORK_PATH), NETWORK);
        EXPECT_EQ(read_file(WIRELESS_PATH), WIRELESS);
    }
}

// A band is the radio's "band" as it is (2.4GHz and 2.4G are two bands); a
// kind is a prefix, so 2.4GHz is the 2.4 GHz network as 2.4G is. Control
// bytes: a value read from the file is compared as it is, a set of one is
// refused by its cause.
TEST_F(BatchCli, BandsKindsAndControlBytes_AsTheSingleCommands) {
    // Used instead of WIRELESS: a second radio whose band differs only by the "Hz", and a country
    // value that already holds byte 0x01. The byte is written as \001 because an octal escape
    // stops after three digits, while \x01 followed by DE, as in the cases below, would take those
    // letters as hex digits.
    const std::string wireless = "config wifi-device 'radio0'\n"
                                 "\toption band '2.4G'\n"
                                 "\n"
                                 "config wifi-device 'radio1'\n"
                                 "\toption band '2.4GHz'\n"
                                 "\toption country '\001US'\n"
                                 "\n"
                                 "config wifi-iface\n"
                                 "\toption ifname 'ra0'\n"
                                 "\toption ssid 'old'\n";
    // The shared ending for values whose first byte is 0x01, so the offset is 0. The case with a
    // tab in front has its own text, with offset 1.
    const std::string control = "value refused: byte 0x01 at offset 0 is a control character "
                                "(below 0x20 a value takes tab, newline and carriage return "
                                "only); nothing in /etc/config changed\n";
    struct Case {
        std::string input;
        int status;
        std::string err;
        std::string changed; // text the file holds after; empty: unchanged
    };
    // The text before the new channel shows which radio was changed: 2.4GHz puts it after radio1's
    // country, 2.4G directly after radio0's band. For iface both spellings reach the same ssid.
    // The last ssid value is a tab and then 0x01: the tab is accepted, so the refusal names offset
    // 1. An existing 0x01 may be expected and survives a write of its file, although a set of one
    // is refused.
    const Case CASES[] = {
        {"radio set 2.4GHz channel 6\n", 0, "", "'2.4GHz'\n\toption country '\001US'\n"
         "\toption channel '6'\n"},
        {"radio set 2.4G channel 6\n", 0, "", "'2.4G'\n\toption channel '6'\n"},
        {"radio expect 2.4GHz channel ''\nradio expect 2.4GHz country '\001US'\n"
         "radio set 2.4GHz channel 6\n", 0, "", "\toption channel '6'\n"},
        {"radio expect 2.4G country ''\nradio set 2.4G channel 6\n", 0, "",
         "'2.4G'\n\toption channel '6'\n"},
        {"iface set 2.4GHz ssid new\n", 0, "", "\toption ssid 'new'\n"},
        {"iface expect 2.4GHz ssid old\niface set 2.4GHz ssid new\n", 0, "",
         "\toption ssid 'new'\n"},
        {"iface expect 2.4GHz ssid new\niface set 2.4G ssid x\n", 3,
         "fwconf: batch: line 1: 2.4GHz.ssid: is 'old', expected 'new'; nothing in /etc/config "
         "changed\n", ""},
        {"radio set 5GHz channel 6\n", 1,
         "fwconf: batch: line 1: 5GHz.channel: no such radio; nothing in /etc/config "
         "changed\n", ""},
        {"radio set 2.4GHz country '\001DE'\n", 1,
         "fwconf: batch: line 1: 2.4GHz.country: " + control, ""},
        {"iface set 2.4GHz ssid \"\\t\"'\001x'\n", 1,
         "fwconf: batch: line 1: 2.4GHz.ssid: value refused: byte 0x01 at offset 1 is a "
         "control character (below 0x20 a value takes tab, newline and carriage return only); "
         "nothing in /etc/config changed\n", ""},
        {"set wireless radio1 country '\001DE'\n", 1,
         "fwconf: batch: line 1: wireless.radio1.country: " + control, ""},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.input);
        write_file(WIRELESS_PATH, wireless);
        const Ran r = batch(c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        const std::string file = read_file(WIRELESS_PATH).value_or("");
        // Where no change is expected the whole file must match, control byte included.
        if (c.changed.empty())
            EXPECT_EQ(file, wireless);
        else
            EXPECT_NE(file.find(c.changed), std::string::npos) << file;
    }
}

// Each @type[index] of a batch names its own section: lines of one file that
// address @interface[0], [1], [2] and [-1] land in those sections.
TEST_F(BatchCli, TypeIndex_EachLineItsOwnSection) {
    // The negative indexes meet the positive ones: with three interfaces [-1] is [2] and [-2] is
    // [1], so x joins mtu 1402 and y joins mtu 1401. The final line removes an option from the
    // section that the first line changed.
    const Ran r = batch("set network @interface[0] mtu 1400\n"
                        "set network @interface[1] mtu 1401\n"
                        "file set /etc/config/network @interface[2] mtu 1402\n"
                        "expect network @interface[1] proto dhcp\n"
                        "file expect /etc/config/network @interface[2] proto none\n"
                        "set network @interface[-1] ifname x\n"
                        "set network @interface[-2] ifname y\n"
                        "file del /etc/config/network @interface[0] proto\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole file is compared, so an option in the wrong section or written twice fails the
    // test. New options follow the old ones in the order of their lines, and the writer puts a
    // blank line before each section and one at the end.
    EXPECT_EQ(read_file(NETWORK_PATH).value_or(""),
              "\n"
              "config interface 'lan'\n"
              "\toption mtu '1400'\n"
              "\n"
              "config interface 'wan'\n"
              "\toption proto 'dhcp'\n"
              "\tlist dns '1.1.1.1'\n"
              "\tlist dns '8.8.8.8'\n"
              "\toption mtu '1401'\n"
              "\toption ifname 'y'\n"
              "\n"
              "config interface\n"
              "\toption proto 'none'\n"
              "\toption mtu '1402'\n"
              "\toption ifname 'x'\n"
              "\n");
}

// The section and list lines, and -c DIR: each file loaded once and
// committed once, a later line reaching a section an add line made as
// @type[-1].
TEST_F(BatchCli, SectionAndListLines_OneCommitPerFile) {
    // A second configuration directory holding a package with the same name, so that a run with -c
    // can be told from one that ignored it.
    const std::string dir = WORK + "/conf";
    write_file(dir + "/network", NETWORK);
    struct Case {
        std::string input;
        std::vector<std::string> before; // words before "batch"
        int status;
        std::string err;
        std::string network; // the whole file after; empty: unchanged
        // Last and with a default, so that just the -c case has to name the file it writes.
        std::string path = NETWORK_PATH;
    };
    // The result of three lines: the route section is made at the end, then given its target and
    // its list. The blank lines that the writer puts around the text are added in the comparison
    // below.
    const std::string AFTER_ADD = NETWORK + "\nconfig route\n\toption target '10.0.0.0'\n"
                                            "\tlist via 'a'\n";
    const Case CASES[] = {
        {"add network route\nset network @route[-1] target 10.0.0.0\n"
         "add_list network @route[-1] via a\n",
         {}, 0, "", AFTER_ADD},
        {"file add " + NETWORK_PATH + " route\nfile set " + NETWORK_PATH +
             " @route[-1] target 10.0.0.0\nfile add_list " + NETWORK_PATH + " @route[-1] via a\n",
         {}, 0, "", AFTER_ADD},
        {"add network route\nset network @route[-1] target 10.0.0.0\n"
         "add_list network @route[-1] via a\n",
         {"-c", dir}, 0, "", AFTER_ADD, dir + "/network"},
        {"del_list network wan dns 1.1.1.1\ndel_list network wan dns 9.9.9.9\n"
         "add_list network wan dns 9.9.9.9\ndelete network lan proto\ndelete network @interface[-1]\n",
         {}, 0, "",
         "config interface 'lan'\n\nconfig interface 'wan'\n\toption proto 'dhcp'\n"
         "\tlist dns '8.8.8.8'\n\tlist dns '9.9.9.9'\n"},
        {"file del_list " + NETWORK_PATH + " wan dns 8.8.8.8\nfile delete " + NETWORK_PATH +
             " wan\n",
         {}, 0, "", "config interface 'lan'\n\toption proto 'static'\n\nconfig interface\n"
                    "\toption proto 'none'\n"},
        // All or nothing: a refused line leaves the file as it was.
        {"add network route\ndelete network nosuch\n", {}, 1,
         "fwconf: batch: line 2: network.nosuch: no such section; nothing in /etc/config "
         "changed\n",
         ""},
        {"delete network lan mtu\n", {}, 1,
         "fwconf: batch: line 1: network.lan.mtu: no such section or option; "
         "nothing in /etc/config changed\n",
         ""},
        {"add network 'two words'\n", {}, 1,
         "fwconf: batch: line 1: a type must not be empty nor hold a blank, ' \" \\ # or ;\n"
         "fwconf: batch: 1 bad line: nothing changed\n",
         ""},
        {"delete network\n", {}, 1,
         "fwconf: batch: line 1: delete takes PACKAGE SECTION [OPTION]\n"
         "fwconf: batch: 1 bad line: nothing changed\n",
         ""},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.input);
        write_file(NETWORK_PATH, NETWORK);
        // Reset along with the default file, so that both start equal and a write to the wrong one
        // is visible.
        write_file(dir + "/network", NETWORK);
        std::vector<std::string> words;
        if (const char *emulator = ::getenv("FWCONF_EMULATOR"))
            words.push_back(emulator);
        words.push_back(FWCONF_CLI);
        words.insert(words.end(), c.before.begin(), c.before.end());
        words.push_back("batch");
        // Each word is put in single quotes for the shell, which keeps a path with blanks whole.
        // The words may not contain a single quote themselves; none of those used here should.
        std::string command;
        for (const std::string &w : words)
            command += "'" + w + "' ";
        write_file(WORK + "/stdin", c.input);
        // system returns a wait status, so the exit code has to be taken out with the same macros
        // as after waitpid.
        const int status = std::system((command + "< " + WORK + "/stdin 2>" + WORK + "/stderr").c_str());
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status);
        EXPECT_EQ(read_file(WORK + "/stderr").value_or(""), c.err);
        // A written file holds each section after a blank line.
        EXPECT_EQ(read_file(c.path), c.network.empty() ? NETWORK : "\n" + c.network + "\n");
        // With -c the package of the same name in /etc/config must be left alone.
        if (c.path != NETWORK_PATH)
            EXPECT_EQ(read_file(NETWORK_PATH), NETWORK);
    }
}

// An add line prints, once the batch is committed, the name its section has
// in the file, in input order, whatever the later lines add, set or
// delete before it; with -n nothing.
TEST_F(BatchCli, AddLines_PrintTheNamesTheirSectionsHave) {
    const std::string firewall = "/etc/config/firewall";
    write_file(firewall, "config rule\n\toption name 'a'\n\nconfig zone 'lan'\n\n"
                         "config rule\n\toption name 'b'\n");
    // Sections are added, changed and deleted in turn so that the position of an added one shifts
    // after its own line: the first new rule starts as the fourth section and becomes the third
    // once @rule[0] is deleted. The link line puts one add into another file of the same
    // directory.
    const std::string input = "add firewall rule\n"
                              "set firewall @rule[-1] name c\n"
                              "add firewall rule\n"
                              "file add " + WORK + "/link interface\n"
                              "delete firewall @rule[0]\n"
                              "add firewall redirect\n";
    // Every generated name begins with cfg, so its absence from the dry run's output means that no
    // name was printed.
    EXPECT_EQ(batch(input, {"-n"}).out.find("cfg"), std::string::npos);
    const Ran r = batch(input);
    EXPECT_EQ(r.status, 0) << r.err;
    // Four adds, four names, in input order across both files. The two digits after cfg follow the
    // section's final place: 03 and 04 for the rules, 04 for the interface in the network file, 05
    // for the redirect. Names taken when the lines ran would be too high by one for the rules.
    EXPECT_EQ(r.out, "cfg0392bd\ncfg0492bd\ncfg046d96\ncfg053837\n");
    // Asks the tool for the names afterwards, since the printed ones are useful only if a later
    // command finds the same sections under them. The value 'c' under cfg0392bd proves that the
    // first name belongs to the first add.
    EXPECT_EQ(tool({"-X", "show", "firewall"}).out,
              "firewall.lan=zone\n"
              "firewall.cfg0292bd=rule\n"
              "firewall.cfg0292bd.name='b'\n"
              "firewall.cfg0392bd=rule\n"
              "firewall.cfg0392bd.name='c'\n"
              "firewall.cfg0492bd=rule\n"
              "firewall.cfg053837=redirect\n");
    const std::string network = tool({"-X", "show", "network"}).out;
    EXPECT_NE(network.find("\nnetwork.cfg046d96=interface\n"), std::string::npos) << network;
    // Nothing of the work on a private copy is left behind.
    for (const auto &e : std::filesystem::directory_iterator("/tmp"))
        EXPECT_EQ(e.path().filename().string().rfind(".fwconf-add.", 0), std::string::npos);
}

namespace {

// A second directory, for batches that need more than one transaction. It lies in the scratch
// directory, so SetUp removes it with the rest.
const std::string OTHER = WORK + "/other";
const std::string DHCP = "config dhcp 'lan'\n\toption start '100'\n";
const std::string FIREWALL = "config zone 'lan'\n\toption input 'ACCEPT'\n";
const std::string THING = "config thing 'a'\n\toption v '1'\n";

// The files the transaction cases look at, each with the text it starts with.
const std::vector<std::pair<std::string, std::string>> &files() {
    // Built at the first call and shared after that. The tests use the same pairs to reset the
    // files and to decide whether one has changed, so a file added here is covered by both.
    static const std::vector<std::pair<std::string, std::string>> f = {
        {NETWORK_PATH, NETWORK},       {"/etc/config/dhcp", DHCP},
        {"/etc/config/firewall", FIREWALL}, {OTHER + "/x", THING},
        {OTHER + "/y", THING}};
    return f;
}

// What DIR holds beside its packages and fwconf's lock files.
std::vector<std::string> leftovers(const std::string &dir) {
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // The suffix .fwconf-lock is 12 characters long, and the name must be longer, so there has
        // to be something in front of it. The intent lock ends differently and is matched by its
        // full name.
        const bool lock = name == ".fwconf-intent.lock" ||
                          (name[0] == '.' && name.size() > 12 &&
                           name.compare(name.size() - 12, 12, ".fwconf-lock") == 0);
        // Names without a leading dot are taken to be packages and passed over. What remains are
        // hidden files such as .network.fwconf-new.a1b2c3, which a finished run should have
        // cleared away.
        if (name[0] == '.' && !lock)
            left.push_back(name);
    }
    return left;
}

} // namespace

// The files of one directory are one transaction: a refused line or an
// expect that does not hold in any of them changes none (exit 1, exit 3).
// Directories commit one after another in the order they first appear,
// and the batch stops at the first that fails, naming those committed
// before it. -n lists each transaction with its files and lines.
TEST_F(BatchCli, Transactions_AllOrNothingPerDirectoryInOrder) {
    const std::string x = OTHER + "/x", y = OTHER + "/y";
    // One valid change in each of three files of the same directory, reused by the cases that add
    // a failing expect before or after it.
    const std::string three = "set network lan mtu 1400\nset dhcp lan start 50\n"
                              "set firewall lan input REJECT\n";
    // changed lists the paths whose text must differ after the run; each other path of files()
    // must be as it was. The name is printed when a case fails.
    struct Case {
        const char *name;
        std::string input;
        std::vector<std::string> args;
        int status;
        std::string out, err;
        std::vector<std::string> changed; // the files of files() written
    };
    const std::vector<std::string> etc = {NETWORK_PATH, "/etc/config/dhcp",
                                          "/etc/config/firewall"};
    const Case CASES[] = {
        {"three packages", three, {}, 0, "", "", etc},
        {"a refused line in the last file",
         "set network lan mtu 1400\nset dhcp lan start 50\nset firewall nosuch input REJECT\n",
         {}, 1, "",
         "fwconf: batch: line 3: firewall.nosuch.input: no such section; nothing in "
         "/etc/config changed\n",
         {}},
        {"an expect in the first file", "expect network lan proto dhcp\n" + three, {}, 3, "",
         "fwconf: batch: line 1: network.lan.proto: is 'static', expected 'dhcp'; nothing in "
         "/etc/config changed\n",
         {}},
        {"an expect in the middle file", three + "expect dhcp lan start 99\n", {}, 3, "",
         "fwconf: batch: line 4: dhcp.lan.start: is '100', expected '99'; nothing in "
         "/etc/config changed\n",
         {}},
        {"an expect in the last file", three + "expect firewall lan input DROP\n", {}, 3, "",
         "fwconf: batch: line 4: firewall.lan.input: is 'ACCEPT', expected 'DROP'; nothing in "
         "/etc/config changed\n",
         {}},
        {"two directories", "file set " + x + " a v 2\n" + three + "file set " + y + " a v 3\n",
         {}, 0, "", "", {NETWORK_PATH, "/etc/config/dhcp", "/etc/config/firewall", x, y}},
        {"the second directory fails",
         "file set " + x + " a v 2\nset network lan mtu 1400\nfile set " + x +
             " a v 3\nset network nosuch a b\n",
         {}, 1, "",
         "fwconf: batch: line 4: network.nosuch.a: no such section; nothing in /etc/config "
         "changed\nfwconf: batch: committed before it: " + OTHER + "\n",
         {x}},
        {"the first directory fails: the second is not tried",
         "file set " + x + " nosuch v 2\nset network lan mtu 1400\n", {}, 1, "",
         "fwconf: batch: line 1: " + x + " nosuch.v: no such section; nothing in " + OTHER +
             " changed\n",
         {}},
        {"an expect in the second directory",
         "set network lan mtu 1400\nfile expect " + x + " a v 9\nfile set " + y + " a v 2\n",
         {}, 3, "",
         "fwconf: batch: line 2: " + x + " a.v: is '1', expected '9'; nothing in " + OTHER +
             " changed\nfwconf: batch: committed before it: /etc/config\n",
         {NETWORK_PATH}},
        {"-n: the transactions, in order",
         "file set " + x + " a v 2\nset network lan mtu 1400\nset dhcp lan start 50\n"
         "file set " + y + " a v 3\nset network lan proto dhcp\n",
         {"-n"}, 0,
         "transaction " + OTHER + "\n  " + x + ": 1\n  " + y + ": 4\ntransaction /etc/config\n"
         "  /etc/config/network: 2 5\n  /etc/config/dhcp: 3\n",
         "", {}},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        // Resets the five files for each case, as a commit by an earlier case would count as a
        // change in this one.
        for (const auto &[path, text] : files())
            write_file(path, text);
        const Ran r = batch(c.input, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        for (const auto &[path, text] : files()) {
            const bool changed =
                std::find(c.changed.begin(), c.changed.end(), path) != c.changed.end();
            // Compares in both directions: a listed file that kept its text fails as well as an
            // unlisted one that changed. A file that can't be read counts as changed.
            EXPECT_EQ(read_file(path) != text, changed) << path;
        }
        // Checked after failures as well as successes: an abandoned transaction must take its
        // temporary files with it.
        EXPECT_EQ(leftovers("/etc/config"), std::vector<std::string>{});
        EXPECT_EQ(leftovers(OTHER), std::vector<std::string>{});
    }
    // The table above only knows whether a file differs from its start. This last run checks the
    // values that the three changes leave behind.
    for (const auto &[path, text] : files())
        write_file(path, text);
    ASSERT_EQ(batch(three).status, 0);
    EXPECT_NE(read_file(NETWORK_PATH).value_or("").find("\toption mtu '1400'\n"),
              std::string::npos);
    EXPECT_EQ(read_file("/etc/config/dhcp"), "\nconfig dhcp 'lan'\n\toption start '50'\n\n");
    EXPECT_EQ(read_file("/etc/config/firewall"),
              "\nconfig zone 'lan'\n\toption input 'REJECT'\n\n");
}

// fwconf recover with nothing to finish: exit 0, nothing said, nothing
// changed; a new file a dead writer left is removed; a missing directory
// is named (exit 1).
TEST_F(BatchCli, Recover_NothingToDo) {
    for (const auto &[path, text] : files())
        write_file(path, text);
    // A hidden file named like a new copy of network that was not yet put in place. It differs
    // from the real file by one option, so moving it over the package instead of deleting it would
    // show.
    write_file("/etc/config/.network.fwconf-new.a1b2c3", NETWORK + "\toption mtu '1'\n");
    // The first form names no directory and must still clear the stray file from /etc/config, as
    // leftovers() is checked right after it. The other forms then run on directories with nothing
    // to do. The first element spells out its type so that the list's element type can be deduced.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"recover"}, {"recover", OTHER}, {"-c", OTHER, "recover"},
          {"recover", "/etc/config"}}) {
        SCOPED_TRACE(args.back());
        const Ran r = tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Both streams are joined, as neither may hold anything.
        EXPECT_EQ(r.out + r.err, "");
        for (const auto &[path, text] : files())
            EXPECT_EQ(read_file(path), text) << path;
        EXPECT_EQ(leftovers("/etc/config"), std::vector<std::string>{});
        EXPECT_EQ(leftovers(OTHER), std::vector<std::string>{});
    }
    // A directory that is not there is an error and not a case of nothing to do, so a mistyped
    // path does not pass as success.
    const Ran missing = tool({"recover", WORK + "/nosuch"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "fwconf: recover " + WORK + "/nosuch: no such directory\n");
}

// What the transaction's crash and power-cut tests share: three small
// packages of /etc/config, a batch that changes all three, the command-line
// tool run as a child process (a preloaded library and its environment
// handed to it, under the cross emulator too), and the checks of what the
// directory holds.
#ifndef FWCONF_TEST_TRANSACTION_FIXTURE_H
#define FWCONF_TEST_TRANSACTION_FIXTURE_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config_tree.h"
#include "harness.h"

namespace fwconf_test {

constexpr int PACKAGES = 3;

// A package, the option the batch changes in it and the one the next write
// changes (both there already: a change of a value keeps the lines in place,
// so that the next write's change and the batch's give the same bytes in
// either order).
struct Package {
    const char *name;
    const char *text;
    const char *section;
    const char *option, *old_value, *new_value; // the batch's
    const char *other_option, *other_value;     // the next write's
};
inline const Package PACKAGE[PACKAGES] = {
    {"network",
     "config interface 'lan'\n\toption proto 'static'\n\toption ipaddr '192.168.1.1'\n"
     "\toption mtu '1500'\n",
     "lan", "ipaddr", "192.168.1.1", "10.0.0.1", "mtu", "1400"},
    {"dhcp",
     "config dhcp 'lan'\n\toption interface 'lan'\n\toption start '100'\n\toption limit '150'\n",
     "lan", "start", "100", "50", "limit", "99"},
    {"firewall", "config defaults 'defaults'\n\toption input 'ACCEPT'\n\toption forward 'REJECT'\n",
     "defaults", "forward", "REJECT", "ACCEPT", "input", "DROP"},
};

inline std::string package_path(int p) { return CONFDIR + "/" + PACKAGE[p].name; }

// The batch over the three packages, as `fwconf batch` reads it, with VALUE
// (by package) for each one's option.
inline std::string batch_text(const std::vector<std::string> &value) {
    std::string text;
    for (int p = 0; p < PACKAGES; ++p)
        text += std::string("set ") + PACKAGE[p].name + " " + PACKAGE[p].section + " " +
                PACKAGE[p].option + " '" + value[p] + "'\n";
    return text;
}
inline std::string batch_text() {
    std::vector<std::string> value;
    for (const Package &p : PACKAGE)
        value.push_back(p.new_value);
    return batch_text(value);
}

// /etc/config and libuci's save directory emptied (the lock files too).
inline void empty_confdir() {
    std::error_code ec;
    for (const std::string &dir : {CONFDIR, SAVEDIR})
        for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
            std::filesystem::remove_all(entry.path(), ec);
}

// /etc/config emptied and the three packages written.
inline void fresh_packages() {
    empty_confdir();
    for (int p = 0; p < PACKAGES; ++p)
        write_file(package_path(p), PACKAGE[p].text);
}

// What /etc/config holds beyond the packages and their lock files: the
// names, one a line; empty when nothing else.
inline std::string leftovers() {
    std::string extra;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(CONFDIR, ec)) {
        const std::string name = entry.path().filename();
        bool known = name == ".fwconf-intent.lock";
        for (const Package &p : PACKAGE)
            known = known || name == p.name || name == std::string(".") + p.name + ".fwconf-lock";
        if (!known)
            extra += name + "\n";
    }
    return extra;
}

// The three packages' bytes, by package (empty for one that is missing).
inline std::vector<std::string> package_bytes() {
    std::vector<std::string> out;
    for (int p = 0; p < PACKAGES; ++p)
        out.push_back(read_file(package_path(p)).value_or(""));
    return out;
}

// One run of the tool.
struct ToolRun {
    std::vector<std::string> args;
    std::map<std::string, std::string> env; // set in the tool's environment
    std::string preload;                    // a library preloaded into it
    std::string input = "/dev/null";        // its standard input
};

// The words the tool runs with ARGS.
inline std::vector<std::string> tool_words(const std::vector<std::string> &args) {
    std::vector<std::string> words = target_command(FWCONF_CLI);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// Starts RUN; its standard output goes to OUT_FD when not -1 (else to
// /dev/null), its standard error to /dev/null. The child's pid.
inline pid_t start_tool(const ToolRun &run, int out_fd = -1) {
    std::vector<std::string> words = tool_words(run.args);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    for (const auto &[name, value] : run.env)
        ::setenv(name.c_str(), value.c_str(), 1);
    if (!run.preload.empty()) {
        // Under the cross emulator the preload is the emulated program's.
        ::setenv(
            std::getenv("FWCONF_EMULATOR") ? "QEMU_SET_ENV" : "LD_PRELOAD",
            (std::getenv("FWCONF_EMULATOR") ? "LD_PRELOAD=" + run.preload : run.preload).c_str(),
            1);
        // AddressSanitizer's runtime, where the tool has one, lets it come first.
        const char *asan = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS",
                 (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    }
    const int in = ::open(run.input.c_str(), O_RDONLY | O_CLOEXEC);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in < 0 || null < 0)
        ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out_fd >= 0 ? out_fd : null, 1);
    ::dup2(null, 2);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// The status of the child PID: its exit status, or 128 + the signal that
// killed it.
inline int finish_tool(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// RUN to its end: its status and standard output.
inline std::pair<int, std::string> run_tool(const ToolRun &run) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {-1, ""};
    const pid_t pid = start_tool(run, out[1]);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    return {finish_tool(pid), text};
}

inline int tool(const std::vector<std::string> &args) {
    return run_tool(ToolRun{args, {}, {}}).first;
}

// A file holding TEXT, for a run's standard input.
inline std::string batch_file(const std::string &text) {
    const std::string path = "/tmp/transaction.batch";
    write_file(path, text);
    return path;
}

// A side of a transaction: before it, after it, or neither.
enum class Side { Old, New, Neither };
inline const char *side_name(Side s) {
    return s == Side::Old ? "old" : s == Side::New ? "new" : "neither old nor new";
}

} // namespace fwconf_test

#endif

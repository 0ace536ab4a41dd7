// What the harness tells a test about how it runs: the emulator a cross
// build's programs run under, and how much slower than the host that makes
// them.
//
// FWCONF_EMULATOR (set by cmake/toolchains/qemu-run) names the program that
// runs a target binary on the host: a test that starts a target program of
// its own (the real `uci` of a cross build's libuci) starts it through that.
//
// FWCONF_TIME_SCALE (set by qemu-run and by the valgrind runner, see
// tests/CMakeLists.txt) is the factor by which the time a test waits for
// something to happen, and the number of rounds it times, grow there. It
// scales only what a test waits within: the library's own bounds (a write's
// 2 s for a lock, 10 s for a lock held by another user) and the time a test
// holds something to provoke a case stay as they are. On the host, unset:
// nothing scales.
#ifndef FWCONF_TESTS_HARNESS_H
#define FWCONF_TESTS_HARNESS_H

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fwconf_test {

// The factor, at least 1.
inline int time_scale() {
    const char *s = std::getenv("FWCONF_TIME_SCALE");
    const int n = s ? std::atoi(s) : 1;
    return n > 1 ? n : 1;
}

// D, scaled: for the bounds a test waits within.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
    return d * time_scale();
}

// N seconds or rounds, scaled.
inline int scaled(int n) { return n * time_scale(); }

// N rounds of a timed loop, divided by the factor (at least 1 left): where
// each round costs the factor more, the loop keeps its length in time.
inline int rounds(int n) {
    const int r = n / time_scale();
    return r > 0 ? r : 1;
}

// The words that start PROGRAM, a target program, on this machine: itself,
// or the emulator and it.
inline std::vector<std::string> target_command(const std::string &program) {
    const char *emulator = std::getenv("FWCONF_EMULATOR");
    if (emulator && *emulator)
        return {emulator, program};
    return {program};
}

// The same for a shell's command line (the words are paths without quotes).
inline std::string target_command_line(const std::string &program) {
    std::string line;
    for (const std::string &w : target_command(program))
        line += (line.empty() ? "" : " ") + w;
    return line;
}

// For a test that runs a program as another user: the build tree (and the
// tree of a system libuci beside the checkout) may lie below a directory that
// only its owner may enter (a clone in /root, say), which that user cannot
// reach. Copies FILES (symbolic links followed, each under its own name) into
// DIR, a directory below the sandbox's private /tmp that every user may
// enter, and returns DIR. Copies again when a file changed since.
inline std::string reachable_copy(const std::string &dir, const std::vector<std::string> &files) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    for (const std::string &f : files) {
        const fs::path to = fs::path(dir) / fs::path(f).filename();
        fs::copy_file(f, to, fs::copy_options::update_existing);
        ::chmod(to.c_str(), 0755);
    }
    return dir;
}

// The sandbox's /tmp and /run are its own, but a tree kept in the sandbox
// (the checkout, a libuci beside it) that lies below /tmp on the host is
// mounted back there. Removes what is below TOP without entering another
// file system: such a tree stays, with the directories that lead to it.
inline void clear_below(const std::string &top) {
    namespace fs = std::filesystem;
    struct stat top_st {};
    if (::lstat(top.c_str(), &top_st) != 0)
        return;
    std::vector<fs::path> dirs;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        if (st.st_dev != top_st.st_dev) {
            it.disable_recursion_pending();
            continue;
        }
        if (S_ISDIR(st.st_mode))
            dirs.push_back(it->path());
        else
            fs::remove(it->path(), ec);
    }
    // Deepest first; a directory that leads to a kept tree is not empty.
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d)
        fs::remove(*d, ec);
}

// Whether PATH is on the file system of TOP (for walks of /tmp that must
// not enter a kept tree, see clear_below).
inline bool same_file_system(const std::string &path, const std::string &top) {
    struct stat a {}, b {};
    return ::lstat(path.c_str(), &a) == 0 && ::lstat(top.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev;
}

} // namespace fwconf_test

#endif

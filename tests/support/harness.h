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

#include <chrono>
#include <cstdlib>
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

} // namespace fwconf_test

#endif

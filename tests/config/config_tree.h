// Fixture for the configuration tests: packages written from literals, the system log captured.
#ifndef FWCONF_TEST_CONFIG_TREE_H
#define FWCONF_TEST_CONFIG_TREE_H

#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

namespace fwconf_test {

// One syslog call of the library: priority and the formatted text.
using LogLine = std::pair<int, std::string>;

// Everything the library logged since the last clear (syslog_capture.cpp
// defines syslog and its variants, and the library binds to those).
std::vector<LogLine> &captured_log();

// TEXTS as they would be logged at LOG_ERR.
inline std::vector<LogLine> errors(const std::vector<std::string> &texts) {
    std::vector<LogLine> lines;
    for (const std::string &text : texts)
        lines.emplace_back(LOG_ERR, text);
    return lines;
}

// Memory the test's forked processes share, zeroed, for the length of one case.
template <typename T>
class Shared {
public:
    Shared()
        : p_(static_cast<T *>(::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE,
                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {}
    ~Shared() { ::munmap(p_, sizeof(T)); }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;
    T *operator->() const { return p_; }

private:
    T *p_;
};

// The directory of the path-named files, and libuci's fixed directories.
inline const std::string DIR = "/tmp/fw";
inline const std::string CONFDIR = "/etc/config";
inline const std::string SAVEDIR = "/tmp/.uci";

// Starts every test from empty directories inside the sandbox, at the root.
class ConfigTree : public testing::Test {
protected:
    void SetUp() override {
        for (const std::string &dir : {DIR, CONFDIR, SAVEDIR, std::string("/run/fw")}) {
            std::error_code ec;
            for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
                std::filesystem::remove_all(entry.path());
        }
        std::error_code ec;
        if (!std::filesystem::is_directory(SAVEDIR, ec))
            std::filesystem::remove(SAVEDIR, ec);
        std::filesystem::create_directories(DIR);
        ASSERT_EQ(::chdir("/"), 0);
        captured_log().clear();
    }

    static void write(const std::string &path, const std::string &text) {
        write_file(path, text);
    }
    // A regular file where the save directory belongs: libuci cannot stage.
    static void block_savedir() {
        std::filesystem::remove_all(SAVEDIR);
        write_file(SAVEDIR, "not a directory");
    }
    static std::optional<std::string> bytes(const std::string &path) { return read_file(path); }
    static const std::vector<LogLine> &log() { return captured_log(); }
};

} // namespace fwconf_test

#endif

// File helpers for tests that run inside the sandbox.
#ifndef FWCONF_TEST_FILES_H
#define FWCONF_TEST_FILES_H

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace fwconf_test {

// Writes TEXT to PATH, replacing the file; creates missing parent directories.
inline void write_file(const std::string &path, const std::string &text) {
    for (size_t i = 1; (i = path.find('/', i)) != std::string::npos; ++i)
        ::mkdir(path.substr(0, i).c_str(), 0755);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The whole file, or nothing when it cannot be read.
inline std::optional<std::string> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

} // namespace fwconf_test

#endif

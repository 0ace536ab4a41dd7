// MD5File throughput against coreutils md5sum on the same 256 MiB file.
//
//   md5_file_bench [MIB] [ROUNDS]
//
// Writes a file of pseudo-random bytes in a fresh directory under $TMPDIR
// (or /tmp), warms the page cache, then times MD5File and `md5sum FILE`
// alternately, ROUNDS times each, and prints the best and median figures
// of both and their ratio. The two digests must agree.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fwconf.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string hex(const unsigned char *d) {
    std::string s;
    char two[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        s += two;
    }
    return s;
}

// Runs md5sum on PATH, returning the hex digest it prints ("" on failure).
std::string run_md5sum(const std::string &path) {
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execlp("md5sum", "md5sum", path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buf[256] = {};
    size_t got = 0;
    ssize_t n;
    while (got < sizeof buf - 1 && (n = read(fds[0], buf + got, sizeof buf - 1 - got)) > 0)
        got += static_cast<size_t>(n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got < 32)
        return "";
    return std::string(buf, 32);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/md5bench.XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = dir + "/data";
    {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) {
            std::perror(path.c_str());
            return 1;
        }
        std::mt19937_64 rng(12345);
        std::vector<uint64_t> chunk(1 << 17); // 1 MiB
        for (size_t i = 0; i < mib; ++i) {
            for (auto &w : chunk)
                w = rng();
            std::fwrite(chunk.data(), 1, chunk.size() * sizeof chunk[0], f);
        }
        std::fclose(f);
    }
    const double bytes = static_cast<double>(mib) * 1024 * 1024;

    unsigned char digest[16];
    MD5File(path.c_str(), digest); // warm the page cache
    const std::string ours = hex(digest);
    const std::string theirs = run_md5sum(path);
    int rc = 0;
    if (ours != theirs) {
        std::fprintf(stderr, "digests differ: MD5File %s, md5sum %s\n", ours.c_str(),
                     theirs.c_str());
        rc = 1;
    }

    std::vector<double> lib, tool;
    for (int r = 0; r < rounds && rc == 0; ++r) {
        auto start = Clock::now();
        MD5File(path.c_str(), digest);
        lib.push_back(bytes / seconds_since(start) / 1e6);
        start = Clock::now();
        run_md5sum(path);
        tool.push_back(bytes / seconds_since(start) / 1e6);
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
    if (rc != 0)
        return rc;

    const double lib_best = *std::max_element(lib.begin(), lib.end());
    const double tool_best = *std::max_element(tool.begin(), tool.end());
    std::printf("file: %zu MiB, %d rounds each, alternating\n", mib, rounds);
    std::printf("MD5File  best %8.1f MB/s  median %8.1f MB/s\n", lib_best, median(lib));
    std::printf("md5sum   best %8.1f MB/s  median %8.1f MB/s\n", tool_best, median(tool));
    std::printf("ratio (MD5File / md5sum)  best %.3f  median %.3f\n", lib_best / tool_best,
                median(lib) / median(tool));
    return 0;
}

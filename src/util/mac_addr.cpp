// The board's MAC address, as printed by its tool eth_mac.
#include "fwconf.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "../support/unique.h"
#include "unique_fd.h"

extern "C" char **environ;

namespace fwconf {
namespace {

// The output is taken as a line-reading loop would take it: pieces of a
// line, at most PIECE_MAX bytes each, of which only the part before a NUL
// byte counts.
constexpr size_t READ_BUF = 4096;
constexpr size_t PIECE_MAX = READ_BUF - 1;

class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() {
        if (ok_)
            posix_spawn_file_actions_destroy(&fa_);
    }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;

    explicit operator bool() const { return ok_; }
    posix_spawn_file_actions_t *get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
    bool ok_ = false;
};

// The tool starts with no blocked signal and every catchable signal at its
// default action, whatever the caller blocks or ignores (a daemon that
// blocks SIGTERM for a signalfd must still be able to stop it).
class SpawnAttr {
public:
    SpawnAttr() {
        if (posix_spawnattr_init(&attr_) != 0)
            return;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        ok_ = posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
              posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
              posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
                  0;
        if (!ok_)
            posix_spawnattr_destroy(&attr_);
    }
    ~SpawnAttr() {
        if (ok_)
            posix_spawnattr_destroy(&attr_);
    }
    SpawnAttr(const SpawnAttr &) = delete;
    SpawnAttr &operator=(const SpawnAttr &) = delete;

    explicit operator bool() const { return ok_; }
    const posix_spawnattr_t *get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

enum class Drain { Done, Failed };

} // namespace

static void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Appends LEN bytes at P to TEXT (LENGTH bytes so far), growing it to fit.
static bool append(MallocText &text, size_t &length, const char *p, size_t len) {
    if (len == 0)
        return true;
    if (len > static_cast<size_t>(INT_MAX) - length) // the length is handed back as an int
        return false;
    char *grown = static_cast<char *>(std::realloc(text.get(), length + len + 1));
    if (!grown)
        return false;
    (void)text.release(); // realloc has taken it over
    text.reset(grown);
    std::memcpy(grown + length, p, len);
    length += len;
    grown[length] = '\0';
    return true;
}

// Reads FD to its end into TEXT.
static Drain drain(int fd, MallocText &text, size_t &length) {
    char buf[READ_BUF];
    size_t piece_used = 0;  // bytes of the current piece read so far
    bool piece_cut = false; // a NUL has ended what the current piece gives
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Drain::Failed;
        if (n == 0)
            return Drain::Done;
        const char *p = buf;
        size_t left = static_cast<size_t>(n);
        while (left) {
            size_t span = PIECE_MAX - piece_used;
            if (span > left)
                span = left;
            const void *nl = std::memchr(p, '\n', span);
            const bool ends = nl || piece_used + span == PIECE_MAX;
            if (nl)
                span = static_cast<size_t>(static_cast<const char *>(nl) - p) + 1;
            if (!piece_cut) {
                const void *nul = std::memchr(p, '\0', span);
                const size_t keep =
                    nul ? static_cast<size_t>(static_cast<const char *>(nul) - p) : span;
                piece_cut = nul != nullptr;
                if (!append(text, length, p, keep))
                    return Drain::Failed;
            }
            p += span;
            left -= span;
            piece_used += span;
            if (ends) {
                piece_used = 0;
                piece_cut = false;
            }
        }
    }
}

// Runs ARGV[0], found through PATH, with ARGV (null-terminated) and no shell,
// and hands its whole standard output to *TEXT (the caller frees it).
// Returns the length of the text, or -1 when the program could not be started
// or its output not collected; *TEXT is set only on success.
static int read_command_output(char *const argv[], char **text) {
    MallocText collected(static_cast<char *>(std::malloc(1)));
    if (!collected)
        return -1;
    collected.get()[0] = '\0';
    size_t length = 0;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // With the caller's standard output closed the pipe may land on it, and
    // dup2 onto the same descriptor would keep its close-on-exec flag.
    if (write_end.get() == STDOUT_FILENO) {
        UniqueFd moved(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!moved)
            return -1;
        write_end = std::move(moved);
    }

    FileActions actions;
    if (!actions)
        return -1;
    // Both pipe ends are close-on-exec, so only this copy reaches the child.
    if (posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO) != 0)
        return -1;
    SpawnAttr attr;
    if (!attr)
        return -1;
    pid_t pid;
    // A missing program is reported here by both glibc and musl, which wait
    // for the exec to succeed.
    if (posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv, environ) != 0)
        return -1;
    write_end.reset(); // the child holds the only write end now: EOF when it is done

    const Drain result = drain(read_end.get(), collected, length);
    read_end.reset(); // before waiting, so a child still writing is not left blocked
    reap(pid);
    if (result != Drain::Done)
        return -1;
    *text = collected.release();
    return static_cast<int>(length);
}

} // namespace fwconf

extern "C" int get_mac_addr(const char *name, char *out) {
    using namespace fwconf;
    if (!name || !out)
        return -1;
    char *argv[] = {const_cast<char *>("eth_mac"), const_cast<char *>("r"),
                    *name ? const_cast<char *>(name) : nullptr, nullptr};
    char *raw = nullptr;
    const int length = read_command_output(argv, &raw);
    if (length < 0)
        return -1;
    MallocText text(raw);
    if (length > 0 && raw[length - 1] == '\n')
        raw[length - 1] = '\0';
    std::strcpy(out, raw);
    return 0;
}

// The board's MAC address, as printed by its tool eth_mac.
#include <fwconf.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "support/copy_out.h"
#include "fwconf_owner.h"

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

// The text collected from the tool: the first bytes of what it printed, up
// to a limit, and the length of all of it.
struct Collected {
    MallocText text;    // NUL-terminated; holds min(length, limit) bytes
    size_t stored = 0;
    size_t length = 0;  // every byte that counts, stored or not
    size_t limit = 0;
};

// Stores up to LEN bytes at P in C, as many as its limit leaves room for.
static bool store(Collected &c, const char *p, size_t len) {
    const size_t keep = c.limit - c.stored < len ? c.limit - c.stored : len;
    if (keep == 0)
        return true;
    char *grown = static_cast<char *>(std::realloc(c.text.get(), c.stored + keep + 1));
    if (!grown)
        return false;
    (void)c.text.release(); // realloc has taken it over
    c.text.reset(grown);
    std::memcpy(grown + c.stored, p, keep);
    c.stored += keep;
    grown[c.stored] = '\0';
    return true;
}

// Counts LEN bytes at P into C's length and stores what fits its limit.
// False when the length would pass INT_MAX, as it is handed back as an int,
// or when memory runs out.
static bool append(Collected &c, const char *p, size_t len) {
    if (len > static_cast<size_t>(INT_MAX) - c.length)
        return false;
    c.length += len;
    return store(c, p, len);
}

// The piece of a line that the output has reached.
struct Piece {
    size_t used = 0;  // bytes of it read so far
    bool cut = false; // a NUL has ended what it gives
};

// How many of the LEFT bytes at P belong to the current piece: up to and
// including a newline, else up to the piece's end. *ENDS tells whether the
// piece ends with them.
static size_t span_of_piece(const Piece &piece, const char *p, size_t left, bool *ends) {
    const size_t room = PIECE_MAX - piece.used;
    const size_t span = room < left ? room : left;
    if (const void *nl = std::memchr(p, '\n', span)) {
        *ends = true;
        return static_cast<size_t>(static_cast<const char *>(nl) - p) + 1;
    }
    *ends = span == room;
    return span;
}

// The bytes of SPAN at P that count: those before the first NUL of the
// piece, none once a NUL has cut it.
static size_t counted_bytes(Piece &piece, const char *p, size_t span) {
    if (piece.cut)
        return 0;
    const void *nul = std::memchr(p, '\0', span);
    piece.cut = nul != nullptr;
    return nul ? static_cast<size_t>(static_cast<const char *>(nul) - p) : span;
}

// Takes the LEN bytes of a chunk at P into C, piece by piece.
static bool take_chunk(Piece &piece, const char *p, size_t len, Collected &c) {
    while (len) {
        bool ends = false;
        const size_t span = span_of_piece(piece, p, len, &ends);
        if (!append(c, p, counted_bytes(piece, p, span)))
            return false;
        p += span;
        len -= span;
        piece = ends ? Piece{} : Piece{piece.used + span, piece.cut};
    }
    return true;
}

// Reads the next chunk of FD into BUF (SIZE bytes): its length, 0 at the
// end, -1 when the read fails.
static ssize_t read_chunk(int fd, char *buf, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Reads FD to its end into C.
static Drain drain(int fd, Collected &c) {
    char buf[READ_BUF];
    Piece piece;
    ssize_t n;
    while ((n = read_chunk(fd, buf, sizeof buf)) > 0) {
        if (!take_chunk(piece, buf, static_cast<size_t>(n), c))
            return Drain::Failed;
    }
    return n == 0 ? Drain::Done : Drain::Failed;
}

// FWCONF_SPAWN_FORK picks the fork path on any C library (to try it out).
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)) && \
    !defined(FWCONF_SPAWN_FORK)
#define FWCONF_SPAWN_CLOSEFROM 1
#endif

#ifdef FWCONF_SPAWN_CLOSEFROM
// Starts ARGV[0], found through PATH, with OUT_FD as its standard output and
// descriptors 0-2 only, whatever the caller's other threads open without
// close-on-exec meanwhile. 0, or ENOENT when it could not be started, EIO.
static int spawn_tool(char *const argv[], int out_fd, pid_t *pid) {
    FileActions actions;
    if (!actions)
        return EIO;
    // Both pipe ends are close-on-exec; the dup2 makes the one copy that
    // reaches the child, and everything above 2 is closed in it.
    if (posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0)
        return EIO;
    SpawnAttr attr;
    if (!attr)
        return EIO;
    // A missing program is reported here: glibc waits for the exec.
    return posix_spawnp(pid, argv[0], actions.get(), attr.get(), argv, environ) == 0 ? 0
                                                                                    : ENOENT;
}
#else
// Closes every descriptor from FIRST up to LIMIT (exclusive) but KEEP, with
// async-signal-safe calls only: it runs in a child forked from a process
// that may have other threads.
static void close_from(int first, int keep, int limit) {
#ifdef SYS_close_range
    if (keep > first && ::syscall(SYS_close_range, first, keep - 1, 0) == 0 &&
        ::syscall(SYS_close_range, keep + 1, ~0u, 0) == 0)
        return;
#endif
    for (int fd = first; fd < limit; ++fd)
        if (fd != keep)
            ::close(fd);
}

// As above, for C libraries without posix_spawn_file_actions_addclosefrom_np
// (musl): a fork whose child resets the signals, moves the pipe onto its
// standard output, closes the rest and executes the tool; a failed exec is
// told back through a close-on-exec pipe.
static int spawn_tool(char *const argv[], int out_fd, pid_t *pid) {
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0)
        return EIO;
    Fd status_read(status_pipe[0]);
    Fd status_write(status_pipe[1]);
    struct rlimit nofile = {};
    const int limit = ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 65536
                          ? static_cast<int>(nofile.rlim_cur)
                          : 65536;
    // No handler of the caller's may run in the child before the exec.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t child = ::fork();
    if (child == 0) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                ::sigaction(sig, &dfl, nullptr);
        const int keep = status_write.get();
        int err = 0;
        if (out_fd == STDOUT_FILENO ? ::fcntl(out_fd, F_SETFD, 0) != 0
                                    : ::dup2(out_fd, STDOUT_FILENO) != STDOUT_FILENO)
            err = errno;
        if (!err) {
            close_from(STDERR_FILENO + 1, keep, limit);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execvp(argv[0], argv);
            err = errno;
        }
        (void)!::write(keep, &err, sizeof err);
        ::_exit(127);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (child < 0)
        return EIO;
    status_write.reset();
    int child_err = 0;
    ssize_t n;
    while ((n = ::read(status_read.get(), &child_err, sizeof child_err)) < 0 && errno == EINTR) {
    }
    if (n > 0) { // the exec failed: nothing ran
        reap(child);
        return ENOENT;
    }
    *pid = child;
    return 0;
}
#endif

static bool refuse(int err) {
    errno = err;
    return false;
}

// Runs ARGV[0], found through PATH, with ARGV (null-terminated) and no shell,
// and reads its whole standard output into C, storing at most C.limit bytes
// of it. False with errno ENOENT when the program could not be started, EIO
// when its output could not be collected.
static bool read_command_output(char *const argv[], Collected &c) {
    c.text.reset(static_cast<char *>(std::malloc(1)));
    if (!c.text)
        return refuse(EIO);
    c.text.get()[0] = '\0';

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return refuse(EIO);
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    // With the caller's standard output closed the pipe may land on it, and
    // dup2 onto the same descriptor would keep its close-on-exec flag.
    if (write_end.get() == STDOUT_FILENO) {
        Fd moved(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!moved)
            return refuse(EIO);
        write_end = std::move(moved);
    }

    pid_t pid;
    if (const int err = spawn_tool(argv, write_end.get(), &pid))
        return refuse(err);
    write_end.reset(); // the child holds the only write end now: EOF when it is done

    const Drain result = drain(read_end.get(), c);
    read_end.reset(); // before waiting, so a child still writing is not left blocked
    reap(pid);
    if (result != Drain::Done)
        return refuse(EIO);
    return true;
}

// What the tool prints for NAME, less one final newline, into OUT (SIZE
// bytes). Only the first SIZE bytes of the output are kept: a longer result
// cannot fit.
static int mac_addr(const char *name, char *out, size_t size) {
    if (!name || !out)
        return fail(EINVAL);
    char *argv[] = {const_cast<char *>("eth_mac"), const_cast<char *>("r"),
                    *name ? const_cast<char *>(name) : nullptr, nullptr};
    int err = 0;
    { // released before errno is set
        Collected c;
        c.limit = size;
        if (!read_command_output(argv, c)) {
            err = errno;
        } else {
            // A cut output is longer than SIZE, so its result has at least
            // SIZE characters even without a final newline.
            const bool whole = c.stored == c.length;
            size_t length = c.length;
            if (whole && length > 0 && c.text.get()[length - 1] == '\n')
                c.text.get()[--length] = '\0';
            if (!whole || length >= size)
                err = ERANGE;
            else
                std::memcpy(out, c.text.get(), length + 1);
        }
    }
    return result_of(err);
}

} // namespace fwconf

extern "C" int get_mac_addr(const char *name, char *out) {
    return fwconf::mac_addr(name, out, fwconf::UNBOUNDED);
}

extern "C" int get_mac_addr_n(const char *name, char *out, size_t size) {
    return fwconf::mac_addr(name, out, size);
}

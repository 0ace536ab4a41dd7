/* Preloaded into the command-line tool by the transaction's crash tests: it
 * counts the tool's file-system calls and kills the tool at one of them.
 *
 *   FWCONF_KILL_AT=N       SIGKILL at the N-th counted call, before it is made
 *   FWCONF_KILL_COUNT=FILE the number of calls counted, written to FILE at exit
 *   FWCONF_KILL_LOG=FILE   one line per counted call: "N CALL NAME [NAME]",
 *                          each name the path given or the descriptor's path
 *   FWCONF_KILL_DIR=DIR    the directory whose first open starts the count
 *                          (default /etc/config)
 *
 * Counting starts at the first open or openat of DIR or of a path below it,
 * which is counted as call 1: what the tool did before (its start, reading
 * its batch from standard input) is not counted.
 *
 * The calls counted are those of the C library's wrappers that the tool, the
 * library and a system libuci reach through their symbol tables: open,
 * open64, openat, openat64, close, write, fsync, fdatasync, rename, renameat,
 * renameat2, link, linkat, unlink, unlinkat, ftruncate, fchmod, fchown,
 * flock, the stat family (stat, lstat, fstat, fstatat, their 64 names,
 * statx, and the __xstat entry points of older C libraries) and
 * syscall(SYS_getdents64). The C library's own calls inside its functions
 * are not seen: the open, read and close of an fopen, fclose or opendir, a
 * stdio stream's buffered write. read and the calls that touch no file
 * (mmap, clock_gettime...) are not counted. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static long calls;   /* counted so far */
static int counting; /* the tool has opened the directory */
static long kill_at = -1;
static int log_fd = -2; /* -2: not opened yet, -1: no log */

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

/* The path descriptor FD names, into OUT. */
static const char *fd_path(int fd, char *out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, size - 1);
    if (n <= 0)
        snprintf(out, size, "fd%d", fd);
    else
        out[n] = '\0';
    return out;
}

static const char *dir(void) {
    const char *d = getenv("FWCONF_KILL_DIR");
    return d && *d ? d : "/etc/config";
}

/* Whether PATH (relative to DIRFD) is the directory or below it. */
static int in_dir(int dirfd, const char *path) {
    char full[PATH_MAX];
    if (!path)
        return 0;
    if (path[0] != '/') {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (!getcwd(base, sizeof base))
                return 0;
        } else {
            fd_path(dirfd, base, sizeof base);
        }
        snprintf(full, sizeof full, "%s/%s", base, path);
        path = full;
    }
    const char *d = dir();
    const size_t n = strlen(d);
    return strncmp(path, d, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

/* The write of the C library underneath, for the log and the count file. */
static ssize_t raw_write(int fd, const void *bytes, size_t size) {
    return syscall(SYS_write, fd, bytes, size);
}

static void log_call(const char *call, int fd, const char *path, const char *path2) {
    if (log_fd == -2) {
        const char *file = getenv("FWCONF_KILL_LOG");
        log_fd = file ? (int)syscall(SYS_openat, AT_FDCWD, file,
                                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                      : -1;
    }
    if (log_fd < 0)
        return;
    char name[PATH_MAX], line[3 * PATH_MAX];
    if (!path)
        path = fd >= 0 ? fd_path(fd, name, sizeof name) : "-";
    const int n = snprintf(line, sizeof line, "%ld %s %s%s%s\n", calls, call, path,
                           path2 ? " " : "", path2 ? path2 : "");
    if (n > 0)
        (void)raw_write(log_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

/* Counts one call (once counting has started), and kills the process when
   it is the one. */
static void count(const char *call, int fd, const char *path, const char *path2) {
    if (!counting)
        return;
    ++calls;
    if (kill_at == -1) {
        const char *at = getenv("FWCONF_KILL_AT");
        kill_at = at && *at ? atol(at) : 0;
    }
    log_call(call, fd, path, path2);
    if (calls == kill_at)
        kill(getpid(), SIGKILL);
}

static void count_open(const char *call, int dirfd, const char *path) {
    if (!counting && in_dir(dirfd, path))
        counting = 1;
    count(call, -1, path, NULL);
}

__attribute__((destructor)) static void write_count(void) {
    const char *file = getenv("FWCONF_KILL_COUNT");
    if (!file)
        return;
    const int fd =
        (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char text[32];
    const int n = snprintf(text, sizeof text, "%ld\n", calls);
    (void)raw_write(fd, text, (size_t)n);
    syscall(SYS_close, fd);
}

/* The interposers. Each is declared under a name of its own bound to the
   C library's symbol, so that the headers' declarations (some of them
   redirected to other symbols) do not get in the way. */
#define MODE_OF(flags)                                                                             \
    unsigned mode = 0;                                                                             \
    if ((flags)&O_CREAT || ((flags)&O_TMPFILE) == O_TMPFILE) {                                     \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode = va_arg(ap, unsigned);                                                               \
        va_end(ap);                                                                                \
    }

#define OPEN(sym)                                                                                  \
    int kill_at_##sym(const char *path, int flags, ...) __asm__(#sym);                             \
    int kill_at_##sym(const char *path, int flags, ...) {                                          \
        MODE_OF(flags)                                                                             \
        count_open(#sym, AT_FDCWD, path);                                                          \
        static int (*real)(const char *, int, ...);                                                \
        if (!real)                                                                                 \
            real = (int (*)(const char *, int, ...))next(#sym);                                    \
        return real(path, flags, mode);                                                            \
    }
OPEN(open)
OPEN(open64)

#define OPENAT(sym)                                                                                \
    int kill_at_##sym(int dirfd, const char *path, int flags, ...) __asm__(#sym);                  \
    int kill_at_##sym(int dirfd, const char *path, int flags, ...) {                               \
        MODE_OF(flags)                                                                             \
        count_open(#sym, dirfd, path);                                                             \
        static int (*real)(int, const char *, int, ...);                                           \
        if (!real)                                                                                 \
            real = (int (*)(int, const char *, int, ...))next(#sym);                               \
        return real(dirfd, path, flags, mode);                                                     \
    }
OPENAT(openat)
OPENAT(openat64)

/* SYM(PARAMS) returning RET, counted with FD, PATH and PATH2 (expressions of
   the parameters), then passed on with ARGS. */
#define PASS(ret, sym, params, args, fd, path, path2)                                              \
    ret kill_at_##sym params __asm__(#sym);                                                        \
    ret kill_at_##sym params {                                                                     \
        count(#sym, fd, path, path2);                                                              \
        static ret(*real) params;                                                                  \
        if (!real)                                                                                 \
            real = (ret(*) params)next(#sym);                                                      \
        return real args;                                                                          \
    }

PASS(int, close, (int fd), (fd), fd, NULL, NULL)
PASS(ssize_t, write, (int fd, const void *b, size_t n), (fd, b, n), fd, NULL, NULL)
PASS(int, fsync, (int fd), (fd), fd, NULL, NULL)
PASS(int, fdatasync, (int fd), (fd), fd, NULL, NULL)
PASS(int, ftruncate, (int fd, off_t n), (fd, n), fd, NULL, NULL)
PASS(int, fchmod, (int fd, mode_t m), (fd, m), fd, NULL, NULL)
PASS(int, fchown, (int fd, uid_t u, gid_t g), (fd, u, g), fd, NULL, NULL)
PASS(int, flock, (int fd, int op), (fd, op), fd, NULL, NULL)
PASS(int, rename, (const char *a, const char *b), (a, b), -1, a, b)
PASS(int, renameat, (int da, const char *a, int db, const char *b), (da, a, db, b), -1, a, b)
PASS(int, renameat2, (int da, const char *a, int db, const char *b, unsigned f), (da, a, db, b, f),
     -1, a, b)
PASS(int, link, (const char *a, const char *b), (a, b), -1, a, b)
PASS(int, linkat, (int da, const char *a, int db, const char *b, int f), (da, a, db, b, f), -1, a,
     b)
PASS(int, unlink, (const char *p), (p), -1, p, NULL)
PASS(int, unlinkat, (int d, const char *p, int f), (d, p, f), -1, p, NULL)
PASS(int, stat, (const char *p, void *st), (p, st), -1, p, NULL)
PASS(int, stat64, (const char *p, void *st), (p, st), -1, p, NULL)
PASS(int, lstat, (const char *p, void *st), (p, st), -1, p, NULL)
PASS(int, lstat64, (const char *p, void *st), (p, st), -1, p, NULL)
PASS(int, fstat, (int fd, void *st), (fd, st), fd, NULL, NULL)
PASS(int, fstat64, (int fd, void *st), (fd, st), fd, NULL, NULL)
PASS(int, fstatat, (int d, const char *p, void *st, int f), (d, p, st, f), -1, p, NULL)
PASS(int, fstatat64, (int d, const char *p, void *st, int f), (d, p, st, f), -1, p, NULL)
PASS(int, statx, (int d, const char *p, int f, unsigned m, void *st), (d, p, f, m, st), -1, p, NULL)
PASS(int, __xstat, (int v, const char *p, void *st), (v, p, st), -1, p, NULL)
PASS(int, __xstat64, (int v, const char *p, void *st), (v, p, st), -1, p, NULL)
PASS(int, __lxstat, (int v, const char *p, void *st), (v, p, st), -1, p, NULL)
PASS(int, __lxstat64, (int v, const char *p, void *st), (v, p, st), -1, p, NULL)
PASS(int, __fxstat, (int v, int fd, void *st), (v, fd, st), fd, NULL, NULL)
PASS(int, __fxstat64, (int v, int fd, void *st), (v, fd, st), fd, NULL, NULL)
PASS(int, __fxstatat, (int v, int d, const char *p, void *st, int f), (v, d, p, st, f), -1, p, NULL)
PASS(int, __fxstatat64, (int v, int d, const char *p, void *st, int f), (v, d, p, st, f), -1, p,
     NULL)

/* syscall() itself: of its calls only getdents64 is counted. */
long kill_at_syscall(long n, ...) __asm__("syscall");
long kill_at_syscall(long n, ...) {
    va_list ap;
    va_start(ap, n);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(ap, long);
    va_end(ap);
#ifdef SYS_getdents64
    if (n == SYS_getdents64)
        count("getdents64", (int)a[0], NULL, NULL);
#endif
    static long (*real)(long, ...);
    if (!real)
        real = (long (*)(long, ...))next("syscall");
    return real(n, a[0], a[1], a[2], a[3], a[4], a[5]);
}

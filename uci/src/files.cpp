// Files: locking, reading a whole file, writing all of a buffer, the mode for a new file.
#include <uci.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

namespace uci_impl {

namespace {

long long now_ms() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Calls TRY until it succeeds, fails for another reason than a lock held
// elsewhere, or BOUND_MS have passed; the pause between attempts grows from
// 1 to 8 ms. TRY returns 0, or -1 with errno.
template <typename Try>
int retry_until(Try try_lock, long long bound_ms) {
    long long deadline = now_ms() + bound_ms;
    long pause_ns = 1000000;
    for (;;) {
        if (try_lock() == 0)
            return UCI_OK;
        if (errno == EINTR)
            continue;
        if (errno == ENOSYS || errno == ENOLCK)
            return UCI_OK; // a file system without locks is no reason to fail
        if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EACCES)
            return UCI_ERR_IO;
        if (now_ms() >= deadline)
            return UCI_ERR_IO;
        timespec pause = {0, pause_ns};
        ::nanosleep(&pause, nullptr);
        if (pause_ns < 8000000)
            pause_ns *= 2;
    }
}

} // namespace

int lock_fd(int fd, int op) {
    return retry_until([&] { return ::flock(fd, op | LOCK_NB); }, LOCK_BOUND_MS);
}

bool lock_for_reading(int fd) {
    return retry_until([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }, READ_LOCK_GRACE_MS) ==
           UCI_OK;
}

// An open-file lock request of TYPE on LEN bytes from START.
static struct flock range_of(short type, off_t start, off_t len) {
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = len;
    return range;
}

int lock_range(int fd, off_t start, off_t len) {
    struct flock range = range_of(F_WRLCK, start, len);
    int rc = retry_until([&] { return ::fcntl(fd, F_OFD_SETLK, &range); }, LOCK_BOUND_MS);
    if (rc == UCI_OK || errno != EINVAL)
        return rc;
    return UCI_ERR_NOTFOUND; // no such locks here
}

off_t delta_marker(int delta_fd) {
    struct stat st;
    if (::fstat(delta_fd, &st) != 0)
        return -1;
    return 1 + static_cast<off_t>(st.st_ino % (1u << 30));
}

bool range_locked(int fd, off_t at) {
    struct flock range = range_of(F_RDLCK, at, 1);
    return ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

void unlock_range(int fd, off_t start, off_t len) {
    struct flock range = range_of(F_UNLCK, start, len);
    (void)::fcntl(fd, F_OFD_SETLK, &range);
}

int lock_regular(Fd *fd, int op) {
    if (!*fd)
        return UCI_ERR_NOTFOUND;
    struct stat st;
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd->reset();
        return UCI_OK;
    }
    if (lock_fd(fd->get(), op) != UCI_OK) {
        fd->reset();
        return UCI_ERR_IO;
    }
    return UCI_OK;
}

// Appends everything from FD's current offset to its end.
int read_all(int fd, Buf *out) {
    for (;;) {
        if (!out->reserve(4096))
            return UCI_ERR_MEM;
        ssize_t n = ::read(fd, out->data + out->len, out->cap - out->len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return UCI_ERR_IO;
        }
        if (n == 0)
            return UCI_OK;
        out->len += static_cast<size_t>(n);
    }
}

bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

mode_t mode_of(const char *path, mode_t fallback) {
    struct stat st;
    return ::stat(path, &st) == 0 ? (st.st_mode & 07777) : fallback;
}

int open_nofollow_in(const char *dir, const char *name, int flags, mode_t mode) {
    Fd d(::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d) {
        // Which of the two a symlink gives depends on the kernel.
        struct stat st;
        if ((errno == ENOTDIR || errno == ELOOP) && ::lstat(dir, &st) == 0)
            errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        return -1;
    }
    int fd = ::openat(d.get(), name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    int saved = errno;
    d.reset();
    errno = saved;
    return fd;
}

} // namespace uci_impl

// Files: locking, reading a whole file, writing all of a buffer, the mode for a new file.
#include <uci.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace uci_impl {

// A file system without flock support is no reason to fail.
int lock_fd(int fd, int op) {
    while (::flock(fd, op) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == ENOSYS)
            return UCI_OK;
        return UCI_ERR_IO;
    }
    return UCI_OK;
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

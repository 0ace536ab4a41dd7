// fwconf's lock beside each package, and the package file's own lock.
#include "config/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>

namespace fwconf {

long long monotonic_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int flock_until(int fd, int op, long long deadline) {
    long pause_ns = 1000 * 1000;
    for (;;) {
        if (::flock(fd, op | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        const long long now = monotonic_ms();
        if (now >= deadline)
            return ETIMEDOUT;
        // Short pauses first: most holders are done within milliseconds.
        const long long left_ns = (deadline - now) * 1000 * 1000;
        const struct timespec pause = {0, pause_ns < left_ns ? pause_ns : static_cast<long>(left_ns)};
        ::nanosleep(&pause, nullptr);
        if (pause_ns < 16 * 1000 * 1000)
            pause_ns *= 2;
    }
}

bool still_named(int dir_fd, const char *name, const struct stat &st) {
    struct stat now;
    return ::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st);
}

// The lock's mode: read and write for each class that may write the
// directory, nothing for the others.
static mode_t lock_mode(const struct stat &dir) {
    mode_t mode = S_IRUSR | S_IWUSR;
    if (dir.st_mode & S_IWGRP)
        mode |= S_IRGRP | S_IWGRP;
    if (dir.st_mode & S_IWOTH)
        mode |= S_IROTH | S_IWOTH;
    return mode;
}

// Opens the lock file NAME in DIR, making it when missing. 0, or an errno
// value.
static int open_lock_file(const ConfigDir &dir, const char *name, LockedFd &fd) {
    constexpr int FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int tries = 0; tries < 8; ++tries) {
        fd.reset(::openat(dir.fd.get(), name, O_RDWR | FLAGS));
        if (!fd && errno == EACCES) // another writer's, in a shared directory
            fd.reset(::openat(dir.fd.get(), name, O_RDONLY | FLAGS));
        if (fd)
            return 0;
        if (errno != ENOENT)
            return errno == ELOOP ? EACCES : errno;
        const mode_t mode = lock_mode(dir.st);
        fd.reset(::openat(dir.fd.get(), name, O_RDWR | O_CREAT | O_EXCL | FLAGS, mode));
        if (!fd) {
            if (errno == EEXIST)
                continue; // another writer made it first
            return errno;
        }
        // The umask may have cut the mode, and the group is the directory's
        // (when the caller may give it).
        if ((mode & ~static_cast<mode_t>(S_IRUSR | S_IWUSR)) != 0)
            (void)::fchmod(fd.get(), mode);
        if (dir.st.st_gid != ::getegid())
            (void)::fchown(fd.get(), static_cast<uid_t>(-1), dir.st.st_gid);
        return 0;
    }
    return EAGAIN;
}

bool fwconf_lock_name(const char *package, char (&out)[NAME_MAX + 1]) {
    const int n = std::snprintf(out, sizeof out, ".%s.fwconf-lock", package);
    return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

int open_lock(const ConfigDir &dir, const char *name, LockedFd &out, struct stat &st) {
    if (const int err = open_lock_file(dir, name, out))
        return err;
    if (::fstat(out.get(), &st) != 0)
        return errno;
    return S_ISREG(st.st_mode) ? 0 : EACCES;
}

int take_named_lock(const ConfigDir &dir, const char *name, long long deadline, LockedFd &out) {
    struct stat st;
    for (;;) {
        LockedFd fd;
        if (const int err = open_lock(dir, name, fd, st))
            return err;
        if (const int err = flock_until(fd.get(), LOCK_EX, deadline))
            return err;
        // Nobody replaces it, but a lock on a file that lost its name would
        // exclude no one.
        if (still_named(dir.fd.get(), name, st)) {
            out = std::move(fd);
            return 0;
        }
        if (monotonic_ms() >= deadline)
            return ETIMEDOUT;
    }
}

int take_fwconf_lock(const ConfigDir &dir, long long deadline, LockedFd &out) {
    char name[NAME_MAX + 1];
    if (!fwconf_lock_name(dir.name, name))
        return ENAMETOOLONG;
    // Made only beside a package that exists.
    if (!dir.exists)
        return ENOENT;
    return take_named_lock(dir, name, deadline, out);
}

int open_package(const ConfigDir &dir, bool lock, long long deadline, PackageFile &out) {
    for (int tries = 0;; ++tries) {
        out.locked = false;
        out.fd.reset(::openat(dir.fd.get(), dir.name,
                              O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        if (!out.fd)
            return errno == ELOOP ? EINVAL : errno;
        if (::fstat(out.fd.get(), &out.st) != 0)
            return errno;
        if (!S_ISREG(out.st.st_mode))
            return EINVAL;
        if (!lock)
            return 0;
        const int err = flock_until(out.fd.get(), LOCK_EX, deadline);
        if (err && err != ETIMEDOUT)
            return err;
        out.locked = err == 0;
        // A commit that held the lock may have renamed a new file in.
        if (!out.locked || tries >= 8 || still_named(dir.fd.get(), dir.name, out.st))
            return 0;
    }
}

} // namespace fwconf

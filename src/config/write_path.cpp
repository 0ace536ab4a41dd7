// fwconf's own lock per configuration file, the save directory and room
// checks, and the clean-up of a failed commit.
#include <fwconf.h>

#include "config/write_path.h"

#include "config/config_internal.h"
#include "config/uci_handles.h"
#include "fwconf_owner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace fwconf {

static bool trusted_owner(const struct stat &st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// The lock directory: only its owner can write it, so no one else can
// plant, remove or replace a lock file in it. Root's lies under /var/run,
// which only root can write; another uid gets one of its own in /tmp.
static int open_lock_dir(Fd &dir) {
    const uid_t euid = ::geteuid();
    char path[64];
    if (euid == 0)
        std::snprintf(path, sizeof path, "/var/run/fwconf");
    else
        std::snprintf(path, sizeof path, "/tmp/.fwconf-%u", static_cast<unsigned>(euid));
    if (::mkdir(path, 0700) != 0 && errno != EEXIST)
        return errno;
    dir.reset(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return errno == ELOOP || errno == ENOTDIR ? EACCES : errno;
    struct stat st;
    if (::fstat(dir.get(), &st) != 0)
        return errno;
    if (st.st_uid != euid || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return EACCES;
    return 0;
}

// NAME (33 bytes) gets the MD5 of the file's canonical path in hex: a fixed
// length whatever the path, and nothing a file name cannot hold.
static int lock_name(const char *confdir, const char *file, char (&name)[33]) {
    MallocText dir(::realpath(confdir, nullptr));
    if (!dir)
        return errno;
    MD5Context md5;
    MD5Init(&md5);
    MD5Update(&md5, reinterpret_cast<const unsigned char *>(dir.get()),
              static_cast<uint32_t>(std::strlen(dir.get())));
    MD5Update(&md5, reinterpret_cast<const unsigned char *>("/"), 1);
    MD5Update(&md5, reinterpret_cast<const unsigned char *>(file),
              static_cast<uint32_t>(std::strlen(file)));
    unsigned char digest[16];
    MD5Final(&md5, digest);
    constexpr char HEX[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        name[2 * i] = HEX[digest[i] >> 4];
        name[2 * i + 1] = HEX[digest[i] & 15];
    }
    name[32] = '\0';
    return 0;
}

static long long monotonic_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ConfigLock::acquire(const char *confdir, const char *file) {
    char name[33];
    int err = lock_name(confdir, file, name);
    if (err)
        return err;
    Fd dir;
    if ((err = open_lock_dir(dir)) != 0)
        return err;
    Fd fd(::openat(dir.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return errno == ELOOP ? EACCES : errno;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) || !trusted_owner(st))
        return EACCES;
    const long long deadline = monotonic_ms() + LOCK_WAIT_SECONDS * 1000LL;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        if (monotonic_ms() >= deadline)
            return ETIMEDOUT;
        const struct timespec pause = {0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    fd_ = std::move(fd);
    return 0;
}

int check_savedir(const char *savedir, const char *name) {
    if (!savedir)
        return 0;
    struct stat st;
    if (::lstat(savedir, &st) != 0)
        return 0; // missing: libuci creates it with mode 0700
    if (S_ISLNK(st.st_mode))
        return EACCES;
    if (!S_ISDIR(st.st_mode))
        return 0; // libuci's save fails on it
    if (!trusted_owner(st) || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return EACCES;
    char path[PATH_MAX];
    const int n = std::snprintf(path, sizeof path, "%s/%s", savedir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return ENAMETOOLONG;
    if (::lstat(path, &st) != 0)
        return 0;
    if (S_ISLNK(st.st_mode) || !trusted_owner(st))
        return EACCES;
    return 0;
}

// Bytes the caller may still write on the file system of PATH; false when
// that cannot be told (the write itself then decides).
static bool room_at(const char *path, unsigned long long *room, unsigned long *block) {
    struct statvfs vfs;
    if (::statvfs(path, &vfs) != 0)
        return false;
    const unsigned long long blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    *room = blocks * vfs.f_frsize;
    *block = vfs.f_bsize;
    return true;
}

// The directory part of PATH, into BUF.
static bool parent_of(const char *path, char (&buf)[PATH_MAX]) {
    const char *slash = std::strrchr(path, '/');
    if (!slash)
        return std::snprintf(buf, sizeof buf, ".") > 0;
    const size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= sizeof buf)
        return false;
    std::memcpy(buf, path, len);
    buf[len] = '\0';
    return true;
}

// The save needs room for the change where the save directory is (or,
// while it is missing, where libuci will create it).
static bool savedir_has_room(const char *savedir, size_t change) {
    unsigned long long room;
    unsigned long block;
    char parent[PATH_MAX];
    if (!room_at(savedir, &room, &block) &&
        !(parent_of(savedir, parent) && room_at(parent, &room, &block)))
        return true;
    return room >= change;
}

// The commit writes the whole new file next to the old one: its current
// size, the change and a block to spare.
static bool file_has_room(const char *file, const char *confdir, size_t change) {
    unsigned long long room;
    unsigned long block;
    struct stat st;
    const unsigned long long size = ::stat(file, &st) == 0 ? st.st_size : 0;
    if (!room_at(file, &room, &block) && !room_at(confdir, &room, &block))
        return true;
    return room >= size + change + block;
}

// Removes from the save directory what is staged for the entry TUPLE names,
// through a context of its own: the committing one may hold a package that
// libuci released while re-reading.
static void revert_entry(const char *confdir, const char *savedir, char *tuple) {
    UciContext ctx(uci_alloc_context());
    if (!ctx || uci_set_confdir(ctx.get(), confdir) != UCI_OK)
        return;
    if (std::strcmp(ctx.get()->savedir, savedir) != 0 &&
        uci_set_savedir(ctx.get(), savedir) != UCI_OK)
        return;
    uci_ptr ptr{};
    if (uci_lookup_ptr(ctx.get(), &ptr, tuple, false) != UCI_OK)
        return;
    (void)uci_revert(ctx.get(), &ptr);
}

static MallocText format_entry(const char *package, const char *section, const char *option) {
    const char *fmt = option ? "%s.%s.%s" : "%s.%s";
    const int n = std::snprintf(nullptr, 0, fmt, package, section, option);
    if (n < 0)
        return MallocText();
    MallocText text(static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1)));
    if (text)
        std::snprintf(text.get(), static_cast<size_t>(n) + 1, fmt, package, section, option);
    return text;
}

CommitResult save_and_commit(uci_context *ctx, uci_package **pkg, const char *package,
                             const char *section, const char *option, size_t change) {
    // The names may point into the package, which the commit replaces.
    MallocText entry(format_entry(package, section, option));
    if (!entry)
        return {ENOMEM, CommitStep::Save};
    char file[PATH_MAX];
    const char *path = (*pkg)->path;
    if (!path) {
        const int n = std::snprintf(file, sizeof file, "%s/%s", ctx->confdir, package);
        if (n < 0 || static_cast<size_t>(n) >= sizeof file)
            return {ENAMETOOLONG, CommitStep::Room};
        path = file;
    }
    // A delta line adds quoting and a newline to the tuple's text.
    const size_t line = change + 4;
    if (!savedir_has_room(ctx->savedir, line) || !file_has_room(path, ctx->confdir, line))
        return {ENOSPC, CommitStep::Room};

    errno = 0;
    int rc = uci_save(ctx, *pkg);
    if (rc != UCI_OK) {
        int err = errno_of_uci(rc, errno);
        struct stat st;
        if (rc == UCI_ERR_IO && ::lstat(ctx->savedir, &st) == 0 && !S_ISDIR(st.st_mode))
            err = ENOTDIR; // what stands there is no directory
        return {err, CommitStep::Save};
    }
    // The merging commit (overwrite off) re-reads the file under libuci's
    // lock and replays each saved change once; it may replace the package.
    errno = 0;
    rc = uci_commit(ctx, pkg, false);
    if (rc != UCI_OK) {
        const int err = errno_of_uci(rc, errno);
        // libuci may have released the package while re-reading.
        *pkg = nullptr;
        // Left staged, the change would reach the file with whoever
        // commits the package next.
        revert_entry(ctx->confdir, ctx->savedir, entry.get());
        return {err, CommitStep::Commit};
    }
    return {0, CommitStep::None};
}

int WriteSession::start(const char *name) {
    if (!ctx_)
        return ENOMEM;
    int err = lock_.acquire(ctx_.get()->confdir, name);
    if (err == 0)
        err = check_savedir(ctx_.get()->savedir, name);
    if (err)
        return err;
    errno = 0;
    const int rc = pkg_.load(name);
    return rc == UCI_OK ? 0 : errno_of_uci(rc, errno);
}

} // namespace fwconf

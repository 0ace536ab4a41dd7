// fwconf's own lock per configuration file, the save directory of each
// write, the guards of a read, the room checks, and the commit that keeps
// the old file until the new one has been read back.
#include <fwconf.h>

#include "config/write_path.h"

#include "config/config_internal.h"
#include "config/uci_handles.h"
#include "fwconf_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

static long long monotonic_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Takes the flock OP on FD without ever blocking, retrying for up to
// SECONDS. 0, or ETIMEDOUT, or the errno value of another failure.
static int flock_within(int fd, int op, int seconds) {
    const long long deadline = monotonic_ms() + seconds * 1000LL;
    for (;;) {
        if (::flock(fd, op | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        if (monotonic_ms() >= deadline)
            return ETIMEDOUT;
        const struct timespec pause = {0, 2 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// DIR + "/" + NAME into OUT; false when it does not fit.
static bool join(char (&out)[PATH_MAX], const char *dir, const char *name) {
    const int n = std::snprintf(out, sizeof out, "%s/%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// The file NAME of CONFDIR with symlinks resolved: its realpath when it
// exists, else that of CONFDIR followed by NAME. 0, or an errno value.
static int resolve_file(const char *confdir, const char *name, char (&out)[PATH_MAX]) {
    char joined[PATH_MAX];
    if (!join(joined, confdir, name))
        return ENAMETOOLONG;
    if (::realpath(joined, out))
        return 0;
    if (errno != ENOENT)
        return errno;
    char dir[PATH_MAX];
    if (!::realpath(confdir, dir))
        return errno;
    const char *base = std::strrchr(name, '/');
    return join(out, std::strcmp(dir, "/") == 0 ? "" : dir, base ? base + 1 : name)
               ? 0
               : ENAMETOOLONG;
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

int lock_key(const char *confdir, const char *name, char (&key)[33]) {
    char resolved[PATH_MAX];
    if (const int err = resolve_file(confdir, name, resolved))
        return err;
    char dir[PATH_MAX];
    if (!parent_of(resolved, dir))
        return ENAMETOOLONG;
    struct stat st;
    if (::stat(dir, &st) != 0)
        return errno;
    const char *base = std::strrchr(resolved, '/');
    base = base ? base + 1 : resolved;
    char text[PATH_MAX + 48];
    const int n = std::snprintf(text, sizeof text, "%llu:%llu/%s",
                                static_cast<unsigned long long>(st.st_dev),
                                static_cast<unsigned long long>(st.st_ino), base);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text)
        return ENAMETOOLONG;
    MD5Context md5;
    MD5Init(&md5);
    MD5Update(&md5, reinterpret_cast<const unsigned char *>(text), static_cast<uint32_t>(n));
    unsigned char digest[16];
    MD5Final(&md5, digest);
    constexpr char HEX[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        key[2 * i] = HEX[digest[i] >> 4];
        key[2 * i + 1] = HEX[digest[i] & 15];
    }
    key[32] = '\0';
    return 0;
}

static LockFailure cause_of(int err) {
    switch (err) {
    case EACCES:
    case EPERM:
        return LockFailure::Permission;
    case EROFS:
        return LockFailure::ReadOnly;
    case ENOENT:
        return LockFailure::Missing;
    default:
        return LockFailure::Other;
    }
}

// Makes (when missing) and opens the lock directory PATH; only its owner
// may write it, so no one else can plant, remove or replace a lock file or
// a save directory in it. 0, or an errno value with *WHY set.
static int open_dir_of_own(const char *path, Fd &dir, LockFailure *why) {
    if (::mkdir(path, 0700) != 0 && errno != EEXIST) {
        *why = cause_of(errno);
        return errno;
    }
    dir.reset(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        const int err = errno;
        *why = err == ELOOP || err == ENOTDIR ? LockFailure::NotOwn : cause_of(err);
        return err == ELOOP || err == ENOTDIR ? EACCES : err;
    }
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) {
        *why = LockFailure::Other;
        return errno;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        *why = LockFailure::NotOwn;
        return EACCES;
    }
    return 0;
}

// Root's lock directory lies under /var/run, which only root can write, or
// in /tmp when /var/run is read-only or missing; another uid gets one of
// its own in /tmp.
static int open_lock_dir(Fd &dir, char (&path)[64], LockFailure *why) {
    const uid_t euid = ::geteuid();
    if (euid == 0) {
        std::snprintf(path, sizeof path, "/var/run/fwconf");
        const int err = open_dir_of_own(path, dir, why);
        if (err != EROFS && err != ENOENT)
            return err;
    }
    std::snprintf(path, sizeof path, "/tmp/.fwconf-%u", static_cast<unsigned>(euid));
    return open_dir_of_own(path, dir, why);
}

int ConfigLock::acquire(const char *confdir, const char *file) {
    char name[33];
    int err = lock_key(confdir, file, name);
    if (err)
        return failed(err, cause_of(err));
    Fd dir;
    LockFailure why = LockFailure::None;
    if ((err = open_lock_dir(dir, dir_, &why)) != 0)
        return failed(err, why);
    Fd fd(::openat(dir.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return errno == ELOOP ? failed(EACCES, LockFailure::NotOwn) : failed(errno, cause_of(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return failed(errno, LockFailure::Other);
    if (!S_ISREG(st.st_mode) || !trusted_owner(st))
        return failed(EACCES, LockFailure::NotOwn);
    if ((err = flock_within(fd.get(), LOCK_EX, LOCK_WAIT_SECONDS)) != 0)
        return failed(err, err == ETIMEDOUT ? LockFailure::Timeout : LockFailure::Other);
    fd_ = std::move(fd);
    return 0;
}

// Removes the files in the directory DIR_FD and then the directory NAME of
// PARENT_FD.
static void remove_stage(int parent_fd, const char *name, int dir_fd) {
    const int fd = ::dup(dir_fd);
    if (fd >= 0) {
        if (DIR *d = ::fdopendir(fd)) {
            while (const dirent *e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    (void)::unlinkat(dir_fd, e->d_name, 0);
            ::closedir(d);
        } else {
            ::close(fd);
        }
    }
    (void)::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

constexpr char STAGE_PREFIX[] = "stage-";

// Removes the save directories in LOCKDIR whose writer is gone: its process
// no longer exists and nothing holds the directory's flock.
static void sweep_stages(const char *lockdir) {
    Fd parent(::open(lockdir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent)
        return;
    const int fd = ::dup(parent.get());
    DIR *d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    while (const dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, STAGE_PREFIX, sizeof STAGE_PREFIX - 1) != 0)
            continue;
        char *end = nullptr;
        const long pid = std::strtol(e->d_name + sizeof STAGE_PREFIX - 1, &end, 10);
        if (pid <= 0 || *end != '-' || pid == ::getpid())
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        Fd stage(::openat(parent.get(), e->d_name,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (stage && ::flock(stage.get(), LOCK_EX | LOCK_NB) == 0)
            remove_stage(parent.get(), e->d_name, stage.get());
    }
    ::closedir(d);
}

int StageDir::make(const char *lockdir) {
    sweep_stages(lockdir);
    const int n = std::snprintf(path_, sizeof path_, "%s/%s%ld-XXXXXX", lockdir, STAGE_PREFIX,
                                static_cast<long>(::getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof path_) {
        path_[0] = '\0';
        return ENAMETOOLONG;
    }
    if (!::mkdtemp(path_)) {
        const int err = errno;
        path_[0] = '\0';
        return err;
    }
    fd_.reset(::open(path_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_ || ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        (void)::rmdir(path_);
        path_[0] = '\0';
        return err;
    }
    return 0;
}

StageDir::~StageDir() {
    if (!path_[0] || !fd_)
        return;
    char parent[PATH_MAX];
    if (!parent_of(path_, parent))
        return;
    Fd p(::open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const char *base = std::strrchr(path_, '/') + 1;
    if (p)
        remove_stage(p.get(), base, fd_.get());
}

void DeltaPathOut::take(uci_context *ctx, bool keep_savedir) {
    restore();
    ctx_ = ctx;
    uci_list *head = &ctx->delta_path;
    for (uci_list *node = head->next; node != head && count_ < MAX_OUT;) {
        uci_list *next = node->next;
        uci_element *e = reinterpret_cast<uci_element *>(node);
        const bool is_savedir = std::strcmp(e->name, ctx->savedir) == 0;
        if (is_savedir != keep_savedir) {
            node->prev->next = node->next;
            node->next->prev = node->prev;
            out_[count_++] = e;
        }
        node = next;
    }
}

void DeltaPathOut::restore() {
    // Back at the front, in their order: they all stood before the entries
    // that stayed.
    while (count_ > 0) {
        uci_list *node = &out_[--count_]->list;
        uci_list *head = &ctx_->delta_path;
        node->next = head->next;
        node->prev = head;
        head->next->prev = node;
        head->next = node;
    }
    ctx_ = nullptr;
}

// The real libuci may load and commit a package from its conf2dir instead
// of confdir; fwconf's contexts use confdir alone. Our layer has no conf2dir.
template <typename Context>
static auto conf2dir_off(Context *ctx, int) -> decltype(ctx->conf2dir, void()) {
    (void)uci_set_conf2dir(ctx, nullptr);
}
template <typename Context>
static void conf2dir_off(Context *, long) {}

int use_stage_dir(uci_context *ctx, const StageDir &stage, DeltaPathOut &out) {
    errno = 0;
    const int rc = uci_set_savedir(ctx, stage.path());
    if (rc != UCI_OK)
        return errno_of_uci(rc, errno);
    out.take(ctx, true);
    conf2dir_off(ctx, 0);
    return 0;
}

enum class Staging { Trusted, Untrusted, Unreadable };

// Whether the shared save directory SAVEDIR and the staging file NAME in it
// could not have been planted by another user; FD gets fwconf's shared lock
// on the staging file when it exists. A staging file the caller may not
// read (root's, to an ordinary user) is none that libuci could read either.
static Staging check_staging(const char *savedir, const char *name, Fd &fd) {
    struct stat st;
    if (!savedir || ::lstat(savedir, &st) != 0 || !S_ISDIR(st.st_mode) || !trusted_owner(st) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)))
        return Staging::Untrusted;
    char path[PATH_MAX];
    if (!join(path, savedir, name))
        return Staging::Untrusted;
    fd.reset(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT ? Staging::Trusted
                               : errno == EACCES ? Staging::Unreadable : Staging::Untrusted;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted_owner(st))
        return Staging::Untrusted;
    return flock_within(fd.get(), LOCK_SH, FILE_WAIT_SECONDS) == 0 ? Staging::Trusted
                                                                    : Staging::Untrusted;
}

// A save directory below a file that is no directory: nothing can be
// created in it, and nothing is read from it.
constexpr char NO_SAVEDIR[] = "/dev/null";

int lock_package_file(uci_context *ctx, const char *name, Fd &fd) {
    char path[PATH_MAX];
    if (!join(path, ctx->confdir, name))
        return 0;
    fd.reset(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fd.reset();
        return 0;
    }
    const int err = flock_within(fd.get(), LOCK_SH, FILE_WAIT_SECONDS);
    if (err)
        fd.reset();
    return err == ETIMEDOUT ? ETIMEDOUT : 0;
}

int guard_read(uci_context *ctx, const char *name, ReadGuard &g) {
    const Staging staging = check_staging(ctx->savedir, name, g.staging);
    if (staging != Staging::Trusted) {
        struct stat st;
        // A missing directory is no warning, but a user could make it
        // before libuci opens it.
        g.untrusted = staging == Staging::Untrusted && ctx->savedir &&
                      ::lstat(ctx->savedir, &st) == 0;
        if (ctx->savedir)
            std::snprintf(g.shared, sizeof g.shared, "%s", ctx->savedir);
        g.staging.reset();
        // The real libuci reads the save directory's file even when it is
        // not on the delta path: the save directory becomes one where no
        // file can be (a read saves nothing), and the shared one goes.
        errno = 0;
        const int rc = uci_set_savedir(ctx, NO_SAVEDIR);
        if (rc != UCI_OK)
            return errno_of_uci(rc, errno);
        g.out.take(ctx, true);
    }
    return lock_package_file(ctx, name, g.file);
}

int load_locked(uci_context *ctx, const char *name, uci_package **pkg) {
    Fd file;
    if (lock_package_file(ctx, name, file) == ETIMEDOUT) {
        errno = ETIMEDOUT;
        return UCI_ERR_IO;
    }
    return uci_load(ctx, name, pkg);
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

// The save needs room for the change where the save directory is.
static bool savedir_has_room(const char *savedir, size_t change) {
    unsigned long long room;
    unsigned long block;
    if (!room_at(savedir, &room, &block))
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

// A package as the commit writes it: exported without a header into
// memory. Null when memory runs out.
struct Exported {
    MallocText text;
    size_t size = 0;
};

static bool export_package(uci_context *ctx, uci_package *pkg, Exported &out) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = ::open_memstream(&buf, &size);
    if (!f)
        return false;
    const int rc = uci_export(ctx, f, pkg, false);
    const bool closed = std::fclose(f) == 0;
    out.text.reset(buf);
    out.size = size;
    return rc == UCI_OK && closed && buf;
}

// Parses the open file FD as package NAME in a context of its own and
// exports it into OUT; false when it does not parse.
static bool reread(int fd, const char *name, Exported &out) {
    const int copy = ::dup(fd);
    FILE *f = copy >= 0 ? ::fdopen(copy, "r") : nullptr;
    if (!f) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    UciContext ctx(uci_alloc_context());
    uci_package *pkg = nullptr;
    bool ok = ctx && uci_import(ctx.get(), f, name, &pkg, true) == UCI_OK && pkg;
    std::fclose(f);
    if (ok)
        ok = export_package(ctx.get(), pkg, out);
    return ok;
}

// The name of the old file's link beside the file RESOLVED.
static bool kept_name(const char *resolved, char (&out)[PATH_MAX]) {
    char dir[PATH_MAX];
    if (!parent_of(resolved, dir))
        return false;
    const char *base = std::strrchr(resolved, '/');
    base = base ? base + 1 : resolved;
    const int n = std::snprintf(out, sizeof out, "%s/.%s.fwconf-old", dir, base);
    return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// A dead writer's link beside the file NAME of CONFDIR: removed when the
// file parses, else put back over the file its commit left.
static void recover_kept(const char *confdir, const char *name) {
    char resolved[PATH_MAX], kept[PATH_MAX];
    struct stat st;
    if (resolve_file(confdir, name, resolved) != 0 || !kept_name(resolved, kept) ||
        ::lstat(kept, &st) != 0)
        return;
    Fd fd(::open(resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    Exported current;
    if (fd && reread(fd.get(), name, current))
        (void)::unlink(kept);
    else
        (void)::rename(kept, resolved);
}

int prepare_write(uci_context *ctx, const char *name, const ConfigLock &lock, StageDir &stage,
                  DeltaPathOut &out) {
    if (const int err = stage.make(lock.dir()))
        return err;
    if (const int err = use_stage_dir(ctx, stage, out))
        return err;
    recover_kept(ctx->confdir, name);
    return 0;
}

// Whether the file system of PATH has no room for SIZE bytes more.
static bool full_for(const char *path, size_t size) {
    char dir[PATH_MAX];
    unsigned long long room;
    unsigned long block;
    return parent_of(path, dir) && room_at(dir, &room, &block) && room < size + block;
}

// Nobody else may hold a lock on the file when the commit starts: the real
// libuci's commit waits for its exclusive lock without a bound.
static int file_free(const char *path) {
    Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return flock_within(fd.get(), LOCK_EX, FILE_WAIT_SECONDS) == ETIMEDOUT ? ETIMEDOUT : 0;
}

static bool same_text(const Exported &a, const Exported &b) {
    return a.text && b.text && a.size == b.size &&
           std::memcmp(a.text.get(), b.text.get(), a.size) == 0;
}

// Whether FOUND, a file other than the old one, holds COMMITTED (of CTX),
// the package as libuci's merging commit re-read and wrote it. It differs
// from what this call expected when another program committed between this
// call's load and its commit; a file that holds it whole is no torn file,
// and putting the old one back would undo that other commit.
static bool holds_merged(uci_context *ctx, uci_package *committed, const Exported &found) {
    Exported written;
    return committed && export_package(ctx, committed, written) && same_text(found, written);
}

// After a commit: whether the file RESOLVED holds EXPECTED, or else the
// package COMMITTED (null when the commit failed) as holds_merged tells.
// When it holds neither and it is no longer the file OLD_INO, which KEPT
// links, the old file is put back, unless someone replaced the file again
// meanwhile.
static bool check_commit(uci_context *ctx, uci_package *committed, const char *resolved,
                         const char *name, const Exported &expected, bool have_kept,
                         const char *kept, ino_t old_ino) {
    Fd fd(::open(resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    Exported found;
    const bool read = fd && ::fstat(fd.get(), &st) == 0;
    if (read && reread(fd.get(), name, found) &&
        (same_text(found, expected) ||
         (st.st_ino != old_ino && holds_merged(ctx, committed, found)))) {
        if (have_kept)
            (void)::unlink(kept);
        return true;
    }
    struct stat now;
    if (have_kept && read && st.st_ino != old_ino && ::stat(resolved, &now) == 0 &&
        now.st_ino == st.st_ino && now.st_dev == st.st_dev)
        (void)::rename(kept, resolved);
    else if (have_kept)
        (void)::unlink(kept);
    return false;
}

CommitResult save_and_commit(uci_context *ctx, uci_package **pkg, size_t change) {
    const char *name = (*pkg)->e.name;
    char file[PATH_MAX];
    const char *path = (*pkg)->path;
    if (!path) {
        if (!join(file, ctx->confdir, name))
            return {ENAMETOOLONG, CommitStep::Room};
        path = file;
    }
    // A delta line adds quoting and a newline to the tuple's text.
    const size_t line = change + 4;
    if (!savedir_has_room(ctx->savedir, line) || !file_has_room(path, ctx->confdir, line))
        return {ENOSPC, CommitStep::Room};
    if (file_free(path) == ETIMEDOUT)
        return {ETIMEDOUT, CommitStep::Busy};

    // What the file must hold afterwards; the name is copied, as the
    // commit replaces the package.
    Exported expected;
    MallocText pkg_name(::strdup(name));
    if (!pkg_name || !export_package(ctx, *pkg, expected))
        return {ENOMEM, CommitStep::Save};
    char resolved[PATH_MAX], kept[PATH_MAX];
    struct stat old;
    bool have_kept = false;
    ino_t old_ino = 0;
    if (::realpath(path, resolved) && ::stat(resolved, &old) == 0 && kept_name(resolved, kept)) {
        old_ino = old.st_ino;
        (void)::unlink(kept);
        if (::link(resolved, kept) == 0) {
            have_kept = true;
        } else if (errno == ENOSPC || errno == EDQUOT) {
            return {ENOSPC, CommitStep::Room};
        } else if (errno == EROFS || errno == EACCES) {
            return {errno, CommitStep::Room};
        } // else a file system without hard links: on without
    } else {
        const size_t n = std::strlen(path);
        if (n >= sizeof resolved)
            return {ENAMETOOLONG, CommitStep::Room};
        std::memcpy(resolved, path, n + 1);
    }

    errno = 0;
    int rc = uci_save(ctx, *pkg);
    if (rc != UCI_OK) {
        const int err = errno_of_uci(rc, errno);
        if (have_kept)
            (void)::unlink(kept);
        return {err, CommitStep::Save};
    }
    // The merging commit (overwrite off) re-reads the file under libuci's
    // lock and replays each saved change once; it may replace the package.
    errno = 0;
    rc = uci_commit(ctx, pkg, false);
    const int commit_errno = errno;
    if (rc != UCI_OK)
        *pkg = nullptr; // libuci may have released it while re-reading
    if (!check_commit(ctx, rc == UCI_OK ? *pkg : nullptr, resolved, pkg_name.get(), expected,
                      have_kept, kept, old_ino)) {
        if (rc != UCI_OK)
            return {errno_of_uci(rc, commit_errno), CommitStep::Commit};
        return {full_for(resolved, expected.size) ? ENOSPC : EIO, CommitStep::Check};
    }
    if (rc != UCI_OK)
        return {errno_of_uci(rc, commit_errno), CommitStep::Commit};
    return {0, CommitStep::None};
}

int WriteSession::start(const char *name, const char *confdir) {
    if (!ctx_)
        return ENOMEM;
    if (confdir) {
        errno = 0;
        const int rc = uci_set_confdir(ctx_.get(), confdir);
        if (rc != UCI_OK)
            return errno_of_uci(rc, errno);
    }
    int err = lock_.acquire(ctx_.get()->confdir, name);
    if (err == 0)
        err = prepare_write(ctx_.get(), name, lock_, stage_, out_);
    if (err)
        return err;
    Fd file;
    if (lock_package_file(ctx_.get(), name, file) == ETIMEDOUT)
        return ETIMEDOUT;
    errno = 0;
    const int rc = pkg_.load(name);
    return rc == UCI_OK ? 0 : errno_of_uci(rc, errno);
}

int PackageSession::start(const char *name) {
    if (!ctx_)
        return ENOMEM;
    if (const int err = guard_read(ctx_.get(), name, guard_))
        return err;
    const int rc = pkg_.load(name);
    return rc == UCI_OK ? 0 : errno_of_uci(rc, 0);
}

} // namespace fwconf

// Commit: writing a package file crash-safely under the package's lock.
#include <uci.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace uci_impl {

namespace {

void close_dir(DIR *dir) { ::closedir(dir); }
using Dir = fwconf::FreedBy<DIR, close_dir>;

// True when A and B describe the same file.
bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The temporary files of a commit are named confdir/.<package>.ucitmp-XXXXXX,
// a name of this library's own: libuci's are .<package>.uci-XXXXXX, and the
// sweep below must never take one of those for a dead one of ours.
constexpr char TEMP_END[] = ".ucitmp-XXXXXX";
constexpr size_t TEMP_RANDOM = 6; // the Xs

// The temporary file of a commit: removed unless it was renamed into place.
// Its writer holds an exclusive flock on it until it is renamed or removed,
// so a temporary file that can be locked was left by a commit that died.
// It also takes the committers' lock (see lock_package_file) on it, so that
// once renamed into place it is the locked package file.
class TempFile {
public:
    TempFile(char *path, bool range_locks) : path_(path), range_locks_(range_locks) {}
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() {
        if (created_)
            ::unlink(path_); // before the lock goes with the descriptor
    }
    int create();
    void keep() { created_ = false; }
    const char *path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    char *path_;
    bool range_locks_;
    Fd fd_;
    bool created_ = false;
};

// Between mkostemp and the lock, another commit may find the new file
// unlocked and remove it; the name is then made afresh.
int TempFile::create() {
    size_t len = std::strlen(path_);
    for (int attempt = 0; attempt < 8; attempt++) {
        std::memcpy(path_ + len - 6, "XXXXXX", 6);
        fd_.reset(::mkostemp(path_, O_CLOEXEC));
        if (!fd_)
            return -1;
        created_ = true;
        struct stat held, now;
        if (lock_fd(fd_.get(), LOCK_EX) != UCI_OK ||
            (range_locks_ && lock_range(fd_.get(), COMMIT_LOCK_BYTE, 1) != UCI_OK) ||
            ::fstat(fd_.get(), &held) != 0)
            return -1;
        if (::lstat(path_, &now) == 0 && same_file(now, held))
            return fd_.get();
        created_ = false; // the name is no longer this file's
    }
    return -1;
}

} // namespace

// Writes P into a new file next to the others and fsyncs it. The stream
// writes through a second descriptor, so closing it keeps the lock.
static int write_temp(Context *c, const Package *p, TempFile *tmp) {
    int fd = tmp->create();
    if (fd < 0)
        return UCI_ERR_IO;
    int stream_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FILE *f = stream_fd >= 0 ? ::fdopen(stream_fd, "w") : nullptr;
    if (!f) {
        if (stream_fd >= 0)
            ::close(stream_fd);
        return UCI_ERR_IO;
    }
    export_package(f, p, false, (c->pub.flags & UCI_FLAG_EXPORT_NAME) != 0);
    bool ok = std::fflush(f) == 0 && !std::ferror(f) && ::fsync(fd) == 0;
    ok = std::fclose(f) == 0 && ok;
    return ok ? UCI_OK : UCI_ERR_IO;
}

// Removes the temporary files of package NAME in CONFDIR that no live
// commit holds (see TempFile). The lock must be on the file still at that
// name, or the file is not removed.
static void remove_dead_temp_files(const char *confdir, const char *name) {
    int dir_fd = ::open(confdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Dir dir(dir_fd >= 0 ? ::fdopendir(dir_fd) : nullptr);
    if (!dir) {
        if (dir_fd >= 0)
            ::close(dir_fd);
        return;
    }
    size_t name_len = std::strlen(name);
    while (const dirent *entry = ::readdir(dir.get())) {
        const char *n = entry->d_name;
        if (n[0] != '.' || std::strncmp(n + 1, name, name_len) != 0 ||
            std::strncmp(n + 1 + name_len, TEMP_END, sizeof TEMP_END - 1 - TEMP_RANDOM) != 0 ||
            std::strlen(n + 1 + name_len) != sizeof TEMP_END - 1)
            continue;
        Fd fd(::openat(dir_fd, n, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held, now;
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0 ||
            !S_ISREG(held.st_mode) || ::fstatat(dir_fd, n, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(now, held))
            continue;
        (void)::unlinkat(dir_fd, n, 0);
    }
}

// Syncs the directory that holds the file PATH names (symlinks followed),
// so that a rename into it survives a power cut. Nothing is reported: the
// file is in place by then, and an error would tell the caller that the
// commit failed.
static void sync_directory_of(const char *path) {
    char resolved[PATH_MAX];
    if (!::realpath(path, resolved))
        return;
    char *slash = std::strrchr(resolved, '/');
    if (!slash)
        return;
    slash[slash == resolved ? 1 : 0] = '\0';
    Fd dir(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        (void)::fsync(dir.get());
}

// Puts the temporary file in place of PATH, following symlinks so that a
// link stays a link, with the mode the old file had, and then empties the
// delta file DELTA_FD (-1: none) at once, so that the lines it held and the
// file that holds them now are both seen for as short a time as can be.
// A failed truncation is not reported: the package file holds the changes
// by now, and IO would tell the caller they were not written.
static int replace_file(const char *path, TempFile *tmp, int delta_fd) {
    char resolved[PATH_MAX];
    struct stat st;
    if (!::realpath(path, resolved) || ::stat(resolved, &st) != 0 ||
        ::fchmod(tmp->fd(), st.st_mode & 07777) != 0 || ::rename(tmp->path(), resolved) != 0)
        return UCI_ERR_IO;
    tmp->keep();
    if (delta_fd >= 0) {
        int truncated = ::ftruncate(delta_fd, 0);
        (void)truncated;
    }
    return UCI_OK;
}

// Drops P and parses the locked file FD again in its place.
static int reread(Context *c, uci_package **handle, int fd, const char *path) {
    Package *old = impl(*handle);
    Malloced<char> name(dup_text(old->pub.e.name));
    Malloced<char> path_copy(dup_text(path));
    if (!name || !path_copy)
        return UCI_ERR_MEM;
    package_free(old);
    // libuci leaves the handle on the released package when the re-read
    // fails; a null handle cannot be used by mistake.
    *handle = nullptr;
    Package *fresh = nullptr;
    int rc = parse_file(c, fd, name.get(), &fresh);
    if (rc != UCI_OK)
        return rc;
    fresh->pub.path = path_copy.release();
    fresh->pub.has_delta = true;
    list_add_tail(&c->pub.root, &fresh->pub.e.list);
    *handle = &fresh->pub;
    return UCI_OK;
}

// Opens the package file PATH (made with MODE when missing) and takes the
// committers' lock on it: an exclusive lock of the open file, which readers'
// flocks do not see, so that no reader ever waits for a commit. Where the
// kernel has no such locks (*RANGE_LOCKS false then), the exclusive flock
// serves instead, held for the whole commit.
// The lock counts only while the locked file is still the one at PATH: a
// commit that held the lock before may have renamed a new file over it
// meanwhile, and then the new file is opened and locked in its turn.
static int lock_package_file(const char *path, mode_t mode, Fd *fd, bool *range_locks) {
    for (;;) {
        fd->reset(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, mode));
        if (!*fd)
            return UCI_ERR_IO;
        int rc = lock_range(fd->get(), COMMIT_LOCK_BYTE, 1);
        *range_locks = rc != UCI_ERR_NOTFOUND;
        if (rc == UCI_ERR_IO)
            return rc;
        // The flock that libuci's committers take: waited for, so that a
        // commit does not start while another program holds it, but kept
        // only where no range lock serves.
        if (lock_fd(fd->get(), LOCK_EX) != UCI_OK)
            return UCI_ERR_IO;
        if (*range_locks)
            (void)::flock(fd->get(), LOCK_UN);
        struct stat held, now;
        if (::fstat(fd->get(), &held) != 0)
            return UCI_ERR_IO;
        if (::stat(path, &now) == 0 && same_file(now, held))
            return UCI_OK;
    }
}

// Opens the save directory's delta file of NAME and locks it exclusively,
// for the whole commit: lines another process saves meanwhile wait, so none
// is emptied away unapplied. No file is no error; a symlink, or a save
// directory that is one, is.
static int lock_delta_file(Context *c, const char *name, Fd *fd) {
    fd->reset(open_nofollow_in(c->pub.savedir, name, O_RDWR | O_NONBLOCK, 0));
    int rc = lock_regular(fd, LOCK_EX);
    if (rc == UCI_ERR_NOTFOUND)
        return errno == ELOOP ? UCI_ERR_IO : UCI_OK;
    return rc;
}

int commit_package(Context *c, uci_package **handle, bool overwrite) {
    if (!handle || !*handle)
        return UCI_ERR_INVAL;
    Package *p = impl(*handle);
    const char *name = p->pub.e.name;
    Malloced<char> path;
    if (p->pub.path) {
        path.reset(dup_text(p->pub.path));
    } else {
        if (!overwrite || !valid_package_name(name))
            return UCI_ERR_INVAL;
        path.reset(concat(c->pub.confdir, "/", name));
    }
    Malloced<char> tmp_path(concat(c->pub.confdir, "/.", name, TEMP_END));
    const char *slash = path ? std::strrchr(path.get(), '/') : nullptr;
    Malloced<char> mode_ref(path ? concat(c->pub.confdir, "/", slash ? slash + 1 : path.get())
                                 : nullptr);
    if (!path || !tmp_path || !mode_ref)
        return UCI_ERR_MEM;

    Fd fd;
    bool range_locks = false;
    int rc = lock_package_file(path.get(), mode_of(mode_ref.get(), UCI_FILEMODE), &fd,
                               &range_locks);
    if (rc != UCI_OK)
        return rc;

    // The delta file is emptied only once the new file is in place, so a
    // failed write loses no saved change (libuci empties it first).
    Fd delta_fd;
    if (p->pub.has_delta) {
        if (!overwrite) {
            rc = save_pending(c, p);
            if (rc == UCI_OK)
                rc = reread(c, handle, fd.get(), path.get());
            if (rc != UCI_OK)
                return rc;
            p = impl(*handle);
        }
        rc = lock_delta_file(c, p->pub.e.name, &delta_fd);
        if (rc != UCI_OK)
            return rc;
        unsigned applied = 0;
        rc = apply_delta_files(c, p, &applied, delta_fd ? delta_fd.get() : NO_SAVEDIR_FILE);
        if (rc != UCI_OK)
            return rc;
        if (applied == 0) {
            remove_dead_temp_files(c->pub.confdir, p->pub.e.name);
            return UCI_OK; // nothing applied: the file stays as it is
        }
    }

    // The committers' lock is held until the new file is in place (libuci
    // releases its lock before the rename), and the new file's own after.
    TempFile tmp(tmp_path.get(), range_locks);
    rc = write_temp(c, p, &tmp);
    // From the rename until the delta file is empty, the new file says that
    // it holds that file's lines.
    off_t marker = range_locks && delta_fd ? delta_marker(delta_fd.get()) : -1;
    if (rc == UCI_OK && marker > 0 && lock_range(tmp.fd(), marker, 1) != UCI_OK)
        rc = UCI_ERR_IO;
    if (rc == UCI_OK)
        rc = replace_file(path.get(), &tmp, delta_fd.get());
    if (rc != UCI_OK)
        return rc;
    if (marker > 0)
        unlock_range(tmp.fd(), marker, 1);
    if (range_locks)
        (void)::flock(tmp.fd(), LOCK_UN); // renamed: no sweep can take it for dead
    sync_directory_of(path.get());
    remove_dead_temp_files(c->pub.confdir, p->pub.e.name);
    return UCI_OK;
}

} // namespace uci_impl

using namespace uci_impl;

extern "C" int uci_commit(struct uci_context *ctx, struct uci_package **pkg, bool overwrite) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    return finish_call(c, commit_package(c, pkg, overwrite));
}

namespace uci_impl {

// Does the decoded delta LINE change SECTION (and OPTION, when given) of PACKAGE?
static bool delta_line_matches(char *line, const char *package, const char *section,
                               const char *option) {
    if (std::strchr("+-@^|~", line[0]) && line[0])
        line++;
    uci_ptr ptr;
    if (parse_ptr(&ptr, line) != UCI_OK || std::strcmp(ptr.package, package) != 0)
        return false;
    if (!section)
        return true;
    if (!ptr.section || std::strcmp(ptr.section, section) != 0)
        return false;
    return !option || (ptr.option && !std::strcmp(ptr.option, option));
}

// Rewrites the save directory's delta file of PACKAGE without the lines
// that change what SECTION/OPTION name; other lines keep their bytes.
static int filter_delta_file(Context *c, const char *package, const char *section,
                             const char *option) {
    Fd fd(open_nofollow_in(c->pub.savedir, package, O_RDWR | O_NONBLOCK, 0));
    int rc = lock_regular(&fd, LOCK_EX);
    if (rc == UCI_ERR_NOTFOUND)
        return errno == ENOENT || errno == ENOTDIR || errno == EISDIR ? UCI_OK : UCI_ERR_IO;
    if (rc != UCI_OK || !fd)
        return rc;
    Buf content;
    rc = read_all(fd.get(), &content);
    if (rc != UCI_OK)
        return rc;
    Buf kept;
    LineReader r(content.data ? content.data : "", content.len);
    for (;;) {
        size_t begin = r.input_offset();
        if (!r.start_line())
            break;
        size_t start;
        bool drop = r.read_arg(&start) == UCI_OK && r.buf[r.pos] == '\0' && r.buf[start] &&
                    delta_line_matches(r.buf + start, package, section, option);
        if (!drop)
            kept.append(content.data + begin, r.input_offset() - begin);
    }
    if (r.out_of_memory() || kept.failed)
        return UCI_ERR_MEM;
    if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) < 0 ||
        !write_all(fd.get(), kept.data, kept.len))
        return UCI_ERR_IO;
    return UCI_OK;
}

static int revert(Context *c, uci_ptr *ptr) {
    int rc = complete_ptr(c, ptr);
    if (rc != UCI_OK)
        return rc;
    Package *p = impl(ptr->p);
    if (!p->pub.has_delta)
        return UCI_ERR_INVAL;
    rc = save_pending(c, p);
    if (rc != UCI_OK)
        return rc;
    // The texts may point into the package, which goes away.
    Malloced<char> package(dup_text(p->pub.e.name));
    Malloced<char> section(ptr->section ? dup_text(ptr->section) : nullptr);
    Malloced<char> option(ptr->section && ptr->option ? dup_text(ptr->option) : nullptr);
    if (!package || (ptr->section && !section) || (ptr->section && ptr->option && !option))
        return UCI_ERR_MEM;
    package_free(p);
    ptr->p = nullptr;
    ptr->s = nullptr;
    ptr->o = nullptr;
    ptr->last = nullptr;
    ptr->package = ptr->section = ptr->option = nullptr;
    rc = filter_delta_file(c, package.get(), section.get(), option.get());
    if (rc != UCI_OK)
        return rc;
    Package *fresh = nullptr;
    rc = load_package(c, package.get(), &fresh);
    if (rc != UCI_OK)
        return rc;
    ptr->p = &fresh->pub;
    ptr->package = fresh->pub.e.name;
    ptr->last = &fresh->pub.e;
    return UCI_OK;
}

} // namespace uci_impl

extern "C" int uci_revert(struct uci_context *ctx, struct uci_ptr *ptr) {
    if (!ctx)
        return UCI_ERR_INVAL;
    Context *c = begin_call(ctx);
    if (!ptr)
        return finish_call(c, UCI_ERR_INVAL);
    return finish_call(c, revert(c, ptr));
}

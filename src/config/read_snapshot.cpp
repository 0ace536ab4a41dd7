// A read's snapshot: the package file, and the staged changes that count.
#include "config/read_snapshot.h"

#include "config/config_internal.h"
#include "config/dir_trust.h"
#include "config/failure.h"
#include "config/file_io.h"
#include "config/file_lock.h"
#include "config/uci_lock.h"
#include "fwconf_owner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fwconf {

namespace {

void close_stream(std::FILE *f) { std::fclose(f); }
using Stream = FreedBy<std::FILE, close_stream>;

} // namespace

MallocText staged_copy(const char *savedir, const char *name, long long deadline, size_t *size,
                       Staged *staged) {
    *staged = Staged::None;
    struct stat st;
    if (!savedir || ::lstat(savedir, &st) != 0)
        return MallocText(); // none there: nothing staged
    if (!S_ISDIR(st.st_mode) || !owned_by_us(st) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        *staged = Staged::Untrusted;
        return MallocText();
    }
    char path[PATH_MAX];
    const int n = std::snprintf(path, sizeof path, "%s/%s", savedir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return MallocText();
    LockedFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        // A staging file the caller may not read (root's, to a user) is one
        // libuci could not read either.
        if (errno != ENOENT && errno != EACCES)
            *staged = Staged::Untrusted;
        return MallocText();
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !owned_by_us(st) ||
        flock_until(fd.get(), LOCK_SH, deadline) != 0) {
        *staged = Staged::Untrusted;
        return MallocText();
    }
    MallocText bytes = read_whole(fd.get(), st.st_size, size);
    if (bytes && *size)
        *staged = Staged::Applied;
    return *size ? std::move(bytes) : MallocText();
}

namespace {

// Keeps the entries of a context's delta path other than its save
// directory out of the list while a load runs, and puts them back (libuci
// frees the list with the context).
class DeltaPathOut {
public:
    explicit DeltaPathOut(uci_context *ctx) : ctx_(ctx) {
        uci_list *head = &ctx->delta_path;
        for (uci_list *node = head->next; node != head && count_ < MAX_OUT;) {
            uci_list *next = node->next;
            uci_element *e = reinterpret_cast<uci_element *>(node);
            if (std::strcmp(e->name, ctx->savedir) != 0) {
                node->prev->next = node->next;
                node->next->prev = node->prev;
                out_[count_++] = e;
            }
            node = next;
        }
    }
    ~DeltaPathOut() {
        // Back at the front, in their order: they stood before the rest.
        while (count_ > 0) {
            uci_list *node = &out_[--count_]->list;
            uci_list *head = &ctx_->delta_path;
            node->next = head->next;
            node->prev = head;
            head->next->prev = node;
            head->next = node;
        }
    }
    DeltaPathOut(const DeltaPathOut &) = delete;
    DeltaPathOut &operator=(const DeltaPathOut &) = delete;

private:
    static constexpr int MAX_OUT = 4;
    uci_context *ctx_;
    uci_element *out_[MAX_OUT] = {};
    int count_ = 0;
};

// The real libuci may load a package from its conf2dir instead of confdir.
// Our layer has none.
template <typename Context>
auto conf2dir_off(Context *ctx, int) -> decltype(ctx->conf2dir, void()) {
    (void)uci_set_conf2dir(ctx, nullptr);
}
template <typename Context>
void conf2dir_off(Context *, long) {}

bool write_all(const char *path, const char *bytes, size_t size) {
    Fd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd && write_whole(fd.get(), bytes, size) == 0;
}

// Loads package NAME from PACKAGE_BYTES with STAGED_BYTES applied, in a
// private directory that is removed afterwards (step 3). 0 or an errno
// value.
int load_with_staged(uci_context *ctx, const char *name, const char *package_bytes,
                     size_t package_size, const char *staged_bytes, size_t staged_size,
                     uci_package **pkg) {
    char dir[] = "/tmp/.fwconf-read-XXXXXX";
    if (!::mkdtemp(dir))
        return errno;
    // The package in DIR/c, its staged changes in DIR: libuci's file of a
    // package and its delta file share the package's name.
    char confdir[sizeof dir + 2], file[PATH_MAX], delta[PATH_MAX];
    std::snprintf(confdir, sizeof confdir, "%s/c", dir);
    std::snprintf(file, sizeof file, "%s/%s", confdir, name);
    std::snprintf(delta, sizeof delta, "%s/%s", dir, name);
    int err = 0;
    if (::mkdir(confdir, 0700) != 0) {
        err = errno;
    } else if (!write_all(file, package_bytes, package_size) ||
               !write_all(delta, staged_bytes, staged_size)) {
        err = errno ? errno : EIO;
    } else {
        UciCall held;
        errno = 0;
        int rc = uci_set_confdir(ctx, confdir);
        if (rc == UCI_OK)
            rc = uci_set_savedir(ctx, dir);
        if (rc == UCI_OK) {
            conf2dir_off(ctx, 0);
            DeltaPathOut out(ctx);
            rc = uci_load(ctx, name, pkg);
        }
        if (rc != UCI_OK) {
            *pkg = nullptr;
            err = errno_of_uci(rc, errno);
            note_uci_failure(ctx, name); // a parse error names its line and byte
        }
    }
    (void)::unlink(file);
    (void)::unlink(delta);
    (void)::rmdir(confdir);
    (void)::rmdir(dir);
    return err;
}

// A stream over an open package file, read a chunk at a time: libuci's
// import gets the file without a whole copy of ours beside it. Like read_whole,
// a read that comes back short is the end of the file, so that a small
// package takes one pread; an empty file reads as one newline.
struct FileSource {
    int fd;
    off_t at;
    bool end;
};

ssize_t read_source(void *cookie, char *buf, size_t size) {
    FileSource *src = static_cast<FileSource *>(cookie);
    if (src->end || size == 0)
        return 0;
    ssize_t got;
    do
        got = ::pread(src->fd, buf, size, src->at);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return -1;
    if (got == 0 && src->at == 0) {
        // An empty stream is an empty package; the import wants a byte.
        buf[0] = '\n';
        got = 1;
    }
    src->at += got;
    src->end = static_cast<size_t>(got) < size;
    return got;
}

} // namespace

int import_package(uci_context *ctx, int fd, const char *name, uci_package **pkg) {
    FileSource src = {fd, 0, false};
    cookie_io_functions_t io = {read_source, nullptr, nullptr, nullptr};
    // A buffer of ours, not one of the stream's own from the heap; an
    // unbuffered stream would hand the import its bytes one at a time.
    char chunk[4096];
    UciCall held;
    errno = 0;
    Stream f(::fopencookie(&src, "r", io));
    if (!f)
        return errno ? errno : ENOMEM;
    (void)std::setvbuf(f.get(), chunk, _IOFBF, sizeof chunk);
    *pkg = nullptr;
    const int rc = uci_import(ctx, f.get(), name, pkg, true);
    if (rc != UCI_OK) {
        *pkg = nullptr;
        note_uci_failure(ctx, name); // a parse error names its line and byte
        return errno_of_uci(rc, 0);
    }
    return *pkg ? 0 : EIO;
}

int read_package(uci_context *ctx, const char *file, const char *name, long long deadline,
                 uci_package **pkg, Staged *staged) {
    *staged = Staged::None;
    Fd fd(::open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return errno;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    size_t staged_size = 0;
    MallocText changes = staged_copy(ctx->savedir, name, deadline, &staged_size, staged);
    if (!changes)
        return import_package(ctx, fd.get(), name, pkg);
    size_t package_size = 0;
    MallocText package = read_whole(fd.get(), st.st_size, &package_size);
    if (!package)
        return errno ? errno : ENOMEM;
    return load_with_staged(ctx, name, package.get(), package_size, changes.get(), staged_size,
                            pkg);
}

} // namespace fwconf

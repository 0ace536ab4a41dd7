// A new package file, written whole and renamed over the old one.
#include "config/atomic_replace.h"

#include "config/file_io.h"
#include "config/file_lock.h"
#include "config/intent.h"
#include "config/uci_lock.h"
#include "fwconf_owner.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1) // linux/fs.h, which not every C library's headers give
#endif

namespace fwconf {

namespace {

constexpr char NEW_INFIX[] = ".fwconf-new.";
constexpr size_t SUFFIX_LEN = 6;

// ".<name>.fwconf-new." into OUT; its length, or 0 when it does not fit
// with a suffix.
size_t new_prefix(const char *name, char (&out)[NAME_MAX + 1]) {
    const int n = std::snprintf(out, sizeof out, ".%s%s", name, NEW_INFIX);
    if (n < 0 || static_cast<size_t>(n) + SUFFIX_LEN >= sizeof out)
        return 0;
    return static_cast<size_t>(n);
}

// Whether NAME is a new file of some package, ".<package>.fwconf-new.XXXXXX";
// its package's name length in *PACKAGE_LEN.
bool is_new_file_name(const char *name, size_t len, size_t *package_len) {
    constexpr size_t tail = sizeof NEW_INFIX - 1 + SUFFIX_LEN;
    if (len < 2 + tail || name[0] != '.' ||
        std::memcmp(name + len - tail, NEW_INFIX, sizeof NEW_INFIX - 1) != 0)
        return false;
    for (size_t i = len - SUFFIX_LEN; i < len; ++i)
        if (!((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= '0' && name[i] <= '9')))
            return false;
    *package_len = len - tail - 1;
    return true;
}

// New files of other packages that a dead writer left, met in a sweep:
// removed once their package's lock is had without waiting and no intent
// record is there that may still name them.
struct Orphans {
    static constexpr int MAX = 4;
    char names[MAX][NAME_MAX + 1];
    size_t package_len[MAX];
    int count = 0;
    int seen = 0;
    bool intent_new = false; // an unfinished intent record

    void add(const char *name, size_t len, size_t package_len_) {
        ++seen;
        if (count == MAX)
            return; // the next sweep takes the rest
        std::memcpy(names[count], name, len + 1);
        package_len[count++] = package_len_;
    }

    void remove(const ConfigDir &dir) {
        for (int i = 0; i < count; ++i) {
            char package[NAME_MAX + 1];
            std::memcpy(package, names[i] + 1, package_len[i]);
            package[package_len[i]] = '\0';
            char lock_name[NAME_MAX + 1];
            LockedFd lock;
            struct stat st;
            // No lock is made for a package that is gone.
            if (::fstatat(dir.fd.get(), package, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !fwconf_lock_name(package, lock_name) ||
                take_named_lock(dir, lock_name, 0, lock) != 0 || intent_present(dir))
                continue;
            (void)::unlinkat(dir.fd.get(), names[i], 0);
        }
        LockedFd lock;
        if (intent_new && take_named_lock(dir, INTENT_LOCK, 0, lock) == 0)
            (void)::unlinkat(dir.fd.get(), INTENT_NEW, 0);
    }
};

} // namespace

int sweep_new_files(const ConfigDir &dir, const char *package) {
    char prefix[NAME_MAX + 1];
    const size_t prefix_len = new_prefix(package, prefix);
    if (!prefix_len)
        return 0;
    // The directory is read through its own descriptor, which nothing else
    // reads (a second read of it, after a start over, finds nothing more:
    // the first swept).
    struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    Orphans orphans;
    alignas(8) char buf[2048];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dir.fd.get(), buf, sizeof buf);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            const Entry *e = reinterpret_cast<const Entry *>(buf + at);
            at += e->reclen;
            if (e->name[0] != '.')
                continue;
            const size_t len = std::strlen(e->name);
            size_t package_len;
            if (!is_new_file_name(e->name, len, &package_len)) {
                orphans.intent_new |= std::strcmp(e->name, INTENT_NEW) == 0;
                continue;
            }
            // The caller holds fwconf's lock of its package, so no live
            // writer has one of its new files.
            if (len == prefix_len + SUFFIX_LEN && std::strncmp(e->name, prefix, prefix_len) == 0)
                (void)::unlinkat(dir.fd.get(), e->name, 0);
            else
                orphans.add(e->name, len, package_len);
        }
    }
    orphans.remove(dir);
    return orphans.seen;
}

namespace {

// Makes the new file PREFIX + a random suffix in DIR_FD, writing its name
// into NAME. The descriptor, or -1 with errno set.
int create_new(int dir_fd, const char *prefix, size_t prefix_len, char (&name)[NAME_MAX + 1]) {
    static constexpr char DIGITS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Unique enough with the clock, a counter and where the stack lies;
    // O_EXCL settles the rest.
    static thread_local unsigned calls;
    uint64_t seed = static_cast<uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                    static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&ts)) << 16 ^
                    static_cast<uint64_t>(ts.tv_sec) ^ ++calls;
    std::memcpy(name, prefix, prefix_len);
    for (int tries = 0; tries < 100; ++tries) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t bits = seed >> 16;
        for (size_t i = 0; i < SUFFIX_LEN; ++i, bits /= 36)
            name[prefix_len + i] = DIGITS[bits % 36];
        name[prefix_len + SUFFIX_LEN] = '\0';
        const int fd = ::openat(dir_fd, name,
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                S_IRUSR | S_IWUSR);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives the new file FD the old file's owner (as root) and mode before a
// byte is written. 0, or an errno value.
int take_old_identity(int fd, const struct stat &old, bool as_root) {
    if (as_root && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return errno;
    const mode_t mode = old.st_mode & 07777;
    if (mode != (S_IRUSR | S_IWUSR) && ::fchmod(fd, mode) != 0)
        return errno;
    return 0;
}

// The new file as the export's stream: its bytes gather in the stream's
// buffer and go to the file a buffer at a time, so that the export never
// stands whole in memory beside the package. A write error is kept for the
// caller.
struct FileSink {
    int fd;
    int err;
    bool summed;
    uint64_t sum;
};

ssize_t write_sink(void *cookie, const char *bytes, size_t size) {
    FileSink *sink = static_cast<FileSink *>(cookie);
    if (sink->summed)
        sink->sum = checksum(sink->sum, bytes, size);
    if ((sink->err = write_whole(sink->fd, bytes, size)) != 0) {
        errno = sink->err;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

// The stream's buffer: room for the old file and some growth, so that a
// package of up to MAX_BUFFER bytes goes out in one write, and no more than
// that for a larger one.
constexpr size_t MAX_BUFFER = 64 * 1024;
constexpr size_t GROWTH = 4096;

size_t buffer_size(off_t old_size) {
    const size_t old = old_size > 0 ? static_cast<size_t>(old_size) : 0;
    return old < MAX_BUFFER - GROWTH ? old + GROWTH : MAX_BUFFER;
}

// Exports PKG into the new file FD (the old file OLD_SIZE bytes), synced,
// and closes it; its identity and, when SUMMED, its checksum into OUT. 0,
// or an errno value with *STEP set.
int write_new(int fd, off_t old_size, uci_context *ctx, uci_package *pkg, bool summed,
              NewFile &out, ReplaceStep *step) {
    Fd file(fd);
    *step = ReplaceStep::Write;
    const size_t cap = buffer_size(old_size);
    MallocText buffer(static_cast<char *>(std::malloc(cap)));
    if (!buffer)
        return ENOMEM;
    FileSink sink = {file.get(), 0, summed, CHECKSUM_START};
    cookie_io_functions_t io = {nullptr, write_sink, nullptr, nullptr};
    std::FILE *f = ::fopencookie(&sink, "w", io);
    if (!f)
        return ENOMEM;
    (void)std::setvbuf(f, buffer.get(), _IOFBF, cap);
    int rc;
    {
        UciCall held;
        rc = uci_export(ctx, f, pkg, false);
    }
    // The rest of the buffer goes out here; the stream leaves the file open.
    const bool closed = std::fclose(f) == 0;
    if (sink.err)
        return sink.err;
    if (rc != UCI_OK || !closed)
        return rc == UCI_OK || rc == UCI_ERR_MEM ? ENOMEM : EIO;
    out.sum = sink.sum;
    if (::fsync(file.get()) != 0 || ::fstat(file.get(), &out.st) != 0) {
        *step = ReplaceStep::Sync;
        return errno;
    }
    if (::close(file.release()) != 0) {
        *step = ReplaceStep::Sync;
        return errno;
    }
    return 0;
}

} // namespace

int write_new_file(const ConfigDir &dir, const struct stat &old, bool as_root, uci_context *ctx,
                   uci_package *pkg, bool summed, NewFile &out, ReplaceStep *step) {
    *step = ReplaceStep::Create;
    out.made = false;
    char prefix[NAME_MAX + 1];
    const size_t prefix_len = new_prefix(dir.name, prefix);
    if (!prefix_len)
        return ENAMETOOLONG;
    const int fd = create_new(dir.fd.get(), prefix, prefix_len, out.name);
    if (fd < 0)
        return errno;
    out.made = true;
    int err = take_old_identity(fd, old, as_root);
    if (err)
        ::close(fd);
    else
        err = write_new(fd, old.st_size, ctx, pkg, summed, out, step);
    if (err)
        remove_new_file(dir, out);
    return err;
}

void remove_new_file(const ConfigDir &dir, NewFile &file) {
    if (file.made)
        (void)::unlinkat(dir.fd.get(), file.name, 0);
    file.made = false;
}

const char *new_file_suffix(const NewFile &file) {
    const size_t len = std::strlen(file.name);
    return len >= SUFFIX_LEN ? file.name + len - SUFFIX_LEN : file.name;
}

bool new_file_name(const char *package, const char *suffix, char (&out)[NAME_MAX + 1]) {
    const int n = std::snprintf(out, sizeof out, ".%s%s%s", package, NEW_INFIX, suffix);
    return n >= 0 && static_cast<size_t>(n) < sizeof out && std::strlen(suffix) == SUFFIX_LEN;
}

int rename_over(const ConfigDir &dir, NewFile &file, const struct stat &old, ReplaceStep *step) {
    const int fd = dir.fd.get();
    // Exchanged, the file displaced is known for sure: another program's
    // commit renamed in after the last look would be overwritten by a
    // rename. Its file goes back, and the caller starts over on it.
    if (::syscall(SYS_renameat2, fd, file.name, fd, dir.name, RENAME_EXCHANGE) == 0) {
        struct stat displaced;
        if (::fstatat(fd, file.name, &displaced, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(displaced, old)) {
            (void)::unlinkat(fd, file.name, 0);
            file.made = false;
            return 0;
        }
        if (::syscall(SYS_renameat2, fd, file.name, fd, dir.name, RENAME_EXCHANGE) != 0 &&
            ::renameat(fd, file.name, fd, dir.name) != 0)
            file.made = false; // their file holds our name: not ours to remove
        *step = ReplaceStep::Moved;
        return ESTALE;
    }
    // A file system that cannot exchange: a last look, then the rename.
    if (errno != EINVAL && errno != ENOSYS) {
        *step = ReplaceStep::Rename;
        return errno;
    }
    if (!still_named(fd, dir.name, old)) {
        *step = ReplaceStep::Moved;
        return ESTALE;
    }
    if (::renameat(fd, file.name, fd, dir.name) != 0) {
        *step = ReplaceStep::Rename;
        return errno;
    }
    file.made = false;
    return 0;
}

int replace_package(const ConfigDir &dir, const struct stat &old, bool as_root, uci_context *ctx,
                    uci_package *pkg, ReplaceStep *step) {
    NewFile file;
    sweep_new_files(dir, dir.name);
    int err = write_new_file(dir, old, as_root, ctx, pkg, false, file, step);
    if (!err)
        err = rename_over(dir, file, old, step);
    if (err) {
        remove_new_file(dir, file);
        return err;
    }
    if (::fsync(dir.fd.get()) != 0 && errno != EINVAL) {
        *step = ReplaceStep::SyncDir;
        return EINPROGRESS;
    }
    *step = ReplaceStep::None;
    return 0;
}

const char *replace_step_text(ReplaceStep step) {
    switch (step) {
    case ReplaceStep::Create: return "make the new file";
    case ReplaceStep::Write: return "write the new file";
    case ReplaceStep::Sync: return "sync the new file";
    case ReplaceStep::Moved: return "replace the file, which another program replaced meanwhile";
    case ReplaceStep::Rename: return "rename the new file over the old one";
    case ReplaceStep::SyncDir: return "sync the directory after the rename";
    default: return "replace the file";
    }
}

} // namespace fwconf

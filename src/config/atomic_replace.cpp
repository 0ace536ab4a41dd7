// A new package file, written whole and renamed over the old one.
#include "config/atomic_replace.h"

#include "config/file_lock.h"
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

// Removes the temporaries of PREFIX in DIR_FD that a dead writer left: the
// caller holds fwconf's lock, so no live writer has one. The directory is
// read through its own descriptor, which nothing else reads (a second read
// of it, after a start over, finds nothing more: the first swept).
void sweep(int dir_fd, const char *prefix, size_t prefix_len) {
    struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buf[2048];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dir_fd, buf, sizeof buf);
        if (got <= 0)
            return;
        for (long at = 0; at < got;) {
            const Entry *e = reinterpret_cast<const Entry *>(buf + at);
            at += e->reclen;
            if (std::strncmp(e->name, prefix, prefix_len) == 0 &&
                std::strlen(e->name) == prefix_len + SUFFIX_LEN)
                (void)::unlinkat(dir_fd, e->name, 0);
        }
    }
}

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
};

ssize_t write_sink(void *cookie, const char *bytes, size_t size) {
    FileSink *sink = static_cast<FileSink *>(cookie);
    for (size_t left = size; left;) {
        const ssize_t put = ::write(sink->fd, bytes, left);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            sink->err = put < 0 ? errno : EIO;
            errno = sink->err;
            return -1;
        }
        bytes += put;
        left -= static_cast<size_t>(put);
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
// and closes it. 0, or an errno value with *STEP set.
int write_new(int fd, off_t old_size, uci_context *ctx, uci_package *pkg, ReplaceStep *step) {
    Fd file(fd);
    *step = ReplaceStep::Write;
    const size_t cap = buffer_size(old_size);
    MallocText buffer(static_cast<char *>(std::malloc(cap)));
    if (!buffer)
        return ENOMEM;
    FileSink sink = {file.get(), 0};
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
    if (::fsync(file.get()) != 0) {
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

int replace_package(const ConfigDir &dir, const struct stat &old, bool as_root, uci_context *ctx,
                    uci_package *pkg, ReplaceStep *step) {
    *step = ReplaceStep::Create;
    char prefix[NAME_MAX + 1];
    const size_t prefix_len = new_prefix(dir.name, prefix);
    if (!prefix_len)
        return ENAMETOOLONG;
    sweep(dir.fd.get(), prefix, prefix_len);

    char name[NAME_MAX + 1];
    const int fd = create_new(dir.fd.get(), prefix, prefix_len, name);
    if (fd < 0)
        return errno;
    int err = take_old_identity(fd, old, as_root);
    if (err)
        ::close(fd);
    else
        err = write_new(fd, old.st_size, ctx, pkg, step);
    if (!err && !still_named(dir.fd.get(), dir.name, old)) {
        *step = ReplaceStep::Moved;
        err = ESTALE;
    }
    if (!err && ::renameat(dir.fd.get(), name, dir.fd.get(), dir.name) != 0) {
        err = errno;
        *step = ReplaceStep::Rename;
    }
    if (err) {
        (void)::unlinkat(dir.fd.get(), name, 0);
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

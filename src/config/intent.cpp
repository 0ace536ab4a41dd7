// The intent record: written at the commit point, read by recovery and by
// reads that follow it.
#include "config/intent.h"

#include "config/atomic_replace.h"
#include "config/file_io.h"
#include "config/file_lock.h"
#include "fwconf_owner.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fwconf {

uint64_t checksum(uint64_t sum, const void *bytes, size_t size) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < size; ++i)
        sum = (sum ^ p[i]) * 0x100000001b3ull;
    return sum;
}

namespace {

constexpr char MAGIC[] = "fwconf-intent 1\n";
// A record's size at most: a line a package.
constexpr size_t LINE_MAX_LEN = 160 + NAME_MAX;
constexpr size_t RECORD_MAX = sizeof MAGIC + 32 + MAX_INTENT_PACKAGES * LINE_MAX_LEN;

constexpr int OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool same_ctime(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether ST is the old version E names. While the rename over it runs,
// the name still leads to the old file after its change time has moved on
// (and its links are gone): a read, which holds no lock, takes the device
// and inode alone, so that it follows the record through that moment.
// Recovery, holding the locks, wants the change time too: a file with
// that device and inode and another change time is another program's
// (inode numbers are reused) or was changed by one.
bool is_old_version(const IntentEntry &e, const struct stat &st, bool reading = false) {
    return st.st_dev == e.old_dev && st.st_ino == e.old_ino &&
           (reading || same_ctime(st.st_ctim, e.old_ctime));
}

// A name the record may hold: a plain name in the directory.
bool plain_name(const char *name) {
    return name[0] && name[0] != '.' && !std::strchr(name, '/');
}

// Parses the record's text TEXT (LEN bytes, NUL after them) into OUT. 0, or
// EIO when it is no whole record of fwconf's.
int parse_intent(char *text, size_t len, Intent &out) {
    const char *sum_line = nullptr;
    for (const char *p = text + len; p > text;) {
        --p;
        if (p > text && p[-1] == '\n' && std::strncmp(p, "sum ", 4) == 0) {
            sum_line = p;
            break;
        }
    }
    if (!sum_line || text[len - 1] != '\n' || std::strncmp(text, MAGIC, sizeof MAGIC - 1) != 0)
        return EIO;
    unsigned long long sum;
    char tail;
    if (std::sscanf(sum_line, "sum %16llx%c", &sum, &tail) != 2 || tail != '\n' ||
        sum != checksum(CHECKSUM_START, text, static_cast<size_t>(sum_line - text)))
        return EIO;
    char *line = text + sizeof MAGIC - 1;
    char *end = nullptr;
    const unsigned long count = std::strtoul(line, &end, 10);
    if (end == line || *end != '\n' || count == 0 || count > MAX_INTENT_PACKAGES)
        return EIO;
    out.count = count;
    line = end + 1;
    for (size_t i = 0; i < count; ++i) {
        char *nl = std::strchr(line, '\n');
        if (!nl || line >= sum_line)
            return EIO;
        *nl = '\0';
        IntentEntry &e = out.entries[i];
        unsigned long long v[6];
        long nsec;
        int used = 0;
        if (std::sscanf(line, "%llu %llu %llu %ld %llu %llu %llu %16" SCNx64 " %7s %n", &v[0],
                        &v[1], &v[2], &nsec, &v[3], &v[4], &v[5], &e.new_sum, e.suffix,
                        &used) != 9 ||
            used <= 0)
            return EIO;
        const char *name = line + used;
        if (std::strlen(name) > NAME_MAX || !plain_name(name) || std::strlen(e.suffix) != 6)
            return EIO;
        std::strcpy(e.name, name);
        e.old_dev = static_cast<dev_t>(v[0]);
        e.old_ino = static_cast<ino_t>(v[1]);
        e.old_ctime.tv_sec = static_cast<time_t>(v[2]);
        e.old_ctime.tv_nsec = nsec;
        e.new_dev = static_cast<dev_t>(v[3]);
        e.new_ino = static_cast<ino_t>(v[4]);
        e.new_size = static_cast<off_t>(v[5]);
        line = nl + 1;
    }
    return line == sum_line ? 0 : EIO;
}

// Reads the record open as FD into OUT. 0, EIO for one that is not whole,
// or the errno value of the read.
int read_intent(int fd, Intent &out) {
    if (::fstat(fd, &out.st) != 0)
        return errno;
    if (!S_ISREG(out.st.st_mode))
        return EIO;
    if (out.st.st_size > static_cast<off_t>(RECORD_MAX))
        return EIO;
    size_t len = 0;
    MallocText text = read_whole(fd, out.st.st_size, &len);
    if (!text)
        return errno;
    if (len == 0 || len > RECORD_MAX)
        return EIO;
    text.get()[len] = '\0';
    return parse_intent(text.get(), len, out);
}

Intent *new_intent() { return static_cast<Intent *>(std::calloc(1, sizeof(Intent))); }
void free_intent(Intent *i) { std::free(i); }
using IntentPtr = FreedBy<Intent, free_intent>;

// The checksum of the file NAME in DIR_FD, read whole: true when it is
// SIZE bytes with checksum SUM.
bool file_matches(int dir_fd, const char *name, off_t size, uint64_t sum) {
    Fd fd(::openat(dir_fd, name, OPEN_FLAGS));
    if (!fd)
        return false;
    char buf[4096];
    uint64_t got_sum = CHECKSUM_START;
    off_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got_sum = checksum(got_sum, buf, static_cast<size_t>(n));
        got += n;
    }
    return got == size && got_sum == sum;
}

// The locks of a record's packages, taken in the order of their files'
// identities: the order every transaction takes them in.
struct RecordLocks {
    LockedFd fds[MAX_INTENT_PACKAGES];
    struct stat st[MAX_INTENT_PACKAGES];
    size_t order[MAX_INTENT_PACKAGES];
    size_t count = 0;
};

// Takes the locks of INTENT's packages that exist into LOCKS, then the
// transaction lock into TXN. 0 or an errno value.
int take_record_locks(const ConfigDir &dir, const Intent &intent, long long deadline,
                      RecordLocks &locks, LockedFd &txn) {
    for (size_t i = 0; i < intent.count; ++i) {
        struct stat st;
        char lock_name[NAME_MAX + 1];
        // A package that is gone has nothing left to finish.
        if (::fstatat(dir.fd.get(), intent.entries[i].name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !fwconf_lock_name(intent.entries[i].name, lock_name))
            continue;
        const size_t at = locks.count;
        if (const int err = open_lock(dir, lock_name, locks.fds[at], locks.st[at]))
            return err;
        insert_in_lock_order(locks.order, at,
                             [&locks](size_t k) -> const struct stat & { return locks.st[k]; });
        ++locks.count;
    }
    for (size_t i = 0; i < locks.count; ++i)
        if (const int err = flock_until(locks.fds[locks.order[i]].get(), LOCK_EX, deadline))
            return err;
    return take_named_lock(dir, INTENT_LOCK, deadline, txn);
}

// Where the package of an entry stands.
enum class Stand {
    Ready,   // its old version, and its new file the one written
    Missing, // its old version, but no such new file
    Renamed, // its new file, renamed in
    Theirs,  // neither: another program's commit, or gone
};

Stand stand_of(int dir_fd, const IntentEntry &e, bool reading) {
    char new_name[NAME_MAX + 1];
    if (!new_file_name(e.name, e.suffix, new_name))
        return Stand::Missing;
    // A read looks at two names while the transaction may rename one over
    // the other: a new file gone between the looks is looked for again
    // under the package's name.
    for (int look = 0; look < 2; ++look) {
        struct stat cur, fresh;
        const bool here = ::fstatat(dir_fd, e.name, &cur, AT_SYMLINK_NOFOLLOW) == 0;
        if (here && cur.st_dev == e.new_dev && cur.st_ino == e.new_ino)
            return Stand::Renamed;
        if (!here || !is_old_version(e, cur, reading))
            return Stand::Theirs;
        if (::fstatat(dir_fd, new_name, &fresh, AT_SYMLINK_NOFOLLOW) == 0 &&
            fresh.st_dev == e.new_dev && fresh.st_ino == e.new_ino &&
            fresh.st_size == e.new_size &&
            file_matches(dir_fd, new_name, e.new_size, e.new_sum))
            return Stand::Ready;
        if (!reading)
            break;
    }
    return Stand::Missing;
}

// Whether the transaction of INTENT reached the disk whole: no package is
// still its old version without its new file. A record can reach the disk
// before a new file's name does (both wait for the directory's sync); no
// package is renamed before that sync, so such a transaction is undone.
bool whole(int dir_fd, const Intent &intent, Stand *stands, bool reading) {
    bool all = true;
    for (size_t i = 0; i < intent.count; ++i) {
        stands[i] = stand_of(dir_fd, intent.entries[i], reading);
        all &= stands[i] != Stand::Missing;
    }
    return all;
}

// States B to D: renames every ready package's new file over it, or, when
// the transaction did not reach the disk whole, removes the new files. 0,
// or EIO when a package could not be made what the others are.
int finish(const ConfigDir &dir, const Intent &intent, bool *renamed) {
    Stand stands[MAX_INTENT_PACKAGES];
    const bool done = whole(dir.fd.get(), intent, stands, false);
    int result = 0;
    for (size_t i = 0; i < intent.count; ++i) {
        const IntentEntry &e = intent.entries[i];
        char new_name[NAME_MAX + 1];
        if (!new_file_name(e.name, e.suffix, new_name))
            continue;
        if (done && stands[i] == Stand::Ready) {
            if (::renameat(dir.fd.get(), new_name, dir.fd.get(), e.name) == 0) {
                *renamed = true;
                continue;
            }
            syslog(LOG_ERR, "fwconf recovery: %s/%s: the new file could not be renamed in: %s\n",
                   dir.where, e.name, std::strerror(errno));
            result = EIO;
            continue;
        }
        if (stands[i] == Stand::Theirs && ::faccessat(dir.fd.get(), new_name, F_OK,
                                                      AT_SYMLINK_NOFOLLOW) == 0)
            syslog(LOG_WARNING,
                   "fwconf recovery: %s/%s was replaced by another program after an interrupted "
                   "transaction; it is kept as that program wrote it\n",
                   dir.where, e.name);
        if (!done && stands[i] == Stand::Renamed) {
            syslog(LOG_ERR,
                   "fwconf recovery: %s/%s: renamed in, but another package of its transaction "
                   "has lost its new file\n",
                   dir.where, e.name);
            result = EIO;
        }
        (void)::unlinkat(dir.fd.get(), new_name, 0);
    }
    if (!done && result == 0)
        syslog(LOG_WARNING,
               "fwconf recovery: a transaction in %s had not reached the disk whole; every "
               "package of it stays as it was\n",
               dir.where);
    return result;
}

} // namespace

void fill_entry(IntentEntry &e, const char *name, const struct stat &old,
                const struct stat &new_st, uint64_t sum, const char *suffix) {
    e.old_dev = old.st_dev;
    e.old_ino = old.st_ino;
    e.old_ctime = old.st_ctim;
    e.new_dev = new_st.st_dev;
    e.new_ino = new_st.st_ino;
    e.new_size = new_st.st_size;
    e.new_sum = sum;
    std::snprintf(e.suffix, sizeof e.suffix, "%s", suffix);
    std::snprintf(e.name, sizeof e.name, "%s", name);
}

bool intent_present(const ConfigDir &dir) {
    struct stat st;
    return ::fstatat(dir.fd.get(), INTENT_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int write_intent(const ConfigDir &dir, const Intent &intent, bool *committed) {
    *committed = false;
    MallocText text(static_cast<char *>(std::malloc(RECORD_MAX)));
    if (!text)
        return ENOMEM;
    size_t len = 0;
    const auto put = [&](const char *fmt, auto... args) {
        const int n = std::snprintf(text.get() + len, RECORD_MAX - len, fmt, args...);
        if (n > 0)
            len += static_cast<size_t>(n) < RECORD_MAX - len ? static_cast<size_t>(n) : 0;
    };
    put("%s%zu\n", MAGIC, intent.count);
    for (size_t i = 0; i < intent.count; ++i) {
        const IntentEntry &e = intent.entries[i];
        put("%llu %llu %llu %ld %llu %llu %llu %016" PRIx64 " %s %s\n",
            static_cast<unsigned long long>(e.old_dev), static_cast<unsigned long long>(e.old_ino),
            static_cast<unsigned long long>(e.old_ctime.tv_sec),
            static_cast<long>(e.old_ctime.tv_nsec),
            static_cast<unsigned long long>(e.new_dev), static_cast<unsigned long long>(e.new_ino),
            static_cast<unsigned long long>(e.new_size), e.new_sum, e.suffix, e.name);
    }
    put("sum %016" PRIx64 "\n", checksum(CHECKSUM_START, text.get(), len));

    const int dir_fd = dir.fd.get();
    // Only a writer that held the transaction lock and died leaves one.
    (void)::unlinkat(dir_fd, INTENT_NEW, 0);
    Fd fd(::openat(dir_fd, INTENT_NEW, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0644));
    if (!fd)
        return errno;
    int err = 0;
    // Readable by whoever reads the packages: reads follow it.
    if (::fchmod(fd.get(), 0644) != 0)
        err = errno;
    if (!err)
        err = write_whole(fd.get(), text.get(), len);
    if (!err && ::fsync(fd.get()) != 0)
        err = errno;
    if (!err && ::close(fd.release()) != 0)
        err = errno;
    if (!err && ::renameat(dir_fd, INTENT_NEW, dir_fd, INTENT_NAME) != 0)
        err = errno;
    if (err) {
        (void)::unlinkat(dir_fd, INTENT_NEW, 0);
        return err;
    }
    *committed = true;
    if (::fsync(dir_fd) != 0 && errno != EINVAL)
        return EINPROGRESS;
    return 0;
}

void remove_intent(const ConfigDir &dir) { (void)::unlinkat(dir.fd.get(), INTENT_NAME, 0); }

int recover_intent(const ConfigDir &dir, long long deadline) {
    IntentPtr owner(new_intent());
    if (!owner)
        return ENOMEM;
    Intent *intent = owner.get();
    for (int round = 0; round < 4; ++round) {
        Fd fd(::openat(dir.fd.get(), INTENT_NAME, OPEN_FLAGS));
        if (!fd)
            return errno == ENOENT ? 0 : errno;
        int err = read_intent(fd.get(), *intent);
        const bool damaged = err == EIO;
        if (err && !damaged)
            return err;
        if (damaged)
            intent->count = 0; // no package's lock to take
        RecordLocks locks;
        LockedFd txn;
        if ((err = take_record_locks(dir, *intent, deadline, locks, txn)) != 0)
            return err;
        if (!still_named(dir.fd.get(), INTENT_NAME, intent->st))
            continue; // another writer finished it; look again
        if (damaged) {
            syslog(LOG_ERR,
                   "fwconf recovery: %s/%s is no intent record fwconf wrote whole; removed, and "
                   "no package changed\n",
                   dir.where, INTENT_NAME);
            remove_intent(dir);
            return 0;
        }
        bool renamed = false;
        const int result = finish(dir, *intent, &renamed);
        // The renames must be on the disk before the record goes.
        if (renamed && ::fsync(dir.fd.get()) != 0 && errno != EINVAL)
            return EIO;
        remove_intent(dir);
        (void)::unlinkat(dir.fd.get(), INTENT_NEW, 0);
        return result;
    }
    return EAGAIN;
}

bool intent_redirect(const char *confdir, const char *file, char (&out)[PATH_MAX]) {
    char path[PATH_MAX];
    int n = std::snprintf(path, sizeof path, "%s/%s", confdir, INTENT_NAME);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return false;
    Fd fd(::open(path, OPEN_FLAGS));
    if (!fd)
        return false;
    IntentPtr owner(new_intent());
    Intent *intent = owner.get();
    struct stat st;
    if (!intent || read_intent(fd.get(), *intent) != 0 || ::stat(file, &st) != 0)
        return false;
    // Only a transaction that reached the disk whole is followed, as
    // recovery would finish it.
    Fd dir_fd(::open(confdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Stand stands[MAX_INTENT_PACKAGES];
    if (!dir_fd || !whole(dir_fd.get(), *intent, stands, true))
        return false;
    for (size_t i = 0; i < intent->count; ++i) {
        const IntentEntry &e = intent->entries[i];
        char new_name[NAME_MAX + 1];
        if (stands[i] != Stand::Ready || !is_old_version(e, st, true) ||
            !new_file_name(e.name, e.suffix, new_name))
            continue;
        n = std::snprintf(out, sizeof out, "%s/%s", confdir, new_name);
        return n > 0 && static_cast<size_t>(n) < sizeof out;
    }
    return false;
}

} // namespace fwconf

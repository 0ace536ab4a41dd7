// The walk to a configuration file's directory, one component at a time.
#include "config/dir_trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fwconf {

bool owned_by_us(const struct stat &st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

static bool others_may_write(const struct stat &st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A directory that may stand on the way to root's file: root's or the
// caller's, and writable by no one else unless it is sticky.
static bool trusted_on_way(const struct stat &st) {
    return owned_by_us(st) && (!others_may_write(st) || (st.st_mode & S_ISVTX));
}

namespace {

// The walk's place: the directory reached, and the text of the way there
// for the log. At the root no descriptor is held: the root's entries are
// named by their absolute paths ("/etc"), which an emulator that maps a
// target's own root onto a directory of the host's (qemu-user's -L) keeps
// as they are, while it would open "/" itself as that directory.
struct Place {
    Fd fd;
    bool at_root = false;
    struct stat st = {};
    bool readable = false; // opened O_RDONLY rather than O_PATH
    char shown[PATH_MAX] = {};

    // The descriptor and name that reach the entry COMP from here, BUF
    // holding the name when it is an absolute path.
    int base() const { return at_root ? AT_FDCWD : fd.get(); }
    const char *entry(const char *comp, char (&buf)[NAME_MAX + 2]) const {
        if (!at_root)
            return comp;
        std::snprintf(buf, sizeof buf, "/%s", comp);
        return buf;
    }
};

bool append(char (&text)[PATH_MAX], const char *part) {
    const size_t used = std::strlen(text);
    const int n = std::snprintf(text + used, sizeof text - used, "%s%s",
                                used == 1 && text[0] == '/' ? "" : "/", part);
    return n >= 0 && static_cast<size_t>(n) < sizeof text - used;
}

// Back at "/", checked when CHECKED. 0, or an errno value.
int at_root(Place &p, bool checked) {
    p.fd.reset();
    p.at_root = true;
    p.readable = false;
    std::snprintf(p.shown, sizeof p.shown, "/");
    if (::stat("/", &p.st) != 0)
        return errno;
    return checked && !trusted_on_way(p.st) ? EACCES : 0;
}

// Replaces the text still to walk, which starts at REST inside BUF, by
// TARGET followed by what comes after the component that ends at END.
bool splice(char (&buf)[PATH_MAX], const char *target, const char *end) {
    char joined[PATH_MAX];
    const int n = std::snprintf(joined, sizeof joined, "%s%s%s", target, *end ? "/" : "", end);
    if (n < 0 || static_cast<size_t>(n) >= sizeof joined)
        return false;
    std::memcpy(buf, joined, static_cast<size_t>(n) + 1);
    return true;
}

} // namespace

int open_config_dir(const char *confdir, const char *name, bool checked, ConfigDir &out) {
    char path[PATH_MAX];
    char cwd[PATH_MAX] = "";
    if (confdir[0] != '/' && !::getcwd(cwd, sizeof cwd))
        return errno;
    int n = std::snprintf(path, sizeof path, "%s%s%s/%s", cwd, *cwd ? "/" : "", confdir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return ENAMETOOLONG;

    Place here;
    int err = at_root(here, checked);
    auto refuse = [&](const char *shown) {
        std::snprintf(out.where, sizeof out.where, "%s", shown);
        return EACCES;
    };
    if (err)
        return err == EACCES ? refuse("/") : err;
    int links = 0, relooks = 0;
    const char *p = path;
    char comp[NAME_MAX + 1], rooted[NAME_MAX + 2];
    for (;;) {
        while (*p == '/')
            ++p;
        const char *end = std::strchr(p, '/');
        if (!end)
            end = p + std::strlen(p);
        const size_t len = static_cast<size_t>(end - p);
        if (len == 0)
            return EISDIR; // the path names a directory
        if (len > NAME_MAX)
            return ENAMETOOLONG;
        std::memcpy(comp, p, len);
        comp[len] = '\0';
        const char *after = end;
        while (*after == '/')
            ++after;
        const bool last = *after == '\0';
        if (!last && std::strcmp(comp, ".") == 0) {
            p = after;
            continue;
        }

        struct stat st;
        Fd next;
        if (!last) {
            // The directory that holds the file is the one kept: opened so
            // that flock and fsync work on it.
            bool holder = false;
            if (const char *slash = std::strchr(after, '/'))
                holder = slash[std::strspn(slash, "/")] == '\0';
            else
                holder = true;
            bool readable = holder;
            next.reset(::openat(here.base(), here.entry(comp, rooted),
                                (holder ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW |
                                    O_CLOEXEC));
            if (!next && holder && errno == EACCES) {
                // Searchable but not readable: the walk may still go on
                // through it when a symlink leads elsewhere.
                readable = false;
                next.reset(::openat(here.base(), here.entry(comp, rooted),
                                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (next) {
                if (::fstat(next.get(), &st) != 0)
                    return errno;
                if (!append(here.shown, comp))
                    return ENAMETOOLONG;
                if (checked && !trusted_on_way(st))
                    return refuse(here.shown);
                here.readable = readable;
                here.fd = std::move(next);
                here.at_root = false;
                here.st = st;
                p = after;
                continue;
            }
            if (errno != ENOTDIR && errno != ELOOP)
                return errno;
        }
        // The file's own name, or an entry on the way that is no directory.
        if (::fstatat(here.base(), here.entry(comp, rooted), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (last && errno == ENOENT)
                break; // no such file yet: its directory still counts
            return errno;
        }
        if (!S_ISLNK(st.st_mode)) {
            // No directory when opened, one now: someone who may write
            // HERE exchanged the name between the two looks. Look again
            // (a few times at most), so that it is judged as what it is.
            if (!last && S_ISDIR(st.st_mode) && ++relooks <= MAX_LINKS)
                continue;
            if (!last)
                return ENOTDIR;
            out.exists = true;
            out.file_st = st;
            break;
        }
        // A symlink: only one that no one else could have made or changed.
        if (checked && others_may_write(here.st) && !owned_by_us(st))
            return refuse(here.shown);
        if (++links > MAX_LINKS)
            return ELOOP;
        char target[PATH_MAX];
        const ssize_t got =
            ::readlinkat(here.base(), here.entry(comp, rooted), target, sizeof target - 1);
        if (got < 0)
            return errno;
        if (got == 0)
            return ENOENT;
        target[got] = '\0';
        if (!splice(path, target, after))
            return ENAMETOOLONG;
        p = path;
        if (target[0] == '/') {
            if ((err = at_root(here, checked)) != 0)
                return err == EACCES ? refuse("/") : err;
        }
    }
    // The file's own directory: no one else may make a name in it.
    if (checked && others_may_write(here.st))
        return refuse(here.shown);
    if (!here.readable) {
        here.fd.reset(here.at_root ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : ::openat(here.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!here.fd)
            return errno;
    }
    out.fd = std::move(here.fd);
    out.st = here.st;
    std::memcpy(out.name, comp, std::strlen(comp) + 1);
    std::snprintf(out.where, sizeof out.where, "%s", here.shown);
    return 0;
}

} // namespace fwconf

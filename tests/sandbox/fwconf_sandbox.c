/* Runs one test program in private mount (and, when not root, user)
 * namespaces, with fresh tmpfs mounts on /tmp and /run and an /etc whose
 * config directory is empty and the test's own:
 *
 *   fwconf-sandbox [--keep DIR]... -- PROGRAM [ARG]...
 *
 * Everything else of /etc stays visible (bind mounts of the host's entries),
 * so the loader, passwd and the like work. Each --keep DIR (the source and
 * build trees, say) is mounted back at its own path when it lies below one
 * of the replaced directories, so a tree checked out under /tmp still runs.
 * The host's own files under /tmp, /run and /etc/config are never seen.
 * Inside a chroot whose root is not a mount point, the root is bound onto
 * itself first, unless its mount is shared with another namespace. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_KEEP 16

static void die(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("fwconf-sandbox: ", stderr);
    vfprintf(stderr, fmt, ap);
    if (errno)
        fprintf(stderr, ": %s", strerror(errno));
    fputc('\n', stderr);
    va_end(ap);
    exit(125);
}

static void write_file(const char *path, const char *text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text))
        die("cannot write %s", path);
    close(fd);
}

static void enter_namespaces(void) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            die("unshare(CLONE_NEWNS)");
        return;
    }
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        if (errno == EPERM)
            die("unshare(CLONE_NEWUSER|CLONE_NEWNS) (no user namespaces here; "
                "inside a chroot there are none: run the sandbox as root there)");
        die("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    }
    char map[64];
    write_file("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1\n", (unsigned)uid);
    write_file("/proc/self/uid_map", map);
    snprintf(map, sizeof map, "0 %u 1\n", (unsigned)gid);
    write_file("/proc/self/gid_map", map);
}

static void mkdir_p(const char *path) {
    char buf[PATH_MAX];
    snprintf(buf, sizeof buf, "%s", path);
    for (char *p = buf + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        mkdir(buf, 0755);
        *p = '/';
    }
    if (mkdir(buf, 0755) != 0 && errno != EEXIST)
        die("mkdir %s", buf);
    errno = 0;
}

static void mount_tmpfs(const char *dir) {
    if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        die("mount tmpfs on %s", dir);
}

static void bind_fd(int fd, const char *target) {
    char src[64];
    snprintf(src, sizeof src, "/proc/self/fd/%d", fd);
    if (mount(src, target, NULL, MS_BIND | MS_REC, NULL) != 0)
        die("bind mount on %s", target);
}

/* Replaces /etc by a tmpfs holding the host's entries (bind mounts, or
 * copies of symlinks) and an empty config directory. */
static void replace_etc(void) {
    int etc = open("/etc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = opendir("/etc");
    if (etc < 0 || !dir)
        die("open /etc");
    mount_tmpfs("/etc");
    chmod("/etc", 0755);
    struct dirent *e;
    while ((e = readdir(dir)) != NULL) {
        const char *name = e->d_name;
        if (!strcmp(name, ".") || !strcmp(name, "..") || !strcmp(name, "config"))
            continue;
        char target[PATH_MAX];
        snprintf(target, sizeof target, "/etc/%s", name);
        struct stat st;
        if (fstatat(etc, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char link[PATH_MAX];
            ssize_t n = readlinkat(etc, name, link, sizeof link - 1);
            if (n >= 0) {
                link[n] = '\0';
                if (symlink(link, target) != 0)
                    die("symlink %s", target);
            }
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (mkdir(target, 0755) != 0)
                die("mkdir %s", target);
        } else {
            int fd = open(target, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0)
                die("create %s", target);
            close(fd);
        }
        int src = openat(etc, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (src < 0)
            continue; /* unreadable to us: leave the empty placeholder */
        bind_fd(src, target);
        close(src);
    }
    closedir(dir);
    close(etc);
    if (mkdir("/etc/config", 0755) != 0)
        die("mkdir /etc/config");
}

/* True when the mount at / is shared: mounts made on it reach its peers in
 * other mount namespaces. INFO is /proc/self/mountinfo, not yet read. */
static int root_mount_is_shared(FILE *info) {
    char line[4096];
    int shared = 0;
    while (fgets(line, sizeof line, info)) {
        /* id parent dev root mount-point options [optional fields...] - ... */
        char *field[64];
        int n = 0;
        for (char *f = strtok(line, " \n"); f && n < 64; f = strtok(NULL, " \n"))
            field[n++] = f;
        if (n < 6 || strcmp(field[4], "/") != 0)
            continue;
        for (int k = 6; k < n && strcmp(field[k], "-") != 0; k++)
            if (!strncmp(field[k], "shared:", 7))
                shared = 1;
    }
    fclose(info);
    return shared;
}

/* Inside a chroot whose root directory is not a mount point, / cannot be
 * made private. When the mount holding the chroot is shared with another
 * namespace, every mount the sandbox made would reach that namespace too, so
 * the sandbox stops and says what to do. A probe tells: a fresh tmpfs on / is
 * shared exactly when its parent is, and unmounting it takes any copies with
 * it. Otherwise the root is bound onto itself and entered: "/.." crosses
 * onto a mount stacked on the root directory, "/" does not. */
static void make_root_a_mount_point(void) {
    int old_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_root < 0)
        die("open /");
    /* Opened before the probe, so that nothing can stop its unmount. */
    FILE *info = fopen("/proc/self/mountinfo", "re");
    if (!info)
        die("open /proc/self/mountinfo (is /proc mounted?)");
    if (mount("tmpfs", "/", "tmpfs", MS_NOSUID | MS_NODEV, "size=4k") != 0)
        die("mount a probe on / (/ is not a mount point)");
    int shared = root_mount_is_shared(info);
    if (chdir("/..") != 0 || umount2(".", MNT_DETACH) != 0 || fchdir(old_root) != 0)
        die("unmount the probe on /");
    close(old_root);
    if (shared) {
        errno = 0;
        die("/ is not a mount point, and the mount holding it is shared with another "
            "mount namespace, which would see every mount the sandbox makes. Make the "
            "chroot directory a mount point before entering it (mount --bind DIR DIR) "
            "or its mount private (mount --make-rprivate), then run again");
    }
    if (mount("/", "/", NULL, MS_BIND | MS_REC, NULL) != 0)
        die("bind / onto itself (/ is not a mount point)");
    if (chdir("/..") != 0 || chroot(".") != 0)
        die("enter the bind of /");
}

static int below(const char *path, const char *top) {
    size_t n = strlen(top);
    return strncmp(path, top, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

int main(int argc, char **argv) {
    /* The tests make their files and directories with the modes a router's
       system gives them, whatever the caller's umask: a group-writable
       directory is one root's writes refuse. */
    umask(022);
    char *keep[MAX_KEEP];
    int keep_fd[MAX_KEEP];
    int nkeep = 0;
    int i = 1;
    for (; i < argc; i++) {
        if (!strcmp(argv[i], "--")) {
            i++;
            break;
        }
        if (!strcmp(argv[i], "--keep") && i + 1 < argc && nkeep < MAX_KEEP) {
            char *real = realpath(argv[++i], NULL);
            if (real)
                keep[nkeep++] = real;
            continue;
        }
        fprintf(stderr, "usage: fwconf-sandbox [--keep DIR]... -- PROGRAM [ARG]...\n");
        return 125;
    }
    if (i >= argc) {
        fprintf(stderr, "usage: fwconf-sandbox [--keep DIR]... -- PROGRAM [ARG]...\n");
        return 125;
    }
    char *cwd = getcwd(NULL, 0);

    enter_namespaces();
    errno = 0;
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
        if (errno != EINVAL)
            die("make / private");
        make_root_a_mount_point();
        if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
            die("make / private");
    }
    /* Hold on to the kept trees before anything covers them. */
    for (int k = 0; k < nkeep; k++) {
        keep_fd[k] = open(keep[k], O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (keep_fd[k] < 0)
            die("open %s", keep[k]);
    }
    int cwd_fd = cwd ? open(cwd, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;

    replace_etc();
    mount_tmpfs("/tmp");
    struct stat st;
    if (stat("/run", &st) == 0 && S_ISDIR(st.st_mode))
        mount_tmpfs("/run");

    static const char *const covered[] = {"/tmp", "/run", "/etc"};
    for (int k = 0; k < nkeep; k++) {
        for (size_t c = 0; c < sizeof covered / sizeof covered[0]; c++) {
            if (!below(keep[k], covered[c]))
                continue;
            mkdir_p(keep[k]);
            bind_fd(keep_fd[k], keep[k]);
            break;
        }
        close(keep_fd[k]);
    }
    if (cwd && chdir(cwd) != 0 && (cwd_fd < 0 || fchdir(cwd_fd) != 0))
        die("chdir %s", cwd);
    if (cwd_fd >= 0)
        close(cwd_fd);

    execvp(argv[i], argv + i);
    die("exec %s", argv[i]);
}

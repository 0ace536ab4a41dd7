/* Preloaded into a writer: fsync and fdatasync of a file in /etc/config
 * fail with EIO, as on a flash whose write-back failed. With
 * FWCONF_FSYNC_DELAY_MS set they succeed instead, that many milliseconds
 * late, as on a slow flash: the window between a write's new file and its
 * rename grows for another program to act in. With FWCONF_FSYNC_FAULT_DIR
 * set only the fsync of the directory /etc/config itself fails; with
 * FWCONF_FSYNC_FAULT_NAME set, only that of a file in /etc/config whose
 * name begins with it (".dhcp.fwconf-new." for one package's new file). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int in_config_dir(int fd) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    if (getenv("FWCONF_FSYNC_FAULT_DIR"))
        return strcmp(path, "/etc/config") == 0;
    const char *name = getenv("FWCONF_FSYNC_FAULT_NAME");
    if (name)
        return strncmp(path, "/etc/config/", 12) == 0 && strncmp(path + 12, name, strlen(name)) == 0;
    return strncmp(path, "/etc/config/", 12) == 0;
}

/* 1 when the call is to fail, after the delay if there is one. */
static int fault(int fd) {
    if (!in_config_dir(fd))
        return 0;
    const char *delay = getenv("FWCONF_FSYNC_DELAY_MS");
    if (!delay)
        return 1;
    usleep((useconds_t)atoi(delay) * 1000);
    return 0;
}

int fsync(int fd) {
    if (fault(fd)) {
        errno = EIO;
        return -1;
    }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

int fdatasync(int fd) {
    if (fault(fd)) {
        errno = EIO;
        return -1;
    }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return real(fd);
}

/* A stand-in eth_mac that reports what it started with: the SigBlk and
 * SigIgn lines of /proc/self/status, then "fds:" and each open descriptor
 * (less the one reading the listing). */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    FILE *status = fopen("/proc/self/status", "re");
    if (!status)
        return 1;
    char line[256];
    while (fgets(line, sizeof line, status))
        if (!strncmp(line, "SigBlk:", 7) || !strncmp(line, "SigIgn:", 7))
            fputs(line, stdout);
    fclose(status);
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return 1;
    fputs("fds:", stdout);
    struct dirent *e;
    while ((e = readdir(d)))
        if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d))
            printf(" %s", e->d_name);
    closedir(d);
    putchar('\n');
    return 0;
}

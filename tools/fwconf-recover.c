/* fwconf-recover [DIR...]: finishes the transactions that a crash or a
 * power cut left in each configuration directory (/etc/config when none is
 * named), so that every package of each is all old or all new before any
 * service reads it. Shipped with the library and run at boot; it needs
 * nothing but libfwconf. Exit status: 0, or 1 when a directory could not
 * be finished (the cause on standard error and in the system log). */
#include <fwconf.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    static char default_dir[] = "/etc/config";
    char *none[] = {default_dir, NULL};
    char **dirs = argc > 1 ? argv + 1 : none;
    int status = 0;
    for (; *dirs; dirs++) {
        errno = 0;
        if (fwconf_recover(*dirs) != 0) {
            fprintf(stderr, "fwconf-recover: %s: %s\n", *dirs, strerror(errno));
            status = 1;
        }
    }
    return status;
}

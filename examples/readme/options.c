/* A configuration file named by its path: start it, add a section, set,
 * read and delete options. The package is the path's last component. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fwconf.h>

int main(void)
{
    const char *path = "/tmp/stage/network";
    char value[64];

    /* The path-based writes change a file that exists: start it empty. */
    mkdir("/tmp/stage", 0755);
    FILE *f = fopen(path, "w");
    if (!f || fclose(f) != 0)
        return 1;

    if (set_confdir_uci_section(path, "network", "interface", "lan") != 0 ||
        set_confdir_uci_option(path, "network", "lan", "proto", "static") != 0 ||
        set_confdir_uci_option_ex(path, "network", "lan", "ipaddr", "192.168.8.1") != 0) {
        fprintf(stderr, "write failed: %s (see the system log)\n", strerror(errno));
        return 1;
    }

    /* 0 means the file loaded; the value stays empty if the option is absent. */
    value[0] = '\0';
    if (get_confdir_uci_option_n(path, "network", "lan", "ipaddr", value, sizeof value) == 0)
        printf("lan ipaddr: %s\n", value);

    if (del_confdir_uci_option(path, "network", "lan", "ipaddr", "") == 0) {
        value[0] = '\0';
        get_confdir_uci_option_n(path, "network", "lan", "ipaddr", value, sizeof value);
        printf("after the delete: '%s'\n", value);
    }

    /* A file that does not exist is not created. */
    if (set_confdir_uci_option("/tmp/stage/missing", "missing", "lan", "proto", "dhcp") != 0)
        printf("missing file: %s\n", strerror(errno));
    return 0;
}

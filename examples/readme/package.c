/* A package of the default directory, /etc/config, by package, section
 * and option name. A set writes only to an existing section and commits. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fwconf.h>

int main(void)
{
    char proto[16];   /* "static", "dhcp", "pppoe", ... */

    if (get_uci_config_option_value_n("network", "lan", "proto", proto, sizeof proto) == 0)
        printf("lan proto: %s\n", proto);

    if (set_uci_config_option_value("network", "wan", "proto", "pppoe") == 0 &&
        get_uci_config_option_value_n("network", "wan", "proto", proto, sizeof proto) == 0)
        printf("wan proto now: %s\n", proto);

    /* errno tells the failures apart. */
    if (get_uci_config_option_value_n("network", "lan", "mtu", proto, sizeof proto) != 0)
        printf("lan mtu: %s\n", errno == ENOENT ? "no such option" : strerror(errno));
    if (get_uci_config_option_value_n("network", "lan", "netmask", proto, 8) != 0 &&
        errno == ERANGE)
        printf("lan netmask: longer than 7 characters\n");
    if (set_uci_config_option_value("network", "guest", "proto", "static") != 0)
        printf("set guest proto: %s\n", strerror(errno));
    return 0;
}

/* The board's default interface names, from the built-in table keyed by
 * the first line of /tmp/sysinfo/board_name. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fwconf.h>

int main(void)
{
    static const char *const kinds[] = {"2.4 GHz", "5 GHz", "guest", "shared"};
    char name[16];

    if (get_default_wan_value_by_board_n(name, sizeof name) == 0)
        printf("WAN: %s\n", name);
    for (int kind = 0; kind < 4; kind++)
        if (get_default_wireless_ifname_value_by_board_n(kind, name, sizeof name) == 0)
            printf("wireless %d (%s): %s\n", kind, kinds[kind], name);
    if (get_default_wisp_ifname_value_by_board_n(1, name, sizeof name) == 0)
        printf("5 GHz client: %s\n", name);
    if (get_default_wisp_ifname_value_by_board_n(2, name, sizeof name) != 0)
        printf("client kind 2: %s\n", strerror(errno));
    return 0;
}

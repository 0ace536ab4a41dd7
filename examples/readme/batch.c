/* Several changes of one package in one commit: all of them or none. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fwconf.h>

int main(void)
{
    /* The 2.4 GHz network's name and key, and its radio's channel. */
    static const fwconf_change wifi[] = {
        {FWCONF_CHANGE_IFACE, "2.4G", "ssid", "home"},
        {FWCONF_CHANGE_IFACE, "2.4G", "key", "correct horse"},
        {FWCONF_CHANGE_RADIO, "2.4G", "channel", "11"},
    };
    size_t failed;
    char value[64];

    if (set_uci_wifi_configs(wifi, 3, &failed) == 0 &&
        get_uci_wifi_iface_config_n("2.4G", "ssid", value, sizeof value) == 0)
        printf("2.4G ssid now: %s\n", value);

    /* A new section and its options in a file named by its path. */
    static const fwconf_change guest[] = {
        {FWCONF_CHANGE_SECTION, "guest", NULL, "interface"},
        {FWCONF_CHANGE_SET, "guest", "proto", "static"},
        {FWCONF_CHANGE_SET, "guest", "ipaddr", "192.168.2.1"},
    };
    if (set_confdir_uci_changes("/etc/config/network", "network", guest, 3, &failed) == 0 &&
        get_uci_config_option_value_n("network", "guest", "ipaddr", value, sizeof value) == 0)
        printf("guest ipaddr: %s\n", value);

    /* One refused change, and nothing of the batch is written. */
    static const fwconf_change lan[] = {
        {FWCONF_CHANGE_SET, "lan", "mtu", "1492"},
        {FWCONF_CHANGE_SET, "nosuch", "mtu", "1492"},
    };
    if (set_uci_config_option_values("network", lan, 2, &failed) != 0) {
        if (failed < 2) /* that change was refused */
            printf("change %zu: %s\n", failed, strerror(errno));
        else            /* the lock, the load or the commit failed */
            printf("network: %s\n", strerror(errno));
    }
    if (get_uci_config_option_value_n("network", "lan", "mtu", value, sizeof value) != 0)
        printf("lan mtu: %s\n", errno == ENOENT ? "still unset" : strerror(errno));
    return 0;
}

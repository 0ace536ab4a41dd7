/* The Wi-Fi radios by band and the interfaces by the kind of network they
 * serve, in the package wireless. */
#include <stdio.h>
#include <string.h>

#include <fwconf.h>

int main(void)
{
    char ssid[33], channel[8];   /* an SSID has up to 32 bytes */

    /* The guest network's interface section, found by its "ifname". */
    if (get_uci_wifi_iface_config_n("Guest", "ssid", ssid, sizeof ssid) == 0)
        printf("guest SSID: %s\n", ssid);
    if (set_uci_wifi_iface_config("Guest", "ssid", "Visitors-2") == 0 &&
        get_uci_wifi_iface_config_n("Guest", "ssid", ssid, sizeof ssid) == 0)
        printf("guest SSID now: %s\n", ssid);

    /* A radio by its "band" option. */
    if (set_uci_wifi_device_config("5G", "channel", "40") == 0 &&
        get_uci_wifi_device_config_n("5G", "channel", channel, sizeof channel) == 0)
        printf("5 GHz channel now: %s\n", channel);
    if (get_uci_wifi_iface_config_n("sharewifi", "ssid", ssid, sizeof ssid) != 0)
        printf("no shared network on this board\n");
    return 0;
}

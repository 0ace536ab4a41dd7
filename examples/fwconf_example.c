/* A tour of fwconf against a sample configuration: options by path and by
 * package, the guest network's SSID by network kind, board defaults, the
 * MAC tool, version ordering and MD5, read with the bounded calls. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fwconf.h>

/* The bounded calls take the buffer's size and set errno on failure. */
static void show(const char *what, int rc, const char *value) {
    if (rc == 0)
        printf("%-34s %s\n", what, value);
    else
        printf("%-34s (failed: %s)\n", what, strerror(errno));
}

int main(void) {
    char buf[256];
    int rc;

    /* A file named by its path: the package is the path's last component. */
    buf[0] = '\0';
    rc = get_confdir_uci_option_n("/etc/config/network", "network", "lan", "ipaddr", buf,
                                  sizeof buf);
    show("lan address (by path):", rc, buf);
    rc = set_confdir_uci_option("/etc/config/network", "network", "lan", "ipaddr",
                                "192.168.8.1");
    printf("%-34s %s\n", "set lan address (by path):", rc == 0 ? "ok" : "failed");

    /* A package of the default directory, /etc/config. */
    buf[0] = '\0';
    rc = get_uci_config_option_value_n("network", "lan", "ipaddr", buf, sizeof buf);
    show("lan address (by package):", rc, buf);
    rc = get_uci_config_option_value_n("network", "wan", "proto", buf, sizeof buf);
    show("wan protocol:", rc, buf);

    /* Board defaults from /tmp/sysinfo/board_name. */
    rc = get_default_wan_value_by_board_n(buf, sizeof buf);
    show("board WAN interface:", rc, buf);
    rc = get_default_wireless_ifname_value_by_board_n(2, buf, sizeof buf);
    show("board guest interface:", rc, buf);

    /* The guest network, found by kind rather than by section. */
    rc = get_uci_wifi_iface_config_n("Guest", "ssid", buf, sizeof buf);
    show("guest SSID:", rc, buf);
    rc = set_uci_wifi_iface_config("Guest", "ssid", "Visitors-2");
    printf("%-34s %s\n", "set guest SSID:", rc == 0 ? "ok" : "failed");
    rc = get_uci_wifi_iface_config_n("Guest", "ssid", buf, sizeof buf);
    show("guest SSID now:", rc, buf);
    rc = get_uci_wifi_device_config_n("5G", "channel", buf, sizeof buf);
    show("5 GHz radio channel:", rc, buf);

    /* The board's MAC tool, run without a shell. */
    rc = get_mac_addr_n("lo", buf, sizeof buf);
    show("MAC address of lo:", rc, buf);

    /* Version ordering. */
    printf("%-34s %d\n", "verrevcmp(\"1.2\", \"1.10\"):", verrevcmp("1.2", "1.10"));
    printf("%-34s %d\n", "verrevcmp(\"1.0~rc1\", \"1.0\"):", verrevcmp("1.0~rc1", "1.0"));

    /* MD5 of the changed wireless package. */
    unsigned char digest[16];
    if (MD5File("/etc/config/wireless", digest) == 0) {
        printf("%-34s ", "MD5 of /etc/config/wireless:");
        for (size_t i = 0; i < sizeof digest; i++)
            printf("%02x", digest[i]);
        printf("\n");
    }

    /* The wireless package as libuci wrote it back. */
    FILE *f = fopen("/etc/config/wireless", "r");
    if (f) {
        printf("\n/etc/config/wireless after the change:\n");
        while (fgets(buf, sizeof buf, f))
            fputs(buf, stdout);
        fclose(f);
    }
    return 0;
}

/* The generated packages of the libuci benchmarks: COUNT sections of type
 * "interface", named s00000, s00001, ... or anonymous, of three options
 * each. */
#ifndef FWCONF_BENCH_GEN_PACKAGE_H
#define FWCONF_BENCH_GEN_PACKAGE_H

#include <stdio.h>

/* Writes a package file whose size is set by count, and returns 0 on success or -1 when the file
   cannot be opened or closed. An existing file at path is truncated first, and a count of 0 leaves
   it empty yet still succeeds. The text depends only on count and named, so equal arguments give
   identical files. The fixed wireless text below is separate and not used here. */
static inline int gen_package(const char *path, unsigned count, int named) {
    FILE *f = fopen(path, "w");
    unsigned i;
    if (!f)
        return -1;
    for (i = 0; i < count; i++) {
        if (named)
            fprintf(f, "config interface 's%05u'\n", i);
        else
            fputs("config interface\n", f);
        /* The low 16 bits of the index fill the two middle octets: section 1000 gets 3 and 232,
           and from section 65536 on the addresses repeat. */
        fprintf(f, "\toption proto 'static'\n\toption ipaddr '10.%u.%u.1'\n\toption enabled '1'\n\n",
                (i >> 8) & 0xff, i & 0xff);
    }
    /* Closing flushes the text still buffered, so an error in that last write also yields -1. */
    return fclose(f) == 0 ? 0 : -1;
}

/* About 950 bytes: two radios and four interfaces, six to eight options each. */
static const char WIRELESS_PACKAGE[] =
    "config wifi-device 'radio0'\n"
    "\toption type 'mac80211'\n"
    "\toption band '2.4G'\n"
    "\toption channel '6'\n"
    "\toption htmode 'HT20'\n"
    "\toption country 'DE'\n"
    "\toption txpower '20'\n"
    "\n"
    "config wifi-device 'radio1'\n"
    "\toption type 'mac80211'\n"
    "\toption band '5G'\n"
    "\toption channel '36'\n"
    "\toption htmode 'VHT80'\n"
    "\toption country 'DE'\n"
    "\toption txpower '23'\n"
    "\n"
    "config wifi-iface\n"
    "\toption device 'radio0'\n"
    "\toption ifname 'ra0'\n"
    "\toption mode 'ap'\n"
    "\toption ssid 'Home'\n"
    "\toption encryption 'psk2'\n"
    "\toption key 'h0me-k3y'\n"
    "\n"
    "config wifi-iface\n"
    "\toption device 'radio1'\n"
    "\toption ifname 'rai0'\n"
    "\toption mode 'ap'\n"
    "\toption ssid 'Home-5G'\n"
    "\toption encryption 'psk2'\n"
    "\toption key 'h0me-k3y'\n"
    "\n"
    "config wifi-iface 'guest'\n"
    "\toption device 'radio0'\n"
    "\toption ifname 'ra1'\n"
    "\toption mode 'ap'\n"
    "\toption ssid 'Guest'\n"
    "\toption encryption 'psk2'\n"
    "\toption key 'guest-k3y'\n"
    "\toption isolate '1'\n"
    "\n"
    "config wifi-iface\n"
    "\toption device 'radio0'\n"
    "\toption ifname 'ra2'\n"
    "\toption mode 'ap'\n"
    "\toption ssid 'Share'\n"
    "\toption encryption 'none'\n"
    "\toption isolate '1'\n";

#endif

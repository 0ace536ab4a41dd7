/* libfwconf's calls of its own exports go to its own code: a library loaded
   ahead of it (tests/abi/spy.c) exports MD5Init, MD5Update, MD5Final and
   get_default_wireless_ifname_value_by_board, and a write, an interface read
   and MD5File must give their results without one call reaching it. The spy
   is either linked ahead of libfwconf.so or preloaded (LD_PRELOAD): its
   counter is looked up at run time, so this program links libfwconf alone. */
#define _GNU_SOURCE

#include <fwconf.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

static int (*spy_calls)(void);

static int fwconf_spy_calls(void) { return spy_calls(); }

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAIL: %s (calls reaching the spy: %d)\n", what, fwconf_spy_calls());
        failures++;
    }
}

static int write_file(const char *path, const char *text) {
    FILE *f = fopen(path, "w");
    if (!f || fputs(text, f) == EOF || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

int main(void) {
    spy_calls = (int (*)(void))dlsym(RTLD_DEFAULT, "fwconf_spy_calls");
    if (!spy_calls) {
        fprintf(stderr, "FAIL: the spy library is not loaded\n");
        return 1;
    }
    if ((mkdir("/tmp/sysinfo", 0755) != 0 && errno != EEXIST) ||
        (mkdir("/tmp/cfg", 0755) != 0 && errno != EEXIST))
        return 2;
    if (write_file("/tmp/sysinfo/board_name", "MT7620\n") != 0 ||
        write_file("/etc/config/wireless",
                   "config wifi-device 'radio0'\n\toption band '2.4G'\n\n"
                   "config wifi-iface\n\toption device 'radio0'\n\toption ifname 'ra1'\n"
                   "\toption network 'guest'\n\toption ssid 'guest'\n") != 0 ||
        write_file("/tmp/fwconf-abc", "abc") != 0 ||
        write_file("/tmp/cfg/network", "config interface 'lan'\n\toption proto 'static'\n") != 0)
        return 2;

    /* The spy is ahead of libfwconf.so: a call from outside reaches it. */
    MD5Context outside;
    MD5Init(&outside);
    check(fwconf_spy_calls() == 1, "the spy is not ahead of libfwconf.so");
    const int before = fwconf_spy_calls();

    char out[64] = "";
    check(set_uci_config_option_value("wireless", "radio0", "channel", "6") == 0,
          "default-directory write");
    check(set_uci_wifi_device_config("2.4G", "channel", "11") == 0, "wireless write");
    check(set_confdir_uci_option("/tmp/cfg/network", "network", "lan", "proto", "dhcp") == 0,
          "path-based write");
    check(get_uci_wifi_iface_config("Guest", "ssid", out) == 0 && strcmp(out, "guest") == 0,
          "interface read");
    check(set_uci_wifi_iface_config("Guest", "ssid", "visitors") == 0, "interface write");
    static const unsigned char ABC[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                          0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    unsigned char digest[16] = {0};
    check(MD5File("/tmp/fwconf-abc", digest) == 0 && memcmp(digest, ABC, 16) == 0, "MD5File");
    check(fwconf_spy_calls() == before, "a call from inside libfwconf reached the spy");
    if (failures)
        return 1;
    printf("no call from inside libfwconf reached the spy\n");
    return 0;
}

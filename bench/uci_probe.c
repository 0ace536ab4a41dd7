/* The programs that bench/run-profile.sh runs under valgrind:
 *
 *   uci_probe heap COUNT named|anon DIR
 *       writes a package of COUNT sections to DIR/bench (gen_package.h),
 *       then loads it once with our libuci and unloads it: dhat's peak is
 *       the load's, and callgrind collects around the load alone.
 *   uci_probe wireless-read | wireless-set
 *       in the sandbox: writes /etc/config/wireless and the board name,
 *       makes the call a few times, then once more with callgrind's
 *       collection switched on around it alone.
 *   uci_probe write COUNT named|anon [confdir]
 *       in the sandbox: writes a package of COUNT sections to
 *       /etc/config/bench, then sets one option of its first section once,
 *       by set_uci_config_option_value or, with confdir, by
 *       set_confdir_uci_option on the file's path (always for anonymous
 *       sections, "@interface[0]": the default directory's calls take
 *       section names only): dhat's peak is the write's (to set beside
 *       heap's), and callgrind collects around the call alone.
 *   uci_probe write-family CALL
 *       in the sandbox: writes /etc/config/wireless, the board name and
 *       /tmp/fwconf-probe/wireless, then makes one write of the family CALL
 *       names (set, values, wifi-device, wifi-iface, wifi-configs,
 *       confdir-set, confdir-section, confdir-del, confdir-changes) with
 *       callgrind's collection around it alone, so that its call counts
 *       (of uci_import and uci_load) are the write's.
 *
 * Plain C, so that no C++ runtime allocates in the background. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <uci.h>
#include <valgrind/callgrind.h>

#include "fwconf.h"
#include "gen_package.h"

static int write_text(const char *path, const char *text) {
    FILE *f = fopen(path, "w");
    if (!f)
        return -1;
    fputs(text, f);
    return fclose(f) == 0 ? 0 : -1;
}

static int heap(unsigned count, int named, const char *dir) {
    char path[4096];
    snprintf(path, sizeof path, "%s/bench", dir);
    if (gen_package(path, count, named) != 0) {
        perror(path);
        return 1;
    }
    struct uci_context *ctx = uci_alloc_context();
    struct uci_package *p = NULL;
    snprintf(path, sizeof path, "%s/.save", dir);
    if (!ctx || uci_set_confdir(ctx, dir) != UCI_OK || uci_set_savedir(ctx, path) != UCI_OK) {
        fprintf(stderr, "uci_probe: no context\n");
        return 1;
    }
    CALLGRIND_TOGGLE_COLLECT;
    int rc = uci_load(ctx, "bench", &p);
    CALLGRIND_TOGGLE_COLLECT;
    if (rc != UCI_OK) {
        fprintf(stderr, "uci_probe: loading %s/bench failed\n", dir);
        return 1;
    }
    uci_unload(ctx, p);
    uci_free_context(ctx);
    return 0;
}

static int call(int set, unsigned i) {
    char out[128];
    if (!set)
        return get_uci_wifi_iface_config("Guest", "ssid", out);
    return set_uci_config_option_value("wireless", "radio1", "channel", i % 2 ? "40" : "36");
}

static int wireless(int set) {
    mkdir("/tmp/sysinfo", 0755);
    if (write_text("/etc/config/wireless", WIRELESS_PACKAGE) != 0 ||
        write_text("/tmp/sysinfo/board_name", "MT7620-sample-board\n") != 0) {
        perror("uci_probe: writing the wireless package");
        return 1;
    }
    unsigned i;
    for (i = 1; i <= 4; i++) {
        if (call(set, i) != 0) {
            fprintf(stderr, "uci_probe: the wireless call failed\n");
            return 1;
        }
    }
    CALLGRIND_TOGGLE_COLLECT;
    int rc = call(set, i);
    CALLGRIND_TOGGLE_COLLECT;
    return rc == 0 ? 0 : 1;
}

static int write_bench(unsigned count, int named, int confdir) {
    if (gen_package("/etc/config/bench", count, named) != 0) {
        perror("uci_probe: writing /etc/config/bench");
        return 1;
    }
    const char *section = named ? "s00000" : "@interface[0]";
    confdir = confdir || !named;
    CALLGRIND_TOGGLE_COLLECT;
    int rc = confdir ? set_confdir_uci_option("/etc/config/bench", "bench", section, "proto", "dhcp")
                     : set_uci_config_option_value("bench", section, "proto", "dhcp");
    CALLGRIND_TOGGLE_COLLECT;
    if (rc != 0)
        fprintf(stderr, "uci_probe: the write failed: %s\n", strerror(errno));
    return rc == 0 ? 0 : 1;
}

static int family_call(const char *name) {
    static const fwconf_change set2[] = {
        {FWCONF_CHANGE_SET, "radio1", "channel", "40"},
        {FWCONF_CHANGE_SET, "radio0", "txpower", "18"},
    };
    static const fwconf_change wifi2[] = {
        {FWCONF_CHANGE_RADIO, "5G", "channel", "44"},
        {FWCONF_CHANGE_IFACE, "Guest", "ssid", "Visitors"},
    };
    const char *path = "/tmp/fwconf-probe/wireless";
    size_t failed;
    if (!strcmp(name, "set"))
        return set_uci_config_option_value("wireless", "radio1", "channel", "40");
    if (!strcmp(name, "values"))
        return set_uci_config_option_values("wireless", set2, 2, &failed);
    if (!strcmp(name, "wifi-device"))
        return set_uci_wifi_device_config("5G", "channel", "40");
    if (!strcmp(name, "wifi-iface"))
        return set_uci_wifi_iface_config("Guest", "ssid", "Visitors");
    if (!strcmp(name, "wifi-configs"))
        return set_uci_wifi_configs(wifi2, 2, &failed);
    if (!strcmp(name, "confdir-set"))
        return set_confdir_uci_option(path, "wireless", "radio1", "channel", "40");
    if (!strcmp(name, "confdir-section"))
        return set_confdir_uci_section(path, "wireless", "wifi-iface", "probe");
    if (!strcmp(name, "confdir-del"))
        return del_confdir_uci_option(path, "wireless", "radio1", "txpower", "");
    if (!strcmp(name, "confdir-changes"))
        return set_confdir_uci_changes(path, "wireless", set2, 2, &failed);
    fprintf(stderr, "uci_probe: no write family %s\n", name);
    return -2;
}

static int write_family(const char *name) {
    mkdir("/tmp/sysinfo", 0755);
    mkdir("/tmp/fwconf-probe", 0755);
    if (write_text("/etc/config/wireless", WIRELESS_PACKAGE) != 0 ||
        write_text("/tmp/fwconf-probe/wireless", WIRELESS_PACKAGE) != 0 ||
        write_text("/tmp/sysinfo/board_name", "MT7620-sample-board\n") != 0) {
        perror("uci_probe: writing the wireless package");
        return 1;
    }
    CALLGRIND_TOGGLE_COLLECT;
    int rc = family_call(name);
    CALLGRIND_TOGGLE_COLLECT;
    if (rc != 0)
        fprintf(stderr, "uci_probe: the %s write failed\n", name);
    return rc == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 5 && !strcmp(argv[1], "heap"))
        return heap((unsigned)strtoul(argv[2], NULL, 10), !strcmp(argv[3], "named"), argv[4]);
    if (argc == 2 && !strcmp(argv[1], "wireless-read"))
        return wireless(0);
    if (argc == 2 && !strcmp(argv[1], "wireless-set"))
        return wireless(1);
    if ((argc == 4 || (argc == 5 && !strcmp(argv[4], "confdir"))) && !strcmp(argv[1], "write"))
        return write_bench((unsigned)strtoul(argv[2], NULL, 10), !strcmp(argv[3], "named"), argc == 5);
    if (argc == 3 && !strcmp(argv[1], "write-family"))
        return write_family(argv[2]);
    fprintf(stderr, "usage: uci_probe heap COUNT named|anon DIR | wireless-read | wireless-set |\n"
                    "       write COUNT named|anon [confdir] | write-family CALL\n");
    return 2;
}

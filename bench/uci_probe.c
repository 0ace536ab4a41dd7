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
 *
 * Plain C, so that no C++ runtime allocates in the background. */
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

int main(int argc, char **argv) {
    if (argc == 5 && !strcmp(argv[1], "heap"))
        return heap((unsigned)strtoul(argv[2], NULL, 10), !strcmp(argv[3], "named"), argv[4]);
    if (argc == 2 && !strcmp(argv[1], "wireless-read"))
        return wireless(0);
    if (argc == 2 && !strcmp(argv[1], "wireless-set"))
        return wireless(1);
    fprintf(stderr, "usage: uci_probe heap COUNT named|anon DIR | wireless-read | wireless-set\n");
    return 2;
}

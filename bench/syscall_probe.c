/* The program that bench/count-syscalls.sh runs under strace:
 *
 *   syscall_probe [--cold] set VALUE
 *       set_uci_config_option_value("wireless", "radio1", "channel", VALUE)
 *   syscall_probe [--cold] read KIND
 *       get_uci_wifi_iface_config(KIND, "ssid", out)
 *
 * The call is made once between two writes of a marker to descriptor -1,
 * which fail without touching anything and stand out in the trace. Unless
 * --cold, one unmarked call of the same kind comes first (for set, of
 * another value), so that what the first call of a process sets up once
 * stays out of the count. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fwconf.h"

static void marker(const char *text) {
    /* Fails with EBADF: a mark in the trace, nothing more. */
    if (write(-1, text, strlen(text)) >= 0)
        fputs("syscall_probe: a write to descriptor -1 succeeded\n", stderr);
}

static int call(int set, const char *arg) {
    char out[256];
    return set ? set_uci_config_option_value("wireless", "radio1", "channel", arg)
               : get_uci_wifi_iface_config(arg, "ssid", out);
}

int main(int argc, char **argv) {
    int cold = argc > 1 && strcmp(argv[1], "--cold") == 0;
    argv += cold;
    argc -= cold;
    if (argc != 3 || (strcmp(argv[1], "set") != 0 && strcmp(argv[1], "read") != 0)) {
        fputs("usage: syscall_probe [--cold] set VALUE | read KIND\n", stderr);
        return 2;
    }
    int set = strcmp(argv[1], "set") == 0;
    if (!cold && call(set, set ? (strcmp(argv[2], "44") != 0 ? "44" : "48") : argv[2]) != 0) {
        fputs("syscall_probe: the warm-up call failed\n", stderr);
        return 1;
    }
    marker("fwconf-syscall-probe: begin");
    int rc = call(set, argv[2]);
    marker("fwconf-syscall-probe: end");
    if (rc != 0)
        fprintf(stderr, "syscall_probe: the %s call failed\n", argv[1]);
    return rc != 0;
}

/* The program that bench/transaction.sh runs: one option set in each of
 * three packages of /etc/config (network.lan.mtu, dhcp.lan.start,
 * firewall.lan.input), made
 *   txn      as one set_uci_config_transaction over the three, or
 *   batches  as three set_uci_config_option_values, one a package.
 * Each call sets the other of two values, so that every call changes all
 * three packages.
 *
 *   transaction_probe mark WAY     one call between two writes of a marker
 *                                  to descriptor -1 (for strace), after an
 *                                  unmarked one that warms the process up
 *   transaction_probe ir WAY N     N calls inside bench_call (callgrind's
 *                                  --toggle-collect=bench_call)
 *   transaction_probe time WAY N   N calls, each timed; prints the median
 *                                  in microseconds */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "fwconf.h"

static int one(int txn, int i) {
    const char *mtu = i % 2 ? "1400" : "1500";
    const char *start = i % 2 ? "50" : "100";
    const char *input = i % 2 ? "REJECT" : "ACCEPT";
    const fwconf_change network[] = {{FWCONF_CHANGE_SET, "lan", "mtu", mtu}};
    const fwconf_change dhcp[] = {{FWCONF_CHANGE_SET, "lan", "start", start}};
    const fwconf_change firewall[] = {{FWCONF_CHANGE_SET, "lan", "input", input}};
    if (txn) {
        const fwconf_package_changes packages[] = {
            {"network", network, 1}, {"dhcp", dhcp, 1}, {"firewall", firewall, 1}};
        return set_uci_config_transaction(packages, 3, NULL, NULL);
    }
    return set_uci_config_option_values("network", network, 1, NULL) |
           set_uci_config_option_values("dhcp", dhcp, 1, NULL) |
           set_uci_config_option_values("firewall", firewall, 1, NULL);
}

/* Not inlined: callgrind collects inside it alone. */
__attribute__((noinline)) int bench_call(int txn, int n) {
    int failed = 0;
    for (int i = 0; i < n; i++)
        failed |= one(txn, i);
    return failed;
}

static void marker(const char *text) {
    /* Fails with EBADF: a mark in the trace, nothing more. */
    if (write(-1, text, strlen(text)) >= 0)
        fputs("transaction_probe: a write to descriptor -1 succeeded\n", stderr);
}

static int by_value(const void *a, const void *b) {
    const long long x = *(const long long *)a, y = *(const long long *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    if (argc < 3 || (strcmp(argv[2], "txn") != 0 && strcmp(argv[2], "batches") != 0)) {
        fputs("usage: transaction_probe mark|ir|time txn|batches [N]\n", stderr);
        return 2;
    }
    const int txn = strcmp(argv[2], "txn") == 0;
    const int n = argc > 3 ? atoi(argv[3]) : 1;
    if (strcmp(argv[1], "mark") == 0) {
        if (one(txn, 0) != 0)
            return 1;
        marker("fwconf-transaction-probe: begin");
        const int rc = one(txn, 1);
        marker("fwconf-transaction-probe: end");
        return rc != 0;
    }
    if (strcmp(argv[1], "ir") == 0)
        return bench_call(txn, n) != 0;
    if (strcmp(argv[1], "time") != 0 || n < 1)
        return 2;
    long long *ns = malloc((size_t)n * sizeof *ns);
    if (!ns)
        return 1;
    for (int i = 0; i < n; i++) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        if (one(txn, i) != 0)
            return 1;
        clock_gettime(CLOCK_MONOTONIC, &b);
        ns[i] = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
    }
    qsort(ns, (size_t)n, sizeof *ns, by_value);
    printf("%.1f\n", (double)ns[n / 2] / 1000.0);
    free(ns);
    return 0;
}

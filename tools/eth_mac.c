/* eth_mac: prints a network interface's MAC address.
 *
 *   eth_mac r NAME
 *
 * prints the address of the interface NAME, as the kernel gives it in
 * /sys/class/net/NAME/address, on one line and exits 0. An unknown NAME,
 * or one that is not a plain interface name, prints nothing on standard
 * output and exits 1; wrong usage exits 2. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

/* Interface names are at most 15 bytes and never contain '/'; "." and ".."
 * would name the directory itself or its parent. */
static int plain_ifname(const char *name) {
    size_t len = strlen(name);
    return len > 0 && len < 16 && !strchr(name, '/') && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

int main(int argc, char **argv) {
    if (argc != 3 || strcmp(argv[1], "r") != 0) {
        fputs("usage: eth_mac r NAME\n", stderr);
        return 2;
    }
    const char *name = argv[2];
    if (!plain_ifname(name)) {
        fprintf(stderr, "eth_mac: not an interface name: %s\n", name);
        return 1;
    }
    char path[64];
    snprintf(path, sizeof path, "/sys/class/net/%s/address", name);
    FILE *f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "eth_mac: %s: %s\n", name, strerror(errno));
        return 1;
    }
    char line[128];
    int ok = fgets(line, sizeof line, f) != NULL;
    fclose(f);
    line[ok ? strcspn(line, "\n") : 0] = '\0';
    if (!ok || !*line) {
        fprintf(stderr, "eth_mac: %s: no address\n", name);
        return 1;
    }
    printf("%s\n", line);
    return fflush(stdout) == 0 ? 0 : 1;
}

/* libfwconf with its own libuci layer inside, and the real libuci, in one
   process: this program is compiled against the real libuci's header and
   links both libraries. Each works on its own files, each reads what the
   other wrote, and the uci_ names this program calls are the real
   library's: libfwconf.so exports none, and its calls stay inside it. */
#define _GNU_SOURCE

#include <fwconf.h>
#include <uci.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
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

/* Sets TUPLE ("package.section.option=value") through the real libuci in
   DIR and commits it; or, with no '=', reads it into OUT. */
static int real_uci(const char *dir, const char *tuple, char *out, size_t size) {
    struct uci_context *ctx = uci_alloc_context();
    if (!ctx)
        return -1;
    char buf[256];
    snprintf(buf, sizeof buf, "%s", tuple);
    struct uci_ptr ptr;
    int rc = -1;
    if (uci_set_confdir(ctx, dir) == UCI_OK && uci_lookup_ptr(ctx, &ptr, buf, true) == UCI_OK) {
        if (ptr.value) {
            if (uci_set(ctx, &ptr) == UCI_OK && uci_commit(ctx, &ptr.p, false) == UCI_OK)
                rc = 0;
        } else if ((ptr.flags & UCI_LOOKUP_COMPLETE) && ptr.o && ptr.o->type == UCI_TYPE_STRING) {
            snprintf(out, size, "%s", ptr.o->v.string);
            rc = 0;
        }
    }
    uci_free_context(ctx);
    return rc;
}

int main(void) {
    if (write_file("/etc/config/network", "config interface 'lan'\n\toption proto 'static'\n") != 0)
        return 2;

    /* The uci_ names: the real library's, none of libfwconf's. */
    void *fwconf = dlopen("libfwconf.so.1", RTLD_NOW | RTLD_NOLOAD);
    void *real = dlopen("libuci.so", RTLD_NOW | RTLD_NOLOAD);
    check(fwconf && real, "both libraries are loaded");
    if (fwconf && real) {
        check(dlsym(fwconf, "get_mac_addr") != NULL, "libfwconf.so exports its own names");
        static const char *const NAMES[] = {"uci_alloc_context", "uci_load", "uci_commit",
                                            "uci_set_confdir", "uci_free_context"};
        for (size_t i = 0; i < sizeof NAMES / sizeof NAMES[0]; i++) {
            Dl_info info;
            void *sym = dlsym(RTLD_DEFAULT, NAMES[i]);
            check(sym && sym == dlsym(real, NAMES[i]) && dladdr(sym, &info) &&
                      strstr(info.dli_fname, "libuci.so") != NULL,
                  NAMES[i]);
        }
        dlclose(fwconf);
        dlclose(real);
    }

    /* Each library writes, each reads the other's value. */
    char out[64] = "";
    check(set_uci_config_option_value("network", "lan", "proto", "dhcp") == 0, "fwconf's write");
    check(real_uci("/etc/config", "network.lan.proto", out, sizeof out) == 0 &&
              strcmp(out, "dhcp") == 0,
          "the real libuci reads fwconf's value");
    check(real_uci("/etc/config", "network.lan.mtu=1400", NULL, 0) == 0,
          "the real libuci's write");
    memset(out, 0, sizeof out);
    check(get_uci_config_option_value("network", "lan", "mtu", out) == 0 &&
              strcmp(out, "1400") == 0,
          "fwconf reads the real libuci's value");
    memset(out, 0, sizeof out);
    check(get_uci_config_option_value("network", "lan", "proto", out) == 0 &&
              strcmp(out, "dhcp") == 0,
          "fwconf reads its own value back");
    if (failures)
        return 1;
    printf("libfwconf (bundled) and the real libuci work side by side\n");
    return 0;
}

/* A library loaded ahead of libfwconf.so that exports some of its names, as
   a BSD-style MD5 library or a board library might: every call that reaches
   one of them is counted, and none does anything else. */
#include <stdint.h>

#define SPY __attribute__((visibility("default")))

static int calls;

SPY int fwconf_spy_calls(void) { return calls; }

SPY void MD5Init(void *ctx) {
    (void)ctx;
    calls++;
}

SPY void MD5Update(void *ctx, const unsigned char *input, uint32_t length) {
    (void)ctx;
    (void)input;
    (void)length;
    calls++;
}

SPY void MD5Final(void *ctx, unsigned char *digest) {
    (void)ctx;
    (void)digest;
    calls++;
}

SPY char *get_default_wireless_ifname_value_by_board(void) {
    calls++;
    return 0;
}

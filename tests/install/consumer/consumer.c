/* A program of a firmware package that uses fwconf: built against the
   installed tree only, through pkg-config or find_package(fwconf). */
#include <fwconf.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    static const unsigned char WANT[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                           0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    MD5Context ctx;
    unsigned char digest[16];
    MD5Init(&ctx);
    MD5Update(&ctx, (const unsigned char *)"", 0);
    MD5Final(&ctx, digest);
    if (memcmp(digest, WANT, sizeof digest) != 0) {
        fputs("consumer: MD5 of the empty message is wrong\n", stderr);
        return 1;
    }
    if (!(verrevcmp("1.0~rc1", "1.0") < 0 && verrevcmp("r10", "r9") > 0)) {
        fputs("consumer: verrevcmp orders wrongly\n", stderr);
        return 1;
    }
    if (strcmp(CFG_ELEMENTS[0].board_prefix, "MT7620") != 0) {
        fputs("consumer: CFG_ELEMENTS is not the board table\n", stderr);
        return 1;
    }
    /* The header installed with the library names the library's version. */
    if (strcmp(fwconf_version(), FWCONF_VERSION) != 0) {
        fprintf(stderr, "consumer: header %s, library %s\n", FWCONF_VERSION, fwconf_version());
        return 1;
    }
    puts("consumer: ok");
    return 0;
}

/* The board's MAC tool, version ordering and MD5 digests. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fwconf.h>

/* Prints 16 digest bytes as 32 hex digits for the sample calls in main, which run independently:
   one that fails changes only the output, and the exit status stays 0. */
static void print_digest(const char *what, const unsigned char d[16])
{
    printf("%s ", what);
    for (int i = 0; i < 16; i++)
        printf("%02x", d[i]);
    printf("\n");
}

int main(void)
{
    /* Six hex pairs, five colons and the terminating NUL make 18. */
    char mac[18];   /* "00:11:22:33:44:55" */
    if (get_mac_addr_n("lo", mac, sizeof mac) == 0 && mac[0])
        printf("lo: %s\n", mac);
    else if (errno == ERANGE)
        printf("eth_mac printed more than a MAC address\n");

    printf("1.0~rc1 vs 1.0: %d\n", verrevcmp("1.0~rc1", "1.0"));
    printf("1.2 vs 1.10: %d\n", verrevcmp("1.2", "1.10"));

    unsigned char d[16];
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, (const unsigned char *)"abc", 3);
    MD5Final(&ctx, d);   /* context first */
    print_digest("md5(abc):", d);
    /* The device reads as empty, so this is the digest of zero bytes. */
    if (MD5File("/dev/null", d) == 0)
        print_digest("md5 of /dev/null:", d);
    if (MD5File("/tmp/firmware.bin", d) != 0)
        printf("cannot read the image: %s\n", strerror(errno));
    return 0;
}

/* The version a program was built with against the library it runs with. */
#include <stdio.h>
#include <string.h>

#include <fwconf.h>

int main(void)
{
    if (strcmp(fwconf_version(), FWCONF_VERSION) != 0)
        fprintf(stderr, "built with fwconf %s, running %s\n", FWCONF_VERSION, fwconf_version());
    else
        printf("header and library agree: version %d\n", FWCONF_VERSION_MAJOR);
    return 0;
}

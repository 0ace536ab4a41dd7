// The library's version, for programs to compare with the header they were built with.
#include <fwconf.h>

extern "C" const char *fwconf_version(void) { return FWCONF_VERSION; }

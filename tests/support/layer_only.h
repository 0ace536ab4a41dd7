// Cases that hold on fwconf's own libuci layer only, not on a system libuci
// (the real libuci behaves otherwise there, and fwconf cannot change it).
// Such a case is named LayerOnly_..., and starts with
//     FWCONF_LAYER_ONLY("why the real libuci differs");
// which skips it, with that reason, when fwconf uses a system libuci.
#ifndef FWCONF_TESTS_LAYER_ONLY_H
#define FWCONF_TESTS_LAYER_ONLY_H

#include <gtest/gtest.h>

#ifndef FWCONF_SYSTEM_UCI
#define FWCONF_SYSTEM_UCI 0
#endif

#define FWCONF_LAYER_ONLY(reason)                                                           \
    do {                                                                                    \
        if (FWCONF_SYSTEM_UCI)                                                              \
            GTEST_SKIP() << "holds on fwconf's libuci layer only: " << (reason);            \
    } while (0)

#endif

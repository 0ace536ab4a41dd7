// The guard of a libuci context.
#ifndef FWCONF_CONFIG_UCI_HANDLES_H
#define FWCONF_CONFIG_UCI_HANDLES_H

#include <uci.h>

#include "config/failure.h"
#include "fwconf_owner.h"

namespace fwconf {

using UciContext = FreedBy<uci_context, uci_free_context>;

} // namespace fwconf

#endif

// Whole files in and out of memory through a descriptor, each read and
// write retried on EINTR and carried on after a short count.
#ifndef FWCONF_CONFIG_FILE_IO_H
#define FWCONF_CONFIG_FILE_IO_H

#include <sys/types.h>

#include <cstddef>

#include "fwconf_owner.h"

namespace fwconf {

// The whole of the open regular file FD, SEEN bytes when last seen, into a
// block of its own (with room for a NUL), its length in *SIZE; null with
// errno set when it cannot be read. A read that comes back short is the
// end of the file; a file that grew since is read on.
MallocText read_whole(int fd, off_t seen, size_t *size);

// Writes SIZE bytes of BYTES to FD. 0, or an errno value (EIO for a write
// that wrote nothing).
int write_whole(int fd, const char *bytes, size_t size);

} // namespace fwconf

#endif

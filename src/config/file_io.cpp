// Whole files in and out of memory.
#include "config/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace fwconf {

MallocText read_whole(int fd, off_t seen, size_t *size) {
    // The spare byte lets an unchanged file end in one read: 100 bytes seen gives a cap of 101,
    // and 100 < 101 stops the loop.
    size_t cap = static_cast<size_t>(seen) + 1;
    MallocText buf(static_cast<char *>(std::malloc(cap)));
    size_t used = 0;
    while (buf) {
        // Reads by offset, so the descriptor's own position neither matters nor moves.
        const ssize_t got = ::pread(fd, buf.get() + used, cap - used, static_cast<off_t>(used));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return MallocText();
        }
        used += static_cast<size_t>(got);
        if (used < cap)
            break;
        // The file grew since: room for more.
        char *bigger = static_cast<char *>(std::realloc(buf.get(), cap * 2));
        // A failed realloc leaves the old block with buf, which frees it on return.
        if (!bigger)
            return MallocText();
        (void)buf.release();
        buf.reset(bigger);
        cap *= 2;
    }
    *size = used;
    return buf;
}

// On failure, part of BYTES may already be in the file.
int write_whole(int fd, const char *bytes, size_t size) {
    while (size) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR)
            continue;
        // A zero count would leave size unchanged and loop forever.
        if (put <= 0)
            return put < 0 ? errno : EIO;
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return 0;
}

} // namespace fwconf

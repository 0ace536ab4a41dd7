// Hidden declarations shared by the wireless and board families.
#ifndef FWCONF_WIRELESS_INTERNAL_H
#define FWCONF_WIRELESS_INTERNAL_H

#include <cstddef>

namespace fwconf {

// The board name keeps at most 63 characters of the board file's first line.
constexpr size_t BOARD_NAME_LEN = 64;

// Fills NAME with the first line of /tmp/sysinfo/board_name (newline kept,
// cut at 63 characters; empty when the file has no line). False with errno
// ENOENT when there is no such file or someone else could have planted it
// (it or /tmp/sysinfo a symlink, owned by neither root nor the effective
// user, or writable by group or others), EIO when it is no regular file (a
// FIFO there never blocks the call) or cannot be opened or read.
bool read_board_name(char (&name)[BOARD_NAME_LEN]);

// Maps the caller's network text to the interface kind of the board table
// (0 2.4 GHz, 1 5 GHz, 2 guest, 3 shared) by its prefix. False when the text
// begins with none of the known prefixes.
bool wifi_iface_kind_from_text(const char *text, int *kind);

// Copies OPTION of the first section of TYPE whose string option
// KEY_OPTION equals KEY and that holds OPTION as a string into OUT (SIZE
// bytes), in the package "wireless" of the default directory when PATH is
// null, else in the file PATH (its last component a plain package name).
// False with errno set (EINVAL for a name that is not plain, ENOENT, EIO,
// ERANGE...) otherwise.
bool get_keyed_wireless_option(const char *path, const char *type, const char *key_option,
                               const char *key, const char *option, char *out, size_t size);

// Sets OPTION to VALUE on the first section of TYPE in "wireless" whose
// string option KEY_OPTION equals KEY, and commits the package, under the
// package's lock. 0, or the errno value of the failure: EINVAL when OPTION
// cannot stand in a tuple, VALUE is null or the tuple does not fit, ENOENT
// when there is no such section, else that of the step that failed.
int set_keyed_wireless_option(const char *type, const char *key_option, const char *key,
                              const char *option, const char *value);

} // namespace fwconf

#endif

// Hidden declarations shared by the configuration and wireless families.
#ifndef FWCONF_CONFIG_INTERNAL_H
#define FWCONF_CONFIG_INTERNAL_H

#include <cstddef>

#include <uci.h>

namespace fwconf {

constexpr size_t TUPLE_LEN = 128;
constexpr size_t TUPLE_LEN_EX = 512;

// Resolves TUPLE (extended syntax), sets it, saves the package and commits
// *PKG with libuci's merging commit. Stops at the first step that fails and
// returns true only when all four succeeded. *PKG may be replaced (or set
// to null when the commit could not re-read the file).
// After any failed commit *PKG is null: the package, if libuci still holds
// it, is released with the context.
bool apply_uci_tuple(uci_context *ctx, uci_package **pkg, char *tuple);

// Copies into OUT (SIZE bytes) the string OPTION of the first section of PKG
// named SECTION that holds one; a section of that name without it does not
// end the search. False with errno ENOENT when none does, ERANGE when the
// value does not fit (OUT untouched).
bool copy_section_option(uci_context *ctx, uci_package *pkg, const char *section,
                         const char *option, char *out, size_t size);

// The errno for libuci's error code ERROR of a failed load: ENOENT for a
// package that is not there, EINVAL for a name refused, ENOMEM, else EIO.
int load_errno(int error);

} // namespace fwconf

#endif

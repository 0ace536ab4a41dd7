// Hidden declarations shared by the configuration and wireless families.
#ifndef FWCONF_CONFIG_INTERNAL_H
#define FWCONF_CONFIG_INTERNAL_H

#include <cstddef>

#include <uci.h>

namespace fwconf {

constexpr size_t TUPLE_LEN = 128;
constexpr size_t TUPLE_LEN_EX = 512;

// Looks up TUPLE (extended syntax) in CTX, sets it, then saves and commits
// *PKG through save_and_commit: the room checks, libuci's merging commit of
// the context's own save directory, and the read-back of the file. Stops at
// the first step that fails: 0 when all succeeded, else the errno value of
// the failure (EINVAL for a null argument; ENOENT for an option of a missing
// section; ENOSPC when a file system has no room). The commit may replace
// *PKG; after a failed commit *PKG is null and whatever libuci still holds
// of the package goes with the context. The caller holds the package's lock
// and its context is on a save directory of its own (WriteSession).
int apply_uci_tuple(uci_context *ctx, uci_package **pkg, char *tuple);

// Copies into OUT (SIZE bytes) the string OPTION of the first section of PKG
// named SECTION that holds one; a section of that name without it does not
// end the search. False with errno ENOENT when none does, ERANGE when the
// value does not fit (OUT untouched).
bool copy_section_option(uci_context *ctx, uci_package *pkg, const char *section,
                         const char *option, char *out, size_t size);

// The errno value for a failed libuci call that returned CODE, where SAVED
// is errno as the call left it (0 when none was left): ENOENT for an entry
// or package that is not there, EINVAL for a name refused, ENOMEM, EEXIST,
// SAVED or EIO for an I/O error, else EIO.
int errno_of_uci(int code, int saved);

// The same for a failed uci_lookup_ptr, where a parse error is the tuple's:
// an argument refused.
int errno_of_lookup(int code, int saved);

// The same for a failed uci_set of PTR, where an option of a missing
// section is ENOENT (libuci says INVAL).
int errno_of_set(const uci_ptr &ptr, int code, int saved);

} // namespace fwconf

#endif

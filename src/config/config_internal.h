// Hidden declarations shared by the configuration and wireless families.
#ifndef FWCONF_CONFIG_INTERNAL_H
#define FWCONF_CONFIG_INTERNAL_H

#include <cstddef>

#include <uci.h>

namespace fwconf {

constexpr size_t TUPLE_LEN = 128;
constexpr size_t TUPLE_LEN_EX = 512;

// What a change returns when it succeeded without changing anything: the
// file is then left as it is, as libuci's commit leaves it when no change
// was recorded.
constexpr int UNCHANGED = -1;

// Whether uci_set of PTR, as looked up, changes the package: not for a
// string option set to the value it has, a section set to the type it has,
// or an empty value for an entry that is not there.
bool set_changes(const uci_ptr &ptr);

// Whether uci_delete of PTR, as looked up, changes the package: not for a
// list item by an index outside the list.
bool delete_changes(const uci_ptr &ptr);

// Looks up TUPLE (extended syntax) in CTX, where its package is loaded,
// and sets it in memory; the caller's session writes the file. 0,
// UNCHANGED, or the errno value of the failure (EINVAL for a tuple
// refused, ENOENT for an option of a missing section).
int apply_uci_tuple(uci_context *ctx, char *tuple);

// Copies into OUT (SIZE bytes) the string OPTION of the first section of PKG
// named SECTION that holds one; a section of that name without it does not
// end the search. False with errno ENOENT when none does, ERANGE when the
// value does not fit (OUT untouched).
bool copy_section_option(uci_context *ctx, uci_package *pkg, const char *section,
                         const char *option, char *out, size_t size);

// The section SECTION names in PKG: a name, or "@type[index]" with a
// negative index counting from the end. Null with errno ENOENT when there
// is none, EINVAL when the index does not fit an int.
uci_section *find_section(uci_package *pkg, const char *section);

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

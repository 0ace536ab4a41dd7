// Tuple formatting and the checks on the names that go into a tuple.
#ifndef FWCONF_CONFIG_TUPLE_H
#define FWCONF_CONFIG_TUPLE_H

#include <cstddef>

namespace fwconf {

// True when NAME can stand as one part of a tuple: present, not empty,
// free of the '.' and '=' that would make libuci read another entry, and,
// when it has the form "@type[index]", with an index that fits an int
// (libuci would wrap a longer one round to some other section).
bool is_tuple_part(const char *name);

// What a section text of a tuple names.
enum class SectionRef { Name, Indexed, BadIndex };

// Reads TEXT as "@type[index]" (index a decimal number, negative counting
// from the end): Indexed with the type's span in *TYPE and *TYPE_LEN and
// the index in *INDEX; BadIndex when it has that form but the index is no
// number or does not fit an int; Name for any other text.
SectionRef parse_section_ref(const char *text, const char **type, size_t *type_len,
                             int *index);

// True when NAME is a plain package name, as libuci's default directory
// holds them: letters, digits, '_' and '-' only, so no path and no hidden
// file.
bool is_package_name(const char *name);

// True when NAME is a name that libuci lists as a package of a directory:
// not empty, and bytes from '!' to '~' only, but no '.' and no '/', so no
// hidden file and no path. Every plain package name is one; so is "x+y".
bool is_listed_package_name(const char *name);

// Clears BUF to its full SIZE and formats into it. False when the text does
// not fit: a cut tuple names a different entry, so it must never be used.
__attribute__((format(printf, 3, 4))) bool format_tuple(char *buf, size_t size,
                                                        const char *fmt, ...);

} // namespace fwconf

#endif

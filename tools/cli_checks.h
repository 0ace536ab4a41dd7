/* The checks that the fwconf tool's commands make before and after their
 * library call, shared by every command that names a package, a section
 * or an option: a plain package name, a section text resolved to its name,
 * a list option refused where a single value is meant, a tuple within the
 * library's limit, and a failure explained by its real cause.
 *
 * Each check returns 0 when it passes, or -1 with the reason (a phrase
 * without the command or entry, such as "no such section") in WHY. */
#ifndef FWCONF_CLI_CHECKS_H
#define FWCONF_CLI_CHECKS_H

#include <stddef.h>

/* Room for any reason: the longest quotes libuci's text of a failure. */
#define CLI_REASON_LEN 1024

/* The longest PACKAGE.SECTION.OPTION=VALUE a set can write. */
#define CLI_TUPLE_MAX 511

/* The directory of the packages the commands without a path work on. */
#define CLI_CONFIG_DIR "/etc/config"

/* A reason, as the checks fill it. */
typedef struct cli_reason {
    char text[CLI_REASON_LEN];
} cli_reason;

/* Where an entry lives: the file PATH (a file command) or, with PATH null,
   the package PACKAGE of CLI_CONFIG_DIR. */
typedef struct cli_place {
    const char *path;
    const char *package;
} cli_place;

/* Checks that PACKAGE is a plain package name (letters, digits, '_' and
   '-'), as the library takes it. */
int cli_check_package(const char *package, cli_reason *why);

/* The place of a file command on PATH: its package is PATH's last
   component, which must be a plain package name (so "network.bak" is
   refused). *PACKAGE is the caller's to free. */
int cli_file_place(const char *path, cli_place *place, char **package, cli_reason *why);

/* The name of the section SECTION (a name or "@type[index]", a negative
   index counting from the end) at PLACE, into *NAME (the caller's to
   free). Fails when the package or the section is not there, naming
   which. */
int cli_resolve_section(const cli_place *place, const char *section, char **name,
                        cli_reason *why);

/* Whether SECTION is "@type[index]" with an index that is no number that
   fits an int, which the library refuses (EINVAL). */
int cli_bad_index(const char *section);

/* The kind of OPTION of the section NAME (resolved) at PLACE: one of the
   FWCONF_OPTION_ values, with the number of items in *ITEMS; -1 with WHY. */
int cli_option_kind(const cli_place *place, const char *name, const char *option,
                    size_t *items, cli_reason *why);

/* Refuses a write of OPTION when it is a list: a set writes one value and
   would replace the whole list with it. */
int cli_refuse_list(const cli_place *place, const char *name, const char *option,
                    cli_reason *why);

/* What OPTION of SECTION (a name or "@type[index]") at the file PLACE
   holds now, as an expect compares it, into FOUND: "'value'", "absent" (no
   option or no section, or an empty value) or "a list of N items". 0. */
int cli_describe_value(const cli_place *place, const char *section, const char *option,
                       cli_reason *found);

/* The network kind (0 2.4 GHz, 1 5 GHz, 2 guest, 3 shared) whose name TEXT
   begins with, as the library's interface calls read it, or -1. */
int cli_iface_kind(const char *text);

/* The section a radio (RADIO non-zero) or interface call of KEY changes in
   the wireless file of PLACE, found as the library finds it (the first
   wifi-device whose "band" is KEY, or the first wifi-iface whose "ifname"
   is the board's name for the kind KEY): into *NAME, the caller's to free,
   or null when there is none or the file cannot be read. 0, or -1 when
   memory ran out. */
int cli_keyed_section(const cli_place *place, int radio, const char *key, char **name);

/* cli_refuse_list for OPTION of that section. */
int cli_refuse_keyed_list(const cli_place *place, int radio, const char *key,
                          const char *option, cli_reason *why);

/* Checks that PACKAGE.SECTION.OPTION=VALUE fits CLI_TUPLE_MAX characters. */
int cli_check_tuple(const char *package, const char *section, const char *option,
                    const char *value, cli_reason *why);

/* Explains ERR, the errno of a library call at PLACE (null for none) that
   failed: a missing file, a permission refused, a read-only file system, a
   lock held, a package that does not parse (with libuci's line and byte),
   ... ABSENT is the reason for an ENOENT that the file itself does not
   explain (such as "no such option"); WRITING tells a write from a read. */
void cli_explain(int err, const cli_place *place, int writing, const char *absent,
                 cli_reason *why);

/* Explains an EINVAL of a write of VALUE that libuci refused for a control
   byte in it (0x01 to 0x1f other than tab, newline and carriage return):
   0 with the byte and its offset in WHY, or -1 when ERR is another error or
   VALUE holds no such byte. */
int cli_explain_value(int err, const char *value, cli_reason *why);

/* Reads a value of any length with CALL, a bounded call that fails with
   ERANGE while OUT is too small: the value (the caller's to free), or null
   with errno set. */
char *cli_read_grown(int (*call)(const void *arg, char *out, size_t size), const void *arg);

#endif

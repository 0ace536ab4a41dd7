/* The fwconf tool's checks around its library calls; see cli_checks.h. */
#define _POSIX_C_SOURCE 200809L

#include "cli_checks.h"

#include <fwconf.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <libgen.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Turns the state of a configuration file and the errno of a failed library call into a short
   phrase in the caller's cli_reason, which the commands print. Plain checks of names and lengths
   run ahead of a library call; the explaining functions run after one failed, and look at the file
   system again to find the real cause. Texts of unknown length come through one growing-buffer
   reader, fed by small adapters that unpack a query struct. Nothing is kept here between calls, so
   errno has to be saved before any other call can overwrite it. */
__attribute__((format(printf, 2, 3))) static int refuse(cli_reason *why, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why->text, sizeof why->text, fmt, ap);
    va_end(ap);
    return -1;
}

static int is_plain_name(const char *name) {
    if (!*name)
        return 0;
    for (const char *p = name; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
              *p == '_' || *p == '-'))
            return 0;
    return 1;
}

int cli_check_package(const char *package, cli_reason *why) {
    /* Only ASCII letters, digits, '_' and '-' pass, whatever the locale. With '.' and '/' refused,
       the name stays a single component when a directory is put in front of it. */
    if (is_plain_name(package))
        return 0;
    return refuse(why, "'%s' is no plain package name (letters, digits, '_' and '-' only)",
                  package);
}

int cli_file_place(const char *path, cli_place *place, char **package, cli_reason *why) {
    char *copy = strdup(path);
    /* basename may modify its argument and may return a pointer into it, so it works on a copy and
       its result is duplicated before that copy is freed. An empty PATH gives ".", which the name
       check then refuses. */
    char *name = copy ? strdup(basename(copy)) : NULL;
    free(copy);
    if (!name)
        return refuse(why, "out of memory");
    if (!is_plain_name(name)) {
        /* The reason quotes the name, so it has to be formatted before the name is freed. */
        refuse(why, "file name '%s' is no plain package name (letters, digits, '_' and '-' only)",
               name);
        free(name);
        return -1;
    }
    /* The place borrows both strings: PATH stays the caller's, and the package is the same pointer
       as *PACKAGE, so the place must not be used after that is freed. On failure neither output is
       written. */
    place->path = path;
    place->package = name;
    *package = name;
    return 0;
}

/* ---- Values of any length ---------------------------------------------- */

char *cli_read_grown(int (*call)(const void *arg, char *out, size_t size), const void *arg) {
    /* The buffer doubles from 256 bytes: a value of 300 characters fails once with ERANGE and is
       read again into 512. */
    for (size_t size = 256;; size *= 2) {
        char *buf = malloc(size);
        if (!buf) {
            errno = ENOMEM;
            return NULL;
        }
        /* Without this reset, a call that fails without setting errno could show an old ERANGE and
           be retried for nothing. */
        errno = 0;
        if (call(arg, buf, size) == 0)
            return buf;
        /* Saved before free, which may change errno. */
        const int err = errno;
        free(buf);
        /* Only ERANGE is worth another try. The size test stops the loop before doubling could
           wrap round to 0; the caller then sees ERANGE. */
        if (err != ERANGE || size > SIZE_MAX / 2) {
            errno = err;
            return NULL;
        }
    }
}

/* ---- Sections and options ---------------------------------------------- */

struct section_query {
    /* All pointers are borrowed and need to live only as long as the read. The option is null when
       only a section's name is looked up. */
    const cli_place *place;
    const char *section, *option;
};

static int call_section_name(const void *arg, char *out, size_t size) {
    const struct section_query *q = arg;
    return q->place->path ? fwconf_confdir_section_name_n(q->place->path, q->section, out, size)
                          : fwconf_section_name_n(q->place->package, q->section, out, size);
}

int cli_resolve_section(const cli_place *place, const char *section, char **name,
                        cli_reason *why) {
    const struct section_query q = {place, section, NULL};
    *name = cli_read_grown(call_section_name, &q);
    if (*name)
        return 0;
    const int err = errno;
    /* Tested ahead of cli_explain, which would word this EINVAL as a general invalid argument and
       not name the index. */
    if (err == EINVAL && section[0] == '@')
        return refuse(why, "section index of '%s' is no number that fits an int", section);
    cli_explain(err, place, 0, "no such section", why);
    return -1;
}

int cli_bad_index(const char *section) {
    if (section[0] != '@')
        return 0;
    /* A text without '[' is not judged here and returns 0, leaving its failure to the general
       explanation. */
    const char *open = strchr(section, '[');
    if (!open)
        return 0;
    char *end;
    errno = 0;
    const long v = strtol(open + 1, &end, 10);
    /* "@rule[-1]" gives 0; "@rule[]" (no digits), "@rule[1" (no bracket) and "@rule[1]x" (text
       after it) give 1. end[1] is read only once *end is known to be ']', so never past the
       terminator. The INT limits matter where long is wider than int; otherwise strtol's ERANGE in
       errno catches the overflow. */
    return end == open + 1 || *end != ']' || end[1] || errno || v < INT_MIN || v > INT_MAX;
}

int cli_option_kind(const cli_place *place, const char *name, const char *option,
                    size_t *items, cli_reason *why) {
    errno = 0;
    const int kind = place->path ? fwconf_confdir_option_kind(place->path, name, option, items)
                                 : fwconf_option_kind(place->package, name, option, items);
    if (kind < 0)
        cli_explain(errno, place, 0, "no such section", why);
    return kind;
}

int cli_refuse_list(const cli_place *place, const char *name, const char *option,
                    cli_reason *why) {
    size_t items = 0;
    const int kind = cli_option_kind(place, name, option, &items, why);
    if (kind < 0)
        return -1;
    /* Any other kind that is not negative passes, so an option that is no list never blocks the
       write. */
    if (kind == FWCONF_OPTION_LIST)
        return refuse(why, "is a list of %zu item%s: not changed (a set writes single values)",
                      items, items == 1 ? "" : "s");
    return 0;
}

static int call_option(const void *arg, char *out, size_t size) {
    /* Unlike call_section_name, this has no branch for a place without a path: it hands the path
       on as it is. */
    const struct section_query *q = arg;
    return get_confdir_uci_option_n(q->place->path, q->place->package, q->section, q->option,
                                    out, size);
}

int cli_describe_value(const cli_place *place, const char *section, const char *option,
                       cli_reason *found) {
    char *name = NULL;
    cli_reason why;
    if (cli_resolve_section(place, section, &name, &why) != 0) {
        refuse(found, "absent");
        return 0;
    }
    size_t items = 0;
    /* A failed lookup gives -1, which ends as "absent" below. "not readable" is left for a string
       whose value could not be fetched. */
    const int kind = cli_option_kind(place, name, option, &items, &why);
    char *value = NULL;
    if (kind == FWCONF_OPTION_STRING) {
        const struct section_query q = {place, name, option};
        value = cli_read_grown(call_option, &q);
    }
    free(name);
    if (kind == FWCONF_OPTION_LIST)
        refuse(found, "a list of %zu item%s", items, items == 1 ? "" : "s");
    else if (kind != FWCONF_OPTION_STRING || (value && !*value))
        refuse(found, "absent");
    else if (value)
        refuse(found, "'%s'", value);
    else
        refuse(found, "not readable");
    free(value);
    return 0;
}

/* The name of the first section of TYPE at PLACE whose string KEY_OPTION
   is KEY, the section a radio or an interface change writes: into *NAME
   (the caller's to free), or null when there is none or the file cannot be
   read (the commit then tells why). 0, or -1 when memory ran out. */
static int find_keyed(const cli_place *place, const char *type, const char *key_option,
                      const char *key, char **name) {
    *name = NULL;
    /* The loop normally ends when the name lookup fails past the last section; the bound of
       1048576 only keeps it finite. The longest text, "@wifi-device[1048575]", has 21 characters
       and fits the buffer. */
    for (int i = 0; i < 1 << 20; i++) {
        char text[64];
        snprintf(text, sizeof text, "@%s[%d]", type, i);
        const struct section_query at = {place, text, NULL};
        char *section = cli_read_grown(call_section_name, &at);
        if (!section)
            return errno == ENOMEM ? -1 : 0;
        size_t items = 0;
        char *value = NULL;
        /* The kind is asked first so that a list or a missing option is passed over and never
           compared with KEY. */
        if (fwconf_confdir_option_kind(place->path, section, key_option, &items) ==
            FWCONF_OPTION_STRING) {
            const struct section_query q = {place, section, key_option};
            value = cli_read_grown(call_option, &q);
        }
        const int match = value && strcmp(value, key) == 0;
        free(value);
        /* On a match the name passes to the caller; otherwise it is freed before the next index is
           tried. */
        if (match) {
            *name = section;
            return 0;
        }
        free(section);
    }
    return 0;
}

int cli_iface_kind(const char *text) {
    /* The position in this table is the kind number handed to the board lookup, so the order must
       not change. Matching is by prefix and case: "5G-x" gives 1, "guest" gives -1. */
    static const char *const KINDS[] = {"2.4G", "5G", "Guest", "sharewifi"};
    for (int kind = 0; kind < (int)(sizeof KINDS / sizeof KINDS[0]); kind++)
        if (strncmp(text, KINDS[kind], strlen(KINDS[kind])) == 0)
            return kind;
    return -1;
}

int cli_keyed_section(const cli_place *place, int radio, const char *key, char **name) {
    if (radio)
        return find_keyed(place, "wifi-device", "band", key, name);
    const int kind = cli_iface_kind(key);
    if (kind < 0) {
        *name = NULL; /* the library's call refuses the kind */
        return 0;
    }
    /* The board's name for the kind; a board without one leaves it empty,
       and then only an interface with an empty "ifname" matches. */
    char ifname[16] = {0};
    get_default_wireless_ifname_value_by_board_n(kind, ifname, sizeof ifname);
    return find_keyed(place, "wifi-iface", "ifname", ifname, name);
}

int cli_refuse_keyed_list(const cli_place *place, int radio, const char *key,
                          const char *option, cli_reason *why) {
    char *name = NULL;
    if (cli_keyed_section(place, radio, key, &name) != 0)
        return refuse(why, "out of memory");
    /* No section found counts as a pass, so the caller goes on to explain its own errno. */
    const int status = name ? cli_refuse_list(place, name, option, why) : 0;
    free(name);
    return status;
}

int cli_check_tuple(const char *package, const char *section, const char *option,
                    const char *value, cli_reason *why) {
    /* The 3 stands for two dots and the equals sign: "network.lan.proto=static" is 7 + 3 + 5 + 6 +
       3 = 24. The section counts as it is given, so callers pass the resolved name, not
       "@type[index]". */
    const size_t length = strlen(package) + strlen(section) + strlen(option) + strlen(value) + 3;
    if (length <= CLI_TUPLE_MAX)
        return 0;
    return refuse(why, "too long: PACKAGE.SECTION.OPTION=VALUE has %zu characters, at most %d",
                  length, CLI_TUPLE_MAX);
}

/* ---- Explaining a failure ---------------------------------------------- */

/* The file of PLACE into BUF. */
static const char *file_of(const cli_place *place, char *buf, size_t size) {
    /* The result is either the place's own path or BUF, so it is valid only while both are. */
    if (place->path)
        return place->path;
    snprintf(buf, size, "%s/%s", CLI_CONFIG_DIR, place->package);
    return buf;
}

/* What the file system says of FILE when it explains a failure: 0 when it
   says nothing, else a reason in WHY. */
static int probe_file(const char *file, int writing, cli_reason *why) {
    /* The tests run from the outside in: whether the file can be reached, its type, reading,
       writing, then its directory. The first that fails gives the reason. stat follows a symlink,
       so the target is judged. */
    struct stat st;
    if (stat(file, &st) != 0) {
        const int err = errno;
        if (err == ENOENT)
            return refuse(why, "no such file %s", file);
        if (err == EACCES)
            return refuse(why, "permission denied: %s cannot be reached", file);
        if (err == ENOTDIR)
            return refuse(why, "no such file %s (a component of the path is no directory)",
                          file);
        return refuse(why, "%s: %s", file, strerror(err));
    }
    if (S_ISDIR(st.st_mode))
        return refuse(why, "%s is a directory", file);
    if (!S_ISREG(st.st_mode))
        return refuse(why, "%s is not a regular file", file);
    /* AT_EACCESS tests the effective user and group, the ones an open is judged by; plain access
       would test the real ones. */
    if (faccessat(AT_FDCWD, file, R_OK, AT_EACCESS) != 0 && errno == EACCES)
        return refuse(why, "permission denied: %s cannot be read", file);
    if (!writing)
        return 0;
    if (faccessat(AT_FDCWD, file, W_OK, AT_EACCESS) != 0) {
        if (errno == EROFS)
            return refuse(why, "read-only file system: %s cannot be written", file);
        if (errno == EACCES)
            return refuse(why, "permission denied: %s cannot be written", file);
    }
    /* The new file is made beside the old one and renamed over it. */
    char *copy = strdup(file);
    /* Out of memory here only means that nothing is said of the directory; the caller then falls
       back on the errno. */
    if (!copy)
        return 0;
    /* dirname may cut the copy in place and point into it, so the copy is freed only after the
       reason is formatted. */
    const char *dir = dirname(copy);
    int status = 0;
    /* Making an entry in a directory needs both write and search permission on it. */
    if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0) {
        if (errno == EROFS)
            status = refuse(why, "read-only file system: %s cannot be written", file);
        else if (errno == EACCES)
            status = refuse(why, "permission denied: no new file can be made in %s", dir);
    }
    free(copy);
    return status;
}

int cli_explain_value(int err, const char *value, cli_reason *why) {
    if (err != EINVAL || !value)
        return -1;
    /* Bytes are read as unsigned, so those from 0x80 up, as in UTF-8 text, do not turn negative
       and pass for control characters. */
    for (const unsigned char *p = (const unsigned char *)value; *p; p++)
        if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r') {
            refuse(why,
                   "value refused: byte 0x%02x at offset %zu is a control character (below "
                   "0x20 a value takes tab, newline and carriage return only)",
                   *p, (size_t)(p - (const unsigned char *)value));
            return 0;
        }
    return -1;
}

void cli_explain(int err, const cli_place *place, int writing, const char *absent,
                 cli_reason *why) {
    /* 64 bytes shorter than a reason, which leaves room for the words put in front, such as
       "invalid argument: ". */
    char detail[CLI_REASON_LEN - 64];
    const int have_detail = fwconf_last_error_n(detail, sizeof detail) == 0;
    char buf[4096];
    /* Only errors that the state of the file can account for are probed. Others, such as ETIMEDOUT
       or ENOMEM, keep their own wording even if the file has a problem too. */
    if (place &&
        (err == ENOENT || err == EIO || err == EACCES || err == EROFS || err == EINVAL || err == 0) &&
        probe_file(file_of(place, buf, sizeof buf), writing, why) != 0)
        return;
    switch (err) {
    /* The probe has found the file by now if there is a place, so what is missing is the entry,
       and the caller's ABSENT names it. */
    case ENOENT:
        refuse(why, "%s", absent);
        return;
    case EIO:
        /* EIO covers both a package that does not parse and a failed read; only the library's text
           tells them apart. */
        if (have_detail && strstr(detail, "Parse error"))
            refuse(why, "not parsable: %s", detail);
        else if (have_detail)
            refuse(why, "input/output error: %s", detail);
        else
            refuse(why, "input/output error");
        return;
    case EINVAL:
        refuse(why, have_detail ? "invalid argument: %s" : "invalid argument%s",
               have_detail ? detail : "");
        return;
    case EACCES:
        /* The library names the directory it refused. */
        if (have_detail)
            refuse(why, "%s", detail);
        else
            refuse(why, "permission denied");
        return;
    case ETIMEDOUT:
        /* Only fwconf's own lock of the file times out: another program's
           lock on the file delays a write by 2 s at most. */
        if (have_detail)
            refuse(why, "%s", detail);
        else
            refuse(why, "locked: another fwconf writer held the file's lock for 10 s");
        return;
    case EBUSY:
        /* A read would show the staged change; the file does not hold it. */
        refuse(why, "another program staged a change of it in /tmp/.uci: not compared until "
                    "that is committed or reverted");
        return;
    case EINPROGRESS:
        refuse(why, "written, but the directory could not be synced: the change may not "
                    "survive a power cut");
        return;
    case ENOSPC:
        refuse(why, "no space left on device");
        return;
    case EROFS:
        refuse(why, "read-only file system");
        return;
    case ENOMEM:
        refuse(why, "out of memory");
        return;
    /* The call failed without setting errno; strerror(0) would word that as a success. */
    case 0:
        refuse(why, "failed");
        return;
    default:
        refuse(why, "%s", strerror(err));
        return;
    }
}

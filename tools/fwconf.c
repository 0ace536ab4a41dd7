/* fwconf: the library's calls from the command line, for shell scripts and
 * for debugging on a device.
 *
 * A get, board or mac command prints the value and a newline (a list option
 * one item a line); vercmp prints -1, 0 or 1; md5 prints a line per file as
 * md5sum does. Exit status: 0 success, 1 when a call failed or found
 * nothing (one line on standard error naming the command, the entry and the
 * real cause), 2 for a usage error. Values are read with the bounded calls
 * into a buffer that grows, so no value is too long. C only, and no libuci
 * call of its own: everything goes through libfwconf. */
#define _POSIX_C_SOURCE 200809L

#include <fwconf.h>

#include "batch.h"
#include "cli_checks.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

static const char USAGE[] =
    "usage: fwconf COMMAND ARGUMENT...\n"
    "  get PACKAGE SECTION OPTION          set PACKAGE SECTION OPTION VALUE\n"
    "  file get PATH SECTION OPTION        file set PATH SECTION OPTION VALUE\n"
    "  file del PATH SECTION OPTION        file section PATH TYPE NAME\n"
    "  radio get BAND OPTION               radio set BAND OPTION VALUE\n"
    "  iface get KIND OPTION               iface set KIND OPTION VALUE\n"
    "  board wan | board wifi KIND | board wisp KIND\n"
    "  mac NAME          vercmp A B          md5 FILE...\n"
    "  batch [-n|--dry-run] (commands from standard input: fwconf batch --help)\n"
    "  version (-V, --version)             help (-h, --help)\n"
    "PACKAGE is a package of /etc/config; a file command's package is the last\n"
    "component of PATH, and both must be plain names (letters, digits, _ and -).\n"
    "SECTION is a section's name or @TYPE[INDEX], counting sections of TYPE from\n"
    "0, or from the end when negative (@TYPE[-1] the last). get prints a list\n"
    "option one item a line; set refuses a list option (exit 1, nothing changed).\n"
    "A set writes PACKAGE.SECTION.OPTION=VALUE of at most 511 characters.\n"
    "KIND of iface begins with 2.4G, 5G, Guest or sharewifi; KIND of board is a\n"
    "number (wifi: 0 2.4 GHz, 1 5 GHz, 2 guest, 3 shared; wisp: 0 2.4 GHz,\n"
    "1 5 GHz); a KIND that is no number exits 2, a number with no name 1.\n"
    "Exit status: 0 success; 1 the call failed or found nothing (the cause on\n"
    "standard error); 2 a usage error.\n";

struct command;
typedef int (*run_fn)(const struct command *c, char **args);

struct command {
    const char *word, *sub; /* sub: null for one-word commands */
    int operands;           /* -1: one or more */
    run_fn run;
    const char *absent;     /* the reason shown for ENOENT */
};

/* "fwconf: WORD [SUB][ ENTRY]: REASON" on standard error; returns 1. */
static int complain_text(const struct command *c, const char *reason, const char *entry_format,
                         ...) {
    fprintf(stderr, "fwconf: %s", c->word);
    if (c->sub)
        fprintf(stderr, " %s", c->sub);
    char entry[4096];
    va_list ap;
    va_start(ap, entry_format);
    vsnprintf(entry, sizeof entry, entry_format, ap);
    va_end(ap);
    if (*entry)
        fprintf(stderr, " %s", entry);
    fprintf(stderr, ": %s\n", reason);
    return EXIT_FAILED;
}

/* Complains of ERR, a failed call's errno, explained at PLACE (or null). */
static int complain(const struct command *c, int err, const cli_place *place, int writing,
                    const char *entry) {
    cli_reason why;
    cli_explain(err, place, writing, c->absent, &why);
    return complain_text(c, why.text, "%s", entry);
}

/* ---- Reading a value of any length ------------------------------------- */

/* One bounded read: the arguments of the command and the call that uses them. */
struct reader {
    int (*call)(const struct reader *r, char *out, size_t size);
    const char *a, *b, *c; /* the call's text arguments */
    const char *package;
    int kind;
};

static int call_reader(const void *arg, char *out, size_t size) {
    const struct reader *r = arg;
    return r->call(r, out, size);
}

static int call_get(const struct reader *r, char *out, size_t size) {
    return get_uci_config_option_value_n(r->a, r->b, r->c, out, size);
}

/* The library gives 0 for an absent option of a file that loaded and leaves
   OUT as it was: a mark in OUT tells the two apart. A value may begin with
   the first mark, never with both. */
static int call_file_get(const struct reader *r, char *out, size_t size) {
    for (char mark = 1; mark <= 2; mark++) {
        out[0] = mark;
        if (get_confdir_uci_option_n(r->a, r->package, r->b, r->c, out, size) != 0)
            return -1;
        if (out[0] != mark)
            return 0;
    }
    errno = ENOENT;
    return -1;
}

static int call_radio_get(const struct reader *r, char *out, size_t size) {
    return get_uci_wifi_device_config_n(r->a, r->b, out, size);
}

static int call_iface_get(const struct reader *r, char *out, size_t size) {
    return get_uci_wifi_iface_config_n(r->a, r->b, out, size);
}

static int call_board_wan(const struct reader *r, char *out, size_t size) {
    (void)r;
    return get_default_wan_value_by_board_n(out, size);
}

static int call_board_wifi(const struct reader *r, char *out, size_t size) {
    return get_default_wireless_ifname_value_by_board_n(r->kind, out, size);
}

static int call_board_wisp(const struct reader *r, char *out, size_t size) {
    return get_default_wisp_ifname_value_by_board_n(r->kind, out, size);
}

static int call_mac(const struct reader *r, char *out, size_t size) {
    return get_mac_addr_n(r->a, out, size);
}

struct list_reader {
    const cli_place *place;
    const char *section, *option;
    size_t index;
};

static int call_list_item(const void *arg, char *out, size_t size) {
    const struct list_reader *l = arg;
    return l->place->path ? fwconf_confdir_list_item_n(l->place->path, l->section, l->option,
                                                       l->index, out, size)
                          : fwconf_list_item_n(l->place->package, l->section, l->option,
                                               l->index, out, size);
}

/* Prints VALUE and a newline, and frees it. */
static void print_line(char *value) {
    fputs(value, stdout);
    fputc('\n', stdout);
    free(value);
}

/* Prints what R reads and a newline, or complains about ENTRY, the failure
   explained at PLACE. */
static int print_value(const struct command *c, const struct reader *r, const cli_place *place,
                       const char *entry) {
    char *value = cli_read_grown(call_reader, r);
    if (!value)
        return complain(c, errno, place, 0, entry);
    print_line(value);
    return EXIT_OK;
}

/* ENTRY as "A.B.C" (or fewer parts), in a buffer freed by the caller. */
static char *dotted(const char *a, const char *b, const char *c) {
    const size_t n = strlen(a) + strlen(b) + (c ? strlen(c) + 1 : 0) + 2;
    char *text = malloc(n);
    if (text)
        snprintf(text, n, c ? "%s.%s.%s" : "%s.%s", a, b, c ? c : "");
    return text;
}

/* ---- Commands ---------------------------------------------------------- */

/* Prints the items of the list OPTION of the section NAME at PLACE, one a
   line. */
static int print_list(const struct command *c, const cli_place *place, const char *name,
                      const char *option, size_t items, const char *shown) {
    for (size_t i = 0; i < items; i++) {
        const struct list_reader l = {place, name, option, i};
        char *item = cli_read_grown(call_list_item, &l);
        if (!item) {
            fflush(stdout);
            return complain(c, errno, place, 0, shown);
        }
        print_line(item);
    }
    return EXIT_OK;
}

/* get and file get: OPTION of SECTION at PLACE, SHOWN naming it. */
static int get_entry(const struct command *c, const cli_place *place, const char *section,
                     const char *option, const char *shown) {
    cli_reason why;
    char *name = NULL;
    if (cli_resolve_section(place, section, &name, &why) != 0)
        return complain_text(c, why.text, "%s", shown);
    size_t items = 0;
    const int kind = cli_option_kind(place, name, option, &items, &why);
    int status;
    if (kind < 0) {
        status = complain_text(c, why.text, "%s", shown);
    } else if (kind == FWCONF_OPTION_ABSENT) {
        status = complain_text(c, "no such option", "%s", shown);
    } else if (kind == FWCONF_OPTION_LIST) {
        status = print_list(c, place, name, option, items, shown);
    } else {
        const struct reader r = {place->path ? call_file_get : call_get,
                                 place->path ? place->path : place->package,
                                 name,
                                 option,
                                 place->package,
                                 0};
        status = print_value(c, &r, place, shown);
    }
    free(name);
    return status;
}

/* set and file set: OPTION of SECTION at PLACE to VALUE. A list is refused
   and so is a tuple past the limit, before anything is written. */
static int set_entry(const struct command *c, const cli_place *place, const char *section,
                     const char *option, const char *value, const char *shown) {
    cli_reason why;
    char *name = NULL;
    if (cli_resolve_section(place, section, &name, &why) != 0)
        return complain_text(c, why.text, "%s", shown);
    int status = EXIT_OK;
    if (cli_refuse_list(place, name, option, &why) != 0 ||
        cli_check_tuple(place->package, name, option, value, &why) != 0) {
        status = complain_text(c, why.text, "%s", shown);
    } else {
        errno = 0;
        const int rc = place->path ? set_confdir_uci_option_ex(place->path, place->package, name,
                                                               option, value)
                                   : set_uci_config_option_value_ex(place->package, name,
                                                                    option, value);
        const int err = errno;
        if (rc != 0)
            status = cli_explain_value(err, value, &why) == 0
                         ? complain_text(c, why.text, "%s", shown)
                         : complain(c, err, place, 1, shown);
    }
    free(name);
    return status;
}

/* get or set (VALUE null for get) of PACKAGE SECTION OPTION of the default
   directory. */
static int package_entry(const struct command *c, char **args, const char *value) {
    char *entry = dotted(args[0], args[1], args[2]);
    const char *shown = entry ? entry : args[2];
    cli_reason why;
    const cli_place place = {NULL, args[0]};
    int status;
    if (cli_check_package(args[0], &why) != 0)
        status = complain_text(c, why.text, "%s", shown);
    else if (!value)
        status = get_entry(c, &place, args[1], args[2], shown);
    else
        status = set_entry(c, &place, args[1], args[2], value, shown);
    free(entry);
    return status;
}

static int run_get(const struct command *c, char **args) { return package_entry(c, args, NULL); }

static int run_set(const struct command *c, char **args) {
    return package_entry(c, args, args[3]);
}

/* A file command on ARGS[0]: the place, its package checked, and SHOWN as
   "PATH SECTION[.OPTION]". */
struct file_command {
    cli_place place;
    char *package;
    char *shown;
};

typedef int (*file_fn)(const struct command *c, char **args, const struct file_command *f);

/* Runs RUN on the file command of ARGS, whose entry is SECTION and OPTION
   (or null). */
static int with_file(const struct command *c, char **args, const char *section,
                     const char *option, file_fn run) {
    struct file_command f = {{NULL, NULL}, NULL, NULL};
    const size_t n = strlen(args[0]) + strlen(section) + (option ? strlen(option) : 0) + 3;
    f.shown = malloc(n);
    if (!f.shown)
        return complain_text(c, "out of memory", "%s", args[0]);
    if (option)
        snprintf(f.shown, n, "%s %s.%s", args[0], section, option);
    else
        snprintf(f.shown, n, "%s %s", args[0], section);
    cli_reason why;
    const int status = cli_file_place(args[0], &f.place, &f.package, &why) != 0
                           ? complain_text(c, why.text, "%s", f.shown)
                           : run(c, args, &f);
    free(f.package);
    free(f.shown);
    return status;
}

static int file_get(const struct command *c, char **args, const struct file_command *f) {
    return get_entry(c, &f->place, args[1], args[2], f->shown);
}

static int file_set(const struct command *c, char **args, const struct file_command *f) {
    return set_entry(c, &f->place, args[1], args[2], args[3], f->shown);
}

static int file_del(const struct command *c, char **args, const struct file_command *f) {
    cli_reason why;
    char *name = NULL;
    if (cli_resolve_section(&f->place, args[1], &name, &why) != 0)
        return complain_text(c, why.text, "%s", f->shown);
    errno = 0;
    const int rc = del_confdir_uci_option(f->place.path, f->package, name, args[2], "");
    const int err = errno;
    free(name);
    return rc == 0 ? EXIT_OK : complain(c, err, &f->place, 1, f->shown);
}

static int file_section(const struct command *c, char **args, const struct file_command *f) {
    errno = 0;
    if (set_confdir_uci_section(f->place.path, f->package, args[1], args[2]) == 0)
        return EXIT_OK;
    const int err = errno;
    if (err == EINVAL && strpbrk(args[1], "'\"\\#;"))
        return complain_text(c, "type refused: it would not read back (' \" \\ # ;)", "%s",
                             f->shown);
    return complain(c, err, &f->place, 1, f->shown);
}

static int run_file_get(const struct command *c, char **args) {
    return with_file(c, args, args[1], args[2], file_get);
}
static int run_file_set(const struct command *c, char **args) {
    return with_file(c, args, args[1], args[2], file_set);
}
static int run_file_del(const struct command *c, char **args) {
    return with_file(c, args, args[1], args[2], file_del);
}
static int run_file_section(const struct command *c, char **args) {
    return with_file(c, args, args[2], NULL, file_section);
}

/* ---- Radios, interfaces and the board ---------------------------------- */

#define BOARD_FILE "/tmp/sysinfo/board_name"

/* The board file's part in a failure ERR of a call that reads it: 0 when
   it has none, else the reason in WHY. */
static int board_reason(int err, cli_reason *why) {
    if (err != ENOENT && err != EIO)
        return 0;
    struct stat st;
    if (stat(BOARD_FILE, &st) != 0) {
        snprintf(why->text, sizeof why->text, "no board file %s", BOARD_FILE);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(why->text, sizeof why->text, "board file %s is no regular file", BOARD_FILE);
        return -1;
    }
    if (err == EIO) {
        snprintf(why->text, sizeof why->text, "board file %s cannot be read", BOARD_FILE);
        return -1;
    }
    return 0;
}

static const cli_place WIRELESS = {NULL, "wireless"};
/* The same file by its path, for the checks that read it by path. */
static const cli_place WIRELESS_FILE = {"/etc/config/wireless", "wireless"};

/* The failure ERR of a radio or interface call: the board file's part, a
   kind text that names no network, or as for any package. */
static int complain_wireless(const struct command *c, int err, int writing, const char *entry) {
    cli_reason why;
    if (strcmp(c->word, "iface") == 0 && board_reason(err, &why) != 0)
        return complain_text(c, why.text, "%s", entry);
    if (strcmp(c->word, "iface") == 0 && err == EINVAL)
        return complain_text(c, "KIND begins with none of 2.4G, 5G, Guest and sharewifi", "%s",
                             entry);
    return complain(c, err, &WIRELESS, writing, entry);
}

/* The items of OPTION when it is a list in the section a radio (RADIO) or
   interface call of KEY reads, one a line, as get prints a list: the
   library's wireless reads take strings only. -1 when it is no list. */
static int print_keyed_list(const struct command *c, int radio, const char *key,
                            const char *option, const char *shown) {
    char *name = NULL;
    cli_reason why;
    size_t items = 0;
    int status = -1;
    if (cli_keyed_section(&WIRELESS_FILE, radio, key, &name) == 0 && name &&
        cli_option_kind(&WIRELESS_FILE, name, option, &items, &why) == FWCONF_OPTION_LIST)
        status = print_list(c, &WIRELESS_FILE, name, option, items, shown);
    free(name);
    return status;
}

/* A radio's or an interface's option, printed as KEY.OPTION's value. */
static int print_keyed(const struct command *c, char **args,
                       int (*call)(const struct reader *, char *, size_t)) {
    const struct reader r = {call, args[0], args[1], NULL, NULL, 0};
    char *entry = dotted(args[0], args[1], NULL);
    const char *shown = entry ? entry : args[1];
    char *value = cli_read_grown(call_reader, &r);
    int status = EXIT_OK;
    if (value) {
        print_line(value);
    } else {
        const int err = errno;
        status = err == ENOENT ? print_keyed_list(c, call == call_radio_get, args[0], args[1],
                                                  shown)
                               : -1;
        if (status < 0)
            status = complain_wireless(c, err, 0, shown);
    }
    free(entry);
    return status;
}

/* Sets OPTION of the radio or interface KEY through SET; a list option is
   refused as set refuses one. */
static int set_keyed(const struct command *c, char **args,
                     int (*set)(const char *, const char *, const char *)) {
    char *entry = dotted(args[0], args[1], NULL);
    const char *shown = entry ? entry : args[1];
    cli_reason why;
    int status;
    if (cli_refuse_keyed_list(&WIRELESS_FILE, set == set_uci_wifi_device_config, args[0], args[1],
                              &why) != 0) {
        status = complain_text(c, why.text, "%s", shown);
    } else {
        errno = 0;
        const int rc = set(args[0], args[1], args[2]);
        const int err = errno;
        if (rc == 0)
            status = EXIT_OK;
        else if ((set != set_uci_wifi_iface_config || cli_iface_kind(args[0]) >= 0) &&
                 cli_explain_value(err, args[2], &why) == 0)
            status = complain_text(c, why.text, "%s", shown);
        else
            status = complain_wireless(c, err, 1, shown);
    }
    free(entry);
    return status;
}

static int run_radio_get(const struct command *c, char **args) {
    return print_keyed(c, args, call_radio_get);
}
static int run_radio_set(const struct command *c, char **args) {
    return set_keyed(c, args, set_uci_wifi_device_config);
}
static int run_iface_get(const struct command *c, char **args) {
    return print_keyed(c, args, call_iface_get);
}
static int run_iface_set(const struct command *c, char **args) {
    return set_keyed(c, args, set_uci_wifi_iface_config);
}

/* Prints what the board call of R reads; KINDS names the kinds there are. */
static int print_board(const struct command *c, const struct reader *r, const char *entry,
                       const char *kinds) {
    char *value = cli_read_grown(call_reader, r);
    if (value) {
        print_line(value);
        return EXIT_OK;
    }
    const int err = errno;
    cli_reason why;
    if (err == EINVAL && kinds) {
        snprintf(why.text, sizeof why.text, "no such kind (%s)", kinds);
        return complain_text(c, why.text, "%s", entry);
    }
    if (board_reason(err, &why) != 0)
        return complain_text(c, why.text, "%s", entry);
    return complain(c, err, NULL, 0, entry);
}

static int run_board_wan(const struct command *c, char **args) {
    const struct reader r = {call_board_wan, NULL, NULL, NULL, NULL, 0};
    (void)args;
    return print_board(c, &r, "", NULL);
}

/* KIND as a decimal number; -1 when TEXT is none (a usage error). */
static int parse_kind(const char *text, int *kind) {
    char *end;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (!*text || *end || errno || v < INT_MIN || v > INT_MAX)
        return -1;
    *kind = (int)v;
    return 0;
}

static int run_board_kind(const struct command *c, char **args,
                          int (*call)(const struct reader *, char *, size_t), const char *kinds) {
    struct reader r = {call, NULL, NULL, NULL, NULL, 0};
    if (parse_kind(args[0], &r.kind) != 0) {
        fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    return print_board(c, &r, args[0], kinds);
}

static int run_board_wifi(const struct command *c, char **args) {
    return run_board_kind(c, args, call_board_wifi, "wifi: 0 to 3");
}

static int run_board_wisp(const struct command *c, char **args) {
    return run_board_kind(c, args, call_board_wisp, "wisp: 0 or 1");
}

/* An empty address is no address: the tool found no such interface. */
static int run_mac(const struct command *c, char **args) {
    const struct reader r = {call_mac, args[0], NULL, NULL, NULL, 0};
    char *value = cli_read_grown(call_reader, &r);
    if (!value)
        return complain(c, errno, NULL, 0, args[0]);
    if (!*value) {
        free(value);
        return complain_text(c, "no address: eth_mac printed nothing", "%s", args[0]);
    }
    print_line(value);
    return EXIT_OK;
}

static int run_vercmp(const struct command *c, char **args) {
    (void)c;
    const int order = verrevcmp(args[0], args[1]);
    printf("%d\n", order < 0 ? -1 : order > 0 ? 1 : 0);
    return EXIT_OK;
}

/* NAME as md5sum shows it: a name with a backslash, newline or carriage
   return has them escaped, and its line begins with a backslash. */
static void print_digest_line(const unsigned char digest[16], const char *name) {
    const int escaped = strpbrk(name, "\\\n\r") != NULL;
    if (escaped)
        fputc('\\', stdout);
    for (int i = 0; i < 16; i++)
        printf("%02x", digest[i]);
    fputs("  ", stdout);
    for (const char *p = name; *p; p++) {
        if (escaped && *p == '\\')
            fputs("\\\\", stdout);
        else if (escaped && *p == '\n')
            fputs("\\n", stdout);
        else if (escaped && *p == '\r')
            fputs("\\r", stdout);
        else
            fputc(*p, stdout);
    }
    fputc('\n', stdout);
}

static int run_md5(const struct command *c, char **args) {
    int status = EXIT_OK;
    for (; *args; args++) {
        unsigned char digest[16];
        /* "-" is standard input, as for md5sum. */
        const char *path = strcmp(*args, "-") == 0 ? "/dev/stdin" : *args;
        errno = 0;
        if (MD5File(path, digest) == 0) {
            print_digest_line(digest, *args);
        } else {
            fflush(stdout); /* the lines before it come first */
            const int err = errno;
            status = complain_text(c, err == ENOENT ? "no such file"
                                      : err == EACCES ? "permission denied"
                                      : err == EISDIR ? "is a directory"
                                                      : strerror(err),
                                   "%s", *args);
        }
    }
    return status;
}

static int run_version(const struct command *c, char **args) {
    (void)c;
    (void)args;
    puts(fwconf_version());
    return EXIT_OK;
}

static int run_help(const struct command *c, char **args) {
    (void)c;
    (void)args;
    fputs(USAGE, stdout);
    return EXIT_OK;
}

static const struct command COMMANDS[] = {
    {"get", NULL, 3, run_get, "no such option"},
    {"set", NULL, 4, run_set, "no such section"},
    {"file", "get", 3, run_file_get, "no such option"},
    {"file", "set", 4, run_file_set, "no such section"},
    {"file", "del", 3, run_file_del, "no such option"},
    {"file", "section", 3, run_file_section, "no such file"},
    {"radio", "get", 2, run_radio_get, "no radio of that band holds the option"},
    {"radio", "set", 3, run_radio_set, "no radio of that band"},
    {"iface", "get", 2, run_iface_get, "no interface of the board for KIND holds the option"},
    {"iface", "set", 3, run_iface_set, "the board has no interface for KIND"},
    {"board", "wan", 0, run_board_wan, "the board has no such interface, or is not in the table"},
    {"board", "wifi", 1, run_board_wifi, "the board has no such interface, or is not in the table"},
    {"board", "wisp", 1, run_board_wisp, "the board has no such interface, or is not in the table"},
    {"mac", NULL, 1, run_mac, "cannot run eth_mac (not found on PATH)"},
    {"vercmp", NULL, 2, run_vercmp, ""},
    {"md5", NULL, -1, run_md5, "no such file"},
    {"version", NULL, 0, run_version, ""},
    {"help", NULL, 0, run_help, ""},
};

/* The command named by ARGV, with *FIRST the index of its first operand. */
static const struct command *find_command(int argc, char **argv, int *first) {
    for (size_t i = 0; i < sizeof COMMANDS / sizeof COMMANDS[0]; i++) {
        const struct command *c = &COMMANDS[i];
        if (argc < 2 || strcmp(argv[1], c->word) != 0)
            continue;
        if (c->sub && (argc < 3 || strcmp(argv[2], c->sub) != 0))
            continue;
        *first = c->sub ? 3 : 2;
        const int operands = argc - *first;
        return (c->operands < 0 ? operands >= 1 : operands == c->operands) ? c : NULL;
    }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "batch") == 0) {
        if (argc == 3 && strcmp(argv[2], "--help") == 0)
            return fputs(BATCH_HELP, stdout) < 0 ? EXIT_FAILED : EXIT_OK;
        return fwconf_batch(argc - 2, argv + 2);
    }
    static char help[] = "help", version[] = "version";
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))
        argv[1] = help;
    else if (argc == 2 && (strcmp(argv[1], "-V") == 0 || strcmp(argv[1], "--version") == 0))
        argv[1] = version;
    /* One command a process: libuci's words for a failure are worth their
       cost here (see fwconf_keep_last_error). */
    fwconf_keep_last_error(1);
    int first = 0;
    const struct command *c = find_command(argc, argv, &first);
    if (!c) {
        fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    int status = c->run(c, argv + first);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "fwconf: %s: write error: %s\n", c->word, strerror(errno));
        status = EXIT_FAILED;
    }
    return status;
}

/* fwconf: the library's calls from the command line, for shell scripts and
 * for debugging on a device.
 *
 * A get, board or mac command prints the value and a newline (a list option
 * as uci get prints it); show and export print what uci's do; add prints
 * the new section's name; vercmp prints -1, 0 or 1; md5 prints a line per
 * file as md5sum does. Each write is one change of the library's batch, so
 * that the section, its index and a list refused are found under the
 * write's lock on the load it writes from; the reads made when a call
 * failed only explain it. Exit status: 0 success, 1 when a call failed or found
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
#include <dirent.h>
#include <sys/stat.h>

enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

static const char USAGE[] =
    "usage: fwconf [-c DIR] [-X] COMMAND ARGUMENT...\n"
    "  get PACKAGE SECTION [OPTION]        set PACKAGE SECTION OPTION VALUE\n"
    "  add PACKAGE TYPE                    delete PACKAGE SECTION [OPTION]\n"
    "  add_list PACKAGE SECTION OPTION VALUE\n"
    "  del_list PACKAGE SECTION OPTION VALUE\n"
    "  show [-X] [PACKAGE[.SECTION[.OPTION]]]  export [PACKAGE]\n"
    "  file get PATH SECTION [OPTION]      file set PATH SECTION OPTION VALUE\n"
    "  file add PATH TYPE                  file delete PATH SECTION [OPTION]\n"
    "  file add_list PATH SECTION OPTION VALUE\n"
    "  file del_list PATH SECTION OPTION VALUE\n"
    "  file del PATH SECTION OPTION        file section PATH TYPE NAME\n"
    "  file show PATH                      file export PATH\n"
    "  radio get BAND OPTION               radio set BAND OPTION VALUE\n"
    "  iface get KIND OPTION               iface set KIND OPTION VALUE\n"
    "  board wan | board wifi KIND | board wisp KIND\n"
    "  mac NAME          vercmp A B          md5 FILE...\n"
    "  batch [-n|--dry-run] (commands from standard input: fwconf batch --help)\n"
    "  recover [DIR]       (finishes a transaction a crash left in DIR)\n"
    "  version (-V, --version)             help (-h, --help)\n"
    "PACKAGE is a package of /etc/config (of DIR with -c DIR, and radio and iface\n"
    "then work on DIR/wireless); a file command's package is the last component of\n"
    "PATH, and both must be plain names (letters, digits, _ and -). SECTION is a\n"
    "section's name or @TYPE[INDEX], counting sections of TYPE from 0, or from the\n"
    "end when negative (@TYPE[-1] the last), found by the library under the write's\n"
    "lock. get prints a value, a list as uci get prints it (items on one line, one\n"
    "blank between, an item holding a blank, tab, CR or LF quoted), or with no\n"
    "OPTION the section's type; set refuses a list option (exit 1, nothing\n"
    "changed). add prints the name the new section has in the file just written:\n"
    "reach it as @TYPE[-1], since another write may change it. show and export\n"
    "print what uci show (uci -X show with -X) and uci export print for the same\n"
    "file; with no PACKAGE, every package of the directory that uci lists (x+y\n"
    "too), one that cannot be read named on standard error and skipped, exit 0 as\n"
    "uci's. Unlike uci, every write is committed at once (there is no commit,\n"
    "changes or revert), and what other programs staged in /tmp/.uci is neither\n"
    "committed nor removed; the override directory /var/run/uci is ignored, and\n"
    "reads apply staged changes only when they can be trusted.\n"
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
    int least, most;        /* operands; MOST -1: no limit */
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
    const char *path; /* radio and iface with -c: the file read */
};

static int call_reader(const void *arg, char *out, size_t size) {
    const struct reader *r = arg;
    return r->call(r, out, size);
}

static int call_radio_get(const struct reader *r, char *out, size_t size) {
    return r->path ? get_confdir_uci_wifi_device_config_n(r->path, r->a, r->b, out, size)
                   : get_uci_wifi_device_config_n(r->a, r->b, out, size);
}

static int call_iface_get(const struct reader *r, char *out, size_t size) {
    return r->path ? get_confdir_uci_wifi_iface_config_n(r->path, r->a, r->b, out, size)
                   : get_uci_wifi_iface_config_n(r->a, r->b, out, size);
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

/* ENTRY as "A.B.C" (or fewer parts), in a buffer freed by the caller. */
static char *dotted(const char *a, const char *b, const char *c) {
    const size_t n = strlen(a) + strlen(b) + (c ? strlen(c) + 1 : 0) + 2;
    char *text = malloc(n);
    if (text)
        snprintf(text, n, c ? "%s.%s.%s" : "%s.%s", a, b, c ? c : "");
    return text;
}

/* ---- Places and writes ------------------------------------------------ */

/* -c DIR: the directory of the packages that commands naming a package
   work on, each reached by its path; null for /etc/config through the
   default directory's calls. */
static const char *confdir;

/* -X: show names unnamed sections by their generated names. */
static int show_names;

/* The place of PACKAGE, checked as a plain name: with -c, the file
   DIR/PACKAGE, its path in *OWNED (the caller's to free). */
static int package_place(const char *package, cli_place *place, char **owned, cli_reason *why) {
    *owned = NULL;
    if (cli_check_package(package, why) != 0)
        return -1;
    place->path = NULL;
    place->package = package;
    if (confdir) {
        const size_t n = strlen(confdir) + strlen(package) + 2;
        *owned = malloc(n);
        if (!*owned) {
            snprintf(why->text, sizeof why->text, "out of memory");
            return -1;
        }
        snprintf(*owned, n, "%s/%s", confdir, package);
        place->path = *owned;
    }
    return 0;
}

/* Applies the one change CH at PLACE through its family's batch: the
   section (a name or @type[index]) is found, and a set of a list refused,
   by the library under the write's lock on the load it writes from. */
static int write_change(const cli_place *place, const fwconf_change *ch) {
    return place->path ? set_confdir_uci_changes(place->path, place->package, ch, 1, NULL)
                       : set_uci_config_option_values(place->package, ch, 1, NULL);
}

/* Whether SECTION is at PLACE; a read made only to explain a failure. */
static int section_exists(const cli_place *place, const char *section) {
    char *name = NULL;
    cli_reason why;
    const int found = cli_resolve_section(place, section, &name, &why) == 0;
    free(name);
    return found;
}

/* The reason a change CH at PLACE that failed with ERR (EINVAL or ENOENT)
   was refused, found after the failure: 0 with WHY, or -1 when the file or
   the call's errno says it (cli_explain then). */
static int explain_change(const cli_place *place, const fwconf_change *ch, int err,
                          cli_reason *why) {
    if (err == EINVAL && ch->section && cli_bad_index(ch->section)) {
        snprintf(why->text, sizeof why->text,
                 "section index of '%s' is no number that fits an int", ch->section);
        return 0;
    }
    const int sets = ch->action == FWCONF_CHANGE_SET || ch->action == FWCONF_CHANGE_SET_SINGLE ||
                     ch->action == FWCONF_CHANGE_LIST_ADD;
    if (err == EINVAL && sets && cli_explain_value(err, ch->value, why) == 0)
        return 0;
    if (err == EINVAL && ch->action == FWCONF_CHANGE_SET_SINGLE) {
        size_t items = 0;
        cli_reason ignored;
        if (cli_option_kind(place, ch->section, ch->option, &items, &ignored) ==
            FWCONF_OPTION_LIST) {
            snprintf(why->text, sizeof why->text,
                     "is a list of %zu item%s: not changed (a set writes single values)", items,
                     items == 1 ? "" : "s");
            return 0;
        }
    }
    if (err == EINVAL && sets) {
        char *name = NULL;
        cli_reason ignored;
        const int found = cli_resolve_section(place, ch->section, &name, &ignored) == 0;
        const int long_tuple =
            found && cli_check_tuple(place->package, name, ch->option, ch->value, why) != 0;
        free(name);
        if (long_tuple)
            return 0;
    }
    if (err == EINVAL && ch->action == FWCONF_CHANGE_ADD &&
        (!*ch->value || strpbrk(ch->value, "'\"\\#; \t\r\n"))) {
        snprintf(why->text, sizeof why->text,
                 "type refused: it would not read back (empty, blank, ' \" \\ # ;)");
        return 0;
    }
    return -1;
}

/* Writes CH at PLACE; complains about SHOWN when it fails. */
static int apply_change(const struct command *c, const cli_place *place, const fwconf_change *ch,
                        const char *shown) {
    cli_reason why;
    const int sets = ch->action == FWCONF_CHANGE_SET_SINGLE || ch->action == FWCONF_CHANGE_LIST_ADD;
    /* The limit needs no file when the section is named. */
    if (sets && ch->section[0] != '@' &&
        cli_check_tuple(place->package, ch->section, ch->option, ch->value, &why) != 0)
        return complain_text(c, why.text, "%s", shown);
    errno = 0;
    if (write_change(place, ch) == 0)
        return EXIT_OK;
    const int err = errno;
    if (explain_change(place, ch, err, &why) == 0)
        return complain_text(c, why.text, "%s", shown);
    const char *absent = "no such section";
    if (err == ENOENT && ch->action == FWCONF_CHANGE_DELETE && section_exists(place, ch->section))
        absent = "no such option";
    cli_explain(err, place, 1, absent, &why);
    return complain_text(c, why.text, "%s", shown);
}

/* ---- Reading ----------------------------------------------------------- */

/* An item as uci get prints a list's: as it is, or quoted ('\'' for a ')
   when it holds a blank, a tab, a CR or an LF. */
static void print_item(const char *item) {
    if (!strpbrk(item, " \t\r\n")) {
        fputs(item, stdout);
        return;
    }
    fputc('\'', stdout);
    for (const char *p = item; *p; p++)
        if (*p == '\'')
            fputs("'\\''", stdout);
        else
            fputc(*p, stdout);
    fputc('\'', stdout);
}

/* The values of one option line of show ("p.s.o='a' 'b'\n") into ITEMS,
   each the caller's to free; their number, or -1 when the text is not
   such a line. */
static long parse_shown(const char *text, char ***items) {
    const char *p = strchr(text, '=');
    size_t n = 0, cap = 0;
    *items = NULL;
    if (!p)
        return -1;
    p++;
    while (*p == '\'') {
        size_t len = 0, room = strlen(p) + 1;
        char *item = malloc(room);
        if (!item)
            break;
        p++;
        for (;;) {
            if (!*p) {
                free(item);
                item = NULL;
                break;
            }
            if (*p != '\'') {
                item[len++] = *p++;
                continue;
            }
            if (strncmp(p, "'\\''", 4) == 0) {
                item[len++] = '\'';
                p += 4;
                continue;
            }
            p++;
            break;
        }
        if (!item)
            break;
        item[len] = '\0';
        if (n == cap) {
            cap = cap ? 2 * cap : 4;
            char **more = realloc(*items, cap * sizeof *more);
            if (!more) {
                free(item);
                break;
            }
            *items = more;
        }
        (*items)[n++] = item;
        if (*p == ' ')
            p++;
        else
            break;
    }
    if (*p != '\n' || p[1]) {
        for (size_t i = 0; i < n; i++)
            free((*items)[i]);
        free(*items);
        *items = NULL;
        return -1;
    }
    return (long)n;
}

/* The text of show for SECTION (and OPTION) at PLACE, read in one load,
   into *TEXT (the caller's to free); 0, or -1 with the call's errno in
   *ERR. */
static int shown_text(const cli_place *place, const char *section, const char *option, int flags,
                      char **text, int *err) {
    size_t size = 0;
    *text = NULL;
    FILE *f = open_memstream(text, &size);
    if (!f) {
        *err = errno;
        return -1;
    }
    errno = 0;
    const int rc = place->path
                       ? fwconf_confdir_show_file(place->path, section, option, flags, f)
                       : fwconf_show_file(place->package, section, option, flags, f);
    *err = errno;
    const int closed = fclose(f);
    if (rc == 0 && closed != 0)
        *err = ENOMEM;
    if (rc != 0 || closed != 0) {
        free(*text);
        *text = NULL;
        return -1;
    }
    return 0;
}

struct type_query {
    const cli_place *place;
    const char *section;
};

static int call_section_type(const void *arg, char *out, size_t size) {
    const struct type_query *q = arg;
    return q->place->path ? fwconf_confdir_section_type_n(q->place->path, q->section, out, size)
                          : fwconf_section_type_n(q->place->package, q->section, out, size);
}

/* A failed read of SECTION (and OPTION) at PLACE explained: the index, the
   file, and which of the two is missing. */
static int complain_read(const struct command *c, int err, const cli_place *place,
                         const char *section, const char *option, const char *shown) {
    cli_reason why;
    if (err == EINVAL && cli_bad_index(section)) {
        snprintf(why.text, sizeof why.text, "section index of '%s' is no number that fits an int",
                 section);
        return complain_text(c, why.text, "%s", shown);
    }
    const char *absent =
        err == ENOENT && option && section_exists(place, section) ? "no such option"
                                                                  : "no such section";
    cli_explain(err, place, 0, absent, &why);
    return complain_text(c, why.text, "%s", shown);
}

/* get and file get: OPTION of SECTION at PLACE as uci get prints it (a
   list's items on one line, one blank between), or with OPTION null the
   section's type; one load of the file. */
static int get_entry(const struct command *c, const cli_place *place, const char *section,
                     const char *option, const char *shown) {
    if (!option) {
        const struct type_query q = {place, section};
        char *type = cli_read_grown(call_section_type, &q);
        if (!type)
            return complain_read(c, errno, place, section, NULL, shown);
        print_line(type);
        return EXIT_OK;
    }
    char *text = NULL;
    int err = 0;
    if (shown_text(place, section, option, 0, &text, &err) != 0)
        return complain_read(c, err, place, section, option, shown);
    char **items = NULL;
    const long n = parse_shown(text, &items);
    free(text);
    if (n < 0)
        return complain_text(c, "out of memory", "%s", shown);
    int list = n > 1;
    /* One value: a string prints as it is, a list of one item quoted when
       it holds a blank; only then does the kind matter. */
    if (n == 1 && strpbrk(items[0], " \t\r\n")) {
        size_t count = 0;
        cli_reason why;
        list = cli_option_kind(place, section, option, &count, &why) == FWCONF_OPTION_LIST;
    }
    for (long i = 0; i < n; i++) {
        if (i)
            fputc(' ', stdout);
        if (list)
            print_item(items[i]);
        else
            fputs(items[i], stdout);
        free(items[i]);
    }
    fputc('\n', stdout);
    free(items);
    return EXIT_OK;
}

/* ---- Commands on a package --------------------------------------------- */

/* ENTRY as "A.B.C" (or fewer parts, B and C may be null), in a buffer freed
   by the caller. */
static char *dotted_parts(const char *a, const char *b, const char *c) {
    const size_t n = strlen(a) + (b ? strlen(b) + 1 : 0) + (c ? strlen(c) + 1 : 0) + 1;
    char *text = malloc(n);
    if (text)
        snprintf(text, n, "%s%s%s%s%s", a, b ? "." : "", b ? b : "", c ? "." : "", c ? c : "");
    return text;
}

typedef int (*place_fn)(const struct command *c, char **args, int count, const cli_place *place,
                        const char *shown);

/* Runs RUN on the package ARGS[0] (its place checked); SHOWN names
   ARGS[0].ARGS[1].ARGS[2], as many as NAMED of them. */
static int with_package(const struct command *c, char **args, int count, int named,
                        place_fn run) {
    char *entry = dotted_parts(args[0], named > 1 ? args[1] : NULL, named > 2 ? args[2] : NULL);
    const char *shown = entry ? entry : args[0];
    cli_reason why;
    cli_place place;
    char *owned = NULL;
    const int status = package_place(args[0], &place, &owned, &why) != 0
                           ? complain_text(c, why.text, "%s", shown)
                           : run(c, args, count, &place, shown);
    free(owned);
    free(entry);
    return status;
}

static int do_get(const struct command *c, char **args, int count, const cli_place *place,
                  const char *shown) {
    return get_entry(c, place, args[1], count > 2 ? args[2] : NULL, shown);
}

static int do_set(const struct command *c, char **args, int count, const cli_place *place,
                  const char *shown) {
    (void)count;
    const fwconf_change ch = {FWCONF_CHANGE_SET_SINGLE, args[1], args[2], args[3]};
    return apply_change(c, place, &ch, shown);
}

static int do_list(const struct command *c, char **args, int count, const cli_place *place,
                   const char *shown) {
    (void)count;
    const fwconf_change ch = {strcmp(c->sub ? c->sub : c->word, "add_list") == 0
                                  ? FWCONF_CHANGE_LIST_ADD
                                  : FWCONF_CHANGE_LIST_DELETE,
                              args[1], args[2], args[3]};
    return apply_change(c, place, &ch, shown);
}

static int do_delete(const struct command *c, char **args, int count, const cli_place *place,
                     const char *shown) {
    const fwconf_change ch = count > 2 ? (fwconf_change){FWCONF_CHANGE_DELETE, args[1], args[2], ""}
                                       : (fwconf_change){FWCONF_CHANGE_SECTION_DELETE, args[1],
                                                         NULL, NULL};
    return apply_change(c, place, &ch, shown);
}

/* add: the section is made and its name read back within the call; the
   name is the one it has in the file just written. */
static int do_add(const struct command *c, char **args, int count, const cli_place *place,
                  const char *shown) {
    (void)count;
    char name[FWCONF_SECTION_NAME_SIZE];
    errno = 0;
    const int rc = place->path ? add_confdir_uci_section_n(place->path, place->package, args[1],
                                                           name, sizeof name)
                               : add_uci_config_section_n(place->package, args[1], name,
                                                          sizeof name);
    if (rc == 0) {
        puts(name);
        return EXIT_OK;
    }
    const int err = errno;
    const fwconf_change ch = {FWCONF_CHANGE_ADD, NULL, NULL, args[1]};
    cli_reason why;
    if (explain_change(place, &ch, err, &why) != 0)
        cli_explain(err, place, 1, "no such file", &why);
    return complain_text(c, why.text, "%s", shown);
}

static int run_get(const struct command *c, char **args) {
    const int count = args[2] ? 3 : 2;
    return with_package(c, args, count, count, do_get);
}
static int run_set(const struct command *c, char **args) {
    return with_package(c, args, 4, 3, do_set);
}
static int run_list(const struct command *c, char **args) {
    return with_package(c, args, 4, 3, do_list);
}
static int run_delete(const struct command *c, char **args) {
    const int count = args[2] ? 3 : 2;
    return with_package(c, args, count, count, do_delete);
}
static int run_add(const struct command *c, char **args) {
    return with_package(c, args, 2, 1, do_add);
}

/* ---- show and export --------------------------------------------------- */

static int by_name(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* Whether uci lists NAME as a package: not empty, bytes from '!' to '~'
   only and no '.', so no hidden file. A plain package name is one. */
static int listed_name(const char *name) {
    if (!*name)
        return 0;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (*p < '!' || *p > '~' || *p == '.')
            return 0;
    return 1;
}

/* The packages of the directory DIR, as uci lists them: every entry but a
   directory (a symlink to one included) whose name uci lists, in byte
   order; a file that cannot be read is listed, and its read says why. Into
   *NAMES (each and the array the caller's to free) and their number, with
   *VISIBLE the number of entries whose name does not begin with '.'; -1
   with errno when DIR cannot be read. */
static long list_packages(const char *dir, char ***names, size_t *visible) {
    DIR *d = opendir(dir);
    *names = NULL;
    *visible = 0;
    if (!d)
        return -1;
    size_t n = 0, cap = 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (e->d_name[0] == '.')
            continue;
        ++*visible;
        char path[PATH_MAX];
        struct stat st;
        if (!listed_name(e->d_name) ||
            snprintf(path, sizeof path, "%s/%s", dir, e->d_name) >= (int)sizeof path ||
            (stat(path, &st) == 0 && S_ISDIR(st.st_mode)))
            continue;
        if (n == cap) {
            cap = cap ? 2 * cap : 16;
            char **more = realloc(*names, cap * sizeof *more);
            if (!more)
                break;
            *names = more;
        }
        if (!((*names)[n] = strdup(e->d_name)))
            break;
        n++;
    }
    closedir(d);
    if (n)
        qsort(*names, n, sizeof **names, by_name);
    return (long)n;
}

/* Shows (EXPORT zero) or exports SECTION and OPTION (null for the whole
   package) at PLACE to standard output. */
static int print_package(const struct command *c, const cli_place *place, const char *section,
                         const char *option, int export, const char *shown) {
    errno = 0;
    int rc;
    if (export)
        rc = place->path ? fwconf_confdir_export_file(place->path, stdout)
                         : fwconf_export_file(place->package, stdout);
    else
        rc = place->path ? fwconf_confdir_show_file(place->path, section, option,
                                                    show_names ? FWCONF_SHOW_NAMES : 0, stdout)
                         : fwconf_show_file(place->package, section, option,
                                            show_names ? FWCONF_SHOW_NAMES : 0, stdout);
    if (rc == 0)
        return EXIT_OK;
    const int err = errno;
    fflush(stdout);
    return section ? complain_read(c, err, place, section, option, shown)
                   : complain(c, err, place, 0, shown);
}

/* show and export of every package of the directory, by path: one that
   cannot be read is named and skipped, and the exit status stays 0, as
   uci's. As uci, it fails when the directory cannot be read or holds no
   entry at all but hidden ones. */
static int print_every_package(const struct command *c, int export) {
    const char *dir = confdir ? confdir : CLI_CONFIG_DIR;
    char **names = NULL;
    size_t visible = 0;
    const long n = list_packages(dir, &names, &visible);
    if (n < 0)
        return complain_text(c, strerror(errno), "%s", dir);
    if (!visible)
        return complain_text(c, "no package in the directory", "%s", dir);
    for (long i = 0; i < n; i++) {
        const size_t size = strlen(dir) + strlen(names[i]) + 2;
        char *path = malloc(size);
        if (!path) {
            complain_text(c, "out of memory", "%s", names[i]);
        } else {
            snprintf(path, size, "%s/%s", dir, names[i]);
            const cli_place place = {path, names[i]};
            print_package(c, &place, NULL, NULL, export, names[i]);
        }
        free(path);
        free(names[i]);
    }
    free(names);
    return EXIT_OK;
}

/* show [PACKAGE[.SECTION[.OPTION]]], as uci show takes it. */
static int run_show(const struct command *c, char **args) {
    if (args[0] && strcmp(args[0], "-X") == 0) {
        show_names = 1;
        args++;
    }
    if (!args[0])
        return print_every_package(c, 0);
    if (args[1]) {
        fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    char *copy = strdup(args[0]);
    if (!copy)
        return complain_text(c, "out of memory", "%s", args[0]);
    char *section = strchr(copy, '.'), *option = NULL;
    if (section) {
        *section++ = '\0';
        option = strchr(section, '.');
        if (option)
            *option++ = '\0';
    }
    cli_place place;
    char *owned = NULL;
    cli_reason why;
    int status;
    if ((section && !*section) || (option && !*option))
        status = complain_text(c, "an empty section or option name", "%s", args[0]);
    else if (package_place(copy, &place, &owned, &why) != 0)
        status = complain_text(c, why.text, "%s", args[0]);
    else
        status = print_package(c, &place, section, option, 0, args[0]);
    free(owned);
    free(copy);
    return status;
}

/* export [PACKAGE]. */
static int run_export(const struct command *c, char **args) {
    if (!args[0])
        return print_every_package(c, 1);
    cli_place place;
    char *owned = NULL;
    cli_reason why;
    const int status = package_place(args[0], &place, &owned, &why) != 0
                           ? complain_text(c, why.text, "%s", args[0])
                           : print_package(c, &place, NULL, NULL, 1, args[0]);
    free(owned);
    return status;
}

/* ---- Commands on a file named by its path ------------------------------ */

/* A file command on ARGS[0]: the place, its package checked, and SHOWN as
   "PATH SECTION[.OPTION]". */
struct file_command {
    cli_place place;
    char *package;
    char *shown;
};

typedef int (*file_fn)(const struct command *c, char **args, const struct file_command *f);

/* Runs RUN on the file command of ARGS, whose entry is SECTION (or null)
   and OPTION (or null). */
static int with_file(const struct command *c, char **args, const char *section,
                     const char *option, file_fn run) {
    struct file_command f = {{NULL, NULL}, NULL, NULL};
    const size_t n = strlen(args[0]) + (section ? strlen(section) : 0) +
                     (option ? strlen(option) : 0) + 3;
    f.shown = malloc(n);
    if (!f.shown)
        return complain_text(c, "out of memory", "%s", args[0]);
    if (section && option)
        snprintf(f.shown, n, "%s %s.%s", args[0], section, option);
    else if (section)
        snprintf(f.shown, n, "%s %s", args[0], section);
    else
        snprintf(f.shown, n, "%s", args[0]);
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
    return do_set(c, args, 4, &f->place, f->shown);
}

static int file_list(const struct command *c, char **args, const struct file_command *f) {
    return do_list(c, args, 4, &f->place, f->shown);
}

static int file_del(const struct command *c, char **args, const struct file_command *f) {
    return do_delete(c, args, 3, &f->place, f->shown);
}

static int file_delete(const struct command *c, char **args, const struct file_command *f) {
    return do_delete(c, args, args[2] ? 3 : 2, &f->place, f->shown);
}

static int file_add(const struct command *c, char **args, const struct file_command *f) {
    return do_add(c, args, 2, &f->place, f->shown);
}

static int file_show(const struct command *c, char **args, const struct file_command *f) {
    (void)args;
    return print_package(c, &f->place, NULL, NULL, strcmp(c->sub, "export") == 0, f->shown);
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
static int run_file_list(const struct command *c, char **args) {
    return with_file(c, args, args[1], args[2], file_list);
}
static int run_file_del(const struct command *c, char **args) {
    return with_file(c, args, args[1], args[2], file_del);
}
static int run_file_delete(const struct command *c, char **args) {
    return with_file(c, args, args[1], args[2], file_delete);
}
static int run_file_add(const struct command *c, char **args) {
    return with_file(c, args, args[1], NULL, file_add);
}
static int run_file_show(const struct command *c, char **args) {
    return with_file(c, args, NULL, NULL, file_show);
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

/* The package "wireless" the radio and interface commands work on, by its
   path: /etc/config/wireless, or DIR/wireless with -c DIR; its path in
   *OWNED, the caller's to free. -1 when memory ran out. */
static int wireless_place(cli_place *place, char **owned) {
    cli_reason why;
    if (package_place("wireless", place, owned, &why) != 0)
        return -1;
    if (!place->path)
        place->path = CLI_CONFIG_DIR "/wireless";
    return 0;
}

/* The failure ERR of a radio or interface call on the file of WIRELESS:
   the board file's part, a kind text that names no network, or as for any
   package. */
static int complain_wireless(const struct command *c, const cli_place *wireless, int err,
                             int writing, const char *entry) {
    cli_reason why;
    if (strcmp(c->word, "iface") == 0 && board_reason(err, &why) != 0)
        return complain_text(c, why.text, "%s", entry);
    if (strcmp(c->word, "iface") == 0 && err == EINVAL)
        return complain_text(c, "KIND begins with none of 2.4G, 5G, Guest and sharewifi", "%s",
                             entry);
    return complain(c, err, wireless, writing, entry);
}

/* Prints the items of the list OPTION of the section NAME at PLACE as get
   prints a list: on one line, one blank between. */
static int print_list(const struct command *c, const cli_place *place, const char *name,
                      const char *option, size_t items, const char *shown) {
    for (size_t i = 0; i < items; i++) {
        const struct list_reader l = {place, name, option, i};
        char *item = cli_read_grown(call_list_item, &l);
        if (!item) {
            fputc('\n', stdout);
            fflush(stdout);
            return complain(c, errno, place, 0, shown);
        }
        if (i)
            fputc(' ', stdout);
        print_item(item);
        free(item);
    }
    fputc('\n', stdout);
    return EXIT_OK;
}

/* The items of OPTION when it is a list in the section a radio (RADIO) or
   interface call of KEY reads in the file of WIRELESS, one a line, as get
   prints a list: the library's wireless reads take strings only. -1 when
   it is no list. */
static int print_keyed_list(const struct command *c, const cli_place *wireless, int radio,
                            const char *key, const char *option, const char *shown) {
    char *name = NULL;
    cli_reason why;
    size_t items = 0;
    int status = -1;
    if (cli_keyed_section(wireless, radio, key, &name) == 0 && name &&
        cli_option_kind(wireless, name, option, &items, &why) == FWCONF_OPTION_LIST)
        status = print_list(c, wireless, name, option, items, shown);
    free(name);
    return status;
}

/* A radio's or an interface's option, printed as KEY.OPTION's value. */
static int print_keyed(const struct command *c, char **args,
                       int (*call)(const struct reader *, char *, size_t)) {
    cli_place wireless;
    char *owned = NULL;
    if (wireless_place(&wireless, &owned) != 0)
        return complain_text(c, "out of memory", "%s", args[0]);
    /* Without -c, the default directory's own reads. */
    const struct reader r = {call, args[0], args[1], NULL, NULL, 0, owned};
    char *entry = dotted(args[0], args[1], NULL);
    const char *shown = entry ? entry : args[1];
    char *value = cli_read_grown(call_reader, &r);
    int status = EXIT_OK;
    if (value) {
        print_line(value);
    } else {
        const int err = errno;
        status = err == ENOENT ? print_keyed_list(c, &wireless, call == call_radio_get, args[0],
                                                  args[1], shown)
                               : -1;
        if (status < 0)
            status = complain_wireless(c, &wireless, err, 0, shown);
    }
    free(entry);
    free(owned);
    return status;
}

/* Sets OPTION of the radio (RADIO) or interface KEY as a one-change batch
   whose action refuses a list option, under the file's lock on the load it
   writes from; a refusal is worded from the file afterwards. */
static int set_keyed(const struct command *c, char **args, int radio) {
    cli_place wireless;
    char *owned = NULL;
    if (wireless_place(&wireless, &owned) != 0)
        return complain_text(c, "out of memory", "%s", args[0]);
    char *entry = dotted(args[0], args[1], NULL);
    const char *shown = entry ? entry : args[1];
    cli_reason why;
    int status;
    const fwconf_change ch = {radio ? FWCONF_CHANGE_RADIO_SINGLE : FWCONF_CHANGE_IFACE_SINGLE,
                              args[0], args[1], args[2]};
    errno = 0;
    /* With -c, the path family's batch, which takes the same actions. */
    const int rc = owned ? set_confdir_uci_changes(owned, "wireless", &ch, 1, NULL)
                         : set_uci_wifi_configs(&ch, 1, NULL);
    const int err = errno;
    if (rc == 0)
        status = EXIT_OK;
    else if (err == EINVAL &&
             cli_refuse_keyed_list(&wireless, radio, args[0], args[1], &why) != 0)
        status = complain_text(c, why.text, "%s", shown);
    else if ((radio || cli_iface_kind(args[0]) >= 0) &&
             cli_explain_value(err, args[2], &why) == 0)
        status = complain_text(c, why.text, "%s", shown);
    else
        status = complain_wireless(c, &wireless, err, 1, shown);
    free(entry);
    free(owned);
    return status;
}

static int run_radio_get(const struct command *c, char **args) {
    return print_keyed(c, args, call_radio_get);
}
static int run_radio_set(const struct command *c, char **args) {
    return set_keyed(c, args, 1);
}
static int run_iface_get(const struct command *c, char **args) {
    return print_keyed(c, args, call_iface_get);
}
static int run_iface_set(const struct command *c, char **args) {
    return set_keyed(c, args, 0);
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
    const struct reader r = {call_board_wan, NULL, NULL, NULL, NULL, 0, NULL};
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
    struct reader r = {call, NULL, NULL, NULL, NULL, 0, NULL};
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
    const struct reader r = {call_mac, args[0], NULL, NULL, NULL, 0, NULL};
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

/* Finishes a transaction a crash left in the directory, if any. */
static int run_recover(const struct command *c, char **args) {
    const char *dir = args[0] ? args[0] : confdir ? confdir : CLI_CONFIG_DIR;
    errno = 0;
    if (fwconf_recover(dir) == 0)
        return EXIT_OK;
    const int err = errno;
    return complain_text(c, err == ETIMEDOUT ? "its packages stayed locked; try again"
                            : err == EIO ? "a package could not be finished (see the system log)"
                            : err == ENOENT ? "no such directory"
                                            : strerror(err),
                         "%s", dir);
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
    {"get", NULL, 2, 3, run_get, "no such option"},
    {"set", NULL, 4, 4, run_set, "no such section"},
    {"add", NULL, 2, 2, run_add, "no such file"},
    {"add_list", NULL, 4, 4, run_list, "no such section"},
    {"del_list", NULL, 4, 4, run_list, "no such section"},
    {"delete", NULL, 2, 3, run_delete, "no such section"},
    {"show", NULL, 0, 2, run_show, "no such section"},
    {"export", NULL, 0, 1, run_export, "no such file"},
    {"file", "get", 2, 3, run_file_get, "no such option"},
    {"file", "set", 4, 4, run_file_set, "no such section"},
    {"file", "del", 3, 3, run_file_del, "no such option"},
    {"file", "delete", 2, 3, run_file_delete, "no such section"},
    {"file", "add", 2, 2, run_file_add, "no such file"},
    {"file", "add_list", 4, 4, run_file_list, "no such section"},
    {"file", "del_list", 4, 4, run_file_list, "no such section"},
    {"file", "show", 1, 1, run_file_show, "no such file"},
    {"file", "export", 1, 1, run_file_show, "no such file"},
    {"file", "section", 3, 3, run_file_section, "no such file"},
    {"radio", "get", 2, 2, run_radio_get, "no radio of that band holds the option"},
    {"radio", "set", 3, 3, run_radio_set, "no radio of that band"},
    {"iface", "get", 2, 2, run_iface_get, "no interface of the board for KIND holds the option"},
    {"iface", "set", 3, 3, run_iface_set, "the board has no interface for KIND"},
    {"board", "wan", 0, 0, run_board_wan,
     "the board has no such interface, or is not in the table"},
    {"board", "wifi", 1, 1, run_board_wifi,
     "the board has no such interface, or is not in the table"},
    {"board", "wisp", 1, 1, run_board_wisp,
     "the board has no such interface, or is not in the table"},
    {"mac", NULL, 1, 1, run_mac, "cannot run eth_mac (not found on PATH)"},
    {"vercmp", NULL, 2, 2, run_vercmp, ""},
    {"md5", NULL, 1, -1, run_md5, "no such file"},
    {"recover", NULL, 0, 1, run_recover, ""},
    {"version", NULL, 0, 0, run_version, ""},
    {"help", NULL, 0, 0, run_help, ""},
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
        return operands >= c->least && (c->most < 0 || operands <= c->most) ? c : NULL;
    }
    return NULL;
}

int main(int argc, char **argv) {
    /* -c DIR and -X before the command, as uci takes them. */
    while (argc >= 2 && (strcmp(argv[1], "-c") == 0 || strcmp(argv[1], "-X") == 0)) {
        if (strcmp(argv[1], "-X") == 0) {
            show_names = 1;
            argv[1] = argv[0];
            argv++;
            argc--;
            continue;
        }
        if (argc < 3 || !*argv[2]) {
            fputs(USAGE, stderr);
            return EXIT_USAGE;
        }
        confdir = argv[2];
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    if (argc >= 2 && strcmp(argv[1], "batch") == 0) {
        if (argc == 3 && strcmp(argv[2], "--help") == 0)
            return fputs(BATCH_HELP, stdout) < 0 ? EXIT_FAILED : EXIT_OK;
        return fwconf_batch(argc - 2, argv + 2, confdir);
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

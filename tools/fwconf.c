/* fwconf: the library's calls from the command line, for shell scripts and
 * for debugging on a device.
 *
 * A get, board or mac command prints the value and a newline; vercmp prints
 * -1, 0 or 1; md5 prints a line per file as md5sum does. Exit status: 0
 * success, 1 when a call failed or found nothing (one line on standard
 * error naming the command, the entry and the reason), 2 for a usage error.
 * Values are read with the bounded calls into a buffer that grows, so no
 * value is too long. C only, and no libuci call of its own: everything goes
 * through libfwconf. */
#define _POSIX_C_SOURCE 200809L

#include <fwconf.h>

#include "batch.h"

#include <errno.h>
#include <libgen.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    "  version           help\n"
    "PACKAGE is a package of /etc/config; a file command's package is the last\n"
    "component of PATH. KIND of iface begins with 2.4G, 5G, Guest or sharewifi;\n"
    "KIND of board is a number (wifi: 0 2.4 GHz, 1 5 GHz, 2 guest, 3 shared;\n"
    "wisp: 0 2.4 GHz, 1 5 GHz).\n";

struct command;
typedef int (*run_fn)(const struct command *c, char **args);

struct command {
    const char *word, *sub; /* sub: null for one-word commands */
    int operands;           /* -1: one or more */
    run_fn run;
    const char *absent;     /* the reason shown for ENOENT */
};

/* The reason for ERR; a write that leaves errno 0 gets a generic one. */
static const char *reason(const struct command *c, int err) {
    switch (err) {
    case 0: return "failed";
    case ENOENT: return c->absent;
    case EINVAL: return "invalid argument";
    case EIO: return "input/output error";
    case EACCES: return strcmp(c->word, "md5") == 0 ? "permission denied" : "refused as unsafe";
    case ETIMEDOUT: return "timed out waiting for the lock";
    case ENOMEM: return "out of memory";
    case EROFS: return "read-only file system";
    case ENOSPC: return "no space left on device";
    case EISDIR: return "is a directory";
    default: return strerror(err);
    }
}

/* "fwconf: WORD [SUB] ENTRY: REASON" on standard error; returns 1. */
static int complain(const struct command *c, int err, const char *entry_format, ...) {
    fprintf(stderr, "fwconf: %s", c->word);
    if (c->sub)
        fprintf(stderr, " %s", c->sub);
    if (*entry_format) {
        va_list ap;
        va_start(ap, entry_format);
        fputc(' ', stderr);
        vfprintf(stderr, entry_format, ap);
        va_end(ap);
    }
    fprintf(stderr, ": %s\n", reason(c, err));
    return EXIT_FAILED;
}

/* ---- Reading a value of any length ------------------------------------- */

/* One bounded read: the arguments of the command and the call that uses them. */
struct reader {
    int (*call)(const struct reader *r, char *out, size_t size);
    char **args;
    const char *package;
    int kind;
};

/* Runs R with a buffer that doubles while the value does not fit. The value
   in *VALUE is the caller's to free; -1 with errno set otherwise. */
static int read_value(const struct reader *r, char **value) {
    for (size_t size = 256;; size *= 2) {
        char *buf = malloc(size);
        if (!buf) {
            errno = ENOMEM;
            return -1;
        }
        errno = 0;
        if (r->call(r, buf, size) == 0) {
            *value = buf;
            return 0;
        }
        const int err = errno;
        free(buf);
        if (err != ERANGE || size > SIZE_MAX / 2) {
            errno = err;
            return -1;
        }
    }
}

static int call_get(const struct reader *r, char *out, size_t size) {
    return get_uci_config_option_value_n(r->args[0], r->args[1], r->args[2], out, size);
}

/* The library gives 0 for an absent option of a file that loaded and leaves
   OUT as it was: a mark in OUT tells the two apart. A value may begin with
   the first mark, never with both. */
static int call_file_get(const struct reader *r, char *out, size_t size) {
    for (char mark = 1; mark <= 2; mark++) {
        out[0] = mark;
        if (get_confdir_uci_option_n(r->args[0], r->package, r->args[1], r->args[2], out,
                                     size) != 0)
            return -1;
        if (out[0] != mark)
            return 0;
    }
    errno = ENOENT;
    return -1;
}

static int call_radio_get(const struct reader *r, char *out, size_t size) {
    return get_uci_wifi_device_config_n(r->args[0], r->args[1], out, size);
}

static int call_iface_get(const struct reader *r, char *out, size_t size) {
    return get_uci_wifi_iface_config_n(r->args[0], r->args[1], out, size);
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
    return get_mac_addr_n(r->args[0], out, size);
}

/* Prints what R reads and a newline, or complains about ENTRY. */
static int print_value(const struct command *c, const struct reader *r, const char *entry) {
    char *value = NULL;
    if (read_value(r, &value) != 0)
        return complain(c, errno, "%s", entry);
    fputs(value, stdout);
    fputc('\n', stdout);
    free(value);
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

static int run_get(const struct command *c, char **args) {
    struct reader r = {call_get, args, NULL, 0};
    char *entry = dotted(args[0], args[1], args[2]);
    const int status = print_value(c, &r, entry ? entry : args[2]);
    free(entry);
    return status;
}

static int run_set(const struct command *c, char **args) {
    errno = 0;
    if (set_uci_config_option_value_ex(args[0], args[1], args[2], args[3]) == 0)
        return EXIT_OK;
    return complain(c, errno, "%s.%s.%s", args[0], args[1], args[2]);
}

/* The package of a file command: the last component of PATH, as the
   library takes it. */
static char *package_of(const char *path) {
    char *copy = strdup(path);
    if (!copy)
        return NULL;
    char *name = strdup(basename(copy));
    free(copy);
    return name;
}

/* Runs RUN_FILE with the package of ARGS[0]. */
static int with_package(const struct command *c, char **args,
                        int (*run_file)(const struct command *, char **, const char *)) {
    char *package = package_of(args[0]);
    if (!package)
        return complain(c, ENOMEM, "%s", args[0]);
    const int status = run_file(c, args, package);
    free(package);
    return status;
}

static int file_get(const struct command *c, char **args, const char *package) {
    struct reader r = {call_file_get, args, package, 0};
    char *value = NULL;
    if (read_value(&r, &value) != 0)
        return complain(c, errno, "%s %s.%s", args[0], args[1], args[2]);
    fputs(value, stdout);
    fputc('\n', stdout);
    free(value);
    return EXIT_OK;
}

static int file_set(const struct command *c, char **args, const char *package) {
    errno = 0;
    if (set_confdir_uci_option_ex(args[0], package, args[1], args[2], args[3]) == 0)
        return EXIT_OK;
    return complain(c, errno, "%s %s.%s", args[0], args[1], args[2]);
}

static int file_del(const struct command *c, char **args, const char *package) {
    errno = 0;
    if (del_confdir_uci_option(args[0], package, args[1], args[2], "") == 0)
        return EXIT_OK;
    return complain(c, errno, "%s %s.%s", args[0], args[1], args[2]);
}

static int file_section(const struct command *c, char **args, const char *package) {
    errno = 0;
    if (set_confdir_uci_section(args[0], package, args[1], args[2]) == 0)
        return EXIT_OK;
    return complain(c, errno, "%s %s", args[0], args[2]);
}

static int run_file_get(const struct command *c, char **args) {
    return with_package(c, args, file_get);
}
static int run_file_set(const struct command *c, char **args) {
    return with_package(c, args, file_set);
}
static int run_file_del(const struct command *c, char **args) {
    return with_package(c, args, file_del);
}
static int run_file_section(const struct command *c, char **args) {
    return with_package(c, args, file_section);
}

/* A radio's or an interface's option, printed as KEY.OPTION's value. */
static int print_keyed(const struct command *c, char **args,
                       int (*call)(const struct reader *, char *, size_t)) {
    struct reader r = {call, args, NULL, 0};
    char *entry = dotted(args[0], args[1], NULL);
    const int status = print_value(c, &r, entry ? entry : args[1]);
    free(entry);
    return status;
}

/* Sets OPTION of the radio or interface KEY through SET. */
static int set_keyed(const struct command *c, char **args,
                     int (*set)(const char *, const char *, const char *)) {
    errno = 0;
    if (set(args[0], args[1], args[2]) == 0)
        return EXIT_OK;
    return complain(c, errno, "%s.%s", args[0], args[1]);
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

static int run_board_wan(const struct command *c, char **args) {
    struct reader r = {call_board_wan, args, NULL, 0};
    return print_value(c, &r, "");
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
                          int (*call)(const struct reader *, char *, size_t)) {
    struct reader r = {call, args, NULL, 0};
    if (parse_kind(args[0], &r.kind) != 0) {
        fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    return print_value(c, &r, args[0]);
}

static int run_board_wifi(const struct command *c, char **args) {
    return run_board_kind(c, args, call_board_wifi);
}

static int run_board_wisp(const struct command *c, char **args) {
    return run_board_kind(c, args, call_board_wisp);
}

static int run_mac(const struct command *c, char **args) {
    struct reader r = {call_mac, args, NULL, 0};
    return print_value(c, &r, args[0]);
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
            status = complain(c, errno, "%s", *args);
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
    {"set", NULL, 4, run_set, "no such package or section"},
    {"file", "get", 3, run_file_get, "no such option"},
    {"file", "set", 4, run_file_set, "no such file or section"},
    {"file", "del", 3, run_file_del, "no such option"},
    {"file", "section", 3, run_file_section, "no such file"},
    {"radio", "get", 2, run_radio_get, "no such option"},
    {"radio", "set", 3, run_radio_set, "no such radio"},
    {"iface", "get", 2, run_iface_get, "no such option"},
    {"iface", "set", 3, run_iface_set, "no such interface"},
    {"board", "wan", 0, run_board_wan, "not on this board"},
    {"board", "wifi", 1, run_board_wifi, "not on this board"},
    {"board", "wisp", 1, run_board_wisp, "not on this board"},
    {"mac", NULL, 1, run_mac, "cannot run eth_mac"},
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

/* fwconf batch: the tool's write commands read from standard input, one a
 * line, checked first, then grouped by the file they change and by its
 * directory, and committed as one transaction per directory through the
 * library's transaction call: all or nothing per directory. The grammar is
 * BATCH_HELP's. */
#define _XOPEN_SOURCE 700

#include "batch.h"
#include "cli_checks.h"

#include <fwconf.h>

#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const char BATCH_HELP[] =
    "batch [-n|--dry-run] reads commands from standard input, one a line:\n"
    "  set PACKAGE SECTION OPTION VALUE    file set PATH SECTION OPTION VALUE\n"
    "  add PACKAGE TYPE                    file add PATH TYPE\n"
    "  add_list PACKAGE SECTION OPTION VALUE  file add_list PATH SECTION OPTION VALUE\n"
    "  del_list PACKAGE SECTION OPTION VALUE  file del_list PATH SECTION OPTION VALUE\n"
    "  delete PACKAGE SECTION [OPTION]     file delete PATH SECTION [OPTION]\n"
    "  file del PATH SECTION OPTION        file section PATH TYPE NAME\n"
    "  radio set BAND OPTION VALUE         iface set KIND OPTION VALUE\n"
    "  expect PACKAGE SECTION OPTION VALUE file expect PATH SECTION OPTION VALUE\n"
    "  radio expect BAND OPTION VALUE      iface expect KIND OPTION VALUE\n"
    "A line ends at an LF or a CR LF; a line holding a NUL byte is bad.\n"
    "Words are separated by spaces or tabs. 'text' is taken as it is (no\n"
    "escapes); \"text\" takes \\\" \\\\ \\n (newline) and \\t (tab); elsewhere a\n"
    "backslash takes the next character as it is. Quoted and plain parts\n"
    "next to each other make one word; '' is an empty word. A line that is\n"
    "blank or whose first word begins with # is skipped, and a word that\n"
    "begins with # ends the line. Every line is checked before anything is\n"
    "written: a bad line (shown by its number) stops the batch. PACKAGE and\n"
    "the last component of PATH must be plain names, as for the single\n"
    "commands. The changes are grouped by the file they change (set PACKAGE\n"
    "and file set /etc/config/PACKAGE are one file), in input order, and each\n"
    "file is loaded once, under its lock. The files of one directory commit as\n"
    "one transaction: all of them or none, even across a crash or a power cut\n"
    "(fwconf recover, the next write in the directory, or boot finishes one a\n"
    "crash cut short). Files in several directories make one transaction per\n"
    "directory, committed in the order the directories first appear; the batch\n"
    "stops at the first that fails and names the directories committed before\n"
    "it, so a retry loop (below) is for a batch of one directory.\n"
    "Each change sees the ones before it: SECTION @TYPE[INDEX] (negative from\n"
    "the end) counts the sections as the earlier lines left them, so\n"
    "@TYPE[-1] after an add line is the section it added (once the batch is\n"
    "committed, each add line prints the name its section has in the file, in\n"
    "input order); a section named by\n"
    "its name must exist or be made by an earlier line; a set (radio and iface\n"
    "set too) of a list option is refused. Unlike uci batch, nothing is\n"
    "staged: there is no commit line, and the files are written at the end.\n"
    "An expect line changes nothing: its directory's\n"
    "files commit only when OPTION of SECTION (a name, or @TYPE[INDEX] found under\n"
    "the file's lock; for radio and iface the section radio set or iface set\n"
    "would change) holds exactly VALUE ('' for absent, no list) in the file\n"
    "as it is before the batch. When one does not hold, nothing in its\n"
    "directory changes and the line is named with the value found and the one\n"
    "expected; when another program staged a change of it in /tmp/.uci, the\n"
    "transaction fails. With -n the files are read and checked, their expects\n"
    "compared, and each transaction is listed with its files and their lines;\n"
    "nothing is written.\n"
    "Exit status: 0 when every file committed (with -n: checked), 3 when the\n"
    "failure was an expect that did not hold, 1 when a line or a file\n"
    "failed, 2 for a usage error. A counter, read and written again until no\n"
    "other writer came in between:\n"
    "  until n=$(fwconf get counter main n) &&\n"
    "        printf 'expect counter main n %s\\nset counter main n %s\\n' \\\n"
    "          \"$n\" $((n + 1)) | fwconf batch; do\n"
    "      [ $? -eq 3 ] || exit 1\n"
    "  done\n";

enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_MISMATCH = 3 };

/* The directory of the packages that lines name (-c DIR, or the default),
   whose "wireless" file radio and iface lines change. */
static const char *confdir = "/etc/config";

/* ---- Words of a line --------------------------------------------------- */

struct words {
    char **w;
    size_t n, cap;
};

static void free_words(struct words *ws) {
    for (size_t i = 0; i < ws->n; i++)
        free(ws->w[i]);
    free(ws->w);
    ws->w = NULL;
    ws->n = ws->cap = 0;
}

static int push_word(struct words *ws, const char *text, size_t len) {
    if (ws->n == ws->cap) {
        const size_t cap = ws->cap ? 2 * ws->cap : 8;
        char **w = realloc(ws->w, cap * sizeof *w);
        if (!w)
            return -1;
        ws->w = w;
        ws->cap = cap;
    }
    char *word = malloc(len + 1);
    if (!word)
        return -1;
    memcpy(word, text, len);
    word[len] = '\0';
    ws->w[ws->n++] = word;
    return 0;
}

/* Splits the LEN bytes of LINE (no newline) into WS. 0, or -1 with *WHY
   naming the grammar error. */
static int split_words(const char *line, size_t len, struct words *ws, const char **why) {
    char *buf = malloc(len + 1);
    if (!buf) {
        *why = "out of memory";
        return -1;
    }
    size_t i = 0;
    int status = 0;
    *why = NULL;
    /* A NUL would cut the word it is in short, quoted or not: the whole
       line is refused, a comment too. */
    if (memchr(line, '\0', len)) {
        *why = "NUL byte in the line";
        status = -1;
    }
    while (status == 0) {
        while (i < len && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i == len || line[i] == '#')
            break;
        size_t n = 0;
        while (i < len && line[i] != ' ' && line[i] != '\t' && !*why) {
            const char c = line[i++];
            if (c == '\'') {
                const char *end = memchr(line + i, '\'', len - i);
                if (!end) {
                    *why = "unterminated single quote";
                    break;
                }
                memcpy(buf + n, line + i, (size_t)(end - (line + i)));
                n += (size_t)(end - (line + i));
                i = (size_t)(end - line) + 1;
            } else if (c == '"') {
                for (;;) {
                    if (i == len) {
                        *why = "unterminated double quote";
                        break;
                    }
                    const char d = line[i++];
                    if (d == '"')
                        break;
                    if (d != '\\') {
                        buf[n++] = d;
                        continue;
                    }
                    const char e = i < len ? line[i++] : '\0';
                    if (e == '"' || e == '\\')
                        buf[n++] = e;
                    else if (e == 'n')
                        buf[n++] = '\n';
                    else if (e == 't')
                        buf[n++] = '\t';
                    else {
                        *why = "unknown escape in double quotes";
                        break;
                    }
                }
            } else if (c == '\\') {
                if (i == len)
                    *why = "backslash at the end of the line";
                else
                    buf[n++] = line[i++];
            } else {
                buf[n++] = c;
            }
        }
        if (*why || push_word(ws, buf, n) != 0) {
            if (!*why)
                *why = "out of memory";
            status = -1;
        }
    }
    free(buf);
    if (status != 0)
        free_words(ws);
    return status;
}

/* ---- Checking a command ------------------------------------------------ */

/* One checked line: the file it changes, the change, what it is called. */
struct line {
    int number;
    char *path;  /* as given: /etc/config/PACKAGE for set, radio and iface */
    fwconf_change change;
    char *entry; /* "PACKAGE.SECTION.OPTION", "PATH SECTION.OPTION", ... */
    const char *absent; /* the reason shown for ENOENT */
    struct words words; /* the change's texts point into these */
    long added; /* an add line's section: its index among its type once the
                   batch is done, -1 when a later line removes it */
};

/* A radio or interface change, or its expect: SECTION is a band or kind. */
static int is_keyed(int action) {
    return action == FWCONF_CHANGE_RADIO_SINGLE || action == FWCONF_CHANGE_IFACE_SINGLE ||
           action == FWCONF_CHANGE_EXPECT_RADIO || action == FWCONF_CHANGE_EXPECT_IFACE;
}

static int is_expect(int action) {
    return action == FWCONF_CHANGE_EXPECT || action == FWCONF_CHANGE_EXPECT_RADIO ||
           action == FWCONF_CHANGE_EXPECT_IFACE;
}

/* Present, not empty, and free of the '.' and '=' that make a tuple name
   another entry. */
static int is_name(const char *s) { return *s && !strpbrk(s, ".="); }

static char *joined(const char *fmt, const char *a, const char *b, const char *c) {
    const int n = snprintf(NULL, 0, fmt, a, b, c);
    char *text = n < 0 ? NULL : malloc((size_t)n + 1);
    if (text)
        snprintf(text, (size_t)n + 1, fmt, a, b, c);
    return text;
}

/* Every check of one command that needs no file: its words, names and
   operands, as the single commands take them (a package or a file's last
   component must be a plain package name). Fills L (path, change, entry)
   from the words in L->words. 0, or -1 with *WHY, which may point into
   REASON. */
static int check_batch_line(struct line *l, const char **why, cli_reason *reason) {
    char **w = l->words.w;
    const size_t n = l->words.n;
    fwconf_change *c = &l->change;
    const char *path = NULL;
    *why = "unknown command";
    if (n >= 1 && strcmp(w[0], "set") == 0) {
        *why = "set takes PACKAGE SECTION OPTION VALUE";
        if (n != 5)
            return -1;
        *why = reason->text;
        if (cli_check_package(w[1], reason) != 0)
            return -1;
        *c = (fwconf_change){FWCONF_CHANGE_SET_SINGLE, w[2], w[3], w[4]};
        l->entry = joined("%s.%s.%s", w[1], w[2], w[3]);
        l->absent = "no such section";
        l->path = joined("%s/%s%s", confdir, w[1], "");
    } else if (n >= 1 && strcmp(w[0], "add") == 0) {
        *why = "add takes PACKAGE TYPE";
        if (n != 3)
            return -1;
        *why = reason->text;
        if (cli_check_package(w[1], reason) != 0)
            return -1;
        *c = (fwconf_change){FWCONF_CHANGE_ADD, NULL, NULL, w[2]};
        l->entry = joined("%s %s%s", w[1], w[2], "");
        l->absent = "no such package";
        l->path = joined("%s/%s%s", confdir, w[1], "");
    } else if (n >= 1 && (strcmp(w[0], "add_list") == 0 || strcmp(w[0], "del_list") == 0)) {
        const int add = strcmp(w[0], "add_list") == 0;
        *why = add ? "add_list takes PACKAGE SECTION OPTION VALUE"
                   : "del_list takes PACKAGE SECTION OPTION VALUE";
        if (n != 5)
            return -1;
        *why = reason->text;
        if (cli_check_package(w[1], reason) != 0)
            return -1;
        *c = (fwconf_change){add ? FWCONF_CHANGE_LIST_ADD : FWCONF_CHANGE_LIST_DELETE, w[2], w[3],
                             w[4]};
        l->entry = joined("%s.%s.%s", w[1], w[2], w[3]);
        l->absent = "no such section";
        l->path = joined("%s/%s%s", confdir, w[1], "");
    } else if (n >= 1 && strcmp(w[0], "delete") == 0) {
        *why = "delete takes PACKAGE SECTION [OPTION]";
        if (n != 3 && n != 4)
            return -1;
        *why = reason->text;
        if (cli_check_package(w[1], reason) != 0)
            return -1;
        if (n == 4) {
            *c = (fwconf_change){FWCONF_CHANGE_DELETE, w[2], w[3], ""};
            l->entry = joined("%s.%s.%s", w[1], w[2], w[3]);
            l->absent = "no such section or option";
        } else {
            *c = (fwconf_change){FWCONF_CHANGE_SECTION_DELETE, w[2], NULL, NULL};
            l->entry = joined("%s.%s%s", w[1], w[2], "");
            l->absent = "no such section";
        }
        l->path = joined("%s/%s%s", confdir, w[1], "");
    } else if (n >= 1 && strcmp(w[0], "expect") == 0) {
        *why = "expect takes PACKAGE SECTION OPTION VALUE";
        if (n != 5)
            return -1;
        *why = reason->text;
        if (cli_check_package(w[1], reason) != 0)
            return -1;
        *c = (fwconf_change){FWCONF_CHANGE_EXPECT, w[2], w[3], w[4]};
        l->entry = joined("%s.%s.%s", w[1], w[2], w[3]);
        l->absent = "no such package";
        l->path = joined("%s/%s%s", confdir, w[1], "");
    } else if (n >= 2 && strcmp(w[0], "file") == 0 && strcmp(w[1], "expect") == 0) {
        *why = "file expect takes PATH SECTION OPTION VALUE";
        if (n != 6)
            return -1;
        path = w[2];
        *c = (fwconf_change){FWCONF_CHANGE_EXPECT, w[3], w[4], w[5]};
        l->entry = joined("%s %s.%s", w[2], w[3], w[4]);
        l->absent = "no such file";
    } else if (n >= 2 && strcmp(w[0], "file") == 0 && strcmp(w[1], "set") == 0) {
        *why = "file set takes PATH SECTION OPTION VALUE";
        if (n != 6)
            return -1;
        path = w[2];
        *c = (fwconf_change){FWCONF_CHANGE_SET_SINGLE, w[3], w[4], w[5]};
        l->entry = joined("%s %s.%s", w[2], w[3], w[4]);
        l->absent = "no such section";
    } else if (n >= 2 && strcmp(w[0], "file") == 0 && strcmp(w[1], "add") == 0) {
        *why = "file add takes PATH TYPE";
        if (n != 4)
            return -1;
        path = w[2];
        *c = (fwconf_change){FWCONF_CHANGE_ADD, NULL, NULL, w[3]};
        l->entry = joined("%s %s%s", w[2], w[3], "");
        l->absent = "no such file";
    } else if (n >= 2 && strcmp(w[0], "file") == 0 &&
               (strcmp(w[1], "add_list") == 0 || strcmp(w[1], "del_list") == 0)) {
        const int add = strcmp(w[1], "add_list") == 0;
        *why = add ? "file add_list takes PATH SECTION OPTION VALUE"
                   : "file del_list takes PATH SECTION OPTION VALUE";
        if (n != 6)
            return -1;
        path = w[2];
        *c = (fwconf_change){add ? FWCONF_CHANGE_LIST_ADD : FWCONF_CHANGE_LIST_DELETE, w[3], w[4],
                             w[5]};
        l->entry = joined("%s %s.%s", w[2], w[3], w[4]);
        l->absent = "no such section";
    } else if (n >= 2 && strcmp(w[0], "file") == 0 && strcmp(w[1], "delete") == 0) {
        *why = "file delete takes PATH SECTION [OPTION]";
        if (n != 4 && n != 5)
            return -1;
        path = w[2];
        if (n == 5) {
            *c = (fwconf_change){FWCONF_CHANGE_DELETE, w[3], w[4], ""};
            l->entry = joined("%s %s.%s", w[2], w[3], w[4]);
            l->absent = "no such section or option";
        } else {
            *c = (fwconf_change){FWCONF_CHANGE_SECTION_DELETE, w[3], NULL, NULL};
            l->entry = joined("%s %s%s", w[2], w[3], "");
            l->absent = "no such section";
        }
    } else if (n >= 2 && strcmp(w[0], "file") == 0 && strcmp(w[1], "del") == 0) {
        *why = "file del takes PATH SECTION OPTION";
        if (n != 5)
            return -1;
        path = w[2];
        *c = (fwconf_change){FWCONF_CHANGE_DELETE, w[3], w[4], ""};
        l->entry = joined("%s %s.%s", w[2], w[3], w[4]);
        l->absent = "no such option";
    } else if (n >= 2 && strcmp(w[0], "file") == 0 && strcmp(w[1], "section") == 0) {
        *why = "file section takes PATH TYPE NAME";
        if (n != 5)
            return -1;
        *why = "a type must not be empty nor hold ' \" \\ # or ;";
        if (!*w[3] || strpbrk(w[3], "'\"\\#;"))
            return -1;
        path = w[2];
        *c = (fwconf_change){FWCONF_CHANGE_SECTION, w[4], NULL, w[3]};
        l->entry = joined("%s %s%s", w[2], w[4], "");
        l->absent = "no such file";
    } else if (n >= 2 && strcmp(w[0], "radio") == 0 && strcmp(w[1], "set") == 0) {
        *why = "radio set takes BAND OPTION VALUE";
        if (n != 5)
            return -1;
        *c = (fwconf_change){FWCONF_CHANGE_RADIO_SINGLE, w[2], w[3], w[4]};
        l->entry = joined("%s.%s%s", w[2], w[3], "");
        l->absent = "no such radio";
        l->path = joined("%s/%s%s", confdir, "wireless", "");
    } else if (n >= 2 && strcmp(w[0], "radio") == 0 && strcmp(w[1], "expect") == 0) {
        *why = "radio expect takes BAND OPTION VALUE";
        if (n != 5)
            return -1;
        *c = (fwconf_change){FWCONF_CHANGE_EXPECT_RADIO, w[2], w[3], w[4]};
        l->entry = joined("%s.%s%s", w[2], w[3], "");
        l->absent = "no such file";
        l->path = joined("%s/%s%s", confdir, "wireless", "");
    } else if (n >= 2 && strcmp(w[0], "iface") == 0 &&
               (strcmp(w[1], "set") == 0 || strcmp(w[1], "expect") == 0)) {
        const int expect = strcmp(w[1], "expect") == 0;
        *why = expect ? "iface expect takes KIND OPTION VALUE"
                      : "iface set takes KIND OPTION VALUE";
        if (n != 5)
            return -1;
        *why = "KIND must begin with 2.4G, 5G, Guest or sharewifi";
        if (cli_iface_kind(w[2]) < 0)
            return -1;
        *c = (fwconf_change){expect ? FWCONF_CHANGE_EXPECT_IFACE : FWCONF_CHANGE_IFACE_SINGLE, w[2],
                             w[3], w[4]};
        l->entry = joined("%s.%s%s", w[2], w[3], "");
        l->absent = expect ? "no such file" : "no such interface";
        l->path = joined("%s/%s%s", confdir, "wireless", "");
    } else {
        return -1;
    }
    if (path) {
        *why = "empty path";
        if (!*path)
            return -1;
        cli_place place;
        char *package = NULL;
        *why = reason->text;
        if (cli_file_place(path, &place, &package, reason) != 0)
            return -1;
        free(package);
        l->path = strdup(path);
    }
    *why = "out of memory";
    if (!l->path || !l->entry)
        return -1;
    if (c->action == FWCONF_CHANGE_ADD) {
        *why = "a type must not be empty nor hold a blank, ' \" \\ # or ;";
        return !*c->value || strpbrk(c->value, "'\"\\#; \t\r\n") ? -1 : (*why = NULL, 0);
    }
    *why = "a section or option name must not be empty nor hold '.' or '='";
    const int radio_or_iface = is_keyed(c->action);
    if ((!radio_or_iface && !is_name(c->section)) || (c->option && !is_name(c->option)))
        return -1;
    *why = NULL;
    return 0;
}

/* ---- Files as the lock identifies them --------------------------------- */

struct group {
    char *path;    /* the file's canonical name, given to the library */
    char *package; /* its last component */
    int keyed;     /* dev and ino hold its directory's identity */
    dev_t dev;
    ino_t ino;
    fwconf_change *changes;
    struct line **lines;
    size_t n, cap;
};

/* PATH with symlinks resolved: the file's, or its directory's and its own
   name while it is missing. A copy of PATH when neither resolves. */
static char *canonical(const char *path) {
    char *real = realpath(path, NULL);
    if (real || errno != ENOENT)
        return real ? real : strdup(path);
    char *dir_copy = strdup(path), *name_copy = strdup(path);
    char *dir = dir_copy ? realpath(dirname(dir_copy), NULL) : NULL;
    char *text = NULL;
    if (dir && name_copy)
        text = joined(strcmp(dir, "/") == 0 ? "%s%s%s" : "%s/%s%s", dir, basename(name_copy), "");
    free(dir);
    free(dir_copy);
    free(name_copy);
    return text ? text : strdup(path);
}

/* Fills G's name and key from PATH. 0, or -1 when memory ran out. */
static int identify(struct group *g, const char *path) {
    g->path = canonical(path);
    if (!g->path)
        return -1;
    char *dir_copy = strdup(g->path), *name_copy = strdup(g->path);
    if (!dir_copy || !name_copy) {
        free(dir_copy);
        free(name_copy);
        return -1;
    }
    struct stat st;
    if (stat(dirname(dir_copy), &st) == 0) {
        g->keyed = 1;
        g->dev = st.st_dev;
        g->ino = st.st_ino;
    }
    g->package = strdup(basename(name_copy));
    free(dir_copy);
    free(name_copy);
    return g->package ? 0 : -1;
}

static int same_file(const struct group *a, const struct group *b) {
    if (a->keyed != b->keyed)
        return 0;
    if (a->keyed)
        return a->dev == b->dev && a->ino == b->ino && strcmp(a->package, b->package) == 0;
    return strcmp(a->path, b->path) == 0;
}

struct groups {
    struct group *g;
    size_t n, cap;
};

static void free_groups(struct groups *gs) {
    for (size_t i = 0; i < gs->n; i++) {
        free(gs->g[i].path);
        free(gs->g[i].package);
        free(gs->g[i].changes);
        free(gs->g[i].lines);
    }
    free(gs->g);
}

/* Adds L to the group of its file, a new one at the end when none has it
   yet. 0, or -1 when memory ran out. */
static int add_line(struct groups *gs, struct line *l) {
    struct group probe = {0};
    if (identify(&probe, l->path) != 0) {
        free(probe.path);
        free(probe.package);
        return -1;
    }
    struct group *g = NULL;
    for (size_t i = 0; i < gs->n && !g; i++)
        if (same_file(&gs->g[i], &probe))
            g = &gs->g[i];
    if (g) {
        free(probe.path);
        free(probe.package);
    } else {
        if (gs->n == gs->cap) {
            const size_t cap = gs->cap ? 2 * gs->cap : 4;
            struct group *more = realloc(gs->g, cap * sizeof *more);
            if (!more) {
                free(probe.path);
                free(probe.package);
                return -1;
            }
            gs->g = more;
            gs->cap = cap;
        }
        g = &gs->g[gs->n++];
        *g = probe;
    }
    if (g->n == g->cap) {
        const size_t cap = g->cap ? 2 * g->cap : 8;
        fwconf_change *changes = realloc(g->changes, cap * sizeof *changes);
        if (changes)
            g->changes = changes;
        struct line **lines = realloc(g->lines, cap * sizeof *lines);
        if (lines)
            g->lines = lines;
        if (!changes || !lines)
            return -1;
        g->cap = cap;
    }
    g->changes[g->n] = l->change;
    g->lines[g->n++] = l;
    return 0;
}

/* ---- Checking against the file --------------------------------------- */

/* Refuses a radio or interface change C of a list option, as a set is
   refused one. 0, or -1 with WHY. */
static int check_keyed(const cli_place *place, const fwconf_change *c, cli_reason *why) {
    return cli_refuse_keyed_list(place, c->action == FWCONF_CHANGE_RADIO_SINGLE, c->section,
                                 c->option, why);
}

/* The checks of change AT of G made before its commit: a radio's or an
   interface's list option refused, and a tuple within the limit where the
   section is named. The rest (the section there, made by an earlier line
   or found by @type[index] as the earlier lines left the file, a set of a
   list refused) is the library's, under the file's lock on the one load
   the commit writes from. 0, or -1 with WHY. DRY_RUN: see below. */
static int check_change(struct group *g, size_t at, int dry_run, cli_reason *why) {
    const cli_place place = {g->path, g->package};
    const fwconf_change *c = &g->changes[at];
    /* With -n nothing goes to the write: a set of a list is refused as the
       file is before the batch. Otherwise the library refuses it, under the
       file's lock, on the load it writes from. */
    if (c->action == FWCONF_CHANGE_RADIO_SINGLE || c->action == FWCONF_CHANGE_IFACE_SINGLE)
        return dry_run ? check_keyed(&place, c, why) : 0;
    size_t items = 0;
    cli_reason ignored;
    if (dry_run && c->action == FWCONF_CHANGE_SET_SINGLE &&
        cli_option_kind(&place, c->section, c->option, &items, &ignored) == FWCONF_OPTION_LIST) {
        snprintf(why->text, sizeof why->text,
                 "is a list of %zu item%s: not changed (a set writes single values)", items,
                 items == 1 ? "" : "s");
        return -1;
    }
    if ((c->action == FWCONF_CHANGE_SET_SINGLE || c->action == FWCONF_CHANGE_LIST_ADD) &&
        c->section[0] != '@')
        return cli_check_tuple(g->package, c->section, c->option, c->value, why);
    return 0;
}

/* ---- Reporting --------------------------------------------------------- */

/* " 1 4 7": the line numbers of G. */
static void print_lines(FILE *out, const struct group *g) {
    for (size_t i = 0; i < g->n; i++)
        fprintf(out, " %d", g->lines[i]->number);
}

/* "nothing in DIR changed", and the line's end. */
static void not_changed(FILE *out, const char *dir) {
    fprintf(out, "nothing in %s changed\n", dir);
}

static void complain_line(const struct group *g, const struct line *l, const cli_reason *why,
                          const char *dir) {
    (void)g;
    fprintf(stderr, "fwconf: batch: line %d: %s: %s; ", l->number, l->entry, why->text);
    not_changed(stderr, dir);
}

/* Checks every change of G against its file; complains of the first one
   refused and returns -1. */
static int check_group(struct group *g, int dry_run, const char *dir) {
    cli_reason why;
    if (cli_check_package(g->package, &why) != 0) {
        fprintf(stderr, "fwconf: batch: %s: file name %s; ", g->path, why.text);
        not_changed(stderr, dir);
        return -1;
    }
    for (size_t i = 0; i < g->n; i++)
        if (check_change(g, i, dry_run, &why) != 0) {
            complain_line(g, g->lines[i], &why, dir);
            return -1;
        }
    return 0;
}

/* The line L whose expect did not hold, with what its file holds now. */
static void complain_mismatch(const struct group *g, const struct line *l, const char *dir) {
    const cli_place place = {g->path, g->package};
    const fwconf_change *c = &l->change;
    cli_reason found;
    char *name = NULL;
    if (c->action == FWCONF_CHANGE_EXPECT) {
        cli_describe_value(&place, c->section, c->option, &found);
    } else if (cli_keyed_section(&place, c->action == FWCONF_CHANGE_EXPECT_RADIO, c->section,
                                 &name) == 0 &&
               name) {
        cli_describe_value(&place, name, c->option, &found);
    } else {
        snprintf(found.text, sizeof found.text, "absent");
    }
    free(name);
    if (*c->value)
        fprintf(stderr, "fwconf: batch: line %d: %s: is %s, expected '%s'; ", l->number,
                l->entry, found.text, c->value);
    else
        fprintf(stderr, "fwconf: batch: line %d: %s: is %s, expected absent; ", l->number,
                l->entry, found.text);
    not_changed(stderr, dir);
}

/* Complains of the failure ERR of change FAILED of G (G's count: of the
   file itself) in the transaction of the directory DIR; EXIT_MISMATCH for
   an expect that did not hold, else EXIT_FAILED. */
static int complain_failure(const struct group *g, size_t failed, int err, const char *dir) {
    const cli_place place = {g->path, g->package};
    cli_reason why;
    if (failed < g->n && err == ECANCELED) {
        complain_mismatch(g, g->lines[failed], dir);
        return EXIT_MISMATCH;
    }
    if (failed < g->n) {
        const struct line *l = g->lines[failed];
        const int action = l->change.action;
        const int sets = action == FWCONF_CHANGE_SET_SINGLE ||
                         action == FWCONF_CHANGE_RADIO_SINGLE ||
                         action == FWCONF_CHANGE_IFACE_SINGLE || action == FWCONF_CHANGE_LIST_ADD;
        size_t items = 0;
        cli_reason ignored;
        if (err == EINVAL &&
            (action == FWCONF_CHANGE_RADIO_SINGLE || action == FWCONF_CHANGE_IFACE_SINGLE) &&
            check_keyed(&place, &l->change, &why) != 0)
            ; /* a list, as the file stands now: WHY says so */
        else if (err == EINVAL && action == FWCONF_CHANGE_SET_SINGLE &&
            cli_option_kind(&place, l->change.section, l->change.option, &items, &ignored) ==
                FWCONF_OPTION_LIST)
            snprintf(why.text, sizeof why.text,
                     "is a list of %zu item%s: not changed (a set writes single values)", items,
                     items == 1 ? "" : "s");
        else if (err == EINVAL && l->change.section && cli_bad_index(l->change.section))
            snprintf(why.text, sizeof why.text,
                     "section index of '%s' is no number that fits an int", l->change.section);
        else if (!sets || cli_explain_value(err, l->change.value, &why) != 0)
            cli_explain(err, &place, 1, l->absent, &why);
        complain_line(g, l, &why, dir);
    } else {
        cli_explain(err, &place, 1, "no such file", &why);
        fprintf(stderr, "fwconf: batch: %s: %s; ", g->path, why.text);
        not_changed(stderr, dir);
    }
    return EXIT_FAILED;
}

/* With DRY_RUN: compares G's expects alone, which writes nothing. */
static int check_expects(const struct group *g, const char *dir) {
    fwconf_change *changes = malloc((g->n ? g->n : 1) * sizeof *changes);
    size_t *line_of = malloc((g->n ? g->n : 1) * sizeof *line_of);
    if (!changes || !line_of) {
        free(changes);
        free(line_of);
        fprintf(stderr, "fwconf: batch: %s: out of memory; not checked\n", g->path);
        return EXIT_FAILED;
    }
    size_t n = 0;
    for (size_t i = 0; i < g->n; i++)
        if (is_expect(g->changes[i].action)) {
            line_of[n] = i;
            changes[n++] = g->changes[i];
        }
    size_t failed = n;
    errno = 0;
    const int rc = n ? set_confdir_uci_changes(g->path, g->package, changes, n, &failed) : 0;
    const int err = errno;
    failed = failed < n ? line_of[failed] : g->n;
    free(changes);
    free(line_of);
    return rc == 0 ? EXIT_OK : complain_failure(g, failed, err, dir);
}

/* ---- The names of added sections --------------------------------------- */

/* Copies the file FROM to TO. 0, or -1. */
static int copy_file(const char *from, const char *to) {
    FILE *in = fopen(from, "rb");
    if (!in)
        return -1;
    FILE *out = fopen(to, "wb");
    int rc = out ? 0 : -1;
    char buf[8192];
    size_t n;
    while (rc == 0 && (n = fread(buf, 1, sizeof buf, in)) > 0)
        if (fwrite(buf, 1, n, out) != n)
            rc = -1;
    if (ferror(in))
        rc = -1;
    fclose(in);
    if (out && fclose(out) != 0)
        rc = -1;
    return rc;
}

/* What fwconf -X show prints of the file PATH: a line "package.name=type"
   for each section, in the file's order, among its options' lines. The
   text (the caller's to free), or null. */
static int call_show(const void *path, char *out, size_t size) {
    return fwconf_confdir_show_n(path, NULL, NULL, FWCONF_SHOW_NAMES, out, size, NULL);
}

/* In SHOWN, the sections of TYPE in order: the index of the one named NAME
   when NAME is given, else the name of the one at INDEX copied into OUT
   (SIZE bytes) and INDEX. -1 when there is none. */
static long section_of_type(const char *shown, const char *type, const char *name, long index,
                            char *out, size_t size) {
    long at = 0;
    for (const char *line = shown; *line;) {
        const char *end = strchr(line, '\n');
        const size_t len = end ? (size_t)(end - line) : strlen(line);
        const char *dot = memchr(line, '.', len);
        const char *eq = memchr(line, '=', len);
        /* A section's line: one dot, before the '='. */
        if (dot && eq && dot < eq && !memchr(dot + 1, '.', (size_t)(eq - dot - 1)) &&
            (size_t)(line + len - eq - 1) == strlen(type) &&
            strncmp(eq + 1, type, strlen(type)) == 0) {
            const size_t name_len = (size_t)(eq - dot - 1);
            if (name ? strlen(name) == name_len && strncmp(dot + 1, name, name_len) == 0
                     : at == index) {
                if (!name)
                    snprintf(out, size, "%.*s", (int)name_len, dot + 1);
                return at;
            }
            at++;
        }
        line += len + (end ? 1 : 0);
    }
    return -1;
}

/* Where each add line of G leaves its section once all of G's lines are
   applied, into the lines' ADDED: G's changes run on a private copy of its
   file first, each add made a section of that type with a name of its own,
   at the same place (an add appends, as a new named section does), so that
   every later line finds what it would find. 0, or -1 when the copy could
   not be made or the changes do not apply there (the commit then says
   why). */
static int find_added(const struct group *g) {
    size_t adds = 0;
    for (size_t i = 0; i < g->n; i++)
        adds += g->changes[i].action == FWCONF_CHANGE_ADD;
    if (!adds)
        return 0;
    char dir[] = "/tmp/.fwconf-add.XXXXXX";
    if (!mkdtemp(dir))
        return -1;
    char *copy = joined("%s/%s%s", dir, g->package, "");
    fwconf_change *changes = malloc(g->n * sizeof *changes);
    char (*names)[32] = malloc(g->n * sizeof *names);
    int rc = copy && changes && names && copy_file(g->path, copy) == 0 ? 0 : -1;
    for (size_t i = 0; rc == 0 && i < g->n; i++) {
        changes[i] = g->changes[i];
        if (changes[i].action != FWCONF_CHANGE_ADD)
            continue;
        snprintf(names[i], sizeof names[i], "fwconfadd%zu", i);
        changes[i] = (fwconf_change){FWCONF_CHANGE_SECTION, names[i], NULL, g->changes[i].value};
    }
    if (rc == 0)
        rc = set_confdir_uci_changes(copy, g->package, changes, g->n, NULL);
    char *shown = rc == 0 ? cli_read_grown(call_show, copy) : NULL;
    for (size_t i = 0; shown && i < g->n; i++)
        if (g->changes[i].action == FWCONF_CHANGE_ADD)
            g->lines[i]->added =
                section_of_type(shown, g->changes[i].value, names[i], -1, NULL, 0);
    free(shown);
    if (copy) {
        /* The copy, its lock and anything else a write left beside it. */
        char *lock = joined("%s/.%s%s", dir, g->package, ".fwconf-lock");
        if (lock)
            unlink(lock);
        free(lock);
        unlink(copy);
    }
    rmdir(dir);
    free(copy);
    free(changes);
    free(names);
    return rc;
}

/* ---- Directories: one transaction each ---------------------------------- */

/* The files of one directory, committed as one transaction. */
struct dir_group {
    char *path;
    int keyed; /* dev and ino hold its identity */
    dev_t dev;
    ino_t ino;
    size_t *groups; /* indexes of its files' groups, in order */
    size_t n;
};

struct dirs {
    struct dir_group *d;
    size_t n;
};

static void free_dirs(struct dirs *ds) {
    for (size_t i = 0; i < ds->n; i++) {
        free(ds->d[i].path);
        free(ds->d[i].groups);
    }
    free(ds->d);
}

/* Puts every group of GS into the directory it lies in, in order of first
   appearance. 0, or -1 when memory ran out. */
static int group_dirs(const struct groups *gs, struct dirs *ds) {
    ds->d = calloc(gs->n ? gs->n : 1, sizeof *ds->d);
    if (!ds->d)
        return -1;
    for (size_t i = 0; i < gs->n; i++) {
        const struct group *g = &gs->g[i];
        char *copy = strdup(g->path);
        if (!copy)
            return -1;
        char *path = strdup(dirname(copy));
        free(copy);
        if (!path)
            return -1;
        struct dir_group *d = NULL;
        for (size_t j = 0; j < ds->n && !d; j++) {
            struct dir_group *e = &ds->d[j];
            if (e->keyed == g->keyed &&
                (g->keyed ? e->dev == g->dev && e->ino == g->ino : strcmp(e->path, path) == 0))
                d = e;
        }
        if (d) {
            free(path);
        } else {
            d = &ds->d[ds->n++];
            d->path = path;
            d->keyed = g->keyed;
            d->dev = g->dev;
            d->ino = g->ino;
            d->groups = malloc(gs->n * sizeof *d->groups);
            if (!d->groups)
                return -1;
        }
        d->groups[d->n++] = i;
    }
    return 0;
}

/* Prints the name each add line of D's files left its section with, in
   input order, as the files now stand: each file shown once. */
static void print_added(const struct groups *gs, const struct dir_group *d) {
    char **shown = calloc(d->n, sizeof *shown);
    if (!shown)
        return;
    const struct line *next;
    int after = 0;
    do {
        next = NULL;
        size_t of = 0;
        for (size_t i = 0; i < d->n; i++) {
            const struct group *g = &gs->g[d->groups[i]];
            for (size_t j = 0; j < g->n; j++) {
                const struct line *l = g->lines[j];
                if (l->change.action == FWCONF_CHANGE_ADD && l->number > after &&
                    (!next || l->number < next->number)) {
                    next = l;
                    of = i;
                }
            }
        }
        if (!next)
            break;
        after = next->number;
        if (!shown[of])
            shown[of] = cli_read_grown(call_show, gs->g[d->groups[of]].path);
        char name[FWCONF_SECTION_NAME_SIZE + 64];
        if (next->added >= 0 && shown[of] &&
            section_of_type(shown[of], next->change.value, NULL, next->added, name,
                            sizeof name) >= 0)
            puts(name);
    } while (next);
    for (size_t i = 0; i < d->n; i++)
        free(shown[i]);
    free(shown);
}

/* Commits the files of D as one transaction (with DRY_RUN, checks them and
   compares their expects, writing nothing); complains and returns
   EXIT_MISMATCH when an expect did not hold, EXIT_FAILED when anything else
   failed. */
static int commit_dir(struct groups *gs, const struct dir_group *d, int dry_run) {
    int status = EXIT_OK;
    for (size_t i = 0; i < d->n; i++) {
        struct group *g = &gs->g[d->groups[i]];
        if (check_group(g, dry_run, d->path) != 0)
            return EXIT_FAILED;
        if (dry_run) {
            const int result = check_expects(g, d->path);
            if (result != EXIT_OK && status != EXIT_FAILED)
                status = result;
        }
    }
    if (dry_run)
        return status;
    /* Where each add's section ends up, found before the commit (its name
       is read once the files are written). */
    for (size_t i = 0; i < d->n; i++)
        (void)find_added(&gs->g[d->groups[i]]);
    fwconf_package_changes *packages = malloc(d->n * sizeof *packages);
    if (!packages) {
        fprintf(stderr, "fwconf: batch: out of memory; ");
        not_changed(stderr, d->path);
        return EXIT_FAILED;
    }
    for (size_t i = 0; i < d->n; i++) {
        const struct group *g = &gs->g[d->groups[i]];
        packages[i] = (fwconf_package_changes){g->package, g->changes, g->n};
    }
    size_t failed_package = d->n, failed_change = 0;
    errno = 0;
    const int rc =
        set_confdir_uci_transaction(d->path, packages, d->n, &failed_package, &failed_change);
    const int err = errno;
    free(packages);
    if (rc == 0) {
        print_added(gs, d);
        return EXIT_OK;
    }
    if (failed_package < d->n)
        return complain_failure(&gs->g[d->groups[failed_package]], failed_change, err, d->path);
    if (failed_change == 1) /* after the commit point */
        fprintf(stderr,
                err == EIO ? "fwconf: batch: %s: committed, but a file could not be renamed in "
                             "yet; fwconf recover %s finishes it\n"
                           : "fwconf: batch: %s: committed, but the directory could not be "
                             "synced: it may not survive a power cut%.0s\n",
                d->path, d->path);
    else {
        cli_reason why;
        cli_explain(err, NULL, 1, "no such directory", &why);
        fprintf(stderr, "fwconf: batch: %s: %s; ", d->path, why.text);
        not_changed(stderr, d->path);
    }
    return EXIT_FAILED;
}

/* ---- The command ------------------------------------------------------- */

struct lines {
    struct line *l;
    size_t n, cap;
};

static void free_lines(struct lines *ls) {
    for (size_t i = 0; i < ls->n; i++) {
        free(ls->l[i].path);
        free(ls->l[i].entry);
        free_words(&ls->l[i].words);
    }
    free(ls->l);
}

/* Reads and checks every line of IN into LS; complains about each bad one.
   The number of bad lines, or -1 when memory ran out or IN failed. */
static int read_lines(FILE *in, struct lines *ls) {
    char *text = NULL;
    size_t size = 0;
    ssize_t len;
    int bad = 0, number = 0;
    while ((len = getline(&text, &size, in)) >= 0) {
        number++;
        if (len > 0 && text[len - 1] == '\n')
            len--;
        /* A CR LF ends a line as an LF does; so does a CR at the end of
           the input. */
        if (len > 0 && text[len - 1] == '\r')
            len--;
        struct line l = {0};
        l.number = number;
        l.added = -1;
        const char *why = NULL;
        cli_reason reason;
        if (split_words(text, (size_t)len, &l.words, &why) == 0 && l.words.n == 0)
            continue; /* blank or a comment */
        if (!why)
            check_batch_line(&l, &why, &reason);
        if (why) {
            fprintf(stderr, "fwconf: batch: line %d: %s\n", number, why);
            free(l.path);
            free(l.entry);
            free_words(&l.words);
            bad++;
            continue;
        }
        if (ls->n == ls->cap) {
            const size_t cap = ls->cap ? 2 * ls->cap : 16;
            struct line *more = realloc(ls->l, cap * sizeof *more);
            if (!more) {
                free(l.path);
                free(l.entry);
                free_words(&l.words);
                free(text);
                return -1;
            }
            ls->l = more;
            ls->cap = cap;
        }
        ls->l[ls->n++] = l;
    }
    const int failed = ferror(in);
    free(text);
    return failed ? -1 : bad;
}

int fwconf_batch(int argc, char **argv, const char *dir) {
    int dry_run = 0;
    if (dir)
        confdir = dir;
    if (argc == 1 && (strcmp(argv[0], "-n") == 0 || strcmp(argv[0], "--dry-run") == 0))
        dry_run = 1;
    else if (argc != 0) {
        fputs(BATCH_HELP, stderr);
        return EXIT_USAGE;
    }
    /* A short-lived process: libuci's words for a failure are worth their
       cost here too (see fwconf_keep_last_error). */
    fwconf_keep_last_error(1);
    struct lines ls = {0};
    struct groups gs = {0};
    int status = EXIT_OK;
    const int bad = read_lines(stdin, &ls);
    if (bad < 0) {
        fprintf(stderr, "fwconf: batch: cannot read standard input: %s\n", strerror(errno));
        status = EXIT_FAILED;
    } else if (bad > 0) {
        fprintf(stderr, "fwconf: batch: %d bad line%s: nothing changed\n", bad,
                bad == 1 ? "" : "s");
        status = EXIT_FAILED;
    }
    /* Grouped once every line has been read: line pointers stay put. */
    for (size_t i = 0; status == EXIT_OK && i < ls.n; i++)
        if (add_line(&gs, &ls.l[i]) != 0) {
            fputs("fwconf: batch: out of memory: nothing changed\n", stderr);
            status = EXIT_FAILED;
        }
    /* The files of one directory commit as one transaction; directories
       one after another, in order, stopping at the first that fails. */
    struct dirs ds = {0};
    if (status == EXIT_OK && group_dirs(&gs, &ds) != 0) {
        fputs("fwconf: batch: out of memory: nothing changed\n", stderr);
        status = EXIT_FAILED;
    }
    for (size_t i = 0; status == EXIT_OK && i < ds.n; i++) {
        const struct dir_group *d = &ds.d[i];
        status = commit_dir(&gs, d, dry_run);
        if (status != EXIT_OK && i > 0 && !dry_run) {
            fputs("fwconf: batch: committed before it:", stderr);
            for (size_t j = 0; j < i; j++)
                fprintf(stderr, " %s", ds.d[j].path);
            fputc('\n', stderr);
        }
        if (status == EXIT_OK && dry_run) {
            printf("transaction %s\n", d->path);
            for (size_t j = 0; j < d->n; j++) {
                const struct group *g = &gs.g[d->groups[j]];
                printf("  %s:", g->path);
                print_lines(stdout, g);
                putchar('\n');
            }
        }
    }
    free_dirs(&ds);
    free_groups(&gs);
    free_lines(&ls);
    return status;
}

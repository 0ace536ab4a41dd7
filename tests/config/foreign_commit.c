/* Preloaded into a writer: right after fwconf keeps the old file as its
 * link, another program's commit replaces the package file once (a new
 * file with one more option, renamed over it), as a concurrent commit of
 * a program that does not take fwconf's lock would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char KEPT[] = ".fwconf-old";

static void commit_beside(const char *file) {
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.foreign", file);
    FILE *in = fopen(file, "r");
    FILE *out = fopen(tmp, "w");
    if (!in || !out)
        return;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        fwrite(buf, 1, n, out);
    fputs("\toption foreign 'yes'\n", out);
    fclose(in);
    if (fclose(out) == 0)
        rename(tmp, file);
}

int link(const char *from, const char *to) {
    static int done;
    int (*real)(const char *, const char *) =
        (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "link");
    const int rc = real(from, to);
    const size_t len = strlen(to);
    if (rc == 0 && !done && len > sizeof KEPT && strcmp(to + len - (sizeof KEPT - 1), KEPT) == 0) {
        done = 1;
        commit_beside(from);
    }
    return rc;
}

// Checks our libuci against what must hold between its own paths:
//
//  - a file loaded from disk (read a chunk at a time) and the same bytes
//    imported from memory give the same result;
//  - a loaded package exported, imported again and exported again gives
//    the same bytes (unless it holds what the file format cannot say: two
//    options or sections of one name, or a type the format leaves unquoted
//    that holds one of its special characters);
//  - a package loaded with a delta file and committed writes what a fresh
//    load of the package with the same delta lines (and the lines that load
//    queued, once saved) shows.
//
// The input is split at its first NUL byte into a configuration file and a
// delta file of package "p"; its last byte picks strict or lenient parsing.
// A difference aborts with both texts on stderr.
#include <uci.h>

#include "fuzz_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

using fuzz_files::remove_tree;
using fuzz_files::write_file;

std::string exported(uci_context *ctx, uci_package *p) {
    char *data = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    if (!f)
        std::abort();
    uci_export(ctx, f, p, false);
    std::fclose(f);
    std::string out(data, size);
    std::free(data);
    return out;
}

[[noreturn]] void differ(const char *what, const std::string &a, const std::string &b) {
    std::fprintf(stderr, "uci_model_fuzz: %s differ\n--- first\n%s\n--- second\n%s\n---\n", what,
                 a.c_str(), b.c_str());
    std::abort();
}

void expect_same(const char *what, const std::string &a, const std::string &b) {
    if (a != b)
        differ(what, a, b);
}

// Can the file format say everything P holds?
bool expressible(uci_package *p) {
    std::set<std::string> sections;
    uci_element *se, *oe;
    uci_foreach_element(&p->sections, se) {
        uci_section *s = uci_to_section(se);
        if (!sections.insert(s->e.name).second)
            return false;
        for (const char *t = s->type; *t; t++) {
            if (std::strchr("#;'\"\\", *t))
                return false;
        }
        std::set<std::string> options;
        uci_foreach_element(&s->options, oe) {
            if (!options.insert(oe->name).second)
                return false;
        }
    }
    return true;
}

struct Result {
    int rc;
    std::string text; // the export, or the error text
};

Result describe(uci_context *ctx, int rc, uci_package *p) {
    if (rc == UCI_OK && p)
        return {rc, exported(ctx, p)};
    char *text = nullptr;
    uci_get_errorstr(ctx, &text, "x");
    Result r{rc, text ? text : ""};
    std::free(text);
    return r;
}

uci_context *context(const std::string &confdir, const std::string &savedir, bool strict) {
    uci_context *ctx = uci_alloc_context();
    if (!ctx)
        std::abort();
    uci_set_confdir(ctx, confdir.c_str());
    uci_set_savedir(ctx, savedir.c_str());
    if (!strict)
        ctx->flags = static_cast<uci_flags>(ctx->flags & ~UCI_FLAG_STRICT);
    return ctx;
}

Result import_text(uci_context *ctx, const std::string &text, const char *name) {
    FILE *in = text.empty() ? std::fopen("/dev/null", "r")
                            : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (!in)
        std::abort();
    uci_package *p = nullptr;
    int rc = uci_import(ctx, in, name, &p, true);
    std::fclose(in);
    Result r = describe(ctx, rc, p);
    if (rc == UCI_OK && p)
        uci_unload(ctx, p);
    return r;
}

void run(const std::string &root, const uint8_t *data, size_t size) {
    const void *nul = std::memchr(data, 0, size);
    size_t conf_len = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
    std::string conf(reinterpret_cast<const char *>(data), conf_len);
    std::string delta = nul ? std::string(reinterpret_cast<const char *>(data) + conf_len + 1,
                                          size - conf_len - 1)
                            : std::string();
    bool strict = !(size && (data[size - 1] & 1));
    std::string confdir = root + "/conf", savedir = root + "/save", empty = root + "/empty";
    ::mkdir(confdir.c_str(), 0755);
    ::mkdir(savedir.c_str(), 0755);
    ::mkdir(empty.c_str(), 0755);
    write_file(confdir + "/p", conf.data(), conf.size());

    // Disk and memory parse alike; an export parses back to itself.
    uci_context *ctx = context(confdir, empty, strict);
    uci_package *p = nullptr;
    Result loaded = describe(ctx, uci_load(ctx, "p", &p), p);
    uci_context *other = context(confdir, empty, strict);
    Result imported = import_text(other, conf, "p");
    uci_free_context(other);
    if (loaded.rc != imported.rc)
        differ("load and import results", loaded.text, imported.text);
    expect_same("load and import", loaded.text, imported.text);
    if (loaded.rc == UCI_OK && expressible(p)) {
        uci_context *again = context(confdir, empty, true);
        Result reparsed = import_text(again, loaded.text, "p");
        if (reparsed.rc != UCI_OK)
            differ("an export that does not parse", loaded.text, reparsed.text);
        expect_same("export and its re-export", loaded.text, reparsed.text);
        uci_free_context(again);
    }
    uci_free_context(ctx);
    if (loaded.rc != UCI_OK || delta.empty())
        return;

    // The commit writes what the delta lines make of the package.
    write_file(savedir + "/p", delta.data(), delta.size());
    ctx = context(confdir, savedir, strict);
    p = nullptr;
    if (uci_load(ctx, "p", &p) != UCI_OK)
        std::abort(); // delta contents never make a load fail
    if (uci_save(ctx, p) != UCI_OK)
        std::abort();
    std::string staged;
    {
        uci_context *model = context(confdir, savedir, strict);
        uci_package *m = nullptr;
        if (uci_load(model, "p", &m) != UCI_OK)
            std::abort();
        staged = exported(model, m);
        bool ok = expressible(m);
        uci_free_context(model);
        if (!ok) {
            uci_free_context(ctx);
            return;
        }
    }
    if (uci_commit(ctx, &p, false) != UCI_OK)
        std::abort();
    uci_free_context(ctx);
    uci_context *after = context(confdir, empty, strict);
    uci_package *c = nullptr;
    Result committed = describe(after, uci_load(after, "p", &c), c);
    if (committed.rc != UCI_OK)
        differ("a committed file that does not load", staged, committed.text);
    expect_same("staged and committed", staged, committed.text);
    uci_free_context(after);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string root = fuzz_files::private_dir("uci-model");
    if (root.empty())
        return 0;
    run(root, data, size);
    remove_tree(root);
    return 0;
}

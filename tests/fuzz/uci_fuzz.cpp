// Fuzzes our libuci's parser, delta replay and tuple lookup through the public API.
//
// The input is split at NUL bytes into a configuration file, a delta file
// and a tuple (always within package "p"); its last byte picks the flags
// and the operation. Everything happens in a private temporary directory
// that is removed again every iteration.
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
#include <string>

namespace {

using fuzz_files::remove_tree;
using fuzz_files::write_file;

// A commit must never leave its temporary file behind.
void check_no_temp_files(const std::string &dir) {
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            if (std::strstr(e->d_name, ".uci-"))
                std::abort();
        }
        ::closedir(d);
    }
}

FILE *null_out() {
    static FILE *out = std::fopen("/dev/null", "w");
    return out;
}

int change(uci_context *ctx, uci_ptr *ptr, unsigned op) {
    switch (op % 6) {
    case 0: return uci_set(ctx, ptr);
    case 1: return uci_delete(ctx, ptr);
    case 2: return uci_add_list(ctx, ptr);
    case 3: return uci_del_list(ctx, ptr);
    case 4: return uci_rename(ctx, ptr);
    default: return ptr->s ? uci_reorder_section(ctx, ptr->s, static_cast<int>(op) - 3) : 0;
    }
}

void run(const std::string &root, const uint8_t *data, size_t size) {
    const uint8_t *parts[3] = {data, data + size, data + size};
    size_t lens[3] = {size, 0, 0};
    for (int i = 0; i < 2; i++) {
        const void *nul = std::memchr(parts[i], 0, lens[i]);
        if (!nul)
            break;
        const uint8_t *next = static_cast<const uint8_t *>(nul) + 1;
        size_t rest = static_cast<size_t>(parts[i] + lens[i] - next);
        lens[i] = static_cast<size_t>(static_cast<const uint8_t *>(nul) - parts[i]);
        parts[i + 1] = next;
        lens[i + 1] = rest;
    }
    unsigned flags = size ? data[size - 1] : 0;
    std::string confdir = root + "/conf", savedir = root + "/save";
    ::mkdir(confdir.c_str(), 0755);
    ::mkdir(savedir.c_str(), 0755);
    write_file(confdir + "/p", parts[0], lens[0]);
    write_file(savedir + "/p", parts[1], lens[1]);

    uci_context *ctx = uci_alloc_context();
    if (!ctx)
        return;
    uci_set_confdir(ctx, confdir.c_str());
    uci_set_savedir(ctx, savedir.c_str());
    if (flags & 1)
        ctx->flags = static_cast<uci_flags>(ctx->flags & ~UCI_FLAG_STRICT);
    if (flags & 2)
        ctx->flags = static_cast<uci_flags>(ctx->flags | UCI_FLAG_EXPORT_NAME);

    uci_package *p = nullptr;
    if (uci_load(ctx, "p", &p) == UCI_OK) {
        std::string tuple = "p." + std::string(reinterpret_cast<const char *>(parts[2]), lens[2]);
        uci_ptr ptr{};
        if (uci_lookup_ptr(ctx, &ptr, &tuple[0], (flags & 4) != 0) == UCI_OK && ptr.p == p)
            change(ctx, &ptr, flags >> 3);
        uci_section *s = nullptr;
        if (flags & 8)
            uci_add_section(ctx, p, "fuzz", &s);
        uci_save(ctx, p);
        uci_commit(ctx, &p, (flags & 16) != 0);
        check_no_temp_files(confdir);
        uci_export(ctx, null_out(), nullptr, true);
    }
    // The same text as a multi-package stream.
    if (FILE *in = fmemopen(const_cast<uint8_t *>(parts[0]), lens[0] ? lens[0] : 1, "r")) {
        uci_package *imported = nullptr;
        uci_import(ctx, in, (flags & 32) ? "imp" : nullptr, &imported, false);
        std::fclose(in);
    }
    char *text = nullptr;
    uci_get_errorstr(ctx, &text, "fuzz");
    std::free(text);
    uci_free_context(ctx);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string root = fuzz_files::private_dir("uci-fuzz");
    if (root.empty())
        return 0;
    run(root, data, size);
    remove_tree(root);
    return 0;
}

// A fresh context on the real default directories (private in the test sandbox).
#ifndef FWCONF_TESTS_UCI_FIXTURE_H
#define FWCONF_TESTS_UCI_FIXTURE_H

#include <uci.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_files.h"

namespace uci_test {

// Both paths are libuci's own defaults, so a new context reads files written here without being
// told where to look.
inline const std::string CONFDIR = "/etc/config";
inline const std::string SAVEDIR = "/tmp/.uci";

// Each test gets emptied directories and its own context. Packages and sections handed out by the
// helpers belong to that context, so none may be used after TearDown frees it.
class UciTest : public testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        // Only the entries go, the directories stay. Leftover deltas in SAVEDIR would otherwise be
        // merged into the next test's packages.
        for (const std::string &dir : {CONFDIR, SAVEDIR}) {
            std::error_code ec;
            if (fs::exists(dir, ec))
                for (const auto &entry : fs::directory_iterator(dir))
                    fs::remove_all(entry.path(), ec);
        }
        ctx = uci_alloc_context();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { uci_free_context(ctx); }

    static void write_config(const std::string &name, const std::string &text) {
        fwconf_test::write_file(CONFDIR + "/" + name, text);
    }
    static std::string read_text(const std::string &path) {
        // The marker keeps a file that could not be read apart from an empty one, which gives "".
        return fwconf_test::read_file(path).value_or("<missing>");
    }

    // Loads NAME and expects success.
    uci_package *load(const char *name) {
        uci_package *p = nullptr;
        EXPECT_EQ(uci_load(ctx, name, &p), UCI_OK) << error_text();
        return p;
    }

    std::string error_text(const char *prefix = nullptr) {
        char *text = nullptr;
        uci_get_errorstr(ctx, &text, prefix);
        std::string out = text ? text : "<null>";
        std::free(text);
        return out;
    }

    std::string exported(uci_package *p, bool header = false) {
        char *data = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&data, &size);
        EXPECT_EQ(uci_export(ctx, f, p, header), UCI_OK);
        // The stream sets data and size for good only on close, so both are read after this.
        std::fclose(f);
        std::string out(data, size);
        std::free(data);
        return out;
    }

    // The string value of SECTION.OPTION, or "<none>".
    std::string value(uci_package *p, const char *section, const char *option) {
        uci_section *s = uci_lookup_section(ctx, p, section);
        const char *v = s ? uci_lookup_option_string(ctx, s, option) : nullptr;
        return v ? v : "<none>";
    }

    // Runs an extended lookup of TUPLE and then OP; returns OP's result.
    int apply(const char *tuple, int (*op)(uci_context *, uci_ptr *)) {
        // The lookup cuts the string up in place and leaves ptr pointing into it, so it needs a
        // writable copy that lives until OP returns.
        std::string buf = tuple;
        uci_ptr ptr{};
        int rc = uci_lookup_ptr(ctx, &ptr, buf.data(), true);
        if (rc != UCI_OK)
            return rc;
        return op(ctx, &ptr);
    }

    uci_context *ctx = nullptr;
};

} // namespace uci_test

#endif

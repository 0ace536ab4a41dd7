// Contexts, error texts, calls refused instead of crashing, generated names, lookup helpers.
#include "uci_fixture.h"

#include <cstring>
#include <string>

namespace {

using uci_test::UciTest;

TEST_F(UciTest, NewContext_HasTheDefaults) {
    EXPECT_EQ(ctx->flags, UCI_FLAG_STRICT | UCI_FLAG_SAVED_DELTA);
    EXPECT_STREQ(ctx->confdir, "/etc/config");
    EXPECT_STREQ(ctx->savedir, "/tmp/.uci");
    ASSERT_FALSE(uci_list_empty(&ctx->delta_path));
    EXPECT_STREQ(list_to_element(ctx->delta_path.next)->name, "/tmp/.uci");
    // The list is circular, so arriving back at its head after one step shows that the save
    // directory is the sole entry of the delta path.
    EXPECT_EQ(ctx->delta_path.next->next, &ctx->delta_path);
    EXPECT_TRUE(uci_list_empty(&ctx->root));
}

TEST_F(UciTest, ErrorTexts_NameEveryCode) {
    struct Case {
        int code;
        const char *prefix;
        const char *want;
    };
    // A null prefix leaves out the colon as well, while an empty prefix still prints ": ". The
    // last rows check codes at and beyond both ends of the range: UCI_ERR_LAST, 42 and -1 must
    // fall back to "Unknown error" and not index past the table of texts.
    const Case CASES[] = {
        {UCI_OK, nullptr, "Success"},
        {UCI_ERR_MEM, "p", "p: Out of memory"},
        {UCI_ERR_INVAL, "", ": Invalid argument"},
        {UCI_ERR_NOTFOUND, "p", "p: Entry not found"},
        {UCI_ERR_IO, "p", "p: I/O error"},
        {UCI_ERR_PARSE, "p", "p: Parse error"},
        {UCI_ERR_DUPLICATE, nullptr, "Duplicate entry"},
        {UCI_ERR_UNKNOWN, "p", "p: Unknown error"},
        {UCI_ERR_LAST, "p", "p: Unknown error"},
        {42, "p", "p: Unknown error"},
        {-1, "p", "p: Unknown error"},
    };
    for (const Case &c : CASES) {
        // Setting the code by hand tests the formatting alone. Since no parse has failed in this
        // context, UCI_ERR_PARSE appears here without a reason or position.
        ctx->err = c.code;
        EXPECT_EQ(error_text(c.prefix), c.want);
    }
    char *text = nullptr;
    // Without a context there is no stored code to report, so the text is that of an invalid
    // argument, still with the prefix. The caller owns the returned string and frees it.
    uci_get_errorstr(nullptr, &text, "pre");
    EXPECT_STREQ(text, "pre: Invalid argument");
    std::free(text);
}

// The suffix of a parse error belongs to the call that failed and to its
// context, not to every later message.
TEST_F(UciTest, ParseSuffix_StaysWithItsCallAndContext) {
    write_config("broken", "config a x\nbad\n");
    EXPECT_EQ(uci_load(ctx, "broken", nullptr), UCI_ERR_PARSE);
    EXPECT_EQ(error_text("PFX"), "PFX: Parse error (invalid command) at line 2, byte 0");
    // The second context is created while the first still holds its parse error, so a suffix kept
    // in shared state would show up in this message.
    uci_context *other = uci_alloc_context();
    char *text = nullptr;
    uci_get_errorstr(other, &text, "PFX");
    EXPECT_STREQ(text, "PFX: Success");
    std::free(text);
    uci_free_context(other);
    EXPECT_EQ(uci_load(ctx, "missing", nullptr), UCI_ERR_NOTFOUND);
    EXPECT_EQ(error_text("PFX"), "PFX: Entry not found");
    // This failure has the same code as the broken file but no position. A suffix left over from
    // the first load would reappear here, which the "Entry not found" check above might not
    // reveal.
    std::string tuple = "p.a.b.c";
    uci_ptr ptr{};
    EXPECT_EQ(uci_lookup_ptr(ctx, &ptr, tuple.data(), false), UCI_ERR_PARSE);
    EXPECT_EQ(error_text("PFX"), "PFX: Parse error");
}

// The tuple is split in place; a caller that prints the buffer afterwards
// sees these bytes, so they are libuci's ('0' stands for NUL here).
TEST_F(UciTest, ParsePtr_CutsTheBufferAsLibuciDoes) {
    struct Case {
        const char *tuple;
        int rc;
        const char *bytes;
    };
    // In "p.a.b=x.y" the dots before the '=' and the '=' itself become NUL, but the dot inside the
    // value stays. Without a value, cutting stops after the fourth dot: "p.a.b.c.d.e" keeps ".e"
    // attached to "d". The trailing dot of "p.a.b.c." is cut too, so two zeros end that row, the
    // second being the string's own terminator.
    const Case CASES[] = {
        {"p.a.b=x.y", UCI_OK, "p0a0b0x.y0"},
        {"p.a.b.c", UCI_ERR_PARSE, "p0a0b0c0"},
        {"p.a.b.c.d", UCI_ERR_PARSE, "p0a0b0c0d0"},
        {"p.a.b.c.", UCI_ERR_PARSE, "p0a0b0c00"},
        {"p.a.b.c.d=x", UCI_ERR_PARSE, "p0a0b0c0d0x0"},
        {"p.a.b.c.d.e", UCI_ERR_PARSE, "p0a0b0c0d.e0"},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.tuple);
        std::string buf = c.tuple;
        uci_ptr ptr{};
        EXPECT_EQ(uci_parse_ptr(ctx, &ptr, buf.data()), c.rc);
        // No tuple in the table contains the digit 0, so a '0' in the result can only mean a NUL
        // byte.
        for (char &ch : buf)
            ch = ch ? ch : '0';
        // A std::string does not count its terminator in its contents, so the final "0" is
        // appended to stand for it.
        EXPECT_EQ(buf + "0", c.bytes);
    }
}

TEST_F(UciTest, NullContext_IsRefused) {
    uci_ptr ptr{};
    uci_package *p = nullptr;
    char tuple[] = "p.a";
    // The calls run while the array is initialised, with a null package and a zeroed pointer
    // besides the null context. The tuple is a writable array because parsing takes a non-const
    // buffer.
    const int RESULTS[] = {
        uci_set_confdir(nullptr, "/x"),     uci_set_savedir(nullptr, "/x"),
        uci_add_delta_path(nullptr, "/x"),  uci_load(nullptr, "p", &p),
        uci_unload(nullptr, p),             uci_import(nullptr, stdin, "p", &p, true),
        uci_export(nullptr, stdout, p, false), uci_lookup_ptr(nullptr, &ptr, tuple, true),
        uci_parse_ptr(nullptr, &ptr, tuple), uci_set(nullptr, &ptr),
        uci_delete(nullptr, &ptr),          uci_add_section(nullptr, p, "t", nullptr),
        uci_add_list(nullptr, &ptr),        uci_del_list(nullptr, &ptr),
        uci_rename(nullptr, &ptr),          uci_reorder_section(nullptr, nullptr, 0),
        uci_save(nullptr, p),               uci_commit(nullptr, &p, true),
        uci_revert(nullptr, &ptr),
    };
    for (int rc : RESULTS)
        EXPECT_EQ(rc, UCI_ERR_INVAL);
    // These two return no code, so the test can only show that they come back without crashing.
    uci_free_context(nullptr);
    uci_perror(nullptr, nullptr);
}

// Where libuci crashes, the call is refused.
TEST_F(UciTest, CrashingArguments_AreRefused) {
    write_config("p", "config t a\n\toption o 1\n");
    uci_package *p = load("p");
    uci_section *created = nullptr;
    EXPECT_EQ(uci_load(ctx, nullptr, nullptr), UCI_ERR_INVAL);
    EXPECT_EQ(uci_add_section(ctx, p, nullptr, &created), UCI_ERR_INVAL);
    EXPECT_EQ(uci_add_section(ctx, p, "t", nullptr), UCI_ERR_INVAL);
    EXPECT_EQ(uci_reorder_section(ctx, nullptr, 0), UCI_ERR_INVAL);
    EXPECT_FALSE(uci_validate_text(nullptr));
    EXPECT_EQ(uci_set_confdir(ctx, nullptr), UCI_ERR_INVAL);
    EXPECT_EQ(uci_export(ctx, nullptr, p, false), UCI_ERR_INVAL);
    // The tuple names a section but no option, which leaves a list value nowhere to go.
    EXPECT_EQ(apply("p.a=x", uci_add_list), UCI_ERR_INVAL);

    // A pointer cleared by a failed parse or a malformed extended section.
    for (const char *bad : {"p.a.o.x", "p.@t[1x].o=v", "p.bad-name.o=v"}) {
        // The three tuples fail for different reasons: one part too many, an index that is not a
        // number, and a section name with a hyphen. The same pointer is then handed to each
        // changing call, as a caller that ignored the lookup's result would do.
        SCOPED_TRACE(bad);
        std::string tuple = bad;
        uci_ptr ptr{};
        EXPECT_NE(uci_lookup_ptr(ctx, &ptr, tuple.data(), true), UCI_OK);
        EXPECT_EQ(uci_set(ctx, &ptr), UCI_ERR_INVAL);
        EXPECT_EQ(uci_delete(ctx, &ptr), UCI_ERR_INVAL);
        EXPECT_EQ(uci_add_list(ctx, &ptr), UCI_ERR_INVAL);
        EXPECT_EQ(uci_rename(ctx, &ptr), UCI_ERR_INVAL);
    }
    // The original value shows that none of the refused calls touched the loaded package.
    EXPECT_EQ(value(p, "a", "o"), "1");
}

struct NamesCase {
    const char *file;
    const char *delta;
    const char *want; // every section name, in order
};

TEST_F(UciTest, AnonymousNames_CountSectionsAndHashTheType) {
    // A generated name is "cfg", the section's position in two hex digits, then four digits hashed
    // from the type. Both zones therefore end in dc81 but differ in 02 and 03. Named sections take
    // up a position, so the first wifi-iface is 02, after radio0. A repeated name reopens its
    // section and takes none: with a, b and a again, the section of type u is 03. Names read from
    // a delta are kept as written.
    const NamesCase CASES[] = {
        {"config wifi-device 'radio0'\nconfig wifi-iface\nconfig wifi-iface\n", "",
         "radio0 cfg023579 cfg033579 "},
        {"config defaults\nconfig zone\nconfig zone\nconfig forwarding\nconfig rule\n", "",
         "cfg01e63d cfg02dc81 cfg03dc81 cfg04ad58 cfg0592bd "},
        {"config t 'a'\nconfig t 'b'\nconfig t 'a'\nconfig u\n", "", "a b cfg03b61a "},
        {"config t 'a'\n", "+p.cfg0a1234='anon'\np.newsec='named'\n", "a cfg0a1234 newsec "},
    };
    for (const NamesCase &c : CASES) {
        SCOPED_TRACE(c.file);
        write_config("p", c.file);
        // The delta is written even when empty, so that lines from the previous case are not
        // replayed.
        fwconf_test::write_file("/tmp/.uci/p", c.delta);
        uci_package *p = load("p");
        ASSERT_NE(p, nullptr);
        std::string names;
        uci_element *e;
        uci_foreach_element(&p->sections, e) names += std::string(e->name) + " ";
        EXPECT_EQ(names, c.want);
        uci_unload(ctx, p);
    }
}

TEST_F(UciTest, AddSection_CountsOnAfterDeletes) {
    write_config("p", "config t 'a'\nconfig t 'b'\nconfig u\nconfig u\n");
    fwconf_test::write_file("/tmp/.uci/p", "+p.cfg0a1234='anon'\n");
    uci_package *p = load("p");
    uci_section *s = nullptr;
    ASSERT_EQ(uci_add_section(ctx, p, "newtype", &s), UCI_OK);
    // Four sections come from the file and one from the delta, so the new one is number 06. The 0a
    // in the delta's name does not move the count.
    EXPECT_STREQ(s->e.name, "cfg06d151");
    EXPECT_TRUE(s->anonymous);
    // The leading '+' of the delta line is what marks this section as anonymous.
    EXPECT_TRUE(uci_lookup_section(ctx, p, "cfg0a1234")->anonymous);
    ASSERT_EQ(apply("p.cfg06d151", uci_delete), UCI_OK);
    // The count does not step back after the delete: the next name is 07, with the same d151
    // because the type is the same. Reusing 06 could make a stale reference to the deleted section
    // hit the new one.
    ASSERT_EQ(uci_add_section(ctx, p, "newtype", &s), UCI_OK);
    EXPECT_STREQ(s->e.name, "cfg07d151");
}

TEST_F(UciTest, LookupHelpers_SetTheError) {
    write_config("p", "config t a\n\toption o 1\n\tlist l x\n");
    uci_package *p = load("p");
    EXPECT_EQ(uci_lookup_section(ctx, p, "nope"), nullptr);
    EXPECT_EQ(ctx->err, UCI_ERR_NOTFOUND);
    uci_section *s = uci_lookup_section(ctx, p, "a");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ctx->err, UCI_OK);
    // The option exists but is a list, so there is no string to return, and the error stays
    // UCI_OK. A null result here does not by itself mean "not found"; ctx->err tells the two
    // apart.
    EXPECT_EQ(uci_lookup_option_string(ctx, s, "l"), nullptr);
    EXPECT_EQ(ctx->err, UCI_OK);
    EXPECT_EQ(uci_lookup_option(ctx, s, "nope"), nullptr);
    EXPECT_EQ(ctx->err, UCI_ERR_NOTFOUND);
    EXPECT_EQ(uci_lookup_package(ctx, "p"), p);
    EXPECT_EQ(uci_lookup_package(ctx, "q"), nullptr);
}

// An index outside int range names no section, and a change through it
// changes none. (libuci on a 64-bit target keeps the index's low 32 bits:
// 4294967296 is 0, 4294967295 is -1, and an index beyond a long's range
// picks the last or the first section.)
TEST_F(UciTest, ExtendedLookup_HugeIndexesFindNothing) {
    write_config("p", "config t a\nconfig t b\n");
    uci_package *p = load("p");
    for (const char *t : {"p.@t[99999999999999999999]", "p.@t[-99999999999999999999]",
                          "p.@t[9223372036854775808]", "p.@t[4294967296]", "p.@t[4294967295]",
                          "p.@t[-4294967296]", "p.@t[2147483648]", "p.@t[-2147483649]"}) {
        SCOPED_TRACE(t);
        std::string tuple = t;
        uci_ptr ptr{};
        // Finding no section is not a lookup failure. The call succeeds, and callers must look at
        // ptr.s or the COMPLETE flag to learn that nothing matched.
        EXPECT_EQ(uci_lookup_ptr(ctx, &ptr, tuple.data(), true), UCI_OK);
        EXPECT_EQ(ptr.s, nullptr);
        EXPECT_FALSE(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE);
        EXPECT_EQ(apply((std::string(t) + ".o=1").c_str(), uci_set), UCI_ERR_INVAL);
    }
    // Both sections are checked because a wrapped or clamped index would pick either the first or
    // the last of them.
    EXPECT_EQ(value(p, "a", "o"), "<none>");
    EXPECT_EQ(value(p, "b", "o"), "<none>");
}

TEST_F(UciTest, ValidateText_RefusesControlBytes) {
    struct Case {
        const char *text;
        bool ok;
    };
    // Below 0x20 only tab, carriage return and newline pass. Bytes from 0x7f up are accepted, so
    // the comparison must treat characters as unsigned: as signed values, 0x80 and 0xff would be
    // negative and look like control bytes.
    const Case CASES[] = {{"", true},       {"tab\there", true}, {"cr\rlf\n", true},
                          {"\x7f\x80\xff", true}, {"a\x01", false}, {"\x1f", false},
                          {"\x1b[0m", false}};
    for (const Case &c : CASES)
        EXPECT_EQ(uci_validate_text(c.text), c.ok) << c.text;
}

TEST_F(UciTest, Unload_ReleasesThePackage) {
    write_config("p", "config t a\n");
    uci_package *p = load("p");
    EXPECT_EQ(uci_unload(ctx, nullptr), UCI_ERR_INVAL);
    EXPECT_EQ(uci_unload(ctx, p), UCI_OK);
    // The context must drop its link to the package, not just free it, or the next load or lookup
    // would walk into freed memory. After this the old handle is dead, and loading the same name
    // again starts afresh.
    EXPECT_TRUE(uci_list_empty(&ctx->root));
    EXPECT_NE(load("p"), nullptr);
}

} // namespace

// The file grammar: error reasons and positions, value decoding, non-strict mode, bad input.
#include "uci_fixture.h"

#include <cstring>
#include <string>

namespace {

using uci_test::UciTest;

// One malformed file and the exact message its load must give; the prefix is left out of the rows
// because the test adds it to each.
struct ErrorCase {
    const char *file;
    const char *text; // after "PFX: Parse error "
};

// Each row must fail the load as a whole: the code, the full message and the absence of a
// half-read package p in the context. That last check also matters to the loop, since the next row
// loads under the same name.
TEST_F(UciTest, ParseErrors_ReportReasonLineAndByte) {
    using namespace std::string_literals;
    const ErrorCase CASES[] = {
        {"foo bar\n", "(invalid command) at line 1, byte 0"},
        {"config\n", "(invalid command) at line 1, byte 0"},
        {"config \n", "(insufficient arguments) at line 1, byte 8"},
        {"config", "(config without name) at line 0, byte 0"},
        {"config a b c\n", "(too many arguments) at line 1, byte 13"},
        {"option a b\n", "(option/list command found before the first section) at line 1, byte 0"},
        {"config a\n\toption a-b c\n", "(invalid character in name field) at line 2, byte 12"},
        {"config \"a b\" x\n", "(invalid character in type field) at line 1, byte 13"},
        {"config a 'b\n", "(EOF with unterminated ') at line 1, byte 12"},
        {"config a x\n\toption v1 \"multi\nline\n", "(EOF with unterminated \") at line 3, byte 23"},
        {"config a x\nconfig b x\n",
         "(section of different type overwrites prior section with same name) at line 2, byte 11"},
        {"config a x\n\n\n  bad\n", "(invalid command) at line 4, byte 2"},
        {"config a x\nbad", "(invalid command) at line 1, byte 0"},
        // After a ';' the position is where the separator left off.
        {"config a 'x' ;  bogus\n", "(invalid command) at line 1, byte 14"},
        {"config a x\n\toption v 1 ;\n", "(invalid command) at line 2, byte 13"},
        {"package 'bad name'\n", "(invalid character in name field) at line 1, byte 19"},
        {"config a x\r\n\toption v 1 2\r\n", "(too many arguments) at line 2, byte 14"},
        {"config a x\n\tlist", "(option without name) at line 1, byte 1"},
        // A backslash that ends the input's last line ends the logical line
        // there: the line break goes, and nothing comes in its place.
        {"config \\\n", "(insufficient arguments) at line 1, byte 8"},
        {"config \\\r\n", "(insufficient arguments) at line 1, byte 8"},
        {"p \\\n", "(insufficient arguments) at line 1, byte 3"},
        {"config t x\noption a \"b\\\r\n", "(EOF with unterminated \") at line 2, byte 12"},
        {"config t x\noption a \"b\\\n", "(EOF with unterminated \") at line 2, byte 12"},
    };
    for (const ErrorCase &c : CASES) {
        SCOPED_TRACE(c.file);
        write_config("p", c.file);
        EXPECT_EQ(uci_load(ctx, "p", nullptr), UCI_ERR_PARSE);
        EXPECT_EQ(error_text("PFX"), "PFX: Parse error "s + c.text);
        EXPECT_EQ(uci_lookup_package(ctx, "p"), nullptr);
    }
}

// A fragment of a section's body, the option to look up afterwards and the value it must have.
struct ValueCase {
    const char *line; // inside "config a x\n"
    const char *option;
    const char *want; // "<none>" when no string option exists
};

// Rows with two commands or two physical lines check how the first part affects the second: "x;"
// without a space hides the option after it, while "x ;" and "'x';" do not. An empty or missing
// value creates no string option, and a later option replaces an earlier option or list of the
// same name.
TEST_F(UciTest, ParseValues_DecodeQuotesEscapesAndComments) {
    const ValueCase CASES[] = {
        {"option v \"a\\\"b\"", "v", "a\"b"},
        {"option v 'a\\nb'", "v", "a\\nb"},
        {"option v a\\ b", "v", "a b"},
        {"option v \"con\\\ntinued\"", "v", "continued"},
        {"option v \"con\\\r\ntinued\"", "v", "continued"},
        {"option v con\\\ntinued", "v", "continued"},
        {"option v 'multi\nline'", "v", "multi\nline"},
        {"option v a#b", "v", "a"},
        {"option v \"a#b\" # c", "v", "a#b"},
        {"option v 'ab'\"cd\"ef", "v", "abcdef"},
        {"option v ''", "v", "<none>"},
        {"option v", "v", "<none>"},
        {"option v x; option w y", "w", "<none>"},
        {"option v x ; option w y", "w", "y"},
        {"option v 'x'; option w y", "w", "y"},
        {"o v \\#\\;", "v", "#;"},
        {"option v 'it'\\''s'", "v", "it's"},
        {"option v 1\n\toption v 2", "v", "2"},
        {"list v 1\n\toption v 2", "v", "2"},
        {"option v '\\'", "v", "\\"},
    };
    for (const ValueCase &c : CASES) {
        SCOPED_TRACE(c.line);
        write_config("p", std::string("config a x\n\t") + c.line + "\n");
        uci_package *p = load("p");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(value(p, "x", c.option), c.want);
        // The next row loads p again, so this one has to leave the context first.
        uci_unload(ctx, p);
    }
}

// An empty list item is kept, unlike an empty option value, and a list line that meets an existing
// string option turns it into a list with the old value first.
TEST_F(UciTest, ParseLists_EmptyItemsAndStringToList) {
    write_config("p", "config a x\n\tlist h ''\n\toption s one\n\tlist s two\n");
    uci_package *p = load("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(exported(p), "\nconfig a 'x'\n\tlist h ''\n\tlist s 'one'\n\tlist s 'two'\n\n");
}

// The export writes LF only, so comparing it with LF text shows that no CR stayed in a name or
// value. The last value matters most, as it is unquoted and stands right before CR LF.
TEST_F(UciTest, ParseCrlf_ReadsLikeLf) {
    write_config("p", "config t 'a'\r\n\toption o 'v'\r\n\tlist l x\r\n");
    uci_package *p = load("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(exported(p), "\nconfig t 'a'\n\toption o 'v'\n\tlist l 'x'\n\n");
    uci_unload(ctx, p);
    // A backslash before the last line break, CR LF or LF alike.
    for (const char *file : {"config t x \\\r\n", "config t x \\\n", "config t x\\\r\n"}) {
        SCOPED_TRACE(file);
        write_config("p", file);
        p = load("p");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(exported(p), "\nconfig t 'x'\n\n");
        uci_unload(ctx, p);
    }
}

TEST_F(UciTest, NonStrict_SkipsBadLinesAndKeepsTheRest) {
    // With the strict flag cleared, a bad line no longer makes the load fail.
    ctx->flags = static_cast<uci_flags>(ctx->flags & ~UCI_FLAG_STRICT);
    // The expected export follows from four rules. "foo bar" is dropped; "option after 2 extra"
    // keeps its value and loses the extra word; "config u a" changes the type of section a but
    // keeps its options; the open quote swallows everything to the end of the file, so x is not
    // set and section c never exists.
    write_config("p",
                 "config t a\n\toption ok 1\nfoo bar\n\toption after 2 extra\n"
                 "config u a\nconfig t b\n\toption x 'unterminated\nconfig t c\n");
    uci_package *p = load("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(exported(p), "\nconfig u 'a'\n\toption ok '1'\n\toption after '2'\n\nconfig t 'b'\n\n");
    EXPECT_EQ(error_text(), "Success");
}

TEST_F(UciTest, ParseLongInput_LongLinesAndManySections) {
    std::string big(1 << 20, 'v');
    std::string file = "config t 'a'\n\toption big '" + big + "'\n";
    for (int i = 0; i < 100000; i++)
        file += "config s\n\toption n " + std::to_string(i) + "\n";
    write_config("p", file);
    uci_package *p = load("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(value(p, "a", "big"), big);
    // The digits after cfg are a hexadecimal section count that includes the named section a. Loop
    // index i therefore gets number i + 2: index 0 is 02, and index 99999 is 100001, or 186a1.
    EXPECT_EQ(value(p, "cfg186a1b618", "n"), "99999");
    EXPECT_EQ(value(p, "cfg02b618", "n"), "0");
}

// Names, types and values of every length from 1 to 48 bytes, in many
// packages whose texts and records fill chunk after chunk: each reads back
// intact.
TEST_F(UciTest, ParseTextsOfEveryLength_ReadBackIntact) {
    // A run of one letter, so a byte lost, added or taken from a neighbouring text shows up in the
    // comparison.
    auto text = [](int len, int letter, char base) {
        return std::string(static_cast<size_t>(len), static_cast<char>(base + letter % 26));
    };
    for (int package = 1; package <= 48; package++) {
        std::string file, want;
        // The multipliers 1, 5 and 7 have no factor in common with 48, so any 48 sections in a row
        // give the type, the option name and the value every length from 1 to 48 once, in
        // differing combinations.
        for (int k = 0; k < 400; k++) {
            // No text repeats the one of the section before, so none is shared.
            int len = 1 + (k + package) % 48;
            std::string type = text(1 + (k * 5 + package) % 48, k, 'a');
            std::string section = text(len, k + 1, 'a') + "_" + std::to_string(k);
            std::string option = text(len, k + 2, 'a');
            std::string value = text(1 + (k * 7 + package) % 48, k, 'A');
            // The list needs the suffix _l: under the option's own name it would turn the option
            // into a list.
            file += "config " + type + " " + section + "\n\toption " + option + " '" + value +
                    "'\n\tlist " + option + "_l '" + value + "'\n";
            want += "\nconfig " + type + " '" + section + "'\n\toption " + option + " '" +
                    value + "'\n\tlist " + option + "_l '" + value + "'\n";
        }
        SCOPED_TRACE(testing::Message() << "package name of " << package << " bytes");
        std::string name = text(package, package, 'a');
        write_config(name, file);
        uci_package *p = load(name.c_str());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->e.name, name);
        EXPECT_EQ(exported(p), want + "\n");
        uci_unload(ctx, p);
    }
}

// A repeated name replaces the earlier value, so the parser has to look for each name among those
// already read. Scanning them in turn would take about 1.25 billion comparisons for 50000 options.
// The second o7 checks that an early entry is still found at the end.
TEST_F(UciTest, ParseManyOptions_OneSectionStaysIndexed) {
    std::string file = "config t a\n";
    for (int i = 0; i < 50000; i++)
        file += "\toption o" + std::to_string(i) + " " + std::to_string(i) + "\n";
    file += "\toption o7 again\n";
    write_config("p", file);
    uci_package *p = load("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(value(p, "a", "o49999"), "49999");
    EXPECT_EQ(value(p, "a", "o7"), "again");
}

// A file is read a chunk at a time; whatever construct a chunk boundary
// cuts, loading the file gives what parsing its whole text in memory gives.
TEST_F(UciTest, ParseFile_ChunkBoundaryCutsNothing) {
    using namespace std::string_literals;
    // The s suffix keeps the text after the embedded NUL. The last tail fails to parse, so for it
    // the error messages are compared instead of the exports.
    const std::string TAILS[] = {
        "\toption n 'x\0dropped'\n\toption after 1\n"s,
        "\toption m 'two\nlines'\n\toption b \"back\\\nslash\"\n"s,
        "\tlist l a\n\tlist l 'b'\r\n\toption c con\\\ntinued\n"s,
        "\toption u 'never closed\n"s,
    };
    for (const std::string &tail : TAILS) {
        // The tail starts at offset pad + 2, after the closing quote and line break. As pad grows
        // from 4040 to 4099, offset 4096 moves from byte 54 of the tail, past the end of each,
        // back to before its first byte, so it meets every byte of every tail.
        for (size_t pad = 4040; pad < 4100; pad++) {
            std::string head = "config t a\n\toption pad '";
            std::string file = head + std::string(pad - head.size(), 'p') + "'\n" + tail;
            SCOPED_TRACE(testing::Message() << "pad " << pad << ", tail " << tail);
            write_config("p", file);
            uci_package *loaded = nullptr;
            int load_rc = uci_load(ctx, "p", &loaded);
            // The result is taken and the package unloaded before the import, which uses the same
            // context: it would replace the error text, and a package p still loaded would make it
            // fail as a duplicate.
            std::string load_out = loaded ? exported(loaded) : error_text();
            if (loaded)
                uci_unload(ctx, loaded);

            FILE *in = fmemopen(file.data(), file.size(), "r");
            uci_package *imported = nullptr;
            int import_rc = uci_import(ctx, in, "p", &imported, true);
            std::fclose(in);
            std::string import_out = imported ? exported(imported) : error_text();
            if (imported)
                uci_unload(ctx, imported);
            EXPECT_EQ(load_rc, import_rc);
            EXPECT_EQ(load_out, import_out);
        }
    }
}

// Junk made of the grammar's own characters never crashes the parser and
// only ever fails as a parse error.
TEST_F(UciTest, ParseJunk_FailsCleanly) {
    static const char ALPHABET[] = "configptlsa _-'\"\\;#\t\n\r.@[]=x1\x80\xff";
    // The fixed seed makes every run try the same inputs, so a failing one can be repeated.
    uint32_t seed = 12345;
    for (int round = 0; round < 3000; round++) {
        // Odd rounds open a section first, so that option and list lines get past the check for a
        // preceding section.
        std::string file = round % 2 ? "config t a\n" : "";
        size_t n = 1 + round % 97;
        for (size_t i = 0; i < n; i++) {
            seed = seed * 1103515245u + 12345u;
            // The high bits are used because the low bits of such a generator repeat after few
            // steps. The - 1 leaves out the terminating NUL.
            file += ALPHABET[(seed >> 16) % (sizeof ALPHABET - 1)];
        }
        write_config("junk", file);
        // Every third round is not strict. Since 2, 3 and 97 share no factor, each mix of opening,
        // mode and length comes up within 582 rounds.
        ctx->flags = static_cast<uci_flags>(round % 3 ? (ctx->flags | UCI_FLAG_STRICT)
                                                      : (ctx->flags & ~UCI_FLAG_STRICT));
        uci_package *p = nullptr;
        int rc = uci_load(ctx, "junk", &p);
        ASSERT_TRUE(rc == UCI_OK || rc == UCI_ERR_PARSE) << rc << " for " << file;
        if (p) {
            // The text is not compared; the call only has to get through whatever the junk
            // produced.
            exported(p);
            uci_unload(ctx, p);
        }
    }
}

// A NUL byte ends the text of its physical line: the rest of that line goes,
// its command ends there and the next line is a line of its own, counted
// as one. Inside quotes the value goes on in the next line, without a line
// break. (libuci joins the next line to the text before the NUL, outside
// quotes too, and counts the two as one line.)
TEST_F(UciTest, ParseNulBytes_EndTheirPhysicalLine) {
    using namespace std::string_literals;
    struct Case {
        std::string file;
        const char *section, *option, *want;
    };
    // In the fifth row the NUL comes first, so its whole line vanishes and y is never set. In the
    // last row the closing quote after b is dropped with the rest of its line, so the value runs
    // on to the quote after "y 2".
    const Case CASES[] = {
        {"config t a\n\toption x a\0b\n\toption y 2\n"s, "a", "x", "a"},
        {"config t a\n\toption x a\0b\n\toption y 2\n"s, "a", "y", "2"},
        {"config t a\0\nconfig t b\n\toption y 2\n"s, "b", "y", "2"},
        {"config t a\n\t# c\0x\n\toption y 2\n"s, "a", "y", "2"},
        {"config t a\n\0\toption y 2\n\toption z 3\n"s, "a", "y", "<none>"},
        {"config t a\n\toption x 'a\0b'\n\toption y 2'\n"s, "a", "x", "a\toption y 2"},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(testing::Message() << c.section << "." << c.option);
        write_config("p", c.file);
        uci_package *p = load("p");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(value(p, c.section, c.option), c.want);
        uci_unload(ctx, p);
    }
    // Lines after a NUL keep their numbers.
    write_config("p", "config t a\n\t# c\0\n\toption y 2\nbad\n"s);
    EXPECT_EQ(uci_load(ctx, "p", nullptr), UCI_ERR_PARSE);
    EXPECT_EQ(error_text("PFX"), "PFX: Parse error (invalid command) at line 4, byte 0");
}

// The names are those of all packages in the context after the call, each followed by a space, so
// they include packages from earlier imports in the same test.
struct ImportResult {
    int rc;
    std::string names;
};

class Import : public UciTest {
protected:
    ImportResult import(const std::string &text, const char *name, bool single) {
        // The stream is opened for reading only, so the cast does not lead to a write into the
        // constant text. fmemopen may refuse a size of zero, hence /dev/null for empty text.
        FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        if (text.empty())
            in = std::fopen("/dev/null", "r");
        uci_package *p = nullptr;
        ImportResult r{uci_import(ctx, in, name, &p, single), ""};
        std::fclose(in);
        uci_element *e;
        uci_foreach_element(&ctx->root, e) r.names += std::string(e->name) + " ";
        if (r.rc == UCI_OK)
            EXPECT_NE(p, nullptr);
        return r;
    }
};

// With no name passed, the package lines in the stream supply the names. Such packages come from
// no file, so they have neither a path nor a delta.
TEST_F(Import, MultiPackageStream_MakesOnePackagePerLine) {
    ImportResult r = import("package a\nconfig t x\npackage b\nconfig t y\n", nullptr, false);
    EXPECT_EQ(r.rc, UCI_OK);
    EXPECT_EQ(r.names, "a b ");
    uci_package *b = uci_lookup_package(ctx, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->path, nullptr);
    EXPECT_FALSE(b->has_delta);
}

// The calls share one context and depend on their order: the first leaves package a behind
// although its second "package a" fails, which makes the empty import of a a duplicate. In the
// third, b is finished once "package c" is read, and only c is lost to the bad line.
TEST_F(Import, Failures_KeepFinishedPackages) {
    EXPECT_EQ(import("package a\nconfig t x\npackage a\n", nullptr, false).rc, UCI_ERR_DUPLICATE);
    EXPECT_EQ(import("", "a", false).rc, UCI_ERR_DUPLICATE);
    ImportResult r = import("package b\nconfig t x\npackage c\nbogus\n", nullptr, false);
    EXPECT_EQ(r.rc, UCI_ERR_PARSE);
    EXPECT_EQ(r.names, "a b ");
    EXPECT_EQ(import("config t x\n", nullptr, false).rc, UCI_ERR_PARSE);
    EXPECT_EQ(error_text(),
              "Parse error (attempting to import a file without a package name) at line 1, byte 0");
    // A bad name given as the argument is an invalid argument, not a parse error, even with
    // nothing to parse.
    EXPECT_EQ(import("", "bad name", true).rc, UCI_ERR_INVAL);
}

TEST_F(Import, EmptyStreamWithName_GivesEmptyPackage) {
    ImportResult r = import("", "empty", true);
    EXPECT_EQ(r.rc, UCI_OK);
    EXPECT_EQ(r.names, "empty ");
    // With no sections, only the line break that ends every export is left.
    EXPECT_EQ(exported(uci_lookup_package(ctx, "empty")), "\n");
}

} // namespace

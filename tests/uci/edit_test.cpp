// Changes through tuples: pointers reused after a delete or rename, list-index deletes,
// section types that would not read back.
#include "uci_fixture.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// While set, calloc fails. The library makes tree elements with calloc and
// deltas with malloc, so a change can run out of memory after its delta
// could be made.
bool g_fail_calloc = false;

// Called through a volatile pointer: the compiler would turn malloc and a
// zeroing memset back into a call of calloc, the function below.
void *(*volatile g_memset)(void *, int, size_t) = std::memset;

} // namespace

// Replaces the C library's calloc for the whole test program, the library
// under test included.
extern "C" void *calloc(size_t count, size_t size) {
    if (g_fail_calloc || (size != 0 && count > SIZE_MAX / size)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = std::malloc(count * size);
    if (p)
        g_memset(p, 0, count * size);
    return p;
}

namespace {

using uci_test::SAVEDIR;
using uci_test::UciTest;

constexpr auto COMPLETE = uci_ptr::UCI_LOOKUP_COMPLETE;

// Reads every text the pointer holds, so that a dangling one is a
// sanitizer report and not a silent pass.
std::string texts(const uci_ptr &ptr) {
    std::string out;
    for (const char *t : {ptr.package, ptr.section, ptr.option, ptr.value})
        out += std::string(t ? t : "<null>") + "|";
    return out;
}

// A pointer filled with elements only, as a caller walking the tree makes it.
uci_ptr element_ptr(uci_context *ctx, uci_package *p, const char *section, const char *option) {
    uci_ptr ptr{};
    ptr.p = p;
    ptr.s = uci_lookup_section(ctx, p, section);
    ptr.o = option ? uci_lookup_option(ctx, ptr.s, option) : nullptr;
    return ptr;
}

struct ReuseCase {
    const char *name;
    const char *tuple;   // looked up; nullptr: the pointer holds elements only
    const char *section; // for an element pointer
    const char *option;  // for an element pointer; may be null
    const char *first_value; // nullptr: uci_delete; "": uci_set acting as a delete
    const char *want_texts;  // the pointer's texts after the first call
    bool last_is_package;    // else the section (an element pointer is looked up no further)
    const char *set_value;   // then uci_set with this value
    int want_set;
    const char *want_export;
};

TEST_F(UciTest, ReusedPointer_AfterDelete_HoldsNoFreedText) {
    const ReuseCase CASES[] = {
        {"element pointer, option deleted", nullptr, "a", "o", nullptr, "p|a|<null>|<null>|",
         true, "2", UCI_OK, "\nconfig 2 'a'\n\n"},
        {"element pointer, option set empty", nullptr, "a", "o", "", "p|a|<null>||", true, "2",
         UCI_OK, "\nconfig 2 'a'\n\n"},
        {"element pointer, section deleted", nullptr, "a", nullptr, nullptr,
         "p|<null>|<null>|<null>|", true, "t", UCI_ERR_INVAL, "\n"},
        {"extended lookup, section deleted", "p.@t[0]", nullptr, nullptr, nullptr,
         "p|<null>|<null>|<null>|", true, "t", UCI_ERR_INVAL, "\n"},
        {"extended lookup, option deleted", "p.@t[0].o", nullptr, nullptr, nullptr,
         "p|a|o|<null>|", false, "3", UCI_OK, "\nconfig t 'a'\n\toption o '3'\n\n"},
        // The caller's own buffer keeps its texts, and they name the section again.
        {"named lookup, section deleted", "p.a", nullptr, nullptr, nullptr, "p|a|<null>|<null>|",
         true, "u", UCI_OK, "\nconfig u 'a'\n\n"},
    };
    for (const ReuseCase &c : CASES) {
        SCOPED_TRACE(c.name);
        write_config("p", "config t 'a'\n\toption o '1'\n");
        uci_package *p = load("p");
        ASSERT_NE(p, nullptr);
        std::string buf = c.tuple ? c.tuple : "";
        uci_ptr ptr{};
        if (c.tuple)
            ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, buf.data(), true), UCI_OK);
        else
            ptr = element_ptr(ctx, p, c.section, c.option);
        uci_element *section = &ptr.s->e;
        ptr.value = c.first_value;
        ASSERT_EQ(c.first_value ? uci_set(ctx, &ptr) : uci_delete(ctx, &ptr), UCI_OK);
        EXPECT_EQ(texts(ptr), c.want_texts);
        EXPECT_EQ(ptr.last, c.last_is_package ? &p->e : section);

        // The deleted element is gone for good: a second delete finds nothing.
        std::string before = exported(p);
        ptr.value = nullptr;
        EXPECT_EQ(uci_delete(ctx, &ptr), UCI_ERR_NOTFOUND);
        EXPECT_EQ(exported(p), before);

        ptr.value = c.set_value;
        EXPECT_EQ(uci_set(ctx, &ptr), c.want_set);
        EXPECT_EQ(exported(p), c.want_export);
        uci_unload(ctx, p);
    }
}

// A second rename frees the name the first one made; a pointer whose text
// came from that name must not keep it.
TEST_F(UciTest, ReusedPointer_AfterSecondRename_HoldsNoFreedText) {
    write_config("p", "config t\n\toption o '1'\n");
    uci_package *p = load("p");
    ASSERT_NE(p, nullptr);

    std::string first = "p.@t[0]=x";
    uci_ptr ptr{};
    ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, first.data(), true), UCI_OK);
    std::string generated = ptr.section;
    ASSERT_EQ(uci_rename(ctx, &ptr), UCI_OK);

    // The section's text now is the name the first rename made.
    std::string second = "p.@t[0]=y";
    ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, second.data(), true), UCI_OK);
    ASSERT_STREQ(ptr.section, "x");
    ASSERT_EQ(uci_rename(ctx, &ptr), UCI_OK);
    EXPECT_EQ(texts(ptr), "p|<null>|<null>|y|");

    // An element pointer takes the option's text from the renamed option.
    uci_ptr opt = element_ptr(ctx, p, "y", "o");
    opt.value = "k";
    ASSERT_EQ(uci_rename(ctx, &opt), UCI_OK);
    opt = element_ptr(ctx, p, "y", "k");
    opt.value = "m";
    ASSERT_EQ(uci_rename(ctx, &opt), UCI_OK);
    EXPECT_EQ(texts(opt), "p|y|<null>|m|");
    opt.value = "n";
    ASSERT_EQ(uci_rename(ctx, &opt), UCI_OK);
    EXPECT_EQ(texts(opt), "p|y|<null>|n|");

    // The same pointers go on working, and the deltas name each step.
    ptr.value = "z";
    ASSERT_EQ(uci_rename(ctx, &ptr), UCI_OK);
    EXPECT_EQ(exported(p), "\nconfig t 'z'\n\toption n '1'\n\n");
    ASSERT_EQ(uci_save(ctx, p), UCI_OK);
    EXPECT_EQ(read_text(SAVEDIR + "/p"), "@p." + generated +
                                             "='x'\n@p.x='y'\n@p.y.o='k'\n@p.y.k='m'\n"
                                             "@p.y.m='n'\n@p.y='z'\n");
}

// A list index is read like "%d", but a number beyond int deletes nothing
// instead of whatever the C library would wrap it to.
TEST_F(UciTest, DeleteListIndex_OutOfIntRangeDeletesNothing) {
    struct Case {
        const char *index;
        int want;
        const char *want_items; // nullptr: unchanged
    };
    constexpr Case CASES[] = {
        {"2147483648", UCI_OK, nullptr},
        {"4294967296", UCI_OK, nullptr},
        {"4294967297", UCI_OK, nullptr},
        {"-4294967296", UCI_OK, nullptr},
        {"99999999999999999999999", UCI_OK, nullptr},
        {"2147483647", UCI_OK, nullptr},
        {"-1", UCI_OK, nullptr},
        {"junk", 1, nullptr},
        {" 2junk", UCI_OK, "\tlist l 'x'\n\tlist l 'y'\n"},
        {"+1", UCI_OK, "\tlist l 'x'\n\tlist l 'z'\n"},
    };
    const std::string items = "\tlist l 'x'\n\tlist l 'y'\n\tlist l 'z'\n";
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.index);
        std::filesystem::remove(SAVEDIR + "/p");
        write_config("p", "config t 'a'\n" + items);
        uci_package *p = load("p");
        ASSERT_NE(p, nullptr);
        std::string tuple = std::string("p.a.l=") + c.index;
        EXPECT_EQ(apply(tuple.c_str(), uci_delete), c.want);
        std::string want_items = c.want_items ? c.want_items : items;
        EXPECT_EQ(exported(p), "\nconfig t 'a'\n" + want_items + "\n");
        ASSERT_EQ(uci_save(ctx, p), UCI_OK);
        EXPECT_EQ(read_text(SAVEDIR + "/p"),
                  c.want_items ? "-p.a.l='" + std::string(c.index) + "'\n" : "<missing>");
        uci_unload(ctx, p);
    }
}

// A section with many options finds them by name; renames that make two
// options share a name find the first in order, through every change.
TEST_F(UciTest, ManyOptions_FoundByNameThroughChanges) {
    std::string file = "config t a\n";
    for (int i = 0; i < 12; i++)
        file += "\toption o" + std::to_string(i) + " v" + std::to_string(i) + "\n";
    file += "config t small\n\toption x 1\n";
    write_config("p", file);
    uci_package *p = load("p");
    ASSERT_NE(p, nullptr);
    struct Step {
        const char *tuple;
        int (*op)(uci_context *, uci_ptr *);
        const char *option, *want; // a lookup after the step
    };
    const Step STEPS[] = {
        {"p.a.o11=w11", uci_set, "o11", "w11"},
        {"p.a.o3=o10", uci_rename, "o10", "v3"},   // o3 comes before o10
        {"p.a.o10", uci_delete, "o10", "v10"},     // the renamed one went
        {"p.a.o3=back", uci_set, "o3", "back"},    // a new option at the end
        {"p.a.o3=o0", uci_rename, "o0", "v0"},     // o0 is still first
        {"p.a.o0", uci_delete, "o0", "back"},
        {"p.a.o0", uci_delete, "o0", "<none>"},
        {"p.a.n1=1", uci_set, "n1", "1"},
        // A small section that grows past the listed few after loading.
        {"p.small.y1=one", uci_set, "x", "1"},
        {"p.small.y2=2", uci_set, "y2", "2"},
        {"p.small.y3=3", uci_set, "y3", "3"},
        {"p.small.y4=4", uci_set, "y4", "4"},
        {"p.small.y5=5", uci_set, "y5", "5"},
        {"p.small.y6=6", uci_set, "y6", "6"},
        {"p.small.y7=7", uci_set, "y7", "7"},
        {"p.small.y8=8", uci_set, "y8", "8"},
        {"p.small.y9=9", uci_set, "y9", "9"},
        {"p.small.y1=x", uci_rename, "x", "1"},   // the old x is first
        {"p.small.x", uci_delete, "x", "one"},
        {"p.small.x", uci_delete, "x", "<none>"},
    };
    for (const Step &step : STEPS) {
        SCOPED_TRACE(step.tuple);
        ASSERT_EQ(apply(step.tuple, step.op), UCI_OK);
        const char *section = std::strncmp(step.tuple, "p.small", 7) ? "a" : "small";
        EXPECT_EQ(value(p, section, step.option), step.want);
    }
    for (int i = 1; i < 12; i++) {
        std::string name = "o" + std::to_string(i);
        const char *want[] = {"", "v1", "v2", "back", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "w11"};
        if (i != 3 && i != 10)
            EXPECT_EQ(value(p, "a", name.c_str()), want[i]) << name;
    }
    EXPECT_EQ(value(p, "a", "o10"), "v10");
    EXPECT_EQ(value(p, "small", "y1"), "<none>");
    EXPECT_EQ(value(p, "small", "y9"), "9");
    ASSERT_EQ(apply("p.small", uci_delete), UCI_OK);
    ASSERT_EQ(apply("p.a", uci_delete), UCI_OK);
    EXPECT_EQ(exported(p), "\n");
}

// A section that shrinks to the listed few and grows again keeps every
// option findable, and no freed option is left behind where lookups of
// other sections would reach it.
TEST_F(UciTest, ManyOptions_ShrinkAndGrowAgain) {
    std::string file = "config t b\n";
    for (int i = 0; i < 9; i++)
        file += "\toption b" + std::to_string(i) + " v" + std::to_string(i) + "\n";
    file += "config t a\n";
    for (int i = 0; i < 12; i++)
        file += "\toption o" + std::to_string(i) + " w" + std::to_string(i) + "\n";
    write_config("p", file);
    uci_package *p = load("p");
    ASSERT_NE(p, nullptr);
    struct Step {
        const char *tuple;
        int (*op)(uci_context *, uci_ptr *);
        const char *option, *want; // a lookup in b after the step
    };
    const Step STEPS[] = {
        {"p.b.b8", uci_delete, "b8", "<none>"},     // down to eight
        {"p.b.b8=new", uci_set, "b8", "new"},       // nine again
        {"p.b.b9=x", uci_set, "b9", "x"},
        {"p.b.b0", uci_delete, "b9", "x"},
        {"p.b.b1", uci_delete, "b1", "<none>"},    // eight again
        {"p.b.b2=b9", uci_rename, "b9", "v2"},      // before the old b9
        {"p.b.c1=1", uci_set, "b9", "v2"},
        {"p.b.c2=2", uci_set, "c2", "2"},
        {"p.b.b9", uci_delete, "b9", "x"},
        {"p.b.b3=c1", uci_rename, "c1", "v3"},
    };
    for (const Step &step : STEPS) {
        SCOPED_TRACE(step.tuple);
        ASSERT_EQ(apply(step.tuple, step.op), UCI_OK);
        EXPECT_EQ(value(p, "b", step.option), step.want);
    }
    const char *const REST[][2] = {{"b4", "v4"}, {"b5", "v5"}, {"b6", "v6"}, {"b7", "v7"},
                                   {"b8", "new"}, {"b9", "x"},   {"c2", "2"}};
    for (const auto &r : REST)
        EXPECT_EQ(value(p, "b", r[0]), r[1]) << r[0];
    ASSERT_EQ(apply("p.b", uci_delete), UCI_OK);
    for (int i = 0; i < 12; i++) {
        std::string name = "o" + std::to_string(i);
        EXPECT_EQ(value(p, "a", name.c_str()), "w" + std::to_string(i)) << name;
        EXPECT_EQ(value(p, "a", ("b" + std::to_string(i)).c_str()), "<none>");
    }
}

// A change that runs out of memory leaves neither the change nor its delta;
// the changes around it keep their deltas in order.
TEST_F(UciTest, ChangeOutOfMemory_RecordsNoDelta) {
    struct Case {
        const char *name;
        const char *tuple;
        int (*op)(uci_context *, uci_ptr *);
    };
    const Case CASES[] = {
        {"new section", "p.n=t", uci_set},
        {"new option", "p.a.new=1", uci_set},
        {"new list", "p.a.l2=x", uci_add_list},
        {"list item", "p.a.l=z", uci_add_list},
        {"string to list", "p.a.o=z", uci_add_list},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(SAVEDIR + "/p");
        write_config("p", "config t a\n\toption o 1\n\tlist l x\n");
        uci_package *p = load("p");
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(apply("p.a.m=before", uci_set), UCI_OK);

        std::string buf = c.tuple;
        uci_ptr ptr{};
        ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, buf.data(), true), UCI_OK);
        g_fail_calloc = true;
        int rc = c.op(ctx, &ptr);
        g_fail_calloc = false;
        EXPECT_EQ(rc, UCI_ERR_MEM);
        EXPECT_EQ(ctx->err, UCI_ERR_MEM);

        ASSERT_EQ(apply("p.a.m=after", uci_set), UCI_OK);
        EXPECT_EQ(exported(p), "\nconfig t 'a'\n\toption o '1'\n\tlist l 'x'\n"
                               "\toption m 'after'\n\n");
        ASSERT_EQ(uci_save(ctx, p), UCI_OK);
        EXPECT_EQ(read_text(SAVEDIR + "/p"), "p.a.m='before'\np.a.m='after'\n");
        uci_unload(ctx, p);
    }
}

// The writer puts a section type into the file unquoted: these bytes would
// make it unreadable or read back as something else.
TEST_F(UciTest, Set_RefusesSectionTypesThatWouldNotReadBack) {
    const char *const TYPES[] = {"x'y", "x\"y", "x\\y", "x#y", "x;y", "'", ";"};
    for (const char *tuple_of : {"p.new=", "p.a="}) {
        for (const char *type : TYPES) {
            std::string tuple = std::string(tuple_of) + type;
            SCOPED_TRACE(tuple);
            std::filesystem::remove(SAVEDIR + "/p");
            write_config("p", "config t a\n");
            uci_package *p = load("p");
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(apply(tuple.c_str(), uci_set), UCI_ERR_INVAL);
            EXPECT_EQ(ctx->err, UCI_ERR_INVAL);
            EXPECT_EQ(exported(p), "\nconfig t 'a'\n\n");
            ASSERT_EQ(uci_save(ctx, p), UCI_OK);
            EXPECT_EQ(read_text(SAVEDIR + "/p"), "<missing>");
            uci_unload(ctx, p);
        }
    }
}

// A type text made after load belongs to its section alone: deleting one of
// two sections given the same new type leaves the other's type intact.
TEST_F(UciTest, NewTypeOfTwoSections_SurvivesDeletingOne) {
    const char *ROWS[][3] = {
        {"new sections", "p.n1=fresh", "p.n2=fresh"},
        {"retyped sections", "p.a=fresh", "p.b=fresh"},
    };
    for (const auto &row : ROWS) {
        SCOPED_TRACE(row[0]);
        write_config("p", "config t a\nconfig t b\n");
        uci_package *p = load("p");
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(apply(row[1], uci_set), UCI_OK);
        ASSERT_EQ(apply(row[2], uci_set), UCI_OK);
        std::string first(row[1], std::strchr(row[1], '=') - row[1]);
        std::string second(row[2] + 2, std::strchr(row[2], '=') - row[2] - 2);
        ASSERT_EQ(apply(first.c_str(), uci_delete), UCI_OK);
        uci_section *s = uci_lookup_section(ctx, p, second.c_str());
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->type, "fresh");
        // Writing and reading the tree again, so that whatever now lies in
        // freed memory shows.
        ASSERT_EQ(apply("p.later=other", uci_set), UCI_OK);
        EXPECT_STREQ(s->type, "fresh");
        uci_unload(ctx, p);
    }
}

} // namespace

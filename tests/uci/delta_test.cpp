// Delta files: replay of every command, bad lines, the search path, quoting round trips, revert.
#include "uci_fixture.h"

#include <sys/stat.h>

#include <string>

namespace {

using uci_test::CONFDIR;
using uci_test::SAVEDIR;
using uci_test::UciTest;

constexpr const char *BASE = "config t a\n\toption o '1'\n\tlist l x\n\tlist l y\nconfig t b\n";
constexpr const char *BASE_EXPORT =
    "\nconfig t 'a'\n\toption o '1'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\n";

struct ReplayCase {
    const char *delta;
    const char *want; // export after loading; nullptr: unchanged
};

TEST_F(UciTest, DeltaReplay_AppliesGoodLinesAndSkipsBadOnes) {
    const ReplayCase CASES[] = {
        {"p.a.o='2'\n", "\nconfig t 'a'\n\toption o '2'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\n"},
        {"p.a.o='2'#comment\n", "\nconfig t 'a'\n\toption o '2'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\n"},
        // In-place decoding: the ';' after an unquoted word ends the line.
        {"p.a.o=2;junk\n", "\nconfig t 'a'\n\toption o '2'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\n"},
        {"p.a.o='2' \n", nullptr},
        {"p.a.o='2'\r\n", nullptr},
        {"p.a.o='2';junk\n", nullptr},
        {"p.a.o='2' trailing\n", nullptr},
        {"q.a.o='2'\n", nullptr},
        {"p.@t[0].o='2'\n", nullptr},
        {"p.a.o\n", nullptr},
        {"p.nosuch.o='1'\n", nullptr},
        {"p.a.o='unterminated\n", nullptr},
        {"\n   \n\n", nullptr},
        {"-p.a.o\n", "\nconfig t 'a'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\n"},
        {"-p.a.l='1'\n", "\nconfig t 'a'\n\toption o '1'\n\tlist l 'x'\n\nconfig t 'b'\n\n"},
        {"-p.a.l='junk'\n", nullptr},
        {"-p.b\n", "\nconfig t 'a'\n\toption o '1'\n\tlist l 'x'\n\tlist l 'y'\n\n"},
        {"@p.a='c'\n", "\nconfig t 'c'\n\toption o '1'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\n"},
        {"@p.a.o='k'\n", "\nconfig t 'a'\n\toption k '1'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\n"},
        {"@p.a='bad-name'\n", nullptr},
        {"^p.b='0'\n", "\nconfig t 'b'\n\nconfig t 'a'\n\toption o '1'\n\tlist l 'x'\n\tlist l 'y'\n\n"},
        {"^p.b.o='0'\n", nullptr},
        {"|p.a.l='z'\n", "\nconfig t 'a'\n\toption o '1'\n\tlist l 'x'\n\tlist l 'y'\n\tlist l 'z'\n\nconfig t 'b'\n\n"},
        {"|p.a='z'\n", nullptr},
        {"~p.a.l='x'\n", "\nconfig t 'a'\n\toption o '1'\n\tlist l 'y'\n\nconfig t 'b'\n\n"},
        // An option line leaves a named section named.
        {"+p.a.m='v'\n", "\nconfig t 'a'\n\toption o '1'\n\tlist l 'x'\n\tlist l 'y'\n\toption m 'v'\n\nconfig t 'b'\n\n"},
        {"+p.n='u'\n", "\nconfig t 'a'\n\toption o '1'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\nconfig u\n\n"},
        {"p.c='u'\n", "\nconfig t 'a'\n\toption o '1'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\nconfig u 'c'\n\n"},
        {"p.b.m='two\nlines'\n", "\nconfig t 'a'\n\toption o '1'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\toption m 'two\nlines'\n\n"},
        {"p.b.q='it'\\''s'\n", "\nconfig t 'a'\n\toption o '1'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\toption q 'it'\\''s'\n\n"},
        // A type that would not read back from the file is refused.
        {"p.c='u\"v'\n", nullptr},
        {"p.b='u;v'\n", nullptr},
        {"p.b.q='x' \np.b.r='y'\n", "\nconfig t 'a'\n\toption o '1'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\toption r 'y'\n\n"},
        // A backslash before the file's last line break ends the line.
        {"p.a.o='2'\\\r\n", "\nconfig t 'a'\n\toption o '2'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\n"},
        {"p.a.o=2\\\r\n", "\nconfig t 'a'\n\toption o '2'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\n"},
        {"p.a.o='2'\\\n", "\nconfig t 'a'\n\toption o '2'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\n"},
    };
    for (const ReplayCase &c : CASES) {
        SCOPED_TRACE(c.delta);
        write_config("p", BASE);
        fwconf_test::write_file(SAVEDIR + "/p", c.delta);
        uci_package *p = load("p");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(exported(p), c.want ? c.want : BASE_EXPORT);
        uci_unload(ctx, p);
    }
}

TEST_F(UciTest, DeltaPath_OverlaysFirstAndSaveDirLast) {
    ASSERT_EQ(uci_set_savedir(ctx, "/tmp/s2"), UCI_OK);
    ASSERT_EQ(uci_add_delta_path(ctx, "/tmp/ov"), UCI_OK);
    EXPECT_EQ(uci_add_delta_path(ctx, "/tmp/ov"), UCI_ERR_DUPLICATE);
    EXPECT_EQ(uci_add_delta_path(ctx, "/tmp/s2"), UCI_ERR_DUPLICATE);
    ASSERT_EQ(uci_set_savedir(ctx, SAVEDIR.c_str()), UCI_OK);
    std::string order;
    uci_element *e;
    uci_foreach_element(&ctx->delta_path, e) order += std::string(e->name) + " ";
    EXPECT_EQ(order, "/tmp/ov /tmp/s2 /tmp/.uci ");

    write_config("p", BASE);
    fwconf_test::write_file("/tmp/ov/p", "p.a.o='overlay'\np.a.x='1'\n");
    fwconf_test::write_file(SAVEDIR + "/p", "p.a.o='saved'\n");
    uci_package *p = load("p");
    EXPECT_EQ(value(p, "a", "o"), "saved");
    EXPECT_EQ(value(p, "a", "x"), "1");
}

// A caller may take the default save directory's entry off the delta path
// (and put it back before freeing the context): load and the merging commit
// then read only the entries left, and the default directory's lines stay
// where they are, unread and uncommitted.
TEST_F(UciTest, DeltaPath_DefaultEntryTakenOff_ReadsOnlyTheRest) {
    ASSERT_EQ(uci_set_savedir(ctx, "/tmp/private"), UCI_OK);
    uci_element *dflt = nullptr, *e;
    uci_foreach_element(&ctx->delta_path, e) {
        if (std::string(e->name) == SAVEDIR)
            dflt = e;
    }
    ASSERT_NE(dflt, nullptr);
    uci_list *after = dflt->list.prev;
    dflt->list.prev->next = dflt->list.next;
    dflt->list.next->prev = dflt->list.prev;

    write_config("p", "config t a\n");
    const std::string staged = "p.a.other='x'\n";
    fwconf_test::write_file(SAVEDIR + "/p", staged);
    uci_package *p = load("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(value(p, "a", "other"), "<none>");
    ASSERT_EQ(apply("p.a.o=1", uci_set), UCI_OK);
    ASSERT_EQ(uci_save(ctx, p), UCI_OK);
    EXPECT_EQ(read_text("/tmp/private/p"), "p.a.o='1'\n");
    EXPECT_EQ(uci_commit(ctx, &p, false), UCI_OK);
    EXPECT_EQ(read_text(CONFDIR + "/p"), "\nconfig t 'a'\n\toption o '1'\n\n");
    EXPECT_EQ(read_text("/tmp/private/p"), "");
    EXPECT_EQ(read_text(SAVEDIR + "/p"), staged);

    // Back in its place; TearDown frees the context with it.
    dflt->list.prev = after;
    dflt->list.next = after->next;
    after->next->prev = &dflt->list;
    after->next = &dflt->list;
    uci_package *again = nullptr;
    ASSERT_EQ(uci_unload(ctx, p), UCI_OK);
    ASSERT_EQ(uci_load(ctx, "p", &again), UCI_OK);
    EXPECT_EQ(value(again, "a", "other"), "x");
}

// The save directory may stand on the delta path twice, under two
// spellings of one directory: a commit reads its file through either and
// still commits (it does not wait for its own lock).
TEST_F(UciTest, Commit_SaveDirUnderTwoSpellings_Commits) {
    const char *SPELLINGS[] = {"savedir /tmp/.uci/", "delta path /tmp//.uci"};
    for (const char *row : SPELLINGS) {
        SCOPED_TRACE(row);
        uci_context *c = uci_alloc_context();
        ASSERT_NE(c, nullptr);
        if (row[0] == 's')
            ASSERT_EQ(uci_set_savedir(c, "/tmp/.uci/"), UCI_OK);
        else
            ASSERT_EQ(uci_add_delta_path(c, "/tmp//.uci"), UCI_OK);
        write_config("p", "config t a\n");
        fwconf_test::write_file(SAVEDIR + "/p", "p.a.x='old'\n");
        uci_package *p = nullptr;
        ASSERT_EQ(uci_load(c, "p", &p), UCI_OK);
        std::string tuple = "p.a.o=1";
        uci_ptr ptr{};
        ASSERT_EQ(uci_lookup_ptr(c, &ptr, tuple.data(), true), UCI_OK);
        ASSERT_EQ(uci_set(c, &ptr), UCI_OK);
        ASSERT_EQ(uci_save(c, p), UCI_OK);
        EXPECT_EQ(uci_commit(c, &p, false), UCI_OK);
        EXPECT_EQ(read_text(CONFDIR + "/p"), "\nconfig t 'a'\n\toption x 'old'\n\toption o '1'\n\n");
        EXPECT_EQ(read_text(SAVEDIR + "/p"), "");
        uci_free_context(c);
    }
}

// The configuration directory on the delta path: the package file is read
// as a delta file too (none of its lines is one), and a commit does not wait
// for its own lock on that file (libuci's waits for good).
TEST_F(UciTest, Commit_ConfdirOnTheDeltaPath_Commits) {
    ASSERT_EQ(uci_add_delta_path(ctx, CONFDIR.c_str()), UCI_OK);
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "merge");
        write_config("p", "config t a\n");
        uci_package *p = load("p");
        ASSERT_EQ(apply("p.a.o=1", uci_set), UCI_OK);
        ASSERT_EQ(uci_save(ctx, p), UCI_OK);
        EXPECT_EQ(uci_commit(ctx, &p, overwrite), UCI_OK);
        EXPECT_EQ(read_text(CONFDIR + "/p"), "\nconfig t 'a'\n\toption o '1'\n\n");
        EXPECT_EQ(read_text(SAVEDIR + "/p"), "");
        uci_unload(ctx, p);
    }
}

// The configuration directory as the save directory: a save appends its
// lines to the package file, which then no longer parses, as in libuci. A
// revert takes them out again (libuci's fails on the file and keeps them),
// and a commit of unsaved changes appends them and fails with the parse
// error (libuci's waits for its own lock for good).
TEST_F(UciTest, SaveDirIsTheConfdir_RevertRestoresAndCommitFails) {
    ASSERT_EQ(uci_set_savedir(ctx, CONFDIR.c_str()), UCI_OK);
    write_config("p", "config t a\n");
    uci_package *p = load("p");
    ASSERT_EQ(apply("p.a.o=1", uci_set), UCI_OK);
    ASSERT_EQ(uci_save(ctx, p), UCI_OK);
    EXPECT_EQ(read_text(CONFDIR + "/p"), "config t a\np.a.o='1'\n");
    EXPECT_EQ(apply("p", uci_revert), UCI_OK);
    EXPECT_EQ(read_text(CONFDIR + "/p"), "config t a\n");

    p = uci_lookup_package(ctx, "p");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(apply("p.a.o=2", uci_set), UCI_OK);
    EXPECT_EQ(uci_commit(ctx, &p, false), UCI_ERR_PARSE);
    EXPECT_EQ(read_text(CONFDIR + "/p"), "config t a\np.a.o='2'\n");
}

// A revert leaves the caller's pointer on the reloaded package: p, last and
// package name it, and the section and option, freed with the old package,
// are cleared with their names. libuci updates p alone, and leaves s, o,
// last and an extended lookup's section name pointing into the old package.
TEST_F(UciTest, Revert_LeavesThePointerOnTheReloadedPackage) {
    write_config("p", BASE);
    fwconf_test::write_file(SAVEDIR + "/p", "p.a.o='2'\n");
    for (const char *t : {"p.a.o=5", "p.@t[0].o"}) {
        SCOPED_TRACE(t);
        uci_package *old = load("p");
        std::string tuple = t;
        size_t eq = tuple.find('=');
        const char *want_value = eq == std::string::npos ? nullptr : tuple.data() + eq + 1;
        uci_ptr ptr{};
        ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, tuple.data(), true), UCI_OK);
        ASSERT_EQ(ptr.p, old);
        ASSERT_EQ(uci_revert(ctx, &ptr), UCI_OK);
        uci_package *now = uci_lookup_package(ctx, "p");
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(ptr.p, now);
        EXPECT_EQ(ptr.last, &now->e);
        EXPECT_EQ(ptr.package, now->e.name);
        EXPECT_EQ(ptr.s, nullptr);
        EXPECT_EQ(ptr.o, nullptr);
        EXPECT_EQ(ptr.section, nullptr);
        EXPECT_EQ(ptr.option, nullptr);
        EXPECT_EQ(ptr.value, want_value);
        EXPECT_EQ(value(now, "a", "o"), "1");
        uci_unload(ctx, now);
        fwconf_test::write_file(SAVEDIR + "/p", "p.a.o='2'\n");
    }
}

// A CHANGE or ADD line with an empty value deletes what it names, and that
// delete becomes a pending REMOVE: a save writes it behind the lines of the
// file, so the merging commit replays it after them.
TEST_F(UciTest, DeltaReplay_EmptyValueRecordsItsDelete) {
    struct Case {
        const char *delta;
        const char *want_loaded;    // export after loading
        const char *want_saved;     // the delta file after uci_save
        const char *want_committed; // the package file after a merging commit
    };
    const Case CASES[] = {
        {"p.a.o=''\n|p.a.o='y'\n",
         "\nconfig t 'a'\n\tlist l 'x'\n\tlist l 'y'\n\tlist o 'y'\n\nconfig t 'b'\n\n",
         "p.a.o=''\n|p.a.o='y'\n-p.a.o\n",
         "\nconfig t 'a'\n\tlist l 'x'\n\tlist l 'y'\n\nconfig t 'b'\n\n"},
        {"+p.a.l=''\n",
         "\nconfig t 'a'\n\toption o '1'\n\nconfig t 'b'\n\n",
         "+p.a.l=''\n-p.a.l\n",
         "\nconfig t 'a'\n\toption o '1'\n\nconfig t 'b'\n\n"},
        {"p.b=''\np.b='t'\n",
         BASE_EXPORT,
         "p.b=''\np.b='t'\n-p.b\n",
         "\nconfig t 'a'\n\toption o '1'\n\tlist l 'x'\n\tlist l 'y'\n\n"},
        // Nothing to delete: nothing is recorded.
        {"p.a.nosuch=''\n", BASE_EXPORT, "p.a.nosuch=''\n", BASE_EXPORT},
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.delta);
        write_config("p", BASE);
        fwconf_test::write_file(SAVEDIR + "/p", c.delta);
        uci_package *p = load("p");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(exported(p), c.want_loaded);
        ASSERT_EQ(uci_save(ctx, p), UCI_OK);
        EXPECT_EQ(read_text(SAVEDIR + "/p"), c.want_saved);
        ASSERT_EQ(uci_commit(ctx, &p, false), UCI_OK);
        EXPECT_EQ(read_text(CONFDIR + "/p"), c.want_committed);
        uci_unload(ctx, p);
    }
}

// A named section keeps its name in the file when a '+' line sets an option in it.
TEST_F(UciTest, DeltaReplay_AddOptionKeepsTheSectionNamed) {
    write_config("p", "config t a\n");
    fwconf_test::write_file(SAVEDIR + "/p", "+p.a.o='v'\n");
    uci_package *p = load("p");
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(uci_lookup_section(ctx, p, "a")->anonymous);
    ASSERT_EQ(uci_commit(ctx, &p, false), UCI_OK);
    EXPECT_EQ(read_text(CONFDIR + "/p"), "\nconfig t 'a'\n\toption o 'v'\n\n");
}

// Whatever bytes a value holds, saving it and loading it again gives it back.
TEST_F(UciTest, DeltaQuoting_RoundTripsEveryValue) {
    const char *VALUES[] = {"it's",       "''",         "'\\''",      "back\\slash", "end\\",
                            "line1\nline2\n", "\ttab",  "cr\rlf",     "  padded  ", "#hash",
                            "semi;colon", "quote\"s",   "\x7f\x80\xff", "a=b.c",     ""};
    write_config("p", "config t a\n");
    uci_package *p = load("p");
    int i = 0;
    for (const char *v : VALUES) {
        std::string tuple = "p.a.v" + std::to_string(i++) + "=" + v;
        ASSERT_EQ(apply(tuple.c_str(), uci_set), UCI_OK) << v;
    }
    ASSERT_EQ(uci_save(ctx, p), UCI_OK);
    uci_context *fresh = uci_alloc_context();
    uci_package *q = nullptr;
    ASSERT_EQ(uci_load(fresh, "p", &q), UCI_OK);
    uci_section *s = uci_lookup_section(fresh, q, "a");
    i = 0;
    for (const char *v : VALUES) {
        std::string name = "v" + std::to_string(i++);
        const char *got = uci_lookup_option_string(fresh, s, name.c_str());
        if (*v)
            EXPECT_STREQ(got, v);
        else
            EXPECT_EQ(got, nullptr); // an empty value sets nothing
    }
    uci_free_context(fresh);
}

TEST_F(UciTest, MergeImport_RecordsDeltas) {
    write_config("p", "config t a\n");
    uci_package *p = load("p");
    std::string text = "config t a\n\toption o 1\nconfig u\n\tlist l x\n";
    FILE *in = fmemopen(text.data(), text.size(), "r");
    ASSERT_EQ(uci_import(ctx, in, nullptr, &p, true), UCI_OK);
    std::fclose(in);
    ASSERT_EQ(uci_save(ctx, p), UCI_OK);
    EXPECT_EQ(read_text(SAVEDIR + "/p"), "p.a.o='1'\n+p.cfg02b61a='u'\n|p.cfg02b61a.l='x'\n");
}

TEST_F(UciTest, Revert_DropsTheSectionsLinesAndReloads) {
    write_config("p", BASE);
    fwconf_test::write_file(SAVEDIR + "/p", "p.b.x='saved'\np.a.o='multi\nline'\n");
    load("p");
    ASSERT_EQ(apply("p.a.o=2", uci_set), UCI_OK);
    ASSERT_EQ(apply("p.b.y=3", uci_set), UCI_OK);
    std::string tuple = "p.a";
    uci_ptr ptr{};
    ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, tuple.data(), false), UCI_OK);
    ASSERT_EQ(uci_revert(ctx, &ptr), UCI_OK);
    EXPECT_EQ(read_text(SAVEDIR + "/p"), "p.b.x='saved'\np.b.y='3'\n");
    ASSERT_NE(ptr.p, nullptr);
    EXPECT_EQ(value(ptr.p, "a", "o"), "1");
    EXPECT_EQ(value(ptr.p, "b", "y"), "3");

    write_config("q", "config t a\n");
    load("/etc/config/q");
    std::string q = "q.a";
    uci_ptr qp{};
    ASSERT_EQ(uci_lookup_ptr(ctx, &qp, q.data(), false), UCI_OK);
    EXPECT_EQ(uci_revert(ctx, &qp), UCI_ERR_INVAL); // loaded by path: no deltas
}

// A save makes its directory with the mode of the config directory and the
// delta file with that of the package's config file, 0700 and 0600 when
// those are missing.
TEST_F(UciTest, Save_NewFilesTakeTheModesOfTheirCounterparts) {
    struct Case {
        const char *confdir; // where the modes come from
        const char *savedir; // made by the save
        mode_t want_dir, want_file;
    };
    constexpr Case CASES[] = {
        {"/etc/config", "/tmp/save-modes", 0750, 0640},
        {"/tmp/no-such-confdir", "/tmp/save-fallback", 0700, 0600},
    };
    struct stat confdir;
    ASSERT_EQ(::stat("/etc/config", &confdir), 0);
    struct Restore {
        mode_t umask_was, confdir_mode;
        ~Restore() {
            ::umask(umask_was);
            ::chmod("/etc/config", confdir_mode);
        }
    } restore{::umask(0), confdir.st_mode & 07777};
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.confdir);
        write_config("p", "config t a\n");
        ::chmod("/etc/config", 0750);
        ::chmod("/etc/config/p", 0640);
        uci_package *p = load("p");
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(apply("p.a.o=1", uci_set), UCI_OK);
        ASSERT_EQ(uci_set_confdir(ctx, c.confdir), UCI_OK);
        ASSERT_EQ(uci_set_savedir(ctx, c.savedir), UCI_OK);
        EXPECT_EQ(uci_save(ctx, p), UCI_OK);
        struct stat st;
        ASSERT_EQ(::stat(c.savedir, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want_dir);
        ASSERT_EQ(::stat((std::string(c.savedir) + "/p").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want_file);
        // A fresh context: the save directory stays on the delta path.
        uci_free_context(ctx);
        ctx = uci_alloc_context();
        ASSERT_NE(ctx, nullptr);
    }
}

} // namespace

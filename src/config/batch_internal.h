// What a batch of one package is, shared by the single-package batches and
// the transactions over several packages: its rules, its checks, and its
// changes applied to a package in memory.
#ifndef FWCONF_CONFIG_BATCH_INTERNAL_H
#define FWCONF_CONFIG_BATCH_INTERNAL_H

#include <fwconf.h>

#include <uci.h>

#include "config/read_snapshot.h"
#include "fwconf_owner.h"

#include <cstddef>

namespace fwconf {

// The actions a family's batch takes, as a mask of 1 << action.
constexpr unsigned bit(int action) { return 1u << action; }
constexpr unsigned EXPECTS = bit(FWCONF_CHANGE_EXPECT) | bit(FWCONF_CHANGE_EXPECT_RADIO) |
                             bit(FWCONF_CHANGE_EXPECT_IFACE);
constexpr unsigned ALL_ACTIONS =
    bit(FWCONF_CHANGE_SET) | bit(FWCONF_CHANGE_DELETE) | bit(FWCONF_CHANGE_SECTION) |
    bit(FWCONF_CHANGE_RADIO) | bit(FWCONF_CHANGE_IFACE) | bit(FWCONF_CHANGE_SECTION_DELETE) |
    bit(FWCONF_CHANGE_LIST_ADD) | bit(FWCONF_CHANGE_LIST_DELETE) | bit(FWCONF_CHANGE_ADD) |
    bit(FWCONF_CHANGE_SET_SINGLE) | bit(FWCONF_CHANGE_RADIO_SINGLE) |
    bit(FWCONF_CHANGE_IFACE_SINGLE) | EXPECTS;
constexpr int MAX_ACTION = FWCONF_CHANGE_IFACE_SINGLE;

// Which package a batch changes and by which rules.
struct Target {
    const char *op;      // the export's name, for the log; null: nothing logged
    const char *confdir; // null: libuci's default directory
    const char *package;
    unsigned actions;    // the actions taken
    bool existing_sections; // a set's section must exist (a name or "@type[index]")
};

// Where the last FWCONF_CHANGE_ADD of a batch put its section, as the
// batch left it: its type and its index among the sections of that type.
struct Added {
    const char *type = nullptr;
    int position = -1;
};

// Another program's trusted staged changes of a batch's package, read under
// the batch's locks (before the libuci mutex is taken: the staging file's
// lock may be waited for) when the batch has an expect.
class StagedChanges {
public:
    StagedChanges(const char *savedir, const char *package, long long deadline)
        : savedir_(savedir), package_(package), deadline_(deadline) {}

    void load() {
        Staged staged;
        size_ = 0;
        bytes_ = staged_copy(savedir_, package_, deadline_, &size_, &staged);
    }

    // Whether a line staged for PACKAGE covers what an expect reads: a
    // line of SECTION (null: the expect found none) itself, or of its
    // OPTION; with ANY_SECTION, a line of any section itself (a section
    // staged, removed, renamed or moved changes which one an index or a
    // key finds); with KEY_OPTION, that option of any section. Lines in
    // the extended "@type[index]" form are left out, as a load leaves them.
    bool cover(const char *section, const char *option, bool any_section,
               const char *key_option);

private:
    const char *savedir_;
    const char *package_;
    long long deadline_;
    MallocText bytes_;
    size_t size_ = 0;
};

// The checks of change C that need no package: the action is the family's,
// and every name it uses can stand in a tuple. 0 or EINVAL.
int check_change(const Target &t, const fwconf_change &c);

// Whether any of the COUNT CHANGES is an expect.
bool has_expect(const fwconf_change *changes, size_t count);

// Checks every expect of the batch CHANGES against PKG as loaded, then
// applies its changes to PKG in memory, in order, with the rules of T
// (under the libuci mutex). 0, UNCHANGED when nothing changed, or the errno
// value of the first expect that does not hold (ECANCELED, or EBUSY when
// another program staged a change of what it reads) or of the first change
// refused, with its index in *REFUSED. *ADDED: the last section added.
int apply_batch(const Target &t, uci_context *ctx, uci_package *pkg,
                const fwconf_change *changes, size_t count, StagedChanges &staged,
                size_t *refused, Added *added);

// The action's name, for a log line.
const char *action_name(int action);

} // namespace fwconf

#endif

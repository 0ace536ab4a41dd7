// The intent record of a transaction over several packages of one
// directory: the commit point, and what recovery finishes after a crash.
//
// Names in the directory, beside the packages:
//   .<name>.fwconf-lock        each package's fwconf lock (file_lock.h)
//   .fwconf-intent.lock        the directory's transaction lock, never removed
//   .<name>.fwconf-new.XXXXXX  a package's new file (atomic_replace.h)
//   .fwconf-intent.new         the record while it is written
//   .fwconf-intent             the record in place: its rename is the commit
//                              point. libuci never loads a hidden name.
//
// The record, text: "fwconf-intent 1", the count of packages, one line a
// package: the identity of its old version (device, inode, change time,
// since inode numbers are reused) and of its new file (device, inode,
// size, checksum), the new file's random suffix and the package's name;
// then "sum" and the checksum of every byte before it.
//
// The states of a directory, and what recovery does in each:
//   A. No record: every package is as its last commit left it. New files
//      of a writer that died are removed by the next sweep (step 1 of
//      atomic_replace.h) or by fwconf_recover; an unfinished record
//      (".fwconf-intent.new") with them.
//   B. A record, some packages still their old version, each with its new
//      file: committed. Recovery renames each new file over its package.
//   C. A record, a package that is no longer its old version: renamed
//      already, or replaced by another program after the crash. Recovery
//      leaves it; a new file still there means another program committed
//      first: that is logged and the new file removed.
//   D. A record, every package renamed: recovery only removes the record.
//   E. A record, a package still its old version without its new file
//      (or with one that is not the bytes written): the record reached the
//      disk before that file's name did, which a power cut before the
//      directory's sync allows, and before which no package is renamed.
//      The transaction is undone: every new file removed, logged.
// After B to E the directory is in state A. A record that does not read
// back (its checksum) was never renamed into place by fwconf: it is logged
// and removed, and the packages stay as they are. Reads follow a record
// only in states B to D, as recovery will finish it.
// Recovery holds no lock when it starts: it reads the record, takes its
// packages' locks in the order of their identities and then the
// transaction lock, checks that the record is still the one it read, and
// acts. A live transaction holds all of those from before its record
// exists until after it is removed, so recovery waits for it to finish and
// then finds nothing to do.
#ifndef FWCONF_CONFIG_INTENT_H
#define FWCONF_CONFIG_INTENT_H

#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "config/dir_trust.h"

namespace fwconf {

constexpr char INTENT_NAME[] = ".fwconf-intent";
constexpr char INTENT_NEW[] = ".fwconf-intent.new";
constexpr char INTENT_LOCK[] = ".fwconf-intent.lock";

// Packages in one transaction at most.
constexpr size_t MAX_INTENT_PACKAGES = 64;

// FNV-1a, 64 bits: a torn or stray record, or a new file that is not the
// one written, does not pass for the right one.
constexpr uint64_t CHECKSUM_START = 0xcbf29ce484222325ull;
uint64_t checksum(uint64_t sum, const void *bytes, size_t size);

struct IntentEntry {
    dev_t old_dev;
    ino_t old_ino;
    struct timespec old_ctime;
    dev_t new_dev;
    ino_t new_ino;
    off_t new_size;
    uint64_t new_sum;
    char suffix[8];
    char name[NAME_MAX + 1];
};

struct Intent {
    struct stat st; // of the record file, once read
    size_t count;
    IntentEntry entries[MAX_INTENT_PACKAGES];
};

// The entry of a package whose old version is OLD and whose new file is
// NEW_ST with checksum SUM and random part SUFFIX.
void fill_entry(IntentEntry &e, const char *name, const struct stat &old,
                const struct stat &new_st, uint64_t sum, const char *suffix);

// Whether a record is in DIR.
bool intent_present(const ConfigDir &dir);

// Writes INTENT into DIR and renames it into place (the commit point),
// then syncs the directory. 0, or an errno value; *COMMITTED tells whether
// the rename was done (then the only failure is EINPROGRESS: the
// directory's sync).
int write_intent(const ConfigDir &dir, const Intent &intent, bool *committed);

// Removes the record once every rename is done and synced.
void remove_intent(const ConfigDir &dir);

// Finishes or undoes the transaction whose record is in DIR, if any
// (states B to E), waiting for its locks until DEADLINE. 0 when no record
// is left; else an errno value: ETIMEDOUT (the record stays), EIO (a
// package could not be made what the others are; logged, and the record
// removed).
int recover_intent(const ConfigDir &dir, long long deadline);

// For a read of the package file FILE in the directory CONFDIR: when a
// record there (in states B to D) names FILE's current version as a
// package's old one, the path of its new file into OUT. Reads only.
bool intent_redirect(const char *confdir, const char *file, char (&out)[PATH_MAX]);

} // namespace fwconf

#endif

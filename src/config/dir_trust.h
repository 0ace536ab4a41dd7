// The directory of a configuration file, reached once by path and then held
// open, so that everything after goes through its descriptor.
//
// Protocol:
//   1. The path is walked from "/" (or from the working directory, which is
//      walked from "/" too) one component at a time, each opened relative to
//      the one before without following a symlink; a symlink met on the way,
//      the file's own name among them, is read and its target walked from
//      where the link stands, at most MAX_LINKS of them.
//   2. When CHECKED (root's writes), every directory walked must belong to
//      root or the caller and be writable by neither group nor others; a
//      sticky directory writable by others (such as /tmp) may stand on the
//      way, but only to entries (directories or symlinks) that belong to root
//      or the caller; the file's own directory may not be writable by anyone
//      else at all, sticky or not. Access control lists are not read.
//   3. The file's directory is opened O_RDONLY (flock and fsync work on it)
//      and kept with the file's name in it, which is never a symlink.
// A failure leaves nothing open and nothing changed: the walk only reads.
#ifndef FWCONF_CONFIG_DIR_TRUST_H
#define FWCONF_CONFIG_DIR_TRUST_H

#include <sys/stat.h>

#include <climits>

#include "fwconf_owner.h"

namespace fwconf {

// Symlinks followed at most on the way to one file, as the kernel does.
constexpr int MAX_LINKS = 40;

struct ConfigDir {
    Fd fd;                    // the file's directory, O_RDONLY|O_DIRECTORY
    struct stat st = {};      // of that directory
    char name[NAME_MAX + 1] = {}; // the file's name in it (no symlink; may not exist)
    bool exists = false;          // the file was there, as FILE_ST, when walked
    struct stat file_st = {};
    // The directory that failed the checks, or the place a failure is
    // about, for the log.
    char where[PATH_MAX] = {};
};

// Opens the directory of the file NAME in the directory CONFDIR (NAME
// itself may be a symlink, followed), checked as above when CHECKED. 0, or
// an errno value: EACCES when a directory fails the checks (OUT.where
// names it), ELOOP for too many symlinks, ENOTDIR, ENOENT for a directory
// on the way that is missing, ENAMETOOLONG.
int open_config_dir(const char *confdir, const char *name, bool checked, ConfigDir &out);

// Whether the entry ST may be trusted as root's: it belongs to root or the
// caller.
bool owned_by_us(const struct stat &st);

} // namespace fwconf

#endif

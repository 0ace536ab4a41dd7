/* fwconf: configuration, wireless, board and utility calls for router firmware. */
#ifndef FWCONF_H
#define FWCONF_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "fwconf_version.h" /* FWCONF_VERSION_MAJOR, _MINOR, _PATCH, FWCONF_VERSION */

#if defined(__GNUC__)
#define FWCONF_API __attribute__((visibility("default")))
#else
#define FWCONF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Every function below returns 0 on success and -1 on failure unless its
   comment says otherwise. OUT is left as it was whenever nothing is copied.
   Null text arguments give -1.

   Copying a result: each function that copies a value into OUT comes in two
   forms. The one ending in _n takes the size of OUT in bytes as its last
   argument: a value of N characters fits when N < SIZE; one that does not
   gives -1 with errno ERANGE and OUT untouched (with SIZE 0 nothing fits,
   not even an empty value). It never writes more than SIZE bytes. The form
   without _n copies with no length limit, so its buffer must hold the
   longest value that can occur; it is kept for the callers written against
   it. Both forms give the same results, effects and log lines otherwise.

   errno: every -1 sets errno.
   Reads (the copy-out functions, both forms):
     EINVAL     an argument refused: null, a kind out of range or a kind
                text that names no kind
     ENOENT     no such package, file, section, option, board row, board
                file or interface name, or eth_mac could not be started
     EIO        a file or eth_mac's output could not be read
     ENOMEM     memory ran out while a package was loaded
     ERANGE     only from the _n forms: the value does not fit OUT
   get_confdir_uci_option and its _n form return 0 without copying anything
   when the file loaded but the option is absent.
   MD5File: EINVAL with -1 for a null argument; with 1, the errno of the
   open or read that failed (ENOENT, EACCES, EISDIR, EIO, ...).
   Writes: see below.

   Threads: every call may be made from any number of threads at once, with
   results as if the calls ran one after another. fwconf runs every stretch
   of its libuci calls under one mutex of the process (libuci keeps state
   of the whole process beside its contexts), never while it waits for a
   file lock or syncs a file; the mutex is taken before a fork and let go
   after it in parent and child. A host program's own direct libuci calls
   in the same process do not take that mutex: they must not run while
   another thread is inside fwconf.

   Writes (set_confdir_uci_section, set_confdir_uci_option(_ex),
   del_confdir_uci_option, set_uci_config_option_value(_ex),
   set_uci_wifi_device_config, set_uci_wifi_iface_config, and the batches
   set_confdir_uci_changes, set_uci_config_option_values and
   set_uci_wifi_configs):
   - Each reaches the file's directory once, walking its path one
     component at a time without following a symlink unseen (a symlink,
     the file's own name among them, is followed and its target's way
     walked the same way), and goes on through that directory's descriptor.
     As root, every directory on the way must belong to root or the caller
     and be writable by neither group nor others (a sticky one such as /tmp
     only on the way, never as the file's own directory): else -1, EACCES.
   - Each holds fwconf's lock of the file, an flock on the hidden file
     ".<name>.fwconf-lock" beside it (made once the package exists, never
     removed), from before it reads the package until its new file is in
     place, so concurrent fwconf writers of one file, in any processes,
     families and uids, and through any name of it, lose none of each
     other's changes. A write waits at most 10 seconds for it.
   - Each then takes the package file's own flock, the lock libuci's
     committers take, waiting at most 2 seconds from the call's start, and
     goes on without it after that.
   - Each parses the package file alone (what other programs staged in
     libuci's shared save directory is neither read, written nor removed by
     a write; so a write does not see a section that exists only as a
     staged change), changes it in memory, and writes it whole as a new file
     beside the old one (the old file's owner, group and mode), synced and
     renamed over the name, the directory synced after. The rename is an
     exchange where the file system has one: another program's commit
     renamed in since the read is never overwritten, the write starts over
     on it. A change that
     changes nothing writes nothing.
   Every -1 of a write sets errno:
     EINVAL     an argument refused: null, empty or not a name, a section
                "@type[index]" whose index does not fit an int, a tuple too
                long, a section type that would not read back, a package
                name that is not plain, a network kind not known, a value
                libuci refuses; or a package file that is no regular file;
     ENOENT     no such file, directory, package, section, option or radio
                or interface;
     EACCES     as root, a directory on the way may be written by another
                user; or a directory the caller may not search;
     ETIMEDOUT  another fwconf writer held the file's lock for 10 seconds;
     ENOSPC     no room for the new file (the old file is whole);
     EIO        a file that does not parse;
     EINPROGRESS  the change is in place, but the directory could not be
                synced after the rename: it may not survive a power cut (do
                not retry it as a failure);
     otherwise that of the step that failed: EROFS, EFBIG, ENOMEM, ... */

/* ---- Several changes, one commit -----------------------------------
   A batch applies COUNT changes to one package under one lock, one load
   and one commit, in the order given: a later change sees what the earlier
   ones did (a section created, then its options set). All or nothing: when
   any change is refused, nothing of the batch is written or staged, the
   call returns -1 with errno (the write errno values above) and, when
   FAILED is not null, *FAILED is the index of the change refused; a
   failure that is no one change's (the directory, the locks, the load or
   the write of the file) gives COUNT there. *FAILED is not touched on
   success. A COUNT of 0 returns 0 and reads and writes nothing. A tuple
   (package.section.option=value) may hold up to 511 characters.

   The changes are an array of records, not parallel arrays: each change's
   parts stay together, so a caller's static table reads like the script it
   replaces and cannot get out of step, and the record holds an int and
   pointers only, so its layout is fixed by the platform's C ABI alone. A
   new kind of change is a new ACTION value; the record never grows. */

/* What a change does; the fields it uses are named beside it. */
#define FWCONF_CHANGE_SET 0     /* OPTION of SECTION set to VALUE (an empty
                                   VALUE deletes it, as in libuci) */
#define FWCONF_CHANGE_DELETE 1  /* OPTION of SECTION deleted; VALUE null or "",
                                   or a list index: only that item */
#define FWCONF_CHANGE_SECTION 2 /* section SECTION created with the type VALUE,
                                   or retyped; OPTION not used */
#define FWCONF_CHANGE_RADIO 3   /* OPTION set to VALUE on the first radio whose
                                   "band" is SECTION */
#define FWCONF_CHANGE_IFACE 4   /* OPTION set to VALUE on the board's first
                                   interface for the network kind text SECTION */
#define FWCONF_CHANGE_EXPECT 5  /* writes nothing: holds only when OPTION of
                                   SECTION (a name or "@type[index]") has
                                   exactly VALUE; a null or empty VALUE: the
                                   option or its section is absent */
#define FWCONF_CHANGE_EXPECT_RADIO 10 /* FWCONF_CHANGE_EXPECT on the radio
                                         FWCONF_CHANGE_RADIO of band SECTION
                                         would write */
#define FWCONF_CHANGE_EXPECT_IFACE 11 /* FWCONF_CHANGE_EXPECT on the interface
                                         FWCONF_CHANGE_IFACE of kind text
                                         SECTION would write */
#define FWCONF_CHANGE_SECTION_DELETE 6 /* section SECTION deleted with all its
                                          options; OPTION and VALUE not used */
#define FWCONF_CHANGE_LIST_ADD 7  /* VALUE appended to the list OPTION of
                                     SECTION, made when absent; a string
                                     option becomes a list, its value the
                                     first item (libuci's add_list) */
#define FWCONF_CHANGE_LIST_DELETE 8 /* every item of the list OPTION of
                                       SECTION equal to VALUE removed, the
                                       option with its last item; nothing
                                       changes when none is equal, the
                                       option is absent or a string (even
                                       one equal to VALUE), as libuci's
                                       del_list */
#define FWCONF_CHANGE_ADD 9       /* a new unnamed section of the type VALUE
                                     at the end of the package; SECTION and
                                     OPTION not used. Later changes of the
                                     batch reach it as "@VALUE[-1]" */
#define FWCONF_CHANGE_SET_SINGLE 12 /* as FWCONF_CHANGE_SET, but when OPTION
                                       is a list in the file the batch loaded
                                       the batch is refused (EINVAL), nothing
                                       written */
#define FWCONF_CHANGE_RADIO_SINGLE 13 /* as FWCONF_CHANGE_RADIO, refusing a
                                         list OPTION as FWCONF_CHANGE_SET_SINGLE
                                         does */
#define FWCONF_CHANGE_IFACE_SINGLE 14 /* as FWCONF_CHANGE_IFACE, refusing a
                                         list OPTION likewise */

/* Every batch takes every action above, and SECTION as a name or as
   "@type[index]" (the index counts the sections of that type from 0, or
   from the end when negative, as the package stands after the batch's
   earlier changes). A change to a section that is not there is refused
   with ENOENT (FWCONF_CHANGE_LIST_DELETE too); a set or list change never
   creates a section. The type of FWCONF_CHANGE_SECTION and
   FWCONF_CHANGE_ADD must read back: not empty, no ' " \ # or ;, and for
   FWCONF_CHANGE_ADD no blank either (EINVAL). */

/* Read, compute, write without losing another writer's update: a batch
   that expects the value it read and sets the new one either finds the
   file as read and writes, or changes nothing and fails with ECANCELED,
   and the caller reads again and retries. Every expect of a batch compares
   under the batch's lock against the file as the batch loaded it, before
   any of its changes is applied; it sees no change of its own batch. A
   list option never holds, neither against a value nor against absent;
   an option holding the empty text counts as absent (a set of "" deletes
   it). An expect that does not hold gives ECANCELED. When another program
   staged a change (in libuci's save directory, and trusted as a read
   trusts it) of that option or of its section, or, for "@type[index]",
   a radio or an interface, of any section or of the option that finds the
   radio or interface, a read shows a value the file does not hold: the
   expect then gives EBUSY, whatever the value. When several changes of a
   batch fail, the first in order decides errno and *FAILED. A batch of
   expects alone returns 0 when they all hold, and writes nothing.

   The reads that return what an expect compares, when nothing is staged:
   get_uci_config_option_value_n (its SECTION a name only; an expect takes
   "@type[index]" too), get_confdir_uci_option_n (it cannot tell an absent
   option from an empty one: fwconf_confdir_option_kind can), and
   get_uci_wifi_device_config_n and get_uci_wifi_iface_config_n (and their
   forms for a file by path, get_confdir_uci_wifi_device_config_n and
   get_confdir_uci_wifi_iface_config_n), which walk on to a later radio or
   interface of the band or kind when the first lacks OPTION, where the
   change and its expect stay on the first. */

typedef struct fwconf_change {
    int action; /* FWCONF_CHANGE_... */
    const char *section;
    const char *option;
    const char *value;
} fwconf_change;

/* Example: a network's SSID and key, both or neither.
     static const fwconf_change wifi[] = {
         {FWCONF_CHANGE_IFACE, "2.4G", "ssid", "home"},
         {FWCONF_CHANGE_IFACE, "2.4G", "key", "secret12"},
     };
     size_t failed;
     if (set_uci_wifi_configs(wifi, 2, &failed) != 0)
         ... errno, and wifi[failed] when failed < 2 ...  */

/* ---- Configuration files named by path ------------------------------
   These calls work on the file PATH (its directory becomes libuci's
   configuration directory, its last component the package name). They log
   failures to the system log at LOG_ERR and keep a state of the call in a
   record of the calling thread (init_confdir_uci prepares it). A read applies the changes
   staged in libuci's default save directory, shared with every other libuci
   user, when that directory and its file could not have been planted by
   another user and are not held locked for 2 seconds (else it reads the
   committed file and logs that at LOG_WARNING); a write reads the file
   alone (see Writes). */

/* Prepares the shared state for PATH and returns libuci's result of setting
   the configuration directory (-1 for a null PATH). Called by the
   operations below; a caller rarely needs it on its own. */
FWCONF_API int init_confdir_uci(const char *path);

/* Copies OPTION of the section named SECTION in the file PATH into OUT.
   Returns 0 when the file loaded, whether or not the option was found, and
   -1 when it did not. PACKAGE is accepted and not used. */
FWCONF_API int get_confdir_uci_option(const char *path, const char *package,
                                      const char *section, const char *option, char *out);
FWCONF_API int get_confdir_uci_option_n(const char *path, const char *package,
                                        const char *section, const char *option, char *out,
                                        size_t size);

/* Creates the section NAME of type TYPE in the file PATH, or gives an
   existing section NAME that type. PACKAGE must be the last component of
   PATH. A TYPE holding ' " \ # or ; is refused (logged, errno EINVAL). */
FWCONF_API int set_confdir_uci_section(const char *path, const char *package,
                                       const char *type, const char *name);

/* Sets OPTION of SECTION to VALUE in the file PATH. SECTION may be a name or
   "@type[index]". PACKAGE must be the last component of PATH. The tuple
   package.section.option=value must fit 127 characters. A set of a list
   option replaces the whole list with the one value VALUE: to append an
   item use add_confdir_uci_list (FWCONF_CHANGE_LIST_ADD in a batch), and
   to refuse a list rather than replace it, FWCONF_CHANGE_SET_SINGLE. */
FWCONF_API int set_confdir_uci_option(const char *path, const char *package,
                                      const char *section, const char *option,
                                      const char *value);

/* As set_confdir_uci_option, for tuples of up to 511 characters. */
FWCONF_API int set_confdir_uci_option_ex(const char *path, const char *package,
                                         const char *section, const char *option,
                                         const char *value);

/* The batch of the family: every action, with the rules of the single
   calls (a SECTION may be "@type[index]" where those take it; a set or
   delete of a section that does not exist is refused). A RADIO or IFACE
   change looks for the radios and interfaces of this file. PACKAGE must
   be the last component of PATH. Uses a libuci context of its own, not the
   family's shared state; failures are logged. */
FWCONF_API int set_confdir_uci_changes(const char *path, const char *package,
                                       const fwconf_change *changes, size_t count,
                                       size_t *failed);

/* Deletes OPTION of SECTION in the file PATH. When the option is a list and
   VALUE is a number, only the item at that index is removed. */
FWCONF_API int del_confdir_uci_option(const char *path, const char *package,
                                      const char *section, const char *option,
                                      const char *value);

/* The single changes below are one-change batches of the family
   (set_confdir_uci_changes): the same rules, logs and errno values.
   SECTION may be a name or "@type[index]"; PACKAGE must be the last
   component of PATH. */

/* Appends VALUE to the list OPTION of SECTION (FWCONF_CHANGE_LIST_ADD). */
FWCONF_API int add_confdir_uci_list(const char *path, const char *package, const char *section,
                                    const char *option, const char *value);

/* Removes every item equal to VALUE from the list OPTION of SECTION
   (FWCONF_CHANGE_LIST_DELETE); 0 and nothing written when none is equal. */
FWCONF_API int del_confdir_uci_list(const char *path, const char *package, const char *section,
                                    const char *option, const char *value);

/* Deletes the section SECTION with its options (FWCONF_CHANGE_SECTION_DELETE). */
FWCONF_API int del_confdir_uci_section(const char *path, const char *package,
                                       const char *section);

/* Adds an unnamed section of type TYPE at the end of the file PATH
   (FWCONF_CHANGE_ADD) and copies into OUT the name it has in the file just
   written. A SIZE below FWCONF_SECTION_NAME_SIZE gives -1 with ERANGE and
   nothing is written. The name is libuci's generated name, made from the
   section's place in the file: it holds for this moment only, and another
   write before or after it (a section added or deleted) gives the section
   another one. Within a batch, reach the section as "@TYPE[-1]" instead.
   When the file changes between the write and the read of the name, -1
   with that read's errno, and the section stays added. */
#define FWCONF_SECTION_NAME_SIZE 16
FWCONF_API int add_confdir_uci_section_n(const char *path, const char *package,
                                         const char *type, char *out, size_t size);

/* ---- Packages in libuci's default configuration directory ----------
   CONFIG must be a plain package name (letters, digits, '_' and '-'):
   anything else, a path or a hidden name, gives -1 with errno EINVAL and
   nothing is read. */

/* Copies the string OPTION of the section named SECTION in package CONFIG
   into OUT. Returns -1 when there is no such string option. */
FWCONF_API int get_uci_config_option_value(const char *config, const char *section,
                                           const char *option, char *out);
FWCONF_API int get_uci_config_option_value_n(const char *config, const char *section,
                                             const char *option, char *out, size_t size);

/* Sets OPTION of the existing section SECTION in package CONFIG to VALUE and
   commits the package. Never creates a section. The tuple must fit 127
   characters. A set of a list option replaces the whole list with the one
   value VALUE: to append an item use add_uci_config_list_value
   (FWCONF_CHANGE_LIST_ADD in a batch), and to refuse a list rather than
   replace it, FWCONF_CHANGE_SET_SINGLE. */
FWCONF_API int set_uci_config_option_value(const char *config, const char *section,
                                           const char *option, const char *value);

/* As set_uci_config_option_value, for tuples of up to 511 characters. */
FWCONF_API int set_uci_config_option_value_ex(const char *config, const char *section,
                                              const char *option, const char *value);

/* The batch of the family: every action, on package CONFIG, SECTION a
   name or "@type[index]". A set's section must exist. RADIO and IFACE
   changes look for the radios and interfaces of CONFIG. */
FWCONF_API int set_uci_config_option_values(const char *config, const fwconf_change *changes,
                                            size_t count, size_t *failed);

/* The single changes below are one-change batches of the family
   (set_uci_config_option_values). SECTION is a section's name only, as
   for the family's other calls ("@type[index]": EINVAL). */

/* Appends VALUE to the list OPTION of SECTION (FWCONF_CHANGE_LIST_ADD). */
FWCONF_API int add_uci_config_list_value(const char *config, const char *section,
                                         const char *option, const char *value);

/* Removes every item equal to VALUE from the list OPTION of SECTION
   (FWCONF_CHANGE_LIST_DELETE); 0 and nothing written when none is equal. */
FWCONF_API int del_uci_config_list_value(const char *config, const char *section,
                                         const char *option, const char *value);

/* Deletes the section SECTION with its options (FWCONF_CHANGE_SECTION_DELETE). */
FWCONF_API int del_uci_config_section(const char *config, const char *section);

/* Adds an unnamed section of type TYPE at the end of package CONFIG and
   copies its name into OUT, as add_confdir_uci_section_n does (SIZE at
   least FWCONF_SECTION_NAME_SIZE; the name holds for this moment only). */
FWCONF_API int add_uci_config_section_n(const char *config, const char *type, char *out,
                                        size_t size);

/* ---- One transaction over several packages --------------------------
   A transaction changes several packages of one configuration directory
   as one: either every package's new file replaces its old one, or none
   does, even across a crash or a power cut. Each package's changes are a
   batch of its family (the fwconf_change records, applied in order, a
   later one seeing the earlier ones); radio and interface changes are
   changes of the package "wireless".

   How it goes: every package's fwconf lock is taken, in one order (that of
   the lock files' identities, so that two transactions naming packages in
   opposite orders cannot deadlock), each waited for at most 10 seconds
   from the call's start; every package is parsed and changed in memory and
   every expect checked; every new file is written and synced beside its
   package. Up to there a failure changes nothing. Then the intent record
   ".fwconf-intent" (a hidden name libuci never loads as a package) is
   written, synced and renamed into the directory, which is synced: this
   rename is the commit point. After it every new file is renamed over its
   package, the directory synced, and the record removed.

   A crash after the commit point leaves the record; the next fwconf write
   of any package of the directory (after it takes its own lock, and
   waiting for the record's packages' locks), and fwconf_recover, finish
   the renames. A package that another program replaced after the crash is
   left as that program wrote it (its file is no longer the one the record
   names); when that came before the package's own rename, it is logged. Reads through fwconf before recovery follow
   the record: they read a package of a committed transaction as new.
   Programs that read the files directly may see some packages old and
   some new while the renames run (a few milliseconds), and after a crash
   until recovery (at boot, or the next fwconf write of the directory).

   Every -1 sets errno (the write errno values above) and, when not null,
   *FAILED_PACKAGE to the index of the package that failed and
   *FAILED_CHANGE to the index of its change refused, or that package's
   count for a failure of the package's own (its lock, its file, its new
   file). For a failure of no one package's (the directory, the record)
   *FAILED_PACKAGE is COUNT and *FAILED_CHANGE is 0 before the commit point
   (nothing has changed) and 1 after it (committed): then EIO when a new
   file could not be renamed in now (reads through fwconf see it; recovery
   finishes it), EINPROGRESS when all is in place but the directory could
   not be synced. Also:
     EINVAL     no packages, more than FWCONF_TRANSACTION_MAX of them, a
                name not plain, or two names of one package (a name and a
                symlink to it);
     EXDEV      a package that is a symlink to a file of another directory;
     ETIMEDOUT  a package's lock was not had within 10 seconds.
   A package with a count of 0 is locked and left as it is. */
#define FWCONF_TRANSACTION_MAX 64

typedef struct fwconf_package_changes {
    const char *package;          /* a plain package name of the directory */
    const fwconf_change *changes; /* its batch, applied in order */
    size_t count;
} fwconf_package_changes;

/* A transaction over packages of libuci's default directory, each batch
   with the rules of set_uci_config_option_values. */
FWCONF_API int set_uci_config_transaction(const fwconf_package_changes *packages, size_t count,
                                          size_t *failed_package, size_t *failed_change);

/* A transaction over packages of the directory DIR, each batch with the
   rules of set_confdir_uci_changes. */
FWCONF_API int set_confdir_uci_transaction(const char *dir,
                                           const fwconf_package_changes *packages,
                                           size_t count, size_t *failed_package,
                                           size_t *failed_change);

/* Finishes the transaction a crash left in the directory DIR (null: the
   default directory), or undoes one whose record reached the disk before
   one of its new files' names did (a power cut before the directory's
   sync, when no package was renamed yet), and removes new files nobody
   will rename. 0 when there was none or it is finished; -1 with errno
   otherwise (ETIMEDOUT when its packages stayed locked, EIO when a package
   could not be made what the others are). Boot runs it before services
   start (/usr/libexec/fwconf-recover). */
FWCONF_API int fwconf_recover(const char *dir);

/* ---- Board defaults ---------------------------------------------------- */

/* One row of the built-in table: interface names of boards whose name (the
   first line of /tmp/sysinfo/board_name) begins with board_prefix. A null
   field means the board has no such interface. */
typedef struct board_cfg_entry {
    const char *board_prefix;
    const char *lan_ifname;
    const char *wan_ifname;
    const char *wifi_2g_ifname;
    const char *wifi_5g_ifname;
    const char *guest_ifname;
    const char *sharewifi_ifname;
    const char *wisp_2g_ifname;
    const char *wisp_5g_ifname;
} board_cfg_entry;

/* The table, exactly FWCONF_BOARD_ROWS rows, no terminating row. */
#define FWCONF_BOARD_ROWS 5
FWCONF_API extern const board_cfg_entry CFG_ELEMENTS[FWCONF_BOARD_ROWS];

/* Copies the board's WAN interface name into OUT. */
FWCONF_API int get_default_wan_value_by_board(char *out);
FWCONF_API int get_default_wan_value_by_board_n(char *out, size_t size);

/* Copies the board's wireless interface name for KIND into OUT: 0 the
   2.4 GHz network, 1 the 5 GHz network, 2 the guest network, 3 the shared
   network. Returns -1 when the board or kind has no such name. */
FWCONF_API int get_default_wireless_ifname_value_by_board(int kind, char *out);
FWCONF_API int get_default_wireless_ifname_value_by_board_n(int kind, char *out, size_t size);

/* Copies the board's wireless client (uplink) interface name into OUT:
   KIND 0 for 2.4 GHz, 1 for 5 GHz. Returns -1 when there is none. */
FWCONF_API int get_default_wisp_ifname_value_by_board(int kind, char *out);
FWCONF_API int get_default_wisp_ifname_value_by_board_n(int kind, char *out, size_t size);

/* ---- Radios and interfaces of the package "wireless" ------------------- */

/* Copies OPTION of the first radio ("wifi-device" section) whose "band" is
   BAND and that holds OPTION as a string into OUT. */
FWCONF_API int get_uci_wifi_device_config(const char *band, const char *option, char *out);
FWCONF_API int get_uci_wifi_device_config_n(const char *band, const char *option, char *out,
                                            size_t size);

/* The same read of the radios of the file PATH, whose last component must
   be a plain package name (else -1, EINVAL) and whose directory stands for
   libuci's default one: "DIR/wireless" for the package of another
   configuration directory. Staged changes are applied as a read of the
   path-based calls applies them; nothing is logged. Only the bounded form. */
FWCONF_API int get_confdir_uci_wifi_device_config_n(const char *path, const char *band,
                                                    const char *option, char *out,
                                                    size_t size);

/* Sets OPTION to VALUE on the first radio whose "band" is BAND and commits
   the package. Returns -1 when no radio has that band. */
FWCONF_API int set_uci_wifi_device_config(const char *band, const char *option,
                                          const char *value);

/* Copies OPTION of the board's interface ("wifi-iface" section matched by
   "ifname") for the network KIND_TEXT into OUT. KIND_TEXT begins with
   "2.4G", "5G", "Guest" or "sharewifi" (case-sensitive). */
FWCONF_API int get_uci_wifi_iface_config(const char *kind_text, const char *option, char *out);
FWCONF_API int get_uci_wifi_iface_config_n(const char *kind_text, const char *option,
                                           char *out, size_t size);

/* The same read of the interfaces of the file PATH, as
   get_confdir_uci_wifi_device_config_n reads its radios; the interface is
   still found by the board's name for KIND_TEXT. */
FWCONF_API int get_confdir_uci_wifi_iface_config_n(const char *path, const char *kind_text,
                                                   const char *option, char *out,
                                                   size_t size);

/* Sets OPTION to VALUE on the board's first interface for the network
   KIND_TEXT and commits the package. */
FWCONF_API int set_uci_wifi_iface_config(const char *kind_text, const char *option,
                                         const char *value);

/* The batch of radios and interfaces of the package "wireless":
   FWCONF_CHANGE_RADIO and FWCONF_CHANGE_IFACE changes, found as the two
   calls above find them, and their expects (FWCONF_CHANGE_EXPECT_RADIO,
   FWCONF_CHANGE_EXPECT_IFACE), in any mix (a radio's channel and an
   interface's SSID in one commit). An unknown band or kind is refused (ENOENT for a
   band no radio has, EINVAL for a kind text that names no kind). The
   other actions work on sections of "wireless" as in the other batches. */
FWCONF_API int set_uci_wifi_configs(const fwconf_change *changes, size_t count, size_t *failed);

/* ---- System utilities -------------------------------------------------- */

/* Runs "eth_mac r NAME" (found through PATH, no shell) and copies what it
   prints into OUT, less one final newline. An empty NAME runs "eth_mac r".
   Returns -1, OUT untouched, when the tool cannot be started or its output
   cannot be read. The _n form reads no more of the output than SIZE bytes
   can hold, however much the tool prints. */
FWCONF_API int get_mac_addr(const char *name, char *out);
FWCONF_API int get_mac_addr_n(const char *name, char *out, size_t size);

/* Orders two version texts: negative when A comes before B, 0 when equal,
   positive when after. Digit runs compare as numbers, '~' sorts before
   everything. A null text counts as empty. */
FWCONF_API int verrevcmp(const char *a, const char *b);

/* MD5 (RFC 1321). Note the field order and that MD5Final takes the context
   first and does not clear it. The digest is 16 raw bytes. */
typedef struct MD5Context {
    uint32_t count[2];      /* bits absorbed, low word first */
    uint32_t state[4];
    unsigned char buffer[64];
} MD5Context;

/* 0x80 followed by 63 zero bytes. */
FWCONF_API extern const unsigned char PADDING[64];

FWCONF_API void MD5Init(MD5Context *ctx);
FWCONF_API void MD5Update(MD5Context *ctx, const unsigned char *input, uint32_t length);
FWCONF_API void MD5Final(MD5Context *ctx, unsigned char digest[16]);
FWCONF_API void MD5Transform(uint32_t state[4], const unsigned char block[64]);
/* LENGTH is in bytes and a multiple of 4; words are little-endian. */
FWCONF_API void MD5Encode(unsigned char *output, const uint32_t *input, uint32_t length);
FWCONF_API void MD5Decode(uint32_t *output, const unsigned char *input, uint32_t length);

/* Writes the digest of the file PATH to DIGEST. Returns 0, or 1 with DIGEST
   untouched when the file cannot be opened or read (-1 for a null
   argument). */
FWCONF_API int MD5File(const char *path, unsigned char digest[16]);

/* ---- Looking into packages -------------------------------------------
   For tools that must say why a read found nothing: which section a text
   names, whether an option is a string or a list, and libuci's own words
   for a failure. None of them changes anything or logs. CONFIG is a plain
   package name of the default directory (anything else: -1, EINVAL); the
   _confdir forms take the file PATH as the path-based calls do, and refuse
   a file whose name is no plain package name (EINVAL). SECTION is a
   section's name or "@type[index]", the index counting sections of that
   type from 0, or from the end when negative (-1 the last); an index that
   does not fit an int gives EINVAL. -1 with errno ENOENT when the package,
   the section (or the list item) is not there, EIO when the file cannot be
   read or does not parse (see fwconf_last_error_n), ENOMEM. */

/* Copies the name of the section SECTION into OUT (ERANGE when it does not
   fit): the name itself for a named section, the name libuci gives an
   unnamed one otherwise. The calls that take a section by name accept it. */
FWCONF_API int fwconf_section_name_n(const char *config, const char *section, char *out,
                                     size_t size);
FWCONF_API int fwconf_confdir_section_name_n(const char *path, const char *section, char *out,
                                             size_t size);

/* The kind of OPTION of SECTION: FWCONF_OPTION_ABSENT when the section has
   no such option, FWCONF_OPTION_STRING, or FWCONF_OPTION_LIST; -1 when the
   package or section is not there. When ITEMS is not null it gets the
   number of values (0 for an absent option, 1 for a string). */
#define FWCONF_OPTION_ABSENT 0
#define FWCONF_OPTION_STRING 1
#define FWCONF_OPTION_LIST 2
FWCONF_API int fwconf_option_kind(const char *config, const char *section, const char *option,
                                  size_t *items);
FWCONF_API int fwconf_confdir_option_kind(const char *path, const char *section,
                                          const char *option, size_t *items);

/* Copies item INDEX (from 0) of the list OPTION of SECTION into OUT; -1 with
   ENOENT when the option is no list or has no such item. */
FWCONF_API int fwconf_list_item_n(const char *config, const char *section, const char *option,
                                  size_t index, char *out, size_t size);
FWCONF_API int fwconf_confdir_list_item_n(const char *path, const char *section,
                                          const char *option, size_t index, char *out,
                                          size_t size);

/* Copies the type of the section SECTION into OUT (ERANGE when it does not
   fit). */
FWCONF_API int fwconf_section_type_n(const char *config, const char *section, char *out,
                                     size_t size);
FWCONF_API int fwconf_confdir_section_type_n(const char *path, const char *section, char *out,
                                             size_t size);

/* The text libuci's "show" command prints for the package, with nothing
   staged beyond what a read applies: one line per section
   ("package.section=type") followed by one per option
   ("package.section.option='value'", a list's items each quoted, one space
   between; a ' inside a value written '\''). SECTION null shows the whole
   package, where an unnamed section appears as "@type[index]" unless FLAGS
   holds FWCONF_SHOW_NAMES (then as its generated name); a SECTION (a name
   or "@type[index]") shows that section, and OPTION (null for none) that
   option alone, each under the section's name. -1 with ENOENT when the
   section or option is not there.
   The _n forms copy the text with a NUL into OUT; it fits when its length
   is below SIZE, else -1 with ERANGE, OUT untouched. NEEDED, when not null,
   gets the length plus one (the SIZE that fits) on success and on ERANGE.
   The _file forms write the text to OUT (-1 with the errno of the write
   when it fails, part of it written then). The _confdir forms of show and
   export also take a file whose name libuci lists as a package though it
   is not plain, bytes from '!' to '~' but '.' (such as "x+y"), so that a
   tool shows a directory whole as libuci's own tools do; a hidden name or
   one holding '.' still gives EINVAL. */
#define FWCONF_SHOW_NAMES 1
FWCONF_API int fwconf_show_n(const char *config, const char *section, const char *option,
                             int flags, char *out, size_t size, size_t *needed);
FWCONF_API int fwconf_show_file(const char *config, const char *section, const char *option,
                                int flags, FILE *out);
FWCONF_API int fwconf_confdir_show_n(const char *path, const char *section, const char *option,
                                     int flags, char *out, size_t size, size_t *needed);
FWCONF_API int fwconf_confdir_show_file(const char *path, const char *section,
                                        const char *option, int flags, FILE *out);

/* The text libuci's export writes for the package, as "export" prints it:
   "package NAME", a blank line, then each section and its options in the
   file's own syntax. Buffers, NEEDED, files and the names of the
   _confdir forms as for the show calls. */
FWCONF_API int fwconf_export_n(const char *config, char *out, size_t size, size_t *needed);
FWCONF_API int fwconf_export_file(const char *config, FILE *out);
FWCONF_API int fwconf_confdir_export_n(const char *path, char *out, size_t size,
                                       size_t *needed);
FWCONF_API int fwconf_confdir_export_file(const char *path, FILE *out);

/* Whether the calling thread keeps the detail of failures for
   fwconf_last_error_n: off until KEEP is nonzero; either way, a detail kept
   so far is forgotten. It is off by default because libuci (the real one,
   at least) keeps the line and byte of the last parse error whose text was
   taken and adds them to every later error text of the process, in any
   context: a long-running program that keeps details gets stale positions
   in libuci's later messages (fwconf's log lines among them). */
FWCONF_API void fwconf_keep_last_error(int keep);

/* Takes the detail of the last failure libuci reported to a call of this
   library in the calling thread, while it keeps details: libuci's error
   text, prefixed with the package name, such as "network: Parse error
   (invalid command) at line 3, byte 1". Copies it into OUT and forgets it;
   -1 with ENOENT when there is none (no failure since the detail was last
   taken, one that libuci did not report, or details not kept), ERANGE when
   it does not fit (kept), EINVAL for a null OUT. Only the loads of a package
   note a detail today; each call of this block forgets the detail before it
   starts. */
FWCONF_API int fwconf_last_error_n(char *out, size_t size);

/* ---- Version ----------------------------------------------------------- */

/* The library's version, "MAJOR.MINOR.PATCH": FWCONF_VERSION of the header
   the library was built with, to compare with the one a program was built
   with. */
FWCONF_API const char *fwconf_version(void);

#ifdef __cplusplus
}
#endif

#endif /* FWCONF_H */

// The built-in table of board interface names and the lookups over it.
#include <fwconf.h>

#include "support/copy_out.h"
#include "fwconf_owner.h"
#include "wireless/wireless_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

extern "C" const board_cfg_entry CFG_ELEMENTS[FWCONF_BOARD_ROWS] = {
    {"MT7620", "eth0.1", "eth0.2", "ra0", "rai0", "ra1", "ra2", "apcli0", "apclii0"},
    {"MT7628", "eth0.1", "eth0.2", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"MT7688", "eth0.1", "eth0.2", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"MT7621", "eth0", "eth1", "rax0", "ra0", "rax1", "rax2", "apclix0", "apcli0"},
    {"MT7623", "eth0", "eth1", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace fwconf {

namespace {

using Field = const char *const board_cfg_entry::*;

// Indexed by the wireless interface kind.
constexpr Field WIFI_FIELDS[] = {
    &board_cfg_entry::wifi_2g_ifname,
    &board_cfg_entry::wifi_5g_ifname,
    &board_cfg_entry::guest_ifname,
    &board_cfg_entry::sharewifi_ifname,
};

// Indexed by the client interface kind.
constexpr Field WISP_FIELDS[] = {
    &board_cfg_entry::wisp_2g_ifname,
    &board_cfg_entry::wisp_5g_ifname,
};

void close_file(std::FILE *f) { std::fclose(f); }
using File = FreedBy<std::FILE, close_file>;

} // namespace

// Whether a board file or its directory, as fstat saw it, can only have
// been written by root or by this process's user. The file decides root's
// WAN and Wi-Fi interface names, and anyone may make /tmp/sysinfo first.
static bool owned_and_closed(const struct stat &st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The board file for reading, or null with *ERR set: ENOENT when there is
// none or when it or /tmp/sysinfo could have been planted (a symlink at
// either name, another user's, writable by group or others), EIO when it is
// no regular file or cannot be opened. Opened without blocking, so that a
// FIFO or a device there cannot stall the caller; the file is opened from
// the directory checked, so a name swapped in between cannot redirect it.
static std::FILE *open_board_file(int *err) {
    *err = EIO;
    Fd dir(::open("/tmp/sysinfo", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir) {
        // ENOTDIR: a non-directory there, or a symlink (O_NOFOLLOW); either
        // way there is no board file under it to trust.
        if (errno == ENOENT || errno == ENOTDIR)
            *err = ENOENT;
        return nullptr;
    }
    if (::fstat(dir.get(), &st) != 0)
        return nullptr;
    if (!owned_and_closed(st)) {
        *err = ENOENT;
        return nullptr;
    }
    Fd fd(::openat(dir.get(), "board_name",
                   O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT || errno == ELOOP) // ELOOP: the name is a symlink
            *err = ENOENT;
        return nullptr;
    }
    if (::fstat(fd.get(), &st) != 0)
        return nullptr;
    if (!owned_and_closed(st)) {
        *err = ENOENT;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode))
        return nullptr;
    std::FILE *f = ::fdopen(fd.get(), "r");
    if (f) {
        (void)fd.release(); // the stream closes it now
        *err = 0;
    }
    return f;
}

bool read_board_name(char (&name)[BOARD_NAME_LEN]) {
    char line[1024] = {};
    std::memset(name, 0, sizeof name);
    int err = 0;
    { // closed before errno is set
        File file(open_board_file(&err));
        if (file.get() && std::fgets(line, sizeof line, file.get()))
            std::memcpy(name, line, strnlen(line, sizeof name - 1));
        else if (file.get() && std::ferror(file.get()))
            err = EIO; // an empty name would match no row either; the reason is the read
    }
    if (err)
        errno = err;
    return err == 0;
}

// Copies FIELD of the matching row into OUT (SIZE bytes); when several rows
// match, the last one's name is what OUT holds. A matching row whose field
// is null copies nothing and so does not count as a result.
static int copy_board_field(Field field, char *out, size_t size) {
    if (!out)
        return fail(EINVAL);
    char board[BOARD_NAME_LEN];
    if (!read_board_name(board))
        return -1;
    const char *found = nullptr;
    for (const board_cfg_entry &row : CFG_ELEMENTS) {
        if (std::strncmp(board, row.board_prefix, std::strlen(row.board_prefix)) == 0 &&
            row.*field)
            found = row.*field;
    }
    if (!found)
        return fail(ENOENT);
    return copy_out(found, out, size) ? 0 : -1;
}

// A kind outside the table's columns selects nothing.
static Field select_field(const Field *fields, size_t count, int kind) {
    return kind >= 0 && static_cast<size_t>(kind) < count ? fields[kind] : nullptr;
}

// A kind outside the columns is refused before the board file is read.
static int copy_kind_field(const Field *fields, size_t count, int kind, char *out,
                           size_t size) {
    Field field = select_field(fields, count, kind);
    return field ? copy_board_field(field, out, size) : fail(EINVAL);
}

} // namespace fwconf

using namespace fwconf;

extern "C" int get_default_wan_value_by_board(char *out) {
    return copy_board_field(&board_cfg_entry::wan_ifname, out, UNBOUNDED);
}

extern "C" int get_default_wan_value_by_board_n(char *out, size_t size) {
    return copy_board_field(&board_cfg_entry::wan_ifname, out, size);
}

extern "C" int get_default_wireless_ifname_value_by_board(int kind, char *out) {
    return copy_kind_field(WIFI_FIELDS, std::size(WIFI_FIELDS), kind, out, UNBOUNDED);
}

extern "C" int get_default_wireless_ifname_value_by_board_n(int kind, char *out, size_t size) {
    return copy_kind_field(WIFI_FIELDS, std::size(WIFI_FIELDS), kind, out, size);
}

extern "C" int get_default_wisp_ifname_value_by_board(int kind, char *out) {
    return copy_kind_field(WISP_FIELDS, std::size(WISP_FIELDS), kind, out, UNBOUNDED);
}

extern "C" int get_default_wisp_ifname_value_by_board_n(int kind, char *out, size_t size) {
    return copy_kind_field(WISP_FIELDS, std::size(WISP_FIELDS), kind, out, size);
}

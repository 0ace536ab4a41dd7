// The built-in table of board interface names and the lookups over it.
#include "fwconf.h"

#include "wireless_internal.h"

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

// Closes the board file on every return.
class BoardFile {
public:
    BoardFile() : f_(std::fopen("/tmp/sysinfo/board_name", "re")) {}
    ~BoardFile() {
        if (f_)
            std::fclose(f_);
    }
    BoardFile(const BoardFile &) = delete;
    BoardFile &operator=(const BoardFile &) = delete;
    std::FILE *get() const { return f_; }

private:
    std::FILE *f_;
};

} // namespace

bool read_board_name(char (&name)[BOARD_NAME_LEN]) {
    char line[1024] = {};
    std::memset(name, 0, sizeof name);
    BoardFile file;
    if (!file.get())
        return false;
    if (std::fgets(line, sizeof line, file.get()))
        std::memcpy(name, line, strnlen(line, sizeof name - 1));
    return true;
}

// Copies FIELD of the matching row into OUT; when several rows match, the
// last one's name is what OUT holds. A matching row whose field is null
// copies nothing and so does not count as a result.
static int copy_board_field(Field field, char *out) {
    if (!out)
        return -1;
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
        return -1;
    std::strcpy(out, found);
    return 0;
}

// A kind outside the table's columns selects nothing.
static Field select_field(const Field *fields, size_t count, int kind) {
    return kind >= 0 && static_cast<size_t>(kind) < count ? fields[kind] : nullptr;
}

} // namespace fwconf

extern "C" int get_default_wan_value_by_board(char *out) {
    return fwconf::copy_board_field(&board_cfg_entry::wan_ifname, out);
}

extern "C" int get_default_wireless_ifname_value_by_board(int kind, char *out) {
    using namespace fwconf;
    Field field = select_field(WIFI_FIELDS, std::size(WIFI_FIELDS), kind);
    return field ? copy_board_field(field, out) : -1;
}

extern "C" int get_default_wisp_ifname_value_by_board(int kind, char *out) {
    using namespace fwconf;
    Field field = select_field(WISP_FIELDS, std::size(WISP_FIELDS), kind);
    return field ? copy_board_field(field, out) : -1;
}

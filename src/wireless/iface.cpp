// Options of the wireless interfaces ("wifi-iface" sections), found by the
// board's interface name for a kind of network.
#include <fwconf.h>

#include "config/session.h"
#include "support/copy_out.h"
#include "wireless/wireless_internal.h"

#include <cerrno>
#include <cstring>

namespace fwconf {

namespace {

struct KindPrefix {
    const char *prefix;
    int kind;
};

// Tested in this order; the first prefix that fits wins.
constexpr KindPrefix KIND_PREFIXES[] = {
    {"2.4G", 0},
    {"5G", 1},
    {"Guest", 2},
    {"sharewifi", 3},
};

// The board table's wireless names have at most 15 characters.
constexpr size_t IFNAME_LEN = 16;

} // namespace

bool wifi_iface_kind_from_text(const char *text, int *kind) {
    if (!text)
        return false;
    for (const KindPrefix &p : KIND_PREFIXES) {
        if (std::strncmp(text, p.prefix, std::strlen(p.prefix)) == 0) {
            *kind = p.kind;
            return true;
        }
    }
    return false;
}

// Fills IFNAME with the board's name for the kind of KIND_TEXT. A board
// without a name for the kind leaves it empty, and then only an interface
// with an empty "ifname" matches.
static bool board_ifname(const char *kind_text, char (&ifname)[IFNAME_LEN]) {
    int kind;
    if (!wifi_iface_kind_from_text(kind_text, &kind))
        return false;
    std::memset(ifname, 0, sizeof ifname);
    get_default_wireless_ifname_value_by_board(kind, ifname);
    return true;
}

} // namespace fwconf

// A kind text that names no kind is refused like a null argument. PATH
// null: the package "wireless" of the default directory.
static int get_iface_config(const char *path, const char *kind_text, const char *option,
                            char *out, size_t size) {
    char ifname[fwconf::IFNAME_LEN];
    if (!option || !out || !fwconf::board_ifname(kind_text, ifname))
        return fwconf::fail(EINVAL);
    return fwconf::get_keyed_wireless_option(path, "wifi-iface", "ifname", ifname, option, out,
                                             size)
               ? 0
               : -1;
}

extern "C" int get_uci_wifi_iface_config(const char *kind_text, const char *option, char *out) {
    return get_iface_config(nullptr, kind_text, option, out, fwconf::UNBOUNDED);
}

extern "C" int get_uci_wifi_iface_config_n(const char *kind_text, const char *option,
                                           char *out, size_t size) {
    return get_iface_config(nullptr, kind_text, option, out, size);
}

extern "C" int get_confdir_uci_wifi_iface_config_n(const char *path, const char *kind_text,
                                                   const char *option, char *out,
                                                   size_t size) {
    if (!path)
        return fwconf::fail(EINVAL);
    return get_iface_config(path, kind_text, option, out, size);
}

extern "C" int set_uci_wifi_iface_config(const char *kind_text, const char *option,
                                         const char *value) {
    char ifname[fwconf::IFNAME_LEN];
    if (!fwconf::board_ifname(kind_text, ifname))
        return fwconf::fail(EINVAL);
    return fwconf::result_of(
        fwconf::set_keyed_wireless_option("wifi-iface", "ifname", ifname, option, value));
}

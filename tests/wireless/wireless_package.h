// A dual-band board's "wireless" package and the fixture that installs it.
#ifndef FWCONF_TEST_WIRELESS_PACKAGE_H
#define FWCONF_TEST_WIRELESS_PACKAGE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "test_files.h"

namespace wireless_test {

constexpr const char *BOARD_FILE = "/tmp/sysinfo/board_name";
constexpr const char *WIRELESS = "/etc/config/wireless";
constexpr const char *DELTA = "/tmp/.uci/wireless";
// The package of another configuration directory, for the reads by path.
constexpr const char *OTHER_WIRELESS = "/tmp/conf/wireless";

// In the bytes libuci writes on commit, so that a commit changes only what
// the write set. Radios in file order: radio0 (2.4G), one without "band",
// two anonymous 5G radios, radio6 (6G). Interfaces in file order: ra0, one
// without "ifname", ra1 (anonymous), main5g (rai0), ra1 again, share (ra2),
// rax0, apclii0. A wifi-vlan section carries "band" and "ifname" values of
// its own to catch a walk that ignores the section type.
inline const std::string DUAL_BAND =
    "\n"
    "config wifi-device 'radio0'\n"
    "\toption type 'mac80211'\n"
    "\toption band '2.4G'\n"
    "\toption channel '6'\n"
    "\n"
    "config wifi-iface\n"
    "\toption device 'radio0'\n"
    "\toption network 'lan'\n"
    "\toption ifname 'ra0'\n"
    "\toption ssid 'HomeNet'\n"
    "\toption encryption 'psk2'\n"
    "\toption key 'correct horse'\n"
    "\n"
    "config wifi-device\n"
    "\toption type 'mac80211'\n"
    "\toption disabled '1'\n"
    "\n"
    "config wifi-iface\n"
    "\toption device 'radio0'\n"
    "\toption mode 'mesh'\n"
    "\toption mesh_id 'backhaul'\n"
    "\n"
    "config wifi-vlan\n"
    "\toption ifname 'ra1'\n"
    "\toption band '5G'\n"
    "\toption network 'iot'\n"
    "\toption vid '10'\n"
    "\toption ssid 'IoT'\n"
    "\n"
    "config wifi-iface\n"
    "\toption device 'radio0'\n"
    "\toption network 'guest'\n"
    "\toption ifname 'ra1'\n"
    "\toption ssid 'HomeNet-Guest'\n"
    "\toption encryption 'none'\n"
    "\n"
    "config wifi-device\n"
    "\toption type 'mac80211'\n"
    "\toption band '5G'\n"
    "\toption htmode 'VHT80'\n"
    "\n"
    "config wifi-device\n"
    "\toption type 'mac80211'\n"
    "\toption band '5G'\n"
    "\toption channel '149'\n"
    "\toption htmode 'VHT40'\n"
    "\n"
    "config wifi-iface 'main5g'\n"
    "\toption device 'radio1'\n"
    "\toption network 'lan'\n"
    "\toption ifname 'rai0'\n"
    "\toption ssid 'HomeNet-5G'\n"
    "\n"
    "config wifi-iface\n"
    "\toption device 'radio0'\n"
    "\toption ifname 'ra1'\n"
    "\toption isolate '1'\n"
    "\n"
    "config wifi-iface 'share'\n"
    "\toption device 'radio0'\n"
    "\toption ifname 'ra2'\n"
    "\toption ssid 'ShareNet'\n"
    "\n"
    "config wifi-iface\n"
    "\toption device 'radio0'\n"
    "\toption ifname 'rax0'\n"
    "\toption ssid 'OtherBoard'\n"
    "\n"
    "config wifi-iface\n"
    "\toption device 'radio1'\n"
    "\toption mode 'sta'\n"
    "\toption ifname 'apclii0'\n"
    "\toption ssid 'Uplink'\n"
    "\n"
    "config wifi-device 'radio6'\n"
    "\toption band '6G'\n"
    "\toption channel '37'\n"
    "\n";

// TEXT with its only occurrence of OLD replaced by NOW.
inline std::string with_change(const std::string &text, const std::string &old,
                               const std::string &now) {
    size_t at = text.find(old);
    if (at == std::string::npos || text.find(old, at + 1) != std::string::npos) {
        ADD_FAILURE() << "not exactly once in the package: " << old;
        return text;
    }
    return std::string(text).replace(at, old.size(), now);
}

// Null BOARD removes the board file.
inline void set_board(const char *board) {
    if (board)
        fwconf_test::write_file(BOARD_FILE, board);
    else
        ::unlink(BOARD_FILE);
}

// Every test starts from DUAL_BAND on an MT7620 board with nothing staged.
class WirelessPackage : public testing::Test {
protected:
    void SetUp() override {
        ::unlink(DELTA);
        ::unlink(OTHER_WIRELESS);
        fwconf_test::write_file(WIRELESS, DUAL_BAND);
        set_board("MT7620\n");
    }

    static std::optional<std::string> wireless() { return fwconf_test::read_file(WIRELESS); }

    // A refused call leaves the package as it was and stages nothing.
    static void expect_untouched(const std::optional<std::string> &before = DUAL_BAND) {
        EXPECT_EQ(wireless(), before);
        EXPECT_EQ(fwconf_test::read_file(DELTA).value_or(""), "");
    }
};

} // namespace wireless_test

#endif

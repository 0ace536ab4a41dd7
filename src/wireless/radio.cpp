// Options of the Wi-Fi radios ("wifi-device" sections), found by "band".
#include "fwconf.h"

#include "wireless_internal.h"

#include "../config/write_path.h"

#include <cerrno>

extern "C" int get_uci_wifi_device_config(const char *band, const char *option, char *out) {
    if (!band || !option || !out)
        return -1;
    return fwconf::get_keyed_wireless_option("wifi-device", "band", band, option, out) ? 0
                                                                                      : -1;
}

extern "C" int set_uci_wifi_device_config(const char *band, const char *option,
                                          const char *value) {
    if (!band)
        return fwconf::fail_with(EINVAL);
    const int err =
        fwconf::set_keyed_wireless_option("wifi-device", "band", band, option, value);
    return err ? fwconf::fail_with(err) : 0;
}

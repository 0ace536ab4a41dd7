// Options of the Wi-Fi radios ("wifi-device" sections), found by "band".
#include <fwconf.h>

#include "config/session.h"
#include "support/copy_out.h"
#include "wireless/wireless_internal.h"

#include <cerrno>

// PATH null: the package "wireless" of the default directory.
static int get_device_config(const char *path, const char *band, const char *option, char *out,
                             size_t size) {
    // BAND is compared with strcmp and OUT is written to by the lookup, so nulls are turned away
    // before a session is opened.
    if (!band || !option || !out)
        return fwconf::fail(EINVAL);
    // The band must equal the option's whole text: "5G" finds a section with band '5G', not one
    // with '5g'. On failure errno is what the lookup left.
    return fwconf::get_keyed_wireless_option(path, "wifi-device", "band", band, option, out,
                                             size)
               ? 0
               : -1;
}

extern "C" int get_uci_wifi_device_config(const char *band, const char *option, char *out) {
    // No size is known here, so OUT must have room for the whole value and its terminator.
    return get_device_config(nullptr, band, option, out, fwconf::UNBOUNDED);
}

extern "C" int get_uci_wifi_device_config_n(const char *band, const char *option, char *out,
                                            size_t size) {
    return get_device_config(nullptr, band, option, out, size);
}

extern "C" int get_confdir_uci_wifi_device_config_n(const char *path, const char *band,
                                                    const char *option, char *out,
                                                    size_t size) {
    // Passed on, a null path would quietly select the default directory.
    if (!path)
        return fwconf::fail(EINVAL);
    return get_device_config(path, band, option, out, size);
}

extern "C" int set_uci_wifi_device_config(const char *band, const char *option,
                                          const char *value) {
    // A null VALUE needs no test here, as the setter answers it with EINVAL.
    if (!band)
        return fwconf::fail(EINVAL);
    return fwconf::result_of(
        fwconf::set_keyed_wireless_option("wifi-device", "band", band, option, value));
}

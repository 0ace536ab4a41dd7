// Every copy-out function in its bounded form beside its original: where a
// result fits, what a result that does not fit leaves, and the errno of each
// kind of failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config_tree.h"
#include <fwconf.h>
#include "test_files.h"

namespace {

using fwconf_test::captured_log;
using fwconf_test::LogLine;
using fwconf_test::write_file;

// No planted or expected value contains this character, so a byte that still holds it counts as
// one the call did not write.
constexpr char SENTINEL = '#';
// These bytes belong to the same allocation but lie outside the size the call is told, so a short
// overrun shows up as a changed byte instead of passing unseen.
constexpr size_t SLACK = 16; // bytes after the buffer handed over, watched too

const std::string FILE_PATH = "/tmp/fw/network";
// SetUp puts this directory first in PATH, so an eth_mac script written here is found before one
// in the system directories.
const std::string BIN = "/tmp/fw-bin";

// A WPA passphrase can be 64 hexadecimal digits, an SSID 32 bytes.
const std::string WPA_KEY(64, 'f');
// With its NUL this needs 33 bytes: a buffer of 33 must succeed and one of 32 must fail.
const std::string SSID = "Thirty-two bytes of an SSID name";

// KEY goes between single quotes with no escaping, so it must not contain a quote itself.
std::string network(const std::string &key) {
    return "config interface 'lan'\n\toption proto 'static'\n\toption key '" + key + "'\n";
}

// VALUE is both the channel and the ssid, so the device reader and the interface reader can share
// one file. The channel is compared as text and need not be a number.
std::string wireless(const std::string &value) {
    return "config wifi-device 'radio1'\n\toption band '5G'\n\toption channel '" + value +
           "'\n\nconfig wifi-iface\n\toption ifname 'ra1'\n\toption ssid '" + value + "'\n";
}

// Null leaves no board file at all. remove_all is used because one failure case puts a directory
// at this path, and that has to give way to a regular file again.
void set_board(const char *text) {
    std::filesystem::remove_all("/tmp/sysinfo/board_name");
    if (text)
        write_file("/tmp/sysinfo/board_name", text);
}

void install_eth_mac(const std::string &body) {
    write_file(BIN + "/eth_mac", "#!/bin/sh\n" + body);
    // A failed ASSERT returns from this helper only; the test that called it carries on.
    ASSERT_EQ(::chmod((BIN + "/eth_mac").c_str(), 0755), 0);
}

using Bounded = std::function<int(char *out, size_t size)>;
using Original = std::function<int(char *out)>;

// A way a call fails: what SETUP changes, the calls (the row's unless
// given) and the errno both forms set. ERR 0: both return 0 and copy
// nothing.
struct Failure {
    const char *what;
    // Runs after the row's PLANT, so it breaks a state that worked. Null leaves the planted state
    // as it is, and the fault then lies in the arguments of the call.
    std::function<void()> setup;
    int err;
    // The default lets a row stop after ERR; null here and in ORIGINAL makes the test fall back on
    // the reader's own calls.
    Bounded bounded = nullptr;
    Original original = nullptr;
    // A user-mode emulator cannot report a failed exec (see mac_addr_test).
    bool needs_failed_exec = false;
};

// One copy-out function as a row of the table: how to give it a value, how to call both of its
// forms, and how it can fail. Both tests walk these rows, so a new function needs only a new row.
struct Reader {
    const char *name;
    // Installs VALUE where the function reads it, or, for a fixed table,
    // installs what selects its entry. Returns the value the call gives.
    std::function<std::string(const std::string &value)> plant;
    // PLANT installs the value it is given, or only a value that is not
    // empty (libuci keeps no option with an empty value).
    enum Values { FIXED, NOT_EMPTY, ANY } values;
    Bounded bounded;
    Original original;
    std::vector<Failure> failures;
};

const char *const BROKEN = "config interface 'lan\n"; // an unterminated quote

// Each row's PLANT must repair whatever that row's failures damage, because it runs again before
// each of them. The lambdas capture nothing and use only constants of this namespace, so the rows
// can be copied freely.
std::vector<Reader> readers() {
    return {
        {"get_confdir_uci_option",
         [](const std::string &v) {
             write_file(FILE_PATH, network(v));
             return v;
         },
         Reader::NOT_EMPTY,
         [](char *out, size_t size) {
             return get_confdir_uci_option_n(FILE_PATH.c_str(), "network", "lan", "key", out,
                                             size);
         },
         [](char *out) {
             return get_confdir_uci_option(FILE_PATH.c_str(), "network", "lan", "key", out);
         },
         {
             {"option absent", [] { write_file(FILE_PATH, network("x")); }, 0,
              [](char *out, size_t size) {
                  // This function treats an absent option as success and leaves the buffer alone,
                  // whereas get_uci_config_option_value, further down, fails with ENOENT.
                  return get_confdir_uci_option_n(FILE_PATH.c_str(), "network", "lan", "mtu",
                                                  out, size);
              },
              [](char *out) {
                  return get_confdir_uci_option(FILE_PATH.c_str(), "network", "lan", "mtu",
                                                out);
              }},
             {"option absent, size 0", [] { write_file(FILE_PATH, network("x")); }, 0,
              [](char *out, size_t) {
                  // The size handed in is ignored and 0 is passed instead. With no value to copy,
                  // even a zero size must give 0 and not ERANGE.
                  return get_confdir_uci_option_n(FILE_PATH.c_str(), "network", "lan", "mtu",
                                                  out, 0);
              },
              [](char *out) {
                  return get_confdir_uci_option(FILE_PATH.c_str(), "network", "lan", "mtu",
                                                out);
              }},
             {"no such file", [] { ::unlink(FILE_PATH.c_str()); }, ENOENT},
             {"file unparsable", [] { write_file(FILE_PATH, BROKEN); }, EIO},
             {"null path", nullptr, EINVAL,
              [](char *out, size_t size) {
                  // The planted file is still valid here, so the null path is the one thing that
                  // can cause the EINVAL.
                  return get_confdir_uci_option_n(nullptr, "network", "lan", "key", out, size);
              },
              [](char *out) {
                  return get_confdir_uci_option(nullptr, "network", "lan", "key", out);
              }},
         }},
        {"get_uci_config_option_value",
         [](const std::string &v) {
             write_file("/etc/config/network", network(v));
             return v;
         },
         Reader::NOT_EMPTY,
         [](char *out, size_t size) {
             return get_uci_config_option_value_n("network", "lan", "key", out, size);
         },
         [](char *out) { return get_uci_config_option_value("network", "lan", "key", out); },
         {
             {"no such package", [] { ::unlink("/etc/config/network"); }, ENOENT},
             {"no such section", [] { write_file("/etc/config/network", "config x 'wan'\n"); },
              ENOENT},
             {"no such option",
              [] { write_file("/etc/config/network", "config x 'lan'\n\toption mtu '1'\n"); },
              ENOENT},
             {"package unparsable", [] { write_file("/etc/config/network", BROKEN); }, EIO},
             {"null option", nullptr, EINVAL,
              [](char *out, size_t size) {
                  return get_uci_config_option_value_n("network", "lan", nullptr, out, size);
              },
              [](char *out) {
                  return get_uci_config_option_value("network", "lan", nullptr, out);
              }},
         }},
        {"get_default_wan_value_by_board",
         [](const std::string &) {
             // The value argument is unused: the board name selects a fixed entry of six
             // characters, so 7 bytes must fit it and 6 must not.
             set_board("MT7620\n");
             return std::string("eth0.2");
         },
         Reader::FIXED, [](char *out, size_t size) { return get_default_wan_value_by_board_n(out, size); },
         [](char *out) { return get_default_wan_value_by_board(out); },
         {
             {"no board file", [] { set_board(nullptr); }, ENOENT},
             {"board file unreadable",
              [] {
                  set_board(nullptr);
                  // A directory under the file's name exists but cannot be read as a file, which
                  // separates EIO from the ENOENT of a missing one.
                  std::filesystem::create_directories("/tmp/sysinfo/board_name");
              },
              EIO},
             {"no row for the board", [] { set_board("AR9331\n"); }, ENOENT},
         }},
        {"get_default_wireless_ifname_value_by_board",
         [](const std::string &) {
             set_board("MT7620\n");
             return std::string("ra1");
         },
         Reader::FIXED,
         [](char *out, size_t size) {
             return get_default_wireless_ifname_value_by_board_n(2, out, size);
         },
         [](char *out) { return get_default_wireless_ifname_value_by_board(2, out); },
         {
             {"no board file", [] { set_board(nullptr); }, ENOENT},
             {"the row has no such name", [] { set_board("MT7628\n"); }, ENOENT},
             {"kind out of range", nullptr, EINVAL,
              [](char *out, size_t size) {
                  // Kinds 4 and -1 test both ends of the range. The board planted is a known one,
                  // so the kind alone is at fault and the errno is EINVAL, not the ENOENT of an
                  // entry without a name.
                  return get_default_wireless_ifname_value_by_board_n(4, out, size);
              },
              [](char *out) { return get_default_wireless_ifname_value_by_board(4, out); }},
             {"negative kind", nullptr, EINVAL,
              [](char *out, size_t size) {
                  return get_default_wireless_ifname_value_by_board_n(-1, out, size);
              },
              [](char *out) { return get_default_wireless_ifname_value_by_board(-1, out); }},
         }},
        {"get_default_wisp_ifname_value_by_board",
         [](const std::string &) {
             set_board("MT7620\n");
             return std::string("apclii0");
         },
         Reader::FIXED,
         [](char *out, size_t size) {
             return get_default_wisp_ifname_value_by_board_n(1, out, size);
         },
         [](char *out) { return get_default_wisp_ifname_value_by_board(1, out); },
         {
             {"the row has no such name", [] { set_board("MT7623\n"); }, ENOENT},
             {"kind out of range", nullptr, EINVAL,
              [](char *out, size_t size) {
                  // Kind 2 is already out of range here, although the wireless-name function above
                  // accepts it.
                  return get_default_wisp_ifname_value_by_board_n(2, out, size);
              },
              [](char *out) { return get_default_wisp_ifname_value_by_board(2, out); }},
         }},
        {"get_uci_wifi_device_config",
         [](const std::string &v) {
             write_file("/etc/config/wireless", wireless(v));
             return v;
         },
         Reader::NOT_EMPTY,
         [](char *out, size_t size) {
             return get_uci_wifi_device_config_n("5G", "channel", out, size);
         },
         [](char *out) { return get_uci_wifi_device_config("5G", "channel", out); },
         {
             {"no such package", [] { ::unlink("/etc/config/wireless"); }, ENOENT},
             {"package unparsable", [] { write_file("/etc/config/wireless", BROKEN); }, EIO},
             {"no radio of the band", nullptr, ENOENT,
              [](char *out, size_t size) {
                  // The planted file has a single radio, on 5G, so a well-formed band that matches
                  // nothing gives ENOENT, while a null band gives EINVAL.
                  return get_uci_wifi_device_config_n("6G", "channel", out, size);
              },
              [](char *out) { return get_uci_wifi_device_config("6G", "channel", out); }},
             {"null band", nullptr, EINVAL,
              [](char *out, size_t size) {
                  return get_uci_wifi_device_config_n(nullptr, "channel", out, size);
              },
              [](char *out) { return get_uci_wifi_device_config(nullptr, "channel", out); }},
         }},
        {"get_uci_wifi_iface_config",
         [](const std::string &v) {
             // The interface is looked up by kind, so the board has to be known: the section
             // planted has ifname ra1, the name expected above for this board and kind 2.
             set_board("MT7620\n");
             write_file("/etc/config/wireless", wireless(v));
             return v;
         },
         Reader::NOT_EMPTY,
         [](char *out, size_t size) {
             return get_uci_wifi_iface_config_n("Guest", "ssid", out, size);
         },
         [](char *out) { return get_uci_wifi_iface_config("Guest", "ssid", out); },
         {
             {"no such package", [] { ::unlink("/etc/config/wireless"); }, ENOENT},
             {"no such option", nullptr, ENOENT,
              [](char *out, size_t size) {
                  // The planted interface section has only ifname and ssid, so the section is
                  // found and the option is not.
                  return get_uci_wifi_iface_config_n("Guest", "key", out, size);
              },
              [](char *out) { return get_uci_wifi_iface_config("Guest", "key", out); }},
             {"kind text names no kind", nullptr, EINVAL,
              [](char *out, size_t size) {
                  // The kind text is case-sensitive: "Guest" is accepted and "guest" is an invalid
                  // argument, not a missing entry.
                  return get_uci_wifi_iface_config_n("guest", "ssid", out, size);
              },
              [](char *out) { return get_uci_wifi_iface_config("guest", "ssid", out); }},
         }},
        {"get_mac_addr",
         [](const std::string &v) {
             // The value goes through a file that the script prints, so the shell never interprets
             // it. The newline added here must be gone from the result, since the value returned
             // to the test lacks it.
             write_file(BIN + "/printed", v + "\n");
             install_eth_mac("cat " + BIN + "/printed\n");
             return v;
         },
         Reader::NOT_EMPTY, [](char *out, size_t size) { return get_mac_addr_n("eth0", out, size); },
         [](char *out) { return get_mac_addr("eth0", out); },
         {
             {"null name", nullptr, EINVAL,
              [](char *out, size_t size) { return get_mac_addr_n(nullptr, out, size); },
              [](char *out) { return get_mac_addr(nullptr, out); }},
             {"no tool", [] { ::unlink((BIN + "/eth_mac").c_str()); }, ENOENT, nullptr,
              nullptr, true},
         }},
    };
}

// A buffer of SIZE bytes handed to the call, with SLACK more watched after it.
class Watched {
public:
    // The parentheses matter: they ask for size + SLACK copies of the sentinel, so a size of 64
    // gives 80 bytes. A size of 0 still gives 16, which makes data() a real pointer and keeps that
    // case apart from a null buffer.
    explicit Watched(size_t size) : bytes_(size + SLACK, SENTINEL), size_(size) {}
    char *data() { return bytes_.data(); }
    // Covers the buffer as well as the slack, so a failed call may not leave even a NUL or a
    // partial value behind.
    bool untouched() const {
        for (char c : bytes_)
            if (c != SENTINEL)
                return false;
        return true;
    }
    // VALUE with its NUL at the start, every byte after it as it was.
    bool holds(const std::string &value) const {
        if (std::string(bytes_.data()) != value)
            return false;
        // Starts just past the NUL. For "ra1" in a buffer of 4, index 3 is the NUL and indexes 4
        // to 19 must still be sentinels.
        for (size_t i = value.size() + 1; i < bytes_.size(); ++i)
            if (bytes_[i] != SENTINEL)
                return false;
        return true;
    }
    size_t size() const { return size_; }

private:
    std::vector<char> bytes_;
    size_t size_;
};

// Gives each test empty configuration directories and a PATH that starts with BIN. The underscore
// keeps the name apart from the Bounded alias.
class Bounded_ : public testing::Test {
protected:
    void SetUp() override {
        // /tmp/.uci is where libuci keeps uncommitted changes by default; any left there could
        // alter the values read.
        for (const char *dir : {"/tmp/fw", "/tmp/.uci", "/tmp/sysinfo", "/tmp/fw-bin"})
            std::filesystem::remove_all(dir);
        // Only the entries are removed; /etc/config itself stays in place for the files planted
        // later.
        for (const auto &entry : std::filesystem::directory_iterator("/etc/config"))
            std::filesystem::remove_all(entry.path());
        std::filesystem::create_directories("/tmp/fw");
        std::filesystem::create_directories(BIN);
        const char *path = ::getenv("PATH");
        // Copied into a string at once, because the setenv below may invalidate the pointer getenv
        // returned.
        old_path_ = path ? path : "/usr/bin:/bin";
        ::setenv("PATH", (BIN + ":/usr/bin:/bin").c_str(), 1);
        captured_log().clear();
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    std::string old_path_;
};

// The result and errno of one call, and what it logged.
struct Outcome {
    int result, err;
    std::vector<LogLine> log;
};

// Makes one call from a clean start, so that its result, errno and log lines can be compared with
// those of another call.
template <typename Call>
Outcome run(Call call) {
    captured_log().clear();
    // A successful call need not reset errno, so a value left from earlier could otherwise be
    // taken for this call's.
    errno = 0;
    const int result = call();
    // Saved before the log is copied, since that copy allocates and could change errno.
    const int err = errno;
    return {result, err, captured_log()};
}

// For each value, the bounded form must succeed with exactly enough room and fail with ERANGE one
// byte below that and at size 0. The original must then give the same value and log the same
// lines.
TEST_F(Bounded_, FitsBelowSize_RangeErrorAtSize_OriginalsUnchanged) {
    // Values long enough to need more than one read of the tool's output.
    const std::string long_value(5000, '7');
    for (const Reader &r : readers()) {
        // A fixed row ignores the text it is given, so one pass with a dummy value is enough.
        std::vector<std::string> wanted = {""};
        if (r.values != Reader::FIXED)
            wanted = {WPA_KEY, SSID, long_value, "x"};
        if (r.values == Reader::ANY)
            wanted.push_back("");
        for (const std::string &w : wanted) {
            // What the call should give comes from PLANT and not from the loop, because a fixed
            // row returns its own table entry.
            const std::string v = r.plant(w);
            const size_t n = v.size();
            SCOPED_TRACE(testing::Message() << r.name << ": " << n << " characters");

            // The smallest size that fits: n characters and the NUL.
            Watched fits(n + 1);
            const Outcome bounded = run([&] { return r.bounded(fits.data(), fits.size()); });
            EXPECT_EQ(bounded.result, 0);
            EXPECT_TRUE(fits.holds(v));

            // Size n has room for the characters but not for the NUL, so it catches a length check
            // that is off by one.
            for (size_t size : {n, size_t{0}}) {
                if (size == 0 && n == 0)
                    continue; // the same call as the one above
                SCOPED_TRACE(testing::Message() << "size " << size);
                Watched short_buf(size);
                const Outcome cut = run([&] { return r.bounded(short_buf.data(), size); });
                EXPECT_EQ(cut.result, -1);
                EXPECT_EQ(cut.err, ERANGE);
                EXPECT_TRUE(short_buf.untouched());
                // A buffer that is too small is reported through errno alone; it must add no log
                // line to those of the successful call.
                EXPECT_EQ(cut.log, bounded.log);
            }
            // With size 0 not even an empty value fits.
            if (n == 0) {
                Watched none(0);
                const Outcome empty = run([&] { return r.bounded(none.data(), 0); });
                EXPECT_EQ(empty.result, -1);
                EXPECT_EQ(empty.err, ERANGE);
                EXPECT_TRUE(none.untouched());
            }

            // The original form is not told a size, so the slack is what shows a write past the
            // value and its NUL.
            Watched big(n + 1);
            const Outcome original = run([&] { return r.original(big.data()); });
            EXPECT_EQ(original.result, 0);
            EXPECT_TRUE(big.holds(v));
            EXPECT_EQ(original.log, bounded.log);
        }
    }
}

// Runs each row's failures, and a null buffer for every function, through both forms. The two must
// agree on result, errno and log, and leave the buffer as it was.
TEST_F(Bounded_, EachFailure_SetsItsErrno_InBothForms) {
    for (const Reader &r : readers()) {
        std::vector<Failure> failures = r.failures;
        // These calls ignore the watched buffer and pass null. They hold r by reference, which is
        // valid because the list they join lives only within this pass of the loop.
        failures.push_back({"null out", nullptr, EINVAL,
                            [&r](char *, size_t size) { return r.bounded(nullptr, size); },
                            [&r](char *) { return r.original(nullptr); }});
        for (const Failure &f : failures) {
            SCOPED_TRACE(testing::Message() << r.name << ": " << f.what);
            // Neither qemu-user nor valgrind reports a failed exec to the spawn.
            if (f.needs_failed_exec &&
                (::getenv("FWCONF_EMULATOR") || ::getenv("FWCONF_UNDER_VALGRIND")))
                continue;
            // Planting anew before each failure keeps the damage of the last one, such as a
            // deleted file, out of this one.
            r.plant(WPA_KEY);
            if (f.setup)
                f.setup();
            const Bounded &bounded_call = f.bounded ? f.bounded : r.bounded;
            const Original &original_call = f.original ? f.original : r.original;
            // With ERR 0 the call must succeed, and its errno is then not checked.
            const int want_result = f.err ? -1 : 0;

            // Far more than the 65 bytes the planted key needs, so a range error cannot stand in
            // for the failure under test.
            Watched out(256);
            const Outcome bounded = run([&] { return bounded_call(out.data(), out.size()); });
            EXPECT_EQ(bounded.result, want_result);
            if (f.err)
                EXPECT_EQ(bounded.err, f.err) << std::strerror(bounded.err);
            EXPECT_TRUE(out.untouched());

            // A second buffer, so a write by the bounded form cannot be blamed on the original.
            Watched original_out(256);
            const Outcome original = run([&] { return original_call(original_out.data()); });
            EXPECT_EQ(original.result, want_result);
            if (f.err)
                EXPECT_EQ(original.err, f.err) << std::strerror(original.err);
            EXPECT_TRUE(original_out.untouched());
            EXPECT_EQ(original.log, bounded.log);
        }
    }
}

// The tool may print far more than the buffer holds; nothing past SIZE is
// written, and the result is still whole when it fits.
TEST_F(Bounded_, MacAddr_ReadsNoMoreThanTheBufferHolds) {
    // Three million bytes are far more than a Linux pipe holds by default, so the tool is still
    // writing when 64 bytes have arrived. The zeros become letters so that no NUL ends the value
    // early.
    install_eth_mac("head -c 3000000 /dev/zero | tr '\\0' a\n");
    Watched out(64);
    errno = 0;
    EXPECT_EQ(get_mac_addr_n("eth0", out.data(), out.size()), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_TRUE(out.untouched());

    // Exactly SIZE bytes printed, the last a newline: SIZE - 1 characters fit.
    install_eth_mac("printf '%063d\\n' 0\n");
    // The format prints 63 zeros and a newline. The newline is dropped and the NUL takes its
    // place, which fills the 64 bytes exactly.
    Watched exact(64);
    EXPECT_EQ(get_mac_addr_n("eth0", exact.data(), exact.size()), 0);
    EXPECT_TRUE(exact.holds(std::string(63, '0')));
    // SIZE bytes without the newline do not.
    install_eth_mac("printf '%064d' 0\n");
    // All 64 bytes are now part of the value, so with the NUL it needs 65.
    Watched over(64);
    EXPECT_EQ(get_mac_addr_n("eth0", over.data(), over.size()), -1);
    EXPECT_TRUE(over.untouched());
}

} // namespace

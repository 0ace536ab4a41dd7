/* Every export of libfwconf called once from C, on a small tree it sets up. */
#define _POSIX_C_SOURCE 200809L

#include <fwconf.h>

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* A macro and not a variable, because the paths below are built by joining adjacent string
   literals. The last component of NETWORK doubles as the package name, "network". */
#define WORK "/tmp/fwconf-abi"
#define NETWORK WORK "/conf/network"

/* A failed check is counted and the run goes on, so one run reports the failures of all groups.
   Trouble with the fixture itself ends the program at once with status 2. */
static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        failures++;
    }
}

/* RC is usually the call that fills OUT, written as an argument of the same call. That works in
   whatever order the arguments are evaluated, since OUT is just a pointer and its text is read
   here, after the call has returned. */
static void check_text(int rc, const char *out, const char *want, const char *what) {
    if (rc != 0 || strcmp(out, want) != 0) {
        fprintf(stderr, "FAIL: %s: result %d, \"%s\" (want 0, \"%s\")\n", what, rc, out, want);
        failures++;
    }
}

static void write_file(const char *path, const char *text, int mode) {
    FILE *f = fopen(path, "w");
    /* The text may sit in the stream's buffer until fclose, so a full disk can show up there
       first; its result counts as part of the write. */
    if (!f || fputs(text, f) == EOF || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s: %s\n", path, strerror(errno));
        exit(2);
    }
    /* fopen creates files with a mode cut by the umask and keeps the mode of a file already there.
       The explicit mode gives the script its execute bits and keeps board_name unwritable for
       group and others, without which the board lookups answer ENOENT. */
    chmod(path, (mode_t)mode);
}

static void make_dir(const char *path) {
    /* A directory left by an earlier run is accepted. Mode 0755 matters for /tmp/sysinfo: the
       library ignores the board file when its directory is writable by group or others. */
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "cannot create %s: %s\n", path, strerror(errno));
        exit(2);
    }
}

/* The fixture goes to the real fixed paths, so this must run where those are
   private: the test sandbox gives it an empty /etc/config of its own. */
static int config_dir_is_empty(void) {
    DIR *dir = opendir("/etc/config");
    /* A missing directory gives the same answer as a filled one, so main refuses to run in both
       cases. */
    if (!dir)
        return 0;
    struct dirent *e;
    int empty = 1;
    while ((e = readdir(dir)) != NULL)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            empty = 0;
    closedir(dir);
    return empty;
}

/* Writes the starting state that the later groups read and then change. Parents are made before
   their children, as mkdir creates one level at a time. */
static void set_up(void) {
    make_dir("/tmp/sysinfo");
    /* The library keeps the newline in the board name, which does no harm: rows are matched by
       prefix, so "MT7620\n" still selects the row MT7620. */
    write_file("/tmp/sysinfo/board_name", "MT7620\n", 0644);
    write_file("/etc/config/system",
               "config system 'main'\n"
               "\toption hostname 'router'\n",
               0644);
    /* The radios are named and the interfaces are anonymous, so the wireless setters go through
       both ways of addressing a section: by name for radio1, by index for the interfaces. The
       names ra0 and ra1 are the MT7620 row's 2.4 GHz and guest names; another board name above
       would need other names here. */
    write_file("/etc/config/wireless",
               "config wifi-device 'radio0'\n"
               "\toption band '2.4G'\n"
               "\toption channel '6'\n"
               "\n"
               "config wifi-device 'radio1'\n"
               "\toption band '5G'\n"
               "\toption channel '36'\n"
               "\n"
               "config wifi-iface\n"
               "\toption device 'radio0'\n"
               "\toption ifname 'ra0'\n"
               "\toption ssid 'home'\n"
               "\n"
               "config wifi-iface\n"
               "\toption device 'radio0'\n"
               "\toption ifname 'ra1'\n"
               "\toption ssid 'guest'\n",
               0644);
    make_dir(WORK);
    make_dir(WORK "/conf");
    make_dir(WORK "/bin");
    write_file(NETWORK,
               "config interface 'lan'\n"
               "\toption proto 'static'\n",
               0644);
    /* No newline at the end: the digest expected in utilities is that of exactly these three
       bytes. */
    write_file(WORK "/abc", "abc", 0644);
    /* A shell script, so that it also runs when the library is emulated. */
    write_file(WORK "/bin/eth_mac",
               "#!/bin/sh\n"
               "if [ \"$#\" = 2 ] && [ \"$1\" = r ] && [ \"$2\" = lan ]; then\n"
               "  echo 00:11:22:33:44:55\n"
               "else\n"
               "  echo \"unexpected arguments: $*\"\n"
               "fi\n",
               0755);
    /* The directory of the eth_mac script goes in front, so that a search by name meets it before
       an installed program of that name. When the arguments are not "r lan" the script prints
       another text, which then fails the comparison of the address. */
    const char *path = getenv("PATH");
    char buf[4096];
    snprintf(buf, sizeof buf, "%s/bin:%s", WORK, path ? path : "/usr/bin:/bin");
    /* setenv copies the text, so the local buffer may go out of scope afterwards. */
    setenv("PATH", buf, 1);
}

/* Works on NETWORK, which starts with the section lan alone. The order counts: wan must exist
   before its options are set, and the proto of lan is read before it is deleted. The wan section
   stays in the file for the later groups. */
static void config_directory_family(void) {
    char out[256] = "";
    check(init_confdir_uci(NETWORK) == 0, "init_confdir_uci");
    check_text(get_confdir_uci_option(NETWORK, "network", "lan", "proto", out), out, "static",
               "get_confdir_uci_option");
    check(set_confdir_uci_section(NETWORK, "network", "interface", "wan") == 0,
          "set_confdir_uci_section");
    check(set_confdir_uci_option(NETWORK, "network", "wan", "proto", "dhcp") == 0,
          "set_confdir_uci_option");
    check(set_confdir_uci_option_ex(NETWORK, "network", "wan", "hostname", "gateway") == 0,
          "set_confdir_uci_option_ex");
    check(del_confdir_uci_option(NETWORK, "network", "lan", "proto", "") == 0,
          "del_confdir_uci_option");

    /* Overwrites the "static" of the first read, so the text found next must come from the next
       call. */
    strcpy(out, "-");
    check_text(get_confdir_uci_option(NETWORK, "network", "wan", "proto", out), out, "dhcp",
               "new section's option read back");
    /* Size 5 is the exact fit for "dhcp": four characters and the terminator. The call after it
       offers 4 and must fail, which pins the limit from both sides. */
    check_text(get_confdir_uci_option_n(NETWORK, "network", "wan", "proto", out, 5), out, "dhcp",
               "get_confdir_uci_option_n");
    /* Successful calls need not reset errno, so it is cleared to make sure ERANGE comes from this
       call. */
    errno = 0;
    check(get_confdir_uci_option_n(NETWORK, "network", "wan", "proto", out, 4) == -1 &&
              errno == ERANGE,
          "get_confdir_uci_option_n: ERANGE");
    check_text(get_confdir_uci_option(NETWORK, "network", "wan", "hostname", out), out,
               "gateway", "long-tuple option read back");
    /* This getter reports a missing option with result 0 and an untouched buffer, so the marker is
       what tells absent from found. The getter of the default directory differs: it returns -1
       with ENOENT. */
    strcpy(out, "-");
    check_text(get_confdir_uci_option(NETWORK, "network", "lan", "proto", out), out, "-",
               "deleted option leaves the buffer");
}

/* Follows the hostname of the section main from the fixture's "router" to "gw". The batches start
   from this section too. */
static void default_directory_family(void) {
    char out[256] = "";
    check_text(get_uci_config_option_value("system", "main", "hostname", out), out, "router",
               "get_uci_config_option_value");
    check(set_uci_config_option_value("system", "main", "hostname", "gw") == 0,
          "set_uci_config_option_value");
    check(set_uci_config_option_value_ex("system", "main", "zonename", "Europe/Berlin") == 0,
          "set_uci_config_option_value_ex");
    /* Setting an option does not create its section. The read that follows still finds "gw", so
       the refused call has not disturbed the earlier value. */
    check(set_uci_config_option_value("system", "nosuch", "hostname", "x") == -1,
          "set on a missing section");
    check_text(get_uci_config_option_value("system", "main", "hostname", out), out, "gw",
               "default-directory option read back");
    check_text(get_uci_config_option_value_n("system", "main", "hostname", out, sizeof out), out,
               "gw", "get_uci_config_option_value_n");
    errno = 0;
    /* The && makes the call finish before errno is looked at. */
    check(get_uci_config_option_value("system", "main", "nosuch", out) == -1 && errno == ENOENT,
          "get_uci_config_option_value: ENOENT");
    check_text(get_uci_config_option_value("system", "main", "zonename", out), out,
               "Europe/Berlin", "long-tuple option read back");
}

/* The expected names come from the MT7620 row, chosen through the board file of set_up. The sized
   calls repeat the questions in the same order, so the buffer holds a different name before each
   one and a call that wrote nothing would be noticed. */
static void board_table(void) {
    char out[32] = "";
    /* Compiles only because the header declares the array with its length; sizeof cannot be
       applied to an array of unknown size. */
    check(sizeof CFG_ELEMENTS / sizeof CFG_ELEMENTS[0] == FWCONF_BOARD_ROWS, "table rows");
    /* The first, third and last columns are compared, so a member added or moved in the struct
       would show as a shifted name. */
    const board_cfg_entry *row = &CFG_ELEMENTS[3];
    check(strcmp(row->board_prefix, "MT7621") == 0 && strcmp(row->wan_ifname, "eth1") == 0 &&
              strcmp(row->wisp_5g_ifname, "apcli0") == 0,
          "CFG_ELEMENTS row MT7621");
    check(CFG_ELEMENTS[1].wifi_2g_ifname == NULL, "CFG_ELEMENTS row MT7628 has no radio");
    check_text(get_default_wan_value_by_board(out), out, "eth0.2",
               "get_default_wan_value_by_board");
    /* Kind 2 is the guest column: the MT7620 row gives ra1 there, while kind 0 would give ra0. */
    check_text(get_default_wireless_ifname_value_by_board(2, out), out, "ra1",
               "get_default_wireless_ifname_value_by_board");
    /* Client kinds count separately from the wireless kinds: 1 is the 5 GHz client column, hence
       apclii0. */
    check_text(get_default_wisp_ifname_value_by_board(1, out), out, "apclii0",
               "get_default_wisp_ifname_value_by_board");
    check_text(get_default_wan_value_by_board_n(out, sizeof out), out, "eth0.2",
               "get_default_wan_value_by_board_n");
    check_text(get_default_wireless_ifname_value_by_board_n(2, out, sizeof out), out, "ra1",
               "get_default_wireless_ifname_value_by_board_n");
    check_text(get_default_wisp_ifname_value_by_board_n(1, out, sizeof out), out, "apclii0",
               "get_default_wisp_ifname_value_by_board_n");
}

/* Each value is read from the fixture, changed and read back. The final values, channel 149 and
   ssid "visitors", are the state in which batches finds the package. */
static void wireless(void) {
    char out[256] = "";
    check_text(get_uci_wifi_device_config("5G", "channel", out), out, "36",
               "get_uci_wifi_device_config");
    /* The band 5G belongs to the named section radio1, so the setter builds the tuple
       wireless.radio1.channel=149. */
    check(set_uci_wifi_device_config("5G", "channel", "149") == 0,
          "set_uci_wifi_device_config");
    check_text(get_uci_wifi_iface_config("Guest", "ssid", out), out, "guest",
               "get_uci_wifi_iface_config");
    /* "Guest" becomes kind 2, then ra1 on this board, which is the second anonymous interface. The
       setter passes over one section of the type and builds wireless.@wifi-iface[1].ssid=visitors. */
    check(set_uci_wifi_iface_config("Guest", "ssid", "visitors") == 0,
          "set_uci_wifi_iface_config");
    check_text(get_uci_wifi_device_config("5G", "channel", out), out, "149",
               "radio option read back");
    check_text(get_uci_wifi_iface_config("Guest", "ssid", out), out, "visitors",
               "interface option read back");
    /* The interface ra0 has index 0, so an index wrong by one in the setter would have overwritten
       this ssid. */
    check_text(get_uci_wifi_iface_config("2.4G", "ssid", out), out, "home",
               "other interface unchanged");
    check_text(get_uci_wifi_device_config_n("5G", "channel", out, sizeof out), out, "149",
               "get_uci_wifi_device_config_n");
    check_text(get_uci_wifi_iface_config_n("Guest", "ssid", out, sizeof out), out, "visitors",
               "get_uci_wifi_iface_config_n");
    /* The path names the file that the default directory leads to: it is split into /etc/config
       and the package "wireless". Both ways must therefore see the values just written. */
    check_text(get_confdir_uci_wifi_device_config_n("/etc/config/wireless", "5G", "channel", out,
                                                    sizeof out),
               out, "149", "get_confdir_uci_wifi_device_config_n");
    check_text(get_confdir_uci_wifi_iface_config_n("/etc/config/wireless", "Guest", "ssid", out,
                                                   sizeof out),
               out, "visitors", "get_confdir_uci_wifi_iface_config_n");
}

static void utilities(void) {
    char out[64] = "";
    check_text(get_mac_addr("lan", out), out, "00:11:22:33:44:55", "get_mac_addr");
    /* The address has 17 characters, so 18 is the smallest size that holds it with its terminator. */
    check_text(get_mac_addr_n("lan", out, 18), out, "00:11:22:33:44:55", "get_mac_addr_n");
    check(strcmp(fwconf_version(), FWCONF_VERSION) == 0, "fwconf_version is FWCONF_VERSION");
    check(FWCONF_VERSION_MAJOR == 1, "FWCONF_VERSION_MAJOR");
    /* In the first pair the runs are 2 and 10; the longer run wins, whatever its first digit,
       giving -1. In the second, 'a' (97) meets the end of the other text (0), giving 97. In the
       third, null is taken as an empty text and the leading zero of "0" is skipped, giving 0. */
    check(verrevcmp("1.2", "1.10") < 0 && verrevcmp("1.0a", "1.0") == 97 &&
              verrevcmp(NULL, "0") == 0,
          "verrevcmp");

    /* One expected digest serves three routes to it: the streaming calls, the block built by hand
       and the file. */
    static const unsigned char ABC[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                          0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    /* MD5 padding is a single set bit followed by zeros. Up to 64 bytes of it are needed, when the
       message already ends 56 bytes into a block. */
    const unsigned char *pad = PADDING;
    int pad_ok = pad[0] == 0x80;
    for (int i = 1; i < 64; i++)
        pad_ok = pad_ok && pad[i] == 0;
    check(pad_ok, "PADDING");

    MD5Context ctx;
    unsigned char digest[16];
    MD5Init(&ctx);
    check(ctx.count[0] == 0 && ctx.count[1] == 0 && ctx.state[0] == 0x67452301u,
          "MD5Init: count first, then state");
    MD5Update(&ctx, (const unsigned char *)"abc", 3);
    /* Three bytes are 24 bits; count[0] is the low word of the length. */
    check(ctx.count[0] == 24, "MD5Update counts bits");
    MD5Final(&ctx, digest);
    check(memcmp(digest, ABC, 16) == 0, "MD5Init, MD5Update, MD5Final of \"abc\"");

    /* The same digest from the building blocks: one padded block. */
    unsigned char block[64] = {'a', 'b', 'c', 0x80};
    /* The length in bits, low word first, as MD5 stores it. */
    uint32_t bits[2] = {24, 0};
    /* The text, the 0x80 byte and the zeros fill bytes 0 to 55, and the length takes the last 8.
       The block is then exactly 64 bytes, so one transform is enough. */
    MD5Encode(block + 56, bits, 8);
    /* MD5's starting state, written out because MD5Init is not used on this route. MD5Transform
       updates it in place. */
    uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    MD5Transform(state, block);
    MD5Encode(digest, state, 16);
    check(memcmp(digest, ABC, 16) == 0, "MD5Transform and MD5Encode");
    uint32_t words[2];
    /* The first byte of each four is the lowest: 01 02 03 04 reads as 0x04030201. The second word
       has its top bit set, which would reveal a sign extension. */
    MD5Decode(words, (const unsigned char *)"\x01\x02\x03\x04\xff\x00\x00\x80", 8);
    check(words[0] == 0x04030201u && words[1] == 0x800000ffu, "MD5Decode");

    /* The buffer still holds the right digest from the step before, which would hide an MD5File
       that writes nothing. */
    memset(digest, 0, sizeof digest);
    check(MD5File(WORK "/abc", digest) == 0 && memcmp(digest, ABC, 16) == 0, "MD5File");
    errno = 0;
    /* Failure is 1 here, not the -1 of the configuration calls. */
    check(MD5File(WORK "/missing", digest) == 1 && errno == ENOENT, "MD5File of a missing file");
}

/* Needs the state left by the earlier groups. The item count starts at 9, a value neither answer
   has, so both calls must store their own. */
static void looking_into_packages(void) {
    char out[64] = "";
    size_t items = 9;
    /* A negative index counts from the end: -1 is the last of the two radios. */
    check_text(fwconf_section_name_n("wireless", "@wifi-device[-1]", out, sizeof out), out,
               "radio1", "fwconf_section_name_n");
    /* Still lan, although wan and guest have joined the file since: new sections go behind the
       existing ones. */
    check_text(fwconf_confdir_section_name_n(NETWORK, "@interface[0]", out, sizeof out), out,
               "lan", "fwconf_confdir_section_name_n");
    check(fwconf_option_kind("wireless", "radio0", "band", &items) == FWCONF_OPTION_STRING &&
              items == 1,
          "fwconf_option_kind");
    check(fwconf_confdir_option_kind(NETWORK, "lan", "dns", &items) == FWCONF_OPTION_ABSENT &&
              items == 0,
          "fwconf_confdir_option_kind");
    /* A string option counts as one item for fwconf_option_kind, yet it is not a list, so asking
       for its item 0 gives ENOENT. */
    check(fwconf_list_item_n("wireless", "radio0", "band", 0, out, sizeof out) == -1 &&
              errno == ENOENT,
          "fwconf_list_item_n of a string");
    check(fwconf_confdir_list_item_n(NETWORK, "lan", "proto", 0, out, sizeof out) == -1 &&
              errno == ENOENT,
          "fwconf_confdir_list_item_n of a string");
    fwconf_keep_last_error(1);
    /* No call has failed since keeping was switched on, so there is no text to hand out. */
    check(fwconf_last_error_n(out, sizeof out) == -1 && errno == ENOENT, "fwconf_last_error_n");
    fwconf_keep_last_error(0);
}

/* The three batches, with the records a C caller writes. */
static void batches(void) {
    char out[256] = "";
    /* A value that is no index of these batches: after a successful batch it must still be there. */
    size_t failed = 99;
    /* The records apply in order: the section comes first because the later ones need it, and
       proto is deleted after being set in the same batch. For a section record the last field is
       its type. */
    const fwconf_change net[] = {
        {FWCONF_CHANGE_SECTION, "guest", NULL, "interface"},
        {FWCONF_CHANGE_SET, "guest", "proto", "static"},
        {FWCONF_CHANGE_DELETE, "guest", "proto", NULL},
        {FWCONF_CHANGE_SET, "guest", "ipaddr", "192.168.2.1"},
    };
    check(set_confdir_uci_changes(NETWORK, "network", net, 4, &failed) == 0 && failed == 99,
          "set_confdir_uci_changes");
    check_text(get_confdir_uci_option(NETWORK, "network", "guest", "ipaddr", out), out,
               "192.168.2.1", "path-based batch read back");
    const fwconf_change sys[] = {
        {FWCONF_CHANGE_SET, "main", "hostname", "batched"},
        {FWCONF_CHANGE_SET, "nosuch", "hostname", "x"},
    };
    errno = 0;
    /* The index counts from 0, so 1 names the second record, whose section does not exist. */
    check(set_uci_config_option_values("system", sys, 2, &failed) == -1 && errno == ENOENT &&
              failed == 1,
          "set_uci_config_option_values: the missing section named");
    /* A count of 1 leaves out the failing record of the same array. The index pointer may be null. */
    check(set_uci_config_option_values("system", sys, 1, NULL) == 0,
          "set_uci_config_option_values");
    check_text(get_uci_config_option_value("system", "main", "hostname", out), out, "batched",
               "default-directory batch read back");
    /* One batch reaches both section types: a radio is named by its band, an interface by its kind
       of network. */
    const fwconf_change wifi[] = {
        {FWCONF_CHANGE_RADIO, "5G", "channel", "40"},
        {FWCONF_CHANGE_IFACE, "Guest", "ssid", "lounge"},
    };
    check(set_uci_wifi_configs(wifi, 2, &failed) == 0, "set_uci_wifi_configs");
    check_text(get_uci_wifi_device_config("5G", "channel", out), out, "40",
               "wireless batch read back");
    /* Compare and set: an expect that does not hold writes nothing. */
    const fwconf_change cas[] = {
        {FWCONF_CHANGE_EXPECT_RADIO, "5G", "channel", "40"},
        {FWCONF_CHANGE_EXPECT_IFACE, "Guest", "ssid", "elsewhere"},
        {FWCONF_CHANGE_RADIO, "5G", "channel", "44"},
    };
    errno = 0;
    /* The channel is 40 from the batch before, so record 0 holds. The ssid is "lounge", so record
       1 fails and is the one named. */
    check(set_uci_wifi_configs(cas, 3, &failed) == -1 && errno == ECANCELED && failed == 1,
          "set_uci_wifi_configs: the expect that does not hold named");
    /* Passes only if the channel is still 40, which also shows that the 44 of the refused batch
       was not written. */
    check(set_uci_wifi_configs(cas, 1, NULL) == 0, "set_uci_wifi_configs: an expect alone");
    /* Both records mean the same section, once by index and once by name. The expected hostname is
       the one the earlier batch wrote. */
    const fwconf_change host[] = {
        {FWCONF_CHANGE_EXPECT, "@system[0]", "hostname", "batched"},
        {FWCONF_CHANGE_SET, "main", "hostname", "compared"},
    };
    check(set_uci_config_option_values("system", host, 2, NULL) == 0 &&
              get_uci_config_option_value("system", "main", "hostname", out) == 0 &&
              strcmp(out, "compared") == 0,
          "set_uci_config_option_values: expect, then set");
}

/* Sections and list items, then what a tool shows of a package. */
static void sections_and_lists(void) {
    char out[256];
    char name[FWCONF_SECTION_NAME_SIZE];
    size_t needed = 0;
    /* A small package of its own, so that the show and export texts below can be compared in full. */
    write_file(WORK "/conf/fw", "config zone 'lan'\n\tlist network 'lan'\n", 0644);
    /* Adding before deleting keeps the list from becoming empty in between; "guest" is left as its
       one item. */
    check(add_confdir_uci_list(WORK "/conf/fw", "fw", "lan", "network", "guest") == 0,
          "add_confdir_uci_list");
    check(del_confdir_uci_list(WORK "/conf/fw", "fw", "lan", "network", "lan") == 0,
          "del_confdir_uci_list");
    /* libuci derives a generated name from the section's position and content, so another section
       in the fixture or another type here changes the expected name. */
    check_text(add_confdir_uci_section_n(WORK "/conf/fw", "fw", "rule", name, sizeof name),
               name, "cfg0292bd", "add_confdir_uci_section_n");
    /* Index -1 is the rule just added. It has to go before the show and export checks, whose
       expected texts contain the zone alone. */
    check(del_confdir_uci_section(WORK "/conf/fw", "fw", "@rule[-1]") == 0,
          "del_confdir_uci_section");
    check_text(fwconf_confdir_section_type_n(WORK "/conf/fw", "lan", out, sizeof out), out,
               "zone", "fwconf_confdir_section_type_n");
    check_text(fwconf_confdir_show_n(WORK "/conf/fw", NULL, NULL, 0, out, sizeof out, &needed),
               out, "fw.lan=zone\nfw.lan.network='guest'\n", "fwconf_confdir_show_n");
    /* The size needed includes the terminator. */
    check(needed == strlen(out) + 1, "fwconf_confdir_show_n: needed");
    check_text(fwconf_confdir_export_n(WORK "/conf/fw", out, sizeof out, NULL), out,
               "package fw\n\nconfig zone 'lan'\n\tlist network 'guest'\n\n",
               "fwconf_confdir_export_n");
    /* For the stream variants the result is checked, not the text. Each check tests the stream
       first, so a failed fopen is reported as failed checks and no null stream is passed on. */
    FILE *null = fopen("/dev/null", "w");
    check(null && fwconf_confdir_show_file(WORK "/conf/fw", "lan", "network", 0, null) == 0,
          "fwconf_confdir_show_file");
    check(null && fwconf_confdir_export_file(WORK "/conf/fw", null) == 0,
          "fwconf_confdir_export_file");

    check(add_uci_config_list_value("system", "main", "ntp", "pool") == 0,
          "add_uci_config_list_value");
    check(del_uci_config_list_value("system", "main", "ntp", "pool") == 0,
          "del_uci_config_list_value");
    /* Here the name is checked by its prefix and then used to delete the section again. */
    check(add_uci_config_section_n("system", "timeserver", name, sizeof name) == 0 &&
              strncmp(name, "cfg", 3) == 0,
          "add_uci_config_section_n");
    check(del_uci_config_section("system", name) == 0, "del_uci_config_section");
    check_text(fwconf_section_type_n("system", "main", out, sizeof out), out, "system",
               "fwconf_section_type_n");
    errno = 0;
    /* Size 1 has room for the terminator alone. */
    check(fwconf_show_n("system", "main", "hostname", 0, out, 1, &needed) == -1 &&
              errno == ERANGE && needed > 1,
          "fwconf_show_n: ERANGE and the size needed");
    /* The first 15 characters are the header line with its newline; the rest depends on what the
       earlier groups wrote. */
    check(fwconf_export_n("system", out, sizeof out, NULL) == 0 &&
              strncmp(out, "package system\n", 15) == 0,
          "fwconf_export_n");
    check(null && fwconf_show_file("system", NULL, NULL, FWCONF_SHOW_NAMES, null) == 0,
          "fwconf_show_file");
    check(null && fwconf_export_file("system", null) == 0, "fwconf_export_file");
    /* fclose must not be given a null stream. */
    if (null)
        fclose(null);
}

int main(void) {
    /* Comes before set_up, which would otherwise overwrite the configuration of a real system. */
    if (!config_dir_is_empty()) {
        fprintf(stderr, "c_abi: /etc/config is missing or not empty; run me in fwconf-sandbox\n");
        return 2;
    }
    /* The groups share files and run in this order on purpose: batches expects the sections and
       values that the three configuration groups leave, and looking_into_packages expects those
       left by batches. */
    set_up();
    config_directory_family();
    default_directory_family();
    board_table();
    wireless();
    batches();
    utilities();
    looking_into_packages();
    sections_and_lists();
    /* The count is not used as the exit status itself: just its low eight bits would reach the
       parent, and 256 failures would look like success. */
    if (failures) {
        fprintf(stderr, "c_abi: %d check(s) failed\n", failures);
        return 1;
    }
    puts("c_abi: every export called from C, all results as expected");
    return 0;
}

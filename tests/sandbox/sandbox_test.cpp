// The sandbox gives each test private /tmp, /run and /etc/config.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_files.h"

TEST(Sandbox, ConfigDirectoryIsEmptyAndPrivate) {
    struct stat st;
    ASSERT_EQ(stat("/etc/config", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // rmdir refuses a directory that has entries, so this one call proves both emptiness and write
    // access.
    EXPECT_EQ(rmdir("/etc/config"), 0) << "not empty or not writable";
    // Put back for whatever runs next in this sandbox.
    EXPECT_EQ(mkdir("/etc/config", 0755), 0);
}

TEST(Sandbox, TmpIsFreshAndWritable) {
    EXPECT_NE(access("/tmp/.uci", F_OK), 0);
    EXPECT_NE(access("/tmp/sysinfo/board_name", F_OK), 0);
    fwconf_test::write_file("/tmp/sysinfo/board_name", "MT7620\n");
    EXPECT_EQ(fwconf_test::read_file("/tmp/sysinfo/board_name"), "MT7620\n");
}

// The sandbox covers /etc with a tmpfs, so passwd is readable only if its bind mount worked.
TEST(Sandbox, HostEtcStaysVisible) {
    EXPECT_EQ(access("/etc/passwd", R_OK), 0);
}

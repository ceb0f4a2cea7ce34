/*
 * Asks the platform layer for paths by id or device name and compares them with rooted or bare
 * paths, depending on PLAT_IsEmulated().
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(PlatformPaths, FixedPathsResolveUnderTheRootInTheEmulator)
{
    std::string root = PLAT_Root();
    if (PLAT_IsEmulated()) {
        EXPECT_EQ(std::string(PLAT_Path(PLAT_PATH_PKG_FILE)), root + "/tmp/Program.bin");
        EXPECT_EQ(std::string(PLAT_DevicePath("/dev/mtd5")), root + "/dev/mtd5");
    } else {
        EXPECT_STREQ(PLAT_Path(PLAT_PATH_PKG_FILE), "/tmp/Program.bin");
    }
    // The kernel's own link is never rerooted.
    EXPECT_STREQ(PLAT_Path(PLAT_PATH_SELF_EXE), "/proc/self/exe");
    // PLAT_FixedPath is held to the bare path in both modes, so it must not add the root.
    EXPECT_STREQ(PLAT_FixedPath(PLAT_PATH_UPDATE_LOG), "/var/log/update.log");
    // Interned: the same pointer each time.
    EXPECT_EQ(PLAT_DevicePath("/dev/mtd4"), PLAT_DevicePath("/dev/mtd4"));
}

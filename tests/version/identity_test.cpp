// The identity probes read the emulated device's kernel files and version file.
#include "platform/platform.h"
#include "tests/support/emu_device.h"
#include "version/identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// One emulated device for this executable, bound before the first path lookup.
ts::EmuDevice &Device()
{
    // Static, so the tests share one device and its files; each test writes the contents it needs
    // before reading them.
    static ts::EmuDevice dev;
    static const bool bBound = [] {
        setenv("NVRUPD_ROOT", dev.root().c_str(), 1);
        return dev.ok() && PLAT_Init() == 0;
    }();
    // Nothing here can run without the device, so the process stops after printing the reason
    // instead of letting each test fail in its own way.
    if (!bBound) {
        ADD_FAILURE() << dev.createResult().err;
        abort();
    }
    return dev;
}

// The presets show which fields a read has touched. The date holds 10 characters and the time 8,
// each with one byte for the NUL, so 09:05:01.123 is cut to 09:05:01.
struct Buffers {
    char szPub[128] = "preset-pub";
    char szInn[128] = "preset-inn";
    char szDate[11] = "d";
    char szTime[9] = "t";
    int Read() { return UPDATE_GetVersionInfo(szPub, szInn, szDate, szTime); }
};

TEST(Identity, BoardTypeAndBootLoaderLines)
{
    ts::EmuDevice &dev = Device();
    // An empty first line is a valid, empty value with result 0; only a file with no line at all
    // gives -1 and "Unknown".
    const struct {
        const char *pszContent;
        int iResult;
        std::string strValue;
    } astCases[] = {
        {"BOARD-A\n", 0, "BOARD-A"},
        {"BOARD-A\nsecond line\n", 0, "BOARD-A"},
        // A last line without a line break keeps every character.
        {"BOARD-A", 0, "BOARD-A"},
        {"\n", 0, ""},
        {"", -1, "Unknown"},
    };
    for (const auto &c : astCases) {
        ASSERT_TRUE(dev.writeFile("/proc/board_type", c.pszContent));
        ASSERT_TRUE(dev.writeFile("/proc/uboot_rev", c.pszContent));
        char szBoard[128];
        char szUboot[128];
        // Filled with a non-zero byte so that a missing terminator cannot be hidden by a zero that
        // was already there.
        memset(szBoard, 'z', sizeof(szBoard));
        memset(szUboot, 'z', sizeof(szUboot));
        EXPECT_EQ(UPDATE_GetBoardType(szBoard), c.iResult) << c.pszContent;
        EXPECT_EQ(UPDATE_GetUbootVersion(szUboot), c.iResult) << c.pszContent;
        EXPECT_EQ(std::string(szBoard), c.strValue);
        EXPECT_EQ(std::string(szUboot), c.strValue);
    }

    // A long line is kept to 127 characters: the result fits 128 bytes.
    std::string strLong(200, 'L');
    ASSERT_TRUE(dev.writeFile("/proc/board_type", strLong + "\n"));
    char szBoard[128];
    memset(szBoard, 'z', sizeof(szBoard));
    EXPECT_EQ(UPDATE_GetBoardType(szBoard), 0);
    EXPECT_EQ(std::string(szBoard), strLong.substr(0, 127));

    // A missing file is treated like an empty one, and "Unknown" replaces the long value left from
    // the read before.
    unlink(dev.path("/proc/board_type").c_str());
    EXPECT_EQ(UPDATE_GetBoardType(szBoard), -1);
    EXPECT_STREQ(szBoard, "Unknown");
}

TEST(Identity, VersionFile)
{
    ts::EmuDevice &dev = Device();
    // A key counts only in capitals, at the start of a line and with its colon; a value ends at
    // the first blank. In the last row 127 x's use up one read, so PUB:TAIL begins the next and is
    // taken as a key.
    const struct {
        const char *pszName;
        std::string strContent;
        const char *pszPub;
        const char *pszInn;
        const char *pszDate;
        const char *pszTime;
    } astCases[] = {
        {"Empty", "", "preset-pub", "preset-inn", "d", "t"},
        {"Keys", "PUB: B3216\nINN:KRDXV300R003B03 trailing\nBUILD: 2016-03-07 09:05:01\n", "B3216",
         "KRDXV300R003B03", "2016-03-07", "09:05:01"},
        {"LastWinsAnyOrder", "BUILD:2001-01-01 01:01:01\nPUB:A\nother: x\nPUB:B", "B", "preset-inn", "2001-01-01",
         "01:01:01"},
        {"KeysOnlyAtLineStart", " PUB:X\npub:Y\nINNX\n", "preset-pub", "preset-inn", "d", "t"},
        {"EmptyValueKeepsPreset", "PUB:\nINN:   \n", "preset-pub", "preset-inn", "d", "t"},
        {"DateWithoutTime", "BUILD: 2016-03-07\n", "preset-pub", "preset-inn", "2016-03-07", "t"},
        {"LongBuildFieldsAreCut", "BUILD: 2016-03-07-extra 09:05:01.123\n", "preset-pub", "preset-inn", "2016-03-07",
         "09:05:01"},
        // The rest of a line longer than 127 characters is read as a line of its own.
        {"RemainderIsALine", std::string(127, 'x') + "PUB:TAIL\n", "TAIL", "preset-inn", "d", "t"},
    };
    for (const auto &c : astCases) {
        ASSERT_TRUE(dev.writeFile("/.version", c.strContent));
        // New for each row, so the presets are back and no value from an earlier row can pass for
        // this one.
        Buffers b;
        // The result is 0 even for an empty file: it tells that the file could be opened, not that
        // a key was found.
        EXPECT_EQ(b.Read(), 0) << c.pszName;
        EXPECT_STREQ(b.szPub, c.pszPub) << c.pszName;
        EXPECT_STREQ(b.szInn, c.pszInn) << c.pszName;
        EXPECT_STREQ(b.szDate, c.pszDate) << c.pszName;
        EXPECT_STREQ(b.szTime, c.pszTime) << c.pszName;
    }

    unlink(dev.path("/.version").c_str());
    Buffers b;
    testing::internal::CaptureStdout();
    EXPECT_EQ(b.Read(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open version file error\n");
    // Only the two versions become "Unknown" on failure; date and time keep what the caller put
    // there, so they must be set before the call.
    EXPECT_STREQ(b.szPub, "Unknown");
    EXPECT_STREQ(b.szInn, "Unknown");
    EXPECT_STREQ(b.szDate, "d");
    EXPECT_STREQ(b.szTime, "t");
}

} // namespace

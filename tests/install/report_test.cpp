// The result report, the update record and the filesystem checks before a
// relaunch, in-process on an emulated recorder.
#include "flash/layout.h"
#include "install/install.h"
#include "platform/platform.h"
#include "tests/install/install_test_helpers.h"
#include "runtime/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace {

// Compares exact console text and file contents after direct calls into the install code.
// UPDATE_ShowResult is driven with hand-made type masks, UPDATE_WriteRecord with new version
// strings, and UPDATE_CheckFs and UPDATE_NeedRelocate with paths on different filesystems. The
// emulated device is shared by the whole suite, so a test that moves or deletes one of its files
// puts it back before ending. An it::Console captures only while it is alive, so it is created
// just before the call whose output matters.
class Report : public it::DeviceSuite {
protected:
    static void SetUpTestSuite()
    {
        it::DeviceSetup stSetup;
        // This becomes the running version, which the record tests expect on the "Previous" line.
        stSetup.options.inn = "KRDXV300R003B03";
        BringUp(stSetup);
    }
    // A test may leave another layout active, and what counts as a full update depends on the
    // active one, so each test starts again from layout 0.
    void SetUp() override { ASSERT_EQ(FLASH_ActivateLayout(0, 0), 0); }
};

TEST_F(Report, NamesTheUpdatedKindsOrTheWholeUpdate)
{
    // Lines come out in bit order, whatever the order in the mask: slave_program (bit 10) is
    // written first in the third row but printed after uboot (bit 2). The UPDATE_TYPE_UPDATE bit
    // silences the report even when the other bits make a full update.
    struct {
        int iProfile;
        uint16_t usType;
        const char *pszWant;
    } astCases[] = {
        {0, UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, "update all success!\n"},
        {0, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_CONFIG, "update uImage success!\nupdate config success!\n"},
        {0, UPDATE_TYPE_SLAVE_PROGRAM | UPDATE_TYPE_UBOOT, "update uboot success!\nupdate slave_program success!\n"},
        {0, UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATE, ""},
        {0, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_UPDATE, ""},
    };
    for (const auto &c : astCases) {
        ASSERT_EQ(FLASH_ActivateLayout(c.iProfile, c.iProfile), 0);
        UPDATE_PARAM_S st = {};
        st.usUpdateType = c.usType;
        it::Console console;
        UPDATE_ShowResult(&st);
        EXPECT_EQ(console.text(), c.pszWant) << c.usType;
    }
}

TEST_F(Report, EveryKindBitHasItsOwnName)
{
    // Bit 6 is the first-stage mark: a first stage reports nothing itself.
    const char *const apszNames[] = {"uImage", "program",     "uboot",        "config",       "bootlogo",
                                     "activex", nullptr,      "oem",          "slave_uboot", "slave_kernel",
                                     "slave_program"};
    for (int iBit = 0; iBit < 11; iBit++) {
        SCOPED_TRACE(iBit);
        UPDATE_PARAM_S st = {};
        st.usUpdateType = static_cast<uint16_t>(1U << iBit);
        it::Console console;
        UPDATE_ShowResult(&st);
        const char *pszName = apszNames[iBit];
        EXPECT_EQ(console.text(), pszName == nullptr ? "" : std::string("update ") + pszName + " success!\n");
        EXPECT_STREQ(UPDATE_ReportName(iBit), pszName == nullptr ? "null" : pszName);
    }
    // -1 and 11 lie just outside the eleven names, so the lookup has to check both ends of its
    // range.
    for (int iBit : {-1, 11, 15, 31}) {
        EXPECT_STREQ(UPDATE_ReportName(iBit), "null") << iBit;
    }
}

TEST_F(Report, AProfileWithoutWebResourcesTakesKernelAndProgramForTheWholeUpdate)
{
    // Find a profile whose full-update kinds are just the kernel and program.
    int iProfile = -1;
    for (int i = 0; i < FLASH_TABLE_COUNT; i++) {
        FLASH_LAYOUT_S *pst = FLASH_FindLayout(i);
        // Masking with UPDATE_TYPE_ALL first lets a profile match even if it also supports kinds
        // outside that set.
        if (pst != nullptr && (pst->ulUpdateMask & UPDATE_TYPE_ALL) == (UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM)) {
            iProfile = i;
            break;
        }
    }
    if (iProfile < 0) {
        GTEST_SKIP() << "no such profile in this build";
    }
    ASSERT_EQ(FLASH_ActivateLayout(iProfile, iProfile), 0);
    UPDATE_PARAM_S st = {};
    st.usUpdateType = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM;
    it::Console console;
    UPDATE_ShowResult(&st);
    EXPECT_EQ(console.text(), "update all success!\n");
    EXPECT_EQ(UPDATE_IsFullUpdate(st.usUpdateType), 1);
}

TEST_F(Report, RecordKeepsBothVersionsAndTheDate)
{
    UPDATE_WriteRecord("KRDXV300R003B09");
    std::string strRecord = dev().readFile("/var/runtime/log/update_record.log");
    const std::string strHead = "Previous Verion: KRDXV300R003B03\nUpgraded Verion: KRDXV300R003B09\n";
    // Must be an ASSERT: substr below throws if the record is shorter than the head.
    ASSERT_EQ(strRecord.substr(0, strHead.size()), strHead);
    std::string strDate = strRecord.substr(strHead.size());
    ASSERT_FALSE(strDate.empty());
    EXPECT_EQ(strDate.back(), '\n');
    // The first newline is also the last character, so the date is exactly one line.
    EXPECT_EQ(strDate.find('\n'), strDate.size() - 1);
    // Rewritten whole each time.
    UPDATE_WriteRecord("B10");
    strRecord = dev().readFile("/var/runtime/log/update_record.log");
    EXPECT_EQ(strRecord.rfind("Previous Verion: KRDXV300R003B03\nUpgraded Verion: B10\n", 0), 0u);
    // Two lines per record; appending would have left four.
    EXPECT_EQ(it::CountLines(strRecord, "Verion"), 2);
}

TEST_F(Report, RecordWithoutVersionFileSaysUnknownAndAMissingFolderCostsOnlyAMessage)
{
    const std::string strVersion = dev().readFile("/.version");
    ASSERT_EQ(remove(dev().path("/.version").c_str()), 0);
    UPDATE_WriteRecord("X1");
    EXPECT_EQ(dev().readFile("/var/runtime/log/update_record.log").rfind("Previous Verion: Unknown\n", 0), 0u);
    ASSERT_TRUE(dev().writeFile("/.version", strVersion));

    const std::string strDir = dev().path("/var/runtime/log");
    // Renaming instead of deleting keeps the folder's contents for the tests that follow.
    ASSERT_EQ(rename(strDir.c_str(), (strDir + ".away").c_str()), 0);
    it::Console console;
    UPDATE_WriteRecord("X2");
    EXPECT_EQ(console.text(), "Open recent update log file " + strDir + "/update_record.log failed\n");
    ASSERT_EQ(rename((strDir + ".away").c_str(), strDir.c_str()), 0);
}

TEST_F(Report, OnlyRamFilesystemsNeedNoCopy)
{
    ts::TempDir disk("nvrdisk"); // /tmp of this workstation is a disk
    ASSERT_TRUE(ts::WriteFile(disk / "Program.bin", "x"));
    // A writable array, because mkdtemp replaces the X characters in place.
    char szShm[] = "/dev/shm/nvr.XXXXXX";
    ASSERT_NE(mkdtemp(szShm), nullptr);
    const std::string strShm = std::string(szShm) + "/Program.bin";
    ASSERT_TRUE(ts::WriteFile(strShm, "x"));
    const std::string strMissing = disk / "none/Program.bin";
    const std::string strPkg = dev().path("/tmp/Program.bin");

    struct {
        std::string strPath;
        // -1 skips the direct UPDATE_CheckFs call for that row.
        int iRam;
        int iRelocate;
        std::string strMsg;
    } astCases[] = {
        {strShm, 1, 0, ""},
        {std::string(szShm) + "//Program.bin", 1, 0, ""},
        {disk / "Program.bin", 0, 1, "update file " + disk / "Program.bin" + " in fs 0x"},
        {strMissing, 0, 1, "update check fs of file " + strMissing + " error No such file or directory."},
        // The device's own download place, on disk here, is never copied and never examined.
        {strPkg, -1, 0, ""},
    };
    for (const auto &c : astCases) {
        if (c.iRam >= 0) {
            // Swallows what this direct call prints, so the console below holds only
            // UPDATE_NeedRelocate's output.
            it::Console console;
            EXPECT_EQ(UPDATE_CheckFs(c.strPath.c_str()), c.iRam) << c.strPath;
        }
        it::Console console;
        EXPECT_EQ(UPDATE_NeedRelocate(c.strPath.c_str()), c.iRelocate) << c.strPath;
        if (c.strMsg.empty()) {
            EXPECT_EQ(console.text(), "") << c.strPath;
        } else {
            // Only the start is compared, since the filesystem number that follows depends on the
            // host's disk.
            EXPECT_EQ(console.text().rfind(c.strMsg, 0), 0u) << console.text();
        }
    }
    it::Console console;
    (void)UPDATE_CheckFs((disk / "Program.bin").c_str());
    EXPECT_NE(console.text().find("(neither 0x1021994 nor 0x858458f6).\n"), std::string::npos) << console.text();
    // The file goes first, as rmdir removes only an empty directory.
    remove(strShm.c_str());
    rmdir(szShm);
}

} // namespace

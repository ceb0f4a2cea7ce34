// Flash write driver: the command lines it composes, its retries and messages,
// run against scripted tools in a scratch device root.
#include "flash/flash_write.h"
#include "flash/layout.h"
#include "platform/platform.h"
#include "tests/flash/flash_data.h"
#include "tests/flash/write_rows.h"
#include "tests/support/test_support.h"
#include "runtime/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each tool appends "name args" to ROOT/calls; while ROOT/fail.<name> holds a
// count above 0 it decrements it and exits 3.
const char kTool[] = "#!/bin/sh\n"
                     "r=\"$NVRUPD_ROOT\"; n=$(basename \"$0\")\n"
                     "echo \"$n $*\" >> \"$r/calls\"\n"
                     "c=$(cat \"$r/fail.$n\" 2>/dev/null || echo 0)\n"
                     "if [ \"$c\" -gt 0 ]; then echo $((c-1)) > \"$r/fail.$n\"; exit 3; fi\n"
                     "exit 0\n";

// Runs the write driver against shell scripts that stand in for busybox and nandwrite, and judges
// it by two records: the calls file the scripts append to and the driver's own update log. The
// root and the scripts are shared by the whole suite, so SetUp has to undo what an earlier test
// left behind: pending failures, both records and the active layout.
class FlashWriteTest : public testing::Test {
protected:
    // One root per process: the platform layer reads NVRUPD_ROOT once.
    static void SetUpTestSuite()
    {
        s_pRoot = new ts::TempDir("nfw");
        // A scripted device: the .emu folder marks it as an emulated one.
        mkdir((*s_pRoot / ".emu").c_str(), 0755);
        // Both variables must be set before PLAT_Init, which starts the platform layer for the
        // whole process. The small time scale keeps the one-second retry pauses from slowing the
        // suite.
        setenv("NVRUPD_ROOT", s_pRoot->path().c_str(), 1);
        setenv("NVRUPD_TIMESCALE", "0.001", 1);
        ASSERT_EQ(PLAT_Init(), 0);
        for (const char *pszDir : {"tmp", "bin", "usr", "usr/sbin", "proc", "var", "var/log"}) {
            mkdir((*s_pRoot / pszDir).c_str(), 0755);
        }
        // The inputs the tools are given: the driver looks at them before it
        // lets the NAND way erase.
        ASSERT_TRUE(ts::WriteFile(*s_pRoot / "tmp/Program.bin", std::string(0x60000, 'p')));
        // Exactly the 5000 bytes that the file-twin test asks to have written from offset 0.
        // Program.bin above is far larger than the ranges asked of it, for example 70000 bytes
        // from offset 256.
        ASSERT_TRUE(ts::WriteFile(*s_pRoot / "tmp/uImage", std::string(5000, 'k')));
        // The same script serves all three paths and names itself by its basename. Both busybox
        // copies therefore appear as "busybox" in the calls file and share one failure counter;
        // which copy ran shows only in the update log, where the full path is written.
        for (const char *pszTool : {"tmp/busybox", "bin/busybox", "usr/sbin/nandwrite"}) {
            std::string strPath = *s_pRoot / pszTool;
            ASSERT_TRUE(ts::WriteFile(strPath, kTool));
            chmod(strPath.c_str(), 0755);
        }
    }
    static void TearDownTestSuite()
    {
        delete s_pRoot;
        s_pRoot = nullptr;
    }

    void SetUp() override
    {
        // A counter can outlive its test: 100 failures set for nandwrite, less ten tries, would
        // leave 90 to hit the next test.
        for (const char *pszTool : {"busybox", "nandwrite"}) {
            unlink(Root(std::string("fail.") + pszTool).c_str());
        }
        Reset();
        // Back to map 0, since some tests switch to map 3 and the layout is state of the process.
        ASSERT_EQ(FLASH_ActivateLayout(0, 0), 0);
    }
    // Empty call record and update log.
    static void Reset()
    {
        // The log is closed before its file is unlinked; a descriptor still open would go on
        // writing to the deleted file and the new one would stay empty.
        UPDATE_LogClose();
        unlink(Root("calls").c_str());
        unlink(Root("var/log/update.log").c_str());
        EXPECT_EQ(UPDATE_LogOpen(Root("var/log/update.log").c_str()), 0);
    }
    void TearDown() override { UPDATE_LogClose(); }

    static std::string Root(const std::string &strRel) { return *s_pRoot / strRel; }
    static std::string Dev(const char *pszFixed) { return PLAT_DevicePath(pszFixed); }
    static std::string Calls() { return ts::ReadFile(Root("calls")); }
    static std::string Log()
    {
        // Closing first makes sure that lines still held in a buffer are in the file before it is
        // read. The log is then opened again so that the driver can keep logging after the check.
        UPDATE_LogClose();
        std::string str = ts::ReadFile(Root("var/log/update.log"));
        EXPECT_EQ(UPDATE_LogOpen(Root("var/log/update.log").c_str()), 0);
        return str;
    }
    // The platform's record of the pauses asked for, started afresh.
    static bool RecordSleeps() { return ts::WriteFile(Root(".emu/sleeps"), ""); }
    static std::string Sleeps() { return ts::ReadFile(Root(".emu/sleeps")); }
    // The next iCount runs of the tool exit with 3, and later ones succeed. A failing run has
    // already recorded its call, so Calls() counts failed tries too. A count of 0 cancels pending
    // failures.
    static void FailNext(const char *pszTool, int iCount)
    {
        ASSERT_TRUE(ts::WriteFile(Root(std::string("fail.") + pszTool), std::to_string(iCount) + "\n"));
    }
    static ts::TempDir *s_pRoot;
};

ts::TempDir *FlashWriteTest::s_pRoot = nullptr;

// Where map 0 puts the kernel partition: a NOR copy must stay inside it.
constexpr uint32_t kKernelAt = 0xA00000;

// On NAND the driver erases the partition, then runs nandwrite with a mode word chosen by the
// device. The flash offset passed in, 0xA00000, appears in neither command, since the partition's
// own device is the target.
TEST_F(FlashWriteTest, NandCommandsAndModeWordPerPartition)
{
    struct Case {
        const char *pszDevice;
        const char *pszMode; // nullptr: erased only
    } const astCases[] = {
        {"/dev/mtd4", "-p"}, // kernel
        {"/dev/mtd5", "-o"}, // program
        {"/dev/mtd6", "-o"}, // web resources
        {"/dev/mtd1", "-p"}, // boot loader
        {"/dev/mtd3", nullptr}, // configuration: stays erased
    };
    std::string strPkg = Root("tmp/Program.bin");
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszDevice);
        // Removes only the call record, not the update log, so the log can be counted over all the
        // writes at the end.
        unlink(Root("calls").c_str());
        std::string strDev = Dev(c.pszDevice);
        ASSERT_EQ(FLASH_WriteImage(strDev.c_str(), strPkg.c_str(), FLASH_TYPE_NAND, 1024, 4096, 0xA00000), 0);
        std::string strExpect = "busybox flash_eraseall " + strDev + "\n";
        if (c.pszMode != nullptr) {
            strExpect += std::string("nandwrite ") + c.pszMode + " " + strDev + " -g 1024 -l 4096 -m " + strPkg + "\n";
        }
        EXPECT_EQ(Calls(), strExpect);
    }
    // The profile's fixed form of a device path counts the same as the rerooted one.
    unlink(Root("calls").c_str());
    // The device word reaches the tool as it was given, without the root in front, yet it still
    // selects the program partition's -o.
    ASSERT_EQ(FLASH_WriteImage("/dev/mtd5", strPkg.c_str(), FLASH_TYPE_NAND, 0, 1, 0), 0);
    EXPECT_NE(Calls().find("nandwrite -o /dev/mtd5 "), std::string::npos);

    std::string strLog = Log();
    EXPECT_NE(strLog.find("Begin write flash, mtd:" + Dev("/dev/mtd4")), std::string::npos);
    EXPECT_NE(strLog.find(PLAT_Path(PLAT_PATH_TMP_BUSYBOX) + std::string(" flash_eraseall ") + Dev("/dev/mtd4")),
              std::string::npos);
    // Five table rows and the write with the fixed device path. The configuration row counts as
    // well: a partition that is erased and left empty still ends as a successful write.
    EXPECT_EQ(ft::Count(strLog, "Write flash over."), 6u);
}

// On NOR the image goes to the whole-chip device, /dev/mtd0, at the flash offset in decimal:
// 0x270000 becomes -o 2555904. No separate erase precedes flashcp. The configuration partition is
// the exception: it is erased through its own device and nothing is copied.
TEST_F(FlashWriteTest, NorCopiesIntoWholeChipAndOnlyErasesConfig)
{
    ASSERT_EQ(FLASH_ActivateLayout(3, 3), 0);
    std::string strPkg = Root("tmp/Program.bin");
    ASSERT_EQ(FLASH_WriteImage(Dev("/dev/mtd4").c_str(), strPkg.c_str(), FLASH_TYPE_NOR, 256, 70000, 0x270000), 0);
    ASSERT_EQ(FLASH_WriteImage(Dev("/dev/mtd3").c_str(), strPkg.c_str(), FLASH_TYPE_NOR, 256, 70000, 0xA0000), 0);
    EXPECT_EQ(Calls(), "busybox flashcp -g 256 -l 70000 -o 2555904 " + strPkg + " " + Dev("/dev/mtd0") + "\n" +
                           "busybox flash_eraseall " + Dev("/dev/mtd3") + "\n");
    // The file twin uses the system's busybox and copies into the device itself.
    unlink(Root("calls").c_str());
    std::string strImg = Root("tmp/uImage");
    // The offset is relative to the device here, so 0 is the start of the kernel partition. The
    // same 0 given to FLASH_WriteImage is an address on the whole chip and is refused as outside
    // that partition.
    ASSERT_EQ(FLASH_WriteImageFile(Dev("/dev/mtd4").c_str(), strImg.c_str(), FLASH_TYPE_NOR, 0, 5000, 0), 0);
    ASSERT_EQ(FLASH_WriteImageFile(Dev("/dev/mtd5").c_str(), strImg.c_str(), FLASH_TYPE_NAND, 0, 5000, 0), 0);
    EXPECT_EQ(Calls(), "busybox flashcp -g 0 -l 5000 -o 0 " + strImg + " " + Dev("/dev/mtd4") + "\n" +
                           "busybox flash_eraseall " + Dev("/dev/mtd5") + "\n" + "nandwrite -o " +
                           Dev("/dev/mtd5") + " -g 0 -l 5000 -m " + strImg + "\n");
    std::string strLog = Log();
    // The calls file cannot tell the two busybox copies apart, so the log's full path has to show
    // that the system's copy ran.
    EXPECT_NE(strLog.find(PLAT_Path(PLAT_PATH_BUSYBOX) + std::string(" flashcp -g 0 -l 5000 -o 0 ")),
              std::string::npos);
}

// A copy into the whole chip could overwrite a neighbouring partition, so the range is checked
// before a tool is started. The end is exclusive: 0x1000 bytes at 0x56F001 end at 0x570001, one
// past the kernel's 0x570000, and are refused.
TEST_F(FlashWriteTest, NorRangeOutsideItsPartitionRunsNothing)
{
    // Map 3: kernel 0x270000-0x570000, program_slave 0x1A00000-0x2000000.
    ASSERT_EQ(FLASH_ActivateLayout(3, 3), 0);
    const std::string strPkg = Root("tmp/Program.bin");
    struct {
        const char *pszWhat;
        const char *pszDevice;
        uint32_t ulLength;
        uint32_t ulFlashOffset;
        const char *pszLine; // %D: the device as given
    } const aRows[] = {
        {"another board's offset", "/dev/mtd4", 0x1000, 0xA00000,
         "Flash range 0xa00000-0xa01000 of %D lies outside its partition 0x270000-0x570000"},
        {"offset 0: the boot loader", "/dev/mtd4", 0x1000, 0,
         "Flash range 0x0-0x1000 of %D lies outside its partition 0x270000-0x570000"},
        {"one byte across the end", "/dev/mtd4", 0x1000, 0x56F001,
         "Flash range 0x56f001-0x570001 of %D lies outside its partition 0x270000-0x570000"},
        {"a slave partition", "/dev/mtd11", 0x1000, 0x1FFF000 + 1,
         "Flash range 0x1fff001-0x2000001 of %D lies outside its partition 0x1a00000-0x2000000"},
        {"a device that stands for no partition of the board", "/dev/mtd0", 0x1000, 0x270000,
         "Flash range 0x270000-0x271000 of %D lies in no partition of the board"},
    };
    for (const auto &stRow : aRows) {
        SCOPED_TRACE(stRow.pszWhat);
        // Starts each row with no calls file and an empty log, so a call or message from the row
        // before cannot decide this one.
        Reset();
        const std::string strDev = Dev(stRow.pszDevice);
        EXPECT_EQ(FLASH_WriteImage(strDev.c_str(), strPkg.c_str(), FLASH_TYPE_NOR, 0, stRow.ulLength,
                                   stRow.ulFlashOffset),
                  -1);
        EXPECT_FALSE(ts::Exists(Root("calls")));
        std::string strLine = stRow.pszLine;
        // The device path contains the temporary root, which is known only at run time, so it is
        // filled in here.
        strLine.replace(strLine.find("%D"), 2, strDev);
        EXPECT_NE(Log().find(strLine), std::string::npos) << strLine;
    }
    // The last bytes of the partition are its own.
    Reset();
    // 0x56F000 plus 0x1000 is exactly 0x570000, the partition's end, and is accepted; in decimal
    // the offset is 5697536.
    EXPECT_EQ(FLASH_WriteImage(Dev("/dev/mtd4").c_str(), strPkg.c_str(), FLASH_TYPE_NOR, 0, 0x1000, 0x56F000), 0);
    EXPECT_EQ(Calls(), "busybox flashcp -g 0 -l 4096 -o 5697536 " + strPkg + " " + Dev("/dev/mtd0") + "\n");
}

TEST_F(FlashWriteTest, RetriesUntilSuccessAndGivesUpAfterTen)
{
    std::string strPkg = Root("tmp/Program.bin");
    std::string strDev = Dev("/dev/mtd4");

    // Tries 0, 1 and 2 fail and the fourth succeeds, which makes four calls and three pauses. The
    // log numbers tries from 0, so "failed[3]" must not appear.
    FailNext("busybox", 3);
    ASSERT_TRUE(RecordSleeps());
    ASSERT_EQ(FLASH_WriteImage(strDev.c_str(), strPkg.c_str(), FLASH_TYPE_NOR, 0, 10, kKernelAt), 0);
    EXPECT_EQ(ft::Count(Calls(), "flashcp"), 4u);
    EXPECT_EQ(Sleeps(), "sleep 1\nsleep 1\nsleep 1\n"); // one second after each failed try
    std::string strLog = Log();
    for (int i = 0; i < 3; i++) {
        EXPECT_NE(strLog.find("NOR flash write failed[" + std::to_string(i) + "] error [3]"), std::string::npos);
    }
    EXPECT_EQ(strLog.find("failed[3]"), std::string::npos);
    EXPECT_EQ(strLog.find("final failed"), std::string::npos);
    EXPECT_NE(strLog.find("Write flash over."), std::string::npos);

    Reset();
    FailNext("busybox", 0);
    // More failures than the ten tries can use up, so no try succeeds. Clearing the busybox
    // counter lets the erase before them pass.
    FailNext("nandwrite", 100);
    ASSERT_TRUE(RecordSleeps());
    // Giving up returns -1, not the tool's exit status 3, which appears only when the erase itself
    // fails.
    EXPECT_EQ(FLASH_WriteImage(strDev.c_str(), strPkg.c_str(), FLASH_TYPE_NAND, 0, 10, 0), -1);
    EXPECT_EQ(ft::Count(Calls(), "nandwrite"), 10u);
    EXPECT_EQ(ft::Count(Sleeps(), "sleep 1\n"), 9u); // none after the last try
    // Together with the count of nine, the total length of 9 times 8 bytes proves that no pause of
    // another length was recorded.
    EXPECT_EQ(Sleeps().size(), 9 * std::string("sleep 1\n").size());
    // The erase is not part of the retry loop: ten tries at nandwrite follow one erase.
    EXPECT_EQ(ft::Count(Calls(), "flash_eraseall"), 1u);
    strLog = Log();
    EXPECT_NE(strLog.find("NAND flash write failed[9]."), std::string::npos);
    EXPECT_NE(strLog.find("NAND flash write final failed."), std::string::npos);
    EXPECT_EQ(strLog.find("Write flash over."), std::string::npos);
}

TEST_F(FlashWriteTest, NandEraseFailureIsNotRetried)
{
    // The single failure is spent on the erase, the first busybox call of a NAND write. The driver
    // stops there, hands back the tool's status 3 and never starts nandwrite, so nothing is
    // written over a partition that may be only partly erased.
    FailNext("busybox", 1);
    std::string strDev = Dev("/dev/mtd4");
    EXPECT_EQ(FLASH_WriteImage(strDev.c_str(), Root("tmp/Program.bin").c_str(), FLASH_TYPE_NAND, 0, 10, 0), 3);
    EXPECT_EQ(Calls(), "busybox flash_eraseall " + strDev + "\n");
    std::string strLog = Log();
    EXPECT_NE(strLog.find("Erase flash failed, err=3"), std::string::npos);
    EXPECT_NE(strLog.find("Erase flash failed."), std::string::npos);
}

TEST_F(FlashWriteTest, OverlongPathWordFailsEveryAttemptWithoutRunning)
{
    // This path is 87 characters long, 5 + 70 + 12, too long for one word of the command line. The
    // refusal is handled as a failed try, so ten failures are logged although no tool was started.
    std::string strPkg = "/tmp/" + std::string(70, 'p') + "/Program.bin";
    EXPECT_EQ(FLASH_WriteImage(Dev("/dev/mtd4").c_str(), strPkg.c_str(), FLASH_TYPE_NOR, 0, 10, kKernelAt), -1);
    EXPECT_FALSE(ts::Exists(Root("calls")));
    std::string strLog = Log();
    EXPECT_EQ(ft::Count(strLog, "NOR flash write failed["), 10u);
    EXPECT_NE(strLog.find("NOR flash write final failed."), std::string::npos);

    // NAND: the partition is not erased for a write that can never run.
    Reset();
    EXPECT_EQ(FLASH_WriteImage(Dev("/dev/mtd4").c_str(), strPkg.c_str(), FLASH_TYPE_NAND, 0, 10, 0), -1);
    EXPECT_FALSE(ts::Exists(Root("calls")));
    strLog = Log();
    EXPECT_EQ(ft::Count(strLog, "NAND flash write failed["), 10u);
    EXPECT_NE(strLog.find("NAND flash write final failed."), std::string::npos);

    // NAND, a device word too long for the erase itself: the erase is tried,
    // refused without running, and ends the write with its own messages.
    Reset();
    std::string strDev = "/dev/" + std::string(70, 'm');
    EXPECT_EQ(FLASH_WriteImage(strDev.c_str(), Root("tmp/Program.bin").c_str(), FLASH_TYPE_NAND, 0, 10, 0), -1);
    EXPECT_FALSE(ts::Exists(Root("calls")));
    strLog = Log();
    EXPECT_NE(strLog.find("Erase flash failed, err=-1"), std::string::npos);
    EXPECT_NE(strLog.find("Erase flash failed."), std::string::npos);
    // The refused erase ends the write before its retry loop, so not even a failed nandwrite try
    // is logged.
    EXPECT_EQ(strLog.find("NAND flash write"), std::string::npos);
}

TEST_F(FlashWriteTest, BlankInPathRunsNothing)
{
    // Split at blanks, this path would make the tool write another device.
    std::string strPkg = Root("tmp/x -m /dev/mtd1");
    // For NAND the missing calls file also shows that the path is checked before the erase, so the
    // partition keeps its content.
    for (uint32_t ulType : {FLASH_TYPE_NOR, FLASH_TYPE_NAND}) {
        SCOPED_TRACE(ulType);
        EXPECT_EQ(FLASH_WriteImageFile(Dev("/dev/mtd5").c_str(), strPkg.c_str(), ulType, 0, 10, 0), -1);
        EXPECT_FALSE(ts::Exists(Root("calls")));
        EXPECT_NE(Log().find("Invalid argument: path " + strPkg), std::string::npos);
    }
}

TEST_F(FlashWriteTest, CountMtdAndKillCommands)
{
    std::string strProc = "dev:    size   erasesize  name\n";
    for (int i = 0; i < 12; i++) {
        strProc += "mtd" + std::to_string(i) + ": 00100000 00020000 \"p" + std::to_string(i) + "\"\n";
    }
    // An overlong line whose continuation starts with "mtd" is still one line.
    strProc += "x" + std::string(510, ' ') + "mtd tail\n";
    // The file has a header, twelve device lines and one overlong line. Its first 511 characters
    // are what fgets takes into a 512-byte buffer, so a reader that treated each piece as a line
    // would see "mtd tail" as a thirteenth device.
    ASSERT_TRUE(ts::WriteFile(Root("proc/mtd"), strProc));
    EXPECT_EQ(FLASH_CountMtd(), 12);

    // killall is the scripted double here: it is first on PATH.
    std::string strKillall = Root("bin/killall");
    ASSERT_TRUE(ts::WriteFile(strKillall, kTool));
    chmod(strKillall.c_str(), 0755);
    FLASH_KillJffs2Gc();
    std::string strCalls = Calls();
    // One command per counted device, numbered from 0, so twelve devices end at mtd11. The newline
    // in the next check pins the whole device number.
    EXPECT_EQ(ft::Count(strCalls, "killall -9 jffs2_gcd_mtd"), 12u);
    EXPECT_NE(strCalls.find("killall -9 jffs2_gcd_mtd11\n"), std::string::npos);
    EXPECT_NE(Log().find("kill cmd killall -9 jffs2_gcd_mtd0"), std::string::npos);

    unlink(Root("proc/mtd").c_str());
    unlink(Root("calls").c_str());
    // An unreadable device list counts as no devices. The kill loop then has nothing to do, and
    // the log line is the only trace of the failure.
    EXPECT_EQ(FLASH_CountMtd(), 0);
    FLASH_KillJffs2Gc();
    EXPECT_FALSE(ts::Exists(Root("calls")));
    EXPECT_NE(Log().find("Failed to open No such file or directory"), std::string::npos);
}

TEST_F(FlashWriteTest, UnlockOnlyOnNor)
{
    // No /dev/mtd0 here: on NOR the open failure is logged, on NAND nothing is tried.
    FLASH_UnlockChip();
    EXPECT_EQ(Log().find("failed to open"), std::string::npos);
    // Unlocking takes no flash type argument and goes by the active layout: map 0 from SetUp is
    // the NAND case, map 3 the NOR one.
    ASSERT_EQ(FLASH_ActivateLayout(3, 3), 0);
    FLASH_UnlockChip();
    EXPECT_NE(Log().find("failed to open /dev/mtd0, error No such file or directory!"), std::string::npos);
}

TEST_F(FlashWriteTest, SharedRows)
{
    const std::string strPkg = Root("tmp/Program.bin");
    for (const ft::WRITE_ROW_S &row : ft::WriteRows()) {
        SCOPED_TRACE(row.pszWhat);
        // The layout is switched before Reset, so the log handed to the row check begins with this
        // row's write. A failed activation or write ends the whole test, and later rows are not
        // tried.
        ASSERT_EQ(FLASH_ActivateLayout(row.iProfile, row.iProfile), 0);
        Reset();
        ASSERT_EQ(FLASH_WriteImage(Dev(row.pszDevice).c_str(), strPkg.c_str(), row.ulFlashType, ft::kRowImageOffset,
                                   ft::kRowImageLength, row.ulFlashOffset),
                  0);
        ft::ExpectWriteRowLog(row, Log(), s_pRoot->path());
    }
}

} // namespace

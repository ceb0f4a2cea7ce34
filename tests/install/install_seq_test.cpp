// The install walk on an emulated recorder of profile 0, in-process: which
// images reach which partition, the progress marks of every step, the order of
// the steps, the package check of each step, and the customisation archive.
#include "flash/layout.h"
#include "install/install.h"
#include "package/package.h"
#include "platform/platform.h"
#include "tests/install/install_test_helpers.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>

namespace {

// A complete step publishes these six marks in this order. A step that stops early leaves a
// leading part of the list: nothing when the kernel write fails, 60 for the program, and 60, 70,
// 80 for the boot loader.
const std::vector<int> kStepMarks = {60, 70, 80, 85, 90, 95};

// All tests of the suite share one emulated recorder, so flash contents, log and files in /tmp
// carry over from one test to the next. A test that changes more than its own images has to put
// things back.
class InstallSeq : public it::DeviceSuite {
protected:
    static void SetUpTestSuite()
    {
        it::DeviceSetup stSetup;
        stSetup.openLog = true;
        stSetup.busybox = true;
        BringUp(stSetup);
    }

    // Prepare must have run first, since it fills strPkg_, pstTable_ and uCrc_. The uCrc argument
    // counts only when bUseCrc is false; otherwise the package's real CRC is used and the argument
    // is ignored.
    int Install(uint16_t usType, uint16_t usForce = 0, uint32_t uCrc = 0, bool bUseCrc = true)
    {
        stParam_ = {};
        stParam_.usUpdateType = usType;
        stParam_.usForceFlag = usForce;
        // The context only borrows stParam_, the text of strPkg_ and the table, so these must stay
        // unchanged until the call returns.
        UPDATE_INSTALL_CTX_S stCtx = {&stParam_, 0, nullptr, strPkg_.c_str(), pstTable_.get(), bUseCrc ? uCrc_ : uCrc};
        // Only this run's records count.
        callsBefore_ = dev().calls().size();
        return UPDATE_InstallPackage(&stCtx);
    }
};

TEST_F(InstallSeq, FullUpdateWritesEachImageToItsPartitionAndPublishesEveryMark)
{
    // None of the three sizes is a multiple of 4096, so each image ends in a partly filled block:
    // 300001 is 73 * 4096 + 993. The dumps below compare exactly the image's length and leave out
    // whatever follows it.
    const std::string strKernel = ts::RandomBytes(300001, 11);
    const std::string strProgram = ts::RandomBytes(700000, 12);
    const std::string strWeb = ts::RandomBytes(90000, 13);
    it::Package pkg;
    pkg.images = {{"--kernel", strKernel}, {"--program", strProgram}, {"--activex", strWeb}};
    Prepare(pkg);
    // Without and with the first-stage mark: a package without its own tool is
    // installed by the run itself either way.
    for (uint16_t usType : {uint16_t(UPDATE_TYPE_ALL), uint16_t(UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATE)}) {
        ASSERT_EQ(dev().run({ts::BinPath("nvrupd-emu"), "fault", dev().root(), "/dev/mtd4", "--clear"}).status, 0);
        ASSERT_EQ(Install(usType), 0) << Log();
        EXPECT_TRUE(dev().dump("/dev/mtd4", 0, static_cast<int64_t>(strKernel.size())) == strKernel);
        EXPECT_TRUE(dev().dump("/dev/mtd5", 0, static_cast<int64_t>(strProgram.size())) == strProgram);
        EXPECT_TRUE(dev().dump("/dev/mtd6", 0, static_cast<int64_t>(strWeb.size())) == strWeb);
        // Marks() looks only at records made since the latest Install, so the second pass also
        // sees six marks and not twelve.
        EXPECT_EQ(Marks(), kStepMarks);
        EXPECT_TRUE(dev().exists("/tmp/busybox"));
    }
    EXPECT_NE(Log().find("update uImage......"), std::string::npos);
    EXPECT_NE(Log().find("update web oem activex & logo......"), std::string::npos);
}

// The name /tmp/busybox is a link to a file outside the device root when the install starts. The
// run has to replace the link itself; writing through it would change the victim's text, and a
// chmod through it would change its mode.
TEST_F(InstallSeq, TheToolForTheAppletsReplacesALinkPlantedAtItsName)
{
    const std::string strKernel = ts::RandomBytes(5000, 41);
    it::Package pkg;
    pkg.images = {{"--kernel", strKernel}};
    Prepare(pkg);
    ts::TempDir outside;
    const std::string strVictim = outside / "victim";
    ASSERT_TRUE(ts::WriteFile(strVictim, "precious\n"));
    // The mode differs from the tool's 0755, so a mode change that followed the link would show up
    // in the check below.
    ASSERT_EQ(chmod(strVictim.c_str(), 0644), 0);
    const std::string strBusybox = dev().path("/tmp/busybox");
    const std::string strUpdate = dev().path("/tmp/update");
    ASSERT_TRUE(dev().writeFile("/tmp/update", ts::ReadFile(ts::BinPath("update"))));
    ASSERT_EQ(chmod(strUpdate.c_str(), 0755), 0);
    // symlink() fails when the name exists, so the regular file made by BringUp has to go first.
    ASSERT_EQ(unlink(strBusybox.c_str()), 0);
    ASSERT_EQ(symlink(strVictim.c_str(), strBusybox.c_str()), 0);

    EXPECT_EQ(Install(UPDATE_TYPE_UIMAGE), 0) << Log();
    EXPECT_TRUE(dev().dump("/dev/mtd4", 0, static_cast<int64_t>(strKernel.size())) == strKernel);
    EXPECT_EQ(ts::ReadFile(strVictim), "precious\n");
    struct stat st;
    ASSERT_EQ(stat(strVictim.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
    // and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // readlink() does not terminate its result. The zeroed buffer and the one byte held back from
    // the size do that.
    char szLink[256] = {};
    ASSERT_GT(readlink(strBusybox.c_str(), szLink, sizeof(szLink) - 1), 0);
    EXPECT_EQ(std::string(szLink), strUpdate);

    // The tool as the other tests expect it.
    ASSERT_EQ(unlink(strBusybox.c_str()), 0);
    // BringUp left only a regular /tmp/busybox, so /tmp/update goes as well before the tool is
    // copied back.
    ASSERT_EQ(unlink(strUpdate.c_str()), 0);
    ASSERT_TRUE(dev().writeFile("/tmp/busybox", ts::ReadFile(ts::BinPath("update"))));
    ASSERT_EQ(chmod(strBusybox.c_str(), 0755), 0);
}

// Three steps are asked for: the full update passes all its marks, the boot loader step fails on
// its write, and the configuration step must leave no trace in the log.
TEST_F(InstallSeq, StepsRunInBitOrderAndTheFirstFailureEndsTheWalk)
{
    it::Package pkg;
    pkg.images = {{"--kernel", ts::RandomBytes(5000, 21)}, {"--uboot", ts::RandomBytes(4000, 22)},
                  {"--config", ts::RandomBytes(3000, 23)}};
    Prepare(pkg);
    // The boot loader's partition refuses every write: the u-boot step fails
    // after the full-update step, and the configuration step never runs.
    ASSERT_TRUE(dev().fault("/dev/mtd1", {"--fail-writes", "100"}));
    // The whole-chip device gets the same fault, so the write fails whichever of the two devices
    // it goes to.
    ASSERT_TRUE(dev().fault("/dev/mtd0", {"--fail-writes", "100"}));
    const std::string strLogBefore = Log();
    int iRet = Install(UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_CONFIG);
    // The faults are cleared before the results are looked at, because later tests use the same
    // device.
    ASSERT_TRUE(dev().fault("/dev/mtd1", {"--clear"}));
    ASSERT_TRUE(dev().fault("/dev/mtd0", {"--clear"}));
    EXPECT_NE(iRet, 0);
    const std::string strLog = Log().substr(strLogBefore.size());
    // The message must carry the very code that Install returned, so the failing step's result
    // reaches the caller unchanged.
    EXPECT_NE(strLog.find("update Uboot.bin failed! ulRet=" + std::to_string(iRet)), std::string::npos) << strLog;
    EXPECT_EQ(strLog.find("loading config...."), std::string::npos);
    // Six marks come from the full update and three from the boot loader step, which stops after
    // 80. A configuration step would have added more.
    EXPECT_EQ(Marks(), (std::vector<int>{60, 70, 80, 85, 90, 95, 60, 70, 80})) << strLog;
}

TEST_F(InstallSeq, EachStepChecksThePackageUnlessForced)
{
    const std::string strKernel = ts::RandomBytes(4096, 31);
    it::Package pkg;
    pkg.images = {{"--kernel", strKernel}};
    Prepare(pkg);
    // The progress file is created beforehand so that its absence after the refused install proves
    // a removal.
    ASSERT_TRUE(dev().writeFile("/tmp/update_rate.log", "0"));
    // Flipping the lowest bit gives a value that is sure to differ from the real CRC. The refused
    // step returns -4 and publishes no mark, and both the package and the progress file are gone
    // afterwards.
    EXPECT_EQ(Install(UPDATE_TYPE_UIMAGE, 0, uCrc_ ^ 1, false), -4);
    EXPECT_FALSE(dev().exists("/tmp/Program.bin"));
    EXPECT_FALSE(dev().exists("/tmp/update_rate.log"));
    EXPECT_TRUE(Marks().empty());

    // The refused install deleted the package, so it has to be built again. The same wrong CRC
    // then passes because the force flag is set.
    Prepare(pkg);
    EXPECT_EQ(Install(UPDATE_TYPE_UIMAGE, 1, uCrc_ ^ 1, false), 0);
    EXPECT_TRUE(dev().dump("/dev/mtd4", 0, 4096) == strKernel);
}

TEST_F(InstallSeq, ConfigurationStepPassesEveryMarkAndRemountsReadOnly)
{
    it::Package pkg;
    pkg.images = {{"--config", ts::RandomBytes(2048, 41)}};
    Prepare(pkg);
    ASSERT_EQ(Install(UPDATE_TYPE_CONFIG), 0) << Log();
    EXPECT_EQ(Marks(), kStepMarks);
    // The default board is in group 1: its configuration is jffs2.
    const std::string strCalls = dev().calls().substr(callsBefore_);
    // The partition is written as mtd3 but mounted through its block device, mtdblock3. Only the
    // calls recorded since this Install are searched, so a remount from an earlier test cannot
    // satisfy the check.
    EXPECT_NE(strCalls.find("mount -o remount,ro -t jffs2 " + dev().path("/dev/mtdblock3") + " " +
                            dev().path("/var/runtime")),
              std::string::npos)
        << strCalls;
}

TEST_F(InstallSeq, AnImageThePackageDoesNotCarryIsLeftAlone)
{
    const std::string strKernel = ts::RandomBytes(8192, 51);
    it::Package pkg;
    pkg.images = {{"--kernel", strKernel}};
    Prepare(pkg);
    // The partition holds whatever earlier tests left there, so its first 64 KiB are compared with
    // themselves and not with a known image. An erase for the missing program image would show as
    // a difference.
    const std::string strProgramBefore = dev().dump("/dev/mtd5", 0, 65536);
    ASSERT_EQ(Install(UPDATE_TYPE_ALL), 0) << Log();
    EXPECT_TRUE(dev().dump("/dev/mtd4", 0, 8192) == strKernel);
    EXPECT_TRUE(dev().dump("/dev/mtd5", 0, 65536) == strProgramBefore);
}

TEST_F(InstallSeq, AnImageReachingPastThePackageFailsItsStepBeforeItsPartitionIsTouched)
{
    const std::string strKernel = ts::RandomBytes(8192, 56);
    const std::string strProgram = ts::RandomBytes(8192, 57);
    it::Package pkg;
    pkg.images = {{"--kernel", strKernel}, {"--program", strProgram}};
    // The header is covered by no check, so such a package passes the CRC.
    struct Case {
        // Each case overwrites one 32-bit field of one image descriptor in a good package, then
        // expects that image's step to fail with its partition unchanged.
        const char *pszName;
        uint16_t usType;
        int iIndex;        // descriptor of profile 0: 3 kernel, 4 program
        size_t uField;     // 128 FileLength, 132 FileOffset
        uint32_t uValue;
        const char *pszDevice;
        const char *pszFailed;
    };
    // The values sit at different limits: 0x7fff0000 is still positive as a signed 32-bit number,
    // 0x80000000 is not, the third moves the start instead of the length, and 8193 is a single
    // byte more than the 8192 packed.
    const Case astCases[] = {
        {"kernel longer than the package", UPDATE_TYPE_UIMAGE, 3, 128, 0x7fff0000U, "/dev/mtd4", "update uImage failed."},
        {"kernel length past 2^31", UPDATE_TYPE_UIMAGE, 3, 128, 0x80000000U, "/dev/mtd4", "update uImage failed."},
        {"kernel after the end", UPDATE_TYPE_UIMAGE, 3, 132, 0x7000000U, "/dev/mtd4", "update uImage failed."},
        {"program one byte too long", UPDATE_TYPE_PROGRAM, 4, 128, 8193U, "/dev/mtd5", "update program failed."},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        // The package is rebuilt for each case, as the one before left a changed descriptor in the
        // file.
        Prepare(pkg);
        // The partition holds a good image first.
        ASSERT_EQ(Install(c.usType), 0) << Log();
        const std::string strBefore = dev().dump(c.pszDevice, 0, 65536);
        std::string strData = ts::ReadFile(strPkg_);
        ASSERT_GT(strData.size(), 4096u);
        // Descriptors are 144 bytes each and start at 2052. The kernel's length is therefore at
        // 2052 + 3 * 144 + 128 = 2612 and the program's at 2756, well inside the 4096 bytes
        // asserted above.
        const size_t uAt = 2052 + 144 * static_cast<size_t>(c.iIndex) + c.uField;
        for (size_t i = 0; i < 4; i++) {
            // The field is stored low byte first: 8193, or 0x2001, becomes 01 20 00 00.
            strData[uAt + i] = static_cast<char>((c.uValue >> (8 * i)) & 0xff);
        }
        ASSERT_TRUE(ts::WriteFile(strPkg_, strData));
        // The table from Prepare still holds the old descriptor, so it is read again from the
        // changed file. uCrc_ stays as it was.
        pstTable_ = UPDATE_GetPkgFileTable(strPkg_.c_str());
        ASSERT_TRUE(pstTable_);
        const std::string strLogBefore = Log();
        EXPECT_EQ(Install(c.usType), -1);
        const std::string strLog = Log().substr(strLogBefore.size());
        EXPECT_NE(strLog.find(c.pszFailed), std::string::npos) << strLog;
        // The image's own message, naming the package, before the step's.
        const size_t uOwn = strLog.find(" lies beyond the end of " + strPkg_ + ".\n");
        EXPECT_NE(uOwn, std::string::npos) << strLog;
        EXPECT_LT(uOwn, strLog.find(c.pszFailed)) << strLog;
        EXPECT_TRUE(dev().dump(c.pszDevice, 0, 65536) == strBefore);
    }
}

// The archive is no real zip, yet every install here returns 0, so an archive that cannot be
// unpacked does not fail a step.
TEST_F(InstallSeq, CustomisationIsLoadedInEveryStepButAUbootStep)
{
    it::Package pkg;
    pkg.images = {{"--kernel", ts::RandomBytes(4096, 61)}, {"--uboot", ts::RandomBytes(4096, 62)},
                  {"--config", ts::RandomBytes(4096, 63)}, {"--custom", "PK-not-really-a-zip"}};
    Prepare(pkg);
    // iSteps counts the steps that log the archive's length, 19 bytes here, and iLoads those that
    // go on to load it. A full update with the boot loader gives 2 and 1, since the boot loader
    // step logs the length but skips the load.
    struct {
        uint16_t usType;
        int iSteps;
        int iLoads;
    } astCases[] = {
        {UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, 2, 1},
        {UPDATE_TYPE_ALL | UPDATE_TYPE_CONFIG, 2, 2},
        {UPDATE_TYPE_UBOOT, 1, 0},
    };
    for (const auto &c : astCases) {
        const size_t uBefore = Log().size();
        ASSERT_EQ(Install(c.usType), 0) << Log();
        const std::string strLog = Log().substr(uBefore);
        EXPECT_EQ(it::CountLines(strLog, "update UPDATE_LoadCustom."), c.iLoads) << c.usType;
        EXPECT_EQ(it::CountLines(strLog, "customization length: 19."), c.iSteps);
    }
    EXPECT_EQ(dev().readFile("/tmp/custom.zip"), "PK-not-really-a-zip");
}

TEST_F(InstallSeq, ABoardWithoutWebResourcesHasNoToolOrArchiveInThePackage)
{
    // On profile 1 the empty web-resources entry would put the update tool
    // and the customisation archive on the kernel's and the program's places.
    const std::string strKernel = ts::RandomBytes(8192, 71);
    it::Package pkg;
    pkg.profile = 1;
    pkg.images = {{"--kernel", strKernel}, {"--program", ts::RandomBytes(8192, 72)}};
    ASSERT_EQ(FLASH_ActivateLayout(1, 0), 0);
    Prepare(pkg);
    const size_t uBefore = Log().size();
    int iRet = Install(UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UPDATE);
    // The active layout is shared by the whole process. It goes back to profile 0 before the
    // result is asserted, so a failed install cannot leave profile 1 to the following tests.
    ASSERT_EQ(FLASH_ActivateLayout(0, 0), 0);
    ASSERT_EQ(iRet, 0) << Log();
    const std::string strLog = Log().substr(uBefore);
    EXPECT_EQ(strLog.find("after encode"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("customization length: 0."), std::string::npos) << strLog;
    EXPECT_TRUE(dev().dump("/dev/mtd4", 0, 8192) == strKernel);
}

// Lines of text that contain one of the needles, in order of appearance.
std::vector<std::string> LinesOf(const std::string &strText, const std::vector<std::string> &vNeedles)
{
    std::vector<std::string> v;
    std::istringstream in(strText);
    std::string strLine;
    while (std::getline(in, strLine)) {
        for (const std::string &strNeedle : vNeedles) {
            if (strLine.find(strNeedle) != std::string::npos) {
                // The needle is stored and not the line, so a result can be compared with a plain
                // list whatever else the line holds. A line with two needles gives two entries, in
                // the order of vNeedles.
                v.push_back(strNeedle);
            }
        }
    }
    return v;
}

// A package with an image of each kind a step writes itself.
it::Package EveryKindPackage(unsigned uSeed)
{
    it::Package pkg;
    for (const char *pszOpt : {"--kernel", "--program", "--activex", "--uboot", "--config"}) {
        // The seed grows with each image, so the five contents differ: a start of 81 uses 81 to
        // 85.
        pkg.images[pszOpt] = ts::RandomBytes(4096, uSeed++);
    }
    return pkg;
}

TEST_F(InstallSeq, AStepOfEveryKindWritesInItsOrderAndSaysSoOnTheConsole)
{
    Prepare(EveryKindPackage(81));
    const std::vector<std::string> vLines = {"update uImage......",
                                             "read FileName:",
                                             "update program......",
                                             "update web oem activex & logo......",
                                             "loading u-boot.bin....",
                                             "remount config mtd as read-only",
                                             "loading config...."};
    const size_t uBefore = Log().size();
    std::string strConsole;
    {
        // One step of all five kinds (a second stage may get such a step).
        it::Console console;
        stParam_ = {};
        // UPDATE_InstallImages is called directly because UPDATE_InstallPackage would split the
        // type bits into separate steps.
        UPDATE_INSTALL_CTX_S stCtx = {&stParam_, 0, "x", strPkg_.c_str(), pstTable_.get(), uCrc_};
        stCtx.ulType = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_ACTIVEX | UPDATE_TYPE_UBOOT |
                       UPDATE_TYPE_CONFIG;
        // Install is bypassed, so the starting point for Marks() has to be set here.
        callsBefore_ = dev().calls().size();
        UPDATE_LINK_S stLink = {};
        ASSERT_EQ(UPDATE_InstallImages(&stCtx, &stLink), 0) << Log();
        strConsole = console.text();
    }
    // The marks belong to the step and not to the images: five images in one step still give one
    // set of six.
    EXPECT_EQ(Marks(), kStepMarks);
    // The descriptor line reaches the console for the kernel only; the log
    // has it before every image.
    EXPECT_EQ(LinesOf(strConsole, vLines),
              (std::vector<std::string>{vLines[0], vLines[1], vLines[2], vLines[3], vLines[4], vLines[5], vLines[6]}))
        << strConsole;
    const std::string strLog = Log().substr(uBefore);
    // Each kind gives its own line and then the descriptor line. The configuration adds the
    // remount line in front, so the count is 4 * 2 + 3 = 11.
    EXPECT_EQ(LinesOf(strLog, vLines),
              (std::vector<std::string>{vLines[0], vLines[1], vLines[2], vLines[1], vLines[3], vLines[1], vLines[4],
                                        vLines[1], vLines[5], vLines[6], vLines[1]}))
        << strLog;
}

// Kernel, program and boot loader failures end the step with an error. For the web resources and
// the configuration the step goes on, passes every mark and returns 0.
TEST_F(InstallSeq, AFailedWriteEndsTheStepOnlyWhereItsKindSaysSo)
{
    Prepare(EveryKindPackage(91));
    const struct {
        uint16_t usType;
        const char *pszDevice;
        const char *pszFailed; // nullptr: the step goes on
        std::vector<int> vMarks;
    } astCases[] = {
        {UPDATE_TYPE_UIMAGE, "/dev/mtd4", "update uImage failed.", {}},
        {UPDATE_TYPE_PROGRAM, "/dev/mtd5", "update program failed.", {60}},
        {UPDATE_TYPE_ACTIVEX, "/dev/mtd6", nullptr, kStepMarks},
        {UPDATE_TYPE_UBOOT, "/dev/mtd1", "update uboot failed.", {60, 70, 80}},
        {UPDATE_TYPE_CONFIG, "/dev/mtd3", nullptr, kStepMarks},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszDevice);
        ASSERT_TRUE(dev().fault(c.pszDevice, {"--fail-writes", "100"}));
        ASSERT_TRUE(dev().fault("/dev/mtd0", {"--fail-writes", "100"}));
        const size_t uBefore = Log().size();
        const int iRet = Install(c.usType);
        ASSERT_TRUE(dev().fault(c.pszDevice, {"--clear"}));
        ASSERT_TRUE(dev().fault("/dev/mtd0", {"--clear"}));
        const std::string strLog = Log().substr(uBefore);
        // A nonzero result is expected exactly where the case names a failure message.
        EXPECT_EQ(iRet != 0, c.pszFailed != nullptr) << strLog;
        for (const auto &o : astCases) {
            if (o.pszFailed != nullptr) {
                // Both loops refer to elements of the same array, so comparing addresses picks out
                // the current case: its message must appear once and the others not at all.
                EXPECT_EQ(it::CountLines(strLog, o.pszFailed), &o == &c ? 1 : 0) << o.pszFailed << strLog;
            }
        }
        EXPECT_EQ(Marks(), c.vMarks) << strLog;
    }
}

// The argument is the step's bit number. Past the last name, at 11, the result is the text "null"
// and not a null pointer, so it can be printed as it is.
TEST(InstallNames, StepNamesComeFromTheTableOrTheReportNames)
{
    EXPECT_STREQ(UPDATE_StepName(0), "uImage.bin");
    EXPECT_STREQ(UPDATE_StepName(2), "Uboot.bin");
    EXPECT_STREQ(UPDATE_StepName(7), "Oem.bin");
    EXPECT_STREQ(UPDATE_StepName(8), "slave_uboot");
    EXPECT_STREQ(UPDATE_StepName(10), "slave_program");
    EXPECT_STREQ(UPDATE_StepName(11), "null");
}

} // namespace

// The slave board's images of an install step, in-process on an emulated NOR
// recorder of profile 3 whose map carries the three slave partitions: which
// step kinds write which slave image, the progress marks, an image the package
// does not carry, and a write that fails.
#include "flash/layout.h"
#include "install/install.h"
#include "package/package.h"
#include "platform/platform.h"
#include "tests/install/install_test_helpers.h"
#include "runtime/log.h"

#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr int kProfile = 3;

class Slave : public it::DeviceSuite {
protected:
    static void SetUpTestSuite()
    {
        it::DeviceSetup stSetup;
        stSetup.options.profile = kProfile;
        stSetup.profile = kProfile;
        stSetup.openLog = true;
        stSetup.busybox = true;
        BringUp(stSetup);
    }

    // Erases the three slave partitions, then runs the slave installer for a
    // step of kind ulType.
    int InstallSlave(uint32_t ulType)
    {
        for (const char *pszDev : {"/dev/mtd9", "/dev/mtd10", "/dev/mtd11"}) {
            EXPECT_EQ(dev().update({"flash_eraseall", dev().path(pszDev)}).status, 0);
        }
        stParam_ = {};
        stParam_.usUpdateType = static_cast<uint16_t>(ulType);
        UPDATE_INSTALL_CTX_S stCtx = {&stParam_, ulType, "x", strPkg_.c_str(), pstTable_.get(), 0};
        callsBefore_ = dev().calls().size();
        logBefore_ = Log().size();
        return UPDATE_InstallSlave(&stCtx);
    }

    bool Holds(const char *pszDev, const std::string &strImage)
    {
        return dev().dump(pszDev, 0, static_cast<int64_t>(strImage.size())) == strImage;
    }
    bool Erased(const char *pszDev)
    {
        std::string str = dev().dump(pszDev, 0, 4096);
        return !str.empty() && str.find_first_not_of('\xff') == std::string::npos;
    }
    std::string NewLog() { return Log().substr(logBefore_); }

    size_t logBefore_ = 0;
};

const std::string kSlaveUboot = ts::RandomBytes(70001, 51);
const std::string kSlaveKernel = ts::RandomBytes(150003, 52);
const std::string kSlaveProgram = ts::RandomBytes(230005, 53);

// A package with a kernel and the slave images of the given descriptors
// (11 boot loader, 12 kernel, 13 program: the image map's slave entries).
it::Package SlavePackage(std::vector<int> viSlaves)
{
    it::Package pkg;
    pkg.profile = kProfile;
    pkg.images = {{"--kernel", ts::RandomBytes(1000, 54)}};
    for (int i : viSlaves) {
        pkg.images["--image=" + std::to_string(i)] = i == 11 ? kSlaveUboot : i == 12 ? kSlaveKernel : kSlaveProgram;
    }
    return pkg;
}

TEST_F(Slave, EachSlaveImageGoesWithItsMasterKindOrItsOwnKind)
{
    Prepare(SlavePackage({11, 12, 13}));
    struct {
        uint32_t ulType;
        bool bUboot, bKernel, bProgram;
    } astRows[] = {
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_ACTIVEX, false, true, true},
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_UPDATE, false, true, false},
        {UPDATE_TYPE_PROGRAM, false, false, true},
        {UPDATE_TYPE_UBOOT, true, false, false},
        {UPDATE_TYPE_SLAVE_UBOOT, true, false, false},
        {UPDATE_TYPE_SLAVE_KERNEL, false, true, false},
        {UPDATE_TYPE_SLAVE_PROGRAM, false, false, true},
        {UPDATE_TYPE_CONFIG, false, false, false},
        {UPDATE_TYPE_ACTIVEX | UPDATE_TYPE_OEM, false, false, false},
    };
    for (const auto &stRow : astRows) {
        SCOPED_TRACE(stRow.ulType);
        ASSERT_EQ(InstallSlave(stRow.ulType), 0) << NewLog();
        EXPECT_EQ(stRow.bUboot, Holds("/dev/mtd9", kSlaveUboot));
        EXPECT_EQ(stRow.bKernel, Holds("/dev/mtd10", kSlaveKernel));
        EXPECT_EQ(stRow.bProgram, Holds("/dev/mtd11", kSlaveProgram));
        EXPECT_EQ(Marks(), (std::vector<int>{90, 95}));
        const std::string strLog = NewLog();
        EXPECT_EQ(stRow.bKernel, strLog.find("]update slave uImage......\n") != std::string::npos);
        EXPECT_EQ(stRow.bProgram, strLog.find("]update slave program......\n") != std::string::npos);
        EXPECT_EQ(stRow.bUboot, strLog.find("]loading slave u-boot.bin....\n") != std::string::npos);
        if (stRow.bKernel) {
            EXPECT_NE(strLog.find("]read FileName:img"), std::string::npos) << strLog;
            EXPECT_NE(strLog.find(", FileLength:150003, FileOffset: "), std::string::npos) << strLog;
        }
    }
}

TEST_F(Slave, AnImageThePackageDoesNotCarryIsSkippedAndTheMarksStillCome)
{
    // Descriptors 11 to 13 are absent from this package.
    Prepare(SlavePackage({}));
    ASSERT_EQ(InstallSlave(UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UBOOT), 0) << NewLog();
    for (const char *pszDev : {"/dev/mtd9", "/dev/mtd10", "/dev/mtd11"}) {
        EXPECT_TRUE(Erased(pszDev)) << pszDev;
    }
    EXPECT_EQ(Marks(), (std::vector<int>{90, 95}));
    EXPECT_EQ(dev().calls().substr(callsBefore_).find("flashcp"), std::string::npos);
}

TEST_F(Slave, AFailingImageEndsTheStepWithTheDriversCode)
{
    // No slave kernel in the package: the first image written is the one that fails.
    Prepare(SlavePackage({11, 13}));
    struct {
        uint32_t ulType;
        const char *pszFailed;
        std::vector<int> viMarks;
    } astRows[] = {
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM, "]update slave program failed.\n", {90}},
        // The slave boot loader's failure reads like the master's.
        {UPDATE_TYPE_UBOOT, "]update uboot failed.\n", {90, 95}},
    };
    for (const auto &stRow : astRows) {
        SCOPED_TRACE(stRow.pszFailed);
        ASSERT_TRUE(dev().fault("/dev/mtd0", {"--fail-writes", "1000"}));
        const int iRet = InstallSlave(stRow.ulType);
        ASSERT_TRUE(dev().fault("/dev/mtd0", {"--clear"}));
        EXPECT_EQ(iRet, -1);
        const std::string strLog = NewLog();
        EXPECT_NE(strLog.find(stRow.pszFailed), std::string::npos) << strLog;
        EXPECT_NE(strLog.find("]NOR flash write final failed.\n"), std::string::npos) << strLog;
        EXPECT_EQ(Marks(), stRow.viMarks);
    }
}

// A slave descriptor reaching past the package fails before its partition is
// touched, as the master images do.
TEST_F(Slave, AnImageReachingPastThePackageFailsBeforeItsPartitionIsTouched)
{
    Prepare(SlavePackage({12}));
    std::string strData = ts::ReadFile(strPkg_);
    const size_t uAt = 2052 + 144 * 12 + 128; // descriptor 12's FileLength
    const uint32_t uLen = 0x7fff0000U;
    for (size_t i = 0; i < 4; i++) {
        strData[uAt + i] = static_cast<char>((uLen >> (8 * i)) & 0xff);
    }
    ASSERT_TRUE(ts::WriteFile(strPkg_, strData));
    pstTable_ = UPDATE_GetPkgFileTable(strPkg_.c_str());
    ASSERT_TRUE(pstTable_);
    EXPECT_EQ(InstallSlave(UPDATE_TYPE_UIMAGE), -1);
    const std::string strLog = NewLog();
    EXPECT_NE(strLog.find("lies beyond the end of"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("]update slave uImage failed.\n"), std::string::npos) << strLog;
    EXPECT_EQ(dev().calls().substr(callsBefore_).find("flashcp"), std::string::npos);
    EXPECT_TRUE(Erased("/dev/mtd10"));
}

} // namespace

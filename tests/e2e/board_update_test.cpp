// Whole two-stage updates over TFTP on the boards that differ most from the
// plain NAND recorder: a NOR board (profile 3) whose images are copied into the
// chip at their flash offsets, and a NAND board with a slave board (profile 7)
// whose boot loader environment is rewritten; with flash faults injected on the
// way.
#include "tests/support/emu_device.h"
#include "tests/support/servers.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// The configuration image's descriptor: on a NOR board its partition is only erased.
constexpr int kConfigIndex = 2;

const char kEnvText[] = "bootargs=mem=64M console=ttyAMA0,115200\nbootcmd=bootm 0x82000000\nbootdelay=1\n";

int Count(const std::string &strText, const std::string &strNeedle)
{
    int n = 0;
    for (size_t u = strText.find(strNeedle); u != std::string::npos; u = strText.find(strNeedle, u + 1)) {
        n++;
    }
    return n;
}

// The progress values one process published, in order.
std::vector<int> ProgressOf(const std::string &strCalls, const std::string &strPid)
{
    std::vector<int> v;
    const std::string strKey = "progress " + strPid + " ";
    for (size_t u = strCalls.find(strKey); u != std::string::npos; u = strCalls.find(strKey, u + 1)) {
        v.push_back(std::stoi(strCalls.substr(u + strKey.size())));
    }
    return v;
}

// Process ids that published progress, in order of their first value.
std::vector<std::string> ProgressPids(const std::string &strCalls)
{
    std::vector<std::string> v;
    for (size_t u = strCalls.find("progress "); u != std::string::npos; u = strCalls.find("progress ", u + 1)) {
        size_t uStart = u + 9;
        std::string strPid = strCalls.substr(uStart, strCalls.find(' ', uStart) - uStart);
        if (std::find(v.begin(), v.end(), strPid) == v.end()) {
            v.push_back(strPid);
        }
    }
    return v;
}

// An image with its package descriptor index, its partition and where that
// partition starts in the chip.
struct Image {
    const char *pszOption; // fwpkg option, or "--image" with the index
    int iIndex;
    const char *pszDevice;
    uint32_t ulChipOffset;
    std::string strData;
};

struct Board {
    int iProfile;
    std::vector<std::string> vWords; // the kinds asked for
    uint32_t ulEraseSize;
    const char *pszInner; // installed inner version: whether the environment needs a rewrite
    std::vector<Image> vImages;
};

// kernel, program, web resources, boot loader, slave boot loader, slave
// kernel, slave program: sizes that end inside an erase block.
Board NorBoard()
{
    return {3,
            {"all", "uboot", "config"},
            0x10000,
            "KRDXV300R005B01",
            {{"--kernel", 3, "/dev/mtd4", 0x270000, ts::RandomBytes(150001, 1)},
             {"--program", 4, "/dev/mtd5", 0x570000, ts::RandomBytes(300003, 2)},
             {"--activex", 5, "/dev/mtd6", 0x14E0000, ts::RandomBytes(70007, 3)},
             {"--uboot", 0, "/dev/mtd1", 0x0, ts::RandomBytes(100009, 4)},
             {"--image", 11, "/dev/mtd9", 0x16E0000, ts::RandomBytes(90001, 5)},
             {"--image", 12, "/dev/mtd10", 0x1700000, ts::RandomBytes(130003, 6)},
             {"--image", 13, "/dev/mtd11", 0x1A00000, ts::RandomBytes(210005, 7)},
             {"--config", 2, "/dev/mtd3", 0xA0000, ts::RandomBytes(5000, 8)}}};
}

Board NandBoard()
{
    return {7,
            {"all", "uboot"},
            0x20000,
            "KRDXV300R003B03",
            {{"--kernel", 3, "/dev/mtd4", 0xCC0000, ts::RandomBytes(300001, 11)},
             {"--program", 4, "/dev/mtd5", 0x14C0000, ts::RandomBytes(500003, 12)},
             {"--activex", 5, "/dev/mtd6", 0x6AC0000, ts::RandomBytes(70007, 13)},
             {"--uboot", 0, "/dev/mtd1", 0x0, ts::RandomBytes(200009, 14)},
             {"--image", 11, "/dev/mtd9", 0x7440000, ts::RandomBytes(90001, 15)},
             {"--image", 12, "/dev/mtd10", 0x74C0000, ts::RandomBytes(330003, 16)},
             {"--image", 13, "/dev/mtd11", 0x77C0000, ts::RandomBytes(410005, 17)}}};
}

// Makes the package (with this build's update as its own tool) where tftpd serves it.
std::string MakePackage(const Board &stBoard, const std::string &strOut)
{
    ts::TempDir work("nvrpkg");
    std::vector<std::string> v = {ts::BinPath("fwpkg"), "create", "-o", strOut, "--inner", "KRDXV300R003B09",
                                  "--pub", "B3216P09", "--compat", "NVR-GA08", "--profile",
                                  std::to_string(stBoard.iProfile), "--update-tool", ts::BinPath("update")};
    for (const Image &st : stBoard.vImages) {
        const std::string strFile = work / std::to_string(st.iIndex);
        ts::WriteFile(strFile, st.strData);
        if (std::string(st.pszOption) == "--image") {
            v.insert(v.end(), {"--image", std::to_string(st.iIndex) + "=" + strFile});
        } else {
            v.insert(v.end(), {st.pszOption, strFile});
        }
    }
    ts::RunResult r = ts::Run(v);
    return r.status == 0 ? "" : r.out + r.err;
}

class BoardUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tftpd_.ok()) {
            GTEST_SKIP() << "needs tftpd-hpa (in.tftpd) and root";
        }
    }

    // A device of the board with its environment in both copies, made over
    // 0x20000 bytes by mkenvimage when that is at hand.
    std::unique_ptr<ts::EmuDevice> MakeDevice(const Board &stBoard)
    {
        ts::EmuOptions stOpt;
        stOpt.profile = stBoard.iProfile;
        stOpt.inn = stBoard.pszInner;
        stOpt.initIgnoresSignals = true;
        auto pDev = std::make_unique<ts::EmuDevice>(stOpt);
        if (!pDev->ok()) {
            ADD_FAILURE() << pDev->createResult().err;
            return pDev;
        }
        EXPECT_EQ(MakePackage(stBoard, tftpd_.file("Program.bin")), "");
        return pDev;
    }

    ts::RunResult Update(const ts::EmuDevice &dev, const Board &stBoard)
    {
        std::vector<std::string> v = {"-tftp", tftpd_.addr()};
        v.insert(v.end(), stBoard.vWords.begin(), stBoard.vWords.end());
        v.push_back("-wait");
        return dev.update(v, {}, "y\r");
    }

    ts::Tftpd tftpd_;
};

// The chip as it must look after flashcp put each image at its offset: the
// erase blocks an image touches are erased first, every other byte is as before.
std::string ExpectedChip(std::string strChip, const Board &stBoard)
{
    for (const Image &st : stBoard.vImages) {
        if (st.iIndex == kConfigIndex) {
            continue;
        }
        const uint32_t ulStart = st.ulChipOffset / stBoard.ulEraseSize * stBoard.ulEraseSize;
        const uint32_t ulEnd = static_cast<uint32_t>((st.ulChipOffset + st.strData.size() + stBoard.ulEraseSize - 1) /
                                                     stBoard.ulEraseSize * stBoard.ulEraseSize);
        strChip.replace(ulStart, ulEnd - ulStart, ulEnd - ulStart, '\xff');
        strChip.replace(st.ulChipOffset, st.strData.size(), st.strData);
    }
    return strChip;
}

TEST_F(BoardUpdate, NorBoardCopiesEveryImageIntoTheChipAtItsOffsetAndUnlocksIt)
{
    const Board stBoard = NorBoard();
    auto pDev = MakeDevice(stBoard);
    ASSERT_TRUE(pDev->ok());
    ts::EmuDevice &dev = *pDev;
    // Something in every partition beforehand, so that erasing shows.
    std::string strBefore = ts::RandomBytes(0x2000000, 40);
    ASSERT_TRUE(ts::WriteFile(dev.path("/tmp/chip.bin"), strBefore));
    ASSERT_EQ(dev.update({"flashcp", dev.path("/tmp/chip.bin"), dev.path("/dev/mtd0")}).status, 0);
    ASSERT_TRUE(dev.dump("/dev/mtd0") == strBefore);
    ASSERT_TRUE(dev.exists("/tmp/chip.bin") && std::remove(dev.path("/tmp/chip.bin").c_str()) == 0);
    // Three failed writes cost flashcp attempts, not the update.
    ASSERT_TRUE(dev.fault("/dev/mtd0", {"--fail-writes", "3"}));

    ts::RunResult r = Update(dev, stBoard);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char *psz : {"update all success!\n", "update uboot success!\n", "update config success!\n"}) {
        EXPECT_EQ(Count(r.out, psz), 1) << psz << r.out;
    }

    const std::string strChip = dev.dump("/dev/mtd0");
    std::string strWant = ExpectedChip(strBefore, stBoard);
    // The configuration partition of a NOR board is only erased.
    strWant.replace(0xA0000, 0x1D0000, 0x1D0000, '\xff');
    EXPECT_TRUE(strChip == strWant);
    for (const Image &st : stBoard.vImages) {
        if (st.iIndex != kConfigIndex) {
            EXPECT_TRUE(dev.dump(st.pszDevice, 0, static_cast<int64_t>(st.strData.size())) == st.strData)
                << st.pszDevice;
        }
    }

    const std::string strCalls = dev.calls();
    // One second stage per step (all, uboot, config); every stage unlocks the
    // whole chip once its install is over, the first stage last of all.
    const std::vector<std::string> vPids = ProgressPids(strCalls);
    ASSERT_EQ(vPids.size(), 4u) << strCalls;
    EXPECT_EQ(Count(strCalls, "MEMUNLOCK /dev/mtd0 0x0 0x2000000\n"), 4) << strCalls;
    EXPECT_GT(strCalls.rfind("MEMUNLOCK"), strCalls.rfind("progress")) << strCalls;
    // The second stages publish 90 and 95 in every step; the first stage ends at 100.
    for (size_t i = 1; i < vPids.size(); i++) {
        const std::vector<int> v = ProgressOf(strCalls, vPids[i]);
        EXPECT_NE(std::find(v.begin(), v.end(), 90), v.end());
        EXPECT_NE(std::find(v.begin(), v.end(), 95), v.end());
    }
    EXPECT_EQ(ProgressOf(strCalls, vPids[0]).back(), 100);
    const std::string strLog = dev.readFile("/var/log/update.log");
    // The three failed writes were flashcp attempts that were tried again.
    EXPECT_EQ(Count(strLog, "]NOR flash write failed["), 3) << strLog;
    EXPECT_EQ(Count(strLog, "final failed"), 0);
    for (const char *psz : {"update slave uImage......", "update slave program......", "loading slave u-boot.bin...."}) {
        EXPECT_EQ(Count(strLog, std::string("]") + psz + "\n"), 1) << psz;
    }
}

TEST_F(BoardUpdate, NandSlaveBoardWritesEachPartitionAndRewritesTheEnvironment)
{
    const Board stBoard = NandBoard();
    auto pDev = MakeDevice(stBoard);
    ASSERT_TRUE(pDev->ok());
    ts::EmuDevice &dev = *pDev;
    const bool bEnvTools = !ts::FindTool("fw_printenv").empty() && !ts::FindTool("mkenvimage").empty();
    if (bEnvTools) {
        for (const char *pszDev : {"/dev/mtd2", "/dev/mtd7"}) {
            ASSERT_TRUE(ts::WriteFile(dev.path("/tmp/env.txt"), kEnvText));
            ASSERT_EQ(ts::Run({ts::FindTool("mkenvimage"), "-s", "0x20000", "-o", dev.path("/tmp/env.bin"),
                               dev.path("/tmp/env.txt")})
                          .status,
                      0);
            ASSERT_EQ(dev.update({"flashcp", dev.path("/tmp/env.bin"), dev.path(pszDev)}).status, 0);
        }
    }
    // A bad block inside the kernel partition: nandwrite goes past it.
    ASSERT_TRUE(dev.markBad("/dev/mtd4", 1));

    ts::RunResult r = Update(dev, stBoard);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const Image &st : stBoard.vImages) {
        if (std::string(st.pszDevice) == "/dev/mtd4") {
            const size_t uEb = stBoard.ulEraseSize;
            EXPECT_TRUE(dev.dump(st.pszDevice, 0, static_cast<int64_t>(uEb)) == st.strData.substr(0, uEb));
            EXPECT_TRUE(dev.dump(st.pszDevice, 2 * uEb, static_cast<int64_t>(st.strData.size() - uEb)) ==
                        st.strData.substr(uEb));
            continue;
        }
        EXPECT_TRUE(dev.dump(st.pszDevice, 0, static_cast<int64_t>(st.strData.size())) == st.strData) << st.pszDevice;
    }
    const std::string strCalls = dev.calls();
    EXPECT_NE(strCalls.find("nandwrite"), std::string::npos);
    EXPECT_EQ(strCalls.find("MEMUNLOCK"), std::string::npos) << strCalls;
    const std::string strLog = dev.readFile("/var/log/update.log");
    EXPECT_NE(strLog.find("Image need to update env"), std::string::npos) << strLog;
    if (!bEnvTools) {
        GTEST_SKIP() << "fw_printenv and mkenvimage are needed on PATH (u-boot tools) to read the environment back";
    }
    // Both copies hold the same text, checksummed over the older generation's size.
    for (const char *pszDev : {"/dev/mtd2", "/dev/mtd7"}) {
        ts::WriteFile(dev.path("/tmp/copy.bin"), dev.dump(pszDev, 0, 0x80000));
        ts::WriteFile(dev.path("/tmp/fw_env.config"), dev.path("/tmp/copy.bin") + " 0x0 0x80000\n");
        ts::RunResult rEnv = ts::Run({ts::FindTool("fw_printenv"), "-c", dev.path("/tmp/fw_env.config")});
        EXPECT_EQ(rEnv.status, 0) << pszDev << rEnv.err;
        EXPECT_EQ(rEnv.out, kEnvText) << pszDev;
    }
}

// A fault that outlasts the driver's tries ends the update: the failing step's
// code travels up, the update is reported as failed and nothing as a success.
TEST_F(BoardUpdate, AFlashFaultThatLastsEndsTheUpdateAsAFailure)
{
    struct {
        Board stBoard;
        const char *pszDevice;
        std::vector<std::string> vFault;
        const char *pszStepFailed; // the step's own line, in the update log
        const char *pszDriverLine;
        const char *pszFirstStageCode; // what the first stage's step ended with
    } astRows[] = {
        // NOR: every flashcp attempt of the kernel fails; the second stage ends
        // with -1, which its exit status carries as 255.
        {NorBoard(), "/dev/mtd0", {"--fail-writes", "1000"}, "update uImage failed.", "NOR flash write final failed.",
         "255"},
        // NAND slave board: erasing the slave kernel fails with the erase's status.
        {NandBoard(), "/dev/mtd10", {"--fail-erases", "1"}, "update slave uImage failed.", "Erase flash failed.", "1"},
    };
    for (auto &stRow : astRows) {
        SCOPED_TRACE(stRow.pszStepFailed);
        stRow.stBoard.vWords = {"all"};
        auto pDev = MakeDevice(stRow.stBoard);
        ASSERT_TRUE(pDev->ok());
        ts::EmuDevice &dev = *pDev;
        ASSERT_TRUE(dev.fault(stRow.pszDevice, stRow.vFault));
        ts::RunResult r = Update(dev, stRow.stBoard);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find("Update failed. System reboot soon...\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("update all success!"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Update success."), std::string::npos) << r.out;
        const std::string strLog = dev.readFile("/var/log/update.log");
        EXPECT_NE(strLog.find(std::string("]") + stRow.pszStepFailed + "\n"), std::string::npos) << strLog;
        EXPECT_NE(strLog.find(std::string("]") + stRow.pszDriverLine + "\n"), std::string::npos) << strLog;
        EXPECT_NE(strLog.find(std::string("]update failed! please try again!, ulRet=") + stRow.pszFirstStageCode +
                              "\n"),
                  std::string::npos)
            << strLog;
        EXPECT_EQ(dev.readFile("/tmp/update_rate.log").find("100"), std::string::npos);
        EXPECT_FALSE(dev.exists("/var/runtime/log/update_record.log"));
    }
}

} // namespace

// The direct install of -d on emulated recorders: one image file from a local
// folder, from in.tftpd or from an FTP server on a loopback address, written
// whole to its partition; the kinds it refuses; a file the server does not have.
#include "tests/support/emu_device.h"
#include "tests/support/servers.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

int Count(const std::string &strText, const std::string &strNeedle)
{
    int n = 0;
    for (size_t u = strText.find(strNeedle); u != std::string::npos; u = strText.find(strNeedle, u + 1)) {
        n++;
    }
    return n;
}

ts::EmuOptions Board(int iProfile)
{
    ts::EmuOptions st;
    st.profile = iProfile;
    st.initIgnoresSignals = true;
    st.blank = true; // partitions an install must not touch read erased
    return st;
}

// The progress values the tool published, in order.
std::vector<int> Progress(const std::string &strCalls)
{
    std::vector<int> v;
    size_t u = 0;
    while ((u = strCalls.find("progress ", u)) != std::string::npos) {
        size_t uEnd = strCalls.find('\n', u);
        std::string strLine = strCalls.substr(u, uEnd - u);
        v.push_back(std::stoi(strLine.substr(strLine.rfind(' ') + 1)));
        u = uEnd;
    }
    return v;
}

// What a device partition holds at its start, as long as the image.
bool Holds(const ts::EmuDevice &dev, const std::string &strDevice, const std::string &strImage)
{
    return dev.dump(strDevice, 0, static_cast<int64_t>(strImage.size())) == strImage;
}

// The first bytes of a partition are still erased.
bool Untouched(const ts::EmuDevice &dev, const std::string &strDevice)
{
    const std::string strHead = dev.dump(strDevice, 0, 256 * 1024);
    return !strHead.empty() && strHead.find_first_not_of('\xff') == std::string::npos;
}

TEST(DirectImage, ALocalFileLandsInTheKindsPartitionOnEveryBoard)
{
    struct {
        int iProfile;
        std::vector<std::string> vWords;
        const char *pszFile;
        const char *pszDevice;
    } astRows[] = {
        {0, {"uImage"}, "uImage", "/dev/mtd4"},
        {0, {"program"}, "program.img", "/dev/mtd5"},
        {0, {"activex"}, "activex.img", "/dev/mtd6"},
        {3, {"uImage"}, "uImage", "/dev/mtd4"}, // NOR: flashcp into the partition
        {3, {"slavekernel"}, "uImage_slave", "/dev/mtd10"},
        {3, {"slaveprogram"}, "program_slave.img", "/dev/mtd11"},
        {3, {"slvaeuboot"}, "u-boot_slave.bin", "/dev/mtd9"},
        {7, {"program", "uImage"}, "uImage", "/dev/mtd4"}, // NAND; the kernel comes first
    };
    unsigned uSeed = 1;
    for (const auto &stRow : astRows) {
        SCOPED_TRACE(std::string(stRow.pszFile) + " on profile " + std::to_string(stRow.iProfile));
        ts::EmuDevice dev(Board(stRow.iProfile));
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        ts::TempDir dir;
        const std::string strImage = ts::RandomBytes(70001, uSeed++);
        ASSERT_TRUE(ts::WriteFile(dir / stRow.pszFile, strImage));
        if (stRow.vWords.size() > 1) {
            ASSERT_TRUE(ts::WriteFile(dir / "program.img", ts::RandomBytes(5000, 99)));
        }
        std::vector<std::string> vArgs = {"-local", dir.path()};
        vArgs.insert(vArgs.end(), stRow.vWords.begin(), stRow.vWords.end());
        vArgs.insert(vArgs.end(), {"-d", "-w"});
        ts::RunResult r = dev.update(vArgs);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Holds(dev, stRow.pszDevice, strImage));
        // The file is written where it lies: nothing is put under /tmp.
        EXPECT_FALSE(dev.exists(std::string("/tmp/") + stRow.pszFile));
        const std::string strCalls = dev.calls();
        EXPECT_EQ(Progress(strCalls), (std::vector<int>{5, 10, 40})) << strCalls;
        EXPECT_NE(strCalls.find("killall daemon core"), std::string::npos);
        EXPECT_EQ(strCalls.find("init SIGTERM"), std::string::npos) << strCalls;
        if (stRow.vWords.size() > 1) {
            EXPECT_TRUE(Untouched(dev, "/dev/mtd5"));
        }
    }
}

TEST(DirectImage, KindsWithoutADirectPathAndFilesThatCannotBeExaminedWriteNothing)
{
    ts::EmuDevice dev(Board(0));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::TempDir dir;
    ASSERT_TRUE(ts::WriteFile(dir / "config.img", ts::RandomBytes(4096, 5)));
    struct {
        std::vector<std::string> vArgs;
        const char *pszLine;
    } astRows[] = {
        {{"-local", dir.path(), "config", "-d", "-w"}, "not support this type, please check you param!\n"},
        // No uImage in the folder: its size cannot be taken, so nothing is erased.
        {{"-local", dir.path(), "uImage", "-d", "-w"}, "update uImage failed.\n"},
    };
    for (const auto &stRow : astRows) {
        SCOPED_TRACE(stRow.pszLine);
        ts::RunResult r = dev.update(stRow.vArgs);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(stRow.pszLine), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("load or update failed!\n"), std::string::npos) << r.out;
        EXPECT_NE(dev.calls().find("/tmp/reboot"), std::string::npos);
    }
    EXPECT_EQ(dev.calls().find("flash_eraseall"), std::string::npos) << dev.calls();
    for (const char *pszDev : {"/dev/mtd3", "/dev/mtd4"}) {
        EXPECT_TRUE(Untouched(dev, pszDev)) << pszDev;
    }
}

TEST(DirectImage, TftpFetchesTheImageIntoTmpAndWritesIt)
{
    ts::Tftpd tftpd;
    if (!tftpd.ok()) {
        GTEST_SKIP() << "needs tftpd-hpa (in.tftpd) and root";
    }
    const std::string strKernel = ts::RandomBytes(300001, 21);
    const std::string strSlave = ts::RandomBytes(90001, 22);
    ASSERT_TRUE(ts::WriteFile(tftpd.file("uImage"), strKernel));
    ASSERT_EQ(mkdir(tftpd.file("imgs").c_str(), 0755), 0);
    ASSERT_TRUE(ts::WriteFile(tftpd.file("imgs/uImage_slave"), strSlave));

    ts::EmuDevice dev(Board(3));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::RunResult r = dev.update({"-tftp", tftpd.addr(), "uImage", "-d", "-w"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Holds(dev, "/dev/mtd4", strKernel));
    EXPECT_TRUE(ts::ReadFile(dev.path("/tmp/uImage")) == strKernel);
    // With -path the file is asked for below the folder.
    r = dev.update({"-tftp", tftpd.addr(), "-path", "imgs", "slavekernel", "-d", "-w"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Holds(dev, "/dev/mtd10", strSlave));

    const std::string strLog = dev.readFile("/var/log/update.log");
    EXPECT_NE(strLog.find("]loading cmd: tftp -g -r uImage -l " + dev.path("/tmp/uImage") + " -b 8192 " +
                          tftpd.addr() + "\n"),
              std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("]loading cmd: tftp -g -r imgs/uImage_slave -l " + dev.path("/tmp/uImage_slave")),
              std::string::npos);
    EXPECT_EQ(Count(strLog, "]loading done!\n"), 2);
    EXPECT_EQ(Count(dev.calls(), "\ntftp -g"), 2);
}

TEST(DirectImage, FtpPasswordWithShellCharactersReachesTheServerAndIsMaskedInTheLog)
{
    const std::string strPass = "p;w$(touch x)`id`'\"";
    ts::Ftpd ftpd("admin", strPass);
    if (!ftpd.ok()) {
        GTEST_SKIP() << "needs Debian's python3 with pyftpdlib and root (port 21)";
    }
    const std::string strProgram = ts::RandomBytes(200003, 31);
    ASSERT_EQ(mkdir(ftpd.file("pub").c_str(), 0755), 0);
    ASSERT_TRUE(ts::WriteFile(ftpd.file("pub/program.img"), strProgram));

    ts::EmuDevice dev(Board(0));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::RunResult r = dev.update({"-ftp", ftpd.addr(), "-u", "admin", "-p", strPass, "-path", "pub", "program", "-d",
                                  "-w"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Holds(dev, "/dev/mtd5", strProgram));
    EXPECT_TRUE(Untouched(dev, "/dev/mtd4"));
    EXPECT_FALSE(ts::Exists(dev.path("x")));

    const std::string strLog = dev.readFile("/var/log/update.log");
    EXPECT_EQ(strLog.find("p;w$"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("]loading cmd: ftpget -u admin -p ****** " + ftpd.addr() + " " +
                          dev.path("/tmp/program.img") + " pub/program.img\n"),
              std::string::npos)
        << strLog;
    EXPECT_EQ(r.out.find("p;w$"), std::string::npos);
}

TEST(DirectImage, AMissingFileCostsThreeAttemptsEachFollowedByAPause)
{
    ts::Tftpd tftpd;
    if (!tftpd.ok()) {
        GTEST_SKIP() << "needs tftpd-hpa (in.tftpd) and root";
    }
    ts::EmuDevice dev(Board(3));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ASSERT_TRUE(dev.recordSleeps());
    ts::RunResult r = dev.update({"-tftp", tftpd.addr(), "u-boot", "-d", "-w"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("load image file failed! please try again!\nload or update failed!\n"), std::string::npos)
        << r.out;
    const std::string strCalls = dev.calls();
    EXPECT_EQ(Count(strCalls, "\ntftp -g -r u-boot.bin -l " + dev.path("/tmp/u-boot.bin")), 3) << strCalls;
    std::vector<std::string> vSleeps = dev.sleeps();
    ASSERT_GE(vSleeps.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(vSleeps.begin(), vSleeps.begin() + 3),
              (std::vector<std::string>{"sleep 1", "sleep 1", "sleep 1"}));
    EXPECT_EQ(Progress(strCalls), (std::vector<int>{5, 10})) << strCalls;
    // The shell reboot line follows; nothing was written.
    EXPECT_NE(strCalls.find("/tmp/reboot"), std::string::npos) << strCalls;
    EXPECT_EQ(strCalls.find("flashcp"), std::string::npos) << strCalls;
    EXPECT_TRUE(Untouched(dev, "/dev/mtd1"));
}

} // namespace

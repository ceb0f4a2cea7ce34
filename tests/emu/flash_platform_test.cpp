// The platform layer's emulator backend: which paths reach the flash model, and
// how its descriptors behave.
#include "emu/model/flash.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr uint32_t kBlock = 0x10000;

// One emulated root for the whole process: the platform layer reads NVRUPD_ROOT
// once. A NOR chip of 8 blocks: mtd0 the chip, mtd1 its second half; ROOT/dev/mtd9
// is an ordinary file, as a node the chip does not have would be.
class PlatformMtd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pDir = new ts::TempDir("nvr");
        EMU_MTD_NODE_S st0;
        st0.ullSize = 8 * kBlock;
        st0.ulEraseSize = kBlock;
        st0.strName = "chip";
        EMU_MTD_NODE_S st1 = st0;
        st1.uIndex = 1;
        st1.ullOffset = 4 * kBlock;
        st1.ullSize = 4 * kBlock;
        st1.strName = "half";
        ASSERT_EQ(EMU_FlashCreate(s_pDir->path(), 8 * kBlock, {st0, st1}), 0);
        ASSERT_TRUE(ts::WriteFile(*s_pDir / "dev/mtd9", "plain file"));
        ASSERT_EQ(mkdir((*s_pDir / "tmp").c_str(), 0755), 0);
        ASSERT_EQ(setenv("NVRUPD_ROOT", s_pDir->path().c_str(), 1), 0);
        ASSERT_EQ(PLAT_Init(), 0);
    }
    static void TearDownTestSuite()
    {
        delete s_pDir;
        s_pDir = nullptr;
    }
    static std::string Path(const std::string &strRel) { return s_pDir->path() + strRel; }

    static ts::TempDir *s_pDir;
};
ts::TempDir *PlatformMtd::s_pDir = nullptr;

struct PlatFd {
    explicit PlatFd(int i) : iFd(i) {}
    ~PlatFd()
    {
        if (iFd >= 0) {
            PLAT_Close(iFd);
        }
    }
    int iFd;
};

int GetInfo(int iFd, struct mtd_info_user &st) { return PLAT_Ioctl(iFd, MEMGETINFO, &st); }

// The kernel refuses an ioctl a file does not know with ENOTTY; user-mode qemu
// answers the MTD ones, which it does not translate, with ENOSYS.
bool NotAnMtdError(int iErr) { return iErr == ENOTTY || iErr == ENOSYS; }

TEST_F(PlatformMtd, NodesOfTheChipOpenTheFlashByAnySpelling)
{
    ASSERT_EQ(symlink(Path("/dev/mtd1").c_str(), Path("/tmp/link").c_str()), 0);
    for (const std::string &strPath :
         {Path("/dev/mtd1"), Path("/dev/../dev//mtd1"), Path("/tmp/link"), std::string(PLAT_DevicePath("/dev/mtd1"))}) {
        PlatFd fd(PLAT_Open(strPath.c_str(), O_RDWR | O_SYNC));
        ASSERT_GE(fd.iFd, 0) << strPath;
        struct stat st;
        ASSERT_EQ(PLAT_Fstat(fd.iFd, &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << strPath;
        struct mtd_info_user stInfo;
        ASSERT_EQ(GetInfo(fd.iFd, stInfo), 0) << strPath;
        EXPECT_EQ(stInfo.type, MTD_NORFLASH);
        EXPECT_EQ(stInfo.size, 4 * kBlock);
    }
    unlink(Path("/tmp/link").c_str());

    // What goes in through one node comes out of the chip at its offset.
    PlatFd fd1(PLAT_Open(Path("/dev/mtd1").c_str(), O_RDWR));
    PlatFd fd0(PLAT_Open(Path("/dev/mtd0").c_str(), O_RDONLY));
    struct erase_info_user stErase = {0, kBlock};
    ASSERT_EQ(PLAT_Ioctl(fd1.iFd, MEMERASE, &stErase), 0);
    ASSERT_EQ(PLAT_Lseek(fd1.iFd, 10, SEEK_SET), 10);
    ASSERT_EQ(PLAT_Write(fd1.iFd, "flash", 5), 5);
    ASSERT_EQ(PLAT_Lseek(fd0.iFd, 4 * kBlock + 10, SEEK_SET), 4 * kBlock + 10);
    char sz[6] = {0};
    ASSERT_EQ(PLAT_Read(fd0.iFd, sz, 5), 5);
    EXPECT_STREQ(sz, "flash");
}

TEST_F(PlatformMtd, OtherPathsAreOrdinaryFiles)
{
    // A node the chip lacks is whatever file lies there: not an MTD device.
    PlatFd fd(PLAT_Open(Path("/dev/mtd9").c_str(), O_RDWR));
    ASSERT_GE(fd.iFd, 0);
    struct stat st;
    ASSERT_EQ(PLAT_Fstat(fd.iFd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    struct mtd_info_user stInfo;
    EXPECT_EQ(GetInfo(fd.iFd, stInfo), -1);
    EXPECT_TRUE(NotAnMtdError(errno)) << strerror(errno);
    char sz[11] = {0};
    EXPECT_EQ(PLAT_Read(fd.iFd, sz, 10), 10);
    EXPECT_STREQ(sz, "plain file");

    EXPECT_EQ(PLAT_Open(Path("/dev/mtd5").c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    // The host's own /dev/mtd0 (if any) is not the emulated chip.
    int iHost = PLAT_Open("/dev/mtd0", O_RDONLY);
    if (iHost >= 0) {
        EXPECT_NE(GetInfo(iHost, stInfo), 0);
        PLAT_Close(iHost);
    }
}

TEST_F(PlatformMtd, AClosedNodeLeavesNoTraceOnItsNumber)
{
    int iFd = PLAT_Open(Path("/dev/mtd1").c_str(), O_RDWR);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(PLAT_Close(iFd), 0);
    PlatFd fd(PLAT_Open(Path("/dev/mtd9").c_str(), O_RDONLY));
    ASSERT_EQ(fd.iFd, iFd); // the lowest free number comes back
    struct mtd_info_user stInfo;
    EXPECT_EQ(GetInfo(fd.iFd, stInfo), -1);
    EXPECT_TRUE(NotAnMtdError(errno)) << strerror(errno);
}

TEST_F(PlatformMtd, ThreadsWorkOnTheirOwnDescriptors)
{
    {
        PlatFd fd(PLAT_Open(Path("/dev/mtd0").c_str(), O_RDWR));
        struct erase_info_user stErase = {0, 8 * kBlock};
        ASSERT_EQ(PLAT_Ioctl(fd.iFd, MEMERASE, &stErase), 0);
    }
    // Two threads write 8 KiB chunks to their own half of the chip, the way the
    // worker and the main thread might.
    auto fnWriter = [](uint32_t uBase, char c, int *piErrors) {
        PlatFd fd(PLAT_Open(Path("/dev/mtd0").c_str(), O_RDWR));
        std::string str(8192, c);
        for (uint32_t u = 0; u < 32; u++) {
            if (PLAT_Lseek(fd.iFd, uBase + u * 8192, SEEK_SET) != static_cast<off_t>(uBase + u * 8192) ||
                PLAT_Write(fd.iFd, str.data(), str.size()) != 8192) {
                (*piErrors)++;
            }
        }
    };
    int aiErrors[2] = {0, 0};
    std::thread t1(fnWriter, 0, 'a', &aiErrors[0]);
    std::thread t2(fnWriter, 4 * kBlock, 'b', &aiErrors[1]);
    t1.join();
    t2.join();
    EXPECT_EQ(aiErrors[0] + aiErrors[1], 0);
    PlatFd fd(PLAT_Open(Path("/dev/mtd0").c_str(), O_RDONLY));
    std::string str(8 * kBlock, '\0');
    ASSERT_EQ(PLAT_Read(fd.iFd, str.data(), str.size()), static_cast<ssize_t>(str.size()));
    EXPECT_EQ(str.substr(0, 4 * kBlock), std::string(4 * kBlock, 'a'));
    EXPECT_EQ(str.substr(4 * kBlock), std::string(4 * kBlock, 'b'));
}

} // namespace

// The MTD requests of the flash code on emulated NOR and NAND nodes, opened
// through the platform layer as the flash code opens them.
#include "emu/model/records.h"
#include "flash/mtd.h"
#include "platform/io.h"
#include "platform/platform.h"
#include "tests/flash/flash_test_helpers.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sends the info, erase, bad-block and unlock requests to a NOR and a NAND node that share one
// emulated chip, and checks results, errno and flash content. The chip is set up once for the
// whole suite, so content, bad-block marks, faults and the call log carry over from test to test.
// For that reason the erase test programs its own content first, and the bad-block test takes back
// its mark and its fault. Each test opens its own descriptor.
constexpr uint32_t kNor = 1;  // NOR, 4 blocks of 64 KiB
constexpr uint32_t kNand = 2; // NAND, 4 blocks of 128 KiB
constexpr uint32_t kNorBlock = 0x10000;
constexpr uint32_t kNandBlock = 0x20000;

class FlashMtdTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The nodes do not overlap: NOR covers 0 to 0x40000, NAND 0x100000 to 0x180000, both
        // inside the 0x200000 chip.
        ft::SetUpChip(0x200000, {
                                    ft::Node(kNor, 0, 4 * kNorBlock, kNorBlock, false),
                                    ft::Node(kNand, 0x100000, 4 * kNandBlock, kNandBlock, true),
                                });
    }
    static void TearDownTestSuite() { ft::TearDownChip(); }

    // Gives an owning descriptor that may be invalid, so callers check it before use. It is opened
    // read-write because the erase and unlock tests use it too.
    static PLAT_Fd Open(uint32_t uIndex)
    {
        std::string strDev = "/dev/mtd" + std::to_string(uIndex);
        return PLAT_Fd(PLAT_Open(PLAT_DevicePath(strDev.c_str()), O_RDWR));
    }
};

TEST_F(FlashMtdTest, GetInfoReportsTheDeviceAndClearsWhatItCannotFill)
{
    struct Case {
        uint32_t uIndex;
        uint8_t ucType;
        uint32_t ulSize;
        uint32_t ulEraseSize;
    } const astCases[] = {
        {kNor, MTD_NORFLASH, 4 * kNorBlock, kNorBlock},
        {kNand, MTD_NANDFLASH, 4 * kNandBlock, kNandBlock},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.uIndex);
        PLAT_Fd fd = Open(c.uIndex);
        ASSERT_TRUE(fd);
        struct mtd_info_user st;
        // The 0xAB fill makes a field that the request leaves alone differ from the expected
        // values.
        memset(&st, 0xAB, sizeof(st));
        ASSERT_EQ(FLASH_MtdGetInfo(fd.Get(), &st), 0);
        EXPECT_EQ(st.type, c.ucType);
        EXPECT_EQ(st.size, c.ulSize);
        EXPECT_EQ(st.erasesize, c.ulEraseSize);
    }

    // A plain file is no MTD device: the request fails (with the system's own
    // errno, which a user-mode emulator may choose) and leaves nothing stale.
    std::string strPlain = ft::Root() + "/plain.bin";
    // The file must exist, so that the open succeeds and the failure comes from the request
    // itself.
    ASSERT_TRUE(ts::WriteFile(strPlain, "x"));
    PLAT_Fd fd(PLAT_Open(strPlain.c_str(), O_RDWR));
    ASSERT_TRUE(fd);
    struct mtd_info_user st;
    memset(&st, 0xAB, sizeof(st));
    EXPECT_EQ(FLASH_MtdGetInfo(fd.Get(), &st), -1);
    EXPECT_EQ(st.erasesize, 0u);
    EXPECT_EQ(st.size, 0u);
}

TEST_F(FlashMtdTest, EraseClearsWholeBlocksAndRefusesOthers)
{
    const std::string strOld = ft::Pattern(4 * kNorBlock, 3);
    ft::ProgramNode(kNor, 0, strOld);
    PLAT_Fd fd = Open(kNor);
    ASSERT_TRUE(fd);
    // Erases blocks 1 and 2, 0x10000 to 0x30000. Blocks 0 and 3 keep the old pattern and show an
    // erase that reaches too far on either side.
    ASSERT_EQ(FLASH_MtdErase(fd.Get(), kNorBlock, 2 * kNorBlock), 0);
    std::string strFlash = ft::ReadNode(kNor, 0, 4 * kNorBlock);
    EXPECT_EQ(ft::FirstDiff(strFlash.substr(0, kNorBlock), strOld.substr(0, kNorBlock)), -1);
    EXPECT_EQ(ft::FirstDiff(strFlash.substr(kNorBlock, 2 * kNorBlock), std::string(2 * kNorBlock, '\xff')), -1);
    EXPECT_EQ(ft::FirstDiff(strFlash.substr(3 * kNorBlock), strOld.substr(3 * kNorBlock)), -1);

    // Handed to the driver as given: no alignment, no clipping.
    struct Case {
        const char *pszWhat;
        uint32_t ulStart;
        uint32_t ulLength;
    } const astCases[] = {
        {"unaligned start", kNorBlock / 2, kNorBlock},
        {"partial block", 0, kNorBlock / 2},
        {"past the end", 3 * kNorBlock, 2 * kNorBlock},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        // Cleared so that an errno left by an earlier call cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(FLASH_MtdErase(fd.Get(), c.ulStart, c.ulLength), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // Both the unaligned and the partial request begin in block 0, so its old content shows that a
    // refused erase changed nothing there.
    EXPECT_EQ(ft::FirstDiff(ft::ReadNode(kNor, 0, kNorBlock), strOld.substr(0, kNorBlock)), -1);
}

TEST_F(FlashMtdTest, BadBlockQuery)
{
    PLAT_Fd fd = Open(kNand);
    ASSERT_TRUE(fd);
    ASSERT_EQ(EMU_FlashSetBad(ft::Root(), kNand, 2, true), 0);
    // The query has three answers: 0 for a good block, 1 for a bad one, -1 when the driver cannot
    // tell. A caller that only tests for non-zero would take the last for a bad block.
    EXPECT_EQ(FLASH_MtdBadBlock(fd.Get(), 0), 0);
    EXPECT_EQ(FLASH_MtdBadBlock(fd.Get(), 2 * kNandBlock), 1);
    EXPECT_EQ(FLASH_MtdBadBlock(fd.Get(), 2 * kNandBlock + 0x800), 1); // any offset inside the block
    EXPECT_EQ(FLASH_MtdBadBlock(fd.Get(), 3 * kNandBlock), 0);
    ASSERT_EQ(EMU_FlashSetBad(ft::Root(), kNand, 2, false), 0);

    EMU_FAULT_S stNoBb;
    stNoBb.bBadBlockUnsupported = true;
    ft::SetFault(kNand, stNoBb);
    errno = 0;
    EXPECT_EQ(FLASH_MtdBadBlock(fd.Get(), 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    ft::ClearFault(kNand);
}

TEST_F(FlashMtdTest, UnlockReachesTheDriver)
{
    PLAT_Fd fd = Open(kNor);
    ASSERT_TRUE(fd);
    ASSERT_EQ(FLASH_MtdUnlock(fd.Get(), 0, 4 * kNorBlock), 0);
    std::vector<EMU_CALL_S> vCalls;
    ASSERT_EQ(EMU_ReadCalls(ft::Root().c_str(), vCalls), 0);
    // The log also holds calls of earlier tests, so only its last entry belongs to this unlock.
    // Its length word 0x40000 is 4 blocks of 0x10000.
    ASSERT_FALSE(vCalls.empty());
    EXPECT_EQ(vCalls.back().vWords, (std::vector<std::string>{"MEMUNLOCK", "/dev/mtd1", "0x0", "0x40000"}));

    errno = 0;
    // Eight blocks are twice the node's size, and the driver's refusal has to come back to the
    // caller.
    EXPECT_EQ(FLASH_MtdUnlock(fd.Get(), 0, 8 * kNorBlock), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace

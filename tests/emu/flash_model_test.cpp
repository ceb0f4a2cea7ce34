// The flash model: the rules of real flash and of the kernel's MTD char driver.
#include "emu/model/flash.h"
#include "emu/model/records.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Holds the emulator's flash calls to the seek, read, write and ioctl behaviour of an MTD device,
// on small chips built in temporary directories. The FlashModel tests run once as NOR and once as
// NAND and branch where the two differ: NOR takes writes of any length and ANDs them into what is
// stored, NAND takes whole pages, once per erase. The nodes overlap on one chip, so a change made
// through one can be checked through another. The FlashNandPages tests build NAND chips of their
// own to follow the page rule across nodes, open devices and processes.
constexpr uint32_t kErase = 0x4000; // 16 KiB blocks: eight pages of NAND

// unique_ptr does not call this for a null pointer, so a failed open is never closed. Devices
// local to a test close before the fixture's directory is destroyed.
struct FlashCloser {
    void operator()(EMU_FLASH_S *p) const { EMU_FlashClose(p); }
};
using Flash = std::unique_ptr<EMU_FLASH_S, FlashCloser>;

// A 256 KiB chip: mtd0 the whole chip, mtd1 the window at 64 KiB of 128 KiB,
// mtd2 the last 64 KiB; all of one flash type.
class FlashModel : public ::testing::TestWithParam<EMU_FLASH_TYPE_E> {
protected:
    // In blocks of 0x4000 the chip has 16: mtd1 covers 4 to 11 and mtd2 12 to 15, both inside
    // mtd0. The tests convert node offsets to chip offsets by these numbers.
    void SetUp() override
    {
        bool bNand = GetParam() == EMU_FLASH_NAND;
        std::vector<EMU_MTD_NODE_S> v;
        const struct {
            uint32_t uIndex;
            uint64_t ullOff, ullSize;
        } astNodes[] = {{0, 0, 0x40000}, {1, 0x10000, 0x20000}, {2, 0x30000, 0x10000}};
        for (const auto &n : astNodes) {
            EMU_MTD_NODE_S st;
            st.uIndex = n.uIndex;
            st.ullOffset = n.ullOff;
            st.ullSize = n.ullSize;
            st.ulEraseSize = kErase;
            st.ulWriteSize = bNand ? EMU_NAND_PAGE_SIZE : 1;
            st.enType = GetParam();
            st.strName = "part" + std::to_string(n.uIndex);
            v.push_back(st);
        }
        ASSERT_EQ(EMU_FlashCreate(dir_.path(), 0x40000, v), 0) << strerror(errno);
    }

    Flash Open(uint32_t uIndex, int iFlags = O_RDWR)
    {
        Flash p(EMU_FlashOpen(dir_.path(), uIndex, iFlags));
        EXPECT_NE(p, nullptr) << strerror(errno);
        return p;
    }

    bool Nand() const { return GetParam() == EMU_FLASH_NAND; }
    // The smallest write the chip takes, so a test written in units of Page() runs on both types:
    // 2048 bytes on NAND, one byte on NOR.
    size_t Page() const { return Nand() ? EMU_NAND_PAGE_SIZE : 1; }

    // The result is cut to the bytes really read and is empty after an error, so comparing it with
    // the expected string also checks the length.
    static std::string ReadAt(EMU_FLASH_S *p, uint64_t ullOff, size_t uLen)
    {
        std::string str(uLen, '\0');
        ssize_t n = EMU_FlashPread(p, str.data(), uLen, ullOff);
        str.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return str;
    }

    // -2 means the seek failed, apart from -1 for a refused write. After a refused write the
    // position stays at ullOff, which WritesFollowTheChipsPageSize checks.
    static ssize_t WriteAt(EMU_FLASH_S *p, uint64_t ullOff, const std::string &str)
    {
        if (EMU_FlashLseek(p, static_cast<off_t>(ullOff), SEEK_SET) != static_cast<off_t>(ullOff)) {
            return -2;
        }
        return EMU_FlashWrite(p, str.data(), str.size());
    }

    static int Erase(EMU_FLASH_S *p, uint32_t uStart, uint32_t uLen)
    {
        struct erase_info_user st = {uStart, uLen};
        return EMU_FlashIoctl(p, MEMERASE, &st);
    }

    // Returns 1 for a bad block, 0 for a good one and -1 for an error. The ioctl wants an address,
    // which the by-value parameter provides.
    static int IsBad(EMU_FLASH_S *p, loff_t ll) { return EMU_FlashIoctl(p, MEMGETBADBLOCK, &ll); }

    ts::TempDir dir_{"nvr"};
};

TEST_P(FlashModel, NewChipReadsErasedAndReadsStopAtTheEnd)
{
    Flash p = Open(2);
    std::string str(0x10000 + 100, '\0');
    EXPECT_EQ(EMU_FlashRead(p.get(), str.data(), str.size()), 0x10000);
    EXPECT_EQ(str.substr(0, 0x10000), std::string(0x10000, '\xff'));
    EXPECT_EQ(EMU_FlashRead(p.get(), str.data(), 1), 0); // at the end
    EXPECT_EQ(EMU_FlashLseek(p.get(), 0, SEEK_END), 0x10000);
    // The end itself is a valid position, one byte past it is not.
    EXPECT_EQ(EMU_FlashLseek(p.get(), 1, SEEK_END), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(EMU_FlashLseek(p.get(), -1, SEEK_SET), -1);
    EXPECT_EQ(EMU_FlashLseek(p.get(), -16, SEEK_END), 0x10000 - 16);
    EXPECT_EQ(EMU_FlashRead(p.get(), str.data(), 100), 16);
}

TEST_P(FlashModel, ProgrammingOnlyClearsBitsUntilTheBlockIsErased)
{
    Flash p = Open(1);
    const size_t uLen = Page();
    ASSERT_EQ(WriteAt(p.get(), 0, std::string(uLen, '\xf0')), static_cast<ssize_t>(uLen));
    if (Nand()) {
        // A NAND page takes one program between erases.
        EXPECT_EQ(WriteAt(p.get(), 0, std::string(uLen, '\x3c')), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(ReadAt(p.get(), 0, uLen), std::string(uLen, '\xf0'));
    } else {
        ASSERT_EQ(WriteAt(p.get(), 0, std::string(uLen, '\x3c')), static_cast<ssize_t>(uLen));
        EXPECT_EQ(ReadAt(p.get(), 0, uLen), std::string(uLen, '\x30')); // 0xf0 AND 0x3c
    }
    // Only an erase sets bits back to 1. Without it NOR would keep 0x30 AND 0x5a = 0x10, and NAND
    // would refuse the page.
    ASSERT_EQ(Erase(p.get(), 0, kErase), 0);
    EXPECT_EQ(ReadAt(p.get(), 0, uLen), std::string(uLen, '\xff'));
    ASSERT_EQ(WriteAt(p.get(), 0, std::string(uLen, '\x5a')), static_cast<ssize_t>(uLen));
    EXPECT_EQ(ReadAt(p.get(), 0, uLen), std::string(uLen, '\x5a'));
}

TEST_P(FlashModel, PartitionsAreWindowsIntoOneChip)
{
    Flash p1 = Open(1);
    Flash p0 = Open(0);
    const std::string str(Page(), 'A');
    ASSERT_EQ(WriteAt(p1.get(), kErase, str), static_cast<ssize_t>(str.size()));
    // mtd1 starts at 0x10000, so its offset 0x4000 is 0x14000 on the chip.
    EXPECT_EQ(ReadAt(p0.get(), 0x10000 + kErase, str.size()), str);
    // Erasing the whole chip clears the partition too.
    ASSERT_EQ(Erase(p0.get(), 0, 0x40000), 0);
    EXPECT_EQ(ReadAt(p1.get(), kErase, str.size()), std::string(str.size(), '\xff'));
    // Each open file keeps its own position.
    Flash p1b = Open(1);
    char c;
    // p1 stands at 100 while p1b, opened on the same node, is still at 0; reading through p1b must
    // not move p1.
    ASSERT_EQ(EMU_FlashLseek(p1.get(), 100, SEEK_SET), 100);
    EXPECT_EQ(EMU_FlashLseek(p1b.get(), 0, SEEK_CUR), 0);
    ASSERT_EQ(EMU_FlashRead(p1b.get(), &c, 1), 1);
    EXPECT_EQ(EMU_FlashLseek(p1.get(), 0, SEEK_CUR), 100);
}

TEST_P(FlashModel, EraseMustBeBlockAlignedAndInside)
{
    Flash p = Open(1);
    // The start must lie inside the device even when the length is 0: 0x100 with 0 succeeds,
    // 0x20000 with 0 is refused. The row marked past the end starts in the last block at 0x1c000
    // and would run to 0x24000.
    const struct {
        uint32_t uStart, uLen;
        int iErrno; // 0: succeeds
    } astCases[] = {
        {0, kErase, 0},
        {kErase, 3 * kErase, 0},
        {0, 0x20000, 0},       // the whole device
        {0x100, 0, 0},         // nothing to do
        {0x200, kErase, EINVAL}, // start inside a block
        {0, kErase + 1, EINVAL}, // length not whole blocks
        {0, 1, EINVAL},
        {0x20000 - kErase, 2 * kErase, EINVAL}, // past the end
        {0x20000, kErase, EINVAL},
        {0x20000, 0, EINVAL},
    };
    for (const auto &c : astCases) {
        errno = 0;
        int iRet = Erase(p.get(), c.uStart, c.uLen);
        EXPECT_EQ(iRet, c.iErrno == 0 ? 0 : -1) << c.uStart << "+" << c.uLen;
        if (c.iErrno != 0) {
            EXPECT_EQ(errno, c.iErrno) << c.uStart << "+" << c.uLen;
        }
    }
    // A refused erase changed nothing.
    ASSERT_EQ(WriteAt(p.get(), 0, std::string(Page(), '\0')), static_cast<ssize_t>(Page()));
    // An erase rounded down to whole blocks would start at 0 and wipe the bytes just written.
    EXPECT_EQ(Erase(p.get(), 0x200, kErase), -1);
    EXPECT_EQ(ReadAt(p.get(), 0, Page()), std::string(Page(), '\0'));
}

TEST_P(FlashModel, WritesFollowTheChipsPageSize)
{
    Flash p = Open(1);
    const struct {
        uint64_t ullOff;
        size_t uLen;
        bool bNandOk;
    } astCases[] = {
        {0, EMU_NAND_PAGE_SIZE, true},
        {EMU_NAND_PAGE_SIZE, 4 * EMU_NAND_PAGE_SIZE, true},
        {1, EMU_NAND_PAGE_SIZE, false},
        {0, EMU_NAND_PAGE_SIZE + 1, false},
        {0, 512, false},
        {0x1000 + 7, 9, false},
    };
    for (const auto &c : astCases) {
        // Each row starts from an erased device, so a refusal comes from its own offset and
        // length, with EINVAL, and not from a page programmed earlier, which would give EIO.
        ASSERT_EQ(Erase(p.get(), 0, 0x20000), 0);
        errno = 0;
        ssize_t n = WriteAt(p.get(), c.ullOff, std::string(c.uLen, '\x11'));
        bool bOk = !Nand() || c.bNandOk;
        EXPECT_EQ(n, bOk ? static_cast<ssize_t>(c.uLen) : -1) << c.ullOff << "+" << c.uLen;
        if (!bOk) {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(EMU_FlashLseek(p.get(), 0, SEEK_CUR), static_cast<off_t>(c.ullOff)); // position kept
        }
    }
}

TEST_P(FlashModel, WritesPastTheEndFail)
{
    Flash p = Open(2);
    const size_t uPage = Page();
    // A write that runs over the end stores what fits, the next one finds no space.
    ASSERT_EQ(EMU_FlashLseek(p.get(), static_cast<off_t>(0x10000 - uPage), SEEK_SET),
              static_cast<off_t>(0x10000 - uPage));
    std::string str(2 * uPage, '\x42');
    // Two units starting one unit before the end: one fits, and the short count says so. The
    // position is then at the end, where the next write gets ENOSPC instead of a count of 0.
    EXPECT_EQ(EMU_FlashWrite(p.get(), str.data(), str.size()), static_cast<ssize_t>(uPage));
    EXPECT_EQ(EMU_FlashWrite(p.get(), str.data(), uPage), -1);
    EXPECT_EQ(errno, ENOSPC);
    // What fit is the last bytes of the chip.
    Flash p0 = Open(0);
    EXPECT_EQ(ReadAt(p0.get(), 0x40000 - uPage, uPage), std::string(uPage, '\x42'));
}

TEST_P(FlashModel, ReadOnlyOpensCannotChangeTheFlash)
{
    Flash p = Open(1, O_RDONLY);
    std::string str(Page(), '\0');
    // The two refusals differ: a write through a read-only open gives EBADF, an erase gives EPERM,
    // while MEMGETINFO still works.
    EXPECT_EQ(EMU_FlashWrite(p.get(), str.data(), str.size()), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(Erase(p.get(), 0, kErase), -1);
    EXPECT_EQ(errno, EPERM);
    struct mtd_info_user st;
    EXPECT_EQ(EMU_FlashIoctl(p.get(), MEMGETINFO, &st), 0);
    Flash w = Open(1, O_WRONLY);
    EXPECT_EQ(EMU_FlashRead(w.get(), str.data(), 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_P(FlashModel, GetInfoDescribesTheNode)
{
    Flash p = Open(1);
    struct mtd_info_user st;
    // Filled with a pattern so that a field the ioctl leaves alone cannot match by chance, such as
    // the 0 expected for oobsize on NOR.
    memset(&st, 0xAA, sizeof(st));
    ASSERT_EQ(EMU_FlashIoctl(p.get(), MEMGETINFO, &st), 0);
    EXPECT_EQ(st.type, Nand() ? MTD_NANDFLASH : MTD_NORFLASH);
    EXPECT_EQ(st.size, 0x20000u);
    EXPECT_EQ(st.erasesize, kErase);
    EXPECT_EQ(st.writesize, Nand() ? 2048u : 1u);
    EXPECT_EQ(st.oobsize, Nand() ? 64u : 0u);
    EXPECT_EQ(EMU_FlashIoctl(p.get(), MEMLOCK, &st), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST_P(FlashModel, UnlockIsRecordedAndSucceeds)
{
    Flash p = Open(0);
    struct erase_info_user st = {0, 0x40000};
    ASSERT_EQ(EMU_FlashIoctl(p.get(), MEMUNLOCK, &st), 0);
    struct erase_info_user stOut = {0x40000, 1};
    EXPECT_EQ(EMU_FlashIoctl(p.get(), MEMUNLOCK, &stOut), -1);
    EXPECT_EQ(errno, EINVAL);
    std::vector<EMU_CALL_S> v;
    ASSERT_EQ(EMU_ReadCalls(dir_.path().c_str(), v), 0);
    // One record for two requests: the refused unlock is not recorded.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].vWords, (std::vector<std::string>{"MEMUNLOCK", "/dev/mtd0", "0x0", "0x40000"}));
}

TEST_P(FlashModel, BadBlocksAreRefusedAndReported)
{
    if (!Nand()) {
        // NOR has no bad blocks: the question is always answered 0.
        EXPECT_EQ(EMU_FlashSetBad(dir_.path(), 1, 2, true), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        Flash p = Open(1);
        EXPECT_EQ(IsBad(p.get(), 2 * kErase), 0);
        return;
    }
    ASSERT_EQ(EMU_FlashSetBad(dir_.path(), 1, 2, true), 0);
    Flash p = Open(1);
    // Any offset inside a block asks about the whole block: block 2 runs from 0x8000 to 0xbfff,
    // and 3 * kErase - 1 is its last byte.
    EXPECT_EQ(IsBad(p.get(), 2 * kErase), 1);
    EXPECT_EQ(IsBad(p.get(), 3 * kErase - 1), 1);
    EXPECT_EQ(IsBad(p.get(), kErase), 0);
    EXPECT_EQ(IsBad(p.get(), 3 * kErase), 0);
    EXPECT_EQ(IsBad(p.get(), 0x20000), -1);
    EXPECT_EQ(errno, EINVAL);
    // A bad block is a place on the chip: the whole-chip node sees it too.
    Flash p0 = Open(0);
    EXPECT_EQ(IsBad(p0.get(), 0x10000 + 2 * kErase), 1);

    // Writes into it fail; an erase over it erases the blocks ahead of it, then fails.
    EXPECT_EQ(WriteAt(p.get(), 2 * kErase + EMU_NAND_PAGE_SIZE, std::string(EMU_NAND_PAGE_SIZE, '\0')), -1);
    EXPECT_EQ(errno, EIO);
    // Puts data into blocks 0 and 3, on either side of bad block 2, to show how far the erase
    // gets.
    ASSERT_EQ(WriteAt(p.get(), 0, std::string(EMU_NAND_PAGE_SIZE, '\0')), EMU_NAND_PAGE_SIZE);
    ASSERT_EQ(WriteAt(p.get(), 3 * kErase, std::string(EMU_NAND_PAGE_SIZE, '\0')), EMU_NAND_PAGE_SIZE);
    // The erase works upwards: block 0 is wiped, block 2 stops it with EIO, block 3 keeps its
    // data.
    EXPECT_EQ(Erase(p.get(), 0, 4 * kErase), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ReadAt(p.get(), 0, 1), "\xff");
    // Built from a count, since a literal holding only a zero byte would become an empty string.
    EXPECT_EQ(ReadAt(p.get(), 3 * kErase, 1), std::string(1, '\0'));
    EXPECT_EQ(Erase(p.get(), 2 * kErase, kErase), -1);

    std::vector<uint64_t> vBad;
    ASSERT_EQ(EMU_FlashListBad(dir_.path(), 1, vBad), 0);
    EXPECT_EQ(vBad, std::vector<uint64_t>{2});
    // The same bad block numbered from the start of the chip: 4 blocks lie ahead of mtd1, so 2
    // becomes 6. The list is replaced, not added to.
    ASSERT_EQ(EMU_FlashListBad(dir_.path(), 0, vBad), 0);
    EXPECT_EQ(vBad, std::vector<uint64_t>{6});

    // The mark is lifted while p stays open, and p must see the change.
    ASSERT_EQ(EMU_FlashSetBad(dir_.path(), 1, 2, false), 0);
    EXPECT_EQ(IsBad(p.get(), 2 * kErase), 0);
    EXPECT_EQ(Erase(p.get(), 0, 4 * kErase), 0);
    EXPECT_EQ(EMU_FlashSetBad(dir_.path(), 1, 8, true), -1); // mtd1 has blocks 0 to 7
    EXPECT_EQ(errno, EINVAL);
}

// Which writes a NAND chip refuses as a second program of a page: the pages are
// places on the chip, whichever node and process wrote them first. The node
// mtd1 starts at 0x10000 of mtd0; each case starts from an erased chip.
TEST(FlashNandPages, APageIsProgrammedOnceBetweenErases)
{
    constexpr size_t kPage = EMU_NAND_PAGE_SIZE;
    const std::string strPage(kPage, '\x5a');
    // Each row writes the page strFirst at ullFirst of uFirstNode, then uSecondLen bytes of 0x33
    // at ullSecond of mtd1. One cleared bit is enough to make a page programmed, so the row ending
    // in 0xfe is refused and the all-0xff row is not.
    const struct {
        const char *pszWhat;
        uint32_t uFirstNode;
        uint64_t ullFirst;
        std::string strFirst;
        uint64_t ullSecond; // in mtd1
        size_t uSecondLen;
        bool bRefused;
    } astCases[] = {
        {"the same page again", 1, 0, strPage, 0, kPage, true},
        {"the next page", 1, 0, strPage, kPage, kPage, false},
        {"three pages, the middle one programmed", 1, kPage, strPage, 0, 3 * kPage, true},
        {"the page, first programmed through the whole chip", 0, 0x10000, strPage, 0, kPage, true},
        {"a page programmed with one cleared bit", 1, 0, std::string(kPage - 1, '\xff') + '\xfe', 0, kPage, true},
        // Nothing on the chip tells that an all-0xFF program happened.
        {"a page programmed with 0xFF alone", 1, 0, std::string(kPage, '\xff'), 0, kPage, false},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        ts::TempDir dir("nvr");
        std::vector<EMU_MTD_NODE_S> v(2);
        for (uint32_t u = 0; u < 2; u++) {
            v[u].uIndex = u;
            v[u].ullOffset = u * 0x10000;
            v[u].ullSize = 0x40000 - u * 0x20000;
            v[u].ulEraseSize = kErase;
            v[u].ulWriteSize = kPage;
            v[u].enType = EMU_FLASH_NAND;
            v[u].strName = "part" + std::to_string(u);
        }
        ASSERT_EQ(EMU_FlashCreate(dir.path(), 0x40000, v), 0) << strerror(errno);
        // Two open devices, even when both are mtd1, so the refusal cannot rest on what one of
        // them remembers.
        Flash pFirst(EMU_FlashOpen(dir.path(), c.uFirstNode, O_RDWR));
        Flash p(EMU_FlashOpen(dir.path(), 1, O_RDWR));
        ASSERT_TRUE(pFirst && p);
        ASSERT_EQ(EMU_FlashLseek(pFirst.get(), static_cast<off_t>(c.ullFirst), SEEK_SET), static_cast<off_t>(c.ullFirst));
        ASSERT_EQ(EMU_FlashWrite(pFirst.get(), c.strFirst.data(), kPage), static_cast<ssize_t>(kPage));

        // Kept to show that a refused write is refused whole: in the three-page row the pages
        // beside the programmed one must still read 0xff.
        std::string strBefore(c.uSecondLen, '\0');
        ASSERT_EQ(EMU_FlashPread(p.get(), strBefore.data(), c.uSecondLen, c.ullSecond), static_cast<ssize_t>(c.uSecondLen));
        const std::string strSecond(c.uSecondLen, '\x33');
        ASSERT_EQ(EMU_FlashLseek(p.get(), static_cast<off_t>(c.ullSecond), SEEK_SET), static_cast<off_t>(c.ullSecond));
        errno = 0;
        ssize_t n = EMU_FlashWrite(p.get(), strSecond.data(), strSecond.size());
        std::string strAfter(c.uSecondLen, '\0');
        ASSERT_EQ(EMU_FlashPread(p.get(), strAfter.data(), c.uSecondLen, c.ullSecond), static_cast<ssize_t>(c.uSecondLen));
        if (c.bRefused) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, EIO);
            EXPECT_EQ(strAfter, strBefore); // nothing of the refused write is stored
            EXPECT_EQ(EMU_FlashLseek(p.get(), 0, SEEK_CUR), static_cast<off_t>(c.ullSecond));
        } else {
            EXPECT_EQ(n, static_cast<ssize_t>(c.uSecondLen));
            EXPECT_EQ(strAfter, strSecond);
        }
        // After an erase of the block the page takes a program again.
        struct erase_info_user stErase = {0, kErase};
        // Block 0 of mtd1 holds the pages of all rows: three pages end at 0x1800, below 0x4000.
        ASSERT_EQ(EMU_FlashIoctl(p.get(), MEMERASE, &stErase), 0);
        ASSERT_EQ(EMU_FlashLseek(p.get(), 0, SEEK_SET), 0);
        EXPECT_EQ(EMU_FlashWrite(p.get(), strPage.data(), kPage), static_cast<ssize_t>(kPage));
    }
}

// The rule holds across processes: the emulated nandwrite, a process of its own,
// cannot program again a page this process programmed, and says so.
TEST(FlashNandPages, NandwriteCannotProgramAPageTwice)
{
    ts::TempDir dir("nvr");
    EMU_MTD_NODE_S st;
    st.uIndex = 1;
    st.ullSize = 0x20000;
    st.ulEraseSize = kErase;
    st.ulWriteSize = EMU_NAND_PAGE_SIZE;
    st.enType = EMU_FLASH_NAND;
    st.strName = "data";
    ASSERT_EQ(EMU_FlashCreate(dir.path(), 0x20000, {st}), 0) << strerror(errno);
    ASSERT_EQ(symlink(ts::BinPath("nvrupd-emu").c_str(), (dir / "nandwrite").c_str()), 0);
    ASSERT_TRUE(ts::WriteFile(dir / "page", std::string(EMU_NAND_PAGE_SIZE, '\x11')));
    // Neither an offset nor a length is given, so the write starts at page 0, the page the error
    // message below names.
    const std::vector<std::string> vArgs{dir / "nandwrite", "-p", dir / "dev/mtd1", "-m", dir / "page"};
    ts::RunResult r = ts::Run(vArgs, {{"NVRUPD_ROOT", dir.path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same command in a new process: the refusal can come only from what the first run left in
    // the device root.
    r = ts::Run(vArgs, {{"NVRUPD_ROOT", dir.path()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("write of page 0x00000000 to " + (dir / "dev/mtd1") + " failed: Input/output error"),
              std::string::npos)
        << r.err;
    Flash p(EMU_FlashOpen(dir.path(), 1, O_RDWR));
    ASSERT_TRUE(p);
    struct erase_info_user stErase = {0, kErase};
    ASSERT_EQ(EMU_FlashIoctl(p.get(), MEMERASE, &stErase), 0);
    r = ts::Run(vArgs, {{"NVRUPD_ROOT", dir.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Each FlashModel test runs once per type. The names end in Nor or Nand, since gtest wants unique
// parameter names made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, FlashModel, ::testing::Values(EMU_FLASH_NOR, EMU_FLASH_NAND),
                         [](const ::testing::TestParamInfo<EMU_FLASH_TYPE_E> &info) {
                             return info.param == EMU_FLASH_NAND ? std::string("Nand") : std::string("Nor");
                         });

} // namespace

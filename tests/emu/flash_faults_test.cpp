// Injected flash faults: each kind, per device node, and held across processes.
#include "emu/model/flash.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sets faults on an emulated NAND chip in a temporary directory and checks which erases, writes
// and bad block queries they hit. Faults are set by running nvrupd-emu as another process, while
// the operations mostly go through devices this process already holds open in ap_, so a fault must
// travel through the state in the directory to be felt. Faults with a count are used up as
// operations run, and the tests read an empty ShowFault as nothing left.
constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kPage = EMU_NAND_PAGE_SIZE;

// A NAND chip of 16 blocks: mtd0 the whole chip, mtd1 its second half.
class FlashFaults : public ::testing::Test {
protected:
    // The chip is 16 * 0x20000 = 0x200000 bytes. Both devices are opened here, before a test sets
    // its first fault.
    void SetUp() override
    {
        EMU_MTD_NODE_S st0;
        st0.uIndex = 0;
        st0.ullSize = 16 * kBlock;
        st0.ulEraseSize = kBlock;
        st0.ulWriteSize = kPage;
        st0.enType = EMU_FLASH_NAND;
        st0.strName = "chip";
        EMU_MTD_NODE_S st1 = st0;
        st1.uIndex = 1;
        // 8 * 0x20000 = 0x100000, so block 0 of mtd1 is block 8 of the chip, and mtd1 ends where
        // the chip ends.
        st1.ullOffset = 8 * kBlock;
        st1.ullSize = 8 * kBlock;
        st1.strName = "half";
        ASSERT_EQ(EMU_FlashCreate(dir_.path(), 16 * kBlock, {st0, st1}), 0) << strerror(errno);
        for (uint32_t u = 0; u < 2; u++) {
            ap_[u] = EMU_FlashOpen(dir_.path(), u, O_RDWR);
            ASSERT_NE(ap_[u], nullptr);
        }
    }
    void TearDown() override
    {
        for (EMU_FLASH_S *p : ap_) {
            EMU_FlashClose(p);
        }
    }

    // Sets faults of /dev/mtdK through nvrupd-emu, another process.
    void SetFault(uint32_t uIndex, const std::vector<std::string> &vArgs)
    {
        // The words follow the device path unchanged, so one call can clear old faults and set
        // several new ones.
        std::vector<std::string> argv{ts::BinPath("nvrupd-emu"), "fault", dir_.path(), "/dev/mtd" + std::to_string(uIndex)};
        argv.insert(argv.end(), vArgs.begin(), vArgs.end());
        ts::RunResult r = ts::Run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string ShowFault(uint32_t uIndex)
    {
        return ts::Run({ts::BinPath("nvrupd-emu"), "fault", dir_.path(), "/dev/mtd" + std::to_string(uIndex)}).out;
    }

    // uBlock counts from the start of the node, not of the chip: Erase(1, 0) hits chip block 8.
    int Erase(uint32_t uIndex, uint32_t uBlock = 0)
    {
        struct erase_info_user st = {uBlock * kBlock, kBlock};
        return EMU_FlashIoctl(ap_[uIndex], MEMERASE, &st);
    }

    // Writes one page at the start of the node; the result of the write.
    ssize_t WritePage(uint32_t uIndex, char c = '\0')
    {
        std::string str(kPage, c);
        // A write goes to the current position and moves it, so each call seeks back first. -2
        // keeps a failed seek apart from the -1 of a refused write.
        if (EMU_FlashLseek(ap_[uIndex], 0, SEEK_SET) != 0) {
            return -2;
        }
        return EMU_FlashWrite(ap_[uIndex], str.data(), str.size());
    }

    std::string FirstPage(uint32_t uIndex)
    {
        std::string str(kPage, '\0');
        EXPECT_EQ(EMU_FlashPread(ap_[uIndex], str.data(), kPage, 0), static_cast<ssize_t>(kPage));
        return str;
    }

    // Results of n erases (or writes, after an erase each): 0 for success, else errno.
    std::vector<int> Outcomes(bool bErase, int n)
    {
        // A write entry erases first because the page would refuse a second program. That erase
        // does not count as a write, so with the second write set to fail the result is 0, EIO, 0,
        // 0.
        std::vector<int> v;
        for (int i = 0; i < n; i++) {
            errno = 0;
            bool bOk = bErase ? Erase(1) == 0 : (Erase(1) == 0 && WritePage(1) == static_cast<ssize_t>(kPage));
            v.push_back(bOk ? 0 : errno);
        }
        return v;
    }

    ts::TempDir dir_{"nvr"};
    EMU_FLASH_S *ap_[2] = {nullptr, nullptr};
};

TEST_F(FlashFaults, FailuresComeWhereTheyWereAskedFor)
{
    // The length of vExpected is also the number of operations tried. The plural options fail the
    // next operations in a row: 2 gives EIO, EIO, 0, 0. The -at options fail a single one, counted
    // from 1.
    const struct {
        const char *pszOpt;
        const char *pszValue;
        bool bErase;
        std::vector<int> vExpected;
    } astCases[] = {
        {"--fail-erases", "2", true, {EIO, EIO, 0, 0}},
        {"--fail-writes", "3", false, {EIO, EIO, EIO, 0}},
        {"--fail-erase-at", "3", true, {0, 0, EIO, 0, 0}},
        {"--fail-write-at", "0x2", false, {0, EIO, 0, 0}},
        {"--fail-write-at", "1", false, {EIO, 0}},
    };
    for (const auto &c : astCases) {
        // Counting starts at this command: earlier rows have already written to the node, yet 0x2
        // still means the second write of its own row.
        SetFault(1, {"--clear", c.pszOpt, c.pszValue});
        EXPECT_EQ(Outcomes(c.bErase, static_cast<int>(c.vExpected.size())), c.vExpected)
            << c.pszOpt << " " << c.pszValue;
        EXPECT_EQ(ShowFault(1), "") << c.pszOpt << ": used up";
    }
}

TEST_F(FlashFaults, FailedErasesAndWritesLeaveTheFlashAlone)
{
    ASSERT_EQ(WritePage(1, '\x0f'), kPage);
    SetFault(1, {"--fail-erases", "1", "--fail-writes", "1"});
    // The failed erase uses up its budget of one. The next erase succeeds and readies the page for
    // the write that is to fail.
    EXPECT_EQ(Erase(1), -1);
    EXPECT_EQ(FirstPage(1), std::string(kPage, '\x0f'));
    ASSERT_EQ(Erase(1), 0);
    EXPECT_EQ(WritePage(1, '\x11'), -1);
    EXPECT_EQ(FirstPage(1), std::string(kPage, '\xff'));
}

TEST_F(FlashFaults, DroppedAndFlippedWritesReportSuccess)
{
    // With both set, the first write is dropped and the flip waits for the second.
    SetFault(1, {"--drop-writes", "1", "--flip-writes", "1"});
    // Dropped: success, nothing stored.
    EXPECT_EQ(WritePage(1, '\x5a'), kPage);
    // Because nothing was stored, the page still counts as erased and the next write needs no
    // erase.
    EXPECT_EQ(FirstPage(1), std::string(kPage, '\xff'));
    // Flipped: success, exactly one bit differs from what was written.
    EXPECT_EQ(WritePage(1, '\x5a'), kPage);
    std::string str = FirstPage(1);
    int iBits = 0;
    for (char c : str) {
        // XOR leaves a 1 for each differing bit: 0x5b against 0x5a gives 0x01, one bit. The cast
        // keeps a signed char from being sign-extended: 0xda gives 0x80, which without it would
        // widen to 0xffffff80 and count 25 bits.
        iBits += __builtin_popcount(static_cast<unsigned char>(c ^ '\x5a'));
    }
    EXPECT_EQ(iBits, 1);
    // Used up: the next write is stored as written.
    ASSERT_EQ(Erase(1), 0);
    EXPECT_EQ(WritePage(1, '\x5a'), kPage);
    EXPECT_EQ(FirstPage(1), std::string(kPage, '\x5a'));
}

TEST_F(FlashFaults, BadBlockQueryCanBeUnsupported)
{
    SetFault(1, {"--badblock-unsupported"});
    loff_t ll = 0;
    // The query takes the address of a byte offset, here 0 for block 0. It answers 0 for a good
    // block and -1 with errno set when it cannot answer.
    EXPECT_EQ(EMU_FlashIoctl(ap_[1], MEMGETBADBLOCK, &ll), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(EMU_FlashIoctl(ap_[0], MEMGETBADBLOCK, &ll), 0); // only the node it was set on
    SetFault(1, {"--clear"});
    EXPECT_EQ(EMU_FlashIoctl(ap_[1], MEMGETBADBLOCK, &ll), 0);
}

TEST_F(FlashFaults, FaultsBelongToOneNode)
{
    SetFault(0, {"--fail-writes", "1", "--fail-erases", "1"});
    EXPECT_EQ(WritePage(1), kPage); // the same chip, another node
    EXPECT_EQ(Erase(1), 0);
    // The write and erase through mtd1 did not use up the budgets of mtd0, so both still fail
    // here.
    EXPECT_EQ(WritePage(0), -1);
    EXPECT_EQ(Erase(0), -1);
}

TEST_F(FlashFaults, CountersHoldAcrossProcesses)
{
    SetFault(1, {"--fail-write-at", "3"});
    EXPECT_EQ(WritePage(1), kPage); // write 1, in this process
    EXPECT_NE(ShowFault(1).find("writes since set: 1\n"), std::string::npos) << ShowFault(1);
    ASSERT_EQ(Erase(1), 0);
    // Write 2 by the emulated nandwrite, a process of its own.
    ASSERT_EQ(symlink(ts::BinPath("nvrupd-emu").c_str(), (dir_ / "nandwrite").c_str()), 0);
    ASSERT_TRUE(ts::WriteFile(dir_ / "page", std::string(kPage, '\0')));
    // The link's name makes nvrupd-emu act as nandwrite, and NVRUPD_ROOT tells it which device
    // root to use.
    ts::RunResult r = ts::Run({dir_ / "nandwrite", "-p", dir_ / "dev/mtd1", "-g", "0", "-l", std::to_string(kPage),
                               "-m", dir_ / "page"},
                              {{"NVRUPD_ROOT", dir_.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Erase(1), 0); // a NAND page takes one program between erases
    EXPECT_EQ(WritePage(1), -1); // write 3 fails, here
    // No erase is needed before this one, since the failed write 3 left the page unprogrammed.
    EXPECT_EQ(WritePage(1), kPage);
}

// An open device reads the state files only when they changed: each change of
// another process must still reach it, on a root made before the files kept
// their change count too.
TEST_F(FlashFaults, AnOpenDeviceSeesEveryChangeOfAnotherProcess)
{
    for (bool bOldRoot : {false, true}) {
        SCOPED_TRACE(bOldRoot ? "root without a change count" : "new root");
        if (bOldRoot) {
            // The reference lets the loop null the array's own slots, so TearDown does not close a
            // device twice if an assertion fails before the reopen.
            for (EMU_FLASH_S *&p : ap_) {
                EMU_FlashClose(p);
                p = nullptr;
            }
            // Emptying the lock file turns the root into one without a change count. The devices
            // are closed first, so those opened next start from that state.
            ASSERT_EQ(truncate((dir_ / ".emu/lock").c_str(), 0), 0);
            for (uint32_t u = 0; u < 2; u++) {
                ap_[u] = EMU_FlashOpen(dir_.path(), u, O_RDWR);
                ASSERT_NE(ap_[u], nullptr);
            }
        }
        const auto fnBad = [&](const std::vector<std::string> &vWords) {
            std::vector<std::string> argv{ts::BinPath("nvrupd-emu"), "bad", dir_.path(), "/dev/mtd1", "0"};
            argv.insert(argv.end(), vWords.begin(), vWords.end());
            ASSERT_EQ(ts::Run(argv).status, 0);
        };
        // This erase has the open device use the chip before the block is marked, and shows that
        // the failure after the mark comes from the mark alone.
        ASSERT_EQ(Erase(1), 0);
        fnBad({});
        EXPECT_EQ(Erase(1), -1);
        EXPECT_EQ(WritePage(1), -1);
        fnBad({"--clear"});
        EXPECT_EQ(Erase(1), 0);
        SetFault(1, {"--fail-writes", "1"});
        EXPECT_EQ(WritePage(1), -1);
        EXPECT_EQ(WritePage(1), kPage);
        SetFault(1, {"--badblock-unsupported"});
        loff_t ll = 0;
        EXPECT_EQ(EMU_FlashIoctl(ap_[1], MEMGETBADBLOCK, &ll), -1);
        SetFault(1, {"--clear"});
        EXPECT_EQ(EMU_FlashIoctl(ap_[1], MEMGETBADBLOCK, &ll), 0);
    }
}

TEST_F(FlashFaults, ConcurrentWritersShareOneBudget)
{
    // Four writers, each with its own open device, race through 40 writes each
    // against 60 failures: exactly 60 writes fail in all, however they interleave.
    // Every write has a page of its own (a NAND page takes one program).
    SetFault(1, {"--fail-writes", "60"});
    std::atomic<int> iFailed{0};
    std::vector<std::thread> vThreads;
    for (int i = 0; i < 4; i++) {
        vThreads.emplace_back([this, i, &iFailed] {
            EMU_FLASH_S *p = EMU_FlashOpen(dir_.path(), 1, O_RDWR);
            ASSERT_NE(p, nullptr);
            std::string str(kPage, '\0');
            for (int k = 0; k < 40; k++) {
                // Writer i owns pages i * 40 to i * 40 + 39: writer 2 at k = 5 writes page 85. The
                // 160 pages of 2048 bytes take 0x50000 of the 0x100000 bytes of mtd1.
                if (EMU_FlashLseek(p, static_cast<off_t>(i * 40 + k) * kPage, SEEK_SET) < 0 ||
                    EMU_FlashWrite(p, str.data(), str.size()) != static_cast<ssize_t>(kPage)) {
                    iFailed++;
                }
            }
            EMU_FlashClose(p);
        });
    }
    // The threads hold references to this frame, so they must end before the total is read or the
    // test returns.
    for (auto &t : vThreads) {
        t.join();
    }
    EXPECT_EQ(iFailed.load(), 60);
    EXPECT_EQ(ShowFault(1), "");
}

TEST_F(FlashFaults, TheCommandLineRefusesWhatItCannotDo)
{
    const std::string strEmu = ts::BinPath("nvrupd-emu");
    const std::string strRoot = dir_.path();
    // mtd1 is 0x100000 bytes with blocks 0 to 7, so block 8 is the first it lacks; 4294967296 is
    // 2^32, one more than 32 bits hold. The power cut rows name no device: that fault belongs to
    // the whole root.
    const struct {
        std::vector<std::string> vArgs;
        int iStatus; // 2: the command line cannot be taken; 1: what it asks cannot be done
        const char *pszWhy;
    } astCases[] = {
        {{"fault", strRoot, "/dev/mtd1", "--fail-writes"}, 2, "missing count"},
        {{"fault", strRoot, "/dev/mtd1", "--fail-writes", "-1"}, 2, "negative count"},
        {{"fault", strRoot, "/dev/mtd1", "--fail-writes", "0x1g"}, 2, "bad hex"},
        {{"fault", strRoot, "/dev/mtd1", "--explode"}, 2, "unknown option"},
        {{"fault", strRoot, "/dev/mtd2", "--fail-writes", "1"}, 1, "device not on the chip"},
        {{"fault", strRoot, "mtd1", "--fail-writes", "1"}, 1, "not a device path"},
        {{"fault", "/nonexistent", "/dev/mtd1", "--fail-writes", "1"}, 1, "not a device root"},
        {{"bad", strRoot, "/dev/mtd1", "8"}, 1, "block past the end"},
        {{"bad", strRoot, "/dev/mtd1", "two"}, 2, "block not a number"},
        {{"dump", strRoot, "/dev/mtd1", "--offset", "0x100001"}, 1, "offset past the end"},
        {{"dump", strRoot, "/dev/mtd1", "--length", "0x100001"}, 1, "length past the end"},
        // Numbers are digits alone: no sign, blank or second prefix rides along.
        {{"fault", strRoot, "/dev/mtd1", "--fail-writes", "0x-1"}, 2, "negated hex count"},
        {{"fault", strRoot, "/dev/mtd1", "--fail-erases", "0x+2"}, 2, "signed hex count"},
        {{"fault", strRoot, "/dev/mtd1", "--fail-write-at", "\t3"}, 2, "count after a tab"},
        {{"fault", strRoot, "/dev/mtd1", "--drop-writes", "0x 1"}, 2, "blank after the prefix"},
        {{"fault", strRoot, "/dev/mtd1", "--flip-writes", "0x0x1"}, 2, "second prefix"},
        {{"fault", strRoot, "/dev/mtd1", "--fail-writes", "4294967296"}, 2, "count beyond 32 bits"},
        {{"fault", strRoot, "--power-cut-at", "0x+3"}, 2, "signed power cut"},
        {{"fault", strRoot, "--power-cut-at", "\n3"}, 2, "power cut after a newline"},
        {{"fault", strRoot, "--power-cut-at", "3", "4"}, 2, "power cut with an extra word"},
        {{"bad", strRoot, "/dev/mtd1", "0x+1"}, 2, "signed block"},
        {{"bad", strRoot, "/dev/mtd1", "0x-1"}, 2, "negated block"},
        {{"bad", strRoot, "/dev/mtd1", "\t1"}, 2, "block after a tab"},
        {{"dump", strRoot, "/dev/mtd1", "--length", "0x+1"}, 2, "signed length"},
        {{"dump", strRoot, "/dev/mtd1", "--offset", "0x-1", "--length", "1"}, 2, "negated offset"},
        {{"dump", strRoot, "/dev/mtd1", "--length", "\t1"}, 2, "length after a tab"},
        {{"dump", strRoot, "/dev/mtd9"}, 1, "device that does not exist"},
        {{"dump", strRoot, "/dev/mtd01"}, 1, "device with a leading zero"},
        {{"dump", strRoot + "/nonexistent", "/dev/mtd1"}, 1, "root that does not exist"},
    };
    for (const auto &c : astCases) {
        std::vector<std::string> argv{strEmu};
        argv.insert(argv.end(), c.vArgs.begin(), c.vArgs.end());
        ts::RunResult r = ts::Run(argv);
        EXPECT_EQ(r.status, c.iStatus) << c.pszWhy;
        EXPECT_NE(r.err, "") << c.pszWhy;
        EXPECT_EQ(r.out, "") << c.pszWhy;
    }
    EXPECT_EQ(ShowFault(1), ""); // nothing was set by the refused commands
    EXPECT_EQ(ts::Run({strEmu, "bad", strRoot, "/dev/mtd1"}).out, "");
    EMU_POWER_CUT_S stCut;
    ASSERT_EQ(EMU_FlashGetPowerCut(strRoot, stCut), 0);
    // 0 means that no power cut is set; a 3 taken from one of the refused rows would show here.
    EXPECT_EQ(stCut.uAt, 0u);
}

} // namespace

// The power cut: the armed flash operation is left half done, counted across
// processes, and only the processes of the same root are killed with it.
#include "emu/model/flash.h"
#include "emu/model/records.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Each test builds a chip in a temporary root, arms a cut and then runs flash operations in forked
// children, because the cut ends the operating process with SIGKILL. The parent only waits, then
// reads the chip back through a new handle and looks at the cut state and call records kept for
// that root. Nothing is passed in memory: parent, children and the arming tool meet only through
// the root directory. The order is create, prepare, arm, operate, inspect, since an operation run
// after arming counts towards the cut.
constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kPage = EMU_NAND_PAGE_SIZE;

// A chip of 8 blocks: mtd0 the whole chip, mtd1 its second half.
void MakeChip(const std::string &strRoot, EMU_FLASH_TYPE_E enType)
{
    EMU_MTD_NODE_S st0;
    st0.ullSize = 8 * kBlock;
    st0.ulEraseSize = kBlock;
    // NAND is written in whole pages, while a NOR node takes single bytes, which lets the NOR case
    // below use an odd offset and length.
    st0.ulWriteSize = (enType == EMU_FLASH_NAND) ? kPage : 1;
    st0.enType = enType;
    st0.strName = "chip";
    // The copy carries over erase size, write size and type, so both nodes describe the same chip.
    // Only index, offset, size and name differ.
    EMU_MTD_NODE_S st1 = st0;
    st1.uIndex = 1;
    // Offset 0 of mtd1 is therefore byte 4 * 0x20000 = 0x80000 of the chip.
    st1.ullOffset = 4 * kBlock;
    st1.ullSize = 4 * kBlock;
    st1.strName = "half";
    ASSERT_EQ(EMU_FlashCreate(strRoot, 8 * kBlock, {st0, st1}), 0) << strerror(errno);
}

// The tool runs as a process of its own. uAt counts operations from 1, so 1 cuts the very next
// one, and 0 disarms. A failed ASSERT leaves only this helper, not the calling test.
void ArmCut(const std::string &strRoot, uint32_t uAt)
{
    ts::RunResult r = ts::Run({ts::BinPath("nvrupd-emu"), "fault", strRoot, "--power-cut-at", std::to_string(uAt)});
    ASSERT_EQ(r.status, 0) << r.err;
}

// Runs fn on /dev/mtd1 of the root in a child; its wait status.
int InChild(const std::string &strRoot, const std::function<bool(EMU_FLASH_S *)> &fn)
{
    // Flushed before the fork so that the child holds no copy of pending output that could be
    // printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        EMU_FLASH_S *p = EMU_FlashOpen(strRoot, 1, O_RDWR);
        // _exit skips the exit handlers inherited from the test process. Status 0 means that the
        // node opened and fn succeeded, so callers compare the whole wait status with 0.
        _exit(p != nullptr && fn(p) ? 0 : 1);
    }
    int iStatus = -1;
    waitpid(pid, &iStatus, 0);
    return iStatus;
}

// ulStart counts from the start of the node, not of the chip.
bool Erase(EMU_FLASH_S *p, uint32_t ulStart, uint32_t ulLen)
{
    struct erase_info_user st = {ulStart, ulLen};
    return EMU_FlashIoctl(p, MEMERASE, &st) == 0;
}

// The data goes out in a single write call, which the cut counts as one operation however many
// pages it spans. A short write is a failure.
bool WriteAt(EMU_FLASH_S *p, uint64_t ullOff, const std::string &str)
{
    return EMU_FlashLseek(p, static_cast<off_t>(ullOff), SEEK_SET) == static_cast<off_t>(ullOff) &&
           EMU_FlashWrite(p, str.data(), str.size()) == static_cast<ssize_t>(str.size());
}

// Uses EXPECT because ASSERT cannot return from a function with a result. If the open fails, the
// zero bytes returned do not match erased flash.
std::string ReadAt(const std::string &strRoot, uint64_t ullOff, size_t uLen)
{
    std::string str(uLen, '\0');
    EMU_FLASH_S *p = EMU_FlashOpen(strRoot, 1, O_RDONLY);
    EXPECT_NE(p, nullptr);
    if (p != nullptr) {
        EXPECT_EQ(EMU_FlashPread(p, str.data(), uLen, ullOff), static_cast<ssize_t>(uLen));
        EMU_FlashClose(p);
    }
    return str;
}

bool KilledBySigkill(int iStatus) { return WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL; }

// The cut keeps half of the operation, rounded down to whole units when there is more than one: 5
// pages leave 2, 2 blocks leave 1. A single page or block is split in the middle, and the NOR
// write of 0x1001 bytes stops after 0x800.
TEST(PowerCut, OperationLeftHalfDone)
{
    struct Case {
        const char *pszName;
        EMU_FLASH_TYPE_E enType;
        bool bErase;
        uint64_t ullOffset;
        uint64_t ullLength;
        uint64_t ullDone; // bytes of the operation that reach the chip
    } const astCases[] = {
        {"NAND write of 5 pages", EMU_FLASH_NAND, false, kBlock, 5 * kPage, 2 * kPage},
        {"NAND write of one page", EMU_FLASH_NAND, false, kBlock, kPage, kPage / 2},
        {"NOR write", EMU_FLASH_NOR, false, 0x1234, 0x1001, 0x800},
        {"NAND erase of 2 blocks", EMU_FLASH_NAND, true, kBlock, 2 * kBlock, kBlock},
        {"NOR erase of one block", EMU_FLASH_NOR, true, 0, kBlock, kBlock / 2},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        ts::TempDir dir("pc");
        MakeChip(dir.path(), c.enType);
        const std::string strData = ts::RandomBytes(static_cast<size_t>(c.ullLength), 7);
        // Erased flash reads as 0xff. The write cases do no erase first, so they rely on a new
        // chip being in that state.
        const std::string strErased(static_cast<size_t>(c.ullLength), '\xff');
        if (c.bErase) {
            // What the erase is cut in: programmed data.
            ASSERT_EQ(InChild(dir.path(), [&](EMU_FLASH_S *p) { return WriteAt(p, c.ullOffset, strData); }), 0);
        }
        // Armed only after the preparing write, which would otherwise be operation 1 and be cut in
        // place of the erase.
        ArmCut(dir.path(), 1);
        int iStatus = InChild(dir.path(), [&](EMU_FLASH_S *p) {
            return c.bErase ? Erase(p, static_cast<uint32_t>(c.ullOffset), static_cast<uint32_t>(c.ullLength))
                            : WriteAt(p, c.ullOffset, strData);
        });
        EXPECT_TRUE(KilledBySigkill(iStatus)) << iStatus;

        // The roles swap with the operation: an erase turns the front part to 0xff and leaves old
        // data behind it, a write puts data in front and leaves 0xff behind.
        const std::string &strDone = c.bErase ? strErased : strData;
        const std::string &strKept = c.bErase ? strData : strErased;
        std::string strNow = ReadAt(dir.path(), c.ullOffset, static_cast<size_t>(c.ullLength));
        size_t uDone = static_cast<size_t>(c.ullDone);
        EXPECT_TRUE(strNow.compare(0, uDone, strDone, 0, uDone) == 0);
        EXPECT_TRUE(strNow.compare(uDone, std::string::npos, strKept, uDone) == 0);

        EMU_POWER_CUT_S st;
        ASSERT_EQ(EMU_FlashGetPowerCut(dir.path(), st), 0);
        EXPECT_TRUE(st.bFired);
        EXPECT_EQ(st.bErase, c.bErase);
        EXPECT_EQ(st.uIndex, 1u);
        // The offset is reported within the node: 0x1234 for the NOR write, not 0x81234.
        EXPECT_EQ(st.ullOffset, c.ullOffset);
        EXPECT_EQ(st.ullLength, c.ullLength);
        EXPECT_EQ(st.ullDone, c.ullDone);
        std::vector<EMU_CALL_S> vCalls;
        ASSERT_EQ(EMU_ReadCalls(dir.path().c_str(), vCalls), 0);
        // back() needs at least one record. The cut's own record is the last one, although the
        // process that caused it was killed.
        ASSERT_FALSE(vCalls.empty());
        EXPECT_EQ(vCalls.back().vWords[0], "POWERCUT");
        EXPECT_EQ(vCalls.back().vWords[2], c.bErase ? "erase" : "write");

        // A fired cut fires once: the device runs on afterwards.
        EXPECT_EQ(InChild(dir.path(), [&](EMU_FLASH_S *p) { return Erase(p, 0, 4 * kBlock); }), 0);
    }
}

TEST(PowerCut, CountedAcrossProcessesAndNodes)
{
    ts::TempDir dir("pc");
    MakeChip(dir.path(), EMU_FLASH_NOR);
    ArmCut(dir.path(), 3);
    // The first two operations, each in a process of its own, complete.
    EXPECT_EQ(InChild(dir.path(), [](EMU_FLASH_S *p) { return Erase(p, 0, kBlock); }), 0);
    EXPECT_EQ(InChild(dir.path(), [](EMU_FLASH_S *p) { return WriteAt(p, 0, "abc"); }), 0);
    EMU_POWER_CUT_S st;
    ASSERT_EQ(EMU_FlashGetPowerCut(dir.path(), st), 0);
    EXPECT_EQ(st.uAt, 3u);
    EXPECT_EQ(st.uCount, 2u);
    EXPECT_FALSE(st.bFired);
    // The third, on another node of the chip, is the one cut.
    fflush(nullptr);
    // InChild is tied to mtd1, so the child for mtd0 is written out here.
    pid_t pid = fork();
    if (pid == 0) {
        EMU_FLASH_S *p = EMU_FlashOpen(dir.path(), 0, O_RDWR);
        _exit(p != nullptr && WriteAt(p, 0, "xyz") ? 0 : 1);
    }
    int iStatus = -1;
    waitpid(pid, &iStatus, 0);
    EXPECT_TRUE(KilledBySigkill(iStatus)) << iStatus;
    ASSERT_EQ(EMU_FlashGetPowerCut(dir.path(), st), 0);
    EXPECT_TRUE(st.bFired);
    EXPECT_EQ(st.uIndex, 0u);
    // Disarming forgets the cut.
    ArmCut(dir.path(), 0);
    ASSERT_EQ(EMU_FlashGetPowerCut(dir.path(), st), 0);
    EXPECT_FALSE(st.bFired);
    EXPECT_EQ(st.uAt, 0u);
}

// Starts `sleep 60` with NVRUPD_ROOT set to pszRoot (nullptr: unset), once it
// runs the program.
pid_t StartSleeper(const char *pszRoot)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (pszRoot != nullptr) {
            setenv("NVRUPD_ROOT", pszRoot, 1);
        } else {
            // The child inherits the environment of the test run, which may itself have the
            // variable set.
            unsetenv("NVRUPD_ROOT");
        }
        execlp("sleep", "sleep", "60", static_cast<char *>(nullptr));
        // Reached only if the exec fails. The child must end here, or it would go on running the
        // tests as a second copy.
        _exit(127);
    }
    // Ready once the exec has happened: the process runs sleep.
    for (int i = 0; i < 100000; i++) {
        // Until the exec, cmdline still shows the test executable. Arguments there end in NUL, and
        // comparing 6 bytes including it matches "sleep" as the whole first argument.
        std::string strCmd = ts::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (strCmd.compare(0, 6, std::string("sleep\0", 6)) == 0) {
            break;
        }
        // Gives the child a chance to run. The loop is bounded, so the pid is returned even if
        // sleep never shows up.
        sched_yield();
    }
    return pid;
}

TEST(PowerCut, KillsOnlyTheProcessesOfTheRoot)
{
    ts::TempDir dir("pc");
    ts::TempDir other("pc");
    MakeChip(dir.path(), EMU_FLASH_NOR);
    MakeChip(other.path(), EMU_FLASH_NOR);
    // The same root spelled with a trailing slash is the same root.
    pid_t pidMine = StartSleeper((dir.path() + "/").c_str());
    pid_t pidOther = StartSleeper(other.path().c_str());
    pid_t pidHost = StartSleeper(nullptr);
    ArmCut(dir.path(), 1);
    EXPECT_TRUE(KilledBySigkill(InChild(dir.path(), [](EMU_FLASH_S *p) { return Erase(p, 0, kBlock); })));

    int iStatus = -1;
    // This wait blocks. A sleeper that was spared would exit by itself after 60 seconds and fail
    // the check below.
    ASSERT_EQ(waitpid(pidMine, &iStatus, 0), pidMine);
    EXPECT_TRUE(KilledBySigkill(iStatus)) << iStatus;
    for (pid_t pid : {pidOther, pidHost}) {
        // With WNOHANG, 0 means the child still runs. The survivors are then killed and reaped so
        // that none outlives the test.
        EXPECT_EQ(waitpid(pid, &iStatus, WNOHANG), 0) << "process " << pid << " was killed";
        kill(pid, SIGKILL);
        waitpid(pid, &iStatus, 0);
    }
}

} // namespace

/*
 * Lays out an emulated flash chip under a temporary root and gives the suites direct access to its
 * nodes. SetUpChip has to come first: it stores the root path that ReadNode, ProgramNode and
 * SetFault later pass to the emulator, and sets the environment before PLAT_Init reads it.
 * RunApplet forks, so an applet may call exit() while the parent collects its output and status
 * from files. Failures are reported as test failures of the calling test.
 */
#include "tests/flash/flash_test_helpers.h"

#include "platform/platform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ft {

namespace {
// A plain pointer: an applet child ends with exit(), which must not remove
// the parent's root (no destructor runs for it) and must not see it leaked.
ts::TempDir *g_pRoot = nullptr;
// Keeps its value after TearDownChip, when the directory it names is gone, so the node functions
// need a live chip and not merely a non-empty path.
std::string g_strRoot;
} // namespace

const std::string &SetUpChip(uint64_t ullChipSize, const std::vector<EMU_MTD_NODE_S> &vNodes)
{
    delete g_pRoot;
    g_pRoot = new ts::TempDir("nfl");
    g_strRoot = g_pRoot->path();
    EXPECT_EQ(EMU_FlashCreate(g_strRoot, ullChipSize, vNodes), 0);
    setenv("NVRUPD_ROOT", g_strRoot.c_str(), 1);
    setenv("NVRUPD_TIMESCALE", "0.001", 1);
    EXPECT_EQ(PLAT_Init(), 0);
    return g_strRoot;
}

const std::string &Root() { return g_strRoot; }

void TearDownChip()
{
    delete g_pRoot;
    g_pRoot = nullptr;
}

EMU_MTD_NODE_S Node(uint32_t uIndex, uint64_t ullOffset, uint64_t ullSize, uint32_t ulEraseSize, bool bNand)
{
    EMU_MTD_NODE_S st;
    st.uIndex = uIndex;
    st.ullOffset = ullOffset;
    st.ullSize = ullSize;
    st.ulEraseSize = ulEraseSize;
    st.ulWriteSize = bNand ? EMU_NAND_PAGE_SIZE : 1;
    st.enType = bNand ? EMU_FLASH_NAND : EMU_FLASH_NOR;
    st.strName = "part" + std::to_string(uIndex);
    return st;
}

ts::RunResult RunApplet(int (*pfnMain)(int, char *[]), const std::vector<std::string> &vArgs)
{
    ts::RunResult r;
    ts::TempDir dir("nap");
    std::string strOut = dir / "out";
    std::string strErr = dir / "err";
    // Output still buffered at the fork would be copied into the child and printed a second time
    // when the child exits.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int iOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int iErr = open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (iOut < 0 || iErr < 0 || dup2(iOut, 1) < 0 || dup2(iErr, 2) < 0) {
            _exit(125);
        }
        // argv needs writable strings. The pointers are taken once vCopy is complete, because
        // growing it afterwards could move the strings they point into.
        std::vector<std::string> vCopy = vArgs;
        std::vector<char *> vArgv;
        for (auto &s : vCopy) {
            vArgv.push_back(s.data());
        }
        vArgv.push_back(nullptr);
        // exit() and not _exit(): the applet's buffered stdio has to be flushed into the two
        // capture files.
        exit(pfnMain(static_cast<int>(vCopy.size()), vArgv.data()));
    }
    int iStatus = 0;
    if (pid < 0 || waitpid(pid, &iStatus, 0) != pid) {
        ADD_FAILURE() << "fork/wait failed";
        return r;
    }
    if (WIFEXITED(iStatus)) {
        r.status = WEXITSTATUS(iStatus);
    } else if (WIFSIGNALED(iStatus)) {
        r.signal = WTERMSIG(iStatus);
        // Shell convention for a death by signal: SIGSEGV, number 11, gives status 139.
        r.status = 128 + r.signal;
    }
    r.out = ts::ReadFile(strOut);
    r.err = ts::ReadFile(strErr);
    return r;
}

std::string ReadNode(uint32_t uIndex, uint64_t ullOffset, size_t uLen)
{
    EMU_FLASH_S *p = EMU_FlashOpen(g_strRoot, uIndex, O_RDONLY);
    if (p == nullptr) {
        ADD_FAILURE() << "open node " << uIndex;
        return "";
    }
    std::string str(uLen, '\0');
    ssize_t n = EMU_FlashPread(p, str.data(), uLen, ullOffset);
    EMU_FlashClose(p);
    EXPECT_EQ(n, static_cast<ssize_t>(uLen));
    return str;
}

void ProgramNode(uint32_t uIndex, uint64_t ullOffset, const std::string &strData)
{
    EMU_FLASH_S *p = EMU_FlashOpen(g_strRoot, uIndex, O_RDWR);
    ASSERT_NE(p, nullptr);
    const EMU_MTD_NODE_S &n = EMU_FlashNode(p);
    // Widens the range to whole erase blocks. With 0x20000 blocks, 0x1000 bytes at 0x21000 erase
    // 0x20000 to 0x40000; whatever else those blocks held is lost, as only strData is written
    // back.
    uint64_t ullStart = ullOffset - ullOffset % n.ulEraseSize;
    uint64_t ullEnd = ullOffset + strData.size();
    ullEnd = (ullEnd + n.ulEraseSize - 1) / n.ulEraseSize * n.ulEraseSize;
    struct erase_info_user st;
    st.start = static_cast<uint32_t>(ullStart);
    st.length = static_cast<uint32_t>(ullEnd - ullStart);
    EXPECT_EQ(EMU_FlashIoctl(p, MEMERASE, &st), 0);
    EXPECT_EQ(EMU_FlashLseek(p, static_cast<off_t>(ullOffset), SEEK_SET), static_cast<off_t>(ullOffset));
    EXPECT_EQ(EMU_FlashWrite(p, strData.data(), strData.size()), static_cast<ssize_t>(strData.size()));
    EMU_FlashClose(p);
}

void SetFault(uint32_t uIndex, const EMU_FAULT_S &stFault) { EXPECT_EQ(EMU_FlashSetFault(g_strRoot, uIndex, stFault), 0); }

void ClearFault(uint32_t uIndex) { SetFault(uIndex, EMU_FAULT_S{}); }

long long FirstDiff(const std::string &strA, const std::string &strB)
{
    size_t n = std::min(strA.size(), strB.size());
    for (size_t i = 0; i < n; i++) {
        if (strA[i] != strB[i]) {
            return static_cast<long long>(i);
        }
    }
    // When one string is a prefix of the other, the shorter length is the answer: "ab" against
    // "abc" gives 2.
    return strA.size() == strB.size() ? -1 : static_cast<long long>(n);
}

} // namespace ft

// Open devices of the emulated chip: the kernel's MTD character driver on real
// flash, with the bad blocks and injected faults of the state files.
#include "emu/model/flash_state.h"
#include "emu/model/procs.h"
#include "emu/model/records.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

// ---- open devices ---------------------------------------------------------------

// What the state files said at their change count uGen, as far as this node
// cares.
struct EMU_STATE_SEEN_S {
    bool bValid = false;
    uint32_t uGen = 0;
    std::vector<EMU_BAD_RANGE_S> vBad; // of the whole chip
    EMU_FAULT_S stFault;               // of this node
    bool bCutArmed = false;            // a power cut waits for its operation
};

struct EMU_FLASH_S {
    std::string strRoot;
    EMU_MTD_NODE_S stNode;
    PLAT_OsFd fdChip;
    EMU_STATE_FDS_S stFds;
    EMU_STATE_SEEN_S stSeen;
    int iAccMode = O_RDONLY;
    uint64_t ullPos = 0;
    std::vector<uint8_t> vBuf; // work buffer of the read-modify-write paths
};

namespace {

// pread that fills what lies past the backing file's end with stored zeros.
int EMU_ChipRead(int iFd, uint8_t *pBuf, size_t uLen, uint64_t ullOff)
{
    size_t uDone = 0;
    while (uDone < uLen) {
        ssize_t n = pread(iFd, pBuf + uDone, uLen - uDone, static_cast<off_t>(ullOff + uDone));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            memset(pBuf + uDone, 0, uLen - uDone);
            break;
        }
        uDone += static_cast<size_t>(n);
    }
    return 0;
}

// Erased flash: stored zeros. Punch the range out; fall back to writing zeros.
int EMU_ChipErase(int iFd, uint64_t ullOff, uint64_t ullLen)
{
    if (ullLen == 0) {
        return 0;
    }
    if (fallocate(iFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(ullOff),
                  static_cast<off_t>(ullLen)) == 0) {
        return 0;
    }
    static const uint8_t s_aucZero[EMU_IO_CHUNK] = {};
    for (uint64_t ullDone = 0; ullDone < ullLen;) {
        size_t uChunk = static_cast<size_t>(std::min<uint64_t>(EMU_IO_CHUNK, ullLen - ullDone));
        if (EMU_PwriteAll(iFd, s_aucZero, uChunk, ullOff + ullDone) != 0) {
            return -1;
        }
        ullDone += uChunk;
    }
    return 0;
}

// Reads the state files again when they changed since they were last read.
// Caller holds the lock, or bLock takes it for the reading.
int EMU_SeeState(EMU_FLASH_S *p, bool bLock)
{
    EMU_STATE_SEEN_S &st = p->stSeen;
    if (st.bValid && p->stFds.stGen.Load() == st.uGen) {
        return 0; // the common case: nothing changed, no system call
    }
    std::unique_ptr<EMU_StateLock> pLock;
    if (bLock) {
        pLock = std::make_unique<EMU_StateLock>(p->stFds.fdLock.Get());
    }
    st.bValid = false;
    const uint32_t uGen = p->stFds.stGen.Load(); // the files as of this count
    std::string strBad, strFaults, strCut;
    if (EMU_ReadState(p->stFds.fdBad.Get(), strBad) != 0 || EMU_ReadState(p->stFds.fdFaults.Get(), strFaults) != 0 ||
        EMU_ReadState(p->stFds.fdPowerCut.Get(), strCut) != 0) {
        return -1;
    }
    st.vBad = EMU_ParseBad(strBad);
    auto m = EMU_ParseFaults(strFaults);
    auto it = m.find(p->stNode.uIndex);
    st.stFault = (it != m.end()) ? it->second : EMU_FAULT_S{};
    EMU_POWER_CUT_S stCut;
    st.bCutArmed = !strCut.empty() && EMU_ParsePowerCut(strCut, stCut) && !stCut.bFired && stCut.uAt != 0;
    st.uGen = uGen;
    st.bValid = true;
    return 0;
}

int EMU_CountPowerCut(EMU_FLASH_S *p, bool &bCut);

// After this process changed a state file under the lock, with the state seen
// under the same lock: what was seen, with the change, is the state now.
void EMU_SawOwnChange(EMU_FLASH_S *p) { p->stSeen.uGen = p->stFds.stGen.Load(); }

// The start of every erase and write: the state as it now stands, and, while a
// power cut is armed or this node has faults (they count operations in the
// state files), the lock for the rest of the operation, with the power cut
// counted. Otherwise nothing is locked and no state file is read.
int EMU_LockToCount(EMU_FLASH_S *p, std::unique_ptr<EMU_StateLock> &pLock, bool &bCut)
{
    bCut = false;
    if (EMU_SeeState(p, true) != 0) {
        return -1;
    }
    if (!p->stSeen.bCutArmed && p->stSeen.stFault.IsEmpty()) {
        return 0;
    }
    pLock = std::make_unique<EMU_StateLock>(p->stFds.fdLock.Get());
    return (EMU_SeeState(p, false) != 0 || EMU_CountPowerCut(p, bCut) != 0) ? -1 : 0;
}

enum EMU_OP_E { EMU_OP_ERASE, EMU_OP_WRITE };

enum EMU_OUTCOME_E { EMU_DO_NORMAL, EMU_DO_FAIL, EMU_DO_DROP, EMU_DO_FLIP };

// Consumes the node's fault counters for one erase or write. Caller holds the lock.
int EMU_ApplyFaults(EMU_FLASH_S *p, EMU_OP_E enOp, EMU_OUTCOME_E &enOut)
{
    enOut = EMU_DO_NORMAL;
    std::string str;
    if (EMU_ReadState(p->stFds.fdFaults.Get(), str) != 0) {
        return -1;
    }
    if (str.empty()) {
        return 0; // the common case: no faults anywhere
    }
    auto m = EMU_ParseFaults(str);
    auto it = m.find(p->stNode.uIndex);
    if (it == m.end()) {
        return 0;
    }
    EMU_FAULT_S &st = it->second;
    uint32_t &uAt = (enOp == EMU_OP_ERASE) ? st.uFailEraseAt : st.uFailWriteAt;
    uint32_t &uCount = (enOp == EMU_OP_ERASE) ? st.uEraseCount : st.uWriteCount;
    uint32_t &uNext = (enOp == EMU_OP_ERASE) ? st.uFailErases : st.uFailWrites;
    bool bChanged = false;
    if (uAt != 0) {
        uCount++;
        if (uCount >= uAt) {
            enOut = EMU_DO_FAIL;
            uAt = 0;
            uCount = 0;
        }
        bChanged = true;
    }
    if (uNext > 0) {
        uNext--;
        enOut = EMU_DO_FAIL;
        bChanged = true;
    }
    if (enOp == EMU_OP_WRITE && enOut == EMU_DO_NORMAL) {
        if (st.uDropWrites > 0) {
            st.uDropWrites--;
            enOut = EMU_DO_DROP;
            bChanged = true;
        } else if (st.uFlipWrites > 0) {
            st.uFlipWrites--;
            enOut = EMU_DO_FLIP;
            bChanged = true;
        }
    }
    if (!bChanged) {
        return 0;
    }
    int iRet = EMU_ChangeStateFile(p->stFds, p->stFds.fdFaults.Get(), EMU_FormatFaults(m));
    EMU_SawOwnChange(p);
    p->stSeen.stFault = st;
    return iRet;
}

// Looks up bad blocks in [ullStart, ullStart + ullLen) of the node, as the
// state was last seen; sets ullFirstBad (node offset) when there is one.
void EMU_CheckBad(const EMU_FLASH_S *p, uint64_t ullStart, uint64_t ullLen, bool &bBad, uint64_t &ullFirstBad)
{
    bBad = false;
    if (p->stNode.enType != EMU_FLASH_NAND) {
        return;
    }
    const EMU_BAD_RANGE_S *pst = EMU_FindBad(p->stSeen.vBad, p->stNode.ullOffset + ullStart, ullLen);
    if (pst != nullptr) {
        bBad = true;
        uint64_t ullAbs = std::max(pst->ullOffset, p->stNode.ullOffset + ullStart);
        ullFirstBad = ullAbs - p->stNode.ullOffset;
    }
}

int EMU_Program(EMU_FLASH_S *p, const uint8_t *pucData, size_t uLen, bool bFlip);

// Counts one erase or write against an armed power cut; bCut when it is the one
// the power goes at. Caller holds the lock.
int EMU_CountPowerCut(EMU_FLASH_S *p, bool &bCut)
{
    bCut = false;
    std::string str;
    if (EMU_ReadState(p->stFds.fdPowerCut.Get(), str) != 0) {
        return -1;
    }
    EMU_POWER_CUT_S st;
    if (str.empty() || !EMU_ParsePowerCut(str, st) || st.bFired || st.uAt == 0) {
        return 0;
    }
    st.uCount++;
    bCut = st.uCount >= st.uAt;
    if (bCut) {
        return 0;
    }
    int iRet = EMU_ChangeStateFile(p->stFds, p->stFds.fdPowerCut.Get(), EMU_FormatPowerCut(st));
    EMU_SawOwnChange(p); // still armed
    return iRet;
}

// The power goes during an erase (pucData nullptr) or a write of uLen bytes at
// node offset ullStart: the cut is written down, every other process on the
// root is killed, the first part of the operation reaches the chip, and the
// caller dies. Caller holds the lock, so no other process of the root changes
// the chip meanwhile; the lock goes with the caller.
[[noreturn]] void EMU_PowerCut(EMU_FLASH_S *p, const uint8_t *pucData, uint64_t ullStart, uint64_t ullLen)
{
    const EMU_MTD_NODE_S &n = p->stNode;
    uint64_t ullDone = ullLen / 2;
    if (pucData != nullptr && n.ulWriteSize > 1 && ullDone >= n.ulWriteSize) {
        ullDone -= ullDone % n.ulWriteSize; // whole pages of a NAND write
    }
    EMU_POWER_CUT_S st;
    st.bFired = true;
    st.bErase = pucData == nullptr;
    st.uIndex = n.uIndex;
    st.ullOffset = ullStart;
    st.ullLength = ullLen;
    st.ullDone = ullDone;
    (void)EMU_ChangeStateFile(p->stFds, p->stFds.fdPowerCut.Get(), EMU_FormatPowerCut(st));
    (void)EMU_RecordCall(p->strRoot.c_str(), {"POWERCUT", "/dev/mtd" + std::to_string(n.uIndex),
                                              st.bErase ? "erase" : "write", PLAT_Format("0x%" PRIx64, ullStart),
                                              PLAT_Format("0x%" PRIx64, ullLen)});
    // A process may fork while the others are killed: look again until none is left.
    const std::string strRoot = EMU_CanonRoot(p->strRoot);
    for (int iPass = 0; iPass < 16; iPass++) {
        std::vector<pid_t> vPids = EMU_RootPids(strRoot, getpid());
        if (vPids.empty()) {
            break;
        }
        for (pid_t iPid : vPids) {
            (void)kill(iPid, SIGKILL);
        }
    }
    if (st.bErase) {
        (void)EMU_ChipErase(p->fdChip.Get(), n.ullOffset + ullStart, ullDone);
    } else {
        p->ullPos = ullStart;
        (void)EMU_Program(p, pucData, static_cast<size_t>(ullDone), false);
    }
    (void)kill(getpid(), SIGKILL);
    _exit(137);
}

bool EMU_CanWrite(const EMU_FLASH_S *p) { return p->iAccMode == O_WRONLY || p->iAccMode == O_RDWR; }
bool EMU_CanRead(const EMU_FLASH_S *p) { return p->iAccMode == O_RDONLY || p->iAccMode == O_RDWR; }

int EMU_DoErase(EMU_FLASH_S *p, const struct erase_info_user *pstErase)
{
    const EMU_MTD_NODE_S &n = p->stNode;
    uint64_t ullStart = pstErase->start;
    uint64_t ullLen = pstErase->length;
    if (ullStart >= n.ullSize || ullLen > n.ullSize - ullStart) {
        errno = EINVAL;
        return -1;
    }
    if (ullLen == 0) {
        return 0;
    }
    if (ullStart % n.ulEraseSize != 0 || ullLen % n.ulEraseSize != 0) {
        errno = EINVAL;
        return -1;
    }
    bool bBad = false;
    uint64_t ullFirstBad = 0;
    EMU_OUTCOME_E enOut = EMU_DO_NORMAL;
    {
        std::unique_ptr<EMU_StateLock> pLock;
        bool bCut = false;
        if (EMU_LockToCount(p, pLock, bCut) != 0) {
            return -1;
        }
        if (bCut) {
            EMU_PowerCut(p, nullptr, ullStart, ullLen);
        }
        EMU_CheckBad(p, ullStart, ullLen, bBad, ullFirstBad);
        if (pLock && !bBad && EMU_ApplyFaults(p, EMU_OP_ERASE, enOut) != 0) {
            return -1;
        }
    }
    if (enOut == EMU_DO_FAIL) {
        errno = EIO;
        return -1;
    }
    if (bBad) {
        // Blocks ahead of the bad one are erased, as the chip walks the range.
        uint64_t ullGood = ullFirstBad - ullFirstBad % n.ulEraseSize;
        if (ullGood > ullStart) {
            EMU_ChipErase(p->fdChip.Get(), n.ullOffset + ullStart, ullGood - ullStart);
        }
        errno = EIO;
        return -1;
    }
    return EMU_ChipErase(p->fdChip.Get(), n.ullOffset + ullStart, ullLen);
}

int EMU_DoGetBad(EMU_FLASH_S *p, const loff_t *pllOffset)
{
    if (EMU_SeeState(p, true) != 0) {
        return -1;
    }
    if (p->stSeen.stFault.bBadBlockUnsupported) {
        errno = EOPNOTSUPP;
        return -1;
    }
    loff_t ll = *pllOffset;
    if (ll < 0 || static_cast<uint64_t>(ll) >= p->stNode.ullSize) {
        errno = EINVAL;
        return -1;
    }
    uint64_t ullBlock = static_cast<uint64_t>(ll) - static_cast<uint64_t>(ll) % p->stNode.ulEraseSize;
    uint64_t ullLen = std::min<uint64_t>(p->stNode.ulEraseSize, p->stNode.ullSize - ullBlock);
    bool bBad = false;
    uint64_t ullFirst = 0;
    EMU_CheckBad(p, ullBlock, ullLen, bBad, ullFirst);
    return bBad ? 1 : 0; // NOR: never bad (EMU_CheckBad looks at NAND only)
}

int EMU_DoUnlock(EMU_FLASH_S *p, const struct erase_info_user *pstErase)
{
    uint64_t ullStart = pstErase->start;
    uint64_t ullLen = pstErase->length;
    if (ullStart >= p->stNode.ullSize || ullLen > p->stNode.ullSize - ullStart) {
        errno = EINVAL;
        return -1;
    }
    std::string strDev = "/dev/mtd" + std::to_string(p->stNode.uIndex);
    if (EMU_RecordCall(p->strRoot.c_str(), {"MEMUNLOCK", strDev, PLAT_Format("0x%" PRIx64, ullStart),
                                            PLAT_Format("0x%" PRIx64, ullLen)}) != 0) {
        return -1;
    }
    return 0;
}

} // namespace

EMU_FLASH_S *EMU_FlashOpen(const std::string &strRoot, uint32_t uIndex, int iFlags)
{
    auto p = std::make_unique<EMU_FLASH_S>();
    p->strRoot = strRoot;
    if (EMU_FlashFindNode(strRoot, uIndex, p->stNode) != 0) {
        return nullptr;
    }
    p->iAccMode = iFlags & O_ACCMODE;
    int iChipFlags = EMU_CanWrite(p.get()) ? O_RDWR : O_RDONLY;
    p->fdChip.Reset(open(EMU_StatePath(strRoot, "chip").c_str(), iChipFlags | O_CLOEXEC));
    if (p->fdChip.Get() < 0 || EMU_OpenState(strRoot, p->stFds) != 0) {
        return nullptr;
    }
    p->vBuf.resize(EMU_IO_CHUNK);
    return p.release();
}

int EMU_FlashClose(EMU_FLASH_S *pstFlash)
{
    if (pstFlash == nullptr) {
        errno = EBADF;
        return -1;
    }
    delete pstFlash;
    return 0;
}

const EMU_MTD_NODE_S &EMU_FlashNode(const EMU_FLASH_S *pstFlash) { return pstFlash->stNode; }

ssize_t EMU_FlashPread(EMU_FLASH_S *p, void *pBuf, size_t uLen, uint64_t ullOffset)
{
    if (ullOffset >= p->stNode.ullSize || uLen == 0) {
        return 0;
    }
    uLen = static_cast<size_t>(std::min<uint64_t>(uLen, p->stNode.ullSize - ullOffset));
    if (uLen > static_cast<size_t>(SSIZE_MAX)) {
        uLen = static_cast<size_t>(SSIZE_MAX);
    }
    uint8_t *puc = static_cast<uint8_t *>(pBuf);
    if (EMU_ChipRead(p->fdChip.Get(), puc, uLen, p->stNode.ullOffset + ullOffset) != 0) {
        return -1;
    }
    for (size_t i = 0; i < uLen; i++) {
        puc[i] = static_cast<uint8_t>(~puc[i]);
    }
    return static_cast<ssize_t>(uLen);
}

ssize_t EMU_FlashRead(EMU_FLASH_S *p, void *pBuf, size_t uLen)
{
    if (!EMU_CanRead(p)) {
        errno = EBADF;
        return -1;
    }
    ssize_t n = EMU_FlashPread(p, pBuf, uLen, p->ullPos);
    if (n > 0) {
        p->ullPos += static_cast<uint64_t>(n);
    }
    return n;
}

namespace {

// The length of a write at the current position once clipped to the node, or -1
// with errno when the write may not start.
ssize_t EMU_WriteLength(const EMU_FLASH_S *p, size_t uLen)
{
    const EMU_MTD_NODE_S &n = p->stNode;
    if (!EMU_CanWrite(p)) {
        errno = EBADF;
        return -1;
    }
    if (p->ullPos >= n.ullSize) {
        errno = ENOSPC;
        return -1;
    }
    if (uLen == 0) {
        return 0;
    }
    uLen = static_cast<size_t>(std::min<uint64_t>(uLen, n.ullSize - p->ullPos));
    if (uLen > static_cast<size_t>(SSIZE_MAX)) {
        uLen = static_cast<size_t>(SSIZE_MAX);
    }
    if (n.ulWriteSize > 1 && (p->ullPos % n.ulWriteSize != 0 || uLen % n.ulWriteSize != 0)) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<ssize_t>(uLen);
}

// NAND takes one program per page between erases. Whether a page was
// programmed is read off the chip: a page that still reads all 0xFF counts as
// erased (so one programmed with 0xFF data alone may be programmed again, the
// chip having kept no trace of it). bErased: every page of the node range
// [ullStart, ullStart + uLen) reads erased.
int EMU_PagesErased(EMU_FLASH_S *p, uint64_t ullStart, size_t uLen, bool &bErased)
{
    bErased = true;
    if (p->stNode.enType != EMU_FLASH_NAND) {
        return 0;
    }
    uint8_t *puc = p->vBuf.data();
    for (size_t uDone = 0; uDone < uLen && bErased;) {
        size_t uChunk = std::min(EMU_IO_CHUNK, uLen - uDone);
        if (EMU_ChipRead(p->fdChip.Get(), puc, uChunk, p->stNode.ullOffset + ullStart + uDone) != 0) {
            return -1;
        }
        // Erased is stored as zeros.
        bErased = puc[0] == 0 && memcmp(puc, puc + 1, uChunk - 1) == 0;
        uDone += uChunk;
    }
    return 0;
}

// Stores uLen bytes at the current position. Programming only clears bits:
// stored (inverted) bits only get set. The flip fault flips the first bit.
int EMU_Program(EMU_FLASH_S *p, const uint8_t *pucData, size_t uLen, bool bFlip)
{
    uint64_t ullChip = p->stNode.ullOffset + p->ullPos;
    // NAND pages are erased when they are programmed (EMU_PagesErased): nothing
    // to merge with.
    bool bMerge = p->stNode.enType != EMU_FLASH_NAND;
    uint8_t *puc = p->vBuf.data();
    for (size_t uDone = 0; uDone < uLen;) {
        size_t uChunk = std::min(EMU_IO_CHUNK, uLen - uDone);
        if (!bMerge) {
            memset(puc, 0, uChunk);
        } else if (EMU_ChipRead(p->fdChip.Get(), puc, uChunk, ullChip + uDone) != 0) {
            return -1;
        }
        for (size_t i = 0; i < uChunk; i++) {
            puc[i] = static_cast<uint8_t>(puc[i] | static_cast<uint8_t>(~pucData[uDone + i]));
        }
        if (bFlip && uDone == 0) {
            puc[0] ^= 0x01;
        }
        if (EMU_PwriteAll(p->fdChip.Get(), puc, uChunk, ullChip + uDone) != 0) {
            return -1;
        }
        uDone += uChunk;
    }
    return 0;
}

} // namespace

ssize_t EMU_FlashWrite(EMU_FLASH_S *p, const void *pBuf, size_t uLen)
{
    ssize_t lLen = EMU_WriteLength(p, uLen);
    if (lLen <= 0) {
        return lLen;
    }
    uLen = static_cast<size_t>(lLen);
    bool bBad = false;
    bool bErased = true;
    uint64_t ullFirstBad = 0;
    EMU_OUTCOME_E enOut = EMU_DO_NORMAL;
    {
        std::unique_ptr<EMU_StateLock> pLock;
        bool bCut = false;
        if (EMU_LockToCount(p, pLock, bCut) != 0) {
            return -1;
        }
        if (bCut) {
            EMU_PowerCut(p, static_cast<const uint8_t *>(pBuf), p->ullPos, uLen);
        }
        EMU_CheckBad(p, p->ullPos, uLen, bBad, ullFirstBad);
        if (!bBad && EMU_PagesErased(p, p->ullPos, uLen, bErased) != 0) {
            return -1;
        }
        // A refused write never reaches the chip, so it uses up no fault.
        if (pLock && !bBad && bErased && EMU_ApplyFaults(p, EMU_OP_WRITE, enOut) != 0) {
            return -1;
        }
    }
    // A NAND page programmed a second time without an erase fails with EIO, the
    // error of a failed page program in the kernel's NAND layer; nothing of the
    // write is stored.
    if (bBad || !bErased || enOut == EMU_DO_FAIL) {
        errno = EIO;
        return -1;
    }
    if (enOut != EMU_DO_DROP &&
        EMU_Program(p, static_cast<const uint8_t *>(pBuf), uLen, enOut == EMU_DO_FLIP) != 0) {
        return -1;
    }
    p->ullPos += uLen;
    return static_cast<ssize_t>(uLen);
}

off_t EMU_FlashLseek(EMU_FLASH_S *p, off_t lOffset, int iWhence)
{
    int64_t llBase = 0;
    switch (iWhence) {
    case SEEK_SET: llBase = 0; break;
    case SEEK_CUR: llBase = static_cast<int64_t>(p->ullPos); break;
    case SEEK_END: llBase = static_cast<int64_t>(p->stNode.ullSize); break;
    default: errno = EINVAL; return -1;
    }
    int64_t llNew = 0;
    if (__builtin_add_overflow(llBase, static_cast<int64_t>(lOffset), &llNew) || llNew < 0 ||
        static_cast<uint64_t>(llNew) > p->stNode.ullSize) {
        errno = EINVAL;
        return -1;
    }
    p->ullPos = static_cast<uint64_t>(llNew);
    return static_cast<off_t>(llNew);
}

int EMU_FlashIoctl(EMU_FLASH_S *p, unsigned long ulRequest, void *pArg)
{
    switch (ulRequest) {
    case MEMGETINFO: {
        if (pArg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        struct mtd_info_user st;
        memset(&st, 0, sizeof(st));
        bool bNand = p->stNode.enType == EMU_FLASH_NAND;
        st.type = bNand ? MTD_NANDFLASH : MTD_NORFLASH;
        st.flags = bNand ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
        st.size = static_cast<uint32_t>(p->stNode.ullSize);
        st.erasesize = p->stNode.ulEraseSize;
        st.writesize = p->stNode.ulWriteSize;
        st.oobsize = bNand ? EMU_NAND_OOB_SIZE : 0;
        memcpy(pArg, &st, sizeof(st));
        return 0;
    }
    case MEMGETBADBLOCK:
        if (pArg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        return EMU_DoGetBad(p, static_cast<const loff_t *>(pArg));
    case MEMERASE:
    case MEMUNLOCK: {
        if (!EMU_CanWrite(p)) {
            errno = EPERM;
            return -1;
        }
        if (pArg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        struct erase_info_user st;
        memcpy(&st, pArg, sizeof(st));
        return (ulRequest == MEMERASE) ? EMU_DoErase(p, &st) : EMU_DoUnlock(p, &st);
    }
    default: errno = ENOTTY; return -1;
    }
}

// The emulated flash chip.
//
// ROOT/.emu/chip       the chip, stored inverted so that a hole (never written, or
//                      punched by an erase) reads as erased flash, 0xFF
// ROOT/.emu/mtd        the node table: "K offset size erasesize writesize nor|nand name"
// ROOT/.emu/badblocks  bad erase blocks as chip byte ranges: "offset length"
// ROOT/.emu/faults     injected faults: "mtdK key=value ..."
// ROOT/.emu/lock       flock()ed around every look at or change of the two above
#include "emu/model/flash.h"

#include "emu/model/records.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

namespace {

constexpr size_t EMU_IO_CHUNK = 64 * 1024;

std::string EMU_StatePath(const std::string &strRoot, const char *pszName)
{
    return strRoot + "/.emu/" + pszName;
}

// Owns a descriptor.
class EMU_Fd {
public:
    explicit EMU_Fd(int iFd = -1) : iFd_(iFd) {}
    ~EMU_Fd() { Reset(); }
    EMU_Fd(const EMU_Fd &) = delete;
    EMU_Fd &operator=(const EMU_Fd &) = delete;
    EMU_Fd(EMU_Fd &&o) noexcept : iFd_(o.Release()) {}
    EMU_Fd &operator=(EMU_Fd &&o) noexcept
    {
        if (this != &o) {
            Reset(o.Release());
        }
        return *this;
    }
    [[nodiscard]] int Get() const { return iFd_; }
    int Release()
    {
        int i = iFd_;
        iFd_ = -1;
        return i;
    }
    void Reset(int iFd = -1)
    {
        if (iFd_ >= 0) {
            int iErr = errno;
            close(iFd_);
            errno = iErr;
        }
        iFd_ = iFd;
    }

private:
    int iFd_;
};

// Holds an flock() on the state lock for one scope.
class EMU_StateLock {
public:
    explicit EMU_StateLock(int iFd) : iFd_(iFd)
    {
        while (flock(iFd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~EMU_StateLock()
    {
        int iErr = errno;
        flock(iFd_, LOCK_UN);
        errno = iErr;
    }
    EMU_StateLock(const EMU_StateLock &) = delete;
    EMU_StateLock &operator=(const EMU_StateLock &) = delete;

private:
    int iFd_;
};

bool EMU_StateParseU64(const char *psz, uint64_t &ull)
{
    if (psz == nullptr || *psz == '\0' || *psz == '-' || *psz == '+') {
        return false;
    }
    char *pszEnd = nullptr;
    errno = 0;
    ull = strtoull(psz, &pszEnd, 0);
    return errno == 0 && pszEnd != psz && *pszEnd == '\0';
}

// Whole content of a state file, read from offset 0 (the files are rewritten in
// place, so an open descriptor stays current).
int EMU_ReadState(int iFd, std::string &str)
{
    str.clear();
    char sz[4096];
    off_t lOff = 0;
    for (;;) {
        ssize_t n = pread(iFd, sz, sizeof(sz), lOff);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            return 0;
        }
        str.append(sz, static_cast<size_t>(n));
        lOff += n;
    }
}

// pwrite of all uLen bytes.
int EMU_PwriteAll(int iFd, const uint8_t *pBuf, size_t uLen, uint64_t ullOff)
{
    size_t uDone = 0;
    while (uDone < uLen) {
        ssize_t n = pwrite(iFd, pBuf + uDone, uLen - uDone, static_cast<off_t>(ullOff + uDone));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        uDone += static_cast<size_t>(n);
    }
    return 0;
}

int EMU_WriteState(int iFd, const std::string &str)
{
    if (ftruncate(iFd, 0) != 0) {
        return -1;
    }
    return EMU_PwriteAll(iFd, reinterpret_cast<const uint8_t *>(str.data()), str.size(), 0);
}

struct EMU_BAD_RANGE_S {
    uint64_t ullOffset;
    uint64_t ullLength;
};

std::vector<EMU_BAD_RANGE_S> EMU_ParseBad(const std::string &str)
{
    std::vector<EMU_BAD_RANGE_S> v;
    std::istringstream ss(str);
    std::string strOff, strLen;
    while (ss >> strOff >> strLen) {
        EMU_BAD_RANGE_S st;
        if (EMU_StateParseU64(strOff.c_str(), st.ullOffset) && EMU_StateParseU64(strLen.c_str(), st.ullLength)) {
            v.push_back(st);
        }
    }
    return v;
}

std::string EMU_FormatBad(const std::vector<EMU_BAD_RANGE_S> &v)
{
    std::string str;
    char sz[64];
    for (const auto &st : v) {
        snprintf(sz, sizeof(sz), "0x%" PRIx64 " 0x%" PRIx64 "\n", st.ullOffset, st.ullLength);
        str += sz;
    }
    return str;
}

// First bad range that overlaps [ullStart, ullStart + ullLen) of the chip, or nullptr.
const EMU_BAD_RANGE_S *EMU_FindBad(const std::vector<EMU_BAD_RANGE_S> &v, uint64_t ullStart, uint64_t ullLen)
{
    const EMU_BAD_RANGE_S *pstFirst = nullptr;
    for (const auto &st : v) {
        if (st.ullOffset < ullStart + ullLen && ullStart < st.ullOffset + st.ullLength) {
            if (pstFirst == nullptr || st.ullOffset < pstFirst->ullOffset) {
                pstFirst = &st;
            }
        }
    }
    return pstFirst;
}

struct EMU_FAULT_FIELD_S {
    const char *pszKey;
    uint32_t EMU_FAULT_S::*pMember;
};

constexpr EMU_FAULT_FIELD_S g_astFaultFields[] = {
    {"fail-erases", &EMU_FAULT_S::uFailErases},   {"fail-writes", &EMU_FAULT_S::uFailWrites},
    {"fail-erase-at", &EMU_FAULT_S::uFailEraseAt}, {"fail-write-at", &EMU_FAULT_S::uFailWriteAt},
    {"erase-count", &EMU_FAULT_S::uEraseCount},   {"write-count", &EMU_FAULT_S::uWriteCount},
    {"drop-writes", &EMU_FAULT_S::uDropWrites},   {"flip-writes", &EMU_FAULT_S::uFlipWrites},
};
constexpr const char *g_pszBadBlockUnsupported = "badblock-unsupported";

std::map<uint32_t, EMU_FAULT_S> EMU_ParseFaults(const std::string &str)
{
    std::map<uint32_t, EMU_FAULT_S> m;
    std::istringstream ss(str);
    std::string strLine;
    while (std::getline(ss, strLine)) {
        std::istringstream ls(strLine);
        std::string strDev;
        if (!(ls >> strDev) || strDev.compare(0, 3, "mtd") != 0) {
            continue;
        }
        uint64_t ullIndex = 0;
        if (!EMU_StateParseU64(strDev.c_str() + 3, ullIndex) || ullIndex > UINT32_MAX) {
            continue;
        }
        EMU_FAULT_S st;
        std::string strTok;
        while (ls >> strTok) {
            if (strTok == g_pszBadBlockUnsupported) {
                st.bBadBlockUnsupported = true;
                continue;
            }
            size_t uEq = strTok.find('=');
            if (uEq == std::string::npos) {
                continue;
            }
            uint64_t ull = 0;
            if (!EMU_StateParseU64(strTok.c_str() + uEq + 1, ull) || ull > UINT32_MAX) {
                continue;
            }
            std::string strKey = strTok.substr(0, uEq);
            for (const auto &f : g_astFaultFields) {
                if (strKey == f.pszKey) {
                    st.*f.pMember = static_cast<uint32_t>(ull);
                }
            }
        }
        m[static_cast<uint32_t>(ullIndex)] = st;
    }
    return m;
}

std::string EMU_FormatFaults(const std::map<uint32_t, EMU_FAULT_S> &m)
{
    std::string str;
    for (const auto &kv : m) {
        if (kv.second.IsEmpty()) {
            continue;
        }
        str += "mtd" + std::to_string(kv.first);
        for (const auto &f : g_astFaultFields) {
            if (kv.second.*f.pMember != 0) {
                str += std::string(" ") + f.pszKey + "=" + std::to_string(kv.second.*f.pMember);
            }
        }
        if (kv.second.bBadBlockUnsupported) {
            str += std::string(" ") + g_pszBadBlockUnsupported;
        }
        str += "\n";
    }
    return str;
}

// Descriptors of the state files of one root.
struct EMU_STATE_FDS_S {
    EMU_Fd fdLock;
    EMU_Fd fdBad;
    EMU_Fd fdFaults;
};

int EMU_OpenState(const std::string &strRoot, EMU_STATE_FDS_S &st)
{
    st.fdLock.Reset(open(EMU_StatePath(strRoot, "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    st.fdBad.Reset(open(EMU_StatePath(strRoot, "badblocks").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    st.fdFaults.Reset(open(EMU_StatePath(strRoot, "faults").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (st.fdLock.Get() < 0 || st.fdBad.Get() < 0 || st.fdFaults.Get() < 0) {
        return -1;
    }
    return 0;
}

int EMU_WriteFileAll(const std::string &strPath, const std::string &strData)
{
    EMU_Fd fd(open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.Get() < 0) {
        return -1;
    }
    return EMU_WriteState(fd.Get(), strData);
}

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

enum EMU_STATE_FILE_E { EMU_STATE_BAD, EMU_STATE_FAULTS };

// Reads one state file and lets fnChange rewrite its text (when it returns true),
// all under the lock.
template <typename F> int EMU_ChangeState(const std::string &strRoot, EMU_STATE_FILE_E enFile, F &&fnChange)
{
    EMU_STATE_FDS_S stFds;
    if (EMU_OpenState(strRoot, stFds) != 0) {
        return -1;
    }
    int iFd = (enFile == EMU_STATE_FAULTS) ? stFds.fdFaults.Get() : stFds.fdBad.Get();
    EMU_StateLock lock(stFds.fdLock.Get());
    std::string str;
    if (EMU_ReadState(iFd, str) != 0) {
        return -1;
    }
    return fnChange(str) ? EMU_WriteState(iFd, str) : 0;
}

int EMU_ReadLockedState(const std::string &strRoot, EMU_STATE_FILE_E enFile, std::string &strOut)
{
    return EMU_ChangeState(strRoot, enFile, [&](std::string &str) {
        strOut = str;
        return false;
    });
}

} // namespace

bool EMU_FAULT_S::IsEmpty() const
{
    return uFailErases == 0 && uFailWrites == 0 && uFailEraseAt == 0 && uFailWriteAt == 0 && uDropWrites == 0 &&
           uFlipWrites == 0 && !bBadBlockUnsupported;
}

// ---- layout ---------------------------------------------------------------------

bool EMU_RootIsSafe(const std::string &strRoot)
{
    return !strRoot.empty() && std::all_of(strRoot.begin(), strRoot.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               strchr("/._+-", c) != nullptr;
    });
}

int EMU_FlashCreate(const std::string &strRoot, uint64_t ullChipSize, const std::vector<EMU_MTD_NODE_S> &vNodes)
{
    for (const auto &st : vNodes) {
        if (st.ullSize == 0 || st.ulEraseSize == 0 || st.ulWriteSize == 0 || st.ullOffset + st.ullSize > ullChipSize ||
            st.strName.size() > EMU_MTD_NAME_MAX || st.strName.find_first_of(" \t\n") != std::string::npos) {
            errno = EINVAL;
            return -1;
        }
    }
    std::string strEmu = strRoot + "/.emu";
    std::string strDev = strRoot + "/dev";
    if ((mkdir(strEmu.c_str(), 0755) != 0 && errno != EEXIST) ||
        (mkdir(strDev.c_str(), 0755) != 0 && errno != EEXIST)) {
        return -1;
    }
    EMU_Fd fdChip(open(EMU_StatePath(strRoot, "chip").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fdChip.Get() < 0 || ftruncate(fdChip.Get(), static_cast<off_t>(ullChipSize)) != 0) {
        return -1;
    }
    std::string strTable;
    char sz[160];
    for (const auto &st : vNodes) {
        snprintf(sz, sizeof(sz), "%" PRIu32 " 0x%" PRIx64 " 0x%" PRIx64 " 0x%" PRIx32 " %" PRIu32 " %s %s\n", st.uIndex,
                 st.ullOffset, st.ullSize, st.ulEraseSize, st.ulWriteSize, st.enType == EMU_FLASH_NAND ? "nand" : "nor",
                 st.strName.c_str());
        strTable += sz;
        // The node itself: a placeholder the platform layer recognises by path.
        EMU_Fd fdNode(open((strDev + "/mtd" + std::to_string(st.uIndex)).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fdNode.Get() < 0) {
            return -1;
        }
    }
    if (EMU_WriteFileAll(EMU_StatePath(strRoot, "mtd"), strTable) != 0 ||
        EMU_WriteFileAll(EMU_StatePath(strRoot, "badblocks"), "") != 0 ||
        EMU_WriteFileAll(EMU_StatePath(strRoot, "faults"), "") != 0 ||
        EMU_WriteFileAll(EMU_StatePath(strRoot, "lock"), "") != 0) {
        return -1;
    }
    return 0;
}

int EMU_FlashReadNodes(const std::string &strRoot, std::vector<EMU_MTD_NODE_S> &vNodes)
{
    vNodes.clear();
    EMU_Fd fd(open(EMU_StatePath(strRoot, "mtd").c_str(), O_RDONLY | O_CLOEXEC));
    std::string str;
    if (fd.Get() < 0 || EMU_ReadState(fd.Get(), str) != 0) {
        return -1;
    }
    std::istringstream ss(str);
    std::string strLine;
    while (std::getline(ss, strLine)) {
        std::istringstream ls(strLine);
        std::string astr[7];
        if (!(ls >> astr[0] >> astr[1] >> astr[2] >> astr[3] >> astr[4] >> astr[5] >> astr[6])) {
            continue;
        }
        uint64_t aull[5];
        bool bOk = true;
        for (int i = 0; i < 5; i++) {
            bOk = bOk && EMU_StateParseU64(astr[i].c_str(), aull[i]);
        }
        if (!bOk || aull[0] > UINT32_MAX || aull[3] == 0 || aull[3] > UINT32_MAX || aull[4] == 0 ||
            aull[4] > UINT32_MAX) {
            continue;
        }
        EMU_MTD_NODE_S st;
        st.uIndex = static_cast<uint32_t>(aull[0]);
        st.ullOffset = aull[1];
        st.ullSize = aull[2];
        st.ulEraseSize = static_cast<uint32_t>(aull[3]);
        st.ulWriteSize = static_cast<uint32_t>(aull[4]);
        st.enType = (astr[5] == "nand") ? EMU_FLASH_NAND : EMU_FLASH_NOR;
        st.strName = astr[6];
        vNodes.push_back(st);
    }
    std::sort(vNodes.begin(), vNodes.end(),
              [](const EMU_MTD_NODE_S &a, const EMU_MTD_NODE_S &b) { return a.uIndex < b.uIndex; });
    return 0;
}

int EMU_FlashParseDevice(const char *pszDevice)
{
    if (pszDevice == nullptr || strncmp(pszDevice, "/dev/mtd", 8) != 0) {
        return -1;
    }
    const char *psz = pszDevice + 8;
    if (*psz < '0' || *psz > '9' || (psz[0] == '0' && psz[1] != '\0') || strlen(psz) > 6) {
        return -1;
    }
    for (const char *p = psz; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
    }
    return atoi(psz);
}

int EMU_FlashFindNode(const std::string &strRoot, uint32_t uIndex, EMU_MTD_NODE_S &stNode)
{
    std::vector<EMU_MTD_NODE_S> v;
    if (EMU_FlashReadNodes(strRoot, v) != 0) {
        return -1;
    }
    for (const auto &st : v) {
        if (st.uIndex == uIndex) {
            stNode = st;
            return 0;
        }
    }
    errno = ENODEV;
    return -1;
}

std::string EMU_FlashProcMtd(const std::vector<EMU_MTD_NODE_S> &vNodes)
{
    std::string str = "dev:    size   erasesize  name\n";
    char sz[96];
    for (const auto &st : vNodes) {
        snprintf(sz, sizeof(sz), "mtd%" PRIu32 ": %08" PRIx64 " %08" PRIx32 " \"%s\"\n", st.uIndex, st.ullSize,
                 st.ulEraseSize, st.strName.c_str());
        str += sz;
    }
    return str;
}

// ---- state ------------------------------------------------------------------------

int EMU_FlashSetBad(const std::string &strRoot, uint32_t uIndex, uint64_t ullBlock, bool bBad)
{
    EMU_MTD_NODE_S stNode;
    if (EMU_FlashFindNode(strRoot, uIndex, stNode) != 0) {
        return -1;
    }
    if (stNode.enType != EMU_FLASH_NAND) {
        errno = EOPNOTSUPP;
        return -1;
    }
    uint64_t ullBlocks = (stNode.ullSize + stNode.ulEraseSize - 1) / stNode.ulEraseSize;
    if (ullBlock >= ullBlocks) {
        errno = EINVAL;
        return -1;
    }
    uint64_t ullStart = stNode.ullOffset + ullBlock * stNode.ulEraseSize;
    uint64_t ullLen = std::min<uint64_t>(stNode.ulEraseSize, stNode.ullSize - ullBlock * stNode.ulEraseSize);
    return EMU_ChangeState(strRoot, EMU_STATE_BAD, [&](std::string &str) {
        std::vector<EMU_BAD_RANGE_S> v = EMU_ParseBad(str);
        std::erase_if(v, [&](const EMU_BAD_RANGE_S &st) {
            return st.ullOffset < ullStart + ullLen && ullStart < st.ullOffset + st.ullLength;
        });
        if (bBad) {
            v.push_back({ullStart, ullLen});
        }
        str = EMU_FormatBad(v);
        return true;
    });
}

int EMU_FlashListBad(const std::string &strRoot, uint32_t uIndex, std::vector<uint64_t> &vBlocks)
{
    vBlocks.clear();
    EMU_MTD_NODE_S stNode;
    std::string str;
    if (EMU_FlashFindNode(strRoot, uIndex, stNode) != 0 || EMU_ReadLockedState(strRoot, EMU_STATE_BAD, str) != 0) {
        return -1;
    }
    std::vector<EMU_BAD_RANGE_S> v = EMU_ParseBad(str);
    uint64_t ullBlocks = (stNode.ullSize + stNode.ulEraseSize - 1) / stNode.ulEraseSize;
    for (uint64_t b = 0; b < ullBlocks; b++) {
        uint64_t ullStart = stNode.ullOffset + b * stNode.ulEraseSize;
        if (EMU_FindBad(v, ullStart, stNode.ulEraseSize) != nullptr) {
            vBlocks.push_back(b);
        }
    }
    return 0;
}

int EMU_FlashGetFault(const std::string &strRoot, uint32_t uIndex, EMU_FAULT_S &stFault)
{
    std::string str;
    if (EMU_ReadLockedState(strRoot, EMU_STATE_FAULTS, str) != 0) {
        return -1;
    }
    auto m = EMU_ParseFaults(str);
    auto it = m.find(uIndex);
    stFault = (it != m.end()) ? it->second : EMU_FAULT_S{};
    return 0;
}

int EMU_FlashSetFault(const std::string &strRoot, uint32_t uIndex, const EMU_FAULT_S &stFault)
{
    EMU_MTD_NODE_S stNode;
    if (EMU_FlashFindNode(strRoot, uIndex, stNode) != 0) {
        return -1;
    }
    return EMU_ChangeState(strRoot, EMU_STATE_FAULTS, [&](std::string &str) {
        auto m = EMU_ParseFaults(str);
        m[uIndex] = stFault;
        str = EMU_FormatFaults(m);
        return true;
    });
}

// ---- open devices ---------------------------------------------------------------

struct EMU_FLASH_S {
    std::string strRoot;
    EMU_MTD_NODE_S stNode;
    EMU_Fd fdChip;
    EMU_STATE_FDS_S stFds;
    int iAccMode = O_RDONLY;
    uint64_t ullPos = 0;
    std::vector<uint8_t> vBuf; // work buffer of the read-modify-write paths
};

namespace {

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
    if (bChanged) {
        return EMU_WriteState(p->stFds.fdFaults.Get(), EMU_FormatFaults(m));
    }
    return 0;
}

// Looks up bad blocks in [ullStart, ullStart + ullLen) of the node; sets
// *pullFirstBad (node offset) when there is one.
int EMU_CheckBad(EMU_FLASH_S *p, uint64_t ullStart, uint64_t ullLen, bool &bBad, uint64_t &ullFirstBad)
{
    bBad = false;
    if (p->stNode.enType != EMU_FLASH_NAND) {
        return 0;
    }
    std::string str;
    if (EMU_ReadState(p->stFds.fdBad.Get(), str) != 0) {
        return -1;
    }
    if (str.empty()) {
        return 0;
    }
    std::vector<EMU_BAD_RANGE_S> v = EMU_ParseBad(str);
    const EMU_BAD_RANGE_S *pst = EMU_FindBad(v, p->stNode.ullOffset + ullStart, ullLen);
    if (pst != nullptr) {
        bBad = true;
        uint64_t ullAbs = std::max(pst->ullOffset, p->stNode.ullOffset + ullStart);
        ullFirstBad = ullAbs - p->stNode.ullOffset;
    }
    return 0;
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
        EMU_StateLock lock(p->stFds.fdLock.Get());
        if (EMU_CheckBad(p, ullStart, ullLen, bBad, ullFirstBad) != 0) {
            return -1;
        }
        if (!bBad && EMU_ApplyFaults(p, EMU_OP_ERASE, enOut) != 0) {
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
    EMU_StateLock lock(p->stFds.fdLock.Get());
    std::string str;
    if (EMU_ReadState(p->stFds.fdFaults.Get(), str) != 0) {
        return -1;
    }
    if (!str.empty()) {
        auto m = EMU_ParseFaults(str);
        auto it = m.find(p->stNode.uIndex);
        if (it != m.end() && it->second.bBadBlockUnsupported) {
            errno = EOPNOTSUPP;
            return -1;
        }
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
    if (EMU_CheckBad(p, ullBlock, ullLen, bBad, ullFirst) != 0) {
        return -1;
    }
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
    char szStart[24], szLen[24];
    snprintf(szStart, sizeof(szStart), "0x%" PRIx64, ullStart);
    snprintf(szLen, sizeof(szLen), "0x%" PRIx64, ullLen);
    std::string strDev = "/dev/mtd" + std::to_string(p->stNode.uIndex);
    if (EMU_RecordCall(p->strRoot.c_str(), {"MEMUNLOCK", strDev, szStart, szLen}) != 0) {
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

ssize_t EMU_FlashWrite(EMU_FLASH_S *p, const void *pBuf, size_t uLen)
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
    bool bBad = false;
    uint64_t ullFirstBad = 0;
    EMU_OUTCOME_E enOut = EMU_DO_NORMAL;
    {
        EMU_StateLock lock(p->stFds.fdLock.Get());
        if (EMU_CheckBad(p, p->ullPos, uLen, bBad, ullFirstBad) != 0) {
            return -1;
        }
        if (!bBad && EMU_ApplyFaults(p, EMU_OP_WRITE, enOut) != 0) {
            return -1;
        }
    }
    if (bBad || enOut == EMU_DO_FAIL) {
        errno = EIO;
        return -1;
    }
    if (enOut != EMU_DO_DROP) {
        // Programming only clears bits: stored (inverted) bits only get set.
        const uint8_t *pucData = static_cast<const uint8_t *>(pBuf);
        uint64_t ullChip = n.ullOffset + p->ullPos;
        for (size_t uDone = 0; uDone < uLen;) {
            size_t uChunk = std::min(EMU_IO_CHUNK, uLen - uDone);
            uint8_t *pucOld = p->vBuf.data();
            if (EMU_ChipRead(p->fdChip.Get(), pucOld, uChunk, ullChip + uDone) != 0) {
                return -1;
            }
            for (size_t i = 0; i < uChunk; i++) {
                pucOld[i] = static_cast<uint8_t>(pucOld[i] | static_cast<uint8_t>(~pucData[uDone + i]));
            }
            if (enOut == EMU_DO_FLIP && uDone == 0) {
                pucOld[0] ^= 0x01;
            }
            if (EMU_PwriteAll(p->fdChip.Get(), pucOld, uChunk, ullChip + uDone) != 0) {
                return -1;
            }
            uDone += uChunk;
        }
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

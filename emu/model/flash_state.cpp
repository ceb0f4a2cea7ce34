// State files of the emulated chip: the node table's neighbours (bad blocks,
// injected faults) read and changed under the state lock, so that they hold
// across processes.
#include "emu/model/flash_state.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <sstream>

// Keeps the emulated chip's bad blocks, injected faults and power cut as small text files that
// several processes share. Changes by the set functions run through EMU_ChangeState: open the
// files, take the lock, read the text, let a callback rewrite it, write it back and bump a counter
// mapped from the lock file. Plain reads take the same path with a callback that declines to
// write. Parse and format functions convert between text and structs. Bad ranges are stored as
// chip offsets while callers use block numbers within a partition, so the node table is consulted
// first.
std::string EMU_StatePath(const std::string &strRoot, const char *pszName)
{
    return strRoot + "/.emu/" + pszName;
}

// Signs are refused up front because strtoull would accept "-1" and wrap it to the largest 64-bit
// value. ull may be overwritten even when the result is false.
bool EMU_StateParseU64(const char *psz, uint64_t &ull)
{
    if (psz == nullptr || *psz == '\0' || *psz == '-' || *psz == '+') {
        return false;
    }
    char *pszEnd = nullptr;
    // strtoull reports overflow through errno, so a stale value left here would make a good number
    // fail.
    errno = 0;
    ull = strtoull(psz, &pszEnd, 0);
    // The end pointer must reach the terminator, so "12k" is refused rather than read as 12.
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
        // pread with its own offset neither uses nor moves the descriptor's position, so the same
        // descriptor can be read again from the start.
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
        // A short write is not an error: the loop goes on from uDone. A length of zero returns 0
        // without a call.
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

// Truncating first keeps the tail of a longer old text from surviving behind a shorter new one.
// The file is empty or partial until the write ends, so readers sharing it must hold the lock.
int EMU_WriteState(int iFd, const std::string &str)
{
    if (ftruncate(iFd, 0) != 0) {
        return -1;
    }
    return EMU_PwriteAll(iFd, reinterpret_cast<const uint8_t *>(str.data()), str.size(), 0);
}

// Words are taken in pairs, whatever the line breaks. A pair with a bad number is dropped and a
// lone last word is ignored.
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
    for (const auto &st : v) {
        str += PLAT_Format("0x%" PRIx64 " 0x%" PRIx64 "\n", st.ullOffset, st.ullLength);
    }
    return str;
}

// First bad range that overlaps [ullStart, ullStart + ullLen) of the chip, or nullptr.
const EMU_BAD_RANGE_S *EMU_FindBad(const std::vector<EMU_BAD_RANGE_S> &v, uint64_t ullStart, uint64_t ullLen)
{
    const EMU_BAD_RANGE_S *pstFirst = nullptr;
    for (const auto &st : v) {
        // Both ranges are half-open, so neighbours do not overlap: 0x20000 with length 0x20000
        // ends at 0x40000 and does not touch a block starting there.
        if (st.ullOffset < ullStart + ullLen && ullStart < st.ullOffset + st.ullLength) {
            // First means the lowest offset, not the earliest entry. The result points into v and
            // is valid just as long as v is not changed.
            if (pstFirst == nullptr || st.ullOffset < pstFirst->ullOffset) {
                pstFirst = &st;
            }
        }
    }
    return pstFirst;
}

namespace {

// Ties a key in the text to a member of the fault struct. Parser and formatter both walk the table
// below, so one new row serves both; EMU_FAULT_S::IsEmpty lists its members by hand and has to be
// considered separately.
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

} // namespace

// Reads lines such as "mtd2 fail-writes=3 badblock-unsupported". Unknown keys and bad values are
// skipped without dropping the rest of the line. When a device has several lines, the last one
// replaces the earlier ones whole.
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
        // Skips the three letters "mtd"; a bare "mtd" leaves an empty string, which the number
        // parser refuses.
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

// Devices come out in index order, as the map is sorted, and members that are zero are left out.
std::string EMU_FormatFaults(const std::map<uint32_t, EMU_FAULT_S> &m)
{
    std::string str;
    for (const auto &kv : m) {
        // Setting an empty fault therefore removes the device's line.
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

// puGen_ is null unless Map succeeded, so an object that was never mapped has nothing to release.
EMU_STATE_GEN_S::~EMU_STATE_GEN_S()
{
    if (puGen_ != nullptr) {
        (void)munmap(puGen_, sizeof(*puGen_));
    }
}

// Has to succeed before Load or Bump, which use the pointer without a check.
int EMU_STATE_GEN_S::Map(int iLockFd)
{
    // The file only ever grows (a root made before it held the count is empty).
    struct stat stStat;
    // The file must be long enough before it is mapped, as touching a page wholly beyond its end
    // raises SIGBUS. Growth fills with zeros, so a new count starts at 0; a file already long
    // enough keeps its count.
    if (fstat(iLockFd, &stStat) != 0 ||
        (stStat.st_size < static_cast<off_t>(sizeof(*puGen_)) &&
         ftruncate(iLockFd, static_cast<off_t>(sizeof(*puGen_))) != 0)) {
        return -1;
    }
    // MAP_SHARED is what lets a bump in one process be seen by the others.
    void *p = mmap(nullptr, sizeof(*puGen_), PROT_READ | PROT_WRITE, MAP_SHARED, iLockFd, 0);
    if (p == MAP_FAILED) {
        return -1;
    }
    puGen_ = static_cast<uint32_t *>(p);
    return 0;
}

int EMU_ChangeStateFile(EMU_STATE_FDS_S &st, int iFd, const std::string &str)
{
    int iRet = EMU_WriteState(iFd, str);
    // Counted even when the write failed half way: the file may have changed.
    st.stGen.Bump();
    return iRet;
}

int EMU_NoteStateChange(const std::string &strRoot)
{
    EMU_STATE_FDS_S st;
    if (EMU_OpenState(strRoot, st) != 0) {
        return -1;
    }
    // Declared after st and so destroyed before it: the lock is released while its descriptor is
    // still open.
    EMU_StateLock lock(st.fdLock.Get());
    st.stGen.Bump();
    return 0;
}

// O_CREAT without O_TRUNC makes missing files empty and leaves existing content alone, and the
// parsers take an empty text as no entries. The .emu folder must already exist. The lock is not
// taken here; callers take it on fdLock afterwards.
int EMU_OpenState(const std::string &strRoot, EMU_STATE_FDS_S &st)
{
    // Opened for writing too, because Map may extend this file and maps it writable.
    st.fdLock.Reset(open(EMU_StatePath(strRoot, "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    st.fdBad.Reset(open(EMU_StatePath(strRoot, "badblocks").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    st.fdFaults.Reset(open(EMU_StatePath(strRoot, "faults").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    st.fdPowerCut.Reset(open(EMU_StatePath(strRoot, "powercut").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (st.fdLock.Get() < 0 || st.fdBad.Get() < 0 || st.fdFaults.Get() < 0 || st.fdPowerCut.Get() < 0) {
        return -1;
    }
    return st.stGen.Map(st.fdLock.Get());
}

// Neither locks nor counts the change, so the caller has to follow up with EMU_NoteStateChange, as
// EMU_FlashCreate does after its last file.
int EMU_WriteFileAll(const std::string &strPath, const std::string &strData)
{
    PLAT_OsFd fd(open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.Get() < 0) {
        return -1;
    }
    return EMU_WriteState(fd.Get(), strData);
}

namespace {

enum EMU_STATE_FILE_E { EMU_STATE_BAD, EMU_STATE_FAULTS, EMU_STATE_POWER_CUT };

// Reads one state file and lets fnChange rewrite its text (when it returns true),
// all under the lock.
template <typename F> int EMU_ChangeState(const std::string &strRoot, EMU_STATE_FILE_E enFile, F &&fnChange)
{
    EMU_STATE_FDS_S stFds;
    if (EMU_OpenState(strRoot, stFds) != 0) {
        return -1;
    }
    int iFd = (enFile == EMU_STATE_FAULTS)      ? stFds.fdFaults.Get()
              : (enFile == EMU_STATE_POWER_CUT) ? stFds.fdPowerCut.Get()
                                                : stFds.fdBad.Get();
    // Held from the read to the write back. Otherwise two processes changing different entries
    // could each start from the same old text, and the later write would undo the earlier one.
    EMU_StateLock lock(stFds.fdLock.Get());
    std::string str;
    if (EMU_ReadState(iFd, str) != 0) {
        return -1;
    }
    // When fnChange returns false, nothing is written or counted and the result is 0.
    return fnChange(str) ? EMU_ChangeStateFile(stFds, iFd, str) : 0;
}

// Copies the text out and returns false from the callback, so a look does not bump the count and
// make open devices read the files again. strOut is untouched on failure.
int EMU_ReadLockedState(const std::string &strRoot, EMU_STATE_FILE_E enFile, std::string &strOut)
{
    return EMU_ChangeState(strRoot, enFile, [&](std::string &str) {
        strOut = str;
        return false;
    });
}

} // namespace

// uEraseCount and uWriteCount are not tested: an entry holding nothing but counts is empty, and
// EMU_FormatFaults drops it together with those counts.
bool EMU_FAULT_S::IsEmpty() const
{
    return uFailErases == 0 && uFailWrites == 0 && uFailEraseAt == 0 && uFailWriteAt == 0 && uDropWrites == 0 &&
           uFlipWrites == 0 && !bBadBlockUnsupported;
}

// ---- state ------------------------------------------------------------------------

int EMU_FlashSetBad(const std::string &strRoot, uint32_t uIndex, uint64_t ullBlock, bool bBad)
{
    EMU_MTD_NODE_S stNode;
    if (EMU_FlashFindNode(strRoot, uIndex, stNode) != 0) {
        return -1;
    }
    // Bad blocks can be marked on NAND nodes alone; other nodes fail with EOPNOTSUPP.
    if (stNode.enType != EMU_FLASH_NAND) {
        errno = EOPNOTSUPP;
        return -1;
    }
    // Rounds up so that a partial last block counts: size 0x50000 with erase size 0x20000 gives 3
    // blocks, numbered 0 to 2.
    uint64_t ullBlocks = (stNode.ullSize + stNode.ulEraseSize - 1) / stNode.ulEraseSize;
    if (ullBlock >= ullBlocks) {
        errno = EINVAL;
        return -1;
    }
    uint64_t ullStart = stNode.ullOffset + ullBlock * stNode.ulEraseSize;
    // Cuts the last block at the node's end. In the same example block 2 starts at 0x40000 and
    // gets length 0x10000, so its range does not reach into the next partition.
    uint64_t ullLen = std::min<uint64_t>(stNode.ulEraseSize, stNode.ullSize - ullBlock * stNode.ulEraseSize);
    return EMU_ChangeState(strRoot, EMU_STATE_BAD, [&](std::string &str) {
        std::vector<EMU_BAD_RANGE_S> v = EMU_ParseBad(str);
        // Overlapping ranges go first in both cases: for clearing that is the whole job, and for
        // marking it keeps a block marked twice from being listed twice.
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

// Gives block numbers relative to the node, in ascending order. With the node at 0x100000 and
// erase size 0x20000, a bad range at 0x140000 of length 0x20000 is block 2. A range spanning
// several blocks reports each of them.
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

// A device without a line yields a default fault and success. The node table is not consulted, so
// an unknown index is no error here, unlike in EMU_FlashSetFault.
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

// Replaces the device's whole entry, counts included; to change one member, get the fault first
// and pass it back altered.
int EMU_FlashSetFault(const std::string &strRoot, uint32_t uIndex, const EMU_FAULT_S &stFault)
{
    EMU_MTD_NODE_S stNode;
    if (EMU_FlashFindNode(strRoot, uIndex, stNode) != 0) {
        return -1;
    }
    return EMU_ChangeState(strRoot, EMU_STATE_FAULTS, [&](std::string &str) {
        auto m = EMU_ParseFaults(str);
        m[uIndex] = stFault;
        // The file is rebuilt from the parsed map, so other devices keep their entries but text
        // the parser skipped is lost.
        str = EMU_FormatFaults(m);
        return true;
    });
}

// ---- power cut ---------------------------------------------------------------------

bool EMU_ParsePowerCut(const std::string &str, EMU_POWER_CUT_S &st)
{
    // Reset first, so nothing from an earlier use of st remains. On false it may be partly filled
    // and should not be used.
    st = EMU_POWER_CUT_S{};
    std::istringstream ss(str);
    std::string strWord;
    if (!(ss >> strWord)) {
        return true; // empty: nothing armed
    }
    if (strWord == "fired") {
        std::string strOp, strDev, strOff, strLen, strDone;
        uint64_t ullIndex = 0;
        // Expects for example "fired write mtd1 0x20000 0x800 0x400": operation, device, offset,
        // length, then the done value.
        if (!(ss >> strOp >> strDev >> strOff >> strLen >> strDone) || (strOp != "erase" && strOp != "write") ||
            strDev.compare(0, 3, "mtd") != 0 || !EMU_StateParseU64(strDev.c_str() + 3, ullIndex) ||
            ullIndex > UINT32_MAX || !EMU_StateParseU64(strOff.c_str(), st.ullOffset) ||
            !EMU_StateParseU64(strLen.c_str(), st.ullLength) || !EMU_StateParseU64(strDone.c_str(), st.ullDone)) {
            return false;
        }
        // Set after all the words have parsed, so a damaged line does not leave bFired set.
        st.bFired = true;
        st.bErase = strOp == "erase";
        st.uIndex = static_cast<uint32_t>(ullIndex);
        return true;
    }
    // A do loop because the first word was already taken above. Unlike in the faults file, an
    // unknown key or bad value fails the whole text.
    do {
        size_t uEq = strWord.find('=');
        uint64_t ull = 0;
        if (uEq == std::string::npos || !EMU_StateParseU64(strWord.c_str() + uEq + 1, ull) || ull > UINT32_MAX) {
            return false;
        }
        std::string strKey = strWord.substr(0, uEq);
        if (strKey == "at") {
            st.uAt = static_cast<uint32_t>(ull);
        } else if (strKey == "count") {
            st.uCount = static_cast<uint32_t>(ull);
        } else {
            return false;
        }
    } while (ss >> strWord);
    return true;
}

// A fired cut takes precedence over an armed one. uAt of 0 means nothing is armed and gives an
// empty text, whatever uCount holds.
std::string EMU_FormatPowerCut(const EMU_POWER_CUT_S &st)
{
    if (st.bFired) {
        return PLAT_Format("fired %s mtd%" PRIu32 " 0x%" PRIx64 " 0x%" PRIx64 " 0x%" PRIx64 "\n",
                           st.bErase ? "erase" : "write", st.uIndex, st.ullOffset, st.ullLength, st.ullDone);
    }
    if (st.uAt == 0) {
        return "";
    }
    return PLAT_Format("at=%" PRIu32 " count=%" PRIu32 "\n", st.uAt, st.uCount);
}

// An empty file is success with nothing armed; text that does not parse is reported as EINVAL.
int EMU_FlashGetPowerCut(const std::string &strRoot, EMU_POWER_CUT_S &stCut)
{
    std::string str;
    if (EMU_ReadLockedState(strRoot, EMU_STATE_POWER_CUT, str) != 0) {
        return -1;
    }
    if (!EMU_ParsePowerCut(str, stCut)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// The old text is ignored, but a failure to read it still stops the change. Passing uAt 0 with
// bFired false disarms by emptying the file.
int EMU_FlashSetPowerCut(const std::string &strRoot, const EMU_POWER_CUT_S &stCut)
{
    return EMU_ChangeState(strRoot, EMU_STATE_POWER_CUT, [&](std::string &str) {
        str = EMU_FormatPowerCut(stCut);
        return true;
    });
}

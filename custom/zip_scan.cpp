// The member list of a ZIP archive, read from its central directory in the
// classic or the 64-bit form. An archive from outside is hostile: every offset
// and length is checked against what was read before it is used, and an
// archive the two forms do not describe alike is refused.
#include "custom/zip_scan.h"

#include "platform/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

namespace {

constexpr uint32_t UPDATE_ZIP_END_SIG = 0x06054b50;
constexpr uint32_t UPDATE_ZIP_END64_SIG = 0x06064b50;
constexpr uint32_t UPDATE_ZIP_LOCATOR_SIG = 0x07064b50;
constexpr uint32_t UPDATE_ZIP_CENTRAL_SIG = 0x02014b50;
constexpr uint32_t UPDATE_ZIP_LOCAL_SIG = 0x04034b50;
constexpr uint16_t UPDATE_ZIP64_EXTRA_ID = 0x0001;
// A classic field holding this says "see the 64-bit record".
constexpr uint16_t UPDATE_ZIP_MAX16 = 0xFFFF;
constexpr uint32_t UPDATE_ZIP_MAX32 = 0xFFFFFFFF;
constexpr size_t UPDATE_ZIP_COMMENT_MAX = 0xFFFF;
// A customisation archive holds a handful of files; a directory beyond this is
// not one.
constexpr uint64_t UPDATE_ZIP_DIR_MAX = 16u << 20;
// The general-purpose flag of an encrypted member.
constexpr uint16_t UPDATE_ZIP_FLAG_ENCRYPTED = 0x0001;

// Field offsets of each record, as the format lays them out.
struct UPDATE_ZIP_END_F { // end of central directory record
    static constexpr size_t LEN = 22, DISK = 4, DIR_DISK = 6, DISK_COUNT = 8, COUNT = 10, DIR_SIZE = 12,
                            DIR_OFFSET = 16, COMMENT_LEN = 20;
};
struct UPDATE_ZIP_LOCATOR_F { // 64-bit end record locator, just before the end record
    static constexpr size_t LEN = 20, DISK = 4, END64_OFFSET = 8, DISKS = 16;
};
struct UPDATE_ZIP_END64_F { // 64-bit end of central directory record
    static constexpr size_t LEN = 56, REC_SIZE = 4, DISK = 16, DIR_DISK = 20, DISK_COUNT = 24, COUNT = 32,
                            DIR_SIZE = 40, DIR_OFFSET = 48;
    // The record size field counts what follows it.
    static constexpr uint64_t SIZE_BEFORE_REC = 12, REC_SIZE_MIN = LEN - SIZE_BEFORE_REC;
};
struct UPDATE_ZIP_CENTRAL_F { // central directory header
    static constexpr size_t LEN = 46, FLAGS = 8, COMP_SIZE = 20, SIZE = 24, NAME_LEN = 28, EXTRA_LEN = 30,
                            COMMENT_LEN = 32, DISK = 34, EXT_ATTR = 38, LOCAL_OFFSET = 42;
};
struct UPDATE_ZIP_LOCAL_F { // local file header
    static constexpr size_t LEN = 30, NAME_LEN = 26;
};
struct UPDATE_ZIP_EXTRA_F { // one block of an extra field
    static constexpr size_t HEAD_LEN = 4, ID = 0, DATA_LEN = 2;
};

uint16_t UPDATE_Le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t UPDATE_Le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t UPDATE_Le64(const unsigned char *p)
{
    return static_cast<uint64_t>(UPDATE_Le32(p)) | (static_cast<uint64_t>(UPDATE_Le32(p + 4)) << 32);
}

// The archive's bytes: its size and a reader of whole ranges inside it.
struct UPDATE_ZIP_SRC_S {
    uint64_t ullSize = 0;
    std::function<bool(uint64_t, void *, size_t)> fnRead;

    // Reads uLen bytes at ullOff; false when they are not all inside the archive.
    [[nodiscard]] bool Read(uint64_t ullOff, void *pBuf, size_t uLen) const
    {
        return ullOff <= ullSize && ullSize - ullOff >= uLen && fnRead(ullOff, pBuf, uLen);
    }
};

// Where the central directory lies and what it holds.
struct UPDATE_ZIP_DIR_S {
    uint64_t ullCount = 0;
    uint64_t ullSize = 0;
    uint64_t ullPos = 0;   // in the file
    uint64_t ullShift = 0; // bytes in front of the archive (a self-extracting stub), added to every offset
};

// The end record: the last one whose comment ends exactly at the end of the
// file. Its position, or UINT64_MAX; its bytes in aucEnd.
uint64_t UPDATE_FindEnd(const UPDATE_ZIP_SRC_S &stSrc, unsigned char (&aucEnd)[UPDATE_ZIP_END_F::LEN])
{
    if (stSrc.ullSize < UPDATE_ZIP_END_F::LEN) {
        return UINT64_MAX;
    }
    const uint64_t ullTail = std::min<uint64_t>(stSrc.ullSize, UPDATE_ZIP_END_F::LEN + UPDATE_ZIP_COMMENT_MAX);
    std::vector<unsigned char> vTail(static_cast<size_t>(ullTail));
    const uint64_t ullTailPos = stSrc.ullSize - ullTail;
    if (!stSrc.Read(ullTailPos, vTail.data(), vTail.size())) {
        return UINT64_MAX;
    }
    for (size_t i = vTail.size() - UPDATE_ZIP_END_F::LEN + 1; i-- > 0;) {
        const unsigned char *p = &vTail[i];
        if (UPDATE_Le32(p) == UPDATE_ZIP_END_SIG &&
            i + UPDATE_ZIP_END_F::LEN + UPDATE_Le16(p + UPDATE_ZIP_END_F::COMMENT_LEN) == vTail.size()) {
            memcpy(aucEnd, p, sizeof(aucEnd));
            return ullTailPos + i;
        }
    }
    return UINT64_MAX;
}

// The directory as the 64-bit end record states it, which the locator just
// before the classic end record points to. The record must lie right before
// the locator and the directory right before the record, on one disk. 0, 1
// when there is no locator, -1 for a locator or record that does not hold.
int UPDATE_ReadEnd64(const UPDATE_ZIP_SRC_S &stSrc, uint64_t ullEndPos, UPDATE_ZIP_DIR_S &stDir)
{
    unsigned char aucLoc[UPDATE_ZIP_LOCATOR_F::LEN];
    if (ullEndPos < sizeof(aucLoc) || !stSrc.Read(ullEndPos - sizeof(aucLoc), aucLoc, sizeof(aucLoc)) ||
        UPDATE_Le32(aucLoc) != UPDATE_ZIP_LOCATOR_SIG) {
        return 1;
    }
    const uint64_t ullLocPos = ullEndPos - sizeof(aucLoc);
    const uint64_t ullEnd64Pos = UPDATE_Le64(aucLoc + UPDATE_ZIP_LOCATOR_F::END64_OFFSET);
    if (UPDATE_Le32(aucLoc + UPDATE_ZIP_LOCATOR_F::DISK) != 0 || UPDATE_Le32(aucLoc + UPDATE_ZIP_LOCATOR_F::DISKS) > 1) {
        return -1;
    }
    unsigned char aucEnd64[UPDATE_ZIP_END64_F::LEN];
    if (ullEnd64Pos >= ullLocPos || !stSrc.Read(ullEnd64Pos, aucEnd64, sizeof(aucEnd64)) ||
        UPDATE_Le32(aucEnd64) != UPDATE_ZIP_END64_SIG) {
        return -1;
    }
    const uint64_t ullRecSize = UPDATE_Le64(aucEnd64 + UPDATE_ZIP_END64_F::REC_SIZE);
    if (ullRecSize < UPDATE_ZIP_END64_F::REC_SIZE_MIN ||
        ullLocPos - ullEnd64Pos != UPDATE_ZIP_END64_F::SIZE_BEFORE_REC + ullRecSize) {
        return -1;
    }
    stDir.ullCount = UPDATE_Le64(aucEnd64 + UPDATE_ZIP_END64_F::COUNT);
    stDir.ullSize = UPDATE_Le64(aucEnd64 + UPDATE_ZIP_END64_F::DIR_SIZE);
    stDir.ullPos = UPDATE_Le64(aucEnd64 + UPDATE_ZIP_END64_F::DIR_OFFSET);
    stDir.ullShift = 0;
    if (UPDATE_Le32(aucEnd64 + UPDATE_ZIP_END64_F::DISK) != 0 ||
        UPDATE_Le32(aucEnd64 + UPDATE_ZIP_END64_F::DIR_DISK) != 0 ||
        UPDATE_Le64(aucEnd64 + UPDATE_ZIP_END64_F::DISK_COUNT) != stDir.ullCount || stDir.ullPos > ullEnd64Pos ||
        ullEnd64Pos - stDir.ullPos != stDir.ullSize) {
        return -1;
    }
    return 0;
}

// Whether a classic field agrees with the 64-bit record: it says "see there"
// or holds the same value.
bool UPDATE_Agrees(uint64_t ullClassic, uint64_t ullMax, uint64_t ull64)
{
    return ullClassic == ullMax || ullClassic == ull64;
}

// The directory of the archive, from the classic end record at ullEndPos and,
// when there is one, the 64-bit record; both must say the same. 0 or -1.
int UPDATE_ReadDir(const UPDATE_ZIP_SRC_S &stSrc, uint64_t ullEndPos, const unsigned char *pucEnd,
                   UPDATE_ZIP_DIR_S &stDir)
{
    const uint16_t usDisk = UPDATE_Le16(pucEnd + UPDATE_ZIP_END_F::DISK);
    const uint16_t usDirDisk = UPDATE_Le16(pucEnd + UPDATE_ZIP_END_F::DIR_DISK);
    const uint16_t usDiskCount = UPDATE_Le16(pucEnd + UPDATE_ZIP_END_F::DISK_COUNT);
    const uint16_t usCount = UPDATE_Le16(pucEnd + UPDATE_ZIP_END_F::COUNT);
    const uint32_t ulDirSize = UPDATE_Le32(pucEnd + UPDATE_ZIP_END_F::DIR_SIZE);
    const uint32_t ulDirOff = UPDATE_Le32(pucEnd + UPDATE_ZIP_END_F::DIR_OFFSET);

    const int iEnd64 = UPDATE_ReadEnd64(stSrc, ullEndPos, stDir);
    if (iEnd64 < 0) {
        return -1;
    }
    if (iEnd64 == 0) {
        return UPDATE_Agrees(usDisk, UPDATE_ZIP_MAX16, 0) && UPDATE_Agrees(usDirDisk, UPDATE_ZIP_MAX16, 0) &&
                       UPDATE_Agrees(usDiskCount, UPDATE_ZIP_MAX16, stDir.ullCount) &&
                       UPDATE_Agrees(usCount, UPDATE_ZIP_MAX16, stDir.ullCount) &&
                       UPDATE_Agrees(ulDirSize, UPDATE_ZIP_MAX32, stDir.ullSize) &&
                       UPDATE_Agrees(ulDirOff, UPDATE_ZIP_MAX32, stDir.ullPos)
                   ? 0
                   : -1;
    }
    // The classic form alone: a field that points to a 64-bit record that is
    // not there describes nothing.
    if (usDisk != 0 || usDirDisk != 0 || usDiskCount != usCount || usCount == UPDATE_ZIP_MAX16 ||
        ulDirSize == UPDATE_ZIP_MAX32 || ulDirOff == UPDATE_ZIP_MAX32 || ulDirSize > ullEndPos) {
        return -1;
    }
    stDir.ullCount = usCount;
    stDir.ullSize = ulDirSize;
    stDir.ullPos = ullEndPos - ulDirSize;
    if (stDir.ullPos < ulDirOff) {
        return -1;
    }
    stDir.ullShift = stDir.ullPos - ulDirOff;
    return 0;
}

// The 64-bit values of one directory entry: those of its classic fields that
// say "see the 64-bit extra field" are read from it, in the format's order.
struct UPDATE_ZIP_ENTRY_SIZES_S {
    uint64_t ullSize;
    uint64_t ullCompSize;
    uint64_t ullLocalOff;
    uint32_t ulDisk;
};

// Fills the values that the classic fields leave to the 64-bit extra field from
// the extra field at pucExtra. False when one of them is not there.
bool UPDATE_ReadZip64Extra(const unsigned char *pucExtra, size_t uExtraLen, UPDATE_ZIP_ENTRY_SIZES_S &st)
{
    const bool abNeeded[] = {st.ullSize == UPDATE_ZIP_MAX32, st.ullCompSize == UPDATE_ZIP_MAX32,
                             st.ullLocalOff == UPDATE_ZIP_MAX32, st.ulDisk == UPDATE_ZIP_MAX16};
    if (std::none_of(std::begin(abNeeded), std::end(abNeeded), [](bool b) { return b; })) {
        return true;
    }
    size_t uPos = 0;
    while (uExtraLen - uPos >= UPDATE_ZIP_EXTRA_F::HEAD_LEN) {
        const unsigned char *p = pucExtra + uPos;
        const size_t uDataLen = UPDATE_Le16(p + UPDATE_ZIP_EXTRA_F::DATA_LEN);
        if (uExtraLen - uPos - UPDATE_ZIP_EXTRA_F::HEAD_LEN < uDataLen) {
            return false;
        }
        if (UPDATE_Le16(p + UPDATE_ZIP_EXTRA_F::ID) == UPDATE_ZIP64_EXTRA_ID) {
            const unsigned char *pData = p + UPDATE_ZIP_EXTRA_F::HEAD_LEN;
            size_t uUsed = 0;
            uint64_t *apull[] = {&st.ullSize, &st.ullCompSize, &st.ullLocalOff};
            for (size_t i = 0; i < 3; i++) {
                if (abNeeded[i]) {
                    if (uDataLen - uUsed < 8) {
                        return false;
                    }
                    *apull[i] = UPDATE_Le64(pData + uUsed);
                    uUsed += 8;
                }
            }
            if (abNeeded[3]) {
                if (uDataLen - uUsed < 4) {
                    return false;
                }
                st.ulDisk = UPDATE_Le32(pData + uUsed);
            }
            return true;
        }
        uPos += UPDATE_ZIP_EXTRA_F::HEAD_LEN + uDataLen;
    }
    return false;
}

// Whether the member's local header is where the directory says and names it.
bool UPDATE_LocalMatches(const UPDATE_ZIP_SRC_S &stSrc, uint64_t ullOff, const std::string &strName)
{
    unsigned char auc[UPDATE_ZIP_LOCAL_F::LEN];
    if (!stSrc.Read(ullOff, auc, sizeof(auc)) || UPDATE_Le32(auc) != UPDATE_ZIP_LOCAL_SIG) {
        return false;
    }
    const size_t uNameLen = UPDATE_Le16(auc + UPDATE_ZIP_LOCAL_F::NAME_LEN);
    if (uNameLen != strName.size() || ullOff > UINT64_MAX - sizeof(auc)) {
        return false;
    }
    std::string strLocal(uNameLen, '\0');
    return stSrc.Read(ullOff + sizeof(auc), strLocal.data(), uNameLen) && strLocal == strName;
}

// Reads the directory entry at vDir[*puPos] into stMember and moves past it.
// 0, or -1 for an entry that overruns the directory or misstates itself.
int UPDATE_ReadEntry(const UPDATE_ZIP_SRC_S &stSrc, const UPDATE_ZIP_DIR_S &stDir,
                     const std::vector<unsigned char> &vDir, size_t *puPos, UPDATE_ZIP_MEMBER_S &stMember)
{
    using F = UPDATE_ZIP_CENTRAL_F;
    if (vDir.size() - *puPos < F::LEN) {
        return -1;
    }
    const unsigned char *p = &vDir[*puPos];
    if (UPDATE_Le32(p) != UPDATE_ZIP_CENTRAL_SIG) {
        return -1;
    }
    const size_t uNameLen = UPDATE_Le16(p + F::NAME_LEN);
    const size_t uExtraLen = UPDATE_Le16(p + F::EXTRA_LEN);
    const size_t uRecLen = F::LEN + uNameLen + uExtraLen + UPDATE_Le16(p + F::COMMENT_LEN);
    if (vDir.size() - *puPos < uRecLen) {
        return -1;
    }
    UPDATE_ZIP_ENTRY_SIZES_S stSizes = {UPDATE_Le32(p + F::SIZE), UPDATE_Le32(p + F::COMP_SIZE),
                                        UPDATE_Le32(p + F::LOCAL_OFFSET), UPDATE_Le16(p + F::DISK)};
    if (!UPDATE_ReadZip64Extra(p + F::LEN + uNameLen, uExtraLen, stSizes) || stSizes.ulDisk != 0) {
        return -1;
    }
    stMember.strName.assign(reinterpret_cast<const char *>(p + F::LEN), uNameLen);
    const uint32_t ulMode = UPDATE_Le32(p + F::EXT_ATTR) >> 16;
    stMember.bLink = (ulMode & S_IFMT) == S_IFLNK;
    stMember.bDir = (ulMode & S_IFMT) == S_IFDIR || (!stMember.strName.empty() && stMember.strName.back() == '/');
    stMember.bEncrypted = (UPDATE_Le16(p + F::FLAGS) & UPDATE_ZIP_FLAG_ENCRYPTED) != 0;
    stMember.ullSize = stSizes.ullSize;
    stMember.bLocalOk = stSizes.ullLocalOff <= UINT64_MAX - stDir.ullShift &&
                        UPDATE_LocalMatches(stSrc, stDir.ullShift + stSizes.ullLocalOff, stMember.strName);
    *puPos += uRecLen;
    return 0;
}

int UPDATE_ScanSource(const UPDATE_ZIP_SRC_S &stSrc, std::vector<UPDATE_ZIP_MEMBER_S> &vMembers)
{
    vMembers.clear();
    unsigned char aucEnd[UPDATE_ZIP_END_F::LEN];
    const uint64_t ullEndPos = UPDATE_FindEnd(stSrc, aucEnd);
    UPDATE_ZIP_DIR_S stDir;
    if (ullEndPos == UINT64_MAX || UPDATE_ReadDir(stSrc, ullEndPos, aucEnd, stDir) != 0 ||
        stDir.ullSize > UPDATE_ZIP_DIR_MAX || stDir.ullCount > stDir.ullSize / UPDATE_ZIP_CENTRAL_F::LEN) {
        return -1;
    }
    std::vector<unsigned char> vDir(static_cast<size_t>(stDir.ullSize));
    if (!vDir.empty() && !stSrc.Read(stDir.ullPos, vDir.data(), vDir.size())) {
        return -1;
    }
    size_t uPos = 0;
    for (uint64_t i = 0; i < stDir.ullCount; i++) {
        UPDATE_ZIP_MEMBER_S stMember;
        if (UPDATE_ReadEntry(stSrc, stDir, vDir, &uPos, stMember) != 0) {
            vMembers.clear();
            return -1;
        }
        vMembers.push_back(std::move(stMember));
    }
    // The directory holds the entries it counts and nothing else.
    if (uPos != vDir.size()) {
        vMembers.clear();
        return -1;
    }
    return 0;
}

} // namespace

int UPDATE_ZipScan(const char *pszPath, std::vector<UPDATE_ZIP_MEMBER_S> &vMembers)
{
    vMembers.clear();
    if (pszPath == nullptr) {
        return -1;
    }
    PLAT_OsFd fd(open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    UPDATE_ZIP_SRC_S stSrc;
    stSrc.ullSize = static_cast<uint64_t>(st.st_size);
    stSrc.fnRead = [iFd = fd.Get()](uint64_t ullOff, void *pBuf, size_t uLen) {
        auto *puc = static_cast<unsigned char *>(pBuf);
        size_t uDone = 0;
        while (uDone < uLen) {
            ssize_t n = pread(iFd, puc + uDone, uLen - uDone, static_cast<off_t>(ullOff + uDone));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            uDone += static_cast<size_t>(n);
        }
        return true;
    };
    return UPDATE_ScanSource(stSrc, vMembers);
}

int UPDATE_ZipScanBytes(const unsigned char *pucData, size_t uLen, std::vector<UPDATE_ZIP_MEMBER_S> &vMembers)
{
    vMembers.clear();
    if (pucData == nullptr && uLen != 0) {
        return -1;
    }
    UPDATE_ZIP_SRC_S stSrc;
    stSrc.ullSize = uLen;
    stSrc.fnRead = [pucData](uint64_t ullOff, void *pBuf, size_t uCount) {
        if (uCount != 0) {
            memcpy(pBuf, pucData + ullOff, uCount);
        }
        return true;
    };
    return UPDATE_ScanSource(stSrc, vMembers);
}

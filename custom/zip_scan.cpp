#include "custom/zip_scan.h"

#include "platform/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t UPDATE_ZIP_END_SIG = 0x06054b50;
constexpr uint32_t UPDATE_ZIP_CENTRAL_SIG = 0x02014b50;
constexpr uint32_t UPDATE_ZIP_LOCAL_SIG = 0x04034b50;
constexpr size_t UPDATE_ZIP_END_LEN = 22;
constexpr size_t UPDATE_ZIP_CENTRAL_LEN = 46;
constexpr size_t UPDATE_ZIP_LOCAL_LEN = 30;
constexpr size_t UPDATE_ZIP_COMMENT_MAX = 0xFFFF;
// A customisation archive holds a handful of files; a directory beyond this is
// not one.
constexpr uint64_t UPDATE_ZIP_DIR_MAX = 16u << 20;

uint16_t UPDATE_Le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t UPDATE_Le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool UPDATE_ReadAt(int iFd, uint64_t ullOff, void *pBuf, size_t uLen)
{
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
}

// Whether the member's local header is where the directory says and names it.
bool UPDATE_LocalMatches(int iFd, uint64_t ullSize, uint64_t ullOff, const std::string &strName)
{
    unsigned char auc[UPDATE_ZIP_LOCAL_LEN];
    if (ullOff > ullSize || ullSize - ullOff < UPDATE_ZIP_LOCAL_LEN || !UPDATE_ReadAt(iFd, ullOff, auc, sizeof(auc)) ||
        UPDATE_Le32(auc) != UPDATE_ZIP_LOCAL_SIG) {
        return false;
    }
    size_t uNameLen = UPDATE_Le16(auc + 26);
    if (uNameLen != strName.size() || ullSize - ullOff - UPDATE_ZIP_LOCAL_LEN < uNameLen) {
        return false;
    }
    std::string strLocal(uNameLen, '\0');
    return UPDATE_ReadAt(iFd, ullOff + UPDATE_ZIP_LOCAL_LEN, strLocal.data(), uNameLen) && strLocal == strName;
}

} // namespace

int UPDATE_ZipScan(const char *pszPath, std::vector<UPDATE_ZIP_MEMBER_S> &vMembers)
{
    vMembers.clear();
    if (pszPath == nullptr) {
        return -1;
    }
    PLAT_OsFd fd(open(pszPath, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    auto ullSize = static_cast<uint64_t>(st.st_size);
    if (ullSize < UPDATE_ZIP_END_LEN) {
        return -1;
    }

    // The end record: the last one whose comment fits the file.
    uint64_t ullTail = std::min<uint64_t>(ullSize, UPDATE_ZIP_END_LEN + UPDATE_ZIP_COMMENT_MAX);
    std::vector<unsigned char> vTail(static_cast<size_t>(ullTail));
    if (!UPDATE_ReadAt(fd.Get(), ullSize - ullTail, vTail.data(), vTail.size())) {
        return -1;
    }
    size_t uEnd = SIZE_MAX;
    for (size_t i = vTail.size() - UPDATE_ZIP_END_LEN + 1; i-- > 0;) {
        if (UPDATE_Le32(&vTail[i]) == UPDATE_ZIP_END_SIG &&
            i + UPDATE_ZIP_END_LEN + UPDATE_Le16(&vTail[i + 20]) <= vTail.size()) {
            uEnd = i;
            break;
        }
    }
    if (uEnd == SIZE_MAX) {
        return -1;
    }
    const unsigned char *pucEnd = &vTail[uEnd];
    uint64_t ullEndPos = ullSize - ullTail + uEnd;
    uint16_t usDisk = UPDATE_Le16(pucEnd + 4);
    uint16_t usDirDisk = UPDATE_Le16(pucEnd + 6);
    uint16_t usDiskCount = UPDATE_Le16(pucEnd + 8);
    uint16_t usCount = UPDATE_Le16(pucEnd + 10);
    uint32_t ulDirSize = UPDATE_Le32(pucEnd + 12);
    uint32_t ulDirOff = UPDATE_Le32(pucEnd + 16);
    if (usDisk != 0 || usDirDisk != 0 || usDiskCount != usCount || usCount == 0xFFFF || ulDirSize == 0xFFFFFFFF ||
        ulDirOff == 0xFFFFFFFF || ulDirSize > ullEndPos || ulDirSize > UPDATE_ZIP_DIR_MAX) {
        return -1;
    }
    // Bytes in front of the archive (a self-extracting stub) shift every offset.
    uint64_t ullDirPos = ullEndPos - ulDirSize;
    if (ullDirPos < ulDirOff) {
        return -1;
    }
    uint64_t ullShift = ullDirPos - ulDirOff;

    std::vector<unsigned char> vDir(ulDirSize);
    if (ulDirSize > 0 && !UPDATE_ReadAt(fd.Get(), ullDirPos, vDir.data(), vDir.size())) {
        return -1;
    }
    size_t uPos = 0;
    for (unsigned i = 0; i < usCount; i++) {
        if (vDir.size() - uPos < UPDATE_ZIP_CENTRAL_LEN) {
            return -1;
        }
        const unsigned char *p = &vDir[uPos];
        if (UPDATE_Le32(p) != UPDATE_ZIP_CENTRAL_SIG) {
            return -1;
        }
        uint16_t usFlags = UPDATE_Le16(p + 8);
        size_t uNameLen = UPDATE_Le16(p + 28);
        size_t uExtraLen = UPDATE_Le16(p + 30);
        size_t uCommentLen = UPDATE_Le16(p + 32);
        uint32_t ulExtAttr = UPDATE_Le32(p + 38);
        uint32_t ulLocalOff = UPDATE_Le32(p + 42);
        size_t uRecLen = UPDATE_ZIP_CENTRAL_LEN + uNameLen + uExtraLen + uCommentLen;
        if (vDir.size() - uPos < uRecLen) {
            return -1;
        }
        UPDATE_ZIP_MEMBER_S stMember;
        stMember.strName.assign(reinterpret_cast<const char *>(p + UPDATE_ZIP_CENTRAL_LEN), uNameLen);
        uint32_t ulMode = ulExtAttr >> 16;
        stMember.bLink = (ulMode & S_IFMT) == S_IFLNK;
        stMember.bDir = (ulMode & S_IFMT) == S_IFDIR || (!stMember.strName.empty() && stMember.strName.back() == '/');
        stMember.bEncrypted = (usFlags & 0x0001u) != 0;
        stMember.bLocalOk = ulLocalOff != 0xFFFFFFFF &&
                            UPDATE_LocalMatches(fd.Get(), ullSize, ullShift + ulLocalOff, stMember.strName);
        vMembers.push_back(std::move(stMember));
        uPos += uRecLen;
    }
    return 0;
}

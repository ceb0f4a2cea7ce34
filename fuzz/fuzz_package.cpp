// The package reader on arbitrary bytes: descriptor table, head and list
// splitting, extraction of every descriptor, and the package CRC checked
// against a plain computation over the same bytes.
#include "package/crc32.h"
#include "package/package.h"
#include "version/eligibility.h"
#include "version/head_fields.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int g_iPkgFd = -1;
int g_iOutFd = -1;
std::string g_strPkg;
std::string g_strOut;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The reader's console lines would only slow the run down.
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
    g_iPkgFd = memfd_create("pkg", 0);
    g_iOutFd = memfd_create("out", 0);
    if (g_iPkgFd < 0 || g_iOutFd < 0) {
        abort();
    }
    g_strPkg = "/proc/self/fd/" + std::to_string(g_iPkgFd);
    g_strOut = "/proc/self/fd/" + std::to_string(g_iOutFd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uSize)
{
    if (ftruncate(g_iPkgFd, 0) != 0 || pwrite(g_iPkgFd, pucData, uSize, 0) != static_cast<ssize_t>(uSize)) {
        abort();
    }

    // Head and list as the device reads them: two zero-filled regions.
    char szHead[UPDATE_PKG_HEAD_LEN] = {};
    char szList[UPDATE_PKG_COMPAT_LEN] = {};
    memcpy(szHead, pucData, uSize < sizeof(szHead) ? uSize : sizeof(szHead));
    if (uSize > UPDATE_PKG_HEAD_LEN) {
        size_t n = uSize - UPDATE_PKG_HEAD_LEN;
        memcpy(szList, pucData + UPDATE_PKG_HEAD_LEN, n < sizeof(szList) ? n : sizeof(szList));
    }
    UPDATE_HEAD_FIELDS_S stFields;
    UPDATE_ParseHead(szHead, &stFields);
    if (strnlen(stFields.szPubVersion, sizeof(stFields.szPubVersion)) >= sizeof(stFields.szPubVersion)) {
        __builtin_trap();
    }
    (void)UPDATE_CheckBoardCompat(szList, stFields.szInnerVersion);

    std::unique_ptr<UPDATE_PKG_TABLE_S> pstTable = UPDATE_GetPkgFileTable(g_strPkg.c_str());
    for (int32_t i = -1; i <= UPDATE_PKG_MAX_FILES + 1; i++) {
        const UPDATE_PKG_FILE_S &d = UPDATE_GetPkgFile(pstTable.get(), i);
        if (d.FileLength == 0) {
            continue;
        }
        if (UPDATE_UnpackFile(g_strPkg.c_str(), d.FileOffset, d.FileLength, g_strOut.c_str()) == 0) {
            // Exactly the bytes of the package that the descriptor covers.
            off_t llGot = lseek(g_iOutFd, 0, SEEK_END);
            uint64_t ullEnd = static_cast<uint64_t>(d.FileOffset) + d.FileLength;
            uint64_t ullWant = d.FileOffset >= uSize ? 0 : (ullEnd < uSize ? ullEnd : uSize) - d.FileOffset;
            if (static_cast<uint64_t>(llGot) != ullWant) {
                __builtin_trap();
            }
        }
    }

    uint32_t uCrc = 0;
    int iFd = open(g_strPkg.c_str(), O_RDONLY);
    if (iFd >= 0 && UPDATE_CountPkgCrc(iFd, &uCrc) == 0) {
        uint32_t uRef = UPDATE_CRC32_INIT;
        if (uSize > UPDATE_PKG_DATA_OFFSET) {
            uRef = UPDATE_Crc32Bytewise(pucData + UPDATE_PKG_DATA_OFFSET, uSize - UPDATE_PKG_DATA_OFFSET, uRef);
        }
        if (uCrc != uRef) {
            __builtin_trap();
        }
    }
    if (iFd >= 0) {
        close(iFd);
    }
    // Every path over the whole input agrees.
    uint32_t a = UPDATE_Crc32Bytewise(pucData, uSize, 0x5A5A5A5Au);
    if (UPDATE_Crc32Slice8(pucData, uSize, 0x5A5A5A5Au) != a || UPDATE_Crc32Accel(pucData, uSize, 0x5A5A5A5Au) != a) {
        __builtin_trap();
    }
    return 0;
}

// Package reader: descriptor table, sub-image extraction and the package CRC.
// The package is a plain file (on the device and on a workstation alike), read
// with the system's own calls rather than the platform's MTD-aware ones.
#include "package/crc32.h"
#include "package/package.h"
#include "platform/io.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

const char *const UPDATE_PKG_NAME_TBL[UPDATE_PKG_NAME_COUNT] = {
    "uImage.bin", "Program.bin", "Uboot.bin", "Config.bin", "Bootlog.bin", "Activex.bin", "Update.bin", "Oem.bin",
};

namespace {

constexpr uint32_t UPDATE_GetLe32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

std::unique_ptr<uint8_t[]> UPDATE_NewStreamBuf()
{
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[UPDATE_PKG_BUF_LEN]());
}

const UPDATE_PKG_FILE_S g_stAbsentFile{};

} // namespace

std::unique_ptr<UPDATE_PKG_TABLE_S> UPDATE_GetPkgFileTable(const char *pszBinFile)
{
    PLAT_OsFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        UPDATE_LOG("Get patifition failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    if (lseek(fd.Get(), UPDATE_PKG_COUNT_OFFSET, SEEK_SET) != UPDATE_PKG_COUNT_OFFSET) {
        UPDATE_LOG("lseek image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    uint8_t aucCount[4];
    if (PLAT_ReadAll(fd.Get(), aucCount, sizeof(aucCount), ::read) != static_cast<ssize_t>(sizeof(aucCount)) ||
        UPDATE_GetLe32(aucCount) == 0) {
        UPDATE_LOG("Read image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    uint32_t ulCount = UPDATE_GetLe32(aucCount);
    UPDATE_LOG("sub image count %lu", static_cast<unsigned long>(ulCount));

    std::unique_ptr<UPDATE_PKG_TABLE_S> pstTable(new (std::nothrow) UPDATE_PKG_TABLE_S{});
    if (!pstTable) {
        UPDATE_LOG("malloc pstFileStruct failed.");
        return nullptr;
    }
    pstTable->ulSubImageCount = ulCount;
    // Descriptors past the fourteenth would lie in the image data: never read.
    pstTable->ulFileCount = ulCount < UPDATE_PKG_MAX_FILES ? ulCount : UPDATE_PKG_MAX_FILES;

    uint8_t aucRaw[UPDATE_PKG_MAX_FILES * UPDATE_PKG_FILE_LEN] = {};
    if (PLAT_ReadAll(fd.Get(), aucRaw, pstTable->ulFileCount * UPDATE_PKG_FILE_LEN, ::read) < 0) {
        UPDATE_LOG("Read image file failed.");
        return nullptr;
    }
    for (uint32_t i = 0; i < pstTable->ulFileCount; i++) {
        const uint8_t *p = aucRaw + i * UPDATE_PKG_FILE_LEN;
        UPDATE_PKG_FILE_S &st = pstTable->astFile[i];
        memcpy(st.FileName, p, sizeof(st.FileName));
        st.FileName[sizeof(st.FileName) - 1] = '\0'; // a name is only ever printed
        st.FileLength = UPDATE_GetLe32(p + 128);
        st.FileOffset = UPDATE_GetLe32(p + 132);
        st.FlashOffset = UPDATE_GetLe32(p + 136);
        st.Reserved = UPDATE_GetLe32(p + 140);
    }
    return pstTable;
}

const UPDATE_PKG_FILE_S &UPDATE_GetPkgFile(const UPDATE_PKG_TABLE_S *pstTable, int32_t iIndex)
{
    if (pstTable == nullptr || iIndex < 0 || static_cast<uint32_t>(iIndex) >= pstTable->ulFileCount) {
        return g_stAbsentFile;
    }
    return pstTable->astFile[iIndex];
}

int UPDATE_UnpackFile(const char *pszBinFile, uint32_t FileOffset, uint32_t FileLength, const char *pszUnpackFileName)
{
    std::unique_ptr<uint8_t[]> pucBuf = UPDATE_NewStreamBuf();
    if (!pucBuf) {
        UPDATE_Print("malloc head memery failed!");
        return -1;
    }
    PLAT_OsFd fdBin(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (fdBin.Get() < 0) {
        UPDATE_LOG("Get Binfile: %s failed", pszBinFile);
        return -1;
    }
    // Offsets are signed 32-bit on the device: an offset or a length of 2^31 or
    // more cannot be addressed. (An image that runs past the end of the package
    // is copied as far as the package goes.)
    if (UPDATE_PkgValueValid(FileOffset) == 0 || UPDATE_PkgValueValid(FileLength) == 0 ||
        lseek(fdBin.Get(), static_cast<off_t>(FileOffset), SEEK_SET) != static_cast<off_t>(FileOffset)) {
        UPDATE_LOG("lseek image file failed. BinFile:%s", pszBinFile);
        return -1;
    }
    // The targets are work files at fixed names under /tmp: the target is made
    // afresh (whatever is at its name is removed first), so that nothing planted
    // there is written through. A target that is the package itself is refused.
    struct stat stIn {};
    struct stat stOld {};
    bool bIsPackage = fstat(fdBin.Get(), &stIn) != 0 ||
                      (stat(pszUnpackFileName, &stOld) == 0 && stIn.st_dev == stOld.st_dev && stIn.st_ino == stOld.st_ino);
    PLAT_OsFd fdOut(bIsPackage ? -1 : PLAT_CreateWorkFile(pszUnpackFileName, 0755, true));
    if (fdOut.Get() < 0) {
        UPDATE_LOG("open pszUnpackFileName file:%s. fail", pszUnpackFileName);
        return -1;
    }
    uint32_t ulLeft = FileLength;
    while (ulLeft > 0) {
        size_t uChunk = ulLeft < UPDATE_PKG_BUF_LEN ? ulLeft : UPDATE_PKG_BUF_LEN;
        ssize_t r = PLAT_ReadAll(fdBin.Get(), pucBuf.get(), uChunk, ::read);
        if (r < 0) {
            UPDATE_LOG("read bin file fail");
            return -1;
        }
        if (r == 0) {
            break; // the package ends early: what it has is copied
        }
        if (PLAT_WriteAll(fdOut.Get(), pucBuf.get(), static_cast<size_t>(r), ::write) < 0) {
            UPDATE_LOG("write new file fail");
            return -1;
        }
        ulLeft -= static_cast<uint32_t>(r);
    }
    return 0;
}

int UPDATE_CountPkgCrc(int iFd, uint32_t *puCrc)
{
    if (lseek(iFd, UPDATE_PKG_DATA_OFFSET, SEEK_SET) != UPDATE_PKG_DATA_OFFSET) {
        UPDATE_Print("lseek packet file failed!");
        return -1;
    }
    (void)posix_fadvise(iFd, UPDATE_PKG_DATA_OFFSET, 0, POSIX_FADV_SEQUENTIAL);
    uint32_t c = UPDATE_CRC32_INIT;
    off_t llDone = 0;
    int iRet = UPDATE_Crc32File(iFd, UPDATE_PKG_DATA_OFFSET, UPDATE_CRC_TO_END, &c, &llDone);
    if (iRet == UPDATE_CRC_ERR_NOMEM) {
        UPDATE_Print("malloc head memery failed!");
        return -1;
    }
    if (iRet != 0) {
        UPDATE_Print("read head file failed!");
        return -1;
    }
    // Where a read to the end would have left it.
    (void)lseek(iFd, UPDATE_PKG_DATA_OFFSET + llDone, SEEK_SET);
    *puCrc = c;
    return 0;
}

int UPDATE_CheckPkgCrc(uint32_t uCrcNum, const char *pszBinFile)
{
    PLAT_OsFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        UPDATE_LOG_FILE("open file %s failed!", pszBinFile);
        return -1;
    }
    uint32_t uCount = 0;
    if (UPDATE_CountPkgCrc(fd.Get(), &uCount) != 0) {
        UPDATE_LOG_FILE("Count crc failed!");
        return -1;
    }
    UPDATE_LOG_FILE("Read head crc: %u, count file crc: %u.", uCrcNum, uCount);
    return uCrcNum == uCount ? 0 : -1;
}

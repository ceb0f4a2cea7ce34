// Boot loader environment update.
#include "flash/env.h"

#include "flash/mtd.h"
#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/log.h"
#include "version/eligibility.h"
#include "version/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr std::array<uint32_t, 256> FLASH_MakeCrcTable()
{
    std::array<uint32_t, 256> aulTable{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) {
            c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        aulTable[n] = c;
    }
    return aulTable;
}

constexpr std::array<uint32_t, 256> g_aulEnvCrcTable = FLASH_MakeCrcTable();

// Two characters of a version string at uPos compared as a string with
// pszTwo; characters past the end of the version count as absent.
int FLASH_CompareTwo(const char *pszVersion, size_t uPos, const char *pszTwo)
{
    char szPair[3] = {0, 0, 0};
    size_t uLen = strlen(pszVersion);
    if (uPos < uLen) {
        szPair[0] = pszVersion[uPos];
        if (uPos + 1 < uLen) {
            szPair[1] = pszVersion[uPos + 1];
        }
    }
    return strcmp(szPair, pszTwo);
}

// 22.15 or later: characters 3-4 above "22", or "22" with 6-7 not below "15".
bool FLASH_IsNewEnvImage(const char *pszPubVersion)
{
    int iMajor = FLASH_CompareTwo(pszPubVersion, 3, "22");
    return iMajor > 0 || (iMajor == 0 && FLASH_CompareTwo(pszPubVersion, 6, "15") >= 0);
}

struct FLASH_FREE_S {
    void operator()(void *p) const { free(p); }
};

// The two copies and the erase request, from the heap and cleared.
struct FLASH_ENV_BUFS_S {
    std::unique_ptr<unsigned char, FLASH_FREE_S> pucEnv;
    std::unique_ptr<unsigned char, FLASH_FREE_S> pucBak;
    std::unique_ptr<FLASH_ERASE_INFO_S, FLASH_FREE_S> pstErase;
};

// Allocates in that order; 0, or -1 after the failing allocation's message.
int FLASH_EnvAlloc(FLASH_ENV_BUFS_S *pst)
{
    pst->pucEnv.reset(static_cast<unsigned char *>(malloc(ENV_SIZE_OLD)));
    if (!pst->pucEnv) {
        UPDATE_LOG("malloc environment failed.");
        return -1;
    }
    pst->pucBak.reset(static_cast<unsigned char *>(malloc(ENV_SIZE_OLD)));
    if (!pst->pucBak) {
        UPDATE_LOG("malloc environment_bak failed.");
        return -1;
    }
    pst->pstErase.reset(static_cast<FLASH_ERASE_INFO_S *>(malloc(sizeof(FLASH_ERASE_INFO_S))));
    if (!pst->pstErase) {
        UPDATE_LOG("malloc FLASH_ERASE_INFO_S failed.");
        return -1;
    }
    memset(pst->pucEnv.get(), 0, ENV_SIZE_OLD);
    memset(pst->pucBak.get(), 0, ENV_SIZE_OLD);
    memset(pst->pstErase.get(), 0, sizeof(FLASH_ERASE_INFO_S));
    return 0;
}

// Seek to 0; the failing result (always negative) or 0.
int FLASH_EnvRewind(int iFd)
{
    off_t lRet = PLAT_Lseek(iFd, 0, SEEK_SET);
    if (lRet != 0) {
        UPDATE_LOG("Failed to opt file postion");
        return lRet < 0 ? static_cast<int>(lRet) : -1;
    }
    return 0;
}

void FLASH_EnvStoreCrc(unsigned char *pucBlock, uint32_t ulSize)
{
    uint32_t ulCrc = UPDATE_EnvCrc32(0, pucBlock + 4, ulSize - 4);
    // Little-endian, as the boot loader of the (ARM) device reads it.
    pucBlock[0] = static_cast<unsigned char>(ulCrc);
    pucBlock[1] = static_cast<unsigned char>(ulCrc >> 8);
    pucBlock[2] = static_cast<unsigned char>(ulCrc >> 16);
    pucBlock[3] = static_cast<unsigned char>(ulCrc >> 24);
}

// The bytes of a copy that are erased and rewritten: the environment size
// rounded up to whole erase blocks, since an erase must cover whole blocks
// (the backup partition of some boards has blocks larger than the new size).
// The rounded tail is read and written back, so nothing beyond the
// environment is lost.
uint32_t FLASH_EnvSpan(int iFd, uint32_t ulSize)
{
    struct mtd_info_user stInfo;
    if (FLASH_MtdGetInfo(iFd, &stInfo) != 0 || stInfo.erasesize == 0) {
        return ulSize;
    }
    uint64_t ullSpan = (static_cast<uint64_t>(ulSize) + stInfo.erasesize - 1) / stInfo.erasesize * stInfo.erasesize;
    return ullSpan <= ENV_SIZE_OLD ? static_cast<uint32_t>(ullSpan) : ulSize;
}

// One copy from its start, in one read. 0 or -1.
int FLASH_EnvRead(int iFd, unsigned char *pucBlock, uint32_t ulSpan)
{
    return PLAT_Lseek(iFd, 0, SEEK_SET) != 0 || PLAT_Read(iFd, pucBlock, ulSpan) < 0 ? -1 : 0;
}

// Erase, checksum and write one copy. 0 or -1 (or the rewind's result).
int FLASH_EnvRewrite(int iFd, unsigned char *pucBlock, uint32_t ulSize, uint32_t ulSpan,
                     FLASH_ERASE_INFO_S *pstErase, bool bBackup)
{
    pstErase->ulStart = 0;
    pstErase->ulLength = ulSpan;
    int iRet = FLASH_MtdErase(iFd, pstErase->ulStart, pstErase->ulLength);
    if (iRet != 0) {
        if (bBackup) {
            UPDATE_LOG("BakEnv Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d", pstErase->ulStart,
                       pstErase->ulLength, iRet);
        } else {
            UPDATE_LOG("Env Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d", pstErase->ulStart,
                       pstErase->ulLength, iRet);
        }
        return -1;
    }
    FLASH_EnvStoreCrc(pucBlock, ulSize);
    iRet = FLASH_EnvRewind(iFd);
    if (iRet != 0) {
        return iRet;
    }
    // A short write counts as failed: the backup must not be erased after a
    // main copy that is only partly written.
    ssize_t lWritten = PLAT_Write(iFd, pucBlock, ulSpan);
    if (lWritten != static_cast<ssize_t>(ulSpan)) {
        UPDATE_LOG("Failed to wirte bakenv");
        return -1;
    }
    return 0;
}

} // namespace

uint32_t UPDATE_EnvCrc32(uint32_t ulCrc, const unsigned char *pucData, size_t uLen)
{
    ulCrc = ~ulCrc;
    for (size_t i = 0; i < uLen; i++) {
        ulCrc = g_aulEnvCrcTable[(ulCrc ^ pucData[i]) & 0xFFu] ^ (ulCrc >> 8);
    }
    return ~ulCrc;
}

uint32_t UPDATE_EnvSize(const char *pszImagePubVersion)
{
    return FLASH_IsNewEnvImage(pszImagePubVersion) ? ENV_SIZE_NEW : ENV_SIZE_OLD;
}

int UPDATE_NeedEnvUpdate(const UPDATE_ELIGIBLE_VERSIONS_S &stVersions)
{
    char szUboot[128];
    memset(szUboot, 0, sizeof(szUboot));
    (void)UPDATE_GetUbootVersion(szUboot);
    szUboot[sizeof(szUboot) - 1] = '\0';

    const char *pszInner = stVersions.szLocalInnerVersion;
    if (strncmp(pszInner, "KRDXV300R003B03", 15) != 0 && strncmp(pszInner, "PRDXV300R001B11", 15) != 0) {
        return 0;
    }
    if (!FLASH_IsNewEnvImage(stVersions.szImagePubVersion)) {
        UPDATE_LOG("Image need to update env");
        return 1;
    }
    if (FLASH_CompareTwo(szUboot, 2, "58") < 0) {
        UPDATE_LOG("Local need to update env");
        return 1;
    }
    return 0;
}

int UPDATE_UpdateEnv(const UPDATE_ELIGIBLE_VERSIONS_S &stVersions)
{
    const uint32_t ulSize = UPDATE_EnvSize(stVersions.szImagePubVersion);

    FLASH_ENV_BUFS_S stBufs;
    if (FLASH_EnvAlloc(&stBufs) != 0) {
        return -1;
    }
    unsigned char *pucEnv = stBufs.pucEnv.get();
    unsigned char *pucBak = stBufs.pucBak.get();

    PLAT_Fd fdEnv(PLAT_Open(PLAT_Path(PLAT_PATH_MTD_ENV), O_RDWR | O_SYNC));
    if (!fdEnv) {
        UPDATE_LOG("Failed to open /dev/mtd2");
        return -1;
    }
    PLAT_Fd fdBak(PLAT_Open(PLAT_Path(PLAT_PATH_MTD_BACKENV), O_RDWR | O_SYNC));
    if (!fdBak) {
        UPDATE_LOG("Failed to open /dev/mtd7");
        return -1;
    }

    const uint32_t ulEnvSpan = FLASH_EnvSpan(fdEnv.Get(), ulSize);
    const uint32_t ulBakSpan = FLASH_EnvSpan(fdBak.Get(), ulSize);
    if (FLASH_EnvRead(fdEnv.Get(), pucEnv, ulEnvSpan) != 0) {
        UPDATE_LOG("Env Failed to read flash");
        return -1;
    }
    if (FLASH_EnvRead(fdBak.Get(), pucBak, ulBakSpan) != 0) {
        UPDATE_LOG("BakEnv Failed to read flash");
        return -1;
    }
    int iRet = FLASH_EnvRewind(fdEnv.Get());
    if (iRet == 0) {
        iRet = FLASH_EnvRewind(fdBak.Get());
    }
    if (iRet != 0) {
        return iRet;
    }

    // Main copy first; the backup is erased only once the main copy is written.
    iRet = FLASH_EnvRewrite(fdEnv.Get(), pucEnv, ulSize, ulEnvSpan, stBufs.pstErase.get(), false);
    if (iRet != 0) {
        return iRet;
    }
    return FLASH_EnvRewrite(fdBak.Get(), pucBak, ulSize, ulBakSpan, stBufs.pstErase.get(), true);
}

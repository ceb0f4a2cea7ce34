// The slave board's share of an install step: its kernel, program and boot
// loader from the package, each when the step asks for its master counterpart
// or for the slave kind itself, and the bound map has the slave partition.
#include "fetch/status.h"
#include "flash/flash_write.h"
#include "flash/layout.h"
#include "install/install.h"
#include "platform/platform.h"
#include "runtime/log.h"

#include <cstdint>

namespace {

struct UPDATE_SLAVE_IMAGE_S {
    uint32_t ulKinds;  // step kinds that ask for this image
    int iPartRecord;   // partition record that must have a size
    int iImagePos;     // image-map position: descriptor index and device
};

constexpr UPDATE_SLAVE_IMAGE_S g_stSlaveKernel = {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_SLAVE_KERNEL,
                                                  FLASH_PART_SLAVE_KERNEL, FLASH_IMAGE_SLAVE_KERNEL};
constexpr UPDATE_SLAVE_IMAGE_S g_stSlaveProgram = {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVE_PROGRAM,
                                                   FLASH_PART_SLAVE_PROGRAM, FLASH_IMAGE_SLAVE_PROGRAM};
constexpr UPDATE_SLAVE_IMAGE_S g_stSlaveUboot = {UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT, FLASH_PART_SLAVE_UBOOT,
                                                 FLASH_IMAGE_SLAVE_UBOOT};

bool UPDATE_SlaveRuns(const UPDATE_SLAVE_IMAGE_S &stImage, uint32_t ulKind)
{
    const FLASH_PART_S *pstParts = g_pstFlashLayout->pstPartTable;
    return (ulKind & stImage.ulKinds) != 0 && pstParts != nullptr && pstParts[stImage.iPartRecord].ulSize != 0;
}

// Writes one slave image from the package. The descriptor comes through the
// table's guarded accessor; one the package does not carry (beyond its table,
// or of length 0) is skipped like any absent image: erasing the partition
// for nothing would leave the slave board without that image.
int UPDATE_WriteSlave(const UPDATE_INSTALL_CTX_S *pstCtx, const UPDATE_SLAVE_IMAGE_S &stImage)
{
    const FLASH_IMAGE_DEV_S &stDev = g_pstFlashLayout->astImageDev[stImage.iImagePos];
    const UPDATE_PKG_FILE_S &stFile = UPDATE_GetPkgFile(pstCtx->pstFileStruct, stDev.iPkgIndex);
    UPDATE_LOG_FILE("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d", stFile.FileName,
                    static_cast<int>(stFile.FileLength), static_cast<int>(stFile.FileOffset),
                    static_cast<int>(stFile.FlashOffset));
    if (stFile.FileLength == 0) {
        return 0;
    }
    if (stDev.pszDevice == nullptr || UPDATE_CheckImageInPackage(pstCtx, stFile) != 0) {
        return -1;
    }
    return FLASH_WriteImage(PLAT_DevicePath(stDev.pszDevice), pstCtx->pszBinFile, g_pstFlashLayout->ulFlashType,
                            stFile.FileOffset, stFile.FileLength, stFile.FlashOffset);
}

} // namespace

int UPDATE_InstallSlave(UPDATE_INSTALL_CTX_S *pstCtx)
{
    if (pstCtx == nullptr || g_pstFlashLayout == nullptr) {
        return -1;
    }
    const uint32_t k = pstCtx->ulType;

    if (UPDATE_SlaveRuns(g_stSlaveKernel, k)) {
        UPDATE_LOG("update slave uImage......");
        int iRet = UPDATE_WriteSlave(pstCtx, g_stSlaveKernel);
        if (iRet != 0) {
            UPDATE_LOG_FILE("update slave uImage failed.");
            return iRet;
        }
    }
    UPDATE_SetProgress(90);

    if (UPDATE_SlaveRuns(g_stSlaveProgram, k)) {
        UPDATE_LOG("update slave program......");
        int iRet = UPDATE_WriteSlave(pstCtx, g_stSlaveProgram);
        if (iRet != 0) {
            UPDATE_LOG_FILE("update slave program failed.");
            return iRet;
        }
    }
    UPDATE_SetProgress(95);

    if (UPDATE_SlaveRuns(g_stSlaveUboot, k)) {
        UPDATE_LOG("loading slave u-boot.bin....");
        int iRet = UPDATE_WriteSlave(pstCtx, g_stSlaveUboot);
        if (iRet != 0) {
            UPDATE_LOG_FILE("update uboot failed.");
            return iRet;
        }
    }
    return 0;
}

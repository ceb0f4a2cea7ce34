// The install walk: one step for the kinds of a full update, then one step per
// further requested kind; each step re-checks the package and either hands the
// step to the package's own tool or writes the step's images itself.
#include "flash/flash_write.h"
#include "custom/custom.h"
#include "custom/language.h"
#include "fetch/status.h"
#include "flash/layout.h"
#include "install/install.h"
#include "package/pkg_sig.h"
#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/commands.h"
#include "runtime/log.h"
#include "runtime/result.h"
#include "request/relaunch.h"
#include "version/eligibility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int UPDATE_KIND_BITS = 11;
constexpr uint32_t UPDATE_FLASH_KINDS = 0x03F;

constexpr std::array<const char *, 3> g_apszSlaveStepNames = {"slave_uboot", "slave_kernel", "slave_program"};

} // namespace

int UPDATE_CheckImageInPackage(const UPDATE_INSTALL_CTX_S *pstCtx, const UPDATE_PKG_FILE_S &stFile)
{
    // The header region is covered by no check: a descriptor reaching past the
    // package must fail before the partition is erased, not after.
    struct stat stPkg;
    if (stat(pstCtx->pszBinFile, &stPkg) != 0 ||
        static_cast<uint64_t>(stFile.FileOffset) + stFile.FileLength > static_cast<uint64_t>(stPkg.st_size)) {
        UPDATE_LOG("image %s lies beyond the end of %s.", stFile.FileName, pstCtx->pszBinFile);
        return -1;
    }
    return 0;
}

namespace {

// Writes the image of one step from the package. An image the package does
// not carry is skipped: there is nothing to put into the partition, and
// erasing it would leave the board without that image.
int UPDATE_WriteStepImage(const UPDATE_INSTALL_CTX_S *pstCtx, const UPDATE_WRITE_STEP_S &stStep)
{
    const FLASH_LAYOUT_S *pstLayout = FLASH_ActiveLayout();
    const FLASH_IMAGE_DEV_S &stDev = pstLayout->astImageDev[stStep.iImagePos];
    const UPDATE_PKG_FILE_S &stFile = UPDATE_GetPkgFile(pstCtx->pstFileStruct, stDev.iPkgIndex);
    if (stStep.bDetailOnConsole) {
        UPDATE_LOG("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d", stFile.FileName,
                   static_cast<int>(stFile.FileLength), static_cast<int>(stFile.FileOffset),
                   static_cast<int>(stFile.FlashOffset));
    } else {
        UPDATE_LOG_FILE("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d", stFile.FileName,
                        static_cast<int>(stFile.FileLength), static_cast<int>(stFile.FileOffset),
                        static_cast<int>(stFile.FlashOffset));
    }
    if (stFile.FileLength == 0) {
        return 0;
    }
    if (UPDATE_CheckImageInPackage(pstCtx, stFile) != 0 || stDev.pszDevice == nullptr) {
        return -1;
    }
    return FLASH_WriteImage(PLAT_DevicePath(stDev.pszDevice), pstCtx->pszBinFile, pstLayout->ulFlashType,
                            stFile.FileOffset, stFile.FileLength, stFile.FlashOffset);
}

// Whether pszPath is an executable plain file of this user that no one else
// may change: only such a file at a name under /tmp is run as the flash tools
// (a link, a directory or a foreign file there is not).
bool UPDATE_IsOwnTool(const char *pszPath)
{
    struct stat st;
    return lstat(pszPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && access(pszPath, R_OK | X_OK) == 0;
}

bool UPDATE_StepRuns(const UPDATE_WRITE_STEP_S &stStep, uint32_t ulKind)
{
    if ((ulKind & stStep.ulKinds) == 0) {
        return false;
    }
    if (stStep.iPartRecord < 0) {
        return true;
    }
    const FLASH_PART_S *pstParts = FLASH_ActiveLayout()->pstPartTable;
    return pstParts != nullptr && pstParts[stStep.iPartRecord].ulSize != 0;
}

// The configuration partition is mounted on the running system: read-only
// before it is written under it.
void UPDATE_RemountConfigReadOnly()
{
    UPDATE_LOG("remount config mtd as read-only");
    const bool bJffs2 = UPDATE_IsBoardInGroup1() == 1 || UPDATE_IsBoardInGroup2() == 1;
    char szCmd[FUNC_CMD_LEN];
    snprintf(szCmd, sizeof(szCmd), "mount -o remount,ro -t %s %s %s", bJffs2 ? "jffs2" : "yaffs2",
             PLAT_Path(PLAT_PATH_MTDBLOCK_CFG), PLAT_Path(PLAT_PATH_CFG_MOUNT));
    (void)FUNC_System(szCmd);
}

// The images a step writes itself, in this order; the marks 60 to 85 are
// published whether or not the step holds the kind before them.
constexpr UPDATE_WRITE_STEP_S g_astImageSteps[] = {
    {UPDATE_TYPE_UIMAGE, FLASH_IMAGE_KERNEL, -1, nullptr, "update uImage......", true, "update uImage failed.", 60},
    {UPDATE_TYPE_PROGRAM, FLASH_IMAGE_PROGRAM, -1, nullptr, "update program......", false, "update program failed.",
     70},
    {UPDATE_TYPE_ACTIVEX, FLASH_IMAGE_ACTIVEX, -1, nullptr, "update web oem activex & logo......", false, nullptr, 80},
    {UPDATE_TYPE_UBOOT, FLASH_IMAGE_UBOOT, -1, nullptr, "loading u-boot.bin....", false, "update uboot failed.", 85},
    {UPDATE_TYPE_CONFIG, FLASH_IMAGE_CONFIG, -1, UPDATE_RemountConfigReadOnly, "loading config....", false, nullptr,
     -1},
};

// Makes sure /tmp/busybox exists: the flash write driver runs the flash
// applets through it.
int UPDATE_EnsureBusybox()
{
    const char *pszBusybox = PLAT_Path(PLAT_PATH_TMP_BUSYBOX);
    if (UPDATE_IsOwnTool(pszBusybox)) {
        return 0;
    }
    // Made under a private name and renamed over /tmp/busybox: whatever is at
    // that name now (a dangling link, a link to some other file, a directory)
    // is replaced, never written through.
    const char *pszTmpUpdate = PLAT_Path(PLAT_PATH_TMP_UPDATE);
    const bool bLink = UPDATE_IsOwnTool(pszTmpUpdate);
    std::string strSrc = pszTmpUpdate;
    if (!bLink && UPDATE_SelfExePath(strSrc) != 0) {
        UPDATE_LOG("read update link failed, error: %s", strerror(errno));
        return -1;
    }
    PLAT_WorkTemp stTmp;
    char szSrc[FUNC_CMD_LEN];
    char szDst[FUNC_CMD_LEN];
    if (stTmp.Reserve(pszBusybox, 0755, bLink) != 0 || FUNC_ShellWord(strSrc.c_str(), szSrc, sizeof(szSrc)) != 0 ||
        FUNC_ShellWord(stTmp.Name().c_str(), szDst, sizeof(szDst)) != 0) {
        return -1;
    }
    // The running executable's path comes from the system, not from us: it
    // reaches the shell as one quoted word.
    char szCmd[FUNC_CMD_LEN];
    int iLen = snprintf(szCmd, sizeof(szCmd), bLink ? "ln -s %s %s" : "cp  -f %s %s", szSrc, szDst);
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szCmd)) {
        return -1;
    }
    int iRet = FUNC_System(szCmd);
    if (iRet == 0 && stTmp.Place() != 0) {
        iRet = -1;
    }
    if (iRet != 0) {
        UPDATE_LOG("exec cmd %s failed", szCmd);
        return iRet;
    }
    return 0;
}

// The customisation archive of the package, unless the step writes u-boot.
int UPDATE_InstallCustom(const UPDATE_INSTALL_CTX_S *pstCtx, uint32_t ulKind)
{
    const UPDATE_PKG_FILE_S &stCustom =
        FLASH_WebRelativeFile(FLASH_ActiveLayout(), pstCtx->pstFileStruct, FLASH_CUSTOM_INDEX_DELTA);
    UPDATE_LOG_FILE("customization length: %d.", static_cast<int>(stCustom.FileLength));
    if (stCustom.FileLength == 0 || (ulKind & UPDATE_TYPE_UBOOT) != 0) {
        return 0;
    }
    UPDATE_LOG_FILE("update custom file.");
    const char *pszZip = PLAT_Path(PLAT_PATH_CUSTOM_ZIP);
    int iRet = UPDATE_UnpackFile(pstCtx->pszBinFile, stCustom.FileOffset, stCustom.FileLength, pszZip);
    if (iRet != 0) {
        UPDATE_LOG_FILE("update unpack custom file failed.");
        return iRet;
    }
    UPDATE_LOG_FILE("update UPDATE_LoadCustom.");
    if (UPDATE_LoadCustom(pszZip) != 0) {
        UPDATE_LOG_FILE("load custom failed.");
    }
    // What was unpacked is installed now; it would only hold /tmp's memory.
    if (PLAT_FreeWorkName(PLAT_Path(PLAT_PATH_OEM_DIR)) != 0) {
        UPDATE_LOG_FILE("failed to remove %s, error: %s", PLAT_Path(PLAT_PATH_OEM_DIR), strerror(errno));
    }
    return 0;
}

// Puts the package back under its name after a relaunch. When the second
// stage left the package in place, both names are the same file and a rename
// would do nothing: the spare name is removed instead, so no second copy of
// the package stays behind on a RAM filesystem.
void UPDATE_RestoreLinkedPackage(const UPDATE_LINK_S &stLink)
{
    struct stat stLinkStat;
    struct stat stBinStat;
    if (stat(stLink.szLinkName, &stLinkStat) == 0 && stat(stLink.szBinName, &stBinStat) == 0 &&
        stLinkStat.st_dev == stBinStat.st_dev && stLinkStat.st_ino == stBinStat.st_ino) {
        (void)unlink(stLink.szLinkName);
        return;
    }
    if (rename(stLink.szLinkName, stLink.szBinName) != 0) {
        UPDATE_LOG_FILE("failed to rename %s to %s, error: %s", stLink.szLinkName, stLink.szBinName, strerror(errno));
    }
}

} // namespace

int UPDATE_RunWriteSteps(const UPDATE_INSTALL_CTX_S *pstCtx, std::span<const UPDATE_WRITE_STEP_S> spSteps)
{
    if (pstCtx == nullptr || FLASH_ActiveLayout() == nullptr) {
        return -1;
    }
    for (const UPDATE_WRITE_STEP_S &stStep : spSteps) {
        if (UPDATE_StepRuns(stStep, pstCtx->ulType)) {
            if (stStep.pfnPrepare != nullptr) {
                stStep.pfnPrepare();
            }
            UPDATE_LOG("%s", stStep.pszStart);
            const int iRet = UPDATE_WriteStepImage(pstCtx, stStep);
            if (iRet != 0 && stStep.pszFailed != nullptr) {
                UPDATE_LOG_FILE("%s", stStep.pszFailed);
                return iRet;
            }
        }
        if (stStep.iProgressAfter >= 0) {
            (void)UPDATE_SetProgress(static_cast<uint32_t>(stStep.iProgressAfter));
        }
    }
    return 0;
}

const char *UPDATE_StepName(int iBit)
{
    if (iBit >= 0 && iBit < UPDATE_PKG_NAME_COUNT) {
        return UPDATE_PKG_NAME_TBL[iBit];
    }
    if (iBit >= 8 && iBit < UPDATE_KIND_BITS) {
        return g_apszSlaveStepNames[static_cast<size_t>(iBit - 8)];
    }
    return "null";
}

int UPDATE_InstallPackage(UPDATE_INSTALL_CTX_S *pstCtx)
{
    if (pstCtx == nullptr || pstCtx->pstParam == nullptr || FLASH_ActiveLayout() == nullptr) {
        return -1;
    }
    uint32_t ulRemain = pstCtx->pstParam->usUpdateType & ~static_cast<uint32_t>(UPDATE_TYPE_UPDATE);
    if (UPDATE_IsFullUpdate(ulRemain) == 1) {
        ulRemain &= ~static_cast<uint32_t>(UPDATE_TYPE_ALL);
        pstCtx->ulType = UPDATE_TYPE_ALL;
        pstCtx->pszFileName = UPDATE_PKG_ALL_NAME;
        int iRet = UPDATE_InstallFile(pstCtx);
        if (iRet != 0) {
            UPDATE_LOG("update %s failed! ulRet=%d", UPDATE_PKG_ALL_NAME, iRet);
            return iRet;
        }
    }
    for (int i = 0; i < UPDATE_KIND_BITS; i++) {
        const uint32_t ulBit = 1U << i;
        if ((ulRemain & ulBit) == 0) {
            continue;
        }
        pstCtx->ulType = ulBit;
        pstCtx->pszFileName = UPDATE_StepName(i);
        int iRet = UPDATE_InstallFile(pstCtx);
        if (iRet != 0) {
            UPDATE_LOG("update %s failed! ulRet=%d", pstCtx->pszFileName, iRet);
            return iRet;
        }
    }
    return 0;
}

int UPDATE_InstallFile(UPDATE_INSTALL_CTX_S *pstCtx)
{
    if (pstCtx == nullptr || pstCtx->pstParam == nullptr || FLASH_ActiveLayout() == nullptr) {
        return -1;
    }
    UPDATE_LINK_S stLink;
    memset(&stLink, 0, sizeof(stLink));
    uint32_t ulType = pstCtx->ulType;
    if (ulType == UPDATE_TYPE_ALL) {
        ulType = FLASH_ActiveLayout()->ulUpdateMask & UPDATE_TYPE_ALL;
    }
    if ((pstCtx->pstParam->usUpdateType & UPDATE_TYPE_UPDATE) != 0) {
        ulType |= UPDATE_TYPE_UPDATE;
    }
    pstCtx->ulType = ulType;

    int iRet = UPDATE_InstallImages(pstCtx, &stLink);
    if (stLink.iLinked == 1) {
        UPDATE_RestoreLinkedPackage(stLink);
    }
    return iRet;
}

namespace {

// The signature (with a key, forced or not) and the CRC (unless forced), from
// one pass where there is a signature. 0, or -1 after the reason is logged.
int UPDATE_CheckStepPackage(const UPDATE_INSTALL_CTX_S *pstCtx)
{
    uint32_t uCrc = 0;
    int iSigned = 0;
    if (UPDATE_CheckPkgSignature(pstCtx->pszBinFile, {nullptr, nullptr, pstCtx->pstFileStruct}, &uCrc, &iSigned) != 0) {
        return -1;
    }
    if (pstCtx->pstParam->usForceFlag == 1) {
        return 0;
    }
    int iRet;
    if (iSigned == 1) {
        UPDATE_LOG_FILE("Read head crc: %u, count file crc: %u.", pstCtx->uCrcNum, uCrc);
        iRet = uCrc == pstCtx->uCrcNum ? 0 : -1;
    } else {
        iRet = UPDATE_CheckPkgCrc(pstCtx->uCrcNum, pstCtx->pszBinFile);
    }
    if (iRet != 0) {
        UPDATE_LOG("update check crc failed.");
    }
    return iRet;
}

} // namespace

int UPDATE_InstallImages(UPDATE_INSTALL_CTX_S *pstCtx, UPDATE_LINK_S *pstLink)
{
    if (pstCtx == nullptr || pstLink == nullptr || pstCtx->pstParam == nullptr || FLASH_ActiveLayout() == nullptr) {
        return -1;
    }
    const uint32_t k = pstCtx->ulType;
    pstLink->iLinked = 0;

    // The package may have been replaced since the last step: checked again,
    // the signature (when the device has a key) whether forced or not, and
    // the CRC unless forced, from the same pass where there is a signature.
    if (UPDATE_CheckStepPackage(pstCtx) != 0) {
        (void)UPDATE_CleanTmpFiles();
        return UPDATE_RESULT_CRC;
    }

    UPDATE_LOG_FILE("rm oem ");
    char szCmd[FUNC_CMD_LEN];
    snprintf(szCmd, sizeof(szCmd), "rm -rf %s", PLAT_Path(PLAT_PATH_OEM_TREE));
    int iRet = FUNC_System(szCmd);
    if (iRet != 0) {
        UPDATE_LOG_FILE("rm oem : %s failed.", szCmd);
        return iRet;
    }

    if ((k & UPDATE_TYPE_UPDATE) != 0) {
        if (FLASH_WebRelativeFile(FLASH_ActiveLayout(), pstCtx->pstFileStruct, FLASH_UPDATE_TOOL_INDEX_DELTA)
                .FileLength != 0) {
            return UPDATE_InstallByTool(pstCtx, pstLink);
        }
    }

    UPDATE_LoadLanguage();

    iRet = UPDATE_EnsureBusybox();
    if (iRet != 0) {
        return iRet;
    }

    iRet = UPDATE_InstallCustom(pstCtx, k);
    if (iRet != 0) {
        return iRet;
    }

    if ((k & UPDATE_FLASH_KINDS) != 0) {
        FLASH_KillJffs2Gc();
    }

    iRet = UPDATE_RunWriteSteps(pstCtx, g_astImageSteps);
    if (iRet != 0) {
        return iRet;
    }

    return UPDATE_InstallSlave(pstCtx);
}

// Flash write driver: composes the flash tool command lines, runs them with
// retries, and the small MTD chores around a write (counting devices, stopping
// the JFFS2 collectors, unlocking NOR at the end of a run).
#include "flash/flash_write.h"

#include "flash/layout.h"
#include "flash/mtd.h"
#include "flash/preflight.h"
#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/commands.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

enum FLASH_WAY_E {
    FLASH_WAY_PACKAGE = 0, // this program's applets at /tmp/busybox, NOR copy into /dev/mtd0
    FLASH_WAY_FILE = 1,    // the system's /bin/busybox, NOR copy into the device itself
};

// The device path of an image-map position may reach us as written in the
// profile or rerooted under the emulated device; either names the same node.
bool FLASH_IsProfileDevice(const char *pszDevice, int iPos)
{
    const FLASH_LAYOUT_S *pstLayout = FLASH_ActiveLayout();
    if (pstLayout == nullptr || pszDevice == nullptr) {
        return false;
    }
    const char *pszFixed = pstLayout->astImageDev[iPos].pszDevice;
    if (pszFixed == nullptr) {
        return false;
    }
    return strcmp(pszDevice, pszFixed) == 0 || strcmp(pszDevice, PLAT_DevicePath(pszFixed)) == 0;
}

// Whether FUNC_ExecCmd will run the line at all. Lines are composed unbounded on
// purpose: one cut to a fixed buffer could name another file or device, while
// FUNC_ExecCmd refuses a line that is too long.
bool FLASH_IsRunnable(const std::string &strCmd) { return FUNC_CmdFits(strCmd.c_str()); }

// Whether an image of ulLength bytes fits the partition at pszDevice. A longer
// image could never be written whole: the NAND way would lose the partition's
// content to the erase for nothing, the NOR way into the whole chip would run
// on into the next partition. A device that cannot be asked is left to the
// tools, as before.
// ullEnd is the image's length, or for a NOR copy into the device itself the
// end of its range there.
bool FLASH_ImageFits(const char *pszDevice, uint64_t ullEnd)
{
    PLAT_Fd fd(PLAT_Open(pszDevice, O_RDONLY));
    if (!fd) {
        return true;
    }
    struct mtd_info_user stInfo;
    if (FLASH_MtdGetInfo(fd.Get(), &stInfo) < 0 || ullEnd <= stInfo.size) {
        return true;
    }
    UPDATE_LOG("Image of %llu bytes does not fit %s of %lu bytes", static_cast<unsigned long long>(ullEnd), pszDevice,
               static_cast<unsigned long>(stInfo.size));
    return false;
}

// A NOR image of the package is copied into the whole chip at its flash
// offset: that range must lie inside the partition the device stands for,
// or the copy would land in (or run on into) another partition, the boot
// loader's included. A device that is none of the profile's partitions has
// no range to copy into.
bool FLASH_NorRangeFits(const char *pszDevice, uint32_t ulFlashOffset, uint32_t ulLength)
{
    int iRecord = -1;
    for (int iPos = 0; iPos < FLASH_IMAGE_DEV_COUNT && iRecord < 0; iPos++) {
        if (FLASH_PartOfImage(iPos) >= 0 && FLASH_IsProfileDevice(pszDevice, iPos)) {
            iRecord = FLASH_PartOfImage(iPos);
        }
    }
    const FLASH_LAYOUT_S *pstLayout = FLASH_ActiveLayout();
    if (iRecord >= 0 && pstLayout != nullptr && pstLayout->pstPartTable != nullptr) {
        const FLASH_PART_S &stPart = pstLayout->pstPartTable[iRecord];
        if (FLASH_RangeInPart(stPart, ulFlashOffset, ulLength)) {
            return true;
        }
        UPDATE_LOG("Flash range 0x%lx-0x%llx of %s lies outside its partition 0x%lx-0x%llx",
                   static_cast<unsigned long>(ulFlashOffset),
                   static_cast<unsigned long long>(ulFlashOffset) + ulLength, pszDevice,
                   static_cast<unsigned long>(stPart.ulOffset),
                   static_cast<unsigned long long>(stPart.ulOffset) + stPart.ulSize);
        return false;
    }
    UPDATE_LOG("Flash range 0x%lx-0x%llx of %s lies in no partition of the board",
               static_cast<unsigned long>(ulFlashOffset), static_cast<unsigned long long>(ulFlashOffset) + ulLength,
               pszDevice);
    return false;
}

// What the input offers the tools. A directory, or a file that ends before the
// image does, lets them erase and then fail on the read, the partition lost
// for a write that could never be done: such a write is refused. A file that
// cannot be opened at all makes the tools fail before they touch anything,
// except that the NAND way erases first: it then skips its erase.
enum FLASH_INPUT_E {
    FLASH_INPUT_OK = 0,
    FLASH_INPUT_UNREADABLE = 1,
    FLASH_INPUT_SHORT = 2,
};

FLASH_INPUT_E FLASH_CheckInput(const char *pszInput, uint32_t ulFileOffset, uint32_t ulFileLength)
{
    PLAT_Fd fd(PLAT_Open(pszInput, O_RDONLY));
    struct stat stIn;
    if (!fd || PLAT_Fstat(fd.Get(), &stIn) != 0) {
        return FLASH_INPUT_UNREADABLE;
    }
    if (S_ISDIR(stIn.st_mode) ||
        (S_ISREG(stIn.st_mode) &&
         static_cast<uint64_t>(ulFileOffset) + ulFileLength > static_cast<uint64_t>(stIn.st_size))) {
        UPDATE_LOG("Image file %s does not hold %lu bytes at offset %lu", pszInput,
                   static_cast<unsigned long>(ulFileLength), static_cast<unsigned long>(ulFileOffset));
        return FLASH_INPUT_SHORT;
    }
    return FLASH_INPUT_OK;
}

// Runs the command up to FLASH_WRITE_TRIES times with a 1-second pause between.
int FLASH_RunWithRetries(const std::string &strCmd, bool bNor)
{
    for (int i = 0; i < FLASH_WRITE_TRIES; i++) {
        int iRet = FUNC_ExecCmd(strCmd.c_str());
        if (iRet == 0) {
            return 0;
        }
        if (bNor) {
            UPDATE_LOG("NOR flash write failed[%d] error [%d]", i, iRet);
        } else {
            UPDATE_LOG("NAND flash write failed[%d].", i);
        }
        if (i == FLASH_WRITE_TRIES - 1) {
            break;
        }
        PLAT_Sleep(1);
    }
    if (bNor) {
        UPDATE_LOG("NOR flash write final failed.");
    } else {
        UPDATE_LOG("NAND flash write final failed.");
    }
    return -1;
}

// The NOR way: the configuration partition of the package run is only erased;
// everything else is copied by flashcp (from the package into the whole chip
// at its absolute offset, or from a file into the device itself).
int FLASH_WriteNor(FLASH_WAY_E enWay, const char *pszBusybox, const char *pszDevice, const char *pszInput,
                   bool bConfig, uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset)
{
    std::string strCmd;
    if (enWay == FLASH_WAY_PACKAGE && bConfig) {
        strCmd = PLAT_Format("%s flash_eraseall %s", pszBusybox, pszDevice);
    } else {
        const char *pszTarget = (enWay == FLASH_WAY_PACKAGE) ? PLAT_Path(PLAT_PATH_MTD0) : pszDevice;
        strCmd = PLAT_Format("%s flashcp -g %lu -l %lu -o %lu %s %s", pszBusybox,
                             static_cast<unsigned long>(ulFileOffset), static_cast<unsigned long>(ulFileLength),
                             static_cast<unsigned long>(ulFlashOffset), pszInput, pszTarget);
    }
    UPDATE_LOG("%s", strCmd.c_str());
    return FLASH_RunWithRetries(strCmd, true);
}

// The NAND way: erase the whole partition once, then nandwrite (the
// configuration partition is only erased). 0, -1, or the erase's status.
int FLASH_WriteNand(const char *pszBusybox, const char *pszDevice, const char *pszInput, bool bConfig,
                    bool bOobMode, bool bInputReadable, uint32_t ulFileOffset, uint32_t ulFileLength)
{
    std::string strWrite;
    if (!bConfig) {
        strWrite = PLAT_Format("%s %s %s -g %lu -l %lu -m %s", PLAT_Path(PLAT_PATH_NANDWRITE), bOobMode ? "-o" : "-p",
                               pszDevice, static_cast<unsigned long>(ulFileOffset),
                               static_cast<unsigned long>(ulFileLength), pszInput);
    }
    // A write command that can never run, or never read its input, must not
    // cost the partition its content: skip the erase, and let the attempts
    // fail as they will. An erase that cannot run itself touches nothing: it
    // is tried and fails.
    std::string strErase = PLAT_Format("%s flash_eraseall %s", pszBusybox, pszDevice);
    if (bConfig || (FLASH_IsRunnable(strWrite) && bInputReadable) || !FLASH_IsRunnable(strErase)) {
        UPDATE_LOG("%s", strErase.c_str());
        int iRet = FUNC_ExecCmd(strErase.c_str());
        if (iRet != 0) {
            UPDATE_LOG_FILE("Erase flash failed, err=%d", iRet);
            UPDATE_LOG("Erase flash failed.");
            return iRet;
        }
    }
    if (!bConfig) {
        UPDATE_LOG("%s", strWrite.c_str());
        return FLASH_RunWithRetries(strWrite, false);
    }
    return 0;
}

int FLASH_Write(FLASH_WAY_E enWay, const char *pszDevice, const char *pszInput, uint32_t ulFlashType,
                uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset)
{
    if (pszDevice == nullptr || pszInput == nullptr) {
        UPDATE_LOG("Invalid argument: path %s", "(null)");
        return -1;
    }
    const char *pszBusybox = PLAT_Path(enWay == FLASH_WAY_PACKAGE ? PLAT_PATH_TMP_BUSYBOX : PLAT_PATH_BUSYBOX);
    bool bOobMode = FLASH_IsProfileDevice(pszDevice, FLASH_IMAGE_PROGRAM) ||
                    FLASH_IsProfileDevice(pszDevice, FLASH_IMAGE_ACTIVEX);
    bool bConfig = FLASH_IsProfileDevice(pszDevice, FLASH_IMAGE_CONFIG);

    UPDATE_LOG("Begin write flash, mtd:%s", pszDevice);

    // The command is split at blanks without a shell: a blank in a path would
    // hand the tool other words than the path (another file, another device).
    if (strpbrk(pszInput, " \t") != nullptr || strpbrk(pszDevice, " \t") != nullptr) {
        UPDATE_LOG("Invalid argument: path %s", strpbrk(pszInput, " \t") != nullptr ? pszInput : pszDevice);
        return -1;
    }

    // Only the configuration partition of the package run or of a NAND board is
    // just erased; every other write copies the image.
    bool bEraseOnly = bConfig && (enWay == FLASH_WAY_PACKAGE || ulFlashType != FLASH_TYPE_NOR);
    const bool bNor = ulFlashType == FLASH_TYPE_NOR;
    const uint64_t ullEnd = (bNor && enWay == FLASH_WAY_FILE) ? static_cast<uint64_t>(ulFlashOffset) + ulFileLength
                                                              : ulFileLength;
    if (!bEraseOnly && !FLASH_ImageFits(pszDevice, ullEnd)) {
        return -1;
    }
    if (!bEraseOnly && bNor && enWay == FLASH_WAY_PACKAGE &&
        !FLASH_NorRangeFits(pszDevice, ulFlashOffset, ulFileLength)) {
        return -1;
    }
    FLASH_INPUT_E enInput = bEraseOnly ? FLASH_INPUT_OK : FLASH_CheckInput(pszInput, ulFileOffset, ulFileLength);
    if (enInput == FLASH_INPUT_SHORT) {
        return -1;
    }

    if (bNor) {
        if (FLASH_WriteNor(enWay, pszBusybox, pszDevice, pszInput, bConfig, ulFileOffset, ulFileLength,
                           ulFlashOffset) != 0) {
            return -1;
        }
    } else {
        int iRet = FLASH_WriteNand(pszBusybox, pszDevice, pszInput, bConfig, bOobMode,
                                   enInput != FLASH_INPUT_UNREADABLE, ulFileOffset, ulFileLength);
        if (iRet != 0) {
            return iRet;
        }
    }

    UPDATE_LOG("Write flash over.");
    return 0;
}

} // namespace

int FLASH_WriteImage(const char *pszDevice, const char *pszBinFile, uint32_t ulFlashType, uint32_t ulFileOffset,
                     uint32_t ulFileLength, uint32_t ulFlashOffset)
{
    return FLASH_Write(FLASH_WAY_PACKAGE, pszDevice, pszBinFile, ulFlashType, ulFileOffset, ulFileLength,
                       ulFlashOffset);
}

int FLASH_WriteImageFile(const char *pszDevice, const char *pszImageFile, uint32_t ulFlashType,
                         uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset)
{
    return FLASH_Write(FLASH_WAY_FILE, pszDevice, pszImageFile, ulFlashType, ulFileOffset, ulFileLength,
                       ulFlashOffset);
}

int FLASH_CountMtd()
{
    FILE *pFile = fopen(PLAT_Path(PLAT_PATH_PROC_MTD), "r");
    if (pFile == nullptr) {
        UPDATE_LOG("Failed to open %s", strerror(errno));
        return 0;
    }
    int iCount = 0;
    char szLine[512];
    bool bLineStart = true;
    while (fgets(szLine, sizeof(szLine), pFile) != nullptr) {
        // The rest of an overlong line is not a line of its own.
        if (bLineStart && strncmp(szLine, "mtd", 3) == 0) {
            iCount++;
        }
        bLineStart = strchr(szLine, '\n') != nullptr;
    }
    fclose(pFile);
    return iCount;
}

void FLASH_KillJffs2Gc()
{
    int iCount = FLASH_CountMtd();
    for (int i = 0; i < iCount; i++) {
        std::string strCmd = PLAT_Format("killall -9 jffs2_gcd_mtd%d", i);
        UPDATE_LOG("kill cmd %s", strCmd.c_str());
        (void)FUNC_System(strCmd.c_str());
    }
}

void FLASH_UnlockChip()
{
    const FLASH_LAYOUT_S *pstLayout = FLASH_ActiveLayout();
    if (pstLayout == nullptr || pstLayout->ulFlashType != FLASH_TYPE_NOR) {
        return;
    }
    PLAT_Fd fd(PLAT_Open(PLAT_Path(PLAT_PATH_MTD0), O_RDWR));
    if (!fd) {
        UPDATE_LOG("failed to open %s, error %s!", PLAT_FixedPath(PLAT_PATH_MTD0), strerror(errno));
        return;
    }
    struct mtd_info_user stInfo;
    if (FLASH_MtdGetInfo(fd.Get(), &stInfo) < 0) {
        UPDATE_LOG("failed to get mtd info, error %s", strerror(errno));
    } else if (FLASH_MtdUnlock(fd.Get(), 0, stInfo.size) < 0) {
        UPDATE_LOG("failed to unlock flash, error %s", strerror(errno));
    } else {
        UPDATE_LOG("unlock flash success!");
    }
}

// The flash_eraseall applet: erase a whole MTD device block by block, leaving
// the blocks a NAND device reports bad alone.
#include "flash/applets.h"
#include "flash/flash_io.h"
#include "flash/mtd.h"
#include "platform/io.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

#define FLASH_ERASE_BBTEST 0x1u
#define FLASH_ERASE_NAND 0x2u
#define FLASH_ERASE_QUIET 0x4u

void FLASH_EraseProgress(uint32_t ulEraseSize, uint64_t ullStart, uint64_t ullSize)
{
    uint64_t ullPercent = (ullSize != 0) ? ullStart * 100u / ullSize : 100u;
    printf("\rErasing %u Kibyte @ %x - %2u%% complete.", static_cast<unsigned>(ulEraseSize / 1024),
           static_cast<unsigned>(ullStart), static_cast<unsigned>(ullPercent));
    fflush(nullptr);
}

// Whether the block at ullStart is to be skipped as bad. A driver without a
// bad-block table switches the test off for the rest of the run, which NAND
// cannot do without.
bool FLASH_EraseSkipsBlock(int iFd, uint64_t ullStart, unsigned *puFlags)
{
    if ((*puFlags & FLASH_ERASE_BBTEST) == 0) {
        return false;
    }
    int iRet = FLASH_MtdBadBlock(iFd, ullStart);
    if (iRet > 0) {
        if ((*puFlags & FLASH_ERASE_QUIET) == 0) {
            printf("update: \nSkipping bad block at 0x%08x\n", static_cast<unsigned>(ullStart));
            fflush(stdout);
        }
        return true;
    }
    if (iRet < 0) {
        if (errno != EOPNOTSUPP) {
            FLASH_Die("MEMGETBADBLOCK error (error %s)", strerror(errno));
        }
        *puFlags &= ~FLASH_ERASE_BBTEST;
        if ((*puFlags & FLASH_ERASE_NAND) != 0) {
            FLASH_Die("bad block check not available");
        }
    }
    return false;
}

} // namespace

int FLASH_EraseAllMain(int argc, char *argv[])
{
    unsigned uFlags = FLASH_ERASE_BBTEST;
    const char *pszDevice = (argc > 1 && argv[1] != nullptr) ? argv[1] : "";

    PLAT_Fd fd(FLASH_OpenOrDie(pszDevice, O_RDWR));
    struct stat stDev;
    if (PLAT_Fstat(fd.Get(), &stDev) != 0 || !S_ISCHR(stDev.st_mode)) {
        FLASH_Die("%s: not a char device", pszDevice);
    }

    struct mtd_info_user stInfo;
    FLASH_IoctlOrDie(FLASH_MtdGetInfo(fd.Get(), &stInfo), MEMGETINFO);
    if (stInfo.type == MTD_NANDFLASH) {
        uFlags |= FLASH_ERASE_NAND;
    }
    if (stInfo.erasesize == 0) {
        // Would never advance; no real driver reports it.
        FLASH_Die("%s is not a MTD flash device", pszDevice);
    }

    // 64-bit so that the last block of a device just under 4 GiB cannot wrap.
    const uint64_t ullSize = stInfo.size;
    uint64_t ullStart = 0;
    for (; ullStart < ullSize; ullStart += stInfo.erasesize) {
        if (FLASH_EraseSkipsBlock(fd.Get(), ullStart, &uFlags)) {
            continue;
        }
        if ((uFlags & FLASH_ERASE_QUIET) == 0) {
            FLASH_EraseProgress(stInfo.erasesize, ullStart, ullSize);
        }
        FLASH_IoctlOrDie(FLASH_MtdErase(fd.Get(), static_cast<uint32_t>(ullStart), stInfo.erasesize), MEMERASE);
    }
    if ((uFlags & FLASH_ERASE_QUIET) == 0) {
        FLASH_EraseProgress(stInfo.erasesize, ullStart, ullSize);
        printf("\n");
        fflush(stdout);
    }
    return 0;
}

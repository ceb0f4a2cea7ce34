// MTD requests over the platform layer.
#include "flash/mtd.h"

#include "platform/platform.h"


#include <cstring>

// Each wrapper packs its arguments into the structure its MTD request expects and returns the
// result of PLAT_Ioctl unchanged, leaving error handling to the caller.
int FLASH_MtdGetInfo(int iFd, struct mtd_info_user *pstInfo)
{
    memset(pstInfo, 0, sizeof(*pstInfo));
    return PLAT_Ioctl(iFd, MEMGETINFO, pstInfo);
}

int FLASH_MtdErase(int iFd, uint32_t ulStart, uint32_t ulLength)
{
    struct erase_info_user stReq;
    stReq.start = ulStart;
    stReq.length = ulLength;
    return PLAT_Ioctl(iFd, MEMERASE, &stReq);
}

int FLASH_MtdBadBlock(int iFd, uint64_t ullOffset)
{
    // The request takes a pointer to a loff_t, so the offset needs a local of that type.
    loff_t llOffset = static_cast<loff_t>(ullOffset);
    return PLAT_Ioctl(iFd, MEMGETBADBLOCK, &llOffset);
}

int FLASH_MtdUnlock(int iFd, uint32_t ulStart, uint32_t ulLength)
{
    struct erase_info_user stReq;
    stReq.start = ulStart;
    stReq.length = ulLength;
    return PLAT_Ioctl(iFd, MEMUNLOCK, &stReq);
}

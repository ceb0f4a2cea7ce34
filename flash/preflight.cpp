// The pre-flight check of the images a request writes on the bound board.
#include "flash/preflight.h"

#include "flash/mtd.h"
#include "platform/io.h"
#include "platform/platform.h"

#include <fcntl.h>

#include <array>
#include <cstring>
#include <utility>

namespace {

// Walks a fixed table of image rows, keeps those that the requested kinds, the board's device
// entries and the package's descriptors all select, and records the measurements and verdicts for
// each. FLASH_PlanImages drives the walk: it maps an image to its partition record, gets the
// capacity through the caller's size function, and has FLASH_Refusal turn the first failed verdict
// into the line that also decides the return value. Either size function can serve as that
// callback, and the device one falls back on the map one. No state is kept between calls.
struct FLASH_PLAN_ROW_S {
    const char *pszName;
    int iImagePos;
    // One shared bit selects the row: "slave uImage" holds 0x001 | 0x200 = 0x201, so either kind
    // alone brings it in.
    uint32_t ulKinds; // step kinds that write this image
    bool bSlave;      // written only where the map has the partition
};

// In the order the install writes them: the master images of a step, then
// the slave board's (whose kernel, program and boot loader also go with the
// master kinds).
constexpr std::array<FLASH_PLAN_ROW_S, 8> g_astPlanRows = {{
    {"uImage", FLASH_IMAGE_KERNEL, FLASH_KIND_UIMAGE, false},
    {"program", FLASH_IMAGE_PROGRAM, FLASH_KIND_PROGRAM, false},
    {"activex", FLASH_IMAGE_ACTIVEX, FLASH_KIND_ACTIVEX, false},
    {"u-boot", FLASH_IMAGE_UBOOT, FLASH_KIND_UBOOT, false},
    {"config", FLASH_IMAGE_CONFIG, FLASH_KIND_CONFIG, false},
    {"slave uImage", FLASH_IMAGE_SLAVE_KERNEL, FLASH_KIND_UIMAGE | FLASH_KIND_SLAVE_KERNEL, true},
    {"slave program", FLASH_IMAGE_SLAVE_PROGRAM, FLASH_KIND_PROGRAM | FLASH_KIND_SLAVE_PROGRAM, true},
    {"slave u-boot", FLASH_IMAGE_SLAVE_UBOOT, FLASH_KIND_UBOOT | FLASH_KIND_SLAVE_UBOOT, true},
}};

// The refusal texts need something to print even when the map's name is empty, so the record
// number stands in, as in "record 3".
std::string FLASH_PartLabel(const FLASH_PLAN_IMAGE_S &stImage)
{
    if (!stImage.strPartName.empty()) {
        return stImage.strPartName;
    }
    return PLAT_Format("record %d", stImage.iPartRecord);
}

// The first failure of one image as its refusal line; "" when it passes.
std::string FLASH_Refusal(const FLASH_PLAN_IMAGE_S &stImage, uint64_t ullPkgSize)
{
    const std::string strPart = FLASH_PartLabel(stImage);
    // The order of the three tests decides which fault is reported when an image has several.
    if (!stImage.bInPackage) {
        return PLAT_Format("Refused: image %s for partition %s reaches past the end of the package: %lu bytes at "
                           "offset %lu, package of %llu bytes",
                           stImage.pszName, strPart.c_str(), static_cast<unsigned long>(stImage.ulFileLength),
                           static_cast<unsigned long>(stImage.ulFileOffset),
                           static_cast<unsigned long long>(ullPkgSize));
    }
    // An unknown size leaves bFits true, so the size printed here did come from the size source.
    if (!stImage.bFits) {
        return PLAT_Format("Refused: image %s of %lu bytes does not fit partition %s (%s) of %llu bytes",
                           stImage.pszName, static_cast<unsigned long>(stImage.ulFileLength), strPart.c_str(),
                           stImage.pszDevice, static_cast<unsigned long long>(stImage.ullPartSize));
    }
    // bInRange is filled in for every image but counts only where bRangeJudged is set; without
    // that test, boards that are not NOR would be refused on it.
    if (stImage.bRangeJudged && !stImage.bInRange) {
        // Both printed ends are exclusive and summed in 64 bits, so an end beyond 4 GiB shows in
        // full instead of wrapping.
        return PLAT_Format("Refused: image %s at flash 0x%lx-0x%llx lies outside partition %s at 0x%lx-0x%llx",
                           stImage.pszName, static_cast<unsigned long>(stImage.ulFlashOffset),
                           static_cast<unsigned long long>(stImage.ulFlashOffset) + stImage.ulFileLength,
                           strPart.c_str(), static_cast<unsigned long>(stImage.ulPartOffset),
                           static_cast<unsigned long long>(stImage.ulPartOffset) + stImage.ulPartMapSize);
    }
    return std::string();
}

} // namespace

bool FLASH_PartSizeFromDevice(const char *pszDevice, const FLASH_PART_S &stPart, uint64_t *pullSize)
{
    PLAT_Fd fd(PLAT_Open(PLAT_DevicePath(pszDevice), O_RDONLY));
    struct mtd_info_user stInfo;
    if (fd && FLASH_MtdGetInfo(fd.Get(), &stInfo) == 0) {
        *pullSize = stInfo.size;
        return true;
    }
    // Reached when the open or the query fails; the answer is then false if the record's size is 0
    // too.
    return FLASH_PartSizeFromMap(pszDevice, stPart, pullSize);
}

bool FLASH_PartSizeFromMap(const char * /*pszDevice*/, const FLASH_PART_S &stPart, uint64_t *pullSize)
{
    // *pullSize is left untouched here, so a caller must look at the result before using it.
    if (stPart.ulSize == 0) {
        return false;
    }
    *pullSize = stPart.ulSize;
    return true;
}

int FLASH_PartOfImage(int iPos)
{
    switch (iPos) {
    case FLASH_IMAGE_UBOOT:
        return FLASH_PART_UBOOT;
    case FLASH_IMAGE_CONFIG:
        return FLASH_PART_CONFIG;
    case FLASH_IMAGE_KERNEL:
        return FLASH_PART_KERNEL;
    case FLASH_IMAGE_PROGRAM:
        return FLASH_PART_PROGRAM;
    case FLASH_IMAGE_ACTIVEX:
        return FLASH_PART_ACTIVEX;
    case FLASH_IMAGE_SLAVE_UBOOT:
        return FLASH_PART_SLAVE_UBOOT;
    case FLASH_IMAGE_SLAVE_KERNEL:
        return FLASH_PART_SLAVE_KERNEL;
    case FLASH_IMAGE_SLAVE_PROGRAM:
        return FLASH_PART_SLAVE_PROGRAM;
    default:
        return -1;
    }
}

bool FLASH_RangeInPart(const FLASH_PART_S &stPart, uint32_t ulFlashOffset, uint32_t ulLength)
{
    // The sums are widened because 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and seem to
    // fit. For a partition at 0x40000 of 0x20000 bytes, 0x10000 bytes at 0x50000 end exactly at
    // 0x60000 and pass; one byte more fails.
    return ulFlashOffset >= stPart.ulOffset &&
           static_cast<uint64_t>(ulFlashOffset) + ulLength <= static_cast<uint64_t>(stPart.ulOffset) + stPart.ulSize;
}

int FLASH_PlanImages(const UPDATE_PKG_TABLE_S *pstTable, uint64_t ullPkgSize, const FLASH_LAYOUT_S *pstLayout,
                     uint32_t ulKinds, FLASH_PART_SIZE_FN pfnSize, FLASH_PLAN_S *pstPlan)
{
    if (pstPlan == nullptr) {
        return -1;
    }
    // Cleared before the other arguments are tested, so a reused plan never keeps an earlier
    // request's images or refusal.
    pstPlan->vecImages.clear();
    pstPlan->strRefusal.clear();
    if (pstTable == nullptr || pstLayout == nullptr || pstLayout->pstPartTable == nullptr || pfnSize == nullptr) {
        pstPlan->strRefusal = "Refused: no package table or board to check against";
        return -1;
    }
    // Whatever steps the walk makes of the request (a full update first, then
    // one kind at a time), together they write the images of these kinds.
    const uint32_t ulSteps = ulKinds & ~FLASH_KIND_FIRST_STAGE;
    const FLASH_PART_S *pstParts = pstLayout->pstPartTable;
    for (const FLASH_PLAN_ROW_S &stRow : g_astPlanRows) {
        // Every position in g_astPlanRows has a case in FLASH_PartOfImage. A new row needs one as
        // well, or -1 would index pstParts below.
        const int iRecord = FLASH_PartOfImage(stRow.iImagePos);
        const FLASH_IMAGE_DEV_S &stDev = pstLayout->astImageDev[stRow.iImagePos];
        if ((ulSteps & stRow.ulKinds) == 0 || stDev.pszDevice == nullptr ||
            (stRow.bSlave && pstParts[iRecord].ulSize == 0)) {
            continue;
        }
        const UPDATE_PKG_FILE_S &stFile = UPDATE_GetPkgFile(pstTable, stDev.iPkgIndex);
        if (stFile.FileLength == 0) {
            continue; // the install skips an image the package does not carry
        }
        const FLASH_PART_S &stPart = pstParts[iRecord];
        FLASH_PLAN_IMAGE_S stImage{};
        stImage.pszName = stRow.pszName;
        stImage.iImagePos = stRow.iImagePos;
        stImage.iPartRecord = iRecord;
        // The length is bounded by the array, so a name that fills szName without a terminator is
        // not read past its end.
        stImage.strPartName.assign(stPart.szName, strnlen(stPart.szName, sizeof(stPart.szName)));
        stImage.pszDevice = stDev.pszDevice;
        stImage.ulFileOffset = stFile.FileOffset;
        stImage.ulFileLength = stFile.FileLength;
        stImage.ulFlashOffset = stFile.FlashOffset;
        stImage.ulPartOffset = stPart.ulOffset;
        stImage.ulPartMapSize = stPart.ulSize;
        stImage.bEraseOnly = stRow.iImagePos == FLASH_IMAGE_CONFIG;
        // An image may end exactly at the package's end: offset 900 and length 100 pass in 1000
        // bytes, length 101 does not.
        stImage.bInPackage = static_cast<uint64_t>(stFile.FileOffset) + stFile.FileLength <= ullPkgSize;
        stImage.bSizeKnown = pfnSize(stDev.pszDevice, stPart, &stImage.ullPartSize);
        stImage.bFits = !stImage.bSizeKnown || stFile.FileLength <= stImage.ullPartSize;
        stImage.bRangeJudged = pstLayout->ulFlashType == FLASH_TYPE_NOR && !stImage.bEraseOnly;
        stImage.bInRange = FLASH_RangeInPart(stPart, stFile.FlashOffset, stFile.FileLength);
        // This comes after the general verdicts because it overrides bFits; bInPackage and
        // bInRange keep their computed values, though no refusal is drawn from them.
        if (stImage.bEraseOnly) {
            // Nothing of it reaches the flash: the partition is only erased.
            stImage.bFits = true;
        } else if (pstPlan->strRefusal.empty()) {
            // Only the first failure is kept, but the loop goes on, so the plan lists the later
            // images even when the result is -1.
            pstPlan->strRefusal = FLASH_Refusal(stImage, ullPkgSize);
        }
        // The move comes last, since FLASH_Refusal still reads stImage above.
        pstPlan->vecImages.push_back(std::move(stImage));
    }
    // A request that selects no image leaves the refusal empty and so returns 0 with an empty
    // list.
    return pstPlan->strRefusal.empty() ? 0 : -1;
}

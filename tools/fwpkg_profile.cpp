// Which descriptor holds which image kind, per board profile.
#include "tools/fwpkg.h"

// Ties each image kind to a descriptor index on a given board. FWPKG_BindProfile obtains the
// layout, FWPKG_KindIndex resolves a row of this table against it, and the two functions after it
// run that mapping backwards by scanning the rows in order. A row with a nonzero third column is
// resolved by that delta instead of by its own device entry. A fourth column of -1 marks a row
// without a partition record.
const FWPKG_KIND_S g_astFwpkgKinds[] = {
    {"uboot", FLASH_IMAGE_UBOOT, 0, FLASH_PART_UBOOT},
    {"config", FLASH_IMAGE_CONFIG, 0, FLASH_PART_CONFIG},
    {"kernel", FLASH_IMAGE_KERNEL, 0, FLASH_PART_KERNEL},
    {"program", FLASH_IMAGE_PROGRAM, 0, FLASH_PART_PROGRAM},
    {"activex", FLASH_IMAGE_ACTIVEX, 0, FLASH_PART_ACTIVEX},
    {"update-tool", FLASH_IMAGE_ACTIVEX, FLASH_UPDATE_TOOL_INDEX_DELTA, -1},
    {"custom", FLASH_IMAGE_ACTIVEX, FLASH_CUSTOM_INDEX_DELTA, -1},
    {"slave-uboot", FLASH_IMAGE_SLAVE_UBOOT, 0, FLASH_PART_SLAVE_UBOOT},
    {"slave-kernel", FLASH_IMAGE_SLAVE_KERNEL, 0, FLASH_PART_SLAVE_KERNEL},
    {"slave-program", FLASH_IMAGE_SLAVE_PROGRAM, 0, FLASH_PART_SLAVE_PROGRAM},
};
const size_t g_uFwpkgKindCount = sizeof(g_astFwpkgKinds) / sizeof(g_astFwpkgKinds[0]);

// With a negative iProfile the layout comes from FLASH_InitLayout, and its id is recovered by
// comparing pointers against the table. Returns null on failure, with *piProfileId left as it was.
FLASH_LAYOUT_S *FWPKG_BindProfile(int iProfile, int *piProfileId)
{
    FLASH_LAYOUT_S *pstLayout = nullptr;
    if (iProfile < 0) {
        if (FLASH_InitLayout(&pstLayout) != 0) {
            return nullptr;
        }
        for (int32_t i = 0; i < FLASH_TABLE_COUNT; i++) {
            if (FLASH_FindLayout(i) == pstLayout) {
                *piProfileId = i;
            }
        }
        return pstLayout;
    }
    if (FLASH_BindLayout(iProfile, iProfile, &pstLayout) != 0) {
        return nullptr;
    }
    *piProfileId = iProfile;
    return pstLayout;
}

int FWPKG_KindIndex(const FLASH_LAYOUT_S *pstLayout, const FWPKG_KIND_S &stKind)
{
    // The update tool and the customisation archive by the device's own rule;
    // an image kind whose entry is empty is one the board does not have.
    const FLASH_IMAGE_DEV_S &stDev = pstLayout->astImageDev[stKind.iImagePos];
    int iIndex = -1;
    if (stKind.iIndexDelta != 0) {
        iIndex = FLASH_WebRelativeIndex(pstLayout, stKind.iIndexDelta);
    } else if (stDev.pszDevice != nullptr) {
        iIndex = stDev.iPkgIndex;
    }
    // Both ends are checked, so an index equal to UPDATE_PKG_MAX_FILES also becomes -1.
    return iIndex >= 0 && iIndex < UPDATE_PKG_MAX_FILES ? iIndex : -1;
}

// Kinds may share an index, so the names are joined with commas in table order. No match gives an
// empty string.
std::string FWPKG_KindsOfIndex(const FLASH_LAYOUT_S *pstLayout, int iIndex)
{
    std::string str;
    for (size_t i = 0; i < g_uFwpkgKindCount; i++) {
        if (FWPKG_KindIndex(pstLayout, g_astFwpkgKinds[i]) == iIndex) {
            str += str.empty() ? "" : ",";
            str += g_astFwpkgKinds[i].pszOption;
        }
    }
    return str;
}

uint32_t FWPKG_DefaultFlashOffset(const FLASH_LAYOUT_S *pstLayout, int iIndex)
{
    for (size_t i = 0; i < g_uFwpkgKindCount; i++) {
        const FWPKG_KIND_S &stKind = g_astFwpkgKinds[i];
        // A record of -1 must be skipped here, or it would index before the start of the partition
        // table. The first matching row wins.
        if (stKind.iPartRecord >= 0 && FWPKG_KindIndex(pstLayout, stKind) == iIndex &&
            pstLayout->pstPartTable != nullptr) {
            return pstLayout->pstPartTable[stKind.iPartRecord].ulOffset;
        }
    }
    return 0;
}

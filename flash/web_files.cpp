// The package descriptors that hang off the web-resources entry of a profile:
// the package's own update tool and the customisation archive.
#include "flash/layout.h"
#include "package/package.h"

int32_t FLASH_WebRelativeIndex(const FLASH_LAYOUT_S *pstLayout, int32_t iDelta)
{
    if (pstLayout == nullptr) {
        return -1;
    }
    const FLASH_IMAGE_DEV_S &stWeb = pstLayout->astImageDev[FLASH_IMAGE_ACTIVEX];
    if (stWeb.pszDevice == nullptr || stWeb.iPkgIndex < 0) {
        return -1;
    }
    return stWeb.iPkgIndex + iDelta;
}

const UPDATE_PKG_FILE_S &FLASH_WebRelativeFile(const FLASH_LAYOUT_S *pstLayout, const UPDATE_PKG_TABLE_S *pstTable,
                                               int32_t iDelta)
{
    // Beyond the table's descriptors the table's own accessor answers "absent".
    return UPDATE_GetPkgFile(pstTable, FLASH_WebRelativeIndex(pstLayout, iDelta));
}

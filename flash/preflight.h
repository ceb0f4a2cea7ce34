// The pre-flight check: every image a request will write, judged against the
// bound board before anything is stopped, unpacked or erased. The recorder's
// worker and the workstation's package tool run the same rule; they differ
// only in where the partition sizes come from.
#pragma once

#include "flash/layout.h"
#include "package/package.h"

#include <cstdint>
#include <string>
#include <vector>

// The request's image-kind bits as the check reads them (the same values as
// the request's own kind mask; the install code asserts that they agree).
#define FLASH_KIND_UIMAGE 0x001u
#define FLASH_KIND_PROGRAM 0x002u
#define FLASH_KIND_UBOOT 0x004u
#define FLASH_KIND_CONFIG 0x008u
#define FLASH_KIND_ACTIVEX 0x020u
#define FLASH_KIND_FIRST_STAGE 0x040u
#define FLASH_KIND_SLAVE_UBOOT 0x100u
#define FLASH_KIND_SLAVE_KERNEL 0x200u
#define FLASH_KIND_SLAVE_PROGRAM 0x400u

// Where a partition's size comes from: fills *pullSize and returns true, or
// returns false when the size cannot be told (the image is then not judged
// on its size, as the write driver leaves such a device to the tools).
// pszDevice is the device node as the profile names it.
using FLASH_PART_SIZE_FN = bool (*)(const char *pszDevice, const FLASH_PART_S &stPart, uint64_t *pullSize);

// The recorder: what the device reports of itself (MEMGETINFO); the record's
// size where the device cannot be asked and the record has one.
[[nodiscard]] bool FLASH_PartSizeFromDevice(const char *pszDevice, const FLASH_PART_S &stPart, uint64_t *pullSize);
// A workstation: the bound map's record (a record of size 0 tells nothing).
[[nodiscard]] bool FLASH_PartSizeFromMap(const char *pszDevice, const FLASH_PART_S &stPart, uint64_t *pullSize);

// One image the request writes.
struct FLASH_PLAN_IMAGE_S {
    const char *pszName;     // "uImage", "program", "activex", "u-boot", "config", "slave u-boot", ...
    int iImagePos;           // image-map position (FLASH_IMAGE_E)
    int iPartRecord;         // partition record (FLASH_PART_E)
    std::string strPartName; // the record's szName ("" for a record the map lacks)
    const char *pszDevice;   // device node as the profile names it
    uint32_t ulFileOffset;   // the descriptor's FileOffset, FileLength, FlashOffset
    uint32_t ulFileLength;
    uint32_t ulFlashOffset;
    uint32_t ulPartOffset;   // the record's ulOffset and ulSize
    uint32_t ulPartMapSize;
    bool bSizeKnown;         // ullPartSize came from the size source
    uint64_t ullPartSize;
    bool bEraseOnly;         // configuration: erased, its data never written, so not judged
    bool bInPackage;         // [FileOffset, FileOffset + FileLength) inside the package
    bool bFits;              // FileLength <= ullPartSize (true when the size is unknown)
    bool bRangeJudged;       // a NOR board: the image is copied into the whole chip at FlashOffset
    bool bInRange;           // [FlashOffset, FlashOffset + FileLength) inside the record's range
};

struct FLASH_PLAN_S {
    std::vector<FLASH_PLAN_IMAGE_S> vecImages; // in the order the install writes them
    std::string strRefusal;                    // one line for the first failure; "" when all pass
};

// Plans the images that a request of kind bits ulKinds writes from the package
// (descriptor table pstTable, ullPkgSize bytes) on the board pstLayout (with
// its bound map): the kinds of every step the install walk runs, each image
// once, slave images where the map has the slave partition, images the
// package does not carry (FileLength 0) and entries without a device left
// out. 0 when every image passes, -1 with the refusal line set otherwise (and
// for a null table, board or size source).
[[nodiscard]] int FLASH_PlanImages(const UPDATE_PKG_TABLE_S *pstTable, uint64_t ullPkgSize,
                                   const FLASH_LAYOUT_S *pstLayout, uint32_t ulKinds, FLASH_PART_SIZE_FN pfnSize,
                                   FLASH_PLAN_S *pstPlan);

// The partition record that receives the image of map position iPos; -1 for a
// position that receives none.
[[nodiscard]] int FLASH_PartOfImage(int iPos);

// Whether ulLength bytes from ulFlashOffset of the whole chip lie inside the
// partition record's range [ulOffset, ulOffset + ulSize).
[[nodiscard]] bool FLASH_RangeInPart(const FLASH_PART_S &stPart, uint32_t ulFlashOffset, uint32_t ulLength);

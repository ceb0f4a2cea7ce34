// Board profiles and partition maps: compiled-in tables addressed by position.
#pragma once

#include <cstdint>

#define FLASH_TYPE_NOR 1
#define FLASH_TYPE_NAND 2

#define FLASH_PART_COUNT 17      // records in every partition map
#define FLASH_IMAGE_DEV_COUNT 14 // entries in a profile's image map
#define FLASH_TABLE_COUNT 8      // profiles and maps compiled in

// Partition record numbers; the same meaning in every map.
enum FLASH_PART_E {
    FLASH_PART_CHIP = 0,
    FLASH_PART_UBOOT = 1,
    FLASH_PART_ENV = 2,
    FLASH_PART_CONFIG = 3,
    FLASH_PART_KERNEL = 4,
    FLASH_PART_PROGRAM = 5,
    FLASH_PART_ACTIVEX = 6,
    FLASH_PART_BACKENV = 7,
    FLASH_PART_CUSTOM = 8,
    FLASH_PART_SLAVE_UBOOT = 9,
    FLASH_PART_SLAVE_KERNEL = 10,
    FLASH_PART_SLAVE_PROGRAM = 11,
    FLASH_PART_BOOTLOGO_ZH = 12,
    FLASH_PART_BOOTLOGO_EN = 13,
    FLASH_PART_BOOTLOGO_NON = 14,
    FLASH_PART_EXTRA1 = 15,
    FLASH_PART_EXTRA2 = 16,
};

// Image map positions of a profile.
enum FLASH_IMAGE_E {
    FLASH_IMAGE_CHIP = 0,
    FLASH_IMAGE_UBOOT = 1,
    FLASH_IMAGE_CONFIG = 3,
    FLASH_IMAGE_KERNEL = 4,
    FLASH_IMAGE_PROGRAM = 5,
    FLASH_IMAGE_ACTIVEX = 6,
    FLASH_IMAGE_SLAVE_UBOOT = 10,
    FLASH_IMAGE_SLAVE_KERNEL = 11,
    FLASH_IMAGE_SLAVE_PROGRAM = 12,
};

// The update tool and the customisation archive sit at fixed distances from the
// web-resources descriptor.
#define FLASH_UPDATE_TOOL_INDEX_DELTA 3
#define FLASH_CUSTOM_INDEX_DELTA 5

struct UPDATE_PKG_FILE_S;
struct UPDATE_PKG_TABLE_S;

struct FLASH_PART_S {
    char szName[16];
    uint32_t ulOffset;
    uint32_t ulSize;
    uint32_t ulEraseSize;
    uint32_t ulFlag;
};
static_assert(sizeof(FLASH_PART_S) == 32, "partition record is 32 bytes");

struct FLASH_IMAGE_DEV_S {
    int32_t iPkgIndex;
    const char *pszDevice; // nullptr in an empty entry
};

struct FLASH_LAYOUT_S {
    uint32_t ulReserved;
    uint32_t ulFlashType;
    uint32_t ulUpdateMask;
    FLASH_IMAGE_DEV_S astImageDev[FLASH_IMAGE_DEV_COUNT];
    FLASH_PART_S *pstPartTable; // bound by FLASH_InitLayout
};

// Lookups over the 8 entries of each index table; nullptr for an unknown id.
[[nodiscard]] FLASH_LAYOUT_S *FLASH_FindLayout(int32_t iId);
[[nodiscard]] FLASH_PART_S *FLASH_FindPartTable(int32_t iId);

// Binds the build's profile and partition map (build settings, 0 and 0 unless
// configured otherwise) and stores the profile into *ppstLayout. 0 or -1 (nothing
// changed).
[[nodiscard]] int FLASH_InitLayout(FLASH_LAYOUT_S **ppstLayout);

// The same for any pair of ids; used by the workstation tools and tests.
[[nodiscard]] int FLASH_BindLayout(int32_t iProfileId, int32_t iMapId, FLASH_LAYOUT_S **ppstLayout);

// Descriptor index of the file iDelta past the web-resources descriptor
// (FLASH_UPDATE_TOOL_INDEX_DELTA, FLASH_CUSTOM_INDEX_DELTA) on the profile; -1
// when the profile has no web-resources entry: its empty entry's index 0 would
// point at the board's real images. Whether the index lies inside a package's
// table is the table's to say (FLASH_WebRelativeFile).
[[nodiscard]] int32_t FLASH_WebRelativeIndex(const FLASH_LAYOUT_S *pstLayout, int32_t iDelta);

// That descriptor of the package table: the absent (all-zero) descriptor when
// the profile has none or the index lies beyond the descriptors the table holds.
[[nodiscard]] const UPDATE_PKG_FILE_S &FLASH_WebRelativeFile(const FLASH_LAYOUT_S *pstLayout,
                                                            const UPDATE_PKG_TABLE_S *pstTable, int32_t iDelta);

// The process-wide active profile: made active once at start-up, before the
// command line is parsed and the worker starts; read-only afterwards.
// FLASH_ActivateLayout binds the pair (FLASH_BindLayout) and makes its profile
// the active one: 0, or -1 with nothing changed. FLASH_SetActiveLayout makes a
// profile bound already (FLASH_InitLayout) the active one.
[[nodiscard]] int FLASH_ActivateLayout(int32_t iProfileId, int32_t iMapId);
void FLASH_SetActiveLayout(const FLASH_LAYOUT_S *pstLayout);
// The active profile; nullptr until one is made active.
[[nodiscard]] const FLASH_LAYOUT_S *FLASH_ActiveLayout();

// Board profiles and partition maps compiled into the tool.
#include "flash/layout.h"

#ifndef NVRUPD_PROFILE_ID
// Keeps board profiles and partition maps as static tables and hands out pointers to them by id. A
// profile ties image positions to package indexes and device nodes; a map gives the offset, size
// and erase size of each numbered partition. Binding looks up one of each and writes the map's
// address into the profile itself, so a profile has no partition table until it is bound.
// Activating binds a pair and then publishes the profile through one file-level pointer, which
// readers fetch with FLASH_ActiveLayout.
#define NVRUPD_PROFILE_ID 0
#endif
#ifndef NVRUPD_PARTMAP_ID
// The two ids are independent: a build that sets only the profile to 3 still gets map 0.
#define NVRUPD_PARTMAP_ID 0
#endif

namespace {

// A plain pointer without locking, so it has to be set before other threads start reading it.
const FLASH_LAYOUT_S *g_pstActiveLayout = nullptr;

// Profiles live in writable storage: FLASH_InitLayout fills pstPartTable once.
FLASH_LAYOUT_S g_stFlashLayout0 = {
    1, FLASH_TYPE_NAND, 0xff,
    {
        {0, nullptr}, // 0
        {0, "/dev/mtd1"}, // 1
        {1, "/dev/mtd2"}, // 2
        {2, "/dev/mtd3"}, // 3
        {3, "/dev/mtd4"}, // 4
        {4, "/dev/mtd5"}, // 5
        {5, "/dev/mtd6"}, // 6
        {9, "/dev/mtd7"}, // 7
        {0, nullptr}, // 8
        {0, nullptr}, // 9
        {0, nullptr}, // 10
        {0, nullptr}, // 11
        {0, nullptr}, // 12
        {0, nullptr}, // 13
    },
    nullptr,
};

// Position 6 is empty and position 7 uses /dev/mtd6, where profile 0 has /dev/mtd7. Only the null
// device marks an entry as empty: package index 0 is also the real index at position 1.
FLASH_LAYOUT_S g_stFlashLayout1 = {
    1, FLASH_TYPE_NAND, 0x1f,
    {
        {0, nullptr}, // 0
        {0, "/dev/mtd1"}, // 1
        {1, "/dev/mtd2"}, // 2
        {2, "/dev/mtd3"}, // 3
        {3, "/dev/mtd4"}, // 4
        {4, "/dev/mtd5"}, // 5
        {0, nullptr}, // 6
        {9, "/dev/mtd6"}, // 7
        {0, nullptr}, // 8
        {0, nullptr}, // 9
        {0, nullptr}, // 10
        {0, nullptr}, // 11
        {0, nullptr}, // 12
        {0, nullptr}, // 13
    },
    nullptr,
};

// Same image map as profile 0; only the update mask differs, 0x1f setting bits 0 to 4 and 0xff
// bits 0 to 7.
FLASH_LAYOUT_S g_stFlashLayout2 = {
    1, FLASH_TYPE_NAND, 0x1f,
    {
        {0, nullptr}, // 0
        {0, "/dev/mtd1"}, // 1
        {1, "/dev/mtd2"}, // 2
        {2, "/dev/mtd3"}, // 3
        {3, "/dev/mtd4"}, // 4
        {4, "/dev/mtd5"}, // 5
        {5, "/dev/mtd6"}, // 6
        {9, "/dev/mtd7"}, // 7
        {0, nullptr}, // 8
        {0, nullptr}, // 9
        {0, nullptr}, // 10
        {0, nullptr}, // 11
        {0, nullptr}, // 12
        {0, nullptr}, // 13
    },
    nullptr,
};

// Positions 2, 8 and 9 share /dev/mtd2, and 2 and 8 also share package index 1, so neither a
// device nor an index identifies a single position here.
FLASH_LAYOUT_S g_stFlashLayout3 = {
    0, FLASH_TYPE_NOR, 0x7ff,
    {
        {0, nullptr}, // 0
        {0, "/dev/mtd1"}, // 1
        {1, "/dev/mtd2"}, // 2
        {2, "/dev/mtd3"}, // 3
        {3, "/dev/mtd4"}, // 4
        {4, "/dev/mtd5"}, // 5
        {5, "/dev/mtd6"}, // 6
        {9, "/dev/mtd8"}, // 7
        {1, "/dev/mtd2"}, // 8
        {7, "/dev/mtd2"}, // 9
        {11, "/dev/mtd9"}, // 10
        {12, "/dev/mtd10"}, // 11
        {13, "/dev/mtd11"}, // 12
        {0, nullptr}, // 13
    },
    nullptr,
};

// The device number cannot be computed from the position: position 5 is /dev/mtd5, but position 6
// is /dev/mtd7.
FLASH_LAYOUT_S g_stFlashLayout4 = {
    1, FLASH_TYPE_NOR, 0xff,
    {
        {0, nullptr}, // 0
        {0, "/dev/mtd1"}, // 1
        {1, "/dev/mtd2"}, // 2
        {2, "/dev/mtd3"}, // 3
        {3, "/dev/mtd4"}, // 4
        {4, "/dev/mtd5"}, // 5
        {5, "/dev/mtd7"}, // 6
        {9, "/dev/mtd8"}, // 7
        {1, "/dev/mtd2"}, // 8
        {7, "/dev/mtd2"}, // 9
        {0, nullptr}, // 10
        {0, nullptr}, // 11
        {0, nullptr}, // 12
        {0, nullptr}, // 13
    },
    nullptr,
};

// The type is FLASH_TYPE_NOR, yet no entry names an MTD node, so the type alone does not prove
// that MTD requests will work. Position 0 is in use, and position 1 takes package index 1, not 0
// as in the other profiles.
FLASH_LAYOUT_S g_stFlashLayout5 = {
    1, FLASH_TYPE_NOR, 0x7f,
    {
        {0, "/dev/parttable"}, // 0
        {1, "/dev/sda1"}, // 1
        {10, "/dev/bootlogo_zh"}, // 2
        {2, "/dev/sda7"}, // 3
        {3, "/dev/sda3"}, // 4
        {4, "/dev/sda8"}, // 5
        {5, "/dev/sda6"}, // 6
        {0, nullptr}, // 7
        {6, "/dev/bootlogo_en"}, // 8
        {7, "/dev/bootlogo_non"}, // 9
        {0, nullptr}, // 10
        {12, "/dev/sda5"}, // 11
        {0, nullptr}, // 12
        {0, nullptr}, // 13
    },
    nullptr,
};

// The mask 0x8ff sets bits 0 to 7 and bit 11. Position 2 is empty, and position 13 is filled in
// this profile only.
FLASH_LAYOUT_S g_stFlashLayout6 = {
    1, FLASH_TYPE_NAND, 0x8ff,
    {
        {0, nullptr}, // 0
        {0, "/dev/mtd1"}, // 1
        {0, nullptr}, // 2
        {2, "/dev/mtd3"}, // 3
        {3, "/dev/mtd4"}, // 4
        {4, "/dev/mtd5"}, // 5
        {5, "/dev/mtd6"}, // 6
        {9, "/dev/mtd7"}, // 7
        {0, nullptr}, // 8
        {0, nullptr}, // 9
        {0, nullptr}, // 10
        {0, nullptr}, // 11
        {0, nullptr}, // 12
        {14, "/dev/mtd9"}, // 13
    },
    nullptr,
};

// Same image map as profile 3, but typed as NAND and with mask 0xff instead of 0x7ff.
FLASH_LAYOUT_S g_stFlashLayout7 = {
    1, FLASH_TYPE_NAND, 0xff,
    {
        {0, nullptr}, // 0
        {0, "/dev/mtd1"}, // 1
        {1, "/dev/mtd2"}, // 2
        {2, "/dev/mtd3"}, // 3
        {3, "/dev/mtd4"}, // 4
        {4, "/dev/mtd5"}, // 5
        {5, "/dev/mtd6"}, // 6
        {9, "/dev/mtd8"}, // 7
        {1, "/dev/mtd2"}, // 8
        {7, "/dev/mtd2"}, // 9
        {11, "/dev/mtd9"}, // 10
        {12, "/dev/mtd10"}, // 11
        {13, "/dev/mtd11"}, // 12
        {0, nullptr}, // 13
    },
    nullptr,
};
// Records stand in partition-number order, not address order: program ends at 0x1200000 +
// 0x68A0000 = 0x7AA0000, where backenv starts, then come custom and ActiveX, which ends at the
// chip size 0x8000000. The ranges touch without gaps, so resizing one means moving its neighbours.
// The longest name, bootlogo_non.gz, fills szName exactly with its terminator.
FLASH_PART_S g_astFlashPartMap0[FLASH_PART_COUNT] = {
    {"chip", 0x0, 0x8000000, 0x20000, 1}, // 0
    {"uboot", 0x0, 0xC0000, 0x20000, 1}, // 1
    {"env", 0xC0000, 0x80000, 0x20000, 1}, // 2
    {"config", 0x200000, 0x800000, 0x20000, 1}, // 3
    {"kernel", 0xA00000, 0x800000, 0x20000, 1}, // 4
    {"program", 0x1200000, 0x68A0000, 0x20000, 1}, // 5
    {"ActiveX", 0x7B00000, 0x500000, 0x20000, 1}, // 6
    {"backenv", 0x7AA0000, 0x20000, 0x20000, 1}, // 7
    {"custom", 0x7AC0000, 0x40000, 0x20000, 1}, // 8
    {}, // 9
    {}, // 10
    {}, // 11
    {"bootlogo_zh.gz", 0x1C0000, 0x40000, 0x20000, 0}, // 12
    {"bootlogo_en.gz", 0x180000, 0x40000, 0x20000, 0}, // 13
    {"bootlogo_non.gz", 0x140000, 0x40000, 0x20000, 0}, // 14
    {}, // 15
    {}, // 16
};

// Differs from map 0 in that config grows by 0x200000 and ActiveX by 0x700000, paid for by program
// shrinking by 0x900000; kernel, program, backenv, custom and ActiveX move accordingly.
FLASH_PART_S g_astFlashPartMap1[FLASH_PART_COUNT] = {
    {"chip", 0x0, 0x8000000, 0x20000, 1}, // 0
    {"uboot", 0x0, 0xC0000, 0x20000, 1}, // 1
    {"env", 0xC0000, 0x80000, 0x20000, 1}, // 2
    {"config", 0x200000, 0xA00000, 0x20000, 1}, // 3
    {"kernel", 0xC00000, 0x800000, 0x20000, 1}, // 4
    {"program", 0x1400000, 0x5FA0000, 0x20000, 1}, // 5
    {"ActiveX", 0x7400000, 0xC00000, 0x20000, 1}, // 6
    {"backenv", 0x73A0000, 0x20000, 0x20000, 1}, // 7
    {"custom", 0x73C0000, 0x40000, 0x20000, 1}, // 8
    {}, // 9
    {}, // 10
    {}, // 11
    {"bootlogo_zh.gz", 0x1C0000, 0x40000, 0x20000, 0}, // 12
    {"bootlogo_en.gz", 0x180000, 0x40000, 0x20000, 0}, // 13
    {"bootlogo_non.gz", 0x140000, 0x40000, 0x20000, 0}, // 14
    {}, // 15
    {}, // 16
};

// The three logos lie at 0x41000 to 0x50000, inside the single 0x10000 erase block that env
// occupies from 0x40000. Erasing that block for env therefore wipes the logos too.
FLASH_PART_S g_astFlashPartMap2[FLASH_PART_COUNT] = {
    {"chip", 0x0, 0x1000000, 0x10000, 1}, // 0
    {"uboot", 0x0, 0x40000, 0x10000, 1}, // 1
    {"env", 0x40000, 0x10000, 0x10000, 1}, // 2
    {"config", 0x50000, 0x60000, 0x10000, 1}, // 3
    {"kernel", 0xB0000, 0x1B0000, 0x10000, 1}, // 4
    {"program", 0x260000, 0xC80000, 0x10000, 1}, // 5
    {"ActiveX", 0xF00000, 0x100000, 0x10000, 1}, // 6
    {"backenv", 0xEE0000, 0x10000, 0x10000, 1}, // 7
    {"custom", 0xEF0000, 0x10000, 0x10000, 1}, // 8
    {}, // 9
    {}, // 10
    {}, // 11
    {"bootlogo_zh.gz", 0x41000, 0x5000, 0x10000, 0}, // 12
    {"bootlogo_en.gz", 0x46000, 0x5000, 0x10000, 0}, // 13
    {"bootlogo_non.gz", 0x4B000, 0x5000, 0x10000, 0}, // 14
    {}, // 15
    {}, // 16
};

// Each logo has an erase block of its own here and carries flag 1. The slave copies fill the end
// of the chip, and two are smaller than their masters: program_slave holds 0x600000 bytes against
// 0xF50000, so an image that fits one may not fit the other.
FLASH_PART_S g_astFlashPartMap3[FLASH_PART_COUNT] = {
    {"chip", 0x0, 0x2000000, 0x10000, 1}, // 0
    {"uboot", 0x0, 0x60000, 0x10000, 1}, // 1
    {"env", 0x60000, 0x10000, 0x10000, 1}, // 2
    {"config", 0xA0000, 0x1D0000, 0x10000, 1}, // 3
    {"kernel", 0x270000, 0x300000, 0x10000, 1}, // 4
    {"program", 0x570000, 0xF50000, 0x10000, 1}, // 5
    {"ActiveX", 0x14E0000, 0x200000, 0x10000, 1}, // 6
    {"backenv", 0x14C0000, 0x10000, 0x10000, 1}, // 7
    {"custom", 0x14D0000, 0x10000, 0x10000, 1}, // 8
    {"uboot_slave", 0x16E0000, 0x20000, 0x10000, 1}, // 9
    {"kernel_slave", 0x1700000, 0x300000, 0x10000, 1}, // 10
    {"program_slave", 0x1A00000, 0x600000, 0x10000, 1}, // 11
    {"bootlogo_zh.gz", 0x70000, 0x10000, 0x10000, 1}, // 12
    {"bootlogo_en.gz", 0x80000, 0x10000, 0x10000, 1}, // 13
    {"bootlogo_non.gz", 0x90000, 0x10000, 0x10000, 1}, // 14
    {}, // 15
    {}, // 16
};

// Records 6 to 8 are empty, with a blank name and size 0, so a record must be checked before its
// offset 0 is taken for an address. The logos share env's erase block, as in map 2.
FLASH_PART_S g_astFlashPartMap4[FLASH_PART_COUNT] = {
    {"chip", 0x0, 0x800000, 0x10000, 1}, // 0
    {"uboot", 0x0, 0x40000, 0x10000, 1}, // 1
    {"env", 0x40000, 0x10000, 0x10000, 1}, // 2
    {"config", 0x50000, 0x60000, 0x10000, 1}, // 3
    {"kernel", 0xB0000, 0x150000, 0x10000, 1}, // 4
    {"program", 0x200000, 0x600000, 0x10000, 1}, // 5
    {}, // 6
    {}, // 7
    {}, // 8
    {}, // 9
    {}, // 10
    {}, // 11
    {"bootlogo_zh.gz", 0x41000, 0x5000, 0x10000, 0}, // 12
    {"bootlogo_en.gz", 0x46000, 0x5000, 0x10000, 0}, // 13
    {"bootlogo_non.gz", 0x4B000, 0x5000, 0x10000, 0}, // 14
    {}, // 15
    {}, // 16
};

// Record 0 has size 0, so it gives no upper bound for the other ranges. Program starts at
// 0x80000000, which no longer fits a signed 32-bit integer; keep offset arithmetic unsigned or
// wider.
FLASH_PART_S g_astFlashPartMap5[FLASH_PART_COUNT] = {
    {"ssd_or_emmc", 0x0, 0x0, 0x20000, 1}, // 0
    {"boot", 0x100000, 0x4000000, 0x20000, 1}, // 1
    {"env", 0x4100000, 0x100000, 0x20000, 1}, // 2
    {"cfg", 0x1C300000, 0x40000000, 0x20000, 1}, // 3
    {"kernel", 0x4200000, 0x8000000, 0x20000, 1}, // 4
    {"program", 0x80000000, 0x40000000, 0x20000, 1}, // 5
    {"ActiveX", 0x14300000, 0x8000000, 0x20000, 1}, // 6
    {"backenv", 0xC200000, 0x100000, 0x20000, 1}, // 7
    {"custom", 0x5C600000, 0x100000, 0x20000, 0}, // 8
    {}, // 9
    {"kernel_slave", 0xC300000, 0x8000000, 0x20000, 1}, // 10
    {}, // 11
    {"bootlogo_zh.gz", 0x5C400000, 0x100000, 0x20000, 0}, // 12
    {"bootlogo_en.gz", 0x5C300000, 0x100000, 0x20000, 0}, // 13
    {"bootlogo_non.gz", 0x5C500000, 0x100000, 0x20000, 0}, // 14
    {}, // 15
    {}, // 16
};

// The chip record starts at 0x1C0000 and ends at 0x8000000, so its size is not the end address.
// Record 2 is named "fenv" while "env" is record 15: looking up by number and by name gives
// different partitions.
FLASH_PART_S g_astFlashPartMap6[FLASH_PART_COUNT] = {
    {"chip", 0x1C0000, 0x7E40000, 0x20000, 1}, // 0
    {"uboot", 0x1C0000, 0x480000, 0x20000, 1}, // 1
    {"fenv", 0x840000, 0x80000, 0x20000, 1}, // 2
    {"config", 0xA40000, 0x800000, 0x20000, 1}, // 3
    {"kernel", 0x1240000, 0x1200000, 0x20000, 1}, // 4
    {"program", 0x2440000, 0x4520000, 0x20000, 1}, // 5
    {"ActiveX", 0x7400000, 0xC00000, 0x20000, 1}, // 6
    {"backenv", 0x6960000, 0x20000, 0x20000, 1}, // 7
    {"custom", 0x7380000, 0x80000, 0x20000, 1}, // 8
    {}, // 9
    {}, // 10
    {}, // 11
    {"bootlogo_zh.gz", 0x9C0000, 0x80000, 0x20000, 0}, // 12
    {"bootlogo_en.gz", 0x940000, 0x80000, 0x20000, 0}, // 13
    {"bootlogo_non.gz", 0x8C0000, 0x80000, 0x20000, 0}, // 14
    {"env", 0x640000, 0x200000, 0x20000, 1}, // 15
    {"tvconfig", 0x6980000, 0xA00000, 0x20000, 1}, // 16
};

// The logos run zh, en, non in ascending address, the reverse of map 0. The slave partitions close
// the chip, with program_slave ending at 0x77C0000 + 0x840000 = 0x8000000.
FLASH_PART_S g_astFlashPartMap7[FLASH_PART_COUNT] = {
    {"chip", 0x0, 0x8000000, 0x20000, 1}, // 0
    {"uboot", 0x0, 0xC0000, 0x20000, 1}, // 1
    {"env", 0xC0000, 0x80000, 0x20000, 1}, // 2
    {"config", 0x2C0000, 0xA00000, 0x20000, 1}, // 3
    {"kernel", 0xCC0000, 0x800000, 0x20000, 1}, // 4
    {"program", 0x14C0000, 0x5600000, 0x20000, 1}, // 5
    {"ActiveX", 0x6AC0000, 0x800000, 0x20000, 1}, // 6
    {"backenv", 0x72C0000, 0x80000, 0x40000, 1}, // 7
    {"custom", 0x7340000, 0x100000, 0x20000, 1}, // 8
    {"uboot_slave", 0x7440000, 0x80000, 0x20000, 1}, // 9
    {"kernel_slave", 0x74C0000, 0x300000, 0x20000, 1}, // 10
    {"program_slave", 0x77C0000, 0x840000, 0x20000, 1}, // 11
    {"bootlogo_zh.gz", 0x140000, 0x80000, 0x20000, 0}, // 12
    {"bootlogo_en.gz", 0x1C0000, 0x80000, 0x20000, 0}, // 13
    {"bootlogo_non.gz", 0x240000, 0x80000, 0x20000, 0}, // 14
    {}, // 15
    {}, // 16
};
struct FLASH_LAYOUT_ENTRY_S {
    int32_t iId;
    FLASH_LAYOUT_S *pstLayout;
};

struct FLASH_PART_ENTRY_S {
    int32_t iId;
    FLASH_PART_S *pstParts;
};

// Lookups match the stored id, not the row position. A row left out would be zero-filled to id 0
// with a null pointer, hidden behind the real id 0 as long as that comes first.
const FLASH_LAYOUT_ENTRY_S FLASH_LAYOUT_TBL[FLASH_TABLE_COUNT] = {
    {0, &g_stFlashLayout0}, {1, &g_stFlashLayout1}, {2, &g_stFlashLayout2}, {3, &g_stFlashLayout3},
    {4, &g_stFlashLayout4}, {5, &g_stFlashLayout5}, {6, &g_stFlashLayout6}, {7, &g_stFlashLayout7},
};

// The pointer drops the array length, so users must stay within FLASH_PART_COUNT records.
const FLASH_PART_ENTRY_S FLASH_PART_TBL[FLASH_TABLE_COUNT] = {
    {0, g_astFlashPartMap0}, {1, g_astFlashPartMap1}, {2, g_astFlashPartMap2}, {3, g_astFlashPartMap3},
    {4, g_astFlashPartMap4}, {5, g_astFlashPartMap5}, {6, g_astFlashPartMap6}, {7, g_astFlashPartMap7},
};

} // namespace

// Scans linearly and returns the shared, writable profile itself, so changes through the pointer
// are seen by every holder.
FLASH_LAYOUT_S *FLASH_FindLayout(int32_t iId)
{
    for (const FLASH_LAYOUT_ENTRY_S &stEntry : FLASH_LAYOUT_TBL) {
        if (stEntry.iId == iId) {
            return stEntry.pstLayout;
        }
    }
    return nullptr;
}

FLASH_PART_S *FLASH_FindPartTable(int32_t iId)
{
    for (const FLASH_PART_ENTRY_S &stEntry : FLASH_PART_TBL) {
        if (stEntry.iId == iId) {
            return stEntry.pstParts;
        }
    }
    return nullptr;
}

// Both lookups come before any write, so an unknown id leaves the profile and *ppstLayout
// unchanged.
int FLASH_BindLayout(int32_t iProfileId, int32_t iMapId, FLASH_LAYOUT_S **ppstLayout)
{
    FLASH_LAYOUT_S *pstLayout = FLASH_FindLayout(iProfileId);
    if (pstLayout == nullptr) {
        return -1;
    }
    FLASH_PART_S *pstParts = FLASH_FindPartTable(iMapId);
    if (pstParts == nullptr) {
        return -1;
    }
    // Replaces an earlier binding. Binding profile 0 to map 1 after map 0 also switches the table
    // for anyone already holding profile 0, including the active one.
    pstLayout->pstPartTable = pstParts;
    *ppstLayout = pstLayout;
    return 0;
}

// Binds without activating; FLASH_ActiveLayout keeps its old value until FLASH_SetActiveLayout is
// called.
int FLASH_InitLayout(FLASH_LAYOUT_S **ppstLayout)
{
    return FLASH_BindLayout(NVRUPD_PROFILE_ID, NVRUPD_PARTMAP_ID, ppstLayout);
}

int FLASH_ActivateLayout(int32_t iProfileId, int32_t iMapId)
{
    FLASH_LAYOUT_S *pstLayout = nullptr;
    if (FLASH_BindLayout(iProfileId, iMapId, &pstLayout) != 0) {
        return -1;
    }
    // Published only after binding, so readers get a profile whose partition table is set.
    FLASH_SetActiveLayout(pstLayout);
    return 0;
}

// Stores the pointer unchecked: the profile must be bound already and must outlive its use.
void FLASH_SetActiveLayout(const FLASH_LAYOUT_S *pstLayout) { g_pstActiveLayout = pstLayout; }

const FLASH_LAYOUT_S *FLASH_ActiveLayout() { return g_pstActiveLayout; }

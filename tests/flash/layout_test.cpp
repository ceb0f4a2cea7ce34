// Board profile and partition map tables: lookups, binding and tabled values.
#include "flash/layout.h"
#include "package/package.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Pins the board profiles and partition maps to values written out by hand. Lookups by id come
// first, then the binding of a profile to a map, then sampled rows of both tables, and last the
// step from a profile to a package descriptor. Binding writes into the profile that
// FLASH_FindLayout hands out, so it is state shared by the tests of one process, and a test that
// binds ids of its own must bind 0 to 0 again. The table tests compare fields other than the bound
// map, so they do not depend on that state.
TEST(FlashLayout, LookupsCoverIdsZeroToSevenOnly)
{
    for (int32_t iId = 0; iId < FLASH_TABLE_COUNT; ++iId) {
        EXPECT_NE(FLASH_FindLayout(iId), nullptr) << iId;
        EXPECT_NE(FLASH_FindPartTable(iId), nullptr) << iId;
    }
    // 8 is the first id past the tables. The negative ids and both 32-bit limits show that the
    // lookup bounds the id at both ends before it indexes.
    for (int32_t iId : {-1, 8, 9, 100, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(FLASH_FindLayout(iId), nullptr) << iId;
        EXPECT_EQ(FLASH_FindPartTable(iId), nullptr) << iId;
    }
    // Distinct tables per id.
    for (int32_t i = 0; i < FLASH_TABLE_COUNT; ++i) {
        // Starting at i + 1 compares each pair once and never an entry with itself: 8 ids give 28
        // pairs for each lookup.
        for (int32_t j = i + 1; j < FLASH_TABLE_COUNT; ++j) {
            EXPECT_NE(FLASH_FindLayout(i), FLASH_FindLayout(j));
            EXPECT_NE(FLASH_FindPartTable(i), FLASH_FindPartTable(j));
        }
    }
}

TEST(FlashLayout, InitBindsBuildProfileAndMap)
{
    FLASH_LAYOUT_S *pstLayout = nullptr;
    ASSERT_EQ(FLASH_InitLayout(&pstLayout), 0);
    // Pointer equality: init hands out the table entry itself, not a copy, so a later bind of
    // profile 0 shows through this pointer too.
    ASSERT_EQ(pstLayout, FLASH_FindLayout(0));
    EXPECT_EQ(pstLayout->pstPartTable, FLASH_FindPartTable(0));
    EXPECT_EQ(pstLayout->ulFlashType, static_cast<uint32_t>(FLASH_TYPE_NAND));
    EXPECT_EQ(pstLayout->ulUpdateMask, 0xffu);
    // The slave image kinds are outside the mask, and map 0 has no slave partitions.
    EXPECT_EQ(pstLayout->ulUpdateMask & 0x700u, 0u);
    // A map always has these records; one that the board lacks stays empty, which reads here as
    // size 0.
    for (int iRec : {FLASH_PART_SLAVE_UBOOT, FLASH_PART_SLAVE_KERNEL, FLASH_PART_SLAVE_PROGRAM}) {
        EXPECT_EQ(pstLayout->pstPartTable[iRec].ulSize, 0u) << iRec;
    }
}

TEST(FlashLayout, BindUnknownIdChangesNothing)
{
    FLASH_LAYOUT_S *pstOut = nullptr;
    FLASH_LAYOUT_S *pstProfile7 = FLASH_FindLayout(7);
    // A bind that succeeds comes first, so that both the out pointer and the profile's map hold
    // known values when the failing calls follow.
    ASSERT_EQ(FLASH_BindLayout(7, 7, &pstOut), 0);
    ASSERT_EQ(pstOut, pstProfile7);
    FLASH_LAYOUT_S *pstKeep = pstOut;
    // The profile id is good here and only the map id is bad. A bind that stored the map before
    // checking it would leave profile 7 without one, which the check of pstPartTable below would
    // catch.
    EXPECT_EQ(FLASH_BindLayout(7, 8, &pstOut), -1);
    EXPECT_EQ(FLASH_BindLayout(8, 0, &pstOut), -1);
    EXPECT_EQ(pstOut, pstKeep);
    EXPECT_EQ(pstProfile7->pstPartTable, FLASH_FindPartTable(7));
    ASSERT_EQ(FLASH_BindLayout(0, 0, &pstOut), 0); // leave the build's binding
}

// Expected values for one position of one profile. The three profile-wide fields are repeated in
// each row of the same profile, so a row can be read and checked alone.
struct ProfileCase {
    int32_t iId;
    uint32_t ulReserved;
    uint32_t ulFlashType;
    uint32_t ulUpdateMask;
    int iPos;
    int32_t iPkgIndex;
    const char *pszDevice; // nullptr: empty entry
};

// A sample of positions with at least one row for each id. The same package index may go to
// different devices: index 9 at position 7 is /dev/mtd7 on profile 0 but /dev/mtd6 on profile 1.
const ProfileCase kProfiles[] = {
    {0, 1, FLASH_TYPE_NAND, 0xff, 6, 5, "/dev/mtd6"},
    {0, 1, FLASH_TYPE_NAND, 0xff, 7, 9, "/dev/mtd7"},
    {0, 1, FLASH_TYPE_NAND, 0xff, 10, 0, nullptr},
    {1, 1, FLASH_TYPE_NAND, 0x1f, 6, 0, nullptr},
    {1, 1, FLASH_TYPE_NAND, 0x1f, 7, 9, "/dev/mtd6"},
    {2, 1, FLASH_TYPE_NAND, 0x1f, 4, 3, "/dev/mtd4"},
    {3, 0, FLASH_TYPE_NOR, 0x7ff, 9, 7, "/dev/mtd2"},
    {3, 0, FLASH_TYPE_NOR, 0x7ff, 12, 13, "/dev/mtd11"},
    {3, 0, FLASH_TYPE_NOR, 0x7ff, 13, 0, nullptr},
    {4, 1, FLASH_TYPE_NOR, 0xff, 6, 5, "/dev/mtd7"},
    {4, 1, FLASH_TYPE_NOR, 0xff, 10, 0, nullptr},
    {5, 1, FLASH_TYPE_NOR, 0x7f, 0, 0, "/dev/parttable"},
    {5, 1, FLASH_TYPE_NOR, 0x7f, 1, 1, "/dev/sda1"},
    {5, 1, FLASH_TYPE_NOR, 0x7f, 2, 10, "/dev/bootlogo_zh"},
    {5, 1, FLASH_TYPE_NOR, 0x7f, 11, 12, "/dev/sda5"},
    {6, 1, FLASH_TYPE_NAND, 0x8ff, 2, 0, nullptr},
    {6, 1, FLASH_TYPE_NAND, 0x8ff, 13, 14, "/dev/mtd9"},
    {7, 1, FLASH_TYPE_NAND, 0xff, 8, 1, "/dev/mtd2"},
    {7, 1, FLASH_TYPE_NAND, 0xff, 12, 13, "/dev/mtd11"},
};

TEST(FlashLayout, ProfilesMatchTable)
{
    for (const ProfileCase &c : kProfiles) {
        SCOPED_TRACE(testing::Message() << "profile " << c.iId << " position " << c.iPos);
        const FLASH_LAYOUT_S *p = FLASH_FindLayout(c.iId);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->ulReserved, c.ulReserved);
        EXPECT_EQ(p->ulFlashType, c.ulFlashType);
        EXPECT_EQ(p->ulUpdateMask, c.ulUpdateMask);
        const FLASH_IMAGE_DEV_S &e = p->astImageDev[c.iPos];
        EXPECT_EQ(e.iPkgIndex, c.iPkgIndex);
        // The null device marks an empty entry. The package index cannot, since 0 is also a real
        // index: profile 5 has it at position 0 with /dev/parttable.
        if (c.pszDevice == nullptr) {
            EXPECT_EQ(e.pszDevice, nullptr);
        } else {
            ASSERT_NE(e.pszDevice, nullptr);
            EXPECT_STREQ(e.pszDevice, c.pszDevice);
        }
    }
}

// Expected content of record iRec in map iMap. Offsets and sizes are unsigned because map 5 goes
// beyond the signed range: its program partition starts at 0x80000000 and ends at 0xC0000000.
struct PartCase {
    int32_t iMap;
    int iRec;
    const char *pszName; // "" with all-zero fields: empty record
    uint32_t ulOffset;
    uint32_t ulSize;
    uint32_t ulEraseSize;
    uint32_t ulFlag;
};

// Erase size belongs to the record, not to the map: in map 7, backenv has 0x40000 and
// program_slave 0x20000. Size 0 alone does not mean an empty record either, as record 0 of map 5
// has a name and no size.
const PartCase kParts[] = {
    {0, 0, "chip", 0x0, 0x8000000, 0x20000, 1},
    {0, 2, "env", 0xC0000, 0x80000, 0x20000, 1},
    {0, 7, "backenv", 0x7AA0000, 0x20000, 0x20000, 1},
    {0, 9, "", 0, 0, 0, 0},
    {0, 14, "bootlogo_non.gz", 0x140000, 0x40000, 0x20000, 0},
    {1, 5, "program", 0x1400000, 0x5FA0000, 0x20000, 1},
    {1, 16, "", 0, 0, 0, 0},
    {2, 12, "bootlogo_zh.gz", 0x41000, 0x5000, 0x10000, 0},
    {2, 7, "backenv", 0xEE0000, 0x10000, 0x10000, 1},
    {3, 11, "program_slave", 0x1A00000, 0x600000, 0x10000, 1},
    {3, 13, "bootlogo_en.gz", 0x80000, 0x10000, 0x10000, 1},
    {4, 5, "program", 0x200000, 0x600000, 0x10000, 1},
    {4, 6, "", 0, 0, 0, 0},
    {5, 0, "ssd_or_emmc", 0x0, 0x0, 0x20000, 1},
    {5, 5, "program", 0x80000000, 0x40000000, 0x20000, 1},
    {5, 8, "custom", 0x5C600000, 0x100000, 0x20000, 0},
    {5, 9, "", 0, 0, 0, 0},
    {6, 2, "fenv", 0x840000, 0x80000, 0x20000, 1},
    {6, 15, "env", 0x640000, 0x200000, 0x20000, 1},
    {6, 16, "tvconfig", 0x6980000, 0xA00000, 0x20000, 1},
    {7, 7, "backenv", 0x72C0000, 0x80000, 0x40000, 1},
    {7, 11, "program_slave", 0x77C0000, 0x840000, 0x20000, 1},
    {7, 15, "", 0, 0, 0, 0},
};

TEST(FlashLayout, PartitionMapsMatchTable)
{
    for (const PartCase &c : kParts) {
        SCOPED_TRACE(testing::Message() << "map " << c.iMap << " record " << c.iRec);
        const FLASH_PART_S *pstMap = FLASH_FindPartTable(c.iMap);
        ASSERT_NE(pstMap, nullptr);
        const FLASH_PART_S &r = pstMap[c.iRec];
        // An empty record passes against "" because its name starts with a NUL.
        EXPECT_STREQ(r.szName, c.pszName);
        EXPECT_EQ(r.ulOffset, c.ulOffset);
        EXPECT_EQ(r.ulSize, c.ulSize);
        EXPECT_EQ(r.ulEraseSize, c.ulEraseSize);
        EXPECT_EQ(r.ulFlag, c.ulFlag);
    }
}

TEST(FlashLayout, RecordNamesAreNulPaddedAndEmptyRecordsZero)
{
    // Counts of filled records per map, and every name fits with its NUL padding.
    const int aiFilled[FLASH_TABLE_COUNT] = {12, 12, 12, 15, 9, 13, 14, 15};
    for (int32_t iMap = 0; iMap < FLASH_TABLE_COUNT; ++iMap) {
        const FLASH_PART_S *pstMap = FLASH_FindPartTable(iMap);
        int iFilled = 0;
        // The whole map is walked instead of stopping at the first empty record, since maps have
        // gaps: in map 0, record 9 is empty and record 14 is filled.
        for (int i = 0; i < FLASH_PART_COUNT; ++i) {
            const FLASH_PART_S &r = pstMap[i];
            // strnlen stays inside the field. A name without a NUL gives the full field size,
            // which the next check rejects.
            size_t uLen = strnlen(r.szName, sizeof(r.szName));
            ASSERT_LT(uLen, sizeof(r.szName));
            // strnlen stops at the first NUL, so stray bytes behind it would go unnoticed without
            // this loop.
            for (size_t k = uLen; k < sizeof(r.szName); ++k) {
                EXPECT_EQ(r.szName[k], '\0');
            }
            if (uLen == 0) {
                // The OR is 0 only when all four fields are 0.
                EXPECT_EQ(r.ulOffset | r.ulSize | r.ulEraseSize | r.ulFlag, 0u) << iMap << "/" << i;
            } else {
                ++iFilled;
            }
        }
        EXPECT_EQ(iFilled, aiFilled[iMap]) << iMap;
    }
}

TEST(FlashLayout, WebRelativeDescriptorsOfEveryProfile)
{
    // {update tool, customisation archive}; -1: the board has no web resources.
    const int32_t aiExpected[FLASH_TABLE_COUNT][2] = {{8, 10}, {-1, -1}, {8, 10}, {8, 10},
                                                      {8, 10}, {8, 10}, {8, 10}, {8, 10}};
    UPDATE_PKG_TABLE_S stTable = {};
    // Nine descriptors make 8 the last valid index, so the tool's index is just inside the table
    // and the archive's index 10 is outside.
    stTable.ulSubImageCount = stTable.ulFileCount = 9;
    for (uint32_t i = 0; i < stTable.ulFileCount; ++i) {
        // Each length names its descriptor: 108 can only come from descriptor 8, and 0 from none
        // of them.
        stTable.astFile[i].FileLength = 100 + i;
    }
    for (int32_t iId = 0; iId < FLASH_TABLE_COUNT; ++iId) {
        const FLASH_LAYOUT_S *pstLayout = FLASH_FindLayout(iId);
        EXPECT_EQ(FLASH_WebRelativeIndex(pstLayout, FLASH_UPDATE_TOOL_INDEX_DELTA), aiExpected[iId][0]) << iId;
        EXPECT_EQ(FLASH_WebRelativeIndex(pstLayout, FLASH_CUSTOM_INDEX_DELTA), aiExpected[iId][1]) << iId;
        // Inside the table the descriptor itself; beyond it (10) or without web
        // resources, the absent one.
        const uint32_t ulTool = aiExpected[iId][0] < 0 ? 0u : 108u;
        EXPECT_EQ(FLASH_WebRelativeFile(pstLayout, &stTable, FLASH_UPDATE_TOOL_INDEX_DELTA).FileLength, ulTool) << iId;
        EXPECT_EQ(FLASH_WebRelativeFile(pstLayout, &stTable, FLASH_CUSTOM_INDEX_DELTA).FileLength, 0u) << iId;
    }
    // A null layout is accepted and answers like a board without web resources.
    EXPECT_EQ(FLASH_WebRelativeIndex(nullptr, FLASH_UPDATE_TOOL_INDEX_DELTA), -1);
}

} // namespace

// The pre-flight check: which images a request writes on a board, and the one
// line that refuses a package whose image cannot be written well.
#include "flash/layout.h"
#include "flash/preflight.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Checks the plan that FLASH_PlanImages makes from a package table, a board and a mask of image
// kinds: the images in write order, the return value and the exact refusal text. A case starts
// from a map of descriptor index to Desc, which Table spreads over a zeroed package table, while
// Board binds the profile and map of one id. Partition sizes reach the planner through a callback,
// so a test can supply a source that knows them or one that does not. The last test checks the
// range rule alone, without a package.
struct Desc {
    uint32_t ulLength;
    uint32_t ulOffset;
    uint32_t ulFlash;
};

constexpr uint64_t kPkgSize = 0x10000000; // large enough for every image below

// Descriptors not in the map keep length 0, which the planner takes as an image the package does
// not carry. The counts are set to the maximum so that no index is beyond the table; keys must be
// below UPDATE_PKG_MAX_FILES, as they index the array directly.
UPDATE_PKG_TABLE_S Table(const std::map<int, Desc> &mapDesc)
{
    UPDATE_PKG_TABLE_S stTable;
    memset(&stTable, 0, sizeof(stTable));
    stTable.ulSubImageCount = UPDATE_PKG_MAX_FILES;
    stTable.ulFileCount = UPDATE_PKG_MAX_FILES;
    for (const auto &[iIndex, stDesc] : mapDesc) {
        UPDATE_PKG_FILE_S &stFile = stTable.astFile[iIndex];
        // These names differ from the expected ones on purpose of the check: plans and refusals
        // say uImage, not img3, so the name comes from the planner and not from the package.
        snprintf(stFile.FileName, sizeof(stFile.FileName), "img%d", iIndex);
        stFile.FileLength = stDesc.ulLength;
        stFile.FileOffset = stDesc.ulOffset;
        stFile.FlashOffset = stDesc.ulFlash;
    }
    return stTable;
}

// Binds in the shared profile table, so the pointer stays valid but a later bind of the same id
// changes what it shows. EXPECT is used because ASSERT cannot return from a function with a
// result.
FLASH_LAYOUT_S *Board(int iId)
{
    FLASH_LAYOUT_S *pstLayout = nullptr;
    EXPECT_EQ(FLASH_BindLayout(iId, iId, &pstLayout), 0);
    return pstLayout;
}

// A size source that never knows the answer; it leaves the output untouched.
bool NoSize(const char *, const FLASH_PART_S &, uint64_t *) { return false; }

std::vector<std::string> Names(const FLASH_PLAN_S &stPlan)
{
    std::vector<std::string> vec;
    for (const FLASH_PLAN_IMAGE_S &stImage : stPlan.vecImages) {
        vec.emplace_back(stImage.pszName);
    }
    return vec;
}

// Profile 0 (NAND, map 0): descriptors 0 u-boot, 2 config, 3 kernel, 4
// program, 5 web resources. Profile 3 (NOR, map 3) adds the slave images at
// 11, 12 and 13.
const std::map<int, Desc> kGoodNand = {
    {0, {0x40000, 0x1000, 0x0}},        {2, {0x1000, 0x41000, 0x200000}},
    {3, {0x300000, 0x42000, 0xA00000}}, {4, {0x400000, 0x342000, 0x1200000}},
    {5, {0x100000, 0x742000, 0x7B00000}},
};
// File offsets run back to back: u-boot ends at 0x1000 + 0x40000 = 0x41000, where config starts.
// The kernel, program and slave images each begin at the flash offset where their partition in map
// 3 begins, so a case can break one rule by changing one descriptor.
const std::map<int, Desc> kGoodNor = {
    {0, {0x40000, 0x1000, 0x0}},           {2, {0x1000, 0x41000, 0xA0000}},
    {3, {0x300000, 0x42000, 0x270000}},    {4, {0x400000, 0x342000, 0x570000}},
    {5, {0x100000, 0x742000, 0x14E0000}},  {11, {0x20000, 0x842000, 0x16E0000}},
    {12, {0x300000, 0x862000, 0x1700000}}, {13, {0x600000, 0xB62000, 0x1A00000}},
};

struct PlanCase {
    const char *pszWhat;
    int iBoard;
    std::map<int, Desc> mapDesc;
    // The request mask. On board 3 a main kind brings its slave image along if the package carries
    // it: 0x001 plans uImage and slave uImage, while 0x100 plans slave u-boot alone.
    uint32_t ulKinds;
    std::vector<std::string> vecNames; // the images planned, in write order
    const char *pszRefusal;            // nullptr: every image passes
};

TEST(FlashPreflight, PlansAndRefusals)
{
    // Takes the map by value, so the shared good package stays unchanged. Calls can be nested to
    // alter two descriptors.
    auto with = [](std::map<int, Desc> map, int iIndex, Desc stDesc) {
        map[iIndex] = stDesc;
        return map;
    };
    // Limits are hit to the byte. The oversized kernel has 8388608 + 4096 = 8392704 bytes. The
    // image past the end starts at 268435456 - 4095 = 268431361, so its 4096 bytes end one byte
    // beyond the package. Flash ranges in the messages exclude their end: 0x270001 + 0x300000
    // gives 0x570001, one past the partition's 0x570000.
    const std::vector<PlanCase> vecCases = {
        {"full NAND update: kernel, program, web resources; the first-stage bit changes nothing", 0, kGoodNand,
         0x0E3, {"uImage", "program", "activex"}, nullptr},
        {"u-boot and config, config only erased however long", 0, with(kGoodNand, 2, {0x7FFFFFFF, 0, 0}), 0x00C,
         {"u-boot", "config"}, nullptr},
        {"a kernel one page over its partition", 0, with(kGoodNand, 3, {0x800000 + 4096, 0x1000, 0xA00000}), 0x0A3,
         {"uImage", "program", "activex"},
         "Refused: image uImage of 8392704 bytes does not fit partition kernel (/dev/mtd4) of 8388608 bytes"},
        {"a kernel exactly its partition's size fits", 0, with(kGoodNand, 3, {0x800000, 0x1000, 0xA00000}), 0x001,
         {"uImage"}, nullptr},
        {"an oversized image that the request does not write", 0, with(kGoodNand, 3, {0x900000, 0x1000, 0}),
         0x002, {"program"}, nullptr},
        {"an image past the package's end", 0, with(kGoodNand, 4, {0x1000, kPkgSize - 0xFFF, 0x1200000}), 0x002,
         {"program"},
         "Refused: image program for partition program reaches past the end of the package: 4096 bytes at offset "
         "268431361, package of 268435456 bytes"},
        {"an image the package does not carry is not planned", 0, with(kGoodNand, 5, {0, 0, 0}), 0x0A3,
         {"uImage", "program"}, nullptr},
        {"NOR board, the package's offsets its own", 3, kGoodNor, 0x0A3,
         {"uImage", "program", "activex", "slave uImage", "slave program"}, nullptr},
        {"NOR board, a package laid out for profile 0", 3, kGoodNand, 0x001, {"uImage"},
         "Refused: image uImage at flash 0xa00000-0xd00000 lies outside partition kernel at 0x270000-0x570000"},
        {"NOR board, flash offset 0 would overwrite the boot loader", 3, with(kGoodNor, 4, {0x1000, 0x342000, 0}),
         0x002, {"program", "slave program"},
         "Refused: image program at flash 0x0-0x1000 lies outside partition program at 0x570000-0x14c0000"},
        {"NOR board, one byte across the partition's end", 3, with(kGoodNor, 3, {0x300000, 0x42000, 0x270001}),
         0x001, {"uImage", "slave uImage"},
         "Refused: image uImage at flash 0x270001-0x570001 lies outside partition kernel at 0x270000-0x570000"},
        {"NOR board, a slave image out of place; its kind alone asks for it", 3,
         with(kGoodNor, 11, {0x20000, 0x842000, 0x1700000}), 0x100, {"slave u-boot"},
         "Refused: image slave u-boot at flash 0x1700000-0x1720000 lies outside partition uboot_slave at "
         "0x16e0000-0x1700000"},
        {"NOR config is only erased: its offset is not judged", 3, with(kGoodNor, 2, {0x1000, 0x41000, 0}), 0x008,
         {"config"}, nullptr},
        {"the first failure in write order is named", 3,
         with(with(kGoodNor, 3, {0x300000, 0x42000, 0}), 4, {0x2000000, 0x342000, 0x570000}), 0x0A3,
         {"uImage", "program", "activex", "slave uImage", "slave program"},
         "Refused: image uImage at flash 0x0-0x300000 lies outside partition kernel at 0x270000-0x570000"},
        {"map 0 has no slave partitions", 0, kGoodNor, 0x700, {}, nullptr},
    };
    for (const PlanCase &stCase : vecCases) {
        SCOPED_TRACE(stCase.pszWhat);
        UPDATE_PKG_TABLE_S stTable = Table(stCase.mapDesc);
        FLASH_PLAN_S stPlan;
        const int iRet =
            FLASH_PlanImages(&stTable, kPkgSize, Board(stCase.iBoard), stCase.ulKinds, FLASH_PartSizeFromMap, &stPlan);
        // Compared for refused packages too: planning goes on after the first failure, so program
        // and activex are still listed behind a kernel that does not fit.
        EXPECT_EQ(Names(stPlan), stCase.vecNames);
        if (stCase.pszRefusal == nullptr) {
            EXPECT_EQ(iRet, 0);
            EXPECT_EQ(stPlan.strRefusal, "");
        } else {
            EXPECT_EQ(iRet, -1);
            EXPECT_EQ(stPlan.strRefusal, stCase.pszRefusal);
        }
    }
}

TEST(FlashPreflight, RowsCarryWhatTheInstallWrites)
{
    UPDATE_PKG_TABLE_S stTable = Table(kGoodNor);
    FLASH_PLAN_S stPlan;
    ASSERT_EQ(FLASH_PlanImages(&stTable, kPkgSize, Board(3), 0x004, FLASH_PartSizeFromMap, &stPlan), 0);
    // Kind 0x004 plans u-boot first and its slave second, hence index 1 below.
    ASSERT_EQ(stPlan.vecImages.size(), 2u);
    const FLASH_PLAN_IMAGE_S &stSlave = stPlan.vecImages[1];
    EXPECT_STREQ(stSlave.pszName, "slave u-boot");
    EXPECT_EQ(stSlave.iImagePos, FLASH_IMAGE_SLAVE_UBOOT);
    EXPECT_EQ(stSlave.iPartRecord, FLASH_PART_SLAVE_UBOOT);
    EXPECT_EQ(stSlave.strPartName, "uboot_slave");
    EXPECT_STREQ(stSlave.pszDevice, "/dev/mtd9");
    EXPECT_EQ(stSlave.ulFileLength, 0x20000u);
    EXPECT_EQ(stSlave.ulFileOffset, 0x842000u);
    EXPECT_EQ(stSlave.ulFlashOffset, 0x16E0000u);
    EXPECT_EQ(stSlave.ulPartOffset, 0x16E0000u);
    // The map's own size, kept apart from ullPartSize, which comes from the callback. They agree
    // here because the callback reads the map.
    EXPECT_EQ(stSlave.ulPartMapSize, 0x20000u);
    EXPECT_TRUE(stSlave.bSizeKnown);
    EXPECT_EQ(stSlave.ullPartSize, 0x20000u);
    // The image fills its partition exactly, 0x16E0000 + 0x20000 = 0x1700000, so fit and range
    // both hold at their upper edge.
    EXPECT_TRUE(stSlave.bInPackage && stSlave.bFits && stSlave.bRangeJudged && stSlave.bInRange);
    EXPECT_FALSE(stSlave.bEraseOnly);
    // NAND boards write each partition from its start: no range is judged.
    stTable = Table(kGoodNand);
    // The plan object is used again: one image afterwards, not three, shows that a call replaces
    // the old content.
    ASSERT_EQ(FLASH_PlanImages(&stTable, kPkgSize, Board(0), 0x001, FLASH_PartSizeFromMap, &stPlan), 0);
    ASSERT_EQ(stPlan.vecImages.size(), 1u);
    EXPECT_FALSE(stPlan.vecImages[0].bRangeJudged);
}

TEST(FlashPreflight, SizeUnknownIsNotJudgedAndBadArgumentsRefuse)
{
    UPDATE_PKG_TABLE_S stTable = Table({{3, {0x7FFFFFFF, 0x1000, 0xA00000}}});
    FLASH_PLAN_S stPlan;
    // The image ends at 0x1000 + 0x7FFFFFFF = 0x80000FFF, inside a package of 0x90000000 bytes, so
    // only the partition size could refuse it, and that is unknown here.
    EXPECT_EQ(FLASH_PlanImages(&stTable, 0x90000000ull, Board(0), 0x001, NoSize, &stPlan), 0);
    ASSERT_EQ(stPlan.vecImages.size(), 1u);
    EXPECT_FALSE(stPlan.vecImages[0].bSizeKnown);
    // The same image is judged on a map that tells the size.
    EXPECT_EQ(FLASH_PlanImages(&stTable, 0x90000000ull, Board(0), 0x001, FLASH_PartSizeFromMap, &stPlan), -1);
    // Each pointer argument is null in turn and gives -1. With a plan to write to, a refusal text
    // is set as well, as the next line checks for the missing table.
    EXPECT_EQ(FLASH_PlanImages(nullptr, 0, Board(0), 0x001, FLASH_PartSizeFromMap, &stPlan), -1);
    EXPECT_NE(stPlan.strRefusal, "");
    EXPECT_EQ(FLASH_PlanImages(&stTable, 0, nullptr, 0x001, FLASH_PartSizeFromMap, &stPlan), -1);
    EXPECT_EQ(FLASH_PlanImages(&stTable, 0, Board(0), 0x001, nullptr, &stPlan), -1);
    EXPECT_EQ(FLASH_PlanImages(&stTable, 0, Board(0), 0x001, FLASH_PartSizeFromMap, nullptr), -1);
}

TEST(FlashPreflight, RangeInPartEdges)
{
    // Covers 0x270000 up to but not including 0x570000.
    const FLASH_PART_S stPart = {"kernel", 0x270000, 0x300000, 0x10000, 1};
    // The rows sit on both edges: the full partition passes and one byte more fails, the last byte
    // 0x56FFFF passes and 0x570000 fails. In the last row offset plus length does not fit 32 bits,
    // and the answer must still be false.
    struct {
        uint32_t ulOffset, ulLength;
        bool bIn;
    } const aRows[] = {
        {0x270000, 0x300000, true}, {0x270000, 0x300001, false}, {0x26FFFF, 1, false},
        {0x56FFFF, 1, true},        {0x570000, 1, false},        {0xFFFFFFFF, 0xFFFFFFFF, false},
    };
    for (const auto &stRow : aRows) {
        EXPECT_EQ(FLASH_RangeInPart(stPart, stRow.ulOffset, stRow.ulLength), stRow.bIn) << std::hex << stRow.ulOffset;
    }
    // An empty record has size 0 and so holds no byte, not even the one at its own offset 0.
    const FLASH_PART_S stNone = {};
    EXPECT_FALSE(FLASH_RangeInPart(stNone, 0, 1));
}

} // namespace

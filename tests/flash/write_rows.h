// Rows of the flash write driver that hold wherever it runs: the unit suite runs
// them against scripted device tools, the end-to-end suite on emulated
// recorders with the real applets and nandwrite. An image of kRowImageLength
// bytes sits at kRowImageOffset of the package. Expected lines are written out;
// %R stands for the device root.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ft {

constexpr uint32_t kRowImageOffset = 0x1000;
constexpr uint32_t kRowImageLength = 300001; // not a whole number of pages

struct WRITE_ROW_S {
    const char *pszWhat;
    int iProfile;
    const char *pszDevice;
    uint32_t ulFlashType;          // 1 NOR, 2 NAND
    uint32_t ulFlashOffset;
    std::vector<const char *> vLog; // in this order in the update log
    const char *pszLandsOn;         // where the image lands, nullptr: only erased
    uint32_t ulLandsAt;
};

inline const std::vector<WRITE_ROW_S> &WriteRows()
{
    static const std::vector<WRITE_ROW_S> s_v = {
        {"NAND kernel, page mode", 0, "/dev/mtd4", 2, 0xA00000,
         {"Begin write flash, mtd:%R/dev/mtd4", "%R/tmp/busybox flash_eraseall %R/dev/mtd4",
          "%R/usr/sbin/nandwrite -p %R/dev/mtd4 -g 4096 -l 300001 -m %R/tmp/Program.bin", "Write flash over."},
         "/dev/mtd4", 0},
        {"NAND program, out-of-band mode", 0, "/dev/mtd5", 2, 0,
         {"Begin write flash, mtd:%R/dev/mtd5", "%R/tmp/busybox flash_eraseall %R/dev/mtd5",
          "%R/usr/sbin/nandwrite -o %R/dev/mtd5 -g 4096 -l 300001 -m %R/tmp/Program.bin", "Write flash over."},
         "/dev/mtd5", 0},
        {"NAND web resources, out-of-band mode", 0, "/dev/mtd6", 2, 0,
         {"Begin write flash, mtd:%R/dev/mtd6", "%R/tmp/busybox flash_eraseall %R/dev/mtd6",
          "%R/usr/sbin/nandwrite -o %R/dev/mtd6 -g 4096 -l 300001 -m %R/tmp/Program.bin", "Write flash over."},
         "/dev/mtd6", 0},
        {"NAND configuration, erased only", 0, "/dev/mtd3", 2, 0,
         {"Begin write flash, mtd:%R/dev/mtd3", "%R/tmp/busybox flash_eraseall %R/dev/mtd3", "Write flash over."},
         nullptr, 0},
        {"NOR kernel, into the whole chip", 3, "/dev/mtd4", 1, 0x270000,
         {"Begin write flash, mtd:%R/dev/mtd4",
          "%R/tmp/busybox flashcp -g 4096 -l 300001 -o 2555904 %R/tmp/Program.bin %R/dev/mtd0", "Write flash over."},
         "/dev/mtd0", 0x270000},
        {"NOR configuration, erased only", 3, "/dev/mtd3", 1, 0xA0000,
         {"Begin write flash, mtd:%R/dev/mtd3", "%R/tmp/busybox flash_eraseall %R/dev/mtd3", "Write flash over."},
         nullptr, 0},
    };
    return s_v;
}

inline std::string RowRooted(std::string str, const std::string &strRoot)
{
    for (size_t u = str.find("%R"); u != std::string::npos; u = str.find("%R", u + strRoot.size())) {
        str.replace(u, 2, strRoot);
    }
    return str;
}

// The row's lines appear in the log in order, and no other tool ran.
inline void ExpectWriteRowLog(const WRITE_ROW_S &row, const std::string &strLog, const std::string &strRoot)
{
    size_t uAt = 0;
    for (const char *pszLine : row.vLog) {
        const std::string strLine = RowRooted(pszLine, strRoot);
        size_t uFound = strLog.find(strLine, uAt);
        EXPECT_NE(uFound, std::string::npos) << strLine << "\nin:\n" << strLog;
        if (uFound != std::string::npos) {
            uAt = uFound + strLine.size();
        }
    }
    size_t uTools = 0;
    for (const char *pszTool : {"nandwrite -", " flashcp -", " flash_eraseall "}) {
        for (size_t u = strLog.find(pszTool); u != std::string::npos; u = strLog.find(pszTool, u + 1)) {
            uTools++;
        }
    }
    EXPECT_EQ(uTools, row.vLog.size() - 2) << strLog; // all but the first and the last line run a tool
}

} // namespace ft

// Rows of the flashcp applet that hold wherever it runs: the unit suite runs
// them against FLASHCP_Main on a scratch chip, the end-to-end suite through the
// update executable on an emulated recorder. Both on a NOR device with 64 KiB
// erase blocks. Expected texts are written out, not computed.
#pragma once

#include "tests/flash/flash_data.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace ft {

constexpr uint32_t kRowBlock = 0x10000;

// A copy of ulL bytes from file offset ulG to ulAtBlock blocks past the base of
// a four-block region that holds old content; ulErased blocks are erased.
struct FLASHCP_ROW_S {
    const char *pszWhat;
    uint32_t ulG;
    uint32_t ulL;
    uint32_t ulAtBlock;
    uint32_t ulErased;
    const char *pszOut;
};

inline const std::vector<FLASHCP_ROW_S> &FlashcpCopyRows()
{
    static const std::vector<FLASHCP_ROW_S> s_v = {
        {"part of two blocks", 0x123, 70000, 1, 2,
         "\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n"
         "\rWriting kb: 0/68 (0%) \rWriting kb: 8/68 (11%) \rWriting kb: 16/68 (23%) \rWriting kb: 24/68 (35%) "
         "\rWriting kb: 32/68 (47%) \rWriting kb: 40/68 (58%) \rWriting kb: 48/68 (70%) \rWriting kb: 56/68 (82%) "
         "\rWriting kb: 64/68 (94%) \n"
         "\rVerifying kb: 0/68 (0%) \rVerifying kb: 8/68 (11%) \rVerifying kb: 16/68 (23%) "
         "\rVerifying kb: 24/68 (35%) \rVerifying kb: 32/68 (47%) \rVerifying kb: 40/68 (58%) "
         "\rVerifying kb: 48/68 (70%) \rVerifying kb: 56/68 (82%) \rVerifying kb: 64/68 (94%) \n"},
        // Exactly one erase block in the middle: the next block keeps its content.
        {"exactly one block", 0, 0x10000, 1, 1,
         "\rErasing block: 1/1 (100%) \n"
         "\rWriting kb: 0/64 (0%) \rWriting kb: 8/64 (12%) \rWriting kb: 16/64 (25%) \rWriting kb: 24/64 (37%) "
         "\rWriting kb: 32/64 (50%) \rWriting kb: 40/64 (62%) \rWriting kb: 48/64 (75%) \rWriting kb: 56/64 (87%) \n"
         "\rVerifying kb: 0/64 (0%) \rVerifying kb: 8/64 (12%) \rVerifying kb: 16/64 (25%) "
         "\rVerifying kb: 24/64 (37%) \rVerifying kb: 32/64 (50%) \rVerifying kb: 40/64 (62%) "
         "\rVerifying kb: 48/64 (75%) \rVerifying kb: 56/64 (87%) \n"},
        {"one block and one byte", 0x10, 0x10001, 1, 2,
         "\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n"
         "\rWriting kb: 0/64 (0%) \rWriting kb: 8/64 (12%) \rWriting kb: 16/64 (25%) \rWriting kb: 24/64 (37%) "
         "\rWriting kb: 32/64 (50%) \rWriting kb: 40/64 (62%) \rWriting kb: 48/64 (75%) \rWriting kb: 56/64 (87%) "
         "\rWriting kb: 64/64 (100%) \n"
         "\rVerifying kb: 0/64 (0%) \rVerifying kb: 8/64 (12%) \rVerifying kb: 16/64 (25%) "
         "\rVerifying kb: 24/64 (37%) \rVerifying kb: 32/64 (50%) \rVerifying kb: 40/64 (62%) "
         "\rVerifying kb: 48/64 (75%) \rVerifying kb: 56/64 (87%) \rVerifying kb: 64/64 (100%) \n"},
        {"two whole blocks at the start", 0, 0x20000, 0, 2,
         "\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n"
         "\rWriting kb: 0/128 (0%) \rWriting kb: 8/128 (6%) \rWriting kb: 16/128 (12%) \rWriting kb: 24/128 (18%) "
         "\rWriting kb: 32/128 (25%) \rWriting kb: 40/128 (31%) \rWriting kb: 48/128 (37%) "
         "\rWriting kb: 56/128 (43%) \rWriting kb: 64/128 (50%) \rWriting kb: 72/128 (56%) "
         "\rWriting kb: 80/128 (62%) \rWriting kb: 88/128 (68%) \rWriting kb: 96/128 (75%) "
         "\rWriting kb: 104/128 (81%) \rWriting kb: 112/128 (87%) \rWriting kb: 120/128 (93%) \n"
         "\rVerifying kb: 0/128 (0%) \rVerifying kb: 8/128 (6%) \rVerifying kb: 16/128 (12%) "
         "\rVerifying kb: 24/128 (18%) \rVerifying kb: 32/128 (25%) \rVerifying kb: 40/128 (31%) "
         "\rVerifying kb: 48/128 (37%) \rVerifying kb: 56/128 (43%) \rVerifying kb: 64/128 (50%) "
         "\rVerifying kb: 72/128 (56%) \rVerifying kb: 80/128 (62%) \rVerifying kb: 88/128 (68%) "
         "\rVerifying kb: 96/128 (75%) \rVerifying kb: 104/128 (81%) \rVerifying kb: 112/128 (87%) "
         "\rVerifying kb: 120/128 (93%) \n"},
    };
    return s_v;
}

// Where the rows run.
struct FLASHCP_TARGET_S {
    std::function<ts::RunResult(const std::vector<std::string> &)> fnFlashcp; // applet words after "flashcp"
    std::function<std::string(uint64_t, size_t)> fnRead;                      // bytes of the device
    std::string strDevice;                                                     // the device word
    std::string strFile;                                                       // the image file
    std::string strFileData;                                                   // its content
    std::string strOldFile;                                                    // four blocks of old content
    uint64_t ullBase;                                                          // a four-block region of the device
};

// Offset of the first difference, or -1 when equal (lengths included).
inline long long RowFirstDiff(const std::string &strA, const std::string &strB)
{
    size_t u = 0;
    while (u < strA.size() && u < strB.size() && strA[u] == strB[u]) {
        u++;
    }
    return (u == strA.size() && u == strB.size()) ? -1 : static_cast<long long>(u);
}

inline std::string RowHex(uint64_t ull)
{
    char sz[24];
    snprintf(sz, sizeof(sz), "0x%llx", static_cast<unsigned long long>(ull));
    return sz;
}

// Lays old content over the region with the applet, then runs each row: what
// lands where, what stays, and the progress lines.
inline void RunFlashcpCopyRows(const FLASHCP_TARGET_S &t)
{
    const std::string strOld = ts::ReadFile(t.strOldFile);
    ASSERT_EQ(strOld.size(), 4u * kRowBlock);
    for (const FLASHCP_ROW_S &row : FlashcpCopyRows()) {
        SCOPED_TRACE(row.pszWhat);
        ts::RunResult r = t.fnFlashcp({"-o", RowHex(t.ullBase), t.strOldFile, t.strDevice});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(RowFirstDiff(t.fnRead(t.ullBase, strOld.size()), strOld), -1);

        const uint64_t ullAt = t.ullBase + static_cast<uint64_t>(row.ulAtBlock) * kRowBlock;
        r = t.fnFlashcp({"-g", std::to_string(row.ulG), "-l", std::to_string(row.ulL), "-o", RowHex(ullAt), t.strFile,
                         t.strDevice});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, row.pszOut);

        const std::string strFlash = t.fnRead(t.ullBase, strOld.size());
        ASSERT_EQ(strFlash.size(), strOld.size());
        const size_t uAt = static_cast<size_t>(row.ulAtBlock) * kRowBlock;
        const size_t uErasedEnd = uAt + static_cast<size_t>(row.ulErased) * kRowBlock;
        EXPECT_EQ(RowFirstDiff(strFlash.substr(0, uAt), strOld.substr(0, uAt)), -1) << "before the copy";
        EXPECT_EQ(RowFirstDiff(strFlash.substr(uAt, row.ulL), t.strFileData.substr(row.ulG, row.ulL)), -1) << "the copy";
        EXPECT_EQ(RowFirstDiff(strFlash.substr(uAt + row.ulL, uErasedEnd - uAt - row.ulL),
                            std::string(uErasedEnd - uAt - row.ulL, '\xff')),
                  -1)
            << "erased rest of the last block";
        EXPECT_EQ(RowFirstDiff(strFlash.substr(uErasedEnd), strOld.substr(uErasedEnd)), -1) << "blocks after the copy";
    }
}

// Failures whose words and messages name only the image file (%F), the device
// (%D), a plain file (%P) and a missing file (%N).
struct FLASHCP_FAIL_ROW_S {
    const char *pszWhat;
    std::vector<std::string> vArgs;
    const char *pszErr;
};

inline const std::vector<FLASHCP_FAIL_ROW_S> &FlashcpFailRows()
{
    static const std::vector<FLASHCP_FAIL_ROW_S> s_v = {
        {"regular file as device", {"%F", "%P"}, "update: %P is not a MTD flash device\n"},
        {"-v", {"-v", "%F", "%D"}, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
        {"-h", {"-h"}, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
        {"option without value", {"%F", "%D", "-l"}, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
        {"not a number", {"-l", "12abc", "%F", "%D"},
         "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
        {"negative number", {"-o", "-1", "%F", "%D"},
         "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
        {"beyond 32 bits", {"-g", "0x100000000", "%F", "%D"},
         "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
        {"missing file", {"%N", "%D"}, "update: can't open '%N' (error No such file or directory)\n"},
        {"no words", {}, "update: can't open '' (error No such file or directory)\n"},
        {"no device word", {"%F"}, "update: can't open '' (error No such file or directory)\n"},
        {"whole-file length from an offset", {"-g", "16", "%F", "%D"}, "update: short read\n"},
        {"unaligned flash offset", {"-l", "10", "-o", "0x100", "%F", "%D"},
         "update: erase error at 0x100 on %D (error Invalid argument)\n"},
    };
    return s_v;
}

inline std::string RowFill(std::string str, const std::string &strFile, const std::string &strDevice,
                           const std::string &strPlain, const std::string &strMissing)
{
    const std::pair<const char *, const std::string *> aFill[] = {
        {"%F", &strFile}, {"%D", &strDevice}, {"%P", &strPlain}, {"%N", &strMissing}};
    for (const auto &fill : aFill) {
        for (size_t u = str.find(fill.first); u != std::string::npos; u = str.find(fill.first, u + fill.second->size())) {
            str.replace(u, 2, *fill.second);
        }
    }
    return str;
}

// Each failure ends with status 1 and exactly its message.
inline void RunFlashcpFailRows(const FLASHCP_TARGET_S &t, const std::string &strPlain, const std::string &strMissing)
{
    for (const FLASHCP_FAIL_ROW_S &row : FlashcpFailRows()) {
        SCOPED_TRACE(row.pszWhat);
        std::vector<std::string> vArgs;
        for (const std::string &str : row.vArgs) {
            vArgs.push_back(RowFill(str, t.strFile, t.strDevice, strPlain, strMissing));
        }
        ts::RunResult r = t.fnFlashcp(vArgs);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, RowFill(row.pszErr, t.strFile, t.strDevice, strPlain, strMissing));
    }
}

} // namespace ft

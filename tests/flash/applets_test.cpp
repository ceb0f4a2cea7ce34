// The flashcp and flash_eraseall applets on an emulated chip: what lands in
// flash, the progress lines, and every way they fail.
#include "flash/applets.h"
#include "tests/flash/flash_test_helpers.h"
#include "tests/flash/flashcp_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs two command-line entry points against one emulated 4 MiB chip that is split into five
// device nodes, and checks the exit status, the exact text on stdout and stderr, and the bytes
// left in flash. The chip and a 200000-byte source image are built once for the suite, so flash
// contents, bad-block marks and injected faults outlive the test that made them. A test therefore
// programs the old content it compares against and takes back marks and faults on nodes that other
// tests use. Expected offsets and percentages follow from the node and block sizes.
constexpr uint32_t kNor = 1;      // NOR, 1 MiB, 64 KiB blocks
constexpr uint32_t kNand = 2;     // NAND, 4 blocks of 128 KiB
constexpr uint32_t kNandNoBb = 3; // NAND whose driver has no bad-block query
constexpr uint32_t kNorNoBb = 4;  // NOR, 4 blocks, no bad-block query
// The trailing half block makes the node 0x38000 bytes, not a multiple of its erase size, which is
// what the refused erase in EraseAllFailures depends on.
constexpr uint32_t kNorOdd = 5;   // NOR, 3.5 blocks
constexpr uint32_t kNorBlock = 0x10000;
constexpr uint32_t kNandBlock = 0x20000;

class FlashAppletTest : public testing::Test {
protected:
    // googletest calls this once, before any fixture object exists, so it can only fill static
    // members.
    static void SetUpTestSuite()
    {
        // The nodes lie back to back without overlap: each offset is the previous offset plus the
        // previous size, for example 0x100000 + 4 * 0x20000 = 0x180000. Resizing one means moving
        // those after it, or erasing one node would disturb its neighbour.
        ft::SetUpChip(0x400000, {
                                    ft::Node(kNor, 0, 0x100000, kNorBlock, false),
                                    ft::Node(kNand, 0x100000, 4 * kNandBlock, kNandBlock, true),
                                    ft::Node(kNandNoBb, 0x180000, 4 * kNandBlock, kNandBlock, true),
                                    ft::Node(kNorNoBb, 0x200000, 4 * kNorBlock, kNorBlock, false),
                                    ft::Node(kNorOdd, 0x240000, 3 * kNorBlock + kNorBlock / 2, kNorBlock, false),
                                });
        s_strFile = ft::Root() + "/image.bin";
        s_strData = ft::Pattern(200000, 7);
        ASSERT_TRUE(ts::WriteFile(s_strFile, s_strData));
    }
    static void TearDownTestSuite() { ft::TearDownChip(); }

    // The node number is also the mtd index, so Dev(kNand) ends in /dev/mtd2.
    static std::string Dev(uint32_t uIndex) { return ft::Root() + "/dev/mtd" + std::to_string(uIndex); }
    static ts::RunResult Flashcp(const std::vector<std::string> &vArgs)
    {
        std::vector<std::string> v = {"flashcp"};
        v.insert(v.end(), vArgs.begin(), vArgs.end());
        return ft::RunApplet(FLASHCP_Main, v);
    }
    static ts::RunResult EraseAll(const std::vector<std::string> &vArgs)
    {
        // The applet name fills argv[0], so an empty vArgs still gives a one-word command line;
        // the "missing word" case relies on that.
        std::vector<std::string> v = {"flash_eraseall"};
        v.insert(v.end(), vArgs.begin(), vArgs.end());
        return ft::RunApplet(FLASH_EraseAllMain, v);
    }

    static std::string s_strFile;
    static std::string s_strData;
};

std::string FlashAppletTest::s_strFile;
std::string FlashAppletTest::s_strData;

TEST_F(FlashAppletTest, FlashcpCopiesRangeIntoErasedBlocks)
{
    // Old content everywhere; the copy covers part of blocks 2 and 3 only.
    ft::ProgramNode(kNor, 0, std::string(0x100000, '\x5a'));
    // The copy runs from 131072 to 201072, so it fills block 2 and takes 4464 bytes of block 3,
    // which starts at 196608. Both blocks are erased, and the 61072 bytes behind the copy must
    // read 0xff.
    const uint32_t ulOff = 2 * kNorBlock;
    const uint32_t ulLen = 70000;
    // All three number forms: hexadecimal, decimal, octal (0400000 is 0x20000).
    ts::RunResult r = Flashcp({"-g", "0x1000", "-l", std::to_string(ulLen), "-o", "0400000", s_strFile, Dev(kNor)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string strFlash = ft::ReadNode(kNor, 0, 0x100000);
    EXPECT_EQ(ft::FirstDiff(strFlash.substr(0, ulOff), std::string(ulOff, '\x5a')), -1);
    EXPECT_EQ(ft::FirstDiff(strFlash.substr(ulOff, ulLen), s_strData.substr(0x1000, ulLen)), -1);
    EXPECT_EQ(ft::FirstDiff(strFlash.substr(ulOff + ulLen, 4 * kNorBlock - ulOff - ulLen),
                            std::string(4 * kNorBlock - ulOff - ulLen, '\xff')),
              -1);
    // The blocks on either side of the erased pair must keep the old 0x5a; a wrong start or block
    // count in the erase would show here or in the check below ulOff.
    EXPECT_EQ(ft::FirstDiff(strFlash.substr(4 * kNorBlock), std::string(0x100000 - 4 * kNorBlock, '\x5a')), -1);

    // Erase counts the blocks 1..2 of 2; write and verify show kb before each chunk.
    std::string strExpect = "\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n";
    for (const char *pszLabel : {"Writing kb", "Verifying kb"}) {
        // 70000 bytes make nine chunks of 8192, and 70000 / 1024 rounds down to 68. Since each
        // line is printed before its chunk, the last one reads 64/68 (94%) and 100% is never
        // shown.
        for (uint32_t ulDone = 0; ulDone < ulLen; ulDone += 8192) {
            strExpect += "\r" + std::string(pszLabel) + ": " + std::to_string(ulDone / 1024) + "/68 (" +
                         std::to_string(ulDone / 1024 * 100 / 68) + "%) ";
        }
        strExpect += "\n";
    }
    EXPECT_EQ(r.out, strExpect);
}

TEST_F(FlashAppletTest, FlashcpLengthZeroMeansWholeFileAndSmallCopiesEraseOneBlock)
{
    std::string strSmall = ft::Root() + "/small.bin";
    ASSERT_TRUE(ts::WriteFile(strSmall, ft::Pattern(20000, 3)));
    // With no -l given, the length comes from the file: 20000 bytes, shown as 19 kb, with lines at
    // 0, 8 and 16 kb.
    ts::RunResult r = Flashcp({"-o", "0x90000", strSmall, Dev(kNor)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::FirstDiff(ft::ReadNode(kNor, 0x90000, 20000), ft::Pattern(20000, 3)), -1);
    EXPECT_NE(r.out.find("\rErasing block: 1/1 (100%) \n"), std::string::npos);
    EXPECT_NE(r.out.find("\rWriting kb: 0/19 (0%) \rWriting kb: 8/19 (42%) \rWriting kb: 16/19 (84%) \n"),
              std::string::npos);
    // A newline has to end the erase progress before the first write line starts.
    EXPECT_EQ(r.out.find("(100%) \rWriting"), std::string::npos);

    // Even a single byte costs one whole erase block, so the count is rounded up.
    r = Flashcp({"-g", "0", "-l", "1", "-o", "0xa0000", strSmall, Dev(kNor)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Erasing block: 1/1"), std::string::npos);
}

// Failures of this suite's own devices; the rest are shared rows (FlashcpSharedRows).
TEST_F(FlashAppletTest, FlashcpFailures)
{
    // A message naming a long path keeps all of it and its error text.
    std::string strLong = ft::Root() + "/" + std::string(300, 'd') + "/" + std::string(1200, 'f');
    struct Case {
        const char *pszWhat;
        std::vector<std::string> vArgs;
        std::string strErr;
    } const astCases[] = {
        {"long missing path", {strLong, Dev(kNor)}, "update: can't open '" + strLong + "' (error File name too long)\n"},
        {"range past the device end", {"-l", "10", "-o", "0x100000", s_strFile, Dev(kNor)},
         "update: erase error at 0x100000 on " + Dev(kNor) + " (error Invalid argument)\n"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        ts::RunResult r = Flashcp(c.vArgs);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.strErr);
    }
}

TEST_F(FlashAppletTest, FlashcpReportsInjectedWriteAndVerifyFaults)
{
    // The second chunk's write fails: the offset is that of the chunk.
    EMU_FAULT_S stFail;
    // Writes are counted from 1 and go out in 8192-byte chunks, so the second one starts at
    // 0x2000.
    stFail.uFailWriteAt = 2;
    ft::SetFault(kNor, stFail);
    ts::RunResult r = Flashcp({"-l", "30000", s_strFile, Dev(kNor)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: write error at 0x2000 on " + Dev(kNor) +
                         ", write returned -1 (error Input/output error)\n");

    // A write that reports success but stores one bit wrong is caught by the read-back.
    EMU_FAULT_S stFlip;
    stFlip.uFlipWrites = 1;
    ft::SetFault(kNor, stFlip);
    r = Flashcp({"-l", "30000", s_strFile, Dev(kNor)});
    // Cleared before the checks, because other tests write to the same node.
    ft::ClearFault(kNor);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: verification mismatch at 0x0\n");
    EXPECT_NE(r.out.find("\rVerifying kb: 0/29 (0%) "), std::string::npos);
}

TEST_F(FlashAppletTest, EraseAllSkipsBadBlockAndLeavesItAlone)
{
    std::string strOld = ft::Pattern(4 * kNandBlock, 11);
    ft::ProgramNode(kNand, 0, strOld);
    // Block 2 starts at 0x40000. Its skip message stands where the 50% line would be, and the next
    // line goes on at 60000 with 75%, so a skipped block still counts as progress.
    ASSERT_EQ(EMU_FlashSetBad(ft::Root(), kNand, 2, true), 0);
    ts::RunResult r = EraseAll({Dev(kNand)});
    // The mark is removed before the first ASSERT on the result; a failure there would leave the
    // test early and hand a bad block to later tests.
    ASSERT_EQ(EMU_FlashSetBad(ft::Root(), kNand, 2, false), 0);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "\rErasing 128 Kibyte @ 0 -  0% complete."
                     "\rErasing 128 Kibyte @ 20000 - 25% complete."
                     "update: \nSkipping bad block at 0x00040000\n"
                     "\rErasing 128 Kibyte @ 60000 - 75% complete."
                     "\rErasing 128 Kibyte @ 80000 - 100% complete.\n");
    std::string strFlash = ft::ReadNode(kNand, 0, 4 * kNandBlock);
    EXPECT_EQ(ft::FirstDiff(strFlash.substr(0, 2 * kNandBlock), std::string(2 * kNandBlock, '\xff')), -1);
    EXPECT_EQ(ft::FirstDiff(strFlash.substr(2 * kNandBlock, kNandBlock), strOld.substr(2 * kNandBlock, kNandBlock)), -1);
    EXPECT_EQ(ft::FirstDiff(strFlash.substr(3 * kNandBlock), std::string(kNandBlock, '\xff')), -1);
}

TEST_F(FlashAppletTest, EraseAllWithoutBadBlockQuery)
{
    EMU_FAULT_S stNoBb;
    stNoBb.bBadBlockUnsupported = true;

    // NAND: refused before anything is erased.
    std::string strOld = ft::Pattern(4 * kNandBlock, 5);
    // A pattern rather than 0xff, so that even one erased block would show up in the comparison.
    ft::ProgramNode(kNandNoBb, 0, strOld);
    ft::SetFault(kNandNoBb, stNoBb);
    ts::RunResult r = EraseAll({Dev(kNandNoBb)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: bad block check not available\n");
    EXPECT_EQ(ft::FirstDiff(ft::ReadNode(kNandNoBb, 0, 4 * kNandBlock), strOld), -1);

    // NOR: the query is dropped after the first block and the whole device is erased.
    ft::ProgramNode(kNorNoBb, 0, std::string(4 * kNorBlock, '\0'));
    // This fault and the one on kNandNoBb stay set, as no other test uses these two nodes.
    ft::SetFault(kNorNoBb, stNoBb);
    r = EraseAll({Dev(kNorNoBb)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ft::FirstDiff(ft::ReadNode(kNorNoBb, 0, 4 * kNorBlock), std::string(4 * kNorBlock, '\xff')), -1);
    EXPECT_EQ(r.out, "\rErasing 64 Kibyte @ 0 -  0% complete.\rErasing 64 Kibyte @ 10000 - 25% complete."
                     "\rErasing 64 Kibyte @ 20000 - 50% complete.\rErasing 64 Kibyte @ 30000 - 75% complete."
                     "\rErasing 64 Kibyte @ 40000 - 100% complete.\n");
}

TEST_F(FlashAppletTest, EraseAllFailures)
{
    std::string strRegular = ft::Root() + "/plain.dev";
    ASSERT_TRUE(ts::WriteFile(strRegular, "x"));
    EMU_FAULT_S stFail;
    stFail.uFailErases = 1;
    struct Case {
        const char *pszWhat;
        std::vector<std::string> vArgs;
        std::string strErr;
        // Names the node that gets the erase fault for this row alone; it is cleared right after
        // the run, before the expectations.
        uint32_t uFaultNode; // 0: none
    } const astCases[] = {
        {"regular file", {strRegular}, "update: " + strRegular + ": not a char device\n", 0},
        {"missing word", {}, "update: can't open '' (error No such file or directory)\n", 0},
        {"partial last block refused", {Dev(kNorOdd)}, "update: ioctl 0x40084d02 failed (error Invalid argument)\n", 0},
        {"erase fault", {Dev(kNand)}, "update: ioctl 0x40084d02 failed (error Input/output error)\n", kNand},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        if (c.uFaultNode != 0) {
            ft::SetFault(c.uFaultNode, stFail);
        }
        ts::RunResult r = EraseAll(c.vArgs);
        if (c.uFaultNode != 0) {
            ft::ClearFault(c.uFaultNode);
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.strErr);
    }
}

// The rows shared with the end-to-end suite, against the applet's entry.
TEST_F(FlashAppletTest, FlashcpSharedRows)
{
    ft::FLASHCP_TARGET_S t;
    // The shared rows know nothing of this fixture: they run the applet and read flash back
    // through these two callbacks, with offsets relative to the start of kNor.
    t.fnFlashcp = [](const std::vector<std::string> &vArgs) { return Flashcp(vArgs); };
    t.fnRead = [](uint64_t ullOff, size_t uLen) { return ft::ReadNode(kNor, ullOff, uLen); };
    t.strDevice = Dev(kNor);
    t.strFile = s_strFile;
    t.strFileData = s_strData;
    t.strOldFile = ft::Root() + "/old.bin";
    ASSERT_TRUE(ts::WriteFile(t.strOldFile, ft::Pattern(4 * kNorBlock, 99)));
    // The rows work from 0x80000, the middle of the 16-block node, which leaves eight blocks on
    // each side of the base.
    t.ullBase = 8 * kNorBlock;
    ft::RunFlashcpCopyRows(t);

    const std::string strPlain = ft::Root() + "/plain.dev";
    // Written afresh because EraseAllFailures uses the same path with one byte of content; neither
    // test depends on the other having run.
    ASSERT_TRUE(ts::WriteFile(strPlain, std::string(4096, '\0')));
    ft::RunFlashcpFailRows(t, strPlain, ft::Root() + "/none");
}

} // namespace

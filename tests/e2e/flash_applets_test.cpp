// The flashcp and flash_eraseall applets of the update executable on emulated
// recorders: NOR copies on board 3, NAND erases with bad blocks on board 0.
#include "tests/flash/flash_data.h"
#include "tests/support/emu_device.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

ts::EmuOptions Profile(int iProfile)
{
    ts::EmuOptions st;
    st.profile = iProfile;
    return st;
}

std::string Hex(uint64_t ull)
{
    char sz[24];
    snprintf(sz, sizeof(sz), "0x%llx", static_cast<unsigned long long>(ull));
    return sz;
}

TEST(FlashcpE2e, CopiesRangeOnNorThroughEachAppletProgram)
{
    ts::EmuDevice dev(Profile(3));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    // The first stage's copy of the tool, as the install sequence lays it out.
    ASSERT_TRUE(dev.writeFile("/tmp/busybox", dev.readFile("/bin/busybox")));
    ASSERT_EQ(chmod(dev.path("/tmp/busybox").c_str(), 0755), 0);

    const std::string strFile = dev.path("/tmp/image.bin");
    const std::string strData = ft::Pattern(100000, 9);
    ASSERT_TRUE(dev.writeFile("/tmp/image.bin", strData));
    ASSERT_TRUE(dev.writeFile("/tmp/zero.bin", std::string(0x40000, '\0')));
    const std::string strChip = dev.path("/dev/mtd0");
    const uint32_t ulBlock = 0x10000;
    const uint32_t ulG = 0x123;
    const uint32_t ulL = 70000;

    const std::vector<std::string> vPrograms = {ts::BinPath("update"), dev.path("/bin/busybox"),
                                                dev.path("/tmp/busybox")};
    uint64_t ullBase = 0x400000;
    for (const std::string &strProgram : vPrograms) {
        SCOPED_TRACE(strProgram);
        // Old content over four blocks; the copy covers part of the middle two.
        ts::RunResult r = dev.run({strProgram, "flashcp", "-o", Hex(ullBase), dev.path("/tmp/zero.bin"), strChip});
        ASSERT_EQ(r.status, 0) << r.err;
        const uint64_t ullO = ullBase + ulBlock;
        r = dev.run({strProgram, "flashcp", "-g", std::to_string(ulG), "-l", std::to_string(ulL), "-o", Hex(ullO),
                     strFile, strChip});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find("\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n\rWriting kb: 0/68 (0%) "), 0u);
        EXPECT_NE(r.out.find("\rWriting kb: 64/68 (94%) \n\rVerifying kb: 0/68 (0%) "), std::string::npos);
        const std::string strEnd = "\rVerifying kb: 64/68 (94%) \n";
        EXPECT_TRUE(r.out.size() > strEnd.size() && r.out.compare(r.out.size() - strEnd.size(), strEnd.size(), strEnd) == 0);

        std::string strFlash = dev.dump("/dev/mtd0", ullBase, 4 * ulBlock);
        ASSERT_EQ(strFlash.size(), 4u * ulBlock);
        EXPECT_TRUE(strFlash.substr(0, ulBlock) == std::string(ulBlock, '\0'));
        EXPECT_TRUE(strFlash.substr(ulBlock, ulL) == strData.substr(ulG, ulL));
        EXPECT_TRUE(strFlash.substr(ulBlock + ulL, 2 * ulBlock - ulL) == std::string(2 * ulBlock - ulL, '\xff'));
        EXPECT_TRUE(strFlash.substr(3 * ulBlock) == std::string(ulBlock, '\0'));
        ullBase += 0x100000;
    }
}

TEST(FlashcpE2e, FailuresEndWithMessageAndStatusOne)
{
    ts::EmuDevice dev(Profile(3));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const std::string strFile = dev.path("/tmp/image.bin");
    ASSERT_TRUE(dev.writeFile("/tmp/image.bin", ft::Pattern(30000, 4)));
    const std::string strChip = dev.path("/dev/mtd0");
    const std::string strPlain = dev.path("/tmp/plain");
    ASSERT_TRUE(dev.writeFile("/tmp/plain", std::string(100, 'x')));

    // Injected: a write that reports success but stores one bit wrong.
    ASSERT_TRUE(dev.fault("/dev/mtd0", {"--flip-writes", "1"}));
    ts::RunResult r = dev.update({"flashcp", "-o", "0x500000", strFile, strChip});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: verification mismatch at 0x0\n");

    struct Case {
        const char *pszWhat;
        std::vector<std::string> vArgs;
        std::string strErr;
    } const astCases[] = {
        {"regular file", {"flashcp", strFile, strPlain}, "update: " + strPlain + " is not a MTD flash device\n"},
        {"-v", {"flashcp", "-v", strFile, strChip}, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
        {"missing file", {"flashcp", dev.path("/tmp/none.bin"), strChip},
         "update: can't open '" + dev.path("/tmp/none.bin") + "' (error No such file or directory)\n"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        r = dev.update(c.vArgs);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.strErr);
    }
}

TEST(EraseAllE2e, NandSkipsBadBlockAndLeavesItsContent)
{
    ts::EmuDevice dev(Profile(0));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const uint32_t ulBlock = 0x20000;
    const uint32_t ulSize = 0x800000; // the kernel partition of board 0
    const std::string strDev = dev.path("/dev/mtd4");
    const std::string strOld = ft::Pattern(3 * ulBlock, 21);
    ASSERT_TRUE(dev.writeFile("/tmp/old.bin", strOld));
    ts::RunResult r = dev.run({dev.path("/usr/sbin/nandwrite"), "-p", strDev, "-g", "0", "-l", std::to_string(strOld.size()),
                               "-m", dev.path("/tmp/old.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(dev.markBad("/dev/mtd4", 2));

    r = dev.update({"flash_eraseall", strDev});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string strExpect;
    char sz[128];
    for (uint32_t ulStart = 0; ulStart < ulSize; ulStart += ulBlock) {
        if (ulStart == 2 * ulBlock) {
            strExpect += "update: \nSkipping bad block at 0x00040000\n";
            continue;
        }
        snprintf(sz, sizeof(sz), "\rErasing 128 Kibyte @ %x - %2u%% complete.", ulStart,
                 static_cast<unsigned>(static_cast<uint64_t>(ulStart) * 100 / ulSize));
        strExpect += sz;
    }
    strExpect += "\rErasing 128 Kibyte @ 800000 - 100% complete.\n";
    EXPECT_EQ(r.out, strExpect);

    std::string strFlash = dev.dump("/dev/mtd4", 0, 4 * ulBlock);
    ASSERT_EQ(strFlash.size(), 4u * ulBlock);
    EXPECT_TRUE(strFlash.substr(0, 2 * ulBlock) == std::string(2 * ulBlock, '\xff'));
    EXPECT_TRUE(strFlash.substr(2 * ulBlock, ulBlock) == strOld.substr(2 * ulBlock));
    EXPECT_TRUE(strFlash.substr(3 * ulBlock) == std::string(ulBlock, '\xff'));
}

TEST(EraseAllE2e, NandWithoutBadBlockQueryErasesNothing)
{
    ts::EmuDevice dev(Profile(0));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const std::string strDev = dev.path("/dev/mtd4");
    const std::string strOld = ft::Pattern(0x20000, 5);
    ASSERT_TRUE(dev.writeFile("/tmp/old.bin", strOld));
    ts::RunResult r = dev.run({dev.path("/usr/sbin/nandwrite"), "-p", strDev, "-g", "0", "-l", "131072", "-m",
                               dev.path("/tmp/old.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(dev.fault("/dev/mtd4", {"--badblock-unsupported"}));

    r = dev.update({"flash_eraseall", strDev});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: bad block check not available\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(dev.dump("/dev/mtd4", 0, 0x20000) == strOld);
}

} // namespace

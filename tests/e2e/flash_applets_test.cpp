// The flashcp and flash_eraseall applets of the update executable on emulated
// recorders: NOR copies on board 3, NAND erases with bad blocks on board 0.
#include "tests/flash/flash_data.h"
#include "tests/flash/flashcp_rows.h"
#include "tests/support/emu_device.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs flash copy and erase commands against an emulated recorder and checks exit status, exact
// console text and the bytes left in flash. Each test builds its own device from a numbered
// profile, so no flash content carries over from one test to another. The usual path is to put
// files on the device, bring the chip to a known state, inject a fault if the test needs one, run
// the applet, then dump the chip. Setup steps use ASSERT, because later checks mean nothing if the
// starting state is wrong.
ts::EmuOptions Profile(int iProfile)
{
    ts::EmuOptions st;
    st.profile = iProfile;
    return st;
}

std::string Hex(uint64_t ull)
{
    // The longest result is "0x", 16 digits and the terminator, 19 bytes, so 24 is enough for
    // every 64-bit value.
    char sz[24];
    snprintf(sz, sizeof(sz), "0x%llx", static_cast<unsigned long long>(ull));
    return sz;
}

// Runs the same copy through three executables, each picking the applet by its first argument.
// Each program gets its own region (0x400000, 0x500000, 0x600000), so one that wrote nothing could
// not pass on the bytes of the one before it.
TEST(FlashcpE2e, CopiesRangeOnNorThroughEachAppletProgram)
{
    ts::EmuDevice dev(Profile(3));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    // The first stage's copy of the tool, as the install sequence lays it out.
    ASSERT_TRUE(dev.writeFile("/tmp/busybox", dev.readFile("/bin/busybox")));
    // The copy is executed directly below, so it needs its execute bit whatever mode writeFile
    // gave it.
    ASSERT_EQ(chmod(dev.path("/tmp/busybox").c_str(), 0755), 0);

    // writeFile and dump take names as the device sees them, while command arguments and system
    // calls need the real path that dev.path() returns.
    const std::string strFile = dev.path("/tmp/image.bin");
    const std::string strData = ft::Pattern(100000, 9);
    ASSERT_TRUE(dev.writeFile("/tmp/image.bin", strData));
    // Zeros rather than 0xff, because erased flash reads 0xff: a block still zero was left alone,
    // and one reading 0xff was erased.
    ASSERT_TRUE(dev.writeFile("/tmp/zero.bin", std::string(0x40000, '\0')));
    const std::string strChip = dev.path("/dev/mtd0");
    const uint32_t ulBlock = 0x10000;
    // An odd source offset and a length that is no multiple of the block size. The range ends at
    // 291 + 70000 = 70291, inside the 100000-byte file.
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
        // One block above the base, so that a zeroed guard block lies on either side of the copy.
        // 70000 bytes need two blocks: 65536 in the first and 4464 in the second.
        const uint64_t ullO = ullBase + ulBlock;
        r = dev.run({strProgram, "flashcp", "-g", std::to_string(ulG), "-l", std::to_string(ulL), "-o", Hex(ullO),
                     strFile, strChip});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Position 0 means that nothing is printed before the erase lines. The total is 70000 /
        // 1024 = 68 KiB, rounded down.
        EXPECT_EQ(r.out.find("\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n\rWriting kb: 0/68 (0%) "), 0u);
        EXPECT_NE(r.out.find("\rWriting kb: 64/68 (94%) \n\rVerifying kb: 0/68 (0%) "), std::string::npos);
        // The last line stops at 64/68 because progress shows what was done before each piece: 0
        // KiB before the first, 64 before the remaining 4464 bytes. 64 * 100 / 68 gives 94.
        const std::string strEnd = "\rVerifying kb: 64/68 (94%) \n";
        // The size test comes first because a shorter output would make the subtraction wrap
        // round, and compare() would then throw instead of failing the check.
        EXPECT_TRUE(r.out.size() > strEnd.size() && r.out.compare(r.out.size() - strEnd.size(), strEnd.size(), strEnd) == 0);

        std::string strFlash = dev.dump("/dev/mtd0", ullBase, 4 * ulBlock);
        // Must hold before the slices below, since substr() throws when its start lies past the
        // end.
        ASSERT_EQ(strFlash.size(), 4u * ulBlock);
        // The four slices are the guard block, the copied range, the erased rest and the second
        // guard. The rest is 2 * 65536 - 70000 = 61072 bytes of 0xff. Comparing inside EXPECT_TRUE
        // keeps a failure from printing whole blocks of binary data.
        EXPECT_TRUE(strFlash.substr(0, ulBlock) == std::string(ulBlock, '\0'));
        EXPECT_TRUE(strFlash.substr(ulBlock, ulL) == strData.substr(ulG, ulL));
        EXPECT_TRUE(strFlash.substr(ulBlock + ulL, 2 * ulBlock - ulL) == std::string(2 * ulBlock - ulL, '\xff'));
        EXPECT_TRUE(strFlash.substr(3 * ulBlock) == std::string(ulBlock, '\0'));
        ullBase += 0x100000;
    }
}

// The failures of the usage and the files are shared rows (SharedRows).
TEST(FlashcpE2e, InjectedBitFlipIsCaughtByTheReadBack)
{
    ts::EmuDevice dev(Profile(3));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const std::string strFile = dev.path("/tmp/image.bin");
    ASSERT_TRUE(dev.writeFile("/tmp/image.bin", ft::Pattern(30000, 4)));
    const std::string strChip = dev.path("/dev/mtd0");

    // Injected: a write that reports success but stores one bit wrong.
    ASSERT_TRUE(dev.fault("/dev/mtd0", {"--flip-writes", "1"}));
    ts::RunResult r = dev.update({"flashcp", "-o", "0x500000", strFile, strChip});
    EXPECT_EQ(r.status, 1);
    // The offset counts from the start of the copied range, not of the chip: the copy went to
    // 0x500000, yet the mismatch is reported at 0x0.
    EXPECT_EQ(r.err, "update: verification mismatch at 0x0\n");
}

// A bad block must be passed over without ending the run, and must still count towards progress.
TEST(EraseAllE2e, NandSkipsBadBlockAndLeavesItsContent)
{
    ts::EmuDevice dev(Profile(0));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const uint32_t ulBlock = 0x20000;
    const std::string strDev = dev.path("/dev/mtd4");
    // Three blocks of data, so that block 2, the one to be marked bad, holds known bytes whose
    // survival can be checked.
    const std::string strOld = ft::Pattern(3 * ulBlock, 21);
    ASSERT_TRUE(dev.writeFile("/tmp/old.bin", strOld));
    ts::RunResult r = dev.run({dev.path("/usr/sbin/nandwrite"), "-p", strDev, "-g", "0", "-l", std::to_string(strOld.size()),
                               "-m", dev.path("/tmp/old.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Marked only after the write, so the old data lands in blocks 0 to 2 in order. The index
    // counts from zero: block 2 starts at 2 * 0x20000 = 0x40000.
    ASSERT_TRUE(dev.markBad("/dev/mtd4", 2));

    r = dev.update({"flash_eraseall", strDev});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 64 blocks of 128 KiB, the third bad: every line written out.
    const std::string strExpect =
        "\rErasing 128 Kibyte @ 0 -  0% complete.\rErasing 128 Kibyte @ 20000 -  1% complete."
        "update: \nSkipping bad block at 0x00040000\n\rErasing 128 Kibyte @ 60000 -  4% complete."
        "\rErasing 128 Kibyte @ 80000 -  6% complete.\rErasing 128 Kibyte @ a0000 -  7% complete."
        "\rErasing 128 Kibyte @ c0000 -  9% complete.\rErasing 128 Kibyte @ e0000 - 10% complete."
        "\rErasing 128 Kibyte @ 100000 - 12% complete.\rErasing 128 Kibyte @ 120000 - 14% complete."
        "\rErasing 128 Kibyte @ 140000 - 15% complete.\rErasing 128 Kibyte @ 160000 - 17% complete."
        "\rErasing 128 Kibyte @ 180000 - 18% complete.\rErasing 128 Kibyte @ 1a0000 - 20% complete."
        "\rErasing 128 Kibyte @ 1c0000 - 21% complete.\rErasing 128 Kibyte @ 1e0000 - 23% complete."
        "\rErasing 128 Kibyte @ 200000 - 25% complete.\rErasing 128 Kibyte @ 220000 - 26% complete."
        "\rErasing 128 Kibyte @ 240000 - 28% complete.\rErasing 128 Kibyte @ 260000 - 29% complete."
        "\rErasing 128 Kibyte @ 280000 - 31% complete.\rErasing 128 Kibyte @ 2a0000 - 32% complete."
        "\rErasing 128 Kibyte @ 2c0000 - 34% complete.\rErasing 128 Kibyte @ 2e0000 - 35% complete."
        "\rErasing 128 Kibyte @ 300000 - 37% complete.\rErasing 128 Kibyte @ 320000 - 39% complete."
        "\rErasing 128 Kibyte @ 340000 - 40% complete.\rErasing 128 Kibyte @ 360000 - 42% complete."
        "\rErasing 128 Kibyte @ 380000 - 43% complete.\rErasing 128 Kibyte @ 3a0000 - 45% complete."
        "\rErasing 128 Kibyte @ 3c0000 - 46% complete.\rErasing 128 Kibyte @ 3e0000 - 48% complete."
        "\rErasing 128 Kibyte @ 400000 - 50% complete.\rErasing 128 Kibyte @ 420000 - 51% complete."
        "\rErasing 128 Kibyte @ 440000 - 53% complete.\rErasing 128 Kibyte @ 460000 - 54% complete."
        "\rErasing 128 Kibyte @ 480000 - 56% complete.\rErasing 128 Kibyte @ 4a0000 - 57% complete."
        "\rErasing 128 Kibyte @ 4c0000 - 59% complete.\rErasing 128 Kibyte @ 4e0000 - 60% complete."
        "\rErasing 128 Kibyte @ 500000 - 62% complete.\rErasing 128 Kibyte @ 520000 - 64% complete."
        "\rErasing 128 Kibyte @ 540000 - 65% complete.\rErasing 128 Kibyte @ 560000 - 67% complete."
        "\rErasing 128 Kibyte @ 580000 - 68% complete.\rErasing 128 Kibyte @ 5a0000 - 70% complete."
        "\rErasing 128 Kibyte @ 5c0000 - 71% complete.\rErasing 128 Kibyte @ 5e0000 - 73% complete."
        "\rErasing 128 Kibyte @ 600000 - 75% complete.\rErasing 128 Kibyte @ 620000 - 76% complete."
        "\rErasing 128 Kibyte @ 640000 - 78% complete.\rErasing 128 Kibyte @ 660000 - 79% complete."
        "\rErasing 128 Kibyte @ 680000 - 81% complete.\rErasing 128 Kibyte @ 6a0000 - 82% complete."
        "\rErasing 128 Kibyte @ 6c0000 - 84% complete.\rErasing 128 Kibyte @ 6e0000 - 85% complete."
        "\rErasing 128 Kibyte @ 700000 - 87% complete.\rErasing 128 Kibyte @ 720000 - 89% complete."
        "\rErasing 128 Kibyte @ 740000 - 90% complete.\rErasing 128 Kibyte @ 760000 - 92% complete."
        "\rErasing 128 Kibyte @ 780000 - 93% complete.\rErasing 128 Kibyte @ 7a0000 - 95% complete."
        "\rErasing 128 Kibyte @ 7c0000 - 96% complete.\rErasing 128 Kibyte @ 7e0000 - 98% complete."
        "\rErasing 128 Kibyte @ 800000 - 100% complete.\n";
    // Percentages are offset * 100 / 0x800000, rounded down: 0x20000 gives 1 and 0x60000 gives 4.
    // The bad block has a skip message in place of its 3% line. That message is expected here, on
    // standard output, and standard error stays empty.
    EXPECT_EQ(r.out, strExpect);

    std::string strFlash = dev.dump("/dev/mtd4", 0, 4 * ulBlock);
    ASSERT_EQ(strFlash.size(), 4u * ulBlock);
    EXPECT_TRUE(strFlash.substr(0, 2 * ulBlock) == std::string(2 * ulBlock, '\xff'));
    // The bad block still holds the last third of the old data, while its neighbours read as
    // erased.
    EXPECT_TRUE(strFlash.substr(2 * ulBlock, ulBlock) == strOld.substr(2 * ulBlock));
    EXPECT_TRUE(strFlash.substr(3 * ulBlock) == std::string(ulBlock, '\xff'));
}

// If the driver cannot say which blocks are bad, the applet has to stop before the first erase, as
// it could otherwise wipe a bad-block mark.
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
    // Set after the write, so that the fault touches only the erase under test.
    ASSERT_TRUE(dev.fault("/dev/mtd4", {"--badblock-unsupported"}));

    r = dev.update({"flash_eraseall", strDev});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: bad block check not available\n");
    // No progress line at all, which together with the unchanged dump below shows that the refusal
    // came before any erase.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(dev.dump("/dev/mtd4", 0, 0x20000) == strOld);
}

// A path from the command line is shown with its control characters escaped,
// so that it cannot write lines or steer the terminal of its own.
TEST(FlashAppletsE2e, CantOpenLinesShowControlCharactersEscaped)
{
    ts::EmuDevice dev(Profile(3));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    // Holds a real newline and a real escape byte, the latter starting the terminal's clear-screen
    // sequence. The hex escape in the literal ends at '[', which is not a hex digit. Nothing
    // creates this path, so opening it fails.
    const std::string strBad = dev.path("/tmp/no\nupdate: forged\x1b[2J");
    const std::string strShown = dev.path("/tmp/no\\nupdate: forged\\x1b[2J");
    const std::string strError = " (error No such file or directory)\n";
    // Both applets must escape the path alike; the first argument names the applet in a failure
    // message.
    const struct {
        std::vector<std::string> vArgs;
        std::string strErr;
    } astCases[] = {
        {{"flashcp", strBad, dev.path("/dev/mtd0")}, "update: can't open '" + strShown + "'" + strError},
        {{"flash_eraseall", strBad}, "update: can't open '" + strShown + "'" + strError},
    };
    for (const auto &c : astCases) {
        ts::RunResult r = dev.update(c.vArgs);
        EXPECT_EQ(r.status, 1) << c.vArgs[0];
        EXPECT_EQ(r.err, c.strErr) << c.vArgs[0];
    }
}

// The rows shared with the applet's unit suite, through the update executable
// on board 3's whole chip.
TEST(FlashcpE2e, SharedRows)
{
    ts::EmuDevice dev(Profile(3));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ft::FLASHCP_TARGET_S t;
    // The rows pass only the applet's own arguments, so its name is put in front here. The device
    // is captured by reference, which holds because it is declared before t and outlives it.
    t.fnFlashcp = [&dev](const std::vector<std::string> &vArgs) {
        std::vector<std::string> v = {"flashcp"};
        v.insert(v.end(), vArgs.begin(), vArgs.end());
        return dev.update(v);
    };
    t.fnRead = [&dev](uint64_t ullOff, size_t uLen) {
        return dev.dump("/dev/mtd0", ullOff, static_cast<int64_t>(uLen));
    };
    // Must name the same chip as fnRead above, or the rows would check flash that the copy never
    // touched.
    t.strDevice = dev.path("/dev/mtd0");
    t.strFile = dev.path("/tmp/image.bin");
    t.strFileData = ft::Pattern(200000, 7);
    ASSERT_TRUE(dev.writeFile("/tmp/image.bin", t.strFileData));
    t.strOldFile = dev.path("/tmp/old.bin");
    ASSERT_TRUE(dev.writeFile("/tmp/old.bin", ft::Pattern(4 * ft::kRowBlock, 99)));
    t.ullBase = 0x600000;
    ft::RunFlashcpCopyRows(t);

    ASSERT_TRUE(dev.writeFile("/tmp/plain", std::string(100, 'x')));
    // Gets an ordinary 100-byte file and a path at which this test creates nothing.
    ft::RunFlashcpFailRows(t, dev.path("/tmp/plain"), dev.path("/tmp/none.bin"));
}

} // namespace

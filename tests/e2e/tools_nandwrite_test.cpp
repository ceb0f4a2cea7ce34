// nandwrite of the emulated device: a byte range of a file goes into an NAND
// partition page by page, bad blocks are skipped, the last page is padded, and
// every failure is a non-zero status with a message.
#include "tests/support/emu_device.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kPage = 2048;
constexpr size_t kBlock = 128 * 1024;  // the default profile's NAND geometry

ts::RunResult Nandwrite(const ts::EmuDevice &dev, std::vector<std::string> vArgs)
{
    vArgs.insert(vArgs.begin(), dev.path("/usr/sbin/nandwrite"));
    return dev.run(vArgs);
}

// Erased flash, so that every page the double leaves alone reads 0xFF.
ts::EmuOptions Blank()
{
    ts::EmuOptions st;
    st.blank = true;
    return st;
}

TEST(EmuNandwrite, WritesTheRangePageByPageSkippingBadBlocks)
{
    ts::EmuDevice dev(Blank());
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    // The image lies inside a larger file, as a sub-image lies in a package.
    const size_t uOff = 4096 + 100;
    const size_t uLen = 2 * kBlock + 5 * kPage + 1000;  // ends inside a page
    const std::string strFile = ts::RandomBytes(uOff + uLen + 777, 7);
    const std::string strImage = strFile.substr(uOff, uLen);
    ASSERT_TRUE(dev.writeFile("/tmp/Program.bin", strFile));
    ASSERT_TRUE(dev.markBad("/dev/mtd4", 1));

    // The driver's word order, and any other order, with either mode word.
    struct {
        const char *pszDevice;
        std::vector<std::string> vOrder;  // D, G, L, M stand for the device and the values
        bool bBadBlockCheck;
    } astCases[] = {
        {"/dev/mtd4", {"-p", "D", "-g", "G", "-l", "L", "-m", "M"}, true},
        {"/dev/mtd6", {"-m", "M", "-l", "L", "-o", "D", "-g", "G"}, true},
        {"/dev/mtd3", {"-o", "D", "-g", "G", "-l", "L", "-m", "M"}, false},
    };
    ASSERT_TRUE(dev.fault("/dev/mtd3", {"--badblock-unsupported"}));
    for (const auto &st : astCases) {
        std::vector<std::string> vArgs;
        for (const auto &w : st.vOrder) {
            vArgs.push_back(w == "D"   ? dev.path(st.pszDevice)
                            : w == "G" ? std::to_string(uOff)
                            : w == "L" ? std::to_string(uLen)
                            : w == "M" ? dev.path("/tmp/Program.bin")
                                       : w);
        }
        ts::RunResult r = Nandwrite(dev, vArgs);
        ASSERT_EQ(r.status, 0) << st.pszDevice << ": " << r.err;

        const bool bSkip = std::string(st.pszDevice) == "/dev/mtd4";
        const std::string strFlash = dev.dump(st.pszDevice, 0, 5 * kBlock);
        ASSERT_EQ(strFlash.size(), 5 * kBlock) << st.pszDevice;
        const size_t uStart2 = bSkip ? 2 * kBlock : kBlock;  // where the image's second block went
        EXPECT_TRUE(strFlash.compare(0, kBlock, strImage, 0, kBlock) == 0) << st.pszDevice;
        EXPECT_TRUE(strFlash.compare(uStart2, uLen - kBlock, strImage, kBlock, uLen - kBlock) == 0)
            << st.pszDevice;
        // The last page is filled with 0xFF, and nothing after it is touched.
        const size_t uEnd = uStart2 + uLen - kBlock;
        EXPECT_EQ(strFlash.substr(uEnd), std::string(strFlash.size() - uEnd, '\xff')) << st.pszDevice;
    }
    EXPECT_NE(dev.calls().find("nandwrite -p " + dev.path("/dev/mtd4") + " -g " + std::to_string(uOff)),
              std::string::npos);
}

TEST(EmuNandwrite, FailuresEndWithAStatusAndAMessage)
{
    ts::EmuDevice dev(Blank());
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const std::string strFile = ts::RandomBytes(3 * kBlock, 9);
    ASSERT_TRUE(dev.writeFile("/tmp/img.bin", strFile));
    const std::string strImg = dev.path("/tmp/img.bin");
    // /dev/mtd8 holds two blocks; with its first block bad only one is left.
    ASSERT_TRUE(dev.markBad("/dev/mtd8", 0));
    ASSERT_TRUE(dev.fault("/dev/mtd4", {"--fail-write-at", "3"}));

    struct {
        std::vector<std::string> vArgs;
        const char *pszErr;
    } astCases[] = {
        {{"-p", dev.path("/dev/mtd7"), "-g", "0", "-l", std::to_string(kBlock + 1), "-m", strImg}, "fit"},
        {{"-p", dev.path("/dev/mtd8"), "-g", "0", "-l", std::to_string(kBlock + kPage), "-m", strImg}, "too small"},
        {{"-p", dev.path("/dev/mtd4"), "-g", "0", "-l", std::to_string(8 * kPage), "-m", strImg}, "failed"},
        {{"-p", dev.path("/dev/mtd6"), "-g", "10", "-l", std::to_string(3 * kBlock), "-m", strImg}, "holds only"},
        {{"-p", dev.path("/dev/mtd6"), "-g", "12x", "-l", "1", "-m", strImg}, "bad number"},
        {{"-p", dev.path("/dev/mtd6"), "-g", "-1", "-l", "1", "-m", strImg}, "bad number"},
        {{"-p", dev.path("/dev/mtd6"), "-g", "0", "-l", "1"}, "usage"},
        {{"-p", dev.path("/dev/mtd6"), "-g", "0", "-l", "1", "-m", dev.path("/tmp/none")}, "cannot open"},
        {{"-p", dev.path("/tmp/img.bin"), "-g", "0", "-l", "1", "-m", strImg}, "not an MTD device"},
    };
    for (const auto &st : astCases) {
        ts::RunResult r = Nandwrite(dev, st.vArgs);
        EXPECT_NE(r.status, 0) << st.pszErr;
        EXPECT_NE(r.err.find(st.pszErr), std::string::npos) << st.pszErr << ": " << r.err;
    }
    // The failed write stopped at the page that failed: two pages went in.
    const std::string strFlash = dev.dump("/dev/mtd4", 0, 4 * kPage);
    EXPECT_TRUE(strFlash.compare(0, 2 * kPage, strFile, 0, 2 * kPage) == 0);
    EXPECT_EQ(strFlash.substr(3 * kPage), std::string(kPage, '\xff'));
}

} // namespace

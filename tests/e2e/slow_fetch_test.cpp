// A TFTP fetch publishes no progress: over a slow link the watch loop must
// see the package still arriving and wait, while a link that delivers nothing
// still ends as a stall. The pauses are scaled so that the stall limit (601
// polls) passes well within the slow transfer.
#include "tests/support/emu_device.h"
#include "tests/support/servers.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A package with a kernel and 4 MiB of data no board writes (descriptor 12):
// 512 TFTP blocks of 8192 bytes, whatever the build. No update tool of its
// own, whose size would depend on the build: the first stage installs.
std::string MakePackage(const std::string &strOut, const std::string &strKernel)
{
    ts::TempDir work("nvrslw");
    if (!ts::WriteFile(work / "kernel", strKernel) || !ts::WriteFile(work / "pad", ts::RandomBytes(4 << 20, 3))) {
        return "cannot write the images";
    }
    ts::RunResult r = ts::Run({ts::BinPath("fwpkg"), "create", "-o", strOut, "--inner", "KRDXV300R003B09", "--pub",
                               "B3216P09", "--compat", "NVR-GA08", "--kernel", work / "kernel", "--image",
                               "12=" + (work / "pad")});
    return r.status == 0 ? "" : r.out + r.err;
}

TEST(SlowFetch, APackageStillArrivingIsNoStall)
{
    // 12 ms before each of 512 blocks: over 6 s, where 601 polls of the
    // watch loop take about 3 s at this scale (and the install's own quiet
    // stretches, under an emulated CPU too, far less).
    ts::SlowTftp slow("0.012");
    ASSERT_TRUE(slow.ok()) << "needs Debian's python3 and root";
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    dev.setTimeScale("0.005");
    const std::string strKernel = ts::RandomBytes(70001, 4);
    ASSERT_EQ(MakePackage(slow.file("Program.bin"), strKernel), "");

    ts::RunResult r = dev.update({"-tftp", slow.addr(), "all", "-wait"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(dev.readFile("/tmp/update_rate.log"), "100") << r.out;
    EXPECT_EQ(r.out.find("Update failed. System reboot soon..."), std::string::npos) << r.out;
    EXPECT_TRUE(dev.dump("/dev/mtd4", 0, static_cast<int64_t>(strKernel.size())) == strKernel);
}

TEST(SlowFetch, ALinkThatDeliversNothingStillStalls)
{
    // The server takes the request and never answers: the tftp applet waits
    // for its own timeouts far longer than 601 polls take at this scale.
    ts::SlowTftp silent("silent");
    ASSERT_TRUE(silent.ok()) << "needs Debian's python3 and root";
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    dev.setTimeScale("0.002");

    ts::RunResult r = dev.update({"-tftp", silent.addr(), "all", "-check"});
    EXPECT_EQ(r.status, 251) << r.out << r.err;
    EXPECT_NE(r.out.find("err:-5"), std::string::npos) << r.out;
    EXPECT_EQ(dev.calls().find("killall daemon core"), std::string::npos);
}

} // namespace

// fwpkg plan decides as the device does: for each package and board, its
// verdict and exit status agree with a check run of the update tool on an
// emulated device of that board, and it names why a package is refused.
#include "tests/support/emu_device.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

// Builds packages with fwpkg create, asks fwpkg plan about them and compares the answer with what
// is expected or with an emulated device. The first test runs plan twice for each row, as text and
// as JSON, then gives the same package to the update tool's check run on a device with the same
// profile, board type and version. The second test looks at further lines of the plan's text and
// at the exit status for bad arguments. Exit status 0 means the package would install, 1 that it
// would be refused, 2 that the command line was wrong.
bool Has(const std::string &strText, const std::string &strPart) { return strText.find(strPart) != std::string::npos; }

TEST(FwpkgPlan, DecidesAsTheDevice)
{
    ts::TempDir dir("plan");
    ASSERT_TRUE(ts::WriteFile(dir / "kernel", ts::RandomBytes(300001, 1)));
    // 0x800001 is 8388609 bytes, the size named in the refusal of the row that uses this file.
    ASSERT_TRUE(ts::WriteFile(dir / "big", ts::RandomBytes(0x800001, 2)));
    ASSERT_TRUE(ts::WriteFile(dir / "program", ts::RandomBytes(90000, 3)));
    const struct {
        const char *pszWhat;
        std::vector<std::string> vCreate; // after -o, the versions and the images below
        int iProfile;
        std::string strBoardType; // "" the default
        // The public version installed on the board, "" for the default. The package is B3222P15
        // in every row, so an installed B3223P01 makes it the older one.
        std::string strPub;
        int iStatus;
        // Only a part of the plan's output, so a row can leave out the addresses or the line's
        // beginning.
        const char *pszVerdict;
    } astCases[] = {
        {"a good package", {"--compat", "NVR-GA08", "--kernel", dir / "kernel"}, 0, "", "", 0, "verdict:        would install\n"},
        {"a kernel that does not fit", {"--compat", "NVR-GA08", "--kernel", dir / "big", "--force"}, 0, "", "", 1,
         "would be refused: Refused: image uImage of 8388609 bytes does not fit partition kernel (/dev/mtd4)"},
        {"a package for another board", {"--compat", "NVR-GB16", "--kernel", dir / "kernel"}, 0, "", "", 1,
         "would be refused: board type NVR-GA08 is not in the package's compatibility list"},
        {"an older version", {"--compat", "NVR-GA08", "--kernel", dir / "kernel"}, 0, "", "B3223P01", 1,
         "would be refused: public version B3222P15 is not newer than the installed B3223P01"},
        {"a NOR board, its own layout", {"--compat", "NVR-GA08", "--profile", "3", "--kernel", dir / "kernel",
                                         "--program", dir / "program"}, 3, "", "", 0, "would install"},
        {"a NOR board, a package laid out for NAND", {"--compat", "NVR-GA08", "--kernel", dir / "kernel"}, 3, "", "", 1,
         "lies outside partition kernel"},
        {"the board named in the list", {"--compat", "NVR-GB16", "--compat", "NVR-GA04", "--kernel", dir / "kernel"}, 0,
         "NVR-GA04", "", 0, "would install"},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        ts::TempDir work("plan");
        // The package gets a directory of its own because the device's -local option below is
        // given a directory, not a file.
        mkdir((work / "pkg").c_str(), 0755);
        const std::string strPkg = work / "pkg/Program.bin";
        std::vector<std::string> vArgv = {ts::BinPath("fwpkg"), "create", "-o", strPkg, "--inner",
                                          "KRDXV300R003B09", "--pub", "B3222P15"};
        vArgv.insert(vArgv.end(), c.vCreate.begin(), c.vCreate.end());
        ts::RunResult r = ts::Run(vArgv);
        ASSERT_EQ(r.status, 0) << r.err;

        std::vector<std::string> vPlan = {ts::BinPath("fwpkg"), "plan", strPkg, "--profile", std::to_string(c.iProfile)};
        ts::EmuOptions stOpts;
        stOpts.profile = c.iProfile;
        // Ties each plan option to the device setting it stands for, so both sides judge the same
        // board. An empty value leaves both at their defaults. The two tuples must have the same
        // type, or the braced list does not compile.
        for (auto [pszOpt, pstrValue, pstrDevice] : {std::tuple{"--board-type", &c.strBoardType, &stOpts.boardType},
                                                     std::tuple{"--pub", &c.strPub, &stOpts.pub}}) {
            if (!pstrValue->empty()) {
                vPlan.insert(vPlan.end(), {pszOpt, *pstrValue});
                *pstrDevice = *pstrValue;
            }
        }
        r = ts::Run(vPlan);
        EXPECT_EQ(r.status, c.iStatus) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, c.pszVerdict)) << r.out;
        ts::RunResult rJson = ts::Run([&] {
            auto v = vPlan;
            v.emplace_back("--json");
            return v;
        }());
        EXPECT_EQ(rJson.status, c.iStatus);
        // The JSON form must carry the same decision as the exit status.
        EXPECT_TRUE(Has(rJson.out, c.iStatus == 0 ? "\"install\":true" : "\"install\":false")) << rJson.out;

        // The device's own check run on that board comes to the same answer.
        ts::EmuDevice dev(stOpts);
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        ts::RunResult rDevice = dev.update({"-local", work / "pkg/", "all", "-check"});
        // Only success or failure is compared, since the numbers differ: plan refuses with 1,
        // while a refused check run of the device can end with another status, such as 253.
        EXPECT_EQ(rDevice.status == 0, c.iStatus == 0) << rDevice.out;
    }
}

// What a package carries besides its images: its own update tool (the
// relaunch), the customisation parts the device would unpack, and whether a
// u-boot request would rewrite the environment.
TEST(FwpkgPlan, ShowsTheRelaunchTheEnvironmentAndTheCustomisation)
{
    ts::TempDir dir("plan");
    ASSERT_TRUE(ts::WriteFile(dir / "kernel", ts::RandomBytes(3000, 1)));
    // These 10 bytes are the size the relaunch line reports, and being a script the file is
    // described there as a text file.
    ASSERT_TRUE(ts::WriteFile(dir / "tool", "#!/bin/sh\n"));
    ASSERT_TRUE(ts::WriteFile(dir / "custom.zip", "not an archive at all"));
    const std::string strPkg = dir / "Program.bin";
    // B3222P14 rather than the B3222P15 of the test above: the environment line checked below
    // depends on an image before 22.15.
    ts::RunResult r = ts::Run({ts::BinPath("fwpkg"), "create", "-o", strPkg, "--inner", "KRDXV300R003B09", "--pub",
                               "B3222P14", "--compat", "NVR-GA08", "--kernel", dir / "kernel", "--update-tool",
                               dir / "tool", "--custom", dir / "custom.zip"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = ts::Run({ts::BinPath("fwpkg"), "plan", strPkg, "--profile", "0"});
    // An unsuitable update tool and an unreadable archive are reported but do not turn the verdict
    // into a refusal.
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *psz : {"relaunch:       yes, with the package's own update tool (10 bytes); update tool is not a "
                            "32-bit ARM ELF executable (a text file)\n",
                            // an image before 22.15 on a board of this device line
                            "environment:    rewritten when the request includes u-boot (CRC over 0x80000 bytes)\n",
                            "customisation:  an archive the device cannot list as a ZIP: nothing of it is unpacked"}) {
        EXPECT_TRUE(Has(r.out, psz)) << psz << "\n" << r.out;
    }
    // Another device line keeps its environment.
    r = ts::Run({ts::BinPath("fwpkg"), "plan", strPkg, "--profile", "0", "--inn", "XXDXV100R001B01"});
    EXPECT_TRUE(Has(r.out, "environment:    not rewritten\n")) << r.out;
    // Wrong command lines: no profile, no package, a profile of 8, a repeated profile, and --pub
    // without its value.
    for (const std::vector<std::string> &vArgs : std::vector<std::vector<std::string>>{
             {"plan", strPkg}, {"plan", "--profile", "0"}, {"plan", strPkg, "--profile", "8"},
             {"plan", strPkg, "--profile", "0", "--profile", "1"}, {"plan", strPkg, "--profile", "0", "--pub"}}) {
        std::vector<std::string> vArgv{ts::BinPath("fwpkg")};
        vArgv.insert(vArgv.end(), vArgs.begin(), vArgs.end());
        // The number of words tells which row failed, as the five rows have 2, 3, 4, 6 and 5 of
        // them.
        EXPECT_EQ(ts::Run(vArgv).status, 2) << vArgs.size();
    }
}

} // namespace

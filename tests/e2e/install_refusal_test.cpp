// Packages that can never install well on the board at hand: refused with one
// line, in the check run and in the real run alike, before the device
// application is stopped and before the flash is touched.
#include "tests/support/emu_device.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

int Count(const std::string &strText, const std::string &strNeedle)
{
    int n = 0;
    for (size_t u = strText.find(strNeedle); u != std::string::npos; u = strText.find(strNeedle, u + 1)) {
        n++;
    }
    return n;
}

struct RefusalCase {
    const char *pszWhat;
    int iBoard;                      // the device's board profile
    std::vector<std::string> vImages; // fwpkg create words for the images, FILE: a file of iKernelSize bytes
    uint32_t ulKernelSize;
    const char *pszLine;             // the refusal
};

TEST(InstallRefusal, ImagesThatCannotBeWrittenWellAreRefusedBeforeAnythingIsStopped)
{
    const std::vector<RefusalCase> vecCases = {
        {"a kernel 4 KiB larger than the kernel partition", 0, {"--kernel", "FILE"}, 0x800000 + 4096,
         "Refused: image uImage of 8392704 bytes does not fit partition kernel (/dev/mtd4) of 8388608 bytes"},
        {"a NOR board, a package laid out for profile 0", 3, {"--profile", "0", "--kernel", "FILE"}, 0x10000,
         "Refused: image uImage at flash 0xa00000-0xa10000 lies outside partition kernel at 0x270000-0x570000"},
        {"a NOR board, a kernel at flash offset 0", 3, {"--profile", "3", "--image", "3=FILE@0"}, 0x10000,
         "Refused: image uImage at flash 0x0-0x10000 lies outside partition kernel at 0x270000-0x570000"},
    };
    for (const RefusalCase &stCase : vecCases) {
        SCOPED_TRACE(stCase.pszWhat);
        ts::EmuOptions stOpt;
        stOpt.profile = stCase.iBoard;
        ts::EmuDevice dev(stOpt);
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        ts::TempDir work("nvrref");
        const std::string strImage = work / "kernel";
        ASSERT_TRUE(ts::WriteFile(strImage, ts::RandomBytes(stCase.ulKernelSize, 9)));
        ASSERT_TRUE(ts::WriteFile(work / "program", ts::RandomBytes(5000, 10)));
        std::vector<std::string> vArgv = {ts::BinPath("fwpkg"), "create",  "-o",        work / "Program.bin",
                                          "--inner",            "KRDXV300R003B09", "--pub", "B3216P09",
                                          "--compat",           "NVR-GA08",        "--program", work / "program",
                                          "--update-tool",      ts::BinPath("update")};
        for (std::string strWord : stCase.vImages) {
            if (const size_t u = strWord.find("FILE"); u != std::string::npos) {
                strWord.replace(u, 4, strImage);
            }
            vArgv.push_back(strWord);
        }
        ts::RunResult made = ts::Run(vArgv);
        ASSERT_EQ(made.status, 0) << made.err;

        const size_t uChipBefore = std::hash<std::string>{}(dev.dump("/dev/mtd0"));
        ASSERT_NE(uChipBefore, std::hash<std::string>{}(""));
        const std::string strDir = work.path() + "/";

        // The check run answers for the package as it would install: refused.
        ts::RunResult r = dev.update({"-local", strDir, "all", "-check"});
        EXPECT_EQ(r.status, 253) << r.out << r.err;
        EXPECT_EQ(Count(r.out, stCase.pszLine), 1) << r.out;

        // The real run: the same line, then the failure's reboot, with the
        // application never stopped and nothing written, erased or unpacked.
        r = dev.update({"-local", strDir, "all"});
        EXPECT_EQ(Count(r.out, stCase.pszLine), 1) << r.out;
        const std::string strCalls = dev.calls();
        EXPECT_EQ(strCalls.find("killall daemon core"), std::string::npos) << strCalls;
        EXPECT_EQ(strCalls.find("nandwrite"), std::string::npos) << strCalls;
        EXPECT_EQ(Count(strCalls, "init reboot"), 1) << strCalls;
        const std::string strLog = dev.readFile("/var/log/update.log");
        EXPECT_EQ(Count(strLog, stCase.pszLine), 2) << strLog;
        for (const char *pszNot : {"Begin write flash", "flash_eraseall", "replace update", "MEMERASE"}) {
            EXPECT_EQ(strLog.find(pszNot), std::string::npos) << pszNot;
            EXPECT_EQ(strCalls.find(pszNot), std::string::npos) << pszNot;
        }
        EXPECT_FALSE(dev.exists("/tmp/busybox"));
        EXPECT_EQ(std::hash<std::string>{}(dev.dump("/dev/mtd0")), uChipBefore);
    }
}

} // namespace

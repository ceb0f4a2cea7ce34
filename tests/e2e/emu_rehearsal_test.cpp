// Rehearsal views of an emulated device: the boot report after a power cut
// (which partitions hold what they held when the cut was armed, which an
// image of the package) and the status view with its follow mode.
#include "tests/support/emu_device.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool Has(const std::string &strText, const std::string &strPart) { return strText.find(strPart) != std::string::npos; }

TEST(EmuBoot, TellsBeforeNewAndChangedPartitions)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::TempDir dir("boot");
    const std::string strKernel = dir / "kernel.img";
    const std::string strProgram = dir / "program.img";
    const std::string strPkg = dir / "pkg.bin";
    ASSERT_TRUE(ts::WriteFile(strKernel, ts::RandomBytes(0x30000, 1)));
    ASSERT_TRUE(ts::WriteFile(strProgram, ts::RandomBytes(0x50000, 2)));
    ts::RunResult r = ts::Run({ts::BinPath("fwpkg"), "create", "-o", strPkg, "--inner", "KRDXV300R003B03", "--pub",
                               "B3222P15", "--compat", "NVR-GA08", "--kernel", strKernel, "--program", strProgram});
    ASSERT_EQ(r.status, 0) << r.err;

    // The kernel is installed, then the cut is armed past anything that follows.
    ASSERT_EQ(dev.update({"flashcp", strKernel, dev.path("/dev/mtd4")}).status, 0);
    ASSERT_EQ(dev.emu({"fault", dev.root(), "--power-cut-at", "1000"}).status, 0);
    r = dev.emu({"boot", dev.root(), "--package", strPkg});
    EXPECT_EQ(r.status, 2) << r.out << r.err; // the new device has no environment yet
    EXPECT_TRUE(Has(r.out, "power cut: armed at flash operation 1000, 0 done so far\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "environment /dev/mtd2 env: invalid\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "valid environment copies: 0\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "/dev/mtd4 kernel: before, new kernel.img\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "/dev/mtd5 program: before\n")) << r.out;

    // The power goes during the program's first write, after its three erases:
    // neither what it was nor the image.
    ASSERT_EQ(dev.emu({"fault", dev.root(), "--power-cut-at", "4"}).status, 0);
    r = dev.update({"flashcp", strProgram, dev.path("/dev/mtd5")});
    EXPECT_NE(r.status, 0);
    r = dev.emu({"boot", dev.root(), "--package", strPkg});
    EXPECT_TRUE(Has(r.out, "power cut: during the write of /dev/mtd5 at 0x0")) << r.out;
    EXPECT_TRUE(Has(r.out, "/dev/mtd5 program: changed\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "/dev/mtd4 kernel: before, new kernel.img\n")) << r.out;
    EXPECT_TRUE(Has(dev.calls(), "POWERCUT /dev/mtd5 write 0x0")) << dev.calls();

    // The rerun, with the cut disarmed, installs the image.
    ASSERT_EQ(dev.emu({"fault", dev.root(), "--power-cut-at", "0"}).status, 0);
    ASSERT_EQ(dev.update({"flashcp", strProgram, dev.path("/dev/mtd5")}).status, 0);
    r = dev.emu({"boot", dev.root(), "--package", strPkg});
    EXPECT_TRUE(Has(r.out, "power cut: none\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "/dev/mtd5 program: new program.img\n")) << r.out;
}

// The images of a full update and its package, with this build's update as
// the package's own tool.
struct FullPackage {
    ts::TempDir dir{"cut"};
    std::string strKernel = ts::RandomBytes(300001, 11);
    std::string strProgram = ts::RandomBytes(700000, 12);
    std::string strWeb = ts::RandomBytes(90000, 13);
    std::string strPkg = dir / "pkg/Program.bin";

    std::string Make() const
    {
        mkdir((dir / "pkg").c_str(), 0755);
        ts::WriteFile(dir / "kernel", strKernel);
        ts::WriteFile(dir / "program", strProgram);
        ts::WriteFile(dir / "web", strWeb);
        ts::RunResult r = ts::Run({ts::BinPath("fwpkg"), "create", "-o", strPkg, "--inner", "KRDXV300R003B09", "--pub",
                                   "B3216P09", "--compat", "NVR-GA08", "--kernel", dir / "kernel", "--program",
                                   dir / "program", "--activex", dir / "web", "--update-tool", ts::BinPath("update")});
        return r.status == 0 ? "" : r.err;
    }
    ts::RunResult Update(const ts::EmuDevice &dev) const { return dev.update({"-local", dir / "pkg/", "all", "-wait"}); }
    bool Installed(const ts::EmuDevice &dev) const
    {
        return dev.dump("/dev/mtd4", 0, static_cast<int64_t>(strKernel.size())) == strKernel &&
               dev.dump("/dev/mtd5", 0, static_cast<int64_t>(strProgram.size())) == strProgram &&
               dev.dump("/dev/mtd6", 0, static_cast<int64_t>(strWeb.size())) == strWeb;
    }
};

// The device comes up again after the cut: its RAM filesystem (/tmp) is empty.
void PowerUp(const ts::EmuDevice &dev)
{
    ts::RunResult r = ts::Run({"/bin/sh", "-c", "rm -rf -- \"$1\"/* \"$1\"/.[!.]*", "sh", dev.path("/tmp")});
    ASSERT_EQ(r.status, 0) << r.err;
}

TEST(PowerCutSweep, RerunAfterACutDuringAFullUpdateCompletes)
{
    FullPackage pkg;
    ASSERT_EQ(pkg.Make(), "");
    // The flash operations of the whole update, counted by a cut that never comes.
    uint64_t ullOps = 0;
    {
        ts::EmuDevice dev;
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        ASSERT_EQ(dev.emu({"fault", dev.root(), "--power-cut-at", "4000000000"}).status, 0);
        ts::RunResult r = pkg.Update(dev);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(pkg.Installed(dev));
        r = dev.emu({"boot", dev.root()});
        unsigned long long ull = 0;
        size_t uAt = r.out.find(", ");
        ASSERT_NE(uAt, std::string::npos) << r.out;
        ASSERT_EQ(sscanf(r.out.c_str() + uAt, ", %llu done so far", &ull), 1) << r.out;
        ullOps = ull;
    }
    ASSERT_GT(ullOps, 10u);
    // The first and the last operation and evenly spread ones between.
    constexpr uint64_t kSamples = 6;
    int iStates = 0;
    int iRerunsOk = 0;
    for (uint64_t k = 0; k < kSamples; k++) {
        uint64_t ullCut = 1 + k * (ullOps - 1) / (kSamples - 1);
        SCOPED_TRACE(testing::Message() << "cut at operation " << ullCut << " of " << ullOps);
        ts::EmuDevice dev;
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        ASSERT_EQ(dev.emu({"fault", dev.root(), "--power-cut-at", std::to_string(ullCut)}).status, 0);
        ts::RunResult r = pkg.Update(dev);
        EXPECT_EQ(r.signal, SIGKILL) << r.out;
        ts::RunResult boot = dev.emu({"boot", dev.root(), "--package", pkg.strPkg});
        ASSERT_TRUE(Has(boot.out, "power cut: during the ")) << boot.out;
        iStates++;
        // Nothing of the root runs on after the cut.
        EXPECT_EQ(dev.run({dev.path("/bin/pidof"), "update", "nandwrite"}).status, 1);

        PowerUp(dev);
        ASSERT_EQ(dev.emu({"fault", dev.root(), "--power-cut-at", "0"}).status, 0);
        r = pkg.Update(dev);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "update all success!\n")) << r.out;
        bool bOk = r.status == 0 && pkg.Installed(dev);
        EXPECT_TRUE(bOk);
        boot = dev.emu({"boot", dev.root(), "--package", pkg.strPkg});
        for (const char *psz : {"/dev/mtd4 kernel: new kernel\n", "/dev/mtd5 program: new program\n",
                                "/dev/mtd6 ActiveX: new web\n"}) {
            EXPECT_TRUE(Has(boot.out, psz)) << boot.out;
        }
        iRerunsOk += bOk ? 1 : 0;
    }
    printf("[ figure ] full update power cuts: %llu flash operations, %d states swept, %d reruns completed and "
           "verified\n",
           static_cast<unsigned long long>(ullOps), iStates, iRerunsOk);
    RecordProperty("flash_operations", static_cast<int>(ullOps));
    RecordProperty("states_swept", iStates);
    RecordProperty("reruns_verified", iRerunsOk);
}

// A device with twelve update-log lines and one recorded call.
void Populate(const ts::EmuDevice &dev)
{
    std::string strLog;
    for (int i = 1; i <= 12; i++) {
        strLog += "log line " + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(dev.writeFile("/var/log/update.log", strLog));
    ASSERT_EQ(dev.update({"flashcp", "/nonexistent", dev.path("/dev/mtd4")}).status != 0, true);
    ts::RunResult r = dev.run({dev.path("/bin/pidof"), "update"});
    (void)r;
}

TEST(EmuStatus, ProgressDownloadLogAndCalls)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    Populate(dev);
    struct Case {
        const char *pszProgress; // nullptr: no file
        const char *pszDownload;
        const char *pszProgressLine;
        const char *pszDownloadLine;
    } const astCases[] = {
        {"45", "Stat:0,DownladRate:37", "progress: 45%", "download: running, 37%"},
        {"100", "Stat:0,DownladRate:100", "progress: 100%", "download: done, 100%"},
        {"101", "Stat:4,DownladRate:12", "progress: failed (101)", "download: failed at 12%"},
        {"0", "Stat:1,DownladRate:0", "progress: 0%", "download: started, no data yet"},
        {"7", "Stat:2,DownladRate:100", "progress: 7%", "download: failed, file too small"},
        {nullptr, nullptr, "progress: none", "download: none"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszProgressLine);
        for (auto [pszPath, pszData] : {std::pair{"/tmp/update_rate.log", c.pszProgress},
                                        std::pair{"/tmp/download_stat.log", c.pszDownload}}) {
            if (pszData != nullptr) {
                ASSERT_TRUE(dev.writeFile(pszPath, pszData));
            } else {
                unlink(dev.path(pszPath).c_str());
            }
        }
        ts::RunResult r = dev.emu({"status", dev.root()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find("update log:")),
                  std::string(c.pszProgressLine) + "\n" + c.pszDownloadLine + "\n");
        // The last ten lines of the log, then the latest calls.
        EXPECT_FALSE(Has(r.out, "log line 2\n"));
        EXPECT_TRUE(Has(r.out, "update log:\n  log line 3\n")) << r.out;
        EXPECT_TRUE(Has(r.out, "  log line 12\ncalls:\n")) << r.out;
        EXPECT_TRUE(Has(r.out.substr(r.out.find("calls:")), "  pidof update\n")) << r.out;
    }
    // What the device wrote is shown, never played: a control byte in the log (a
    // package's name reaches it) or in the progress file comes out as \xNN.
    ASSERT_TRUE(dev.writeFile("/var/log/update.log", "read FileName:k\x1b]0;owned\x07\r.img\ttab \xc3\xa9\n"));
    ASSERT_TRUE(dev.writeFile("/tmp/update_rate.log", "\x1b[2J"));
    ts::RunResult r = dev.emu({"status", dev.root()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "progress: unreadable '\\x1b[2J'\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "  read FileName:k\\x1b]0;owned\\x07\\x0d.img\ttab \xc3\xa9\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "\x1b")) << r.out;
    EXPECT_FALSE(Has(r.out, "\r")) << r.out;
}

TEST(EmuStatus, BarOnATerminal)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ASSERT_TRUE(dev.writeFile("/tmp/update_rate.log", "50"));
    int iMaster = -1;
    fflush(nullptr);
    pid_t pid = forkpty(&iMaster, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execl(ts::BinPath("nvrupd-emu").c_str(), "nvrupd-emu", "status", dev.root().c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string strOut;
    char ac[4096];
    ssize_t n;
    while ((n = read(iMaster, ac, sizeof(ac))) > 0) {
        strOut.append(ac, static_cast<size_t>(n));
    }
    close(iMaster);
    int iStatus = -1;
    waitpid(pid, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_TRUE(Has(strOut, "progress: [" + std::string(20, '#') + std::string(20, '-') + "]  50%")) << strOut;
}

// Reads from the pipe until strWanted has come (or the writer ended).
bool ReadUntil(FILE *pf, std::string &strOut, const std::string &strWanted)
{
    char sz[1024];
    while (!Has(strOut, strWanted)) {
        if (fgets(sz, sizeof(sz), pf) == nullptr) {
            return false;
        }
        strOut += sz;
    }
    return true;
}

TEST(EmuStatus, FollowShowsChangesUntilTheUpdateEnds)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ASSERT_TRUE(dev.writeFile("/tmp/update_rate.log", "40"));
    ASSERT_TRUE(dev.writeFile("/var/log/update.log", "first\n"));
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(aiPipe[1], 1);
        close(aiPipe[0]);
        close(aiPipe[1]);
        execl(ts::BinPath("nvrupd-emu").c_str(), "nvrupd-emu", "status", dev.root().c_str(), "--follow",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(aiPipe[1]);
    FILE *pf = fdopen(aiPipe[0], "r");
    ASSERT_NE(pf, nullptr);
    std::string strOut;
    EXPECT_TRUE(ReadUntil(pf, strOut, "  first\n")) << strOut;
    EXPECT_TRUE(Has(strOut, "progress: 40%\n")) << strOut;
    // A new log line and progress come as plain lines; 100 ends the follow.
    ASSERT_TRUE(dev.writeFile("/var/log/update.log", "first\nsecond\n"));
    EXPECT_TRUE(ReadUntil(pf, strOut, "log: second\n")) << strOut;
    ASSERT_TRUE(dev.writeFile("/tmp/update_rate.log", "100"));
    EXPECT_TRUE(ReadUntil(pf, strOut, "progress: 100%\n")) << strOut;
    char sz[256];
    EXPECT_EQ(fgets(sz, sizeof(sz), pf), nullptr) << "follow went on after the end: " << sz;
    fclose(pf);
    int iStatus = -1;
    waitpid(pid, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
}

} // namespace

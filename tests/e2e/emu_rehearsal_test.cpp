// Rehearsal views of an emulated device: the factory-fresh board, the boot
// report after a power cut (which partitions hold what they held when the cut
// was armed, which an image of the package, which are torn) and the status
// view with its follow mode.
#include "tests/support/emu_device.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

namespace {

bool Has(const std::string &strText, const std::string &strPart) { return strText.find(strPart) != std::string::npos; }

std::string ToHex(uint32_t ul)
{
    char sz[16];
    snprintf(sz, sizeof(sz), "%x", ul);
    return sz;
}

TEST(EmuBoot, TellsBeforeNewAndChangedPartitions)
{
    ts::EmuOptions stBlank;
    stBlank.blank = true;
    ts::EmuDevice dev(stBlank);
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
    EXPECT_TRUE(Has(r.out, "/dev/mtd5 program: before, erased\n")) << r.out;

    // The power goes during the program's first write, after its three erases:
    // neither what it was nor the image.
    ASSERT_EQ(dev.emu({"fault", dev.root(), "--power-cut-at", "4"}).status, 0);
    r = dev.update({"flashcp", strProgram, dev.path("/dev/mtd5")});
    EXPECT_NE(r.status, 0);
    r = dev.emu({"boot", dev.root(), "--package", strPkg});
    EXPECT_TRUE(Has(r.out, "power cut: during the write of /dev/mtd5 at 0x0")) << r.out;
    EXPECT_TRUE(Has(r.out, "/dev/mtd5 program: torn\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "verdict: would not come up (no valid environment copy, program torn)\n")) << r.out;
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

// What fw_printenv reads of one environment copy checksummed over ulSize bytes.
ts::RunResult PrintEnv(const ts::EmuDevice &dev, const char *pszDevice, uint32_t ulSize)
{
    const std::string strCopy = dev.path("/tmp/env.copy");
    ts::WriteFile(strCopy, dev.dump(pszDevice, 0, ulSize));
    ts::WriteFile(dev.path("/tmp/fw_env.config"), strCopy + " 0x0 0x" + ToHex(ulSize) + "\n");
    return ts::Run({ts::FindTool("fw_printenv"), "-c", dev.path("/tmp/fw_env.config")});
}

// A new device is a board that boots: both environment copies hold their
// checksum over the size its boot loader keeps (the partition's own where it
// is smaller) and read back with the boot loader's own tool, and the kernel,
// program and web resources partitions hold the factory images. --blank keeps
// the erased chip, which would not come up.
TEST(EmuFactory, ANewDeviceComesUpAndABlankOneDoesNot)
{
    ASSERT_FALSE(ts::FindTool("fw_printenv").empty()) << "needs fw_printenv (libubootenv-tool)";
    const struct {
        int iProfile;
        uint32_t ulEnvSize;
        const char *pszBootCmd;
    } astBoards[] = {
        {0, 0x20000, "bootcmd=nand read ${loadaddr} 0xa00000 0x800000; bootm ${loadaddr}\n"},
        {3, 0x10000, "bootcmd=sf probe 0; sf read ${loadaddr} 0x270000 0x300000; bootm ${loadaddr}\n"},
        {7, 0x20000, "bootcmd=nand read ${loadaddr} 0xcc0000 0x800000; bootm ${loadaddr}\n"},
    };
    for (const auto &b : astBoards) {
        SCOPED_TRACE(testing::Message() << "profile " << b.iProfile);
        ts::EmuOptions stOpts;
        stOpts.profile = b.iProfile;
        ts::EmuDevice dev(stOpts);
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        ts::RunResult r = dev.emu({"boot", dev.root()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "valid environment copies: 2\n")) << r.out;
        EXPECT_TRUE(Has(r.out, "environment /dev/mtd7 backenv: valid (0x" + ToHex(b.ulEnvSize) + ")\n")) << r.out;
        for (const char *psz : {"/dev/mtd4 kernel: factory\n", "/dev/mtd5 program: factory\n",
                                "/dev/mtd6 ActiveX: factory\n", "/dev/mtd1 uboot: erased\n",
                                "verdict: would come up\n"}) {
            EXPECT_TRUE(Has(r.out, psz)) << psz << "\n" << r.out;
        }
        for (const char *pszDevice : {"/dev/mtd2", "/dev/mtd7"}) {
            ts::RunResult rEnv = PrintEnv(dev, pszDevice, b.ulEnvSize);
            EXPECT_EQ(rEnv.status, 0) << pszDevice << ": " << rEnv.err;
            EXPECT_TRUE(Has(rEnv.out, b.pszBootCmd)) << pszDevice << ": " << rEnv.out;
            EXPECT_TRUE(Has(rEnv.out, "board_type=NVR-GA08\nbootargs=")) << rEnv.out;
            EXPECT_TRUE(Has(rEnv.out, "ethaddr=02:00:00:00:00:01\n")) << rEnv.out;
        }
        // The factory images are recognisable and the same on every such board.
        const std::string strKernel = dev.dump("/dev/mtd4", 0, 0x4000);
        EXPECT_EQ(strKernel.rfind("NVRUPD-EMU FACTORY KERNEL IMAGE, board profile ", 0), 0u) << strKernel.substr(0, 80);
        ts::EmuDevice twin(stOpts);
        EXPECT_TRUE(twin.dump("/dev/mtd4", 0, 0x4000) == strKernel);

        stOpts.blank = true;
        ts::EmuDevice blank(stOpts);
        ASSERT_TRUE(blank.ok()) << blank.createResult().err;
        r = blank.emu({"boot", blank.root()});
        EXPECT_EQ(r.status, 2) << r.out;
        for (const char *psz : {"valid environment copies: 0\n", "/dev/mtd4 kernel: erased\n",
                                "/dev/mtd6 ActiveX: erased\n",
                                "verdict: would not come up (no valid environment copy, kernel erased, program "
                                "erased)\n"}) {
            EXPECT_TRUE(Has(r.out, psz)) << psz << "\n" << r.out;
        }
    }
}

// The device comes up again after the cut: its RAM filesystem (/tmp) is empty.
void PowerUp(const ts::EmuDevice &dev)
{
    ts::RunResult r = ts::Run({"/bin/sh", "-c", "rm -rf -- \"$1\"/* \"$1\"/.[!.]*", "sh", dev.path("/tmp")});
    ASSERT_EQ(r.status, 0) << r.err;
}

// --firmware puts a package's images where the board's update would write
// them (on NOR at the descriptor's flash offset) and sets /.version to match
// unless told otherwise; an image that could not lie there is refused and the
// root left empty.
TEST(EmuFactory, FirmwareGoesIntoItsPartitions)
{
    ts::TempDir dir("fw");
    for (const char *psz : {"uboot.img", "kernel.img", "program.img", "web.img"}) {
        ASSERT_TRUE(ts::WriteFile(dir / psz, ts::RandomBytes(0x1801, static_cast<unsigned>(strlen(psz)))));
    }
    for (int iProfile : {0, 3}) {
        SCOPED_TRACE(testing::Message() << "profile " << iProfile);
        const std::string strPkg = dir / ("pkg" + std::to_string(iProfile));
        ts::RunResult r = ts::Run({ts::BinPath("fwpkg"), "create", "-o", strPkg, "--inner", "KRDXV300R003B07", "--pub",
                                   "B3221P02", "--compat", "NVR-GA08", "--profile", std::to_string(iProfile),
                                   "--uboot", dir / "uboot.img", "--kernel", dir / "kernel.img", "--program",
                                   dir / "program.img", "--activex", dir / "web.img"});
        ASSERT_EQ(r.status, 0) << r.err;
        ts::EmuOptions stOpts;
        stOpts.profile = iProfile;
        stOpts.extraArgs = {"--firmware", strPkg};
        ts::EmuDevice dev(stOpts);
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        r = dev.emu({"boot", dev.root()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const char *psz : {"/dev/mtd1 uboot: old uboot.img\n", "/dev/mtd4 kernel: old kernel.img\n",
                                "/dev/mtd5 program: old program.img\n", "/dev/mtd6 ActiveX: old web.img\n",
                                "valid environment copies: 2\n", "verdict: would come up\n"}) {
            EXPECT_TRUE(Has(r.out, psz)) << psz << "\n" << r.out;
        }
        EXPECT_TRUE(dev.dump("/dev/mtd4", 0, 0x1801) == ts::ReadFile(dir / "kernel.img"));
        EXPECT_TRUE(Has(dev.readFile("/.version"), "PUB: B3221P02\nINN: KRDXV300R003B07\n"))
            << dev.readFile("/.version");
    }
    ts::EmuOptions stGiven;
    stGiven.pub = "B3216P01";
    stGiven.extraArgs = {"--firmware", dir / "pkg0"};
    ts::EmuDevice dev(stGiven);
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    EXPECT_TRUE(Has(dev.readFile("/.version"), "PUB: B3216P01\nINN: KRDXV300R003B07\n"));

    // On a NOR board the kernel's flash offset may point into another partition.
    ts::RunResult r = ts::Run({ts::BinPath("fwpkg"), "create", "-o", dir / "astray", "--inner", "I", "--pub", "B3221", "--compat",
                 "NVR-GA08", "--profile", "3", "--image", "3=" + dir / "kernel.img@0x0", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(ts::WriteFile(dir / "big.img", std::string(0x300001, 'k')));
    r = ts::Run({ts::BinPath("fwpkg"), "create", "-o", dir / "big", "--inner", "I", "--pub", "B3221", "--compat",
                 "NVR-GA08", "--profile", "3", "--kernel", dir / "big.img", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    const struct {
        std::vector<std::string> vArgs;
        int iStatus;
        const char *pszWhy;
    } astRefused[] = {
        {{"--profile", "3", "--firmware", dir / "astray"}, 1, "outside /dev/mtd4"},
        {{"--profile", "3", "--firmware", dir / "big"}, 1, "(0x300001 bytes) does not fit /dev/mtd4 (0x300000 bytes)"},
        {{"--firmware", dir / "none"}, 1, "cannot read the package"},
        {{"--firmware", dir / "pkg0", "--blank"}, 2, "exclude each other"},
    };
    for (const auto &c : astRefused) {
        ts::TempDir root("nvr");
        std::vector<std::string> vArgv{ts::BinPath("nvrupd-emu"), "create", root / "dev"};
        vArgv.insert(vArgv.end(), c.vArgs.begin(), c.vArgs.end());
        r = ts::Run(vArgv);
        EXPECT_EQ(r.status, c.iStatus) << c.pszWhy << ": " << r.err;
        EXPECT_TRUE(Has(r.err, c.pszWhy)) << r.err;
        EXPECT_FALSE(ts::Exists(root / "dev")) << c.pszWhy;
    }
}

// A power cut during the kernel's write on a working board: the kernel is
// torn, the board would not come up, the program is still the factory's.
TEST(EmuFactory, APowerCutDuringTheKernelWriteLeavesABoardThatWouldNotComeUp)
{
    FullPackage pkg;
    ASSERT_EQ(pkg.Make(), "");
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    // The kernel partition's 64 erases come first, then its first page.
    ASSERT_EQ(dev.emu({"fault", dev.root(), "--power-cut-at", "65"}).status, 0);
    ts::RunResult r = pkg.Update(dev);
    EXPECT_EQ(r.signal, SIGKILL) << r.out;
    r = dev.emu({"boot", dev.root(), "--package", pkg.strPkg});
    EXPECT_EQ(r.status, 2) << r.out;
    for (const char *psz : {"power cut: during the write of /dev/mtd4 at 0x0", "valid environment copies: 2\n",
                            "/dev/mtd4 kernel: torn\n", "/dev/mtd5 program: before, factory\n",
                            "verdict: would not come up (kernel torn)\n"}) {
        EXPECT_TRUE(Has(r.out, psz)) << psz << "\n" << r.out;
    }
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

// Everything the terminal's other side writes until it is closed, or until
// iSeconds pass without a byte; closes it.
std::string ReadToEnd(int iFd, int iSeconds = 20)
{
    std::string strOut;
    char ac[4096];
    struct pollfd stPoll = {iFd, POLLIN, 0};
    while (poll(&stPoll, 1, iSeconds * 1000) > 0) {
        ssize_t n = read(iFd, ac, sizeof(ac));
        if (n <= 0) {
            break;
        }
        strOut.append(ac, static_cast<size_t>(n));
    }
    close(iFd);
    return strOut;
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
    std::string strOut = ReadToEnd(iMaster);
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

// The screens a follow drew on a terminal of iCols x iRows, split at each
// redraw, and its exit status; pfnRun runs while it follows.
template <typename RUN>
int FollowOnATerminal(const ts::EmuDevice &dev, unsigned short iCols, unsigned short iRows,
                      std::vector<std::string> &vFrames, RUN pfnRun)
{
    struct winsize stWin = {iRows, iCols, 0, 0};
    int iMaster = -1;
    fflush(nullptr);
    pid_t pid = forkpty(&iMaster, nullptr, nullptr, &stWin);
    if (pid == 0) {
        execl(ts::BinPath("nvrupd-emu").c_str(), "nvrupd-emu", "status", dev.root().c_str(), "--follow",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        return -1;
    }
    std::thread thRun(pfnRun);
    std::string strOut = ReadToEnd(iMaster);
    thRun.join();
    kill(pid, SIGKILL); // a follow that went on without a word
    int iStatus = -1;
    waitpid(pid, &iStatus, 0);
    // Each frame starts at the top left; the row and below erasures drop out.
    const std::string strHome = "\033[H";
    for (size_t u = strOut.find(strHome); u != std::string::npos;) {
        size_t uNext = strOut.find(strHome, u + 1);
        std::string strFrame = strOut.substr(u + strHome.size(), uNext == std::string::npos ? uNext : uNext - u - strHome.size());
        for (const char *psz : {"\033[K", "\033[J"}) {
            for (size_t uAt; (uAt = strFrame.find(psz)) != std::string::npos;) {
                strFrame.erase(uAt, 3);
            }
        }
        vFrames.push_back(strFrame);
        u = uNext;
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// Lines of a screen as the terminal shows them (its line ends are \r\n).
std::vector<std::string> ScreenLines(std::string str)
{
    std::vector<std::string> v;
    str.erase(std::remove(str.begin(), str.end(), '\r'), str.end());
    size_t uStart = 0;
    for (size_t u; (u = str.find('\n', uStart)) != std::string::npos; uStart = u + 1) {
        v.push_back(str.substr(uStart, u - uStart));
    }
    if (uStart < str.size()) {
        v.push_back(str.substr(uStart));
    }
    return v;
}

// Every redraw during a whole update (with the package's own tool as second
// stage, whose 100 comes before the first stage ends) fits 80x24 with the
// bar on top; the follow ends once the update's processes have, with 0. A
// package for another board is refused: 1. An earlier run's 101 left on the
// device is not taken for the end.
TEST(EmuStatus, FollowFitsTheTerminalAndEndsWithTheUpdate)
{
    FullPackage pkg;
    ASSERT_EQ(pkg.Make(), "");
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    // Log lines longer than the screen is wide.
    ASSERT_TRUE(dev.writeFile("/var/log/update.log", std::string(200, 'w') + "\n"));
    std::vector<std::string> vFrames;
    ts::RunResult rUpdate;
    int iStatus = FollowOnATerminal(dev, 80, 24, vFrames, [&]() {
        usleep(300 * 1000);
        rUpdate = pkg.Update(dev);
    });
    EXPECT_EQ(rUpdate.status, 0) << rUpdate.out;
    EXPECT_EQ(iStatus, 0);
    ASSERT_GE(vFrames.size(), 3u);
    bool bSawFull = false;
    for (const std::string &strFrame : vFrames) {
        std::vector<std::string> vLines = ScreenLines(strFrame);
        ASSERT_FALSE(vLines.empty());
        EXPECT_LE(vLines.size(), 24u) << strFrame;
        EXPECT_EQ(vLines[0].rfind("progress: ", 0), 0u) << strFrame;
        for (const std::string &strLine : vLines) {
            EXPECT_LE(strLine.size(), 80u) << strLine;
        }
        bSawFull = bSawFull || Has(strFrame, "progress: [" + std::string(40, '#') + "] 100%");
    }
    EXPECT_TRUE(bSawFull);
    EXPECT_TRUE(Has(vFrames.back(), "update ended: success")) << vFrames.back();
    // The last frame leaves a row for the prompt after it, so the bar stays.
    EXPECT_LE(ScreenLines(vFrames.back()).size(), 23u) << vFrames.back();

    // The refused run's 101 ends its follow with 1; the next follow does not
    // end on it, but with the run it sees.
    ts::TempDir dir("other");
    mkdir((dir / "pkg").c_str(), 0755);
    ts::WriteFile(dir / "k", ts::RandomBytes(5000, 3));
    ts::RunResult r = ts::Run({ts::BinPath("fwpkg"), "create", "-o", dir / "pkg/Program.bin", "--inner", "I", "--pub",
                               "B3299", "--compat", "NVR-XX99", "--kernel", dir / "k"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int iRun = 0; iRun < 2; iRun++) {
        SCOPED_TRACE(iRun);
        vFrames.clear();
        iStatus = FollowOnATerminal(dev, 80, 24, vFrames, [&]() {
            usleep(300 * 1000);
            rUpdate = dev.update({"-local", dir / "pkg/", "all", "-wait"});
        });
        EXPECT_NE(rUpdate.status, 0);
        EXPECT_EQ(iStatus, 1);
        ASSERT_FALSE(vFrames.empty());
        EXPECT_TRUE(Has(vFrames.back(), "progress: failed (101)")) << vFrames.back();
        EXPECT_TRUE(Has(vFrames.back(), "update ended: failed")) << vFrames.back();
        EXPECT_TRUE(Has(dev.readFile("/var/log/update.log"), "Board type is not compatible."));
    }
}

// A check run writes no progress: its follow ends when it has, with 0.
TEST(EmuStatus, FollowEndsAfterACheckRun)
{
    FullPackage pkg;
    ASSERT_EQ(pkg.Make(), "");
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    std::vector<std::string> vFrames;
    ts::RunResult rUpdate;
    int iStatus = FollowOnATerminal(dev, 60, 10, vFrames, [&]() {
        usleep(300 * 1000);
        rUpdate = dev.update({"-local", pkg.dir / "pkg/", "all", "-check"});
    });
    EXPECT_EQ(rUpdate.status, 0) << rUpdate.out;
    EXPECT_EQ(iStatus, 0);
    ASSERT_FALSE(vFrames.empty());
    EXPECT_TRUE(Has(vFrames.back(), "update ended: success")) << vFrames.back();
    for (const std::string &strFrame : vFrames) {
        EXPECT_LE(ScreenLines(strFrame).size(), 10u) << strFrame;
    }
}

// In a real terminal (tmux, 80x24) the view never scrolls: every capture of
// the pane during an update shows the bar on its top line.
TEST(EmuStatus, FollowInTmuxKeepsTheBarOnScreen)
{
    const std::string strTmux = ts::FindTool("tmux");
    ASSERT_FALSE(strTmux.empty()) << "needs tmux";
    FullPackage pkg;
    ASSERT_EQ(pkg.Make(), "");
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ASSERT_TRUE(dev.writeFile("/var/log/update.log", std::string(300, 'w') + "\n"));
    ts::TempDir dir("tmux");
    const std::string strSock = dir / "sock";
    auto Tmux = [&](std::vector<std::string> vArgs) {
        vArgs.insert(vArgs.begin(), {strTmux, "-S", strSock});
        return ts::Run(vArgs);
    };
    ts::RunResult r = Tmux({"new-session", "-d", "-x", "80", "-y", "24", "-s", "follow",
                            ts::BinPath("nvrupd-emu") + " status " + dev.root() +
                                " --follow; echo EXIT=$?; sleep 30"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string strPane;
    for (int i = 0; i < 250 && !Has(strPane, "progress: "); i++) {
        usleep(20 * 1000); // the first frame
        strPane = Tmux({"capture-pane", "-p", "-t", "follow"}).out;
    }
    ASSERT_TRUE(Has(strPane, "progress: ")) << strPane;
    ts::RunResult rUpdate;
    std::thread thRun([&]() { rUpdate = pkg.Update(dev); });
    int iCaptures = 0;
    for (int i = 0; i < 3000 && !Has(strPane, "EXIT="); i++) { // a minute at most
        r = Tmux({"capture-pane", "-p", "-t", "follow"});
        strPane = r.out;
        if (!Has(strPane, "EXIT=")) {
            EXPECT_EQ(strPane.rfind("progress: ", 0), 0u) << strPane;
            EXPECT_LE(ScreenLines(strPane).size(), 24u);
            iCaptures++;
        }
        usleep(20 * 1000);
    }
    thRun.join();
    EXPECT_EQ(rUpdate.status, 0) << rUpdate.out;
    EXPECT_TRUE(Has(strPane, "update ended: success")) << strPane;
    EXPECT_TRUE(Has(strPane, "EXIT=0")) << strPane;
    EXPECT_GT(iCaptures, 3);
    Tmux({"kill-server"});
}

} // namespace

// Whole update runs on an emulated recorder of profile 0: the package served by
// in.tftpd on a loopback address, the package's own update tool being this
// build's update, the second stage a real process. What reaches the flash, what
// each stage publishes, what is printed, recorded and rebooted.
#include "tests/support/emu_device.h"
#include "tests/support/servers.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <termios.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Builds firmware packages from generated images, has the real update tool install them on an
// emulated recorder, and compares the flash devices, the log, the console output and the recorded
// calls with what is expected. A package must be in place before the run that reads it, either in
// the TFTP server's folder or in a local one. ProgressByPid tells from the recorded calls whether
// one process or two did the work. The fixture gives a test one server, one device and one set of
// images; tests that need a fresh or special device make their own. Two launchers, on a pipe and
// on a pseudo-terminal, serve the runs whose confirmation nobody answers.
extern char **environ;

namespace {

// The images differ in size and in the second argument of RandomBytes, so that one written to the
// wrong device shows up in the comparison.
struct Images {
    std::string kernel = ts::RandomBytes(300001, 1);
    std::string program = ts::RandomBytes(700000, 2);
    std::string web = ts::RandomBytes(90000, 3);
    std::string uboot = ts::RandomBytes(200000, 4);
};

// fwpkg create; "" on success.
std::string MakePackage(const std::string &strOut, const Images &img, const std::string &strTool,
                        const std::string &strPub = "B3216P09", const std::string &strCompat = "NVR-GA08",
                        bool bUboot = false)
{
    // fwpkg takes its images as files, so they are written to a work folder first.
    ts::TempDir work("nvrpkg");
    ts::WriteFile(work / "k", img.kernel);
    ts::WriteFile(work / "p", img.program);
    ts::WriteFile(work / "w", img.web);
    ts::WriteFile(work / "u", img.uboot);
    std::vector<std::string> v = {ts::BinPath("fwpkg"), "create", "-o", strOut, "--inner", "KRDXV300R003B09",
                                  "--pub", strPub, "--compat", strCompat, "--kernel", work / "k", "--program",
                                  work / "p", "--activex", work / "w"};
    // The boot loader image goes in only on request, because a package that holds one is needed
    // just by the tests that update uboot.
    if (bUboot) {
        v.insert(v.end(), {"--uboot", work / "u"});
    }
    // Without a tool in the package there is no second stage to hand over to, and the first one
    // installs the package itself.
    if (!strTool.empty()) {
        v.insert(v.end(), {"--update-tool", strTool});
    }
    ts::RunResult r = ts::Run(v);
    // Callers compare the result with "", so that a failed assertion prints what fwpkg wrote to
    // its error output.
    return r.status == 0 ? "" : r.err;
}

// Groups the values of the "progress <pid> <value>" lines by process, in the order in which the
// processes first appear. For example "progress 10 20", "progress 11 60", "progress 10 99" gives
// 10 with {20, 99} and then 11 with {60}. The number of groups is thus the number of processes
// that published progress.
std::vector<std::pair<int, std::vector<int>>> ProgressByPid(const std::string &strCalls)
{
    std::vector<std::pair<int, std::vector<int>>> v;
    std::istringstream in(strCalls);
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream words(strLine);
        std::string w;
        int iPid = 0;
        int iValue = 0;
        // Lines of other commands, empty lines and progress lines without two numbers are passed
        // over.
        if (!(words >> w) || w != "progress" || !(words >> iPid >> iValue)) {
            continue;
        }
        // Usually the line belongs to the process seen last. Otherwise the earlier groups are
        // searched, so that interleaved stages do not split one process into several groups.
        if (v.empty() || v.back().first != iPid) {
            bool bFound = false;
            for (auto &p : v) {
                if (p.first == iPid) {
                    p.second.push_back(iValue);
                    bFound = true;
                }
            }
            if (!bFound) {
                v.push_back({iPid, {iValue}});
            }
        } else {
            v.back().second.push_back(iValue);
        }
    }
    return v;
}

int Count(const std::string &strText, const std::string &strNeedle)
{
    int n = 0;
    for (size_t u = strText.find(strNeedle); u != std::string::npos; u = strText.find(strNeedle, u + 1)) {
        n++;
    }
    return n;
}

// The line end is part of the search, so only a recorded init call whose last word is reboot
// counts.
bool Rebooted(const ts::EmuDevice &dev) { return dev.calls().find("init reboot\n") != std::string::npos; }

class UpdateInstall : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a missing server or device is
    // reported as such and not as a failed update.
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "in.tftpd serves from a chroot: run as root";
        ASSERT_EQ(access("/usr/sbin/in.tftpd", X_OK), 0) << "needs tftpd-hpa";
        ASSERT_TRUE(tftpd_.ok());
        ASSERT_TRUE(dev_.ok()) << dev_.createResult().err;
    }
    ts::RunResult Update(std::vector<std::string> vWords, const std::string &strInput = "")
    {
        return dev_.update(vWords, {}, strInput);
    }
    // Compares only as many bytes as each image has; what follows in the device is not looked at.
    // The boot loader in mtd1 is not covered, so tests that update it check it themselves.
    bool FlashHolds(const Images &img) const
    {
        return dev_.dump("/dev/mtd4", 0, static_cast<int64_t>(img.kernel.size())) == img.kernel &&
               dev_.dump("/dev/mtd5", 0, static_cast<int64_t>(img.program.size())) == img.program &&
               dev_.dump("/dev/mtd6", 0, static_cast<int64_t>(img.web.size())) == img.web;
    }

    ts::Tftpd tftpd_; // in.tftpd on a free 127.0.0.N, port 69, where the device's tftp asks
    ts::EmuDevice dev_;
    Images img_;
};

TEST_F(UpdateInstall, TypicalRequestHandsTheInstallToThePackagesToolAndReboots)
{
    ASSERT_EQ(MakePackage(tftpd_.file("Program.bin"), img_, ts::BinPath("update")), "");
    ts::RunResult r = Update({"-tftp", tftpd_.addr(), "all"});
    const std::string strCalls = dev_.calls();
    const std::string strLog = dev_.readFile("/var/log/update.log");

    EXPECT_TRUE(FlashHolds(img_));
    EXPECT_NE(strCalls.find("tftp -g -r Program.bin -l " + dev_.path("/tmp/Program.bin") + " -b 8192 " +
                            tftpd_.addr() + "\n"),
              std::string::npos)
        << strCalls;
    EXPECT_NE(strCalls.find("killall daemon core\n"), std::string::npos);
    // The second stage's own start line: exactly the relaunch words.
    EXPECT_NE(strLog.find("Start update process: update -local " + dev_.path("/tmp/") + " all -w -loop"),
              std::string::npos)
        << strLog;
    auto vProgress = ProgressByPid(strCalls);
    // Two groups mean that two processes published: the first stage fetches and then reports the
    // end, the second one does the install steps from 60 to 100.
    ASSERT_EQ(vProgress.size(), 2u) << strCalls;
    EXPECT_EQ(vProgress[0].second, (std::vector<int>{20, 99, 100}));
    EXPECT_EQ(vProgress[1].second, (std::vector<int>{60, 70, 80, 85, 90, 95, 99, 100}));
    EXPECT_EQ(Count(r.out, "update all success!\n"), 1) << r.out;
    EXPECT_LT(r.out.find("update all success!"), r.out.rfind("done!"));
    EXPECT_LT(r.out.find("update all success!"), r.out.find("Update success. System reboot now..."));
    // The comparison above would also hold if the reboot message were missing, since npos is
    // greater than any position; this line makes sure that it is there.
    EXPECT_NE(r.out.find("Update success. System reboot now..."), std::string::npos);
    // rfind with position 0 yields 0 only when the record begins with this text. The spelling is
    // matched as the tool writes it.
    EXPECT_EQ(dev_.readFile("/var/runtime/log/update_record.log").rfind(
                  "Previous Verion: KRDXV300R003B03\nUpgraded Verion: KRDXV300R003B09\n", 0),
              0u);
    EXPECT_EQ(Count(strCalls, "init reboot\n"), 1);
    // Both names of the package have to go, its own and the hard link made for the second stage.
    EXPECT_FALSE(dev_.exists("/tmp/Program.bin"));
    EXPECT_FALSE(dev_.exists("/tmp/lnAll.bin"));
}

TEST_F(UpdateInstall, APackageWithoutItsToolIsInstalledByTheFirstStageWithoutAReport)
{
    ASSERT_EQ(MakePackage(tftpd_.file("Program.bin"), img_, ""), "");
    ts::RunResult r = Update({"-tftp", tftpd_.addr(), "all"});
    EXPECT_TRUE(FlashHolds(img_));
    auto vProgress = ProgressByPid(dev_.calls());
    ASSERT_EQ(vProgress.size(), 1u);
    // A single process publishes the very steps that the second stage publishes in the typical
    // run; the 20 of the handing-over stage does not appear.
    EXPECT_EQ(vProgress[0].second, (std::vector<int>{60, 70, 80, 85, 90, 95, 99, 100}));
    EXPECT_EQ(r.out.find("update all success!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Update success. System reboot now..."), std::string::npos);
    EXPECT_TRUE(Rebooted(dev_));
}

TEST_F(UpdateInstall, CheckEligibilityForceAndWait)
{
    const std::string strPkg = tftpd_.file("Program.bin");
    // Taken from the fixture's device, while each case below runs on a new one. The comparison
    // relies on new devices starting with the same content in mtd4.
    const std::string strKernelBefore = dev_.dump("/dev/mtd4", 0, 4096);
    struct {
        const char *pszName;
        std::string strPub;
        std::string strCompat;
        bool bCorrupt;
        std::vector<std::string> vFlags;
        int iStatus;      // exit status when the run ends by itself; -1: it ends by the reboot
        const char *pszErr;
        bool bInstalled;
        bool bReboot;
        bool bPackageLeft;
    } astCases[] = {
        {"check, intact", "B3216P09", "NVR-GA08", false, {"-check"}, 0, nullptr, false, false, true},
        {"check, damaged", "B3216P09", "NVR-GA08", true, {"-check"}, 252, "err:-4!", false, false, false},
        {"not newer", "B3216P05", "NVR-GA08", false, {}, -1, "err:-2!", false, true, true},
        {"another board", "B3216P09", "NVR-XX99", false, {}, -1, "err:-3!", false, true, true},
        {"not newer, forced", "B3216P05", "NVR-GA08", false, {"-force", "-wait"}, 0, nullptr, true, false, false},
        {"wait", "B3216P09", "NVR-GA08", false, {"-wait"}, 0, nullptr, true, false, false},
    };
    for (const auto &c : astCases) {
        ts::EmuDevice dev;
        ASSERT_TRUE(dev.ok());
        // The package is rebuilt in each case under the same name, so the damage done in one does
        // not carry over to the next.
        ASSERT_EQ(MakePackage(strPkg, img_, ts::BinPath("update"), c.strPub, c.strCompat), "");
        if (c.bCorrupt) {
            std::string strData = ts::ReadFile(strPkg);
            // Flips a single bit of byte 5000, for example 0x41 to 0x01, which changes the content
            // but not the length.
            strData[5000] = static_cast<char>(strData[5000] ^ 0x40);
            ASSERT_TRUE(ts::WriteFile(strPkg, strData));
        }
        std::vector<std::string> vWords = {"-tftp", tftpd_.addr(), "all"};
        vWords.insert(vWords.end(), c.vFlags.begin(), c.vFlags.end());
        ts::RunResult r = dev.update(vWords);
        // When the run ends by the reboot its status is not compared. The 252 of the damaged
        // package is the error -4 cut to eight bits: 256 - 4.
        if (c.iStatus >= 0) {
            EXPECT_EQ(r.status, c.iStatus) << c.pszName << "\n" << r.out;
        }
        if (c.pszErr != nullptr) {
            EXPECT_NE(r.out.find(c.pszErr), std::string::npos) << c.pszName << "\n" << r.out;
        }
        const bool bInstalled = dev.dump("/dev/mtd4", 0, static_cast<int64_t>(img_.kernel.size())) == img_.kernel;
        EXPECT_EQ(bInstalled, c.bInstalled) << c.pszName;
        // A refused package must leave the old kernel in place. Merely not finding the new image
        // would also be true of a half-written or erased device.
        if (!c.bInstalled) {
            EXPECT_TRUE(dev.dump("/dev/mtd4", 0, 4096) == strKernelBefore) << c.pszName;
        }
        EXPECT_EQ(Rebooted(dev), c.bReboot) << c.pszName << "\n" << dev.calls();
        // An intact package stays after a check and after the refusals -2 and -3, and goes after
        // an install or when it is damaged.
        EXPECT_EQ(dev.exists("/tmp/Program.bin"), c.bPackageLeft) << c.pszName;
    }
}

// Writes an environment block made by mkenvimage into a device of the emulated
// recorder with the tool's own flash applets.
bool PutEnv(const ts::EmuDevice &dev, const std::string &strDevice, const std::string &strImage)
{
    // Flash can be programmed only from its erased state, so the erase comes first, and nothing is
    // written if it fails.
    if (dev.run({dev.path("/bin/busybox"), "flash_eraseall", dev.path(strDevice)}).status != 0) {
        return false;
    }
    return dev.run({dev.path("/bin/busybox"), "flashcp", strImage, dev.path(strDevice)}).status == 0;
}

TEST_F(UpdateInstall, AllAndUbootRelaunchTwiceAndRechecksumTheEnvironment)
{
    if (access("/usr/bin/mkenvimage", X_OK) != 0 || access("/usr/bin/fw_printenv", X_OK) != 0) {
        FAIL() << "needs u-boot-tools";
    }
    // A boot loader of revision 50 keeps its environment the older way.
    ts::EmuOptions stOpt;
    stOpt.ubootRev = "V150";
    ts::EmuDevice dev(stOpt);
    ASSERT_TRUE(dev.ok());
    ts::TempDir work("nvrenv");
    ASSERT_TRUE(ts::WriteFile(work / "env.txt", "bootdelay=3\nbootcmd=nand read 0x82000000 0xa00000\n"));
    // Both copies carry a checksum over 0x10000 bytes; the package's public
    // version (22.16) and the boot loader revision call for 0x20000.
    ASSERT_EQ(ts::Run({"/usr/bin/mkenvimage", "-s", "0x10000", "-o", work / "env.img", work / "env.txt"}).status, 0);
    // The line names the file, the offset 0 and the environment size 0x20000, so fw_printenv
    // checks the checksum over the larger size, the one the update has to produce.
    ASSERT_TRUE(ts::WriteFile(work / "fw_env.config", work / "env.bin 0x0 0x20000\n"));
    // Dumps the first 0x20000 bytes of the device into the file named in the configuration and
    // reads bootdelay from it. It succeeds only when the checksum matches that size, so it serves
    // as the check both before and after the update.
    auto PrintEnv = [&](const char *pszDev) {
        ts::WriteFile(work / "env.bin", dev.dump(pszDev, 0, 0x20000));
        return ts::Run({"/usr/bin/fw_printenv", "-c", work / "fw_env.config", "bootdelay"});
    };
    ASSERT_TRUE(PutEnv(dev, "/dev/mtd2", work / "env.img"));
    ASSERT_TRUE(PutEnv(dev, "/dev/mtd7", work / "env.img"));
    // Establishes the starting point: were the old block already valid at this size, success after
    // the update would prove nothing.
    ASSERT_NE(PrintEnv("/dev/mtd2").status, 0); // its checksum does not cover 0x20000 bytes

    ASSERT_EQ(MakePackage(tftpd_.file("Program.bin"), img_, ts::BinPath("update"), "B3222P16", "NVR-GA08", true), "");
    // The u-boot step's second stage asks; its standard input is the run's.
    ts::RunResult r = dev.update({"-tftp", tftpd_.addr(), "all", "uboot", "-wait"}, {}, "y\r");
    // The run ends by itself with a status because of -wait; without it the device would reboot.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(dev.dump("/dev/mtd4", 0, static_cast<int64_t>(img_.kernel.size())) == img_.kernel);
    EXPECT_TRUE(dev.dump("/dev/mtd1", 0, static_cast<int64_t>(img_.uboot.size())) == img_.uboot);
    const std::string strLog = dev.readFile("/var/log/update.log");
    EXPECT_EQ(Count(strLog, "Start update process: update -local " + dev.path("/tmp/") + " all -w -loop"), 1);
    // One start line for each of the two relaunches, all first and then uboot, shows that the
    // steps ran as separate second stages.
    EXPECT_EQ(Count(strLog, "Start update process: update -local " + dev.path("/tmp/") + " uboot -w -loop"), 1)
        << strLog;
    // The link of the first step went back under the package's name for the second.
    EXPECT_EQ(Count(strLog, "create hard link " + dev.path("/tmp/") + "/lnAll.bin success"), 1) << strLog;
    EXPECT_EQ(Count(strLog, "create hard link " + dev.path("/tmp/") + "/lnUboot.bin success"), 1);
    EXPECT_EQ(Count(r.out, "success to update envcrc bakenvcrc. "), 2) << r.out; // first stage, u-boot stage
    EXPECT_NE(r.out.find("please confirm (y/n):"), std::string::npos);
    // One success line for each step. The sum is checked, so a step reported twice in place of the
    // other would be caught by the start lines above.
    EXPECT_EQ(Count(r.out, "update all success!\n") + Count(r.out, "update uboot success!\n"), 2) << r.out;
    EXPECT_FALSE(Rebooted(dev));

    // Both copies must now verify at 0x20000 and still hold the old bootdelay: the checksum was
    // made anew and the variable kept.
    for (const char *pszDev : {"/dev/mtd2", "/dev/mtd7"}) {
        ts::RunResult p = PrintEnv(pszDev);
        EXPECT_EQ(p.status, 0) << pszDev << p.err;
        EXPECT_EQ(p.out, "bootdelay=3\n") << pszDev;
    }
}

// Runs update with a standard input that stays open and silent.
ts::RunResult UpdateWithSilentInput(const ts::EmuDevice &dev, const std::vector<std::string> &vWords)
{
    int aiIn[2];
    // O_CLOEXEC keeps the child from inheriting the pipe's own descriptors. The copy that the
    // spawn actions place at 0 does not carry the flag and stays open.
    if (pipe2(aiIn, O_CLOEXEC) != 0) {
        return {};
    }
    ts::TempDir out("nvrout");
    std::vector<std::string> vArgs = {ts::BinPath("update")};
    vArgs.insert(vArgs.end(), vWords.begin(), vWords.end());
    // These pointers lead into the strings of vArgs, and later those of vE into vEnv, so neither
    // list may change before the spawn.
    std::vector<char *> v;
    for (auto &s : vArgs) {
        v.push_back(s.data());
    }
    v.push_back(nullptr);
    std::vector<std::string> vEnv;
    for (char **e = environ; *e != nullptr; e++) {
        vEnv.emplace_back(*e);
    }
    for (const auto &[k, val] : dev.env()) {
        vEnv.push_back(k + "=" + val);
    }
    std::vector<char *> vE;
    for (auto &s : vEnv) {
        vE.push_back(s.data());
    }
    vE.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, aiIn[0], 0);
    // The output goes to a file and not to a pipe, so that the child cannot block on a full pipe
    // while this function does nothing but wait for it.
    posix_spawn_file_actions_addopen(&fa, 1, (out / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ts::RunResult r;
    if (posix_spawn(&pid, v[0], &fa, nullptr, v.data(), vE.data()) == 0) {
        int iStatus = 0;
        waitpid(pid, &iStatus, 0);
        r.status = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
    }
    posix_spawn_file_actions_destroy(&fa);
    // The write end is closed only after the child has ended. Closed earlier, it would give the
    // reader an end of file, which is something other than an operator who stays silent.
    close(aiIn[0]);
    close(aiIn[1]);
    r.out = ts::ReadFile(out / "out");
    return r;
}

TEST_F(UpdateInstall, AnUnansweredConfirmationIsAStallAndTheDeviceReboots)
{
    ts::TempDir pkg("nvrpkg");
    ASSERT_EQ(MakePackage(pkg / "Program.bin", img_, "", "B3216P09", "NVR-GA08", true), "");
    // A run with -loop asks before a u-boot update.
    dev_.setTimeScale("0.001");
    ts::RunResult r = UpdateWithSilentInput(dev_, {"-local", pkg.path(), "uboot", "-loop"});
    EXPECT_NE(r.out.find("please confirm (y/n):"), std::string::npos) << r.out;
    // A stall has no failure code of its own to print.
    EXPECT_EQ(r.out.find("err:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Update failed. System reboot soon..."), std::string::npos) << r.out;
    EXPECT_TRUE(Rebooted(dev_));
    // The new boot loader must not have been written, since the confirmation was never given.
    EXPECT_FALSE(dev_.dump("/dev/mtd1", 0, static_cast<int64_t>(img_.uboot.size())) == img_.uboot);
}

// Runs update on a pseudo-terminal that nobody types on: its console output,
// exit status, and the terminal's attributes before and after.
struct TerminalRun {
    std::string out;
    // Stays -1 when no pseudo-terminal could be opened, a value no exit status can have.
    int status = -1;
    struct termios before = {};
    struct termios after = {};
};

TerminalRun UpdateOnSilentTerminal(const ts::EmuDevice &dev, const std::vector<std::string> &vWords)
{
    TerminalRun r;
    int iMaster = -1;
    int iSlave = -1;
    if (openpty(&iMaster, &iSlave, nullptr, nullptr, nullptr) != 0) {
        return r;
    }
    // Taken before the child exists, so that nothing the tool does to the terminal can already be
    // in it.
    tcgetattr(iSlave, &r.before);
    std::vector<std::string> vArgs = {ts::BinPath("update")};
    vArgs.insert(vArgs.end(), vWords.begin(), vWords.end());
    std::vector<char *> v;
    for (auto &s : vArgs) {
        v.push_back(s.data());
    }
    v.push_back(nullptr);
    const std::map<std::string, std::string> mEnv = dev.env();
    // Empties the stdio buffers before the fork, so that the child does not start with a copy of
    // pending output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The order matters: only a session leader without a controlling terminal can take one, so
        // setsid comes before TIOCSCTTY. After that the slave becomes the child's standard input,
        // output and error.
        setsid();
        ioctl(iSlave, TIOCSCTTY, 0);
        dup2(iSlave, 0);
        dup2(iSlave, 1);
        dup2(iSlave, 2);
        close(iMaster);
        close(iSlave);
        for (const auto &[k, val] : mEnv) {
            // The last argument lets the device's value replace one of the same name inherited
            // from the test program.
            setenv(k.c_str(), val.c_str(), 1);
        }
        execv(v[0], v.data());
        _exit(127);
    }
    // The slave stays open here, so that its attributes can be read after the end.
    int iStatus = 0;
    // Reads while the child runs, because a terminal buffer that nobody empties would block its
    // writes. The end is asked for only when 100 ms pass without output or a read brings nothing.
    // If the fork failed, the loop is not entered.
    for (bool bEnded = pid < 0; !bEnded;) {
        struct pollfd st = {iMaster, POLLIN, 0};
        if (poll(&st, 1, 100) > 0) {
            char ac[4096];
            ssize_t n = read(iMaster, ac, sizeof(ac));
            if (n > 0) {
                r.out.append(ac, static_cast<size_t>(n));
                continue;
            }
        }
        bEnded = waitpid(pid, &iStatus, WNOHANG) == pid;
    }
    // The child may have written between the last read and its end, so the rest is collected here.
    // The poll does not wait, and with no data left the loop ends.
    for (;;) {
        struct pollfd st = {iMaster, POLLIN, 0};
        char ac[4096];
        ssize_t n = poll(&st, 1, 0) > 0 ? read(iMaster, ac, sizeof(ac)) : 0;
        if (n <= 0) {
            break;
        }
        r.out.append(ac, static_cast<size_t>(n));
    }
    r.status = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
    // Read after the child's end and before the slave is closed, so it shows the state in which
    // the tool left the terminal.
    tcgetattr(iSlave, &r.after);
    close(iSlave);
    close(iMaster);
    return r;
}

TEST_F(UpdateInstall, ACheckRunThatStallsAtTheConfirmationEndsCleanlyWithItsStatus)
{
    ts::TempDir pkg("nvrpkg");
    ASSERT_EQ(MakePackage(pkg / "Program.bin", img_, "", "B3216P09", "NVR-GA08", true), "");
    dev_.setTimeScale("0.001");
    // With -check nothing reboots: the process ends while its worker still
    // waits for the answer.
    for (bool bTerminal : {false, true}) {
        SCOPED_TRACE(bTerminal ? "terminal" : "pipe");
        const std::vector<std::string> vWords = {"-local", pkg.path(), "uboot", "-loop", "-check"};
        TerminalRun t;
        if (bTerminal) {
            t = UpdateOnSilentTerminal(dev_, vWords);
        } else {
            ts::RunResult p = UpdateWithSilentInput(dev_, vWords);
            t.out = p.out;
            t.status = p.status;
        }
        // The error -5 cut to eight bits is 251, which is what waitpid can report of it.
        EXPECT_EQ(t.status, -5 & 0xff) << t.out;
        EXPECT_NE(t.out.find("please confirm (y/n):"), std::string::npos) << t.out;
        const std::string strLast = "load or update failed!err:-5";
        const size_t uLast = t.out.find(strLast);
        ASSERT_NE(uLast, std::string::npos) << t.out;
        // Searches from the end of the last line onwards. Line ends are allowed, including the
        // carriage return that a terminal adds; any other character would be output after the
        // run's final message.
        EXPECT_EQ(t.out.find_first_not_of("\r\n", uLast + strLast.size()), std::string::npos)
            << "after the last line: " << t.out.substr(uLast);
        if (bTerminal) {
            // The operator's terminal is left as it was found, not in raw mode.
            EXPECT_EQ(t.after.c_lflag, t.before.c_lflag);
            EXPECT_EQ(t.after.c_iflag, t.before.c_iflag);
            EXPECT_EQ(t.after.c_oflag, t.before.c_oflag);
        }
    }
    EXPECT_FALSE(Rebooted(dev_));
    EXPECT_TRUE(ts::ReadFile(dev_.path("/var/log/update.log")).find("load or update failed!err:-5") !=
                std::string::npos);
}

TEST_F(UpdateInstall, ASecondStageLongerThanTheStallLimitIsNoStall)
{
    // The package's tool waits longer than 601 polls of the first stage take
    // at this time scale, then becomes the real tool.
    ts::TempDir work("nvrtool");
    // It then puts the real tool in its own place and runs it under the same
    // name, as a second stage started directly would run; its own watch loop
    // gets a longer limit, so that a busy machine cannot make it stall.
    ASSERT_TRUE(ts::WriteFile(work / "tool", "#!/bin/bash\n/bin/sleep 2\ncp " + dev_.path("/usr/bin/update") +
                                                 " \"$0.new\" && mv \"$0.new\" \"$0\" && NVRUPD_TIMESCALE=0.1 exec \"$0\" \"$@\"\n"));
    ASSERT_EQ(chmod((work / "tool").c_str(), 0755), 0);
    ASSERT_EQ(MakePackage(tftpd_.file("Program.bin"), img_, work / "tool"), "");
    // Makes the first stage's stall limit shorter than the tool's two seconds of sleep, the
    // situation this test is about. The script gives the real tool its own scale of 0.1.
    dev_.setTimeScale("0.001");
    ts::RunResult r = Update({"-tftp", tftpd_.addr(), "all"});
    EXPECT_EQ(r.out.find("err:"), std::string::npos) << r.out;
    EXPECT_TRUE(FlashHolds(img_));
    EXPECT_NE(r.out.find("Update success. System reboot now..."), std::string::npos) << r.out;
    // Exactly one reboot: the first stage must not add one of its own by taking the long second
    // stage for a stall.
    EXPECT_EQ(Count(dev_.calls(), "init reboot\n"), 1);
}

TEST_F(UpdateInstall, LocalPackageIsLinkedInPlaceOnTmpfsAndCopiedFromADisk)
{
    // /dev/shm is a tmpfs on Linux. The name is an array and not a pointer to a literal, because
    // mkdtemp writes the final characters into it.
    char szShm[] = "/dev/shm/nvr.XXXXXX";
    ASSERT_NE(mkdtemp(szShm), nullptr);
    ts::TempDir disk("nvrdisk"); // /tmp of this workstation is a disk
    struct {
        std::string strDir;
        bool bCopied;
    } astCases[] = {{szShm, false}, {disk.path(), true}};
    for (const auto &c : astCases) {
        ts::EmuDevice dev;
        ASSERT_TRUE(dev.ok());
        const std::string strPkg = c.strDir + "/Program.bin";
        ASSERT_EQ(MakePackage(strPkg, img_, ts::BinPath("update")), "");
        const std::string strData = ts::ReadFile(strPkg);
        ts::RunResult r = dev.update({"-local", c.strDir, "all", "-wait"});
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string strLog = dev.readFile("/var/log/update.log");
        // The folder as the relaunch line shows it: a copied package is announced with the
        // device's /tmp without a final slash, one linked in place with its own folder and a
        // slash.
        const std::string strDir = c.bCopied ? dev.path("/tmp") : c.strDir + "/";
        // Comparing the search result with bCopied checks both directions: the copy must be logged
        // for the disk and must not be logged for the tmpfs.
        EXPECT_EQ(strLog.find("update relocate " + strPkg + " -> " + dev.path("/tmp/Program.bin")) != std::string::npos,
                  c.bCopied)
            << strLog;
        EXPECT_NE(strLog.find("Start update process: update -local " + strDir + " all -w -loop"), std::string::npos)
            << strLog;
        // The link name is joined with one more slash, so the package linked in place is logged
        // with two, as in /dev/shm/nvr.abc123//lnAll.bin. The text has to match as logged,
        // although both spellings name the same file.
        EXPECT_NE(strLog.find("create hard link " + strDir + "/lnAll.bin success"), std::string::npos) << strLog;
        EXPECT_TRUE(dev.dump("/dev/mtd4", 0, static_cast<int64_t>(img_.kernel.size())) == img_.kernel);
        // The operator's package is left as it was, and no link stays beside it.
        EXPECT_TRUE(ts::ReadFile(strPkg) == strData);
        EXPECT_FALSE(ts::Exists(c.strDir + "/lnAll.bin"));
        // Empties the folder, since the rmdir after the loop removes only an empty one.
        remove(strPkg.c_str());
    }
    rmdir(szShm);
}

TEST_F(UpdateInstall, ALeftOverLinkNameIsNeitherLinkedNorRenamed)
{
    ASSERT_EQ(MakePackage(tftpd_.file("Program.bin"), img_, ts::BinPath("update")), "");
    // An ordinary file at the link's name is treated differently from the links and folders of the
    // next test: it stays as it is, and the install goes on with the package's own name.
    ASSERT_TRUE(dev_.writeFile("/tmp/lnAll.bin", "left over"));
    ts::RunResult r = Update({"-tftp", tftpd_.addr(), "all", "-wait"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(FlashHolds(img_));
    EXPECT_EQ(dev_.readFile("/tmp/lnAll.bin"), "left over");
    // The second stage's clean-up took the only name of the package.
    EXPECT_FALSE(dev_.exists("/tmp/Program.bin"));
    // With the name taken no link is made, so the log must not mention one.
    EXPECT_EQ(dev_.readFile("/var/log/update.log").find("create hard link"), std::string::npos);
}

TEST_F(UpdateInstall, AnythingButAFileAtTheLinkNameIsReplaced)
{
    ASSERT_EQ(MakePackage(tftpd_.file("Program.bin"), img_, ts::BinPath("update")), "");
    ts::TempDir outside;
    const std::string strLinkName = dev_.path("/tmp/lnAll.bin");
    // The dangling link would show a tool that creates a file through it, the link to a file one
    // that overwrites its target, and the folder one that can remove only plain names.
    struct {
        const char *pszWhat;
        std::string strTarget; // of the link planted; "" plants a folder
    } astCases[] = {
        {"dangling link", outside / "absent"},
        {"link to a file", outside / "victim"},
        {"folder", ""},
    };
    ASSERT_TRUE(ts::WriteFile(outside / "victim", "precious"));
    for (const auto &c : astCases) {
        if (c.strTarget.empty()) {
            ASSERT_EQ(mkdir(strLinkName.c_str(), 0755), 0);
            // The file inside makes the folder impossible to remove with a plain rmdir.
            ASSERT_TRUE(ts::WriteFile(strLinkName + "/inside", "x"));
        } else {
            ASSERT_EQ(symlink(c.strTarget.c_str(), strLinkName.c_str()), 0);
        }
        // All cases run on the fixture's one device, so -wait keeps it from being rebooted between
        // them.
        ts::RunResult r = Update({"-tftp", tftpd_.addr(), "all", "-wait"});
        EXPECT_EQ(r.status, 0) << c.pszWhat << "\n" << r.out;
        EXPECT_TRUE(FlashHolds(img_)) << c.pszWhat;
        EXPECT_FALSE(Rebooted(dev_)) << c.pszWhat;
        EXPECT_NE(dev_.readFile("/var/log/update.log").find("/lnAll.bin success"), std::string::npos) << c.pszWhat;
        // Had the tool written through the dangling link, its target would exist now.
        EXPECT_FALSE(ts::Exists(outside / "absent")) << c.pszWhat;
        EXPECT_EQ(ts::ReadFile(outside / "victim"), "precious") << c.pszWhat;
        EXPECT_FALSE(dev_.exists("/tmp/lnAll.bin")) << c.pszWhat;
        // The log is removed so that the success line found in the next case comes from that
        // case's own run.
        unlink(dev_.path("/var/log/update.log").c_str());
    }
}

} // namespace

namespace {

TEST(UpdateBoard, TheToolBindsTheBoardTheDeviceWasMadeAs)
{
    // Profile 1 has no web resources: kernel and program alone are its whole
    // update, which writes the update record; on profile 0 they are not.
    Images img;
    ts::TempDir pkg("nvrpkg");
    ts::TempDir work("nvrimg");
    ts::WriteFile(work / "k", img.kernel);
    ts::WriteFile(work / "p", img.program);
    // Called directly and not through MakePackage, which always adds web resources and names no
    // profile.
    ASSERT_EQ(ts::Run({ts::BinPath("fwpkg"), "create", "-o", pkg / "Program.bin", "--profile", "1", "--inner",
                       "KRDXV300R003B09", "--pub", "B3216P09", "--compat", "NVR-GA08", "--kernel", work / "k",
                       "--program", work / "p"})
                  .status,
              0);
    // strBoard is the content expected in the device's board file: the profile, then the map.
    // Without --map the second number equals the first, as in "1 1" and "0 0"; with --map 2 on
    // profile 1 it reads "1 2".
    struct {
        int iProfile;
        std::vector<std::string> vExtra;
        std::string strBoard;
        bool bRecord;
    } astCases[] = {
        {1, {}, "1 1\n", true},
        {1, {"--map", "2"}, "1 2\n", true},
        {0, {}, "0 0\n", false},
    };
    for (const auto &c : astCases) {
        ts::EmuOptions stOpt;
        stOpt.profile = c.iProfile;
        stOpt.extraArgs = c.vExtra;
        ts::EmuDevice dev(stOpt);
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        EXPECT_EQ(ts::ReadFile(dev.root() + "/.emu/board"), c.strBoard);
        // Names kernel and program one by one and not as "all", so whether that makes a whole
        // update depends on the board the tool found.
        ts::RunResult r = dev.update({"-local", pkg.path(), "uImage", "program", "-wait"});
        EXPECT_EQ(r.status, 0) << r.out;
        // The kernel is installed on all three boards, so a missing record on profile 0 does not
        // come from a failed install.
        EXPECT_TRUE(dev.dump("/dev/mtd4", 0, static_cast<int64_t>(img.kernel.size())) == img.kernel) << c.strBoard;
        EXPECT_EQ(dev.exists("/var/runtime/log/update_record.log"), c.bRecord) << c.strBoard;
    }
}

} // namespace

// The device tool doubles of an emulated device: how they are laid out, what
// they record, and that they act only on their own device.
#include "tests/support/emu_device.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

// Each test builds a temporary emulated device, runs its tool doubles and compares exit status,
// output and the device's own list of recorded calls with exact expected text. Most command lines
// go through a shell whose PATH starts in the device's bin, so a bare word such as reboot resolves
// to the double. Proc supplies real background processes with a chosen name and root, which the
// killall and pidof tests need as bystanders or targets. A test waits for such a process to show
// its own command line before running a double that might look for it.
extern char **environ;

namespace {

// The built emulator program, used both as a command that lists recorded calls and as the target
// of a hand-made link.
std::string Emu() { return ts::BinPath("nvrupd-emu"); }

// Runs a shell line the way the update tool does: the device's bin first on PATH.
ts::RunResult Sh(const ts::EmuDevice &dev, const std::string &strLine)
{
    const char *pszPath = getenv("PATH");
    // The device's bin must come first: with the order reversed, killall or reboot in a test line
    // would run the workstation's own program. Names missing from that directory still resolve
    // through the inherited PATH, or through /usr/bin:/bin when none is set.
    return dev.run({"/bin/sh", "-c", strLine}, {{"PATH", dev.path("/bin") + ":" + (pszPath ? pszPath : "/usr/bin:/bin")}});
}

std::string RealPath(const std::string &str)
{
    char sz[PATH_MAX];
    // An unresolvable path gives an empty string. The layout test first asserts that the expected
    // path is not empty, so two failed lookups cannot compare as equal.
    return realpath(str.c_str(), sz) ? sz : "";
}

// A background process with a chosen program, argv[0] and NVRUPD_ROOT; ended
// (by its id) when it goes out of scope.
class Proc {
public:
    // The program is given as a path, since posix_spawn does not search PATH, and argv[0] is
    // chosen apart from it so that a process can go by two different names. A null pszRoot gives a
    // process without NVRUPD_ROOT, which belongs to no device.
    Proc(const std::string &strProgram, const std::string &strArgv0, const char *pszRoot)
    {
        std::vector<std::string> vEnv;
        for (char **pp = environ; *pp != nullptr; ++pp) {
            // The 12 characters compared include the equals sign, so a longer variable name with
            // the same start is kept. An inherited root is dropped, or a process meant to have
            // none would carry the test runner's.
            if (strncmp(*pp, "NVRUPD_ROOT=", 12) != 0) {
                vEnv.emplace_back(*pp);
            }
        }
        if (pszRoot != nullptr) {
            vEnv.push_back(std::string("NVRUPD_ROOT=") + pszRoot);
        }
        // The pointers are taken after vEnv has its final size. Growing it later could move the
        // strings and leave pointers to freed memory.
        std::vector<char *> vEnvp;
        for (auto &str : vEnv) {
            vEnvp.push_back(str.data());
        }
        // posix_spawn finds the end of the environment by this null entry.
        vEnvp.push_back(nullptr);
        std::string strA0 = strArgv0;
        // Ten minutes of sleep outlast the test, and WaitStarted looks for the same number in the
        // command line.
        std::string strArg = "600";
        char *apszArgv[] = {strA0.data(), strArg.data(), nullptr};
        if (posix_spawn(&m_iPid, strProgram.c_str(), nullptr, nullptr, apszArgv, vEnvp.data()) != 0) {
            // A failed spawn leaves the id unspecified, so it is set to a value that the
            // destructor and the queries treat as no process.
            m_iPid = -1;
        }
    }
    ~Proc()
    {
        // The guard matters because kill with -1 signals every process the caller may signal.
        // After SIGKILL the wait returns soon and removes the zombie.
        if (m_iPid > 0) {
            kill(m_iPid, SIGKILL);
            waitpid(m_iPid, nullptr, 0);
        }
    }
    // A copy would own the same id, and the second destructor could signal a process that had
    // since been given that number.
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;
    pid_t pid() const { return m_iPid; }
    // True once the child runs its program with the given argv[0].
    bool WaitStarted(const std::string &strArgv0) const
    {
        // Polls every 10 ms, up to 3000 times, so at least 30 seconds pass before it gives up.
        // Without a child it returns false at once.
        for (int i = 0; m_iPid > 0 && i < 3000; ++i) {
            std::string strCmd = ts::ReadFile("/proc/" + std::to_string(m_iPid) + "/cmdline");
            // The kernel separates the words in cmdline with NUL bytes, so "sleep" is searched as
            // sleep, NUL, 600. The NUL is built as a one-character string because appending the
            // literal "\0" would add nothing.
            if (strCmd.find(strArgv0 + std::string(1, '\0') + "600") != std::string::npos) {
                return true;
            }
            usleep(10000);
        }
        return false;
    }
    bool Alive() const { return m_iPid > 0 && kill(m_iPid, 0) == 0; }

private:
    pid_t m_iPid = -1;
};

std::vector<std::string> Split(const std::string &str)
{
    std::istringstream is(str);
    std::vector<std::string> v;
    for (std::string w; is >> w;) {
        v.push_back(w);
    }
    // Sorted, so that two lists of process ids compare equal in whatever order they were printed.
    std::sort(v.begin(), v.end());
    return v;
}

TEST(EmuTools, InstallLaysOnlyTheDoublesAsRelativeLinks)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const std::string strExe = RealPath(dev.path("/.emu/bin/nvrupd-emu"));
    ASSERT_FALSE(strExe.empty());
    for (const char *pszLink : {"bin/killall", "bin/reboot", "bin/mount", "bin/pidof", "bin/loadtools",
                                "bin/flash_tool", "bin/tftp", "bin/ftpget", "bin/sleep", "usr/sbin/nandwrite"}) {
        char sz[PATH_MAX] = {0};
        // readlink writes no terminator; the zeroed buffer and the byte held back keep sz a valid
        // string.
        ssize_t n = readlink(dev.path(std::string("/") + pszLink).c_str(), sz, sizeof(sz) - 1);
        ASSERT_GT(n, 0) << pszLink;
        // An absolute target would still point to the old place after the device directory is
        // renamed further down.
        EXPECT_NE(sz[0], '/') << pszLink << " -> " << sz;
        EXPECT_EQ(RealPath(dev.path(std::string("/") + pszLink)), strExe) << pszLink;
    }
    // The workstation's own tools stay in charge of files.
    for (const char *pszReal : {"cp", "rm", "mv", "mkdir", "ln", "chmod", "cat", "date", "tar", "unzip"}) {
        EXPECT_FALSE(ts::Exists(dev.path(std::string("/bin/") + pszReal))) << pszReal;
    }
    struct stat st;
    ASSERT_EQ(stat(dev.path("/tmp/reboot").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    // A device moved elsewhere keeps working, and a double run without
    // NVRUPD_ROOT records into the device it lies in.
    ts::TempDir other;
    const std::string strMoved = other / "m";
    ASSERT_EQ(rename(dev.root().c_str(), strMoved.c_str()), 0);
    ts::RunResult r = ts::Run({strMoved + "/bin/killall", "daemon"}, {{"NVRUPD_ROOT", "\x01"}});
    EXPECT_EQ(r.status, 0) << r.err;
    r = ts::Run({strMoved + "/tmp/reboot"}, {{"NVRUPD_ROOT", "\x01"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The calls are read through the emulator with the new path, because dev still names the old
    // root.
    r = ts::Run({Emu(), "calls", strMoved});
    EXPECT_EQ(r.out, "killall daemon\n/tmp/reboot\n");
    // Moved back so that dev's root exists again when dev goes out of scope.
    ASSERT_EQ(rename(strMoved.c_str(), dev.root().c_str()), 0);
}

TEST(EmuTools, SleepTakesTheScaledTimeAndRefusesWhatIsNoNumber)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    dev.setTimeScale("0.001");
    // 33.5 s of the device's time; a fraction of a second here.
    auto t0 = std::chrono::steady_clock::now();
    ts::RunResult r = Sh(dev, "sleep 30 && sleep 1.5 2");
    double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 0) << r.err;
    // The limit lies below the unscaled 33.5 s, so a sleep that ignored the scale would fail, yet
    // it leaves a slow machine ample room.
    EXPECT_LT(dSeconds, 20.0);
    EXPECT_EQ(dev.calls(), "sleep 30\nsleep 1.5 2\n");
    for (const char *pszBad : {"", "abc", "-1", "1x", ".", "1.2.3", "0x10"}) {
        // The empty entry stands for no argument at all and expects the usage text. The others are
        // quoted and must be rejected whole: strtod alone would read 0x10 as 16 and take the 1
        // from 1x.
        r = Sh(dev, std::string("sleep ") + (pszBad[0] != '\0' ? "'" + std::string(pszBad) + "'" : ""));
        EXPECT_EQ(r.status, 1) << pszBad;
        EXPECT_NE(r.err.find(pszBad[0] != '\0' ? "sleep: invalid number '" + std::string(pszBad) + "'" : "Usage: sleep"),
                  std::string::npos)
            << pszBad << ": " << r.err;
    }
}

TEST(EmuTools, RecordersRecordEveryCallAndKeepTheFilesTheyWereGiven)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ASSERT_TRUE(dev.writeFile("/tmp/manu info.txt", "SN=1\n"));
    ASSERT_TRUE(dev.writeFile("/tmp/res.tar.gz", "archive"));
    // The doubles must never reach a process of the workstation.
    Proc sleeper("/bin/sleep", "sleep", nullptr);
    ASSERT_TRUE(sleeper.WaitStarted("sleep"));

    // The commands are joined with &&, so a final status of 0 means that each of them succeeded,
    // including flash_tool on a file that does not exist.
    ts::RunResult r = Sh(dev, "killall daemon core && killall -9 sleep && "
                             "mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime && reboot && "
                             "\"$NVRUPD_ROOT/tmp/reboot\" && "
                             "loadtools \"$NVRUPD_ROOT/tmp/manu info.txt\" ManuInfo && "
                             "flash_tool w \"$NVRUPD_ROOT/tmp/res.tar.gz\" && flash_tool w /nonexistent");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sleeper.Alive());

    const std::string strR = dev.root();
    // Words are recorded as given, with quotes around the path that holds a space. The device's
    // /tmp/reboot is recorded without the root, which tells it from the plain reboot.
    EXPECT_EQ(dev.calls(), "killall daemon core\n"
                           "killall -9 sleep\n"
                           "mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime\n"
                           "reboot\n"
                           "/tmp/reboot\n"
                           "loadtools '" + strR + "/tmp/manu info.txt' ManuInfo\n"
                           "flash_tool w " + strR + "/tmp/res.tar.gz\n"
                           "flash_tool w /nonexistent\n");
    EXPECT_EQ(dev.readFile("/.emu/files/manu info.txt"), "SN=1\n");
    EXPECT_EQ(dev.readFile("/.emu/files/res.tar.gz"), "archive");

    // With --times every line starts with its millisecond stamp and a tab.
    std::istringstream is(dev.emu({"calls", dev.root(), "--times"}).out);
    int iLines = 0;
    long long llLast = 0;
    for (std::string strLine; std::getline(is, strLine); ++iLines) {
        size_t uTab = strLine.find('\t');
        ASSERT_NE(uTab, std::string::npos) << strLine;
        long long ll = std::stoll(strLine.substr(0, uTab));
        // Equal stamps are allowed, since two calls can fall within one millisecond.
        EXPECT_GE(ll, llLast);
        llLast = ll;
    }
    // One line for each of the eight commands above; without this count, empty output would pass
    // the loop unchecked.
    EXPECT_EQ(iLines, 8);
}

TEST(EmuTools, DoubleOutsideAnyDeviceRefusesAndRecordsNothing)
{
    ts::TempDir dir;
    // The link lies in a plain directory, so neither the environment nor its own location leads
    // the double to a device.
    ASSERT_EQ(symlink(Emu().c_str(), (dir / "killall").c_str()), 0);
    ts::RunResult r = ts::Run({dir / "killall", "daemon"}, {{"NVRUPD_ROOT", "\x01"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("NVRUPD_ROOT"), std::string::npos) << r.err;
    EXPECT_FALSE(ts::Exists(dir / ".emu"));
}

TEST(EmuTools, PidofSeesOnlyProcessesOfItsOwnDevice)
{
    ts::EmuDevice devA;
    ts::EmuDevice devB;
    ASSERT_TRUE(devA.ok() && devB.ok()) << devA.createResult().err;
    // Linux takes a process's comm from the path that was executed, not from the link's target, so
    // this sleep is called update.
    ASSERT_EQ(symlink("/bin/sleep", devA.path("/tmp/update").c_str()), 0);
    ASSERT_EQ(symlink("/bin/sleep", devB.path("/tmp/update").c_str()), 0);
    // Matched by comm (the program's name) ...
    Proc a1(devA.path("/tmp/update"), "update", devA.root().c_str());
    // ... or by argv[0]'s basename, with the root spelt with a trailing slash.
    Proc a2("/bin/sleep", devA.path("/tmp/update"), (devA.root() + "/").c_str());
    Proc b1(devB.path("/tmp/update"), "update", devB.root().c_str());
    // Runs the same program under the same name as a1, so the missing NVRUPD_ROOT is what sets it
    // apart.
    Proc host(devA.path("/tmp/update"), "update", nullptr);
    for (const Proc *p : {&a1, &b1, &host}) {
        ASSERT_TRUE(p->WaitStarted("update"));
    }
    ASSERT_TRUE(a2.WaitStarted(devA.path("/tmp/update")));

    ts::RunResult r = Sh(devA, "pidof update");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Split(r.out), Split(std::to_string(a1.pid()) + " " + std::to_string(a2.pid())));
    EXPECT_EQ(r.out.back(), '\n');
    // Two ids need exactly one space, so a trailing separator would show here.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), ' '), 1) << r.out;

    r = Sh(devB, "pidof nosuch update");
    EXPECT_EQ(r.status, 0);
    // A name without a match adds nothing and does not spoil the status as long as another name
    // matches.
    EXPECT_EQ(r.out, std::to_string(b1.pid()) + "\n");

    r = Sh(devA, "pidof nosuch");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(devA.calls(), "pidof update\npidof nosuch\n");
}

TEST(ToolDoubles, DeviceToolsExitAsTheDeviceIsTold)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ASSERT_EQ(mkdir(dev.path("/.emu/exit").c_str(), 0755), 0);
    // Each line is an exit status and, optionally, a word to look for in the call. For "flash_tool
    // w /tmp/other" the logo.gz line does not apply and the w line gives 6.
    ASSERT_TRUE(dev.writeFile("/.emu/exit/flash_tool", "4 logo.gz\n6 w\n"));
    ASSERT_TRUE(dev.writeFile("/.emu/exit/loadtools", "3\n"));
    ASSERT_TRUE(dev.writeFile("/tmp/logo.gz", "logo"));
    const struct {
        std::string strLine;
        int iStatus;
    } astCases[] = {
        {"flash_tool x \"$NVRUPD_ROOT/tmp/logo.gz\"", 4},  // by base name
        {"flash_tool w /tmp/other", 6},                      // by argument
        {"flash_tool r /tmp/other", 0},                      // no line matches
        {"loadtools /tmp/a CfgInfo", 3},                     // a line without a word matches every call
    };
    for (const auto &c : astCases) {
        EXPECT_EQ(Sh(dev, c.strLine).status, c.iStatus) << c.strLine;
    }
    // The call is recorded and the file kept all the same.
    EXPECT_EQ(dev.readFile("/.emu/files/logo.gz"), "logo");
    EXPECT_NE(dev.calls().find("flash_tool x " + dev.root() + "/tmp/logo.gz\n"), std::string::npos) << dev.calls();
}

} // namespace

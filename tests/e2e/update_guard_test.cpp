// Relocation into RAM and the single-instance guard of the update executable on
// emulated devices, and the reboot that follows a failed relocation.
#include "tests/support/emu_device.h"
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Runs the real update tool on emulated devices, mainly to check what happens before a download:
// the refusal of a second instance, the copying of the executable to /tmp/memupdate, and the
// reboot when that copying fails. Each test makes its own device, prepares the situation, runs the
// tool, then judges it by its console output, the files it leaves and the calls the device
// recorded. RunningInstance and SimultaneousRuns supply the competing processes; the second holds
// its children at a pipe until all of them exist. Many requests use the incomplete address
// 127.0.1, so that a run which passes the guard ends at validation without touching the network.
extern char **environ;

namespace {

// A process of the device named like the tool ("update"), sleeping until the
// test ends it (by its id).
class RunningInstance {
public:
    explicit RunningInstance(const ts::EmuDevice &dev)
    {
        std::string strRoot = "NVRUPD_ROOT=" + dev.root();
        // The path given to posix_spawn is /bin/sleep but argv[0] is "update", so the process
        // carries the tool's name while it only sleeps, for 300 seconds at most.
        char *apszArgv[] = {const_cast<char *>("update"), const_cast<char *>("300"), nullptr};
        // The root variable is the whole environment of the process; it is what ties the sleeper
        // to this device and not to another one.
        char *apszEnv[] = {strRoot.data(), nullptr};
        if (posix_spawn(&m_pid, "/bin/sleep", nullptr, nullptr, apszArgv, apszEnv) != 0) {
            // After a failed spawn the id is unspecified, so it is set back to -1, the value that
            // ok() and the destructor take as "no process".
            m_pid = -1;
        }
    }
    ~RunningInstance()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int iStatus;
            // SIGKILL alone would leave a zombie under the name "update" until the test program
            // ends, so the child is reaped here as well.
            waitpid(m_pid, &iStatus, 0);
        }
    }
    RunningInstance(const RunningInstance &) = delete;
    RunningInstance &operator=(const RunningInstance &) = delete;
    bool ok() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

int Count(const std::string &strText, const std::string &strWord)
{
    int n = 0;
    // The search resumes one character after the last hit, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    for (size_t u = strText.find(strWord); u != std::string::npos; u = strText.find(strWord, u + 1)) {
        n++;
    }
    return n;
}

// Options for the tests that search dev.calls() for init; everything but initIgnoresSignals keeps
// its default.
ts::EmuOptions IgnoringInit()
{
    ts::EmuOptions st;
    st.initIgnoresSignals = true;
    return st;
}

// Runs that are started together: each child waits on one gate and is let go
// with all the others when the gate closes.
class SimultaneousRuns {
public:
    SimultaneousRuns(const ts::EmuDevice &dev, const std::vector<std::string> &vArgs, int iRuns, const ts::TempDir &out)
    {
        std::vector<std::string> vEnv;
        for (char **pp = environ; *pp != nullptr; pp++) {
            std::string strVar(*pp);
            // Variables of the NVRUPD_ family that the test program itself inherited are dropped,
            // so that only the values of this device, appended below, reach the runs.
            if (strVar.rfind("NVRUPD_", 0) != 0) {
                vEnv.push_back(strVar);
            }
        }
        for (const auto &kv : dev.env()) {
            vEnv.push_back(kv.first + "=" + kv.second);
        }
        // The pointer arrays built below point into these strings, so neither vector of strings
        // may change once its pointers are taken. All of it is prepared before the first fork,
        // which leaves the children little more to do than wait and exec.
        std::vector<std::string> vArgv = {ts::BinPath("update")};
        vArgv.insert(vArgv.end(), vArgs.begin(), vArgs.end());
        std::vector<char *> vpArgv;
        std::vector<char *> vpEnv;
        for (std::string &str : vArgv) {
            vpArgv.push_back(str.data());
        }
        vpArgv.push_back(nullptr);
        for (std::string &str : vEnv) {
            vpEnv.push_back(str.data());
        }
        vpEnv.push_back(nullptr);

        int aiGate[2];
        if (pipe(aiGate) != 0) {
            // Without a gate nothing is started: both lists stay empty and Wait() returns an empty
            // vector.
            return;
        }
        for (int i = 0; i < iRuns; i++) {
            std::string strOut = out / ("run" + std::to_string(i));
            m_vOut.push_back(strOut);
            // O_TRUNC lets later rounds reuse the same run0, run1 and so on in one folder.
            // O_CLOEXEC closes this descriptor at exec, while the copies made by dup2 stay open.
            int iFd = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            pid_t pid = fork();
            if (pid == 0) {
                // The gate opens at end of file, which needs every write end closed. A child that
                // kept its inherited one would block itself and the others for good.
                close(aiGate[1]);
                char c;
                // Nothing is ever written to the pipe: read returns 0 once the last write end is
                // gone, and only an interrupted call is repeated.
                while (read(aiGate[0], &c, 1) < 0 && errno == EINTR) {
                }
                dup2(iFd, STDOUT_FILENO);
                dup2(iFd, STDERR_FILENO);
                execve(vpArgv[0], vpArgv.data(), vpEnv.data());
                // Reached only when execve fails. _exit skips the exit handlers and stdio buffers
                // copied from the test program, and 127 differs from the 255 the test expects.
                _exit(127);
            }
            close(iFd);
            // A failed fork is stored as -1, so that statuses and output files keep the same
            // index.
            m_vPids.push_back(pid);
        }
        close(aiGate[0]);
        close(aiGate[1]); // all go
    }
    // Exit statuses (128 + signal when killed), in start order.
    std::vector<int> Wait()
    {
        std::vector<int> v;
        for (pid_t pid : m_vPids) {
            int iStatus = 0;
            // The test for a negative id matters, since waitpid(-1) would reap some other child of
            // the test program.
            if (pid < 0 || waitpid(pid, &iStatus, 0) != pid) {
                v.push_back(-1);
            } else {
                v.push_back(WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus));
            }
        }
        // Emptying the list makes a second call harmless: the destructor calls Wait() again and
        // must not wait for ids that are already reaped.
        m_vPids.clear();
        return v;
    }
    ~SimultaneousRuns() { (void)Wait(); }
    // The output is complete only after Wait() has returned; i is the start index and must be
    // below the number of runs started.
    std::string Output(size_t i) const { return ts::ReadFile(m_vOut[i]); }

private:
    std::vector<pid_t> m_vPids;
    std::vector<std::string> m_vOut;
};

// What a folder holds, names only.
std::vector<std::string> Entries(const std::string &strDir)
{
    std::vector<std::string> v;
    // A folder that cannot be opened gives an empty list, the same as an empty folder.
    if (DIR *pDir = opendir(strDir.c_str())) {
        while (struct dirent *pst = readdir(pDir)) {
            if (strcmp(pst->d_name, ".") != 0 && strcmp(pst->d_name, "..") != 0) {
                v.push_back(pst->d_name);
            }
        }
        closedir(pDir);
    }
    // readdir promises no order, so the names are sorted to compare with a fixed list.
    std::sort(v.begin(), v.end());
    return v;
}

TEST(UpdateGuard, SecondInstanceOnTheSameDeviceIsRefused)
{
    ts::EmuDevice dev;
    ts::EmuDevice other;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ASSERT_TRUE(other.ok()) << other.createResult().err;
    RunningInstance running(dev);
    ASSERT_TRUE(running.ok());

    ts::RunResult r = dev.update({"-tftp", "127.0.1", "all"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Update is running, please wait.\n");
    // The refusal comes before the log is opened, so a refused run leaves no log behind.
    EXPECT_FALSE(dev.exists("/var/log/update.log"));

    // Another device's update is none of its business.
    r = other.update({"-tftp", "127.0.1", "all"});
    // This run fails with 255 as well, because of its address. The status therefore cannot tell
    // the two outcomes apart; the missing refusal text and the start line in the log do.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.find("Update is running"), std::string::npos) << r.out;
    EXPECT_NE(other.readFile("/var/log/update.log").find("Start update process: "), std::string::npos);
}

TEST(UpdateGuard, SecondStageIsNotRelocatedAgain)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const std::string strTool = dev.path("/tmp/busybox");
    // The tool is placed at /tmp/busybox and called with "update" as its first word, the form that
    // must count as already relocated. It goes straight on to validation, and no /tmp/memupdate
    // appears.
    ASSERT_EQ(ts::Run({"/bin/cp", ts::BinPath("update"), strTool}).status, 0);
    ts::RunResult r = dev.run({strTool, "update", "-tftp", "127.0.1", "all"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("invalid remote address: 127.0.1"), std::string::npos) << r.out;
    EXPECT_FALSE(dev.exists("/tmp/memupdate"));
}

TEST(UpdateGuard, FailedRelocationReboots)
{
    ts::EmuDevice dev(IgnoringInit());
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    // No folder where the copy should go: the copy cannot be made, and the
    // console says so (the log is not open yet).
    ASSERT_EQ(ts::Run({"/bin/rm", "-rf", dev.path("/tmp")}).status, 0);
    // With a plain file at /tmp, creating /tmp/memupdate fails whatever rights the test has, even
    // for root.
    ASSERT_TRUE(ts::WriteFile(dev.path("/tmp"), "not a folder"));
    ASSERT_TRUE(dev.recordSleeps());
    // The address is well formed here, so the failure cannot come from validation.
    ts::RunResult r = dev.update({"-tftp", "127.0.0.1", "all"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("failed to start progress " + dev.path("/tmp/memupdate")), std::string::npos) << r.out;
    EXPECT_EQ(Count(dev.calls(), "init SIGTERM"), 3) << dev.calls();
    EXPECT_EQ(dev.sleeps(), (std::vector<std::string>{"sleep 6", "sleep 2", "sleep 1"}));
    // A bare "r" without a line end; the shell's reboot line in
    // FailedDirectInstallEndsWithTheShellRebootLine leaves "r\n" instead.
    EXPECT_EQ(dev.readFile("/proc/rmc/test"), "r");
    EXPECT_FALSE(dev.exists("/var/log/update.log"));
}

TEST(UpdateGuard, AnythingAtTheRelocationNameIsReplaced)
{
    ts::EmuDevice dev(IgnoringInit());
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const std::string strMem = dev.path("/tmp/memupdate");
    // Both rounds use one device, which is why each ends by unlinking the relocated copy: the next
    // mkdir needs the name free.
    for (bool bCheck : {false, true}) {
        // A folder with a file and a folder in it, as a check run finds it too.
        ASSERT_EQ(mkdir(strMem.c_str(), 0755), 0);
        ASSERT_TRUE(ts::WriteFile(strMem + "/file", "x"));
        ASSERT_EQ(mkdir((strMem + "/sub").c_str(), 0755), 0);
        std::vector<std::string> vArgs = {"-tftp", "127.0.1", "all"};
        if (bCheck) {
            vArgs.push_back("-check");
        }
        ts::RunResult r = dev.update(vArgs);
        EXPECT_EQ(r.status, 255) << bCheck;
        EXPECT_NE(r.out.find("invalid remote address: 127.0.1\n"), std::string::npos) << bCheck << r.out;
        struct stat st;
        // lstat does not follow links, so a symbolic link left at the name would not pass for a
        // regular file.
        ASSERT_EQ(lstat(strMem.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << bCheck;
        EXPECT_EQ(dev.calls().find("init"), std::string::npos) << bCheck << dev.calls();
        // Nothing of the folder is left beside it.
        for (const std::string &strName : Entries(dev.path("/tmp"))) {
            // rfind with position 0 matches only at the start of the name. With the dot in the
            // prefix, a leftover such as memupdate.x is caught while memupdate itself passes.
            EXPECT_EQ(strName.rfind("memupdate.", 0), std::string::npos) << strName;
        }
        ASSERT_EQ(unlink(strMem.c_str()), 0);
    }
}

TEST(UpdateGuard, RelocatesFromAFolderWhoseNameHoldsABlankAndAQuote)
{
    ts::EmuDevice dev(IgnoringInit());
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    for (const char *pszFolder : {"it's a dir", "a dir"}) {
        SCOPED_TRACE(pszFolder);
        const std::string strDir = dev.path("/tmp/") + pszFolder;
        ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
        const std::string strExe = strDir + "/update";
        ASSERT_EQ(ts::Run({"/bin/cp", ts::BinPath("update"), strExe}).status, 0);
        // Removes the copy of the round before, so that the comparison below can only succeed with
        // a copy made by this run. In the first round there is nothing to remove, and the result
        // is ignored.
        unlink(dev.path("/tmp/memupdate").c_str());

        // Relocated, then refused at validation: the copy ran, nothing rebooted.
        ts::RunResult r = dev.run({strExe, "-tftp", "127.0.1", "all"});
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find("invalid remote address: 127.0.1\n"), std::string::npos) << r.out;
        // Compared inside EXPECT_TRUE, so that a mismatch does not print two whole executables.
        EXPECT_TRUE(dev.readFile("/tmp/memupdate") == ts::ReadFile(strExe));
        EXPECT_EQ(dev.calls().find("init"), std::string::npos) << dev.calls();
        for (const std::string &strName : Entries(dev.path("/tmp"))) {
            EXPECT_EQ(strName.rfind("memupdate.", 0), std::string::npos) << strName;
        }
    }
}

TEST(UpdateGuard, ExecutablePathTooLongForItsBuffer)
{
    ts::EmuDevice dev(IgnoringInit());
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    std::string strDir = dev.path("/tmp/");
    // Pads the folder path to exactly 64 characters, so the executable's path has 64 + 7 = 71. A
    // prefix of 30 characters gets 34 times 'd'. The prefix must be shorter than 64, or the
    // unsigned subtraction would wrap around.
    strDir += std::string(64 - strDir.size(), 'd');
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    const std::string strExe = strDir + "/update";
    ASSERT_EQ(ts::Run({"/bin/cp", ts::BinPath("update"), strExe}).status, 0);

    ts::RunResult r = dev.run({strExe, "-tftp", "127.0.0.1", "all"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "read update link failed, error: File name too long\n");
    // The path is read before anything is copied, yet its failure leads to the same three signals
    // as a failed copy.
    EXPECT_EQ(Count(dev.calls(), "init SIGTERM"), 3) << dev.calls();
    EXPECT_FALSE(dev.exists("/tmp/memupdate"));
}

TEST(UpdateGuard, FailedDirectInstallEndsWithTheShellRebootLine)
{
    ts::EmuDevice dev(IgnoringInit());
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    // Planted so that its removal by the failing run can be seen; emptying /proc/rmc/test likewise
    // ensures that the "r" found later was written by this run.
    ASSERT_TRUE(dev.writeFile("/tmp/update_rate.log", "5"));
    ASSERT_TRUE(dev.writeFile("/proc/rmc/test", ""));
    // -wait and -check do not keep a failed direct install from rebooting.
    ts::RunResult r = dev.update({"-local", "/nonexistent-dir", "program", "-d", "-w", "-c"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("load or update failed!\n"), std::string::npos) << r.out;
    EXPECT_FALSE(dev.exists("/tmp/update_rate.log"));
    std::string strCalls = dev.calls();
    // The line's pauses are the device shell's own sleep, in its order.
    EXPECT_NE(strCalls.find("\nsleep 3\n/tmp/reboot\nsleep 1\nreboot\nsleep 2\n"), std::string::npos) << strCalls;
    // This failure must reboot through the shell line alone, not through the signals to init that
    // a failed relocation sends.
    EXPECT_EQ(strCalls.find("init SIGTERM"), std::string::npos) << strCalls;
    EXPECT_EQ(dev.readFile("/proc/rmc/test"), "r\n");
    EXPECT_NE(dev.readFile("/var/log/update.log").find("]load or update failed!\n"), std::string::npos);
}

TEST(UpdateGuard, RunsStartedTogetherAreRefusedOrPassTheGuardAndNeverReboot)
{
    ts::EmuDevice dev(IgnoringInit());
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::TempDir out;
    // 12 rounds of 6 runs give 72 in all. How they divide into refused and passed depends on
    // timing, so the split is printed at the end and not asserted.
    constexpr int kRounds = 12;
    constexpr int kRuns = 6;
    const std::string strRefused = "Update is running, please wait.\n";
    int iRefused = 0;
    int iPassed = 0;
    for (int iRound = 0; iRound < kRounds; iRound++) {
        // A request that passes the guard ends at validation, before the network.
        SimultaneousRuns runs(dev, {"-tftp", "127.0.1", "all"}, kRuns, out);
        std::vector<int> vStatus = runs.Wait();
        for (size_t i = 0; i < vStatus.size(); i++) {
            std::string strOut = runs.Output(i);
            EXPECT_EQ(vStatus[i], 255) << "round " << iRound << ": " << strOut;
            // Both outcomes exit with 255, so the text decides. A refused run must print this one
            // line and nothing else; any other output has to show the validation error.
            if (strOut == strRefused) {
                iRefused++;
            } else {
                iPassed++;
                EXPECT_NE(strOut.find("invalid remote address: 127.0.1\n"), std::string::npos)
                    << "round " << iRound << ": " << strOut;
            }
        }
        std::string strCalls = dev.calls();
        // An assertion and not an expectation: once a run has called init, further rounds on this
        // device would say nothing useful.
        ASSERT_EQ(strCalls.find("init"), std::string::npos) << "round " << iRound << ":\n" << strCalls;
    }
    // However many were refused, nothing is left behind that shuts the guard: a
    // run on its own passes it.
    ts::RunResult r = dev.update({"-tftp", "127.0.1", "all"});
    EXPECT_NE(r.out.find("invalid remote address: 127.0.1\n"), std::string::npos) << r.out;
    // Every copy was either renamed into place or removed.
    for (const std::string &strName : Entries(dev.path("/tmp"))) {
        EXPECT_EQ(strName.rfind("memupdate.", 0), std::string::npos) << strName;
    }
    std::printf("refused %d, passed the guard %d\n", iRefused, iPassed);
}

TEST(UpdateGuard, LinksPlantedAtWorkFilesAreNeverFollowed)
{
    ts::EmuDevice dev(IgnoringInit());
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::TempDir outside;
    const std::string strVictim = outside / "victim";
    const std::string strHard = outside / "hard";
    ASSERT_TRUE(ts::WriteFile(strVictim, "precious\n"));
    ASSERT_TRUE(ts::WriteFile(strHard, "precious too\n"));
    // Sets the mode explicitly, independent of the umask, so that the check after each run can see
    // a chmod that went through the link.
    ASSERT_EQ(chmod(strVictim.c_str(), 0644), 0);

    const struct {
        const char *pszWorkFile;
        bool bHardLink;
    } astCases[] = {
        {"/tmp/memupdate", false},
        {"/tmp/memupdate", true},
        {"/tmp/psResult", false},
    };
    for (const auto &c : astCases) {
        const std::string strAt = dev.path(c.pszWorkFile);
        // From the second case on, the copy relocated by the run before occupies the name; link
        // and symlink fail on an existing one.
        unlink(strAt.c_str());
        if (c.bHardLink) {
            ASSERT_EQ(link(strHard.c_str(), strAt.c_str()), 0) << strAt;
        } else {
            ASSERT_EQ(symlink(strVictim.c_str(), strAt.c_str()), 0) << strAt;
        }
        ts::RunResult r = dev.update({"-tftp", "127.0.1", "all"});
        EXPECT_EQ(r.status, 255) << c.pszWorkFile;
        EXPECT_NE(r.out.find("invalid remote address: 127.0.1\n"), std::string::npos) << c.pszWorkFile << r.out;
        EXPECT_EQ(ts::ReadFile(strVictim), "precious\n") << c.pszWorkFile;
        EXPECT_EQ(ts::ReadFile(strHard), "precious too\n") << c.pszWorkFile;
        struct stat st;
        // stat and not lstat, as the file itself is meant. The relocated tool has to be
        // executable, so a mode change applied through the link would show here as something other
        // than 0644.
        ASSERT_EQ(stat(strVictim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.pszWorkFile;
    }
    // The relocated copy is the tool itself, a file of its own.
    struct stat st;
    ASSERT_EQ(lstat(dev.path("/tmp/memupdate").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // If the planted hard link had been written in place, the file would still share its inode
    // with "hard" and count two links.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(dev.readFile("/tmp/memupdate") == ts::ReadFile(ts::BinPath("update")));
    // Nothing else may have been created in the outside folder through a link.
    EXPECT_EQ(Entries(outside.path()), (std::vector<std::string>{"hard", "victim"}));
    EXPECT_EQ(dev.calls().find("init"), std::string::npos) << dev.calls();
}

} // namespace

// Running outside programs: status mapping of the shell, the limits of the
// argument splitter, the child that fails to execute, and the device commands.
#include "tests/support/test_support.h"
#include "tests/support/update_test_util.h"
#include "runtime/commands.h"
#include "runtime/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A script that records how many arguments it got, then exits with $EXIT_WITH.
class Recorder {
public:
    Recorder()
    {
        ts::WriteFile(m_strScript, "#!/bin/sh\necho $# > " + m_strOut + "\nexit ${EXIT_WITH:-0}\n");
        chmod(m_strScript.c_str(), 0755);
    }
    const std::string &script() const { return m_strScript; }
    bool ran() const { return ts::Exists(m_strOut); }
    int args() const { return std::atoi(ts::ReadFile(m_strOut).c_str()); }
    void reset() const { unlink(m_strOut.c_str()); }

private:
    ts::TempDir m_dir;
    std::string m_strScript = m_dir / "rec";
    std::string m_strOut = m_dir / "out";
};

std::string Words(int iCount, const std::string &strWord = "w")
{
    std::string str;
    for (int i = 0; i < iCount; i++) {
        str += " " + strWord;
    }
    return str;
}

TEST(FuncSystem, StatusMapping)
{
    EXPECT_EQ(FUNC_System("exit 0"), 0);
    EXPECT_EQ(FUNC_System("exit 1"), 1);
    EXPECT_EQ(FUNC_System("exit 77"), 77);
    EXPECT_EQ(FUNC_System("nvrupd-no-such-command-here 2>/dev/null"), 127);
    EXPECT_EQ(FUNC_System("kill -9 $$"), -1);
    EXPECT_EQ(FUNC_System(nullptr), -1);
}

TEST(FuncExecCmd, WordLimits)
{
    Recorder rec;
    // The program and 29 arguments: 30 words, the most that runs.
    EXPECT_EQ(FUNC_ExecCmd((rec.script() + Words(29)).c_str()), 0);
    EXPECT_EQ(rec.args(), 29);
    rec.reset();

    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_ExecCmd((rec.script() + Words(29) + " thirty1").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid argument: arg num 30 arg len 7\n");
    EXPECT_FALSE(rec.ran());

    // Runs of blanks and tabs separate like one.
    EXPECT_EQ(FUNC_ExecCmd((rec.script() + " \t a\t\tb  ").c_str()), 0);
    EXPECT_EQ(rec.args(), 2);
    rec.reset();

    EXPECT_EQ(FUNC_ExecCmd((rec.script() + " " + std::string(63, 'x')).c_str()), 0);
    EXPECT_EQ(rec.args(), 1);
    rec.reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_ExecCmd((rec.script() + " a " + std::string(64, 'x')).c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid argument: arg num 2 arg len 64\n");
    EXPECT_FALSE(rec.ran());
}

// The one splitter of the lines run without a shell, and the fit check that
// answers as FUNC_ExecCmd would.
TEST(FuncSplitWords, BlanksAndTabsSeparateAndNothingElse)
{
    const struct {
        const char *pszLine;
        std::vector<std::string> vWords;
    } astCases[] = {
        {"", {}},
        {" \t \t", {}},
        {"a", {"a"}},
        {" \t a\t\tb  ", {"a", "b"}},
        {"x;y 'q r' \"s\"\n", {"x;y", "'q", "r'", "\"s\"\n"}},
    };
    for (const auto &c : astCases) {
        std::vector<std::string> vGot;
        for (std::string_view sv : FUNC_SplitWords(c.pszLine)) {
            vGot.emplace_back(sv);
        }
        EXPECT_EQ(vGot, c.vWords) << c.pszLine;
    }
    EXPECT_FALSE(FUNC_CmdFits(" \t "));
    EXPECT_TRUE(FUNC_CmdFits(("p" + Words(29)).c_str()));
    EXPECT_FALSE(FUNC_CmdFits(("p" + Words(30)).c_str()));
    EXPECT_TRUE(FUNC_CmdFits(("p " + std::string(63, 'x')).c_str()));
    EXPECT_FALSE(FUNC_CmdFits(("p " + std::string(64, 'x')).c_str()));
}

TEST(FuncExecCmd, LengthLimit)
{
    Recorder rec;
    std::string strCmd = rec.script() + " a";
    strCmd.insert(rec.script().size(), 511 - strCmd.size(), ' ');
    ASSERT_EQ(strCmd.size(), 511u);
    EXPECT_EQ(FUNC_ExecCmd(strCmd.c_str()), 0);
    EXPECT_EQ(rec.args(), 1);
    rec.reset();

    strCmd.insert(rec.script().size(), 1, ' ');
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_ExecCmd(strCmd.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid argument: cmd len 512\n");
    EXPECT_FALSE(rec.ran());
}

// What /bin/sh makes of a command line: its words joined by '|', then the count.
std::string ShellWords(const std::string &strWords)
{
    ts::RunResult r = ts::Run({"/bin/sh", "-c", "set -- " + strWords + "; for w; do printf '%s|' \"$w\"; done; echo $#"});
    return r.out;
}

TEST(FuncShellWord, QuotesWhatTheShellWouldTakeApart)
{
    struct Case {
        const char *pszWord;
        const char *pszWant; // nullptr: refused
        size_t uSize;
    } const astCases[] = {
        {"/tmp/nvr.Ab1/usr/bin/update", "/tmp/nvr.Ab1/usr/bin/update", 64},
        {"a-b_c+d:e,f@g%h=i", "a-b_c+d:e,f@g%h=i", 64},
        {"my dir/update", "'my dir/update'", 64},
        {"tab\there", "'tab\there'", 64},
        {"it's", "'it'\\''s'", 64},
        {"''", "''\\'''\\'''", 64},
        {"$(reboot)", "'$(reboot)'", 64},
        {"`reboot`", "'`reboot`'", 64},
        {"$HOME", "'$HOME'", 64},
        {"a;b|c&d>e<f", "'a;b|c&d>e<f'", 64},
        {"*?[x]~", "'*?[x]~'", 64},
        {"\"x\"\\", "'\"x\"\\'", 64},
        {"line\nbreak", "'line\nbreak'", 64},
        {"", "''", 64},
        // The buffer holds the word and its terminating zero, or nothing.
        {"abcdef", "abcdef", 7},
        {"abcdef", nullptr, 6},
        {"a b", "'a b'", 6},
        {"a b", nullptr, 5},
        {"'", "''\\'''", 7},
        {"'", nullptr, 6},
        {"", "''", 3},
        {"", nullptr, 2},
        {"x", nullptr, 1},
        {"x", nullptr, 0},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(testing::Message() << "[" << c.pszWord << "] in " << c.uSize);
        char szBuf[64];
        memset(szBuf, 'Z', sizeof(szBuf));
        int iRet = FUNC_ShellWord(c.pszWord, szBuf, c.uSize);
        if (c.pszWant == nullptr) {
            EXPECT_EQ(iRet, -1);
            if (c.uSize > 0) {
                EXPECT_EQ(szBuf[0], '\0'); // never a cut word
            }
            continue;
        }
        ASSERT_EQ(iRet, 0);
        EXPECT_STREQ(szBuf, c.pszWant);
        // The shell reads it back as exactly one word, the original, beside another.
        EXPECT_EQ(ShellWords(std::string(szBuf) + " next"), std::string(c.pszWord) + "|next|2\n");
    }
    char sz[8];
    EXPECT_EQ(FUNC_ShellWord(nullptr, sz, sizeof(sz)), -1);
    EXPECT_EQ(FUNC_ShellWord("x", nullptr, sizeof(sz)), -1);
}

TEST(FuncExec, StatusOfTheChild)
{
    Recorder rec;
    setenv("EXIT_WITH", "5", 1);
    EXPECT_EQ(FUNC_ExecCmd((rec.script() + " x").c_str()), 5);
    unsetenv("EXIT_WITH");

    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_ExecCmd("/nonexistent/program arg"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to exe cmd No such file or directory\n");

    char *apszKill[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>("kill -9 $$"),
                        nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_Exec(apszKill), -1);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find(" killed by signal 9\n"), std::string::npos) << strOut;
}

// A stopped child of this process, or 0.
pid_t StoppedChild()
{
    DIR *pDir = opendir("/proc");
    if (pDir == nullptr) {
        return 0;
    }
    pid_t found = 0;
    while (struct dirent *pEnt = readdir(pDir)) {
        if (pEnt->d_name[0] < '0' || pEnt->d_name[0] > '9') {
            continue;
        }
        std::string strStat = ts::ReadFile(std::string("/proc/") + pEnt->d_name + "/stat");
        size_t u = strStat.rfind(')');
        char cState = 0;
        int iParent = 0;
        if (u != std::string::npos && sscanf(strStat.c_str() + u + 1, " %c %d", &cState, &iParent) == 2 &&
            cState == 'T' && iParent == getpid()) {
            found = static_cast<pid_t>(std::atoi(pEnt->d_name));
            break;
        }
    }
    closedir(pDir);
    return found;
}

TEST(FuncExec, WaitsThroughStopAndContinue)
{
    // The child stops itself; once the waiting parent has taken the report of
    // the stop, the test continues it. The wait must go on past the stop and the
    // continuation to the real exit status.
    std::thread helper([] {
        pid_t pid = 0;
        for (int i = 0; i < 3000 && pid == 0; i++) {
            pid = StoppedChild();
            if (pid == 0) {
                usleep(10 * 1000);
            }
        }
        if (pid == 0) {
            return;
        }
        // The stop stays reported (and visible to a wait that leaves it in
        // place) until FUNC_Exec's own wait has taken it.
        for (int i = 0; i < 30000; i++) {
            siginfo_t stInfo = {};
            if (waitid(P_PID, static_cast<id_t>(pid), &stInfo, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
                stInfo.si_pid == 0) {
                break;
            }
            usleep(1000);
        }
        kill(pid, SIGCONT);
    });
    char *apsz[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                    // SIGHUP ignored: when the test runs in an orphaned process group,
                    // the kernel hangs up stopped members as soon as any member exits.
                    const_cast<char *>("trap '' HUP; kill -STOP $$; exit 4"), nullptr};
    testing::internal::CaptureStdout();
    int iRet = FUNC_Exec(apsz);
    std::string strOut = testing::internal::GetCapturedStdout();
    helper.join();
    EXPECT_EQ(iRet, 4);
    EXPECT_NE(strOut.find(" stopped by signal 19\n"), std::string::npos) << strOut;
}

int g_iMarkerFd = -1;
void WriteMarker()
{
    ssize_t n = write(g_iMarkerFd, "X", 1);
    (void)n;
}

TEST(FuncExec, FailedChildRunsNoExitHandlersAndFlushesNothing)
{
    ts::TempDir dir;
    const std::string strOut = dir / "stdout";
    const std::string strMarker = dir / "marker";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A process with unflushed output and an exit handler runs a program
        // that does not exist.
        FILE *pf = freopen(strOut.c_str(), "w", stdout);
        g_iMarkerFd = open(strMarker.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (pf == nullptr || g_iMarkerFd < 0 || setvbuf(stdout, nullptr, _IOFBF, 4096) != 0) {
            _exit(10);
        }
        atexit(WriteMarker);
        fputs("PENDING", stdout);
        char *apsz[] = {const_cast<char *>("/nonexistent/program"), nullptr};
        int iRet = FUNC_Exec(apsz);
        fflush(stdout);
        _exit(iRet == 1 ? 0 : 11);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
    std::string strText = ts::ReadFile(strOut);
    EXPECT_EQ(strText.find("PENDING"), strText.rfind("PENDING")) << strText;
    EXPECT_NE(strText.find("PENDING"), std::string::npos);
    EXPECT_EQ(ts::ReadFile(strMarker), "");
}

TEST(DeviceCommands, StopDeviceAppReachesTheDouble)
{
    ts::EmuDevice &dev = ut::Device();
    // Only ever the emulated device's killall.
    FILE *pf = popen("command -v killall", "r");
    ASSERT_NE(pf, nullptr);
    char sz[512] = {};
    ASSERT_NE(fgets(sz, sizeof(sz), pf), nullptr);
    pclose(pf);
    ASSERT_EQ(std::string(sz), dev.root() + "/bin/killall\n");

    EXPECT_EQ(g_bAppStopped, 0);
    EXPECT_EQ(UPDATE_StopDeviceApp(), 0);
    EXPECT_EQ(g_bAppStopped, 1);
    EXPECT_NE(dev.calls().find("killall daemon core"), std::string::npos) << dev.calls();
}

TEST(DeviceCommands, CleanTmpFiles)
{
    ts::EmuDevice &dev = ut::Device();
    for (const char *psz : {"/tmp/Program.bin", "/tmp/psResult", "/tmp/update_rate.log", "/tmp/keep"}) {
        ASSERT_TRUE(dev.writeFile(psz, "x"));
    }
    EXPECT_EQ(UPDATE_CleanPkgFiles(), 0);
    EXPECT_FALSE(dev.exists("/tmp/Program.bin"));
    EXPECT_FALSE(dev.exists("/tmp/psResult"));
    EXPECT_TRUE(dev.exists("/tmp/update_rate.log"));
    EXPECT_EQ(UPDATE_CleanTmpFiles(), 0);
    EXPECT_FALSE(dev.exists("/tmp/update_rate.log"));
    EXPECT_TRUE(dev.exists("/tmp/keep"));
}

} // namespace

// The watch loop against a publishing thread, the worker's failure path, the
// raw-mode answer reader and the u-boot confirmation on a pseudo-terminal.
#include "fetch/status.h"
#include "flash/layout.h"
#include "install/install.h"
#include "platform/platform.h"
#include "tests/install/install_test_helpers.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace {

class Worker : public it::DeviceSuite {
protected:
    static void SetUpTestSuite()
    {
        it::DeviceSetup stSetup;
        stSetup.timeScale = "0.0001"; // 601 polls of the watch loop take a fraction of a second
        BringUp(stSetup);
    }
    void SetUp() override { UPDATE_ResetSharedStatus(); }
};

TEST_F(Worker, WatchLoopEndsWithSuccessTheCodeOrAStall)
{
    std::atomic<bool> bStop{false};
    struct {
        const char *pszName;
        std::function<void()> fnBefore;     // published before the loop starts
        std::function<void()> fnPublisher;  // runs beside the loop until it ends
        int iWant;
        const char *pszConsole;
    } astCases[] = {
        {"rising to 100", [] {},
         [] {
             for (uint32_t u : {10u, 50u, 60u, 99u, 100u}) {
                 UPDATE_SetProgress(u);
                 usleep(1000);
             }
         },
         0, "Begin to start watch!\n"},
        {"check mode done", [] { UPDATE_SetStatus(0, 0, 1); }, [] {}, 0, "Begin to start watch!\n"},
        {"failure code", [] { UPDATE_SetFinish(-3); }, [] {}, -3, "Begin to start watch!\nerr:-3!\n"},
        {"failure beats progress", [] { UPDATE_SetStatus(0, 100, 0); UPDATE_SetStatus(-7, 0, 0); }, [] {}, -7,
         "Begin to start watch!\nerr:-7!\n"},
        {"nothing happens", [] {}, [] {}, -5, "Begin to start watch!\n"},
        // A new highest value is the only sign of life: steps that climb from
        // 60 to 95 again and again after the first reached 95 do not count.
        {"steps repeat below the highest", [] { UPDATE_SetProgress(95); },
         [&bStop] {
             while (!bStop.load()) {
                 for (uint32_t u : {60u, 70u, 80u, 85u, 90u, 95u}) {
                     UPDATE_SetProgress(u);
                 }
                 usleep(100);
             }
         },
         -5, "Begin to start watch!\n"},
    };
    for (auto &c : astCases) {
        UPDATE_ResetSharedStatus();
        bStop = false;
        c.fnBefore();
        std::thread t(c.fnPublisher);
        int iRet = 0;
        std::string strConsole;
        {
            it::Console console;
            iRet = UPDATE_WatchProgress();
            strConsole = console.text();
        }
        bStop = true;
        t.join();
        EXPECT_EQ(iRet, c.iWant) << c.pszName;
        EXPECT_EQ(strConsole, c.pszConsole) << c.pszName;
    }

    // The stall limit exactly: 601 polls without a new highest progress, each
    // followed by its one-second pause, and not one more.
    UPDATE_ResetSharedStatus();
    ASSERT_TRUE(s_pDev->recordSleeps());
    {
        it::Console console;
        EXPECT_EQ(UPDATE_WatchProgress(), -5);
    }
    const std::vector<std::string> vSleeps = s_pDev->sleeps();
    unlink((s_pDev->root() + "/.emu/sleeps").c_str());
    EXPECT_EQ(vSleeps.size(), 601u);
    EXPECT_EQ(std::count(vSleeps.begin(), vSleeps.end(), "sleep 1"), 601);
}

TEST_F(Worker, AWorkerThatCannotReadThePackageFailsThroughTheStatus)
{
    UPDATE_PARAM_S stParam = {};
    stParam.usUpdateType = UPDATE_TYPE_ALL;
    stParam.usTransType = UPDATE_TRANS_LOCAL;
    stParam.usPathFlag = 1;
    snprintf(stParam.szPath, sizeof(stParam.szPath), "%s", dev().path("/nowhere").c_str());
    it::Console console; // before the worker starts: its first line may come at once
    ASSERT_EQ(UPDATE_StartThread(UPDATE_LoadUpdate, &stParam), 0);
    EXPECT_EQ(UPDATE_WatchProgress(), -1);
    EXPECT_NE(console.text().find("compare version failed.\n"), std::string::npos) << console.text();
    EXPECT_EQ(dev().readFile("/tmp/update_rate.log"), "101");
}

// A whole second per poll, as on the device, yet the run ends as soon as the
// worker has: its outcome wakes the loop, and a wait cut short is no poll of
// the record.
TEST_F(Worker, TheWorkersOutcomeEndsTheWaitForThePoll)
{
    // A loop that saw an earlier worker's outcome before its wake-up left that
    // wake-up behind.
    (void)PLAT_SleepOrWake(0);
    ASSERT_TRUE(s_pDev->recordSleeps());
    EXPECT_EQ(PLAT_SleepOrWake(1), 0);
    PLAT_Wake(); // nobody waits yet: the next wait ends at once, only that one
    EXPECT_EQ(PLAT_SleepOrWake(1), 1);
    EXPECT_EQ(PLAT_SleepOrWake(1), 0);
    EXPECT_EQ(s_pDev->sleeps(), (std::vector<std::string>{"sleep 1", "sleep 1"}));

    setenv("NVRUPD_TIMESCALE", "30", 1);
    ASSERT_TRUE(s_pDev->recordSleeps());
    UPDATE_PARAM_S stParam = {};
    stParam.usUpdateType = UPDATE_TYPE_ALL;
    stParam.usTransType = UPDATE_TRANS_LOCAL;
    stParam.usPathFlag = 1;
    snprintf(stParam.szPath, sizeof(stParam.szPath), "%s", s_pDev->path("/nowhere").c_str());
    int iRet = 0;
    {
        it::Console console;
        ASSERT_EQ(UPDATE_StartThread(UPDATE_LoadUpdate, &stParam), 0);
        iRet = UPDATE_WatchProgress();
    }
    setenv("NVRUPD_TIMESCALE", "0.0001", 1);
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(s_pDev->sleeps(), std::vector<std::string>{});
}

// Runs UPDATE_ReadAnswer with standard input and output on pipes.
struct ANSWER_S {
    int iRet;
    std::string strAnswer;
    std::string strEcho;
};

ANSWER_S ReadAnswerFrom(const std::string &strInput)
{
    int aiIn[2];
    int aiOut[2];
    EXPECT_EQ(pipe(aiIn), 0);
    EXPECT_EQ(pipe(aiOut), 0);
    EXPECT_EQ(write(aiIn[1], strInput.data(), strInput.size()), static_cast<ssize_t>(strInput.size()));
    close(aiIn[1]);
    fflush(stdout);
    int iSavedIn = dup(0);
    int iSavedOut = dup(1);
    dup2(aiIn[0], 0);
    dup2(aiOut[1], 1);
    close(aiIn[0]);
    close(aiOut[1]);
    char szAnswer[UPDATE_ANSWER_LEN];
    memset(szAnswer, 'Z', sizeof(szAnswer));
    ANSWER_S st;
    st.iRet = UPDATE_ReadAnswer(szAnswer);
    fflush(stdout);
    dup2(iSavedIn, 0);
    dup2(iSavedOut, 1);
    close(iSavedIn);
    close(iSavedOut);
    char szBuf[4096];
    ssize_t n;
    while ((n = read(aiOut[0], szBuf, sizeof(szBuf))) > 0) {
        st.strEcho.append(szBuf, static_cast<size_t>(n));
    }
    close(aiOut[0]);
    st.strAnswer.assign(szAnswer, strnlen(szAnswer, sizeof(szAnswer)));
    return st;
}

TEST(Answer, RawLineReaderKeepsPrintableCharactersAndSwallowsArrowKeys)
{
    struct {
        std::string strInput;
        int iRet;
        std::string strAnswer;
        std::string strEcho;
    } astCases[] = {
        {"y\r", 0, "y", "y"},
        {"yes\r", 0, "yes", "yes"},
        {"yes \r", 0, "yes ", "yes "},
        {"\r", 0, "", ""},
        {"ye\x1b[Cs\r", 0, "yes", "yes"},
        {"\x1b[A\x1b[By\r", 0, "y", "y"},
        {"yx\b\r", 0, "y", "yx\b \b"},
        {"\b\by\r", 0, "y", "y"},
        {"y\n\t\x7f\r", 0, "y", "y"},
        {"[A\r", 0, "A", "A"},            // no escape before: the bracket alone is dropped
        {"a\x1b" "b[C\r", 0, "ab", "ab"},  // an escape stays seen until its arrow
        {"y\ryes\r", 0, "y", "y"},        // the line ends at the first carriage return
        {"yes", -1, "", "yes"},           // input ends before the carriage return
        {"", -1, "", ""},
        {std::string(600, 'y') + "\r", 0, std::string(511, 'y'), std::string(600, 'y')},
    };
    for (const auto &c : astCases) {
        ANSWER_S st = ReadAnswerFrom(c.strInput);
        EXPECT_EQ(st.iRet, c.iRet) << c.strInput;
        EXPECT_EQ(st.strAnswer, c.strAnswer) << c.strInput;
        EXPECT_EQ(st.strEcho, c.strEcho) << c.strInput;
    }
}

// The confirmation in a child whose standard input and output are a
// pseudo-terminal. The child's status: 0 consent, 1 refusal, 2 the terminal
// attributes were not restored.
struct CONFIRM_S {
    int iStatus = -1;
    std::string strOut;
};

bool TerminalIsRaw(int iMaster)
{
    struct termios st;
    return tcgetattr(iMaster, &st) == 0 && (st.c_lflag & (ICANON | ECHO)) == 0;
}

CONFIRM_S ConfirmOnPty(const std::string &strInput, bool bCloseAfter)
{
    CONFIRM_S stRes;
    int iMaster = -1;
    fflush(stdout);
    pid_t pid = forkpty(&iMaster, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // A hang-up must end the answer, not the process.
        signal(SIGHUP, SIG_IGN);
        struct termios stBefore;
        struct termios stAfter;
        tcgetattr(0, &stBefore);
        int iRet = UPDATE_ConfirmUboot();
        // A terminal that hung up has no attributes left to compare.
        bool bGone = tcgetattr(0, &stAfter) != 0;
        bool bSame = bGone || (stBefore.c_lflag == stAfter.c_lflag && stBefore.c_iflag == stAfter.c_iflag &&
                     stBefore.c_oflag == stAfter.c_oflag && stBefore.c_cflag == stAfter.c_cflag);
        _exit(!bSame ? 2 : (iRet == 0 ? 0 : 1));
    }
    if (pid < 0) {
        return stRes;
    }
    // Input typed before raw mode would be discarded by the flush; wait for it.
    for (int i = 0; i < 5000 && !TerminalIsRaw(iMaster); i++) {
        usleep(1000);
    }
    if (!strInput.empty()) {
        EXPECT_EQ(write(iMaster, strInput.data(), strInput.size()), static_cast<ssize_t>(strInput.size()));
    }
    if (bCloseAfter) {
        // Hang up: the reader sees the end of its input.
        usleep(1000);
        std::string strEarly;
        char szBuf[4096];
        struct pollfd stPoll = {iMaster, POLLIN, 0};
        while (poll(&stPoll, 1, 200) > 0) {
            ssize_t n = read(iMaster, szBuf, sizeof(szBuf));
            if (n <= 0) {
                break;
            }
            strEarly.append(szBuf, static_cast<size_t>(n));
        }
        close(iMaster);
        iMaster = -1;
        stRes.strOut = strEarly;
    }
    char szBuf[4096];
    while (iMaster >= 0) {
        ssize_t n = read(iMaster, szBuf, sizeof(szBuf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        stRes.strOut.append(szBuf, static_cast<size_t>(n));
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    if (iMaster >= 0) {
        close(iMaster);
    }
    stRes.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    return stRes;
}

TEST(Confirm, OnlyYAndYesConsentAndTheTerminalIsRestored)
{
    struct {
        std::string strInput;
        bool bClose;
        int iStatus;
    } astCases[] = {
        {"y\r", false, 0},
        {"yes\r", false, 0},
        {"Y\r", false, 1},
        {"YES\r", false, 1},
        {"yes \r", false, 1},
        {"\r", false, 1},
        {"n\r", false, 1},
        {"ye\x1b[Ds\r", false, 0},   // an arrow key inside the answer leaves no trace
        {"yess\b\r", false, 0},
        {"\by\r", false, 0},
        {"yes", true, 1},            // the terminal goes away before the answer ends
    };
    for (const auto &c : astCases) {
        CONFIRM_S st = ConfirmOnPty(c.strInput, c.bClose);
        EXPECT_EQ(st.iStatus, c.iStatus) << c.strInput << "\n" << st.strOut;
        // The terminal turns each line break into CR LF on its way out.
        EXPECT_NE(st.strOut.find("\r\r\nplease make sure the device will not be powered off or rebooted while "
                                 "updating!\r\r\nplease confirm (y/n):"),
                  std::string::npos)
            << st.strOut;
    }
}

TEST(Confirm, WithoutATerminalTheAnswerIsStillRead)
{
    ANSWER_S st = ReadAnswerFrom("");
    EXPECT_EQ(st.iRet, -1);
    // Standard input is a pipe: the attributes cannot be set, the answer is read anyway.
    int aiIn[2];
    ASSERT_EQ(pipe(aiIn), 0);
    ASSERT_EQ(write(aiIn[1], "yes\r", 4), 4);
    close(aiIn[1]);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(aiIn[0], 0);
        int iDevNull = open("/dev/null", O_WRONLY);
        dup2(iDevNull, 1);
        _exit(UPDATE_ConfirmUboot() == 0 ? 0 : 1);
    }
    close(aiIn[0]);
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
}

} // namespace

// The emulated init: every signal is recorded; SIGTERM reboots (ends the caller)
// unless the device was created with init ignoring signals.
#include "emu/emu_records.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> CallLines(const std::string &strRoot)
{
    std::vector<EMU_CALL_S> vCalls;
    EXPECT_EQ(EMU_ReadCalls(strRoot.c_str(), vCalls), 0);
    std::vector<std::string> v;
    for (const auto &st : vCalls) {
        std::string s;
        for (const auto &w : st.vWords) {
            s += (s.empty() ? "" : " ") + w;
        }
        v.push_back(s);
    }
    return v;
}

void NoHandler(int) {}

// Runs the signals in a child bound to the root (the platform layer reads the
// root once per process); returns the child's wait status.
int SignalInChild(const std::string &strRoot, const std::vector<int> &vSignals, bool bGuardSigterm)
{
    pid_t iPid = fork();
    if (iPid == 0) {
        setenv("NVRUPD_ROOT", strRoot.c_str(), 1);
        if (bGuardSigterm) {
            // A caller that catches and blocks SIGTERM is still shut down.
            signal(SIGTERM, NoHandler);
            sigset_t st;
            sigemptyset(&st);
            sigaddset(&st, SIGTERM);
            sigprocmask(SIG_BLOCK, &st, nullptr);
        }
        for (int iSig : vSignals) {
            if (PLAT_SignalInit(iSig) != 0) {
                _exit(3);
            }
        }
        _exit(0);
    }
    int iStatus = 0;
    EXPECT_EQ(waitpid(iPid, &iStatus, 0), iPid);
    return iStatus;
}

TEST(EmuInit, IgnoringInitRecordsEverySignalInOrder)
{
    ts::TempDir dir;
    ASSERT_EQ(mkdir((dir / ".emu").c_str(), 0755), 0);
    ASSERT_TRUE(ts::WriteFile(dir / ".emu/init", "ignore\n"));
    int iStatus = SignalInChild(dir.path(), {SIGTERM, SIGTERM, SIGTERM}, false);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
    EXPECT_EQ(CallLines(dir.path()), (std::vector<std::string>{"init SIGTERM", "init SIGTERM", "init SIGTERM"}));
}

TEST(EmuInit, SigtermRebootsByEndingTheCaller)
{
    struct {
        const char *pszInitFile;  // nullptr: no file (the default)
        bool bGuard;
    } astCases[] = {{nullptr, false}, {"reboot\n", false}, {"reboot", true}};
    for (const auto &st : astCases) {
        ts::TempDir dir;
        ASSERT_EQ(mkdir((dir / ".emu").c_str(), 0755), 0);
        if (st.pszInitFile != nullptr) {
            ASSERT_TRUE(ts::WriteFile(dir / ".emu/init", st.pszInitFile));
        }
        int iStatus = SignalInChild(dir.path(), {SIGUSR1, SIGTERM, SIGTERM}, st.bGuard);
        ASSERT_TRUE(WIFSIGNALED(iStatus)) << "status " << iStatus;
        EXPECT_EQ(WTERMSIG(iStatus), SIGTERM);
        // Nothing after the reboot ran: the second SIGTERM never reached init.
        EXPECT_EQ(CallLines(dir.path()), (std::vector<std::string>{"init SIGUSR1", "init SIGTERM", "init reboot"}));
    }
}

} // namespace

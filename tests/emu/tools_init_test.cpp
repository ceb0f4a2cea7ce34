// The emulated init: every signal is recorded; SIGTERM reboots (ends the caller)
// unless the device was created with init ignoring signals.
#include "emu/model/records.h"
#include "platform/platform.h"
#include "tests/support/gate.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void NoHandler(int) {}

// Started with NVRUPD_TEST_INIT_SIGNALS ("10,15"), the executable sends those
// signals to the emulated init of $NVRUPD_ROOT instead of running the tests (the
// platform layer binds its root once per process).
int InitChild(const char *pszSignals)
{
    if (getenv("NVRUPD_TEST_INIT_GUARD") != nullptr) {
        // A caller that catches and blocks SIGTERM is still shut down.
        signal(SIGTERM, NoHandler);
        sigset_t st;
        sigemptyset(&st);
        sigaddset(&st, SIGTERM);
        sigprocmask(SIG_BLOCK, &st, nullptr);
    }
    for (const char *psz = pszSignals; *psz != '\0';) {
        char *pszEnd = nullptr;
        int iSig = static_cast<int>(strtol(psz, &pszEnd, 10));
        if (PLAT_SignalInit(iSig) != 0) {
            return 3;
        }
        psz = (*pszEnd == ',') ? pszEnd + 1 : pszEnd;
    }
    return 0;
}

std::string SelfExe()
{
    char sz[4096];
    ssize_t n = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    return std::string(sz, n > 0 ? static_cast<size_t>(n) : 0);
}

ts::RunResult SignalInChild(const std::string &strRoot, const std::string &strSignals, bool bGuard)
{
    return ts::Run({SelfExe()}, {{"NVRUPD_ROOT", strRoot},
                                 {"NVRUPD_TEST_INIT_SIGNALS", strSignals},
                                 {"NVRUPD_TEST_INIT_GUARD", bGuard ? "1" : "\x01"}});
}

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

TEST(EmuInit, IgnoringInitRecordsEverySignalInOrder)
{
    ts::TempDir dir;
    ASSERT_EQ(mkdir((dir / ".emu").c_str(), 0755), 0);
    ASSERT_TRUE(ts::WriteFile(dir / ".emu/init", "ignore\n"));
    ts::RunResult r = SignalInChild(dir.path(), std::to_string(SIGTERM) + "," + std::to_string(SIGTERM) + "," +
                                                    std::to_string(SIGTERM), false);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CallLines(dir.path()), (std::vector<std::string>{"init SIGTERM", "init SIGTERM", "init SIGTERM"}));
}

TEST(EmuInit, SigtermRebootsByEndingTheCaller)
{
    struct {
        const char *pszInitFile;  // nullptr: no file (the default)
        bool bGuard;
    } astCases[] = {{nullptr, false}, {"reboot\n", false}, {"reboot", true}};
    const std::string strSignals =
        std::to_string(SIGUSR1) + "," + std::to_string(SIGTERM) + "," + std::to_string(SIGTERM);
    for (const auto &st : astCases) {
        ts::TempDir dir;
        ASSERT_EQ(mkdir((dir / ".emu").c_str(), 0755), 0);
        if (st.pszInitFile != nullptr) {
            ASSERT_TRUE(ts::WriteFile(dir / ".emu/init", st.pszInitFile));
        }
        ts::RunResult r = SignalInChild(dir.path(), strSignals, st.bGuard);
        EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status << " " << r.err;
        // Nothing after the reboot ran: the second SIGTERM never reached init.
        EXPECT_EQ(CallLines(dir.path()), (std::vector<std::string>{"init SIGUSR1", "init SIGTERM", "init reboot"}));
    }
}

TEST(EmuInit, WithoutAnEmulatedDeviceNothingIsSignalled)
{
    ts::RunResult r = ts::Run({SelfExe()}, {{"NVRUPD_ROOT", "\x01"}, {"NVRUPD_TEST_INIT_SIGNALS", "15"}});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 3);  // PLAT_SignalInit refused
}

} // namespace

int main(int argc, char **argv)
{
    if (const char *pszSignals = getenv("NVRUPD_TEST_INIT_SIGNALS")) {
        return InitChild(pszSignals);
    }
    return ts::RunAllTests(argc, argv);
}

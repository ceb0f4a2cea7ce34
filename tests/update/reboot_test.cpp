// The reboot routine against the emulated init: three SIGTERMs after the scaled
// delays and the board controller's 'r' when init does not take them; nothing
// more once init does.
#include "tests/support/test_support.h"
#include "tests/support/update_test_util.h"
#include "update/update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

long long NowMs()
{
    struct timespec st;
    clock_gettime(CLOCK_REALTIME, &st);
    return static_cast<long long>(st.tv_sec) * 1000 + st.tv_nsec / 1000000;
}

// Times of the recorded "init SIGTERM" calls.
std::vector<long long> SigtermTimes(const ts::EmuDevice &dev)
{
    ts::RunResult r = dev.emu({"calls", dev.root(), "--times"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<long long> v;
    std::istringstream in(r.out);
    std::string strLine;
    while (std::getline(in, strLine)) {
        size_t uTab = strLine.find('\t');
        if (uTab != std::string::npos && strLine.substr(uTab + 1) == "init SIGTERM") {
            v.push_back(std::stoll(strLine.substr(0, uTab)));
        }
    }
    return v;
}

TEST(Reboot, InitIgnoresSignals)
{
    ts::EmuDevice &dev = ut::Device(); // init ignores signals; time scale 0.01
    ASSERT_TRUE(dev.writeFile("/proc/rmc/test", ""));
    ASSERT_TRUE(dev.recordSleeps());
    size_t uBefore = SigtermTimes(dev).size();
    long long llStart = NowMs();
    UPDATE_Reboot();

    std::vector<long long> v = SigtermTimes(dev);
    ASSERT_EQ(v.size(), uBefore + 3);
    // The pauses asked for, exactly: 6, 2 and 1 seconds, one before each signal.
    EXPECT_EQ(dev.sleeps(), (std::vector<std::string>{"sleep 6", "sleep 2", "sleep 1"}));
    // ...and each signal came after its pause (scaled by 0.01).
    EXPECT_GE(v[uBefore] - llStart, 60 - 1);
    EXPECT_GE(v[uBefore + 1] - v[uBefore], 20 - 1);
    EXPECT_GE(v[uBefore + 2] - v[uBefore + 1], 10 - 1);
    EXPECT_EQ(dev.readFile("/proc/rmc/test"), "r");
}

TEST(Reboot, InitTakesTheFirstSignal)
{
    ts::EmuDevice &dev = ut::Device();
    ASSERT_TRUE(dev.writeFile("/proc/rmc/test", ""));
    ASSERT_TRUE(dev.recordSleeps());
    std::string strInit = dev.readFile("/.emu/init");
    ASSERT_TRUE(dev.writeFile("/.emu/init", "reboot\n"));
    size_t uBefore = SigtermTimes(dev).size();

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        UPDATE_Reboot();
        _exit(0); // still running: the reboot did not happen
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(dev.writeFile("/.emu/init", strInit));

    EXPECT_FALSE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "the process outlived the reboot";
    EXPECT_EQ(SigtermTimes(dev).size(), uBefore + 1);
    EXPECT_EQ(dev.sleeps(), (std::vector<std::string>{"sleep 6"}));
    EXPECT_EQ(dev.readFile("/proc/rmc/test"), "");
}

} // namespace

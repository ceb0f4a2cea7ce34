// Relocation into RAM and the single-instance guard of the update executable on
// emulated devices, and the reboot that follows a failed relocation.
#include "tests/support/emu_device.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A process of the device named like the tool ("update"), sleeping until the
// test ends it (by its id).
class RunningInstance {
public:
    explicit RunningInstance(const ts::EmuDevice &dev)
    {
        std::string strRoot = "NVRUPD_ROOT=" + dev.root();
        char *apszArgv[] = {const_cast<char *>("update"), const_cast<char *>("300"), nullptr};
        char *apszEnv[] = {strRoot.data(), nullptr};
        if (posix_spawn(&m_pid, "/bin/sleep", nullptr, nullptr, apszArgv, apszEnv) != 0) {
            m_pid = -1;
        }
    }
    ~RunningInstance()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int iStatus;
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
    for (size_t u = strText.find(strWord); u != std::string::npos; u = strText.find(strWord, u + 1)) {
        n++;
    }
    return n;
}

ts::EmuOptions IgnoringInit()
{
    ts::EmuOptions st;
    st.initIgnoresSignals = true;
    return st;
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
    EXPECT_FALSE(dev.exists("/var/log/update.log"));

    // Another device's update is none of its business.
    r = other.update({"-tftp", "127.0.1", "all"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.find("Update is running"), std::string::npos) << r.out;
    EXPECT_NE(other.readFile("/var/log/update.log").find("Start update process: "), std::string::npos);
}

TEST(UpdateGuard, SecondStageIsNotRelocatedAgain)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const std::string strTool = dev.path("/tmp/busybox");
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
    // A directory where the copy should be: the copy lands inside, the start fails.
    ASSERT_EQ(mkdir(dev.path("/tmp/memupdate").c_str(), 0755), 0);
    ts::RunResult r = dev.update({"-tftp", "127.0.0.1", "all"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(Count(dev.calls(), "init SIGTERM"), 3) << dev.calls();
    EXPECT_EQ(dev.readFile("/proc/rmc/test"), "r");
    EXPECT_FALSE(dev.exists("/var/log/update.log"));
}

TEST(UpdateGuard, ExecutablePathTooLongForItsBuffer)
{
    ts::EmuDevice dev(IgnoringInit());
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    std::string strDir = dev.path("/tmp/");
    strDir += std::string(64 - strDir.size(), 'd');
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    const std::string strExe = strDir + "/update";
    ASSERT_EQ(ts::Run({"/bin/cp", ts::BinPath("update"), strExe}).status, 0);

    ts::RunResult r = dev.run({strExe, "-tftp", "127.0.0.1", "all"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "read update link failed, error: File name too long\n");
    EXPECT_EQ(Count(dev.calls(), "init SIGTERM"), 3) << dev.calls();
    EXPECT_FALSE(dev.exists("/tmp/memupdate"));
}

TEST(UpdateGuard, FailedDirectInstallEndsWithTheShellRebootLine)
{
    ts::EmuDevice dev(IgnoringInit());
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ASSERT_TRUE(dev.writeFile("/tmp/update_rate.log", "5"));
    ASSERT_TRUE(dev.writeFile("/proc/rmc/test", ""));
    // -wait and -check do not keep a failed direct install from rebooting.
    ts::RunResult r = dev.update({"-local", "/nonexistent-dir", "program", "-d", "-w", "-c"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("load or update failed!\n"), std::string::npos) << r.out;
    EXPECT_FALSE(dev.exists("/tmp/update_rate.log"));
    std::string strCalls = dev.calls();
    EXPECT_NE(strCalls.find("/tmp/reboot"), std::string::npos) << strCalls;
    EXPECT_NE(strCalls.find("\nreboot"), std::string::npos) << strCalls;
    EXPECT_EQ(strCalls.find("init SIGTERM"), std::string::npos) << strCalls;
    EXPECT_EQ(dev.readFile("/proc/rmc/test"), "r\n");
    EXPECT_NE(dev.readFile("/var/log/update.log").find("]load or update failed!\n"), std::string::npos);
}

} // namespace

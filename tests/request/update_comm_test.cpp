// The relaunch of a second stage, the process count behind the single-instance
// guard, and hard links. Runs on an emulated device with stand-ins for the
// package's tool and for pidof.
#include "tests/support/test_support.h"
#include "tests/support/update_test_util.h"
#include "runtime/log.h"
#include "request/relaunch.h"
#include "request/request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

class CommTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strRoot = ut::Device().root();
        unlink(Path("/tmp/busybox").c_str());
        unlink(Path("/tmp/words").c_str());
    }
    std::string Path(const std::string &strDev) const { return m_strRoot + strDev; }

    // A second stage that records each argument word on a line of its own.
    void PutStandIn(int iExit)
    {
        ASSERT_TRUE(ts::WriteFile(Path("/tmp/busybox"), "#!/bin/sh\nfor w in \"$@\"; do printf '%s\\n' \"$w\"; done > " +
                                                            Path("/tmp/words") + "\nexit " + std::to_string(iExit) +
                                                            "\n"));
        chmod(Path("/tmp/busybox").c_str(), 0644); // the launch makes it executable
    }

    std::string m_strRoot;
};

TEST_F(CommTest, LaunchPassesEveryWordUnchanged)
{
    PutStandIn(0);
    char szParam[UPDATE_CMD_LEN] = {};
    UPDATE_AppendTypeWord(UPDATE_TYPE_PROGRAM, 0, szParam);
    UPDATE_AppendFlags(1, 1, szParam);

    const std::string strCallsBefore = ut::Device().calls();
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_LaunchUpdate("/tmp/", szParam), 0);
    std::string strOut = testing::internal::GetCapturedStdout();
    const std::string strTool = Path("/tmp/busybox");
    EXPECT_EQ(strOut, "Launch update cmd (chmod +x " + strTool + "; " + strTool +
                          " update -local /tmp/ program  -f -r -loop)\n");
    EXPECT_EQ(ts::ReadFile(Path("/tmp/words")), "update\n-local\n/tmp/\nprogram\n-f\n-r\n-loop\n");

    // A directory with a blank and shell characters stays one word and runs nothing.
    ts::TempDir dir;
    const std::string strDir = dir.path() + "/a b;touch " + dir.path() + "/pwned;$(id)";
    EXPECT_EQ(UPDATE_LaunchUpdate(strDir.c_str(), "all -w"), 0);
    EXPECT_EQ(ts::ReadFile(Path("/tmp/words")), "update\n-local\n" + strDir + "\nall\n-w\n-loop\n");
    EXPECT_FALSE(ts::Exists(dir / "pwned"));
    // Nothing but the second stage ran: no device tool was called.
    EXPECT_EQ(ut::Device().calls(), strCallsBefore);
}

TEST_F(CommTest, LaunchFailures)
{
    PutStandIn(3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_LaunchUpdate("/tmp/", "all "), 3);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("Launch update cmd (chmod +x "), std::string::npos);
    EXPECT_NE(strOut.find(" -loop) failed\n"), std::string::npos) << strOut;

    // No second stage at all: -1, not the child's status.
    unlink(Path("/tmp/busybox").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_LaunchUpdate("/tmp/", "all "), -1);
    testing::internal::GetCapturedStdout();

    // A display form that does not fit 512 bytes is refused before anything runs.
    PutStandIn(0);
    unlink(Path("/tmp/words").c_str());
    std::string strLong(500, 'd');
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_LaunchUpdate(strLong.c_str(), "all "), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ts::Exists(Path("/tmp/words")));
}

TEST_F(CommTest, LaunchMakesOnlyTheToolItselfExecutable)
{
    // A link planted at the tool's name: its target keeps its mode.
    ts::TempDir outside;
    const std::string strVictim = outside / "victim";
    ASSERT_TRUE(ts::WriteFile(strVictim, "#!/bin/sh\nexit 0\n"));
    ASSERT_EQ(chmod(strVictim.c_str(), 0644), 0);
    ASSERT_EQ(symlink(strVictim.c_str(), Path("/tmp/busybox").c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_NE(UPDATE_LaunchUpdate("/tmp/", "all "), 0);
    testing::internal::GetCapturedStdout();
    struct stat st;
    ASSERT_EQ(stat(strVictim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

class CountPidTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        // A stand-in pidof that answers what the test says and records its words.
        unlink(Path("/bin/pidof").c_str());
        ASSERT_TRUE(ts::WriteFile(Path("/bin/pidof"), "#!/bin/sh\nfor w in \"$@\"; do printf '%s\\n' \"$w\"; done > " +
                                                          Path("/tmp/pidof.args") + "\nprintf \"$PIDOF_ANSWER\"\n"));
        chmod(Path("/bin/pidof").c_str(), 0755);
    }
};

TEST_F(CountPidTest, Counts)
{
    const struct {
        const char *pszAnswer;
        int iCount;
    } astCases[] = {{"4242\\n", 1}, {"11 22 33\\n", 3}, {"", -1}};
    for (const auto &c : astCases) {
        setenv("PIDOF_ANSWER", c.pszAnswer, 1);
        EXPECT_EQ(FUNC_CountPid("update"), c.iCount) << c.pszAnswer;
        EXPECT_EQ(ts::ReadFile(Path("/tmp/pidof.args")), "update\n");
    }
    unsetenv("PIDOF_ANSWER");
    EXPECT_EQ(FUNC_CountPid(nullptr), -1);
}

TEST_F(CountPidTest, LongAnswerIsReadToTheEndAndCountedOnItsFirstLine)
{
    // Far more than a pipe holds: pidof must not block on it. Only the first 499
    // characters count, as in the device's line buffer.
    std::string strAnswer;
    for (int i = 0; i < 50000; i++) {
        strAnswer += "1 ";
    }
    setenv("PIDOF_ANSWER", strAnswer.c_str(), 1);
    EXPECT_EQ(FUNC_CountPid("update"), 250);
    unsetenv("PIDOF_ANSWER");
}

TEST_F(CountPidTest, NameIsOneWordAndBounded)
{
    setenv("PIDOF_ANSWER", "1\\n", 1);
    ts::TempDir dir;
    const std::string strName = "x; touch " + dir.path() + "/pwned";
    EXPECT_EQ(FUNC_CountPid(strName.c_str()), 1);
    EXPECT_EQ(ts::ReadFile(Path("/tmp/pidof.args")), strName + "\n");
    EXPECT_FALSE(ts::Exists(dir / "pwned"));
    EXPECT_FALSE(ts::Exists(Path("/tmp/psResult")));

    // The query does not fit its 256 bytes: refused, pidof never runs.
    unlink(Path("/tmp/pidof.args").c_str());
    std::string strLong(250, 'n');
    EXPECT_EQ(FUNC_CountPid(strLong.c_str()), -1);
    EXPECT_FALSE(ts::Exists(Path("/tmp/pidof.args")));
    unsetenv("PIDOF_ANSWER");
}

TEST_F(CommTest, HardLinks)
{
    ts::TempDir dir;
    ASSERT_TRUE(ts::WriteFile(dir / "Program.bin", "pkg"));
    UPDATE_LINK_S stLink{};
    snprintf(stLink.szLinkName, sizeof(stLink.szLinkName), "%s/All.bin", dir.path().c_str());
    snprintf(stLink.szBinName, sizeof(stLink.szBinName), "%s/Program.bin", dir.path().c_str());

    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CreateHardLink(&stLink), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ""); // success goes to the log file only
    struct stat stA, stB;
    ASSERT_EQ(stat(stLink.szLinkName, &stA), 0);
    ASSERT_EQ(stat(stLink.szBinName, &stB), 0);
    EXPECT_EQ(stA.st_ino, stB.st_ino);

    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CreateHardLink(&stLink), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("failed to create hard link ") + stLink.szLinkName +
                                                          " for " + stLink.szBinName + ", error File exists\n");
}

} // namespace

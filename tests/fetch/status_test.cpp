// The shared update status, the progress file and the download status file, on
// an emulated device (its /tmp is the one written).
#include "fetch/status.h"
#include "tests/support/test_support.h"
#include "tests/support/update_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strRoot = ut::Device().root();
        UPDATE_ResetSharedStatus();
        for (const char *psz : {"/tmp/update_rate.log", "/tmp/download_stat.log", "/tmp/Program.bin"}) {
            unlink(Path(psz).c_str());
        }
    }
    std::string Path(const std::string &strDev) const { return m_strRoot + strDev; }
    std::string Rate() const { return ts::ReadFile(Path("/tmp/update_rate.log")); }
    std::string Stat() const { return ts::ReadFile(Path("/tmp/download_stat.log")); }
    static mode_t Mode(const std::string &strPath)
    {
        struct stat st = {};
        return stat(strPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // A cloud download took part in this process, its status file reads strLine.
    void Downloaded(const std::string &strLine)
    {
        strcpy(UPDATE_DownloadContext()->szDownloadUrl, "http://127.0.0.1/Program.bin");
        ASSERT_TRUE(ts::WriteFile(Path("/tmp/download_stat.log"), strLine));
    }

    std::string m_strRoot;
};

TEST_F(StatusTest, WithoutADownloadEveryValueIsWrittenAsPlainDigits)
{
    struct {
        uint32_t uValue;
        const char *pszFile;
        int32_t iError;
        int32_t iProgress;
    } astCases[] = {
        {0, "0", 0, 0}, {5, "5", 0, 5}, {20, "20", 0, 20}, {85, "85", 0, 85}, {100, "100", 0, 100}, {101, "101", -1, 100},
    };
    for (const auto &c : astCases) {
        UPDATE_SetProgress(c.uValue);
        EXPECT_EQ(Rate(), c.pszFile) << c.uValue;
        UPDATE_STATUS_S st = UPDATE_GetStatus();
        EXPECT_EQ(st.iError, c.iError) << c.uValue;
        EXPECT_EQ(st.iProgress, c.iProgress) << c.uValue; // 101 leaves the last progress alone
    }
    EXPECT_EQ(Mode(Path("/tmp/update_rate.log")), 0644u);
}

TEST_F(StatusTest, ProgressClearsTheDoneFlagAndErrorsStickAlone)
{
    UPDATE_SetStatus(0, 0, 1);
    EXPECT_EQ(UPDATE_GetStatus().iDone, 1);
    UPDATE_SetProgress(40);
    EXPECT_EQ(UPDATE_GetStatus().iDone, 0);
    UPDATE_SetStatus(-3, 77, 1); // an error is stored alone
    UPDATE_STATUS_S st = UPDATE_GetStatus();
    EXPECT_EQ(st.iError, -3);
    EXPECT_EQ(st.iProgress, 40);
    EXPECT_EQ(st.iDone, 0);
}

TEST_F(StatusTest, FinishingAlwaysLeavesAFailureBehind)
{
    UPDATE_SetProgress(60);
    UPDATE_SetFinish(0);
    UPDATE_STATUS_S st = UPDATE_GetStatus();
    EXPECT_EQ(st.iError, -1);
    EXPECT_EQ(st.iProgress, 0);
    EXPECT_EQ(Rate(), "101");

    UPDATE_ResetSharedStatus();
    UPDATE_SetFinish(4);
    EXPECT_EQ(UPDATE_GetStatus().iError, 4);
    EXPECT_EQ(Rate(), "101");
}

// The watch loop polls from another thread: between the failure marker and
// the failure's own code it must never find the general -1.
TEST_F(StatusTest, AFailuresCodeIsTheOnlyErrorAPollerSees)
{
    std::atomic<bool> bStop{false};
    std::atomic<int> iWrong{0};
    std::thread tPoller([&] {
        while (!bStop.load()) {
            int32_t iError = UPDATE_GetStatus().iError;
            if (iError != 0 && iError != -3) {
                iWrong.store(iError);
            }
        }
    });
    for (int i = 0; i < 300; i++) {
        UPDATE_ResetSharedStatus();
        UPDATE_SetFinish(-3);
    }
    bStop = true;
    tPoller.join();
    EXPECT_EQ(iWrong.load(), 0);
}

TEST_F(StatusTest, AfterAHealthyDownloadTheInstallIsTheSecondHalf)
{
    Downloaded("Stat:0,DownladRate:100");
    struct {
        uint32_t uValue;
        const char *pszFile;
    } astCases[] = {{0, "50"}, {20, "60"}, {85, "92"}, {99, "99"}, {100, "100"}};
    for (const auto &c : astCases) {
        UPDATE_SetProgress(c.uValue);
        EXPECT_EQ(Rate(), c.pszFile) << c.uValue;
        EXPECT_EQ(UPDATE_GetStatus().iProgress, atoi(c.pszFile));
    }
    // The state right after the first status line counts as healthy too.
    Downloaded("Stat:1,DownladRate:0");
    UPDATE_SetProgress(20);
    EXPECT_EQ(Rate(), "10");
}

TEST_F(StatusTest, DuringADownloadEachStatusLinePublishesHalfTheRate)
{
    strcpy(UPDATE_DownloadContext()->szDownloadUrl, "http://127.0.0.1/Program.bin");
    UPDATE_DownloadContext()->Stat = DOWNLOAD_STAT_OK;
    UPDATE_DownloadContext()->DownladRate = 37;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:37");
    EXPECT_EQ(Rate(), "18");
    EXPECT_EQ(Mode(Path("/tmp/download_stat.log")), 0644u); // only this tool writes it

    // A shorter line replaces the whole content: nothing of the longer one stays.
    UPDATE_DownloadContext()->DownladRate = 100;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    UPDATE_DownloadContext()->DownladRate = 5;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:5");
    uint32_t uRate = 99;
    uint32_t uStat = 99;
    UPDATE_ReadDownloadStat(&uRate, &uStat);
    EXPECT_EQ(uRate, 5u);
    EXPECT_EQ(uStat, 0u);
    EXPECT_EQ(Rate(), "2");
}

TEST_F(StatusTest, AnUnhealthyDownloadTurnsEveryReportIntoTheFailureMarker)
{
    struct {
        const char *pszLine; // nullptr: no status file at all
        const char *pszMsg;
    } astCases[] = {
        {nullptr, "Download failed err is[4]\n"},
        {"Stat:4,DownladRate:60", "Download failed err is[4]\n"},
        {"Stat:2,DownladRate:100", "Download failed err is[2]\n"},
    };
    for (const auto &c : astCases) {
        UPDATE_ResetSharedStatus();
        strcpy(UPDATE_DownloadContext()->szDownloadUrl, "http://127.0.0.1/Program.bin");
        unlink(Path("/tmp/download_stat.log").c_str());
        if (c.pszLine != nullptr) {
            ASSERT_TRUE(ts::WriteFile(Path("/tmp/download_stat.log"), c.pszLine));
        }
        ASSERT_TRUE(ts::WriteFile(Path("/tmp/Program.bin"), "partial"));
        testing::internal::CaptureStdout();
        UPDATE_SetProgress(60);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.pszMsg);
        EXPECT_EQ(Rate(), "101");
        EXPECT_EQ(UPDATE_GetStatus().iError, -1);
        EXPECT_FALSE(ts::Exists(Path("/tmp/Program.bin")));
        EXPECT_FALSE(ts::Exists(Path("/tmp/download_stat.log")));
    }
}

TEST_F(StatusTest, PublishingTheFailureMarkerNeverConsultsTheDownload)
{
    strcpy(UPDATE_DownloadContext()->szDownloadUrl, "http://127.0.0.1/Program.bin");
    ASSERT_TRUE(ts::WriteFile(Path("/tmp/Program.bin"), "package"));
    testing::internal::CaptureStdout();
    UPDATE_SetProgress(101);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Rate(), "101");
    EXPECT_TRUE(ts::Exists(Path("/tmp/Program.bin")));
}

TEST_F(StatusTest, ReadingTheStatusFile)
{
    struct {
        const char *pszLine;
        uint32_t uRate;
        uint32_t uStat;
    } astCases[] = {
        {"Stat:0,DownladRate:42", 42, 0},
        {"Stat:2", 0, 2},   // the rate cannot be read: it keeps 0
        {"garbage", 0, 0},  // neither can be read
        {"", 0, 0},
    };
    for (const auto &c : astCases) {
        ASSERT_TRUE(ts::WriteFile(Path("/tmp/download_stat.log"), c.pszLine));
        uint32_t uRate = 77;
        uint32_t uStat = 77;
        UPDATE_ReadDownloadStat(&uRate, &uStat);
        EXPECT_EQ(uRate, c.uRate) << c.pszLine;
        EXPECT_EQ(uStat, c.uStat) << c.pszLine;
    }

    // A status file that exists but cannot be opened as one leaves the outputs
    // alone; the blend then sees its default state 5.
    unlink(Path("/tmp/download_stat.log").c_str());
    ASSERT_EQ(symlink(Path("/tmp/elsewhere").c_str(), Path("/tmp/download_stat.log").c_str()), 0);
    ASSERT_TRUE(ts::WriteFile(Path("/tmp/elsewhere"), "Stat:0,DownladRate:100"));
    uint32_t uRate = 77;
    uint32_t uStat = 77;
    testing::internal::CaptureStdout();
    UPDATE_ReadDownloadStat(&uRate, &uStat);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to open\n");
    EXPECT_EQ(uRate, 77u);
    EXPECT_EQ(uStat, 77u);

    strcpy(UPDATE_DownloadContext()->szDownloadUrl, "http://127.0.0.1/Program.bin");
    testing::internal::CaptureStdout();
    UPDATE_SetProgress(30);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to open\nDownload failed err is[5]\n");
    EXPECT_EQ(Rate(), "101");
    EXPECT_TRUE(ts::Exists(Path("/tmp/elsewhere")));
    unlink(Path("/tmp/elsewhere").c_str());
}

TEST_F(StatusTest, InitialisingTheDownloadStatus)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_InitDownloadStat(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid param.\n");

    UPDATE_DOWNLOAD_S st;
    memset(&st, 0x5A, sizeof(st));
    ASSERT_EQ(UPDATE_InitDownloadStat(&st), 0);
    EXPECT_EQ(st.dTotal, 0.0);
    EXPECT_EQ(st.dNow, 0.0);
    EXPECT_EQ(st.Stat, static_cast<uint32_t>(DOWNLOAD_STAT_INIT));
    EXPECT_EQ(st.DownladRate, 0u);
    EXPECT_EQ(std::string(st.szDownloadUrl, sizeof(st.szDownloadUrl)), std::string(sizeof(st.szDownloadUrl), '\0'));
    EXPECT_EQ(std::string(st.szSaveFile, sizeof(st.szSaveFile)), std::string(sizeof(st.szSaveFile), '\0'));
    EXPECT_EQ(Stat(), "Stat:1,DownladRate:0");
    EXPECT_FALSE(ts::Exists(Path("/tmp/update_rate.log"))); // no progress published
}

TEST_F(StatusTest, AStatusFileThatCannotBeCreatedFailsWithoutPublishing)
{
    // No folder for it: /tmp is a plain file for the moment.
    ASSERT_EQ(rename(Path("/tmp").c_str(), Path("/tmp.away").c_str()), 0);
    ASSERT_TRUE(ts::WriteFile(Path("/tmp"), "not a folder"));
    testing::internal::CaptureStdout();
    UPDATE_DOWNLOAD_S st = {};
    EXPECT_EQ(UPDATE_InitDownloadStat(&st), -1);
    EXPECT_EQ(UPDATE_WriteDownloadStat(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to open\nfailed to open\n");
    EXPECT_EQ(ts::ReadFile(Path("/tmp")), "not a folder");
    ASSERT_EQ(unlink(Path("/tmp").c_str()), 0);
    ASSERT_EQ(rename(Path("/tmp.away").c_str(), Path("/tmp").c_str()), 0);
    EXPECT_FALSE(ts::Exists(Path("/tmp/update_rate.log")));
}

TEST_F(StatusTest, APlantedLinkIsReplacedNotFollowed)
{
    ts::TempDir other;
    ASSERT_TRUE(ts::WriteFile(other / "victim", "keep"));
    for (const char *psz : {"/tmp/update_rate.log", "/tmp/download_stat.log"}) {
        ASSERT_EQ(symlink((other / "victim").c_str(), Path(psz).c_str()), 0);
    }
    UPDATE_SetProgress(7);
    UPDATE_DownloadContext()->DownladRate = 9;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(ts::ReadFile(other / "victim"), "keep");
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:9");
    EXPECT_EQ(Rate(), "0");
}

TEST_F(StatusTest, WhatIsNotOurOwnFileAtTheNamesIsReplacedNotWritten)
{
    enum { HARD_LINK, FOREIGN_OWNER };
    for (int iCase : {HARD_LINK, FOREIGN_OWNER}) {
        ts::TempDir other;
        for (const char *psz : {"/tmp/update_rate.log", "/tmp/download_stat.log"}) {
            unlink(Path(psz).c_str());
            if (iCase == HARD_LINK) {
                std::string strVictim = other / (std::string("v") + std::to_string(strlen(psz)));
                ASSERT_TRUE(ts::WriteFile(strVictim, "keep"));
                ASSERT_EQ(link(strVictim.c_str(), Path(psz).c_str()), 0) << psz;
            } else {
                ASSERT_TRUE(ts::WriteFile(Path(psz), "keep"));
                if (chown(Path(psz).c_str(), 65534, 65534) != 0) {
                    GTEST_SKIP() << "files cannot be given away here";
                }
            }
        }
        UPDATE_SetProgress(7);
        UPDATE_DownloadContext()->DownladRate = 9;
        ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
        EXPECT_EQ(Stat(), "Stat:0,DownladRate:9") << iCase;
        EXPECT_EQ(Rate(), "0") << iCase;
        for (const char *psz : {"/tmp/update_rate.log", "/tmp/download_stat.log"}) {
            struct stat st = {};
            ASSERT_EQ(lstat(Path(psz).c_str(), &st), 0);
            EXPECT_EQ(st.st_nlink, 1u) << psz << " " << iCase;
            EXPECT_EQ(st.st_uid, geteuid()) << psz << " " << iCase;
            if (iCase == HARD_LINK) {
                EXPECT_EQ(ts::ReadFile(other / (std::string("v") + std::to_string(strlen(psz)))), "keep") << psz;
            }
        }
    }
}

// The management application polls both files while they are rewritten. The
// status file stays the same one (a reader holding it open sees every new
// line); the progress file is replaced whole by each value, so that a reader
// never catches one half written. Neither is ever absent, which a reader would
// take for a failed download.
TEST_F(StatusTest, TheFilesAreRewrittenInPlace)
{
    // A status file left with loose permissions by an older run gets 0644.
    ASSERT_TRUE(ts::WriteFile(Path("/tmp/download_stat.log"), "Stat:0,DownladRate:100"));
    ASSERT_EQ(chmod(Path("/tmp/download_stat.log").c_str(), 0777), 0);
    UPDATE_DOWNLOAD_S stInit = {};
    ASSERT_EQ(UPDATE_InitDownloadStat(&stInit), 0);
    EXPECT_EQ(Mode(Path("/tmp/download_stat.log")), 0644u);
    UPDATE_SetProgress(3);

    int iStat = open(Path("/tmp/download_stat.log").c_str(), O_RDONLY);
    int iRate = open(Path("/tmp/update_rate.log").c_str(), O_RDONLY);
    ASSERT_GE(iStat, 0);
    ASSERT_GE(iRate, 0);
    auto fnHeld = [](int iFd) {
        char sz[64] = {};
        ssize_t n = pread(iFd, sz, sizeof(sz) - 1, 0);
        return std::string(sz, n > 0 ? static_cast<size_t>(n) : 0);
    };
    strcpy(UPDATE_DownloadContext()->szDownloadUrl, "http://127.0.0.1/Program.bin");
    UPDATE_DownloadContext()->Stat = DOWNLOAD_STAT_OK;
    for (uint32_t uRate : {100u, 40u, 7u}) {
        UPDATE_DownloadContext()->DownladRate = uRate;
        ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
        EXPECT_EQ(fnHeld(iStat), "Stat:0,DownladRate:" + std::to_string(uRate));
        EXPECT_EQ(Rate(), std::to_string(uRate / 2));
    }
    // The file held open is the one of the first value, left as it was.
    EXPECT_EQ(fnHeld(iRate), "3");
    close(iStat);
    close(iRate);
    EXPECT_EQ(Mode(Path("/tmp/download_stat.log")), 0644u);
    EXPECT_EQ(Mode(Path("/tmp/update_rate.log")), 0644u);
}

// With /tmp full (a download still writing takes every block that comes free)
// the progress file never reads empty and ends with the failure marker: a value
// replaces the last in the room the file already has. A tmpfs of its own is
// mounted over the device's /tmp, seen by one child process and its own child
// alone.
TEST_F(StatusTest, AFullTmpNeverLeavesTheProgressFileEmpty)
{
    ASSERT_EQ(geteuid(), 0u) << "mounting a tmpfs needs root";
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    const std::string strTmp = Path("/tmp");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(aiPipe[0]);
        auto fnSay = [&](const std::string &str) {
            (void)!write(aiPipe[1], str.data(), str.size());
            _exit(0);
        };
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", strTmp.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
            fnSay(std::string("mount: ") + strerror(errno));
        }
        UPDATE_SetProgress(50);
        std::string strRead = ts::ReadFile(strTmp + "/update_rate.log");
        // The download: it writes on whenever a block is free.
        pid_t pidFiller = fork();
        if (pidFiller == 0) {
            int iFd = open((strTmp + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const std::string strBlock(4096, 'x');
            for (;;) {
                (void)!write(iFd, strBlock.data(), strBlock.size());
            }
        }
        while (ts::FileSize(strTmp + "/filler") < 32 * 1024) {
            usleep(1000);
        }
        int iEmpty = 0;
        for (int i = 0; i < 3000; i++) {
            UPDATE_SetProgress(i % 3 == 0 ? 7 : 99 + static_cast<uint32_t>(i % 2));
            if (ts::ReadFile(strTmp + "/update_rate.log").empty()) {
                iEmpty++;
            }
        }
        UPDATE_SetFinish(-1);
        strRead += "," + ts::ReadFile(strTmp + "/update_rate.log") + ", empty " + std::to_string(iEmpty);
        kill(pidFiller, SIGKILL);
        waitpid(pidFiller, nullptr, 0);
        fnSay(strRead);
    }
    close(aiPipe[1]);
    std::string strOut;
    char ac[256];
    for (ssize_t n; (n = read(aiPipe[0], ac, sizeof(ac))) > 0;) {
        strOut.append(ac, static_cast<size_t>(n));
    }
    close(aiPipe[0]);
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    EXPECT_EQ(strOut, "50,101, empty 0");
}

TEST_F(StatusTest, TheMutexWorksBeforeAndAfterItsInitialisation)
{
    // Publishing from two threads, as the worker and the watch loop do.
    auto fnPublish = [] {
        for (uint32_t i = 0; i <= 100; i++) {
            UPDATE_SetStatus(0, static_cast<int32_t>(i), 0);
            (void)UPDATE_GetStatus();
        }
    };
    std::thread t1(fnPublish);
    fnPublish();
    t1.join();
    ASSERT_EQ(UPDATE_InitMutex(), 0);
    std::thread t2(fnPublish);
    fnPublish();
    t2.join();
    EXPECT_EQ(UPDATE_GetStatus().iProgress, 100);
}

} // namespace

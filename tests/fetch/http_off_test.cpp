// The cloud download of a build without HTTP(S): it fails as a failed transfer
// does, says why, and sends nothing.
#include "fetch/http.h"
#include "tests/support/test_support.h"
#include "tests/support/update_test_util.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Runs the cloud download against a real listening socket on loopback and checks the result, the
// shared status, the files under /tmp and that no client connected. SetUp clears the state that
// tests share through the emulated device. Listener has to be called before NobodyCame, since it
// opens the socket that NobodyCame polls and TearDown closes.
class HttpOffTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first because Path builds on it, as in the loop below.
        m_strRoot = ut::Device().root();
        UPDATE_ResetSharedStatus();
        // A leftover Program.bin would count as a package already there and turn the expected
        // failure into success.
        for (const char *psz : {"/tmp/update_rate.log", "/tmp/download_stat.log", "/tmp/Program.bin"}) {
            unlink(Path(psz).c_str());
        }
    }
    void TearDown() override
    {
        if (m_iListen >= 0) {
            close(m_iListen);
        }
    }
    std::string Path(const std::string &strDev) const { return m_strRoot + strDev; }

    // A listening socket on a free loopback port; its URL.
    std::string Listener()
    {
        // Non-blocking, so that accept in NobodyCame returns at once when no client is waiting
        // instead of hanging the test.
        m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        EXPECT_GE(m_iListen, 0);
        sockaddr_in stAddr = {};
        stAddr.sin_family = AF_INET;
        stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t uLen = sizeof(stAddr);
        EXPECT_EQ(bind(m_iListen, reinterpret_cast<sockaddr *>(&stAddr), uLen), 0);
        // From here on the kernel completes connections by itself and queues them, so even a
        // client that came and went during the download is found by a later accept.
        EXPECT_EQ(listen(m_iListen, 4), 0);
        // The port was bound as 0, which lets the kernel pick a free one; only this call tells
        // which.
        EXPECT_EQ(getsockname(m_iListen, reinterpret_cast<sockaddr *>(&stAddr), &uLen), 0);
        return "http://127.0.0.1:" + std::to_string(ntohs(stAddr.sin_port)) + "/Program.bin";
    }
    // No client connected to the listener.
    bool NobodyCame() const
    {
        int iFd = accept(m_iListen, nullptr, nullptr);
        if (iFd >= 0) {
            close(iFd);
            return false;
        }
        // Just these two codes mean an empty queue. Another accept error counts as a failed check,
        // not as proof that nobody came.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }

    std::string m_strRoot;
    int m_iListen = -1;
};

TEST_F(HttpOffTest, DownloadFailsAsAFailedTransferSaysWhyAndSendsNothing)
{
    const std::string strUrl = Listener();
    testing::internal::CaptureStdout();
    int iRet = UPDATE_CloudDownload(strUrl.c_str());
    std::string strOut = testing::internal::GetCapturedStdout();

    EXPECT_EQ(iRet, static_cast<int>(DOWNLOAD_STAT_FAILED));
    EXPECT_NE(strOut.find("Cloud download unavailable: this build has no HTTP(S) support\n"), std::string::npos)
        << strOut;
    EXPECT_EQ(UPDATE_GetDownload().Stat, static_cast<uint32_t>(DOWNLOAD_STAT_FAILED));
    EXPECT_FALSE(ts::Exists(Path("/tmp/Program.bin")));
    EXPECT_FALSE(ts::Exists(Path("/tmp/download_stat.log")));
    // What the progress reader makes of it: the download failed.
    uint32_t uStat = DOWNLOAD_STAT_OK;
    // uStat starts as OK, so FAILED must come from the reader, although no status file exists at
    // this point.
    UPDATE_ReadDownloadStat(nullptr, &uStat);
    EXPECT_EQ(uStat, static_cast<uint32_t>(DOWNLOAD_STAT_FAILED));
    EXPECT_TRUE(NobodyCame());
}

TEST_F(HttpOffTest, APackageAlreadyThereIsKeptAndUsed)
{
    const std::string strPkg = ts::RandomBytes(20000, 3);
    ASSERT_TRUE(ts::WriteFile(Path("/tmp/Program.bin"), strPkg));
    EXPECT_EQ(UPDATE_CloudDownload(Listener().c_str()), 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 20000 random bytes.
    EXPECT_TRUE(ts::ReadFile(Path("/tmp/Program.bin")) == strPkg);
    EXPECT_TRUE(NobodyCame());
}

TEST_F(HttpOffTest, NoDownloadDescriptionIsRefused)
{
    EXPECT_EQ(UPDATE_HttpDownload(nullptr), -1);
}

} // namespace

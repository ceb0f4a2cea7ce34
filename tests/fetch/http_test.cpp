// The cloud download against real servers on loopback: nginx for whole,
// redirected and HTTPS downloads, the fault server for stalls, servers without
// ranges, error pages, chunked bodies and redirect chains.
#include "fetch/http.h"
#include "platform/platform.h"
#include "tests/support/servers.h"
#include "tests/support/test_support.h"
#include "tests/support/update_test_util.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t PKG_SIZE = 1 << 20;

struct Servers {
    ts::TempDir www{"www"};
    std::string strPkg;
    std::unique_ptr<ts::Nginx> pNginx;
    std::unique_ptr<ts::FaultHttp> pFault;
};
Servers *g_pServers = nullptr;

class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_pServers = new Servers;
        Servers &s = *g_pServers;
        s.strPkg = ts::RandomBytes(PKG_SIZE, 11);
        ASSERT_TRUE(ts::WriteFile(s.www / "Program.bin", s.strPkg));
        ASSERT_TRUE(ts::WriteFile(s.www / "small.bin", ts::RandomBytes(5000, 12)));
        for (size_t uSize : {10239u, 10240u}) {
            ASSERT_TRUE(ts::WriteFile(s.www / ("b" + std::to_string(uSize)), ts::RandomBytes(uSize, 13)));
        }
        ASSERT_TRUE(ts::MakeTestCert(s.www.path(), "server"));
        s.pNginx = std::make_unique<ts::Nginx>(s.www.path(), s.www / "server",
                                               "    location = /moved { return 302 /Program.bin; }\n");
        s.pFault = std::make_unique<ts::FaultHttp>(s.www.path());
    }
    static void TearDownTestSuite()
    {
        delete g_pServers;
        g_pServers = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(g_pServers->pNginx->ok()) << g_pServers->pNginx->error();
        ASSERT_TRUE(g_pServers->pFault->ok());
        m_strRoot = ut::Device().root();
        UPDATE_ResetSharedStatus();
        for (const char *psz : {"/tmp/update_rate.log", "/tmp/download_stat.log", "/tmp/Program.bin"}) {
            unlink(Path(psz).c_str());
        }
        unlink(Path("/etc/ssl/certs/ca-certificates.crt").c_str());
    }

    std::string Path(const std::string &strDev) const { return m_strRoot + strDev; }
    static const std::string &Pkg() { return g_pServers->strPkg; }
    static ts::Nginx &Web() { return *g_pServers->pNginx; }
    static ts::FaultHttp &Fault() { return *g_pServers->pFault; }

    // Downloads url; the console output in *pstrOut.
    int Download(const std::string &strUrl, std::string *pstrOut)
    {
        testing::internal::CaptureStdout();
        int iRet = UPDATE_CloudDownload(strUrl.c_str());
        *pstrOut = testing::internal::GetCapturedStdout();
        return iRet;
    }

    // The run ended in the failed state: Stat 4, package and status file gone,
    // the failure marker published.
    void ExpectFailedAndRemoved(const std::string &strOut, int iErr)
    {
        EXPECT_EQ(UPDATE_GetDownload().Stat, static_cast<uint32_t>(DOWNLOAD_STAT_FAILED));
        EXPECT_FALSE(ts::Exists(Path("/tmp/Program.bin")));
        EXPECT_FALSE(ts::Exists(Path("/tmp/download_stat.log")));
        EXPECT_EQ(ts::ReadFile(Path("/tmp/update_rate.log")), "101");
        EXPECT_NE(strOut.find("Download failed err is[4]\n"), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("Fail to call curl_easy_perform, err:" + std::to_string(iErr) + "\n"), std::string::npos)
            << strOut;
    }

    void ExpectWholePackage()
    {
        EXPECT_TRUE(ts::ReadFile(Path("/tmp/Program.bin")) == Pkg());
        EXPECT_EQ(UPDATE_GetDownload().Stat, static_cast<uint32_t>(DOWNLOAD_STAT_OK));
        EXPECT_EQ(ts::ReadFile(Path("/tmp/download_stat.log")), "Stat:0,DownladRate:100");
        EXPECT_EQ(ts::ReadFile(Path("/tmp/update_rate.log")), "50");
    }

    std::string m_strRoot;
};

TEST_F(HttpTest, AWholeDownload)
{
    std::string strOut;
    ASSERT_EQ(Download(Web().url("/Program.bin"), &strOut), 0) << strOut;
    EXPECT_EQ(strOut, "");
    ExpectWholePackage();
    EXPECT_EQ(std::string(UPDATE_GetDownload().szDownloadUrl), Web().url("/Program.bin"));
    EXPECT_EQ(std::string(UPDATE_GetDownload().szSaveFile), Path("/tmp/Program.bin"));
    EXPECT_EQ(UPDATE_GetDownload().dNow, static_cast<double>(PKG_SIZE));
    struct stat st = {};
    ASSERT_EQ(stat(Path("/tmp/Program.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The install after it counts as the second half.
    UPDATE_SetProgress(20);
    EXPECT_EQ(ts::ReadFile(Path("/tmp/update_rate.log")), "60");
}

TEST_F(HttpTest, AStallInMidBodyResumesFromTheOffsetReached)
{
    // Two stalls: the second pass stops too, so the status line of the whole
    // package can be seen while it waits.
    const std::string strUrl = Fault().url("/stall/Program.bin?at=300000,700000");
    std::atomic<bool> bDone{false};
    std::vector<unsigned> vRates;
    std::thread watcher([&] {
        while (!bDone.load()) {
            std::string str = ts::ReadFile(Path("/tmp/download_stat.log"));
            unsigned uStat = 9;
            unsigned uRate = 999;
            if (sscanf(str.c_str(), "Stat:%u,DownladRate:%u", &uStat, &uRate) == 2 && uStat == 0) {
                if (vRates.empty() || vRates.back() != uRate) {
                    vRates.push_back(uRate);
                }
            }
            std::this_thread::yield();
        }
    });
    std::string strOut;
    int iRet = Download(strUrl, &strOut);
    bDone = true;
    watcher.join();
    ASSERT_EQ(iRet, 0) << strOut;
    ExpectWholePackage();
    const std::string strLog = Fault().log();
    EXPECT_NE(strLog.find("GET /stall/Program.bin?at=300000,700000 -\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("GET /stall/Program.bin?at=300000,700000 bytes=300000-\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("GET /stall/Program.bin?at=300000,700000 bytes=700000-\n"), std::string::npos) << strLog;
    // Each stall is reported once; the 206 answers to the resumed passes are not.
    EXPECT_EQ(strOut, "Http breakpoint transmission fails. err is 28/200\n"
                      "Http breakpoint transmission fails. err is 28/206\n");
    // The rate covers the whole package: it never falls back in a later pass.
    ASSERT_FALSE(vRates.empty());
    for (size_t i = 1; i < vRates.size(); i++) {
        EXPECT_GE(vRates[i], vRates[i - 1]) << "rate fell back from " << vRates[i - 1];
    }
    EXPECT_LE(vRates.back(), 100u);
    EXPECT_NE(std::find(vRates.begin(), vRates.end(), 66u), vRates.end()) << "no line at 700000 of 1048576 bytes";
}

TEST_F(HttpTest, AResumedPassIsServedByNginxWithARange)
{
    // The fault server stalls the first pass and sends the resumed one to nginx.
    const std::string strUrl = Fault().url("/stall/Program.bin?at=1040000&fwd=" + Web().url("/Program.bin"));
    std::string strOut;
    ASSERT_EQ(Download(strUrl, &strOut), 0) << strOut;
    // The last pass brought 8576 bytes: the file holds the whole package all the same.
    ExpectWholePackage();
    EXPECT_EQ(strOut, "Http breakpoint transmission fails. err is 28/200\n");
    EXPECT_NE(Web().accessLog().find("\"GET /Program.bin HTTP/1.1\" 206 8576 "), std::string::npos)
        << Web().accessLog();
}

TEST_F(HttpTest, FailedTransfersEndInTheFailedState)
{
    struct {
        const char *pszPath;
        int iErr;            // the libcurl code in the closing message
        const char *pszSeen; // a breakpoint report that must be among the lines
    } astCases[] = {
        // No ranges: the resumed pass is answered from byte 0 again.
        {"/norange/Program.bin?at=400000", 33, "err is 28/200\n"},
        // Stalled before the first byte: that pass brought nothing.
        {"/stallfirst/Program.bin", 28, "err is 28/200\n"},
        // An error page is no package, however large.
        {"/big404?len=20000", 22, "err is 0/404\n"},
        // The fourth redirect is one too many.
        {"/redir/4/Program.bin", 47, "err is 47/302\n"},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszPath);
        SetUp();
        std::string strOut;
        EXPECT_EQ(Download(Fault().url(c.pszPath), &strOut), 4);
        ExpectFailedAndRemoved(strOut, c.iErr);
        EXPECT_NE(strOut.find(c.pszSeen), std::string::npos) << strOut;
    }
}

TEST_F(HttpTest, ChunkedBodiesAndRedirectChainsArriveWhole)
{
    for (const std::string &strUrl : {Fault().url("/chunked/Program.bin"), Fault().url("/redir/3/Program.bin"),
                                      Web().url("/moved")}) {
        SCOPED_TRACE(strUrl);
        SetUp();
        std::string strOut;
        EXPECT_EQ(Download(strUrl, &strOut), 0) << strOut;
        ExpectWholePackage();
        EXPECT_EQ(strOut, "");
    }
}

TEST_F(HttpTest, ASmallBodyIsNoPackage)
{
    std::string strOut;
    EXPECT_EQ(Download(Web().url("/small.bin"), &strOut), 2);
    EXPECT_EQ(UPDATE_GetDownload().Stat, static_cast<uint32_t>(DOWNLOAD_STAT_TOO_SMALL));
    EXPECT_EQ(strOut, "Download failed err is[2]\nFile too small, maybe no file on website.\n");
    EXPECT_FALSE(ts::Exists(Path("/tmp/Program.bin")));
    EXPECT_FALSE(ts::Exists(Path("/tmp/download_stat.log")));
    EXPECT_EQ(ts::ReadFile(Path("/tmp/update_rate.log")), "101");
}

TEST_F(HttpTest, TheSmallestPackageIsTenKibibytes)
{
    struct {
        const char *pszPath;
        int iWant; // the download's result: its Stat
    } const astCases[] = {{"/b10239", DOWNLOAD_STAT_TOO_SMALL}, {"/b10240", DOWNLOAD_STAT_OK}};
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszPath);
        SetUp();
        std::string strOut;
        EXPECT_EQ(Download(Web().url(c.pszPath), &strOut), c.iWant) << strOut;
        EXPECT_EQ(UPDATE_GetDownload().Stat, static_cast<uint32_t>(c.iWant));
        EXPECT_EQ(ts::Exists(Path("/tmp/Program.bin")), c.iWant == DOWNLOAD_STAT_OK);
    }
}

TEST_F(HttpTest, APartialAnswerToAWholeRequestIsReported)
{
    // 206 belongs to a resumed pass only; the body is the whole package all the same.
    std::string strOut;
    EXPECT_EQ(Download(Fault().url("/partial/Program.bin"), &strOut), 0) << strOut;
    EXPECT_EQ(strOut, "Http breakpoint transmission fails. err is 0/206\n");
    ExpectWholePackage();
}

TEST_F(HttpTest, AStalledPassIsGivenUpAfterThirtyScaledSeconds)
{
    // At this scale the 30 seconds are 3, well above the 1-second floor the
    // other tests run at: a pass given up any sooner waited too little.
    setenv("NVRUPD_TIMESCALE", "0.1", 1);
    const auto tStart = std::chrono::steady_clock::now();
    std::string strOut;
    const int iRet = Download(Fault().url("/stallfirst/Program.bin"), &strOut);
    const auto llMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    setenv("NVRUPD_TIMESCALE", "0.01", 1);
    EXPECT_EQ(iRet, 4);
    ExpectFailedAndRemoved(strOut, 28);
    EXPECT_GE(llMs, 2900) << strOut;
}

TEST_F(HttpTest, AnExistingPackageIsUsedWithoutAskingTheServer)
{
    ASSERT_TRUE(ts::WriteFile(Path("/tmp/Program.bin"), "already here"));
    ASSERT_TRUE(ts::WriteFile(Path("/tmp/download_stat.log"), "Stat:0,DownladRate:33"));
    const std::string strBefore = Fault().log();
    std::string strOut;
    EXPECT_EQ(Download(Fault().url("/stall/Program.bin?at=1"), &strOut), 0);
    EXPECT_EQ(strOut, "");
    EXPECT_EQ(Fault().log(), strBefore);
    EXPECT_EQ(ts::ReadFile(Path("/tmp/Program.bin")), "already here");
    EXPECT_EQ(ts::ReadFile(Path("/tmp/download_stat.log")), "Stat:0,DownladRate:33");
    EXPECT_EQ(UPDATE_GetDownload().szDownloadUrl[0], '\0');
}

TEST_F(HttpTest, HttpsTrustsOnlyTheDevicesOwnStore)
{
    ts::TempDir other;
    ASSERT_TRUE(ts::MakeTestCert(other.path(), "other"));
    // The server by its address and by a name: the certificate names both.
    for (const char *pszHost : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(pszHost);
        const std::string strUrl = Web().tlsUrl("/Program.bin", pszHost);
        SetUp();
        unlink(Path("/etc/ssl/certs/ca-certificates.crt").c_str());
        std::string strOut;
        // No store on the device: nothing is trusted.
        EXPECT_EQ(Download(strUrl, &strOut), 4);
        ExpectFailedAndRemoved(strOut, 77);

        // Another CA in the store: the server's certificate is not trusted.
        ASSERT_EQ(ts::Run({"/bin/mkdir", "-p", Path("/etc/ssl/certs")}).status, 0);
        SetUp();
        ASSERT_TRUE(ts::WriteFile(Path("/etc/ssl/certs/ca-certificates.crt"), ts::ReadFile(other / "other.crt")));
        EXPECT_EQ(Download(strUrl, &strOut), 4);
        ExpectFailedAndRemoved(strOut, 60);

        // The server's own certificate in the store: the download goes
        // through, unless the TLS library matches certificates to host names
        // alone (never to an address).
        SetUp();
        ASSERT_TRUE(
            ts::WriteFile(Path("/etc/ssl/certs/ca-certificates.crt"), ts::ReadFile(g_pServers->www / "server.crt")));
        if (NVRUPD_TEST_TLS_ADDRESSES == 0 && strcmp(pszHost, "localhost") != 0) {
            EXPECT_EQ(Download(strUrl, &strOut), 4);
            ExpectFailedAndRemoved(strOut, 60);
            continue;
        }
        EXPECT_EQ(Download(strUrl, &strOut), 0) << strOut;
        ExpectWholePackage();
    }
}

TEST_F(HttpTest, TheNameLocalhostReachesTheLoopbackServers)
{
    // Looked up with what the executable carries (a static one has no name
    // service modules to load): whole and resumed downloads (HTTPS above).
    for (const std::string &strUrl :
         {Web().url("/Program.bin", "localhost"), Fault().url("/stall/Program.bin?at=500000", "localhost")}) {
        SCOPED_TRACE(strUrl);
        SetUp();
        std::string strOut;
        EXPECT_EQ(Download(strUrl, &strOut), 0) << strOut;
        ExpectWholePackage();
    }
}

TEST_F(HttpTest, SetUpFailures)
{
    std::string strOut;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_HttpDownload(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid param.\n");

    // The status file cannot be created (/tmp is a plain file for the
    // moment): nothing is downloaded.
    ASSERT_EQ(rename(Path("/tmp").c_str(), Path("/tmp.away").c_str()), 0);
    ASSERT_TRUE(ts::WriteFile(Path("/tmp"), "not a folder"));
    EXPECT_EQ(Download(Web().url("/Program.bin"), &strOut), -1);
    EXPECT_EQ(strOut, "failed to open\nfailed to init download stat\n");
    EXPECT_EQ(ts::ReadFile(Path("/tmp")), "not a folder");
    ASSERT_EQ(unlink(Path("/tmp").c_str()), 0);
    ASSERT_EQ(rename(Path("/tmp.away").c_str(), Path("/tmp").c_str()), 0);
    EXPECT_FALSE(ts::Exists(Path("/tmp/Program.bin")));

    // The package file cannot be created.
    UPDATE_DOWNLOAD_S st = {};
    ASSERT_EQ(UPDATE_InitDownloadStat(&st), 0);
    strcpy(st.szDownloadUrl, Web().url("/Program.bin").c_str());
    strcpy(st.szSaveFile, Path("/no/such/dir/Program.bin").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_HttpDownload(&st), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fail to open file\n");
}

TEST_F(HttpTest, TheProgressCallbackKeepsTheRateWithinAPercentage)
{
    // The callback counts from where the last pass began: a download of one
    // pass first, whatever the tests before left behind.
    std::string strOut;
    ASSERT_EQ(Download(Web().url("/small.bin"), &strOut), 2);
    SetUp();
    strcpy(UPDATE_DownloadContext()->szDownloadUrl, "http://127.0.0.1/Program.bin");
    struct {
        double dTotal;
        double dNow;
        uint32_t uRate;
    } astCases[] = {
        {0, 0, 0}, {0, 5000, 0}, {1000, 370, 37}, {1000, 999, 99}, {1000, 1000, 100}, {-1, 5000, 0},
    };
    for (const auto &c : astCases) {
        EXPECT_EQ(UPDATE_HttpProgress(nullptr, c.dTotal, c.dNow, 0, 0), 0);
        EXPECT_EQ(UPDATE_GetDownload().Stat, static_cast<uint32_t>(DOWNLOAD_STAT_OK));
        EXPECT_EQ(UPDATE_GetDownload().dTotal, c.dTotal);
        EXPECT_EQ(UPDATE_GetDownload().dNow, c.dNow);
        EXPECT_EQ(UPDATE_GetDownload().DownladRate, c.uRate) << c.dTotal << " " << c.dNow;
        EXPECT_EQ(ts::ReadFile(Path("/tmp/download_stat.log")), "Stat:0,DownladRate:" + std::to_string(c.uRate));
        EXPECT_EQ(ts::ReadFile(Path("/tmp/update_rate.log")), std::to_string(c.uRate / 2));
    }
}

TEST(NetGuard, TheEmulatorConnectsOnlyToLoopback)
{
    // Parsed only: nothing is sent anywhere.
    struct {
        const char *pszAddr;
        int iAllowed;
    } astCases[] = {
        {"127.0.0.1", 1}, {"127.255.3.4", 1}, {"::1", 1}, {"192.168.1.10", 0}, {"10.0.0.1", 0},
        {"0.0.0.0", 0},   {"128.0.0.1", 0},   {"::", 0},  {"fe80::1", 0},
    };
    for (const auto &c : astCases) {
        struct sockaddr_storage st = {};
        if (strchr(c.pszAddr, ':') != nullptr) {
            auto *p6 = reinterpret_cast<struct sockaddr_in6 *>(&st);
            p6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.pszAddr, &p6->sin6_addr), 1);
        } else {
            auto *p4 = reinterpret_cast<struct sockaddr_in *>(&st);
            p4->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.pszAddr, &p4->sin_addr), 1);
        }
        EXPECT_EQ(PLAT_NetConnectAllowed(reinterpret_cast<struct sockaddr *>(&st)), c.iAllowed) << c.pszAddr;
    }
}

} // namespace

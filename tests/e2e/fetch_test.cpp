// update fetching its package from real servers on loopback (in.tftpd, an FTP
// server, nginx) and handing a command line with words it does not know to the
// update tool that the package carries.
#include "tests/support/emu_device.h"
#include "tests/support/servers.h"
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A package made by fwpkg; with pszTool, its update tool is that script.
std::string MakePackage(const ts::TempDir &work, const std::string &strOut, const char *pszTool)
{
    std::vector<std::string> vArgv = {ts::BinPath("fwpkg"), "create", "-o", strOut, "--inner", "KRDXV300R003B09",
                                      "--pub", "B3216P09", "--compat", "NVR-GA08"};
    if (!ts::WriteFile(work / "kernel", ts::RandomBytes(70000, 5))) {
        return "cannot write the kernel";
    }
    vArgv.insert(vArgv.end(), {"--kernel", work / "kernel"});
    if (pszTool != nullptr) {
        if (!ts::WriteFile(work / "tool", pszTool)) {
            return "cannot write the tool";
        }
        vArgv.insert(vArgv.end(), {"--update-tool", work / "tool"});
    }
    ts::RunResult r = ts::Run(vArgv);
    return r.status == 0 ? "" : r.err + r.out;
}

// The words of a line-per-word file.
std::vector<std::string> Words(const std::string &strText)
{
    std::vector<std::string> v;
    std::istringstream in(strText);
    std::string str;
    while (std::getline(in, str)) {
        v.push_back(str);
    }
    return v;
}

int Count(const std::string &strText, const std::string &strNeedle)
{
    int n = 0;
    for (size_t u = strText.find(strNeedle); u != std::string::npos; u = strText.find(strNeedle, u + 1)) {
        n++;
    }
    return n;
}

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dev.ok()) << m_dev.createResult().err;
        // The package's update tool: records the words it was started with.
        m_strTool = "#!/bin/sh\nfor w in \"$@\"; do printf '%s\\n' \"$w\"; done > " + m_dev.path("/tmp/words") +
                    "\nexit 7\n";
    }

    // in.tftpd in the foreground, secure mode on m_srv, at a free loopback address.
    void StartTftpd()
    {
        m_strAddr = ts::FreeLoopbackAddr(69);
        ASSERT_FALSE(m_strAddr.empty());
        ASSERT_TRUE(ts::HaveProgram("/usr/sbin/in.tftpd"));
        m_pServer = std::make_unique<ts::Process>(std::vector<std::string>{
            "/usr/sbin/in.tftpd", "--foreground", "--listen", "--ipv4", "--address", m_strAddr + ":69", "--secure",
            "--user", "root", m_srv.path()});
        ASSERT_TRUE(ts::WaitUdpBound(m_strAddr, 69));
    }

    // An FTP server (pyftpdlib) with one user, at a free loopback address, port 21.
    void StartFtpd(const std::string &strUser, const std::string &strPass)
    {
        ASSERT_TRUE(ts::HavePyftpdlib());
        m_strAddr = ts::FreeLoopbackAddr(21);
        ASSERT_FALSE(m_strAddr.empty());
        ASSERT_TRUE(ts::WriteFile(m_work / "ftpd.py",
                                  "import logging, sys\n"
                                  "logging.basicConfig(level=logging.ERROR)\n"
                                  "from pyftpdlib.authorizers import DummyAuthorizer\n"
                                  "from pyftpdlib.handlers import FTPHandler\n"
                                  "from pyftpdlib.servers import FTPServer\n"
                                  "a = DummyAuthorizer()\n"
                                  "a.add_user(sys.argv[3], sys.argv[4], sys.argv[1], perm='elr')\n"
                                  "FTPHandler.authorizer = a\n"
                                  "FTPHandler.auth_failed_timeout = 0\n"
                                  "s = FTPServer((sys.argv[2], 21), FTPHandler)\n"
                                  "print('ready', flush=True)\n"
                                  "s.serve_forever()\n"));
        m_pServer = std::make_unique<ts::Process>(
            std::vector<std::string>{"/usr/bin/python3", m_work / "ftpd.py", m_srv.path(), m_strAddr, strUser, strPass},
            true);
        ASSERT_EQ(m_pServer->FirstLine(), "ready");
    }

    ts::RunResult Update(const std::vector<std::string> &vArgs) { return m_dev.update(vArgs); }
    std::vector<std::string> ToolWords() const { return Words(m_dev.readFile("/tmp/words")); }

    // The relaunch words: update -local DIR, the request's words, WORD, -loop.
    void ExpectRelaunched(const ts::RunResult &r, const std::string &strDir)
    {
        EXPECT_EQ(r.status, 7) << r.out << r.err; // the relaunched tool's status
        std::vector<std::string> v = ToolWords();
        ASSERT_GE(v.size(), 6u) << r.out;
        EXPECT_EQ(v[0], "update");
        EXPECT_EQ(v[1], "-local");
        EXPECT_EQ(v[2], strDir);
        EXPECT_NE(std::find(v.begin(), v.end(), "all"), v.end());
        EXPECT_EQ(v[v.size() - 2], "NEWWORD");
        EXPECT_EQ(v.back(), "-loop");
    }

    ts::EmuDevice m_dev;
    ts::TempDir m_srv{"srv"};
    ts::TempDir m_work{"wrk"};
    std::string m_strAddr;
    std::string m_strTool;
    std::unique_ptr<ts::Process> m_pServer;
};

TEST_F(FetchTest, TftpTriesThreeTimesOneSecondApartWhenTheServerHasNoPackage)
{
    StartTftpd();
    ASSERT_TRUE(m_dev.writeFile("/.emu/sleeps", ""));
    ts::RunResult r = Update({"-tftp", m_strAddr, "all", "NEWWORD"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("loading Program.bin....\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("load bin file failed! please try again!\nGet File failed.\n"), std::string::npos) << r.out;
    const std::string strCall = "tftp -g -r Program.bin -l " + m_dev.path("/tmp/Program.bin") + " -b 8192 " + m_strAddr;
    EXPECT_EQ(Count(m_dev.calls(), strCall + "\n"), 3) << m_dev.calls();
    EXPECT_EQ(Count(m_dev.readFile("/.emu/sleeps"), "sleep 1\n"), 3) << m_dev.readFile("/.emu/sleeps");
    // The applet's own diagnostics are in the update log.
    EXPECT_NE(m_dev.readFile("/var/log/update.log").find("File not found"), std::string::npos);
    EXPECT_EQ(m_dev.readFile("/tmp/update_rate.log"), "101");
    EXPECT_FALSE(m_dev.exists("/tmp/words"));
}

// An FTP server that takes the connection and never greets: the fetch
// publishes nothing (its client would wait half a minute), and the watch loop
// gives up after 601 whole polls.
TEST_F(FetchTest, ASilentFetchIsAStallAfter601Polls)
{
    const std::string strAddr = ts::FreeLoopbackAddr(21);
    ASSERT_FALSE(strAddr.empty());
    int iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(iListen, 0);
    struct sockaddr_in st = {};
    st.sin_family = AF_INET;
    st.sin_port = htons(21);
    ASSERT_EQ(inet_pton(AF_INET, strAddr.c_str(), &st.sin_addr), 1);
    ASSERT_EQ(bind(iListen, reinterpret_cast<const sockaddr *>(&st), sizeof(st)), 0);
    ASSERT_EQ(listen(iListen, 4), 0);
    ASSERT_TRUE(m_dev.recordSleeps());
    // The run itself is waited for, not its output, which the silent client
    // still holds when the run has ended.
    const std::string strOut = m_work / "out";
    pid_t iPid = fork();
    if (iPid == 0) {
        int iFd = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(iFd, 1);
        dup2(iFd, 2);
        int iNull = open("/dev/null", O_RDONLY);
        dup2(iNull, 0);
        setenv("NVRUPD_ROOT", m_dev.root().c_str(), 1);
        setenv("NVRUPD_TIMESCALE", "0.001", 1);
        const std::string strBin = ts::BinPath("update");
        execl(strBin.c_str(), strBin.c_str(), "-ftp", strAddr.c_str(), "all", "-check", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(iPid, 0);
    int iStatus = 0;
    ASSERT_EQ(waitpid(iPid, &iStatus, 0), iPid);
    close(iListen); // the client's connection is reset: it ends
    const std::string strText = ts::ReadFile(strOut);
    ASSERT_TRUE(WIFEXITED(iStatus)) << strText;
    EXPECT_EQ(WEXITSTATUS(iStatus), -5 & 0xff) << strText;
    EXPECT_NE(strText.find("load or update failed!err:-5"), std::string::npos) << strText;
    EXPECT_EQ(m_dev.sleeps(), std::vector<std::string>(601, "sleep 1"));
}

TEST_F(FetchTest, TftpFetchesThePackageAndRelaunchesItsTool)
{
    ASSERT_EQ(MakePackage(m_work, m_srv / "Program.bin", m_strTool.c_str()), "");
    StartTftpd();
    ts::RunResult r = Update({"-tftp", m_strAddr, "all", "NEWWORD"});
    ExpectRelaunched(r, m_dev.path("/tmp/"));
    EXPECT_TRUE(m_dev.readFile("/tmp/Program.bin") == ts::ReadFile(m_srv / "Program.bin"));
    EXPECT_EQ(m_dev.readFile("/tmp/busybox"), m_strTool);
    EXPECT_NE(r.out.find("loading Program.bin....\ndone!\n"), std::string::npos) << r.out;
}

TEST_F(FetchTest, LinksPlantedAtTheWorkFilesAreNeverFollowed)
{
    ASSERT_EQ(MakePackage(m_work, m_srv / "Program.bin", m_strTool.c_str()), "");
    StartTftpd();
    ts::TempDir outside("out");
    const std::vector<std::string> vWorkFiles = {"/tmp/Program.bin", "/tmp/busybox", "/tmp/update_rate.log",
                                                 "/tmp/psResult"};
    for (size_t i = 0; i < vWorkFiles.size(); i++) {
        const std::string strVictim = outside / ("v" + std::to_string(i));
        ASSERT_TRUE(ts::WriteFile(strVictim, "precious\n"));
        ASSERT_EQ(chmod(strVictim.c_str(), 0644), 0);
        ASSERT_EQ(symlink(strVictim.c_str(), m_dev.path(vWorkFiles[i]).c_str()), 0) << vWorkFiles[i];
    }
    ts::RunResult r = Update({"-tftp", m_strAddr, "all", "NEWWORD"});
    ExpectRelaunched(r, m_dev.path("/tmp/"));
    EXPECT_TRUE(m_dev.readFile("/tmp/Program.bin") == ts::ReadFile(m_srv / "Program.bin"));
    EXPECT_EQ(m_dev.readFile("/tmp/busybox"), m_strTool);
    for (size_t i = 0; i < vWorkFiles.size(); i++) {
        const std::string strVictim = outside / ("v" + std::to_string(i));
        EXPECT_EQ(ts::ReadFile(strVictim), "precious\n") << vWorkFiles[i];
        struct stat st;
        ASSERT_EQ(stat(strVictim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << vWorkFiles[i];
    }
    for (const char *pszMade : {"/tmp/Program.bin", "/tmp/busybox"}) {
        struct stat st;
        ASSERT_EQ(lstat(m_dev.path(pszMade).c_str(), &st), 0) << pszMade;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << pszMade;
    }
}

TEST_F(FetchTest, TftpWithAPathAsksForThePackageBelowIt)
{
    ASSERT_EQ(mkdir((m_srv / "fw").c_str(), 0755), 0);
    ASSERT_EQ(MakePackage(m_work, m_srv / "fw/Program.bin", m_strTool.c_str()), "");
    StartTftpd();
    ts::RunResult r = Update({"-tftp", m_strAddr, "-path", "fw", "all", "NEWWORD"});
    ExpectRelaunched(r, m_dev.path("/tmp/"));
    EXPECT_NE(m_dev.calls().find("tftp -g -r fw/Program.bin -l " + m_dev.path("/tmp/Program.bin")),
              std::string::npos)
        << m_dev.calls();
}

TEST_F(FetchTest, APackageWithoutAnUpdateToolCannotTakeTheWords)
{
    ASSERT_EQ(MakePackage(m_work, m_srv / "Program.bin", nullptr), "");
    StartTftpd();
    ts::RunResult r = Update({"-tftp", m_strAddr, "all", "NEWWORD"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("RelocateUpdate failed.\n"), std::string::npos) << r.out;
    EXPECT_EQ(m_dev.readFile("/tmp/update_rate.log"), "101");
    EXPECT_FALSE(m_dev.exists("/tmp/words"));
}

TEST_F(FetchTest, FtpPasswordReachesTheServerUnchangedAndIsNeverShown)
{
    // Blank, quotes and every shell character: a shell would run the marker lines.
    // (Markers in the current folder, which the tool runs in too.)
    const std::string strPass = "a b;$(>m1)`>m2`'\"";
    ASSERT_LT(strPass.size(), 32u);
    ASSERT_EQ(MakePackage(m_work, m_srv / "Program.bin", m_strTool.c_str()), "");
    StartFtpd("admin", strPass);

    ts::RunResult r = Update({"-ftp", m_strAddr, "-u", "admin", "-p", strPass, "all", "NEWWORD"});
    ExpectRelaunched(r, m_dev.path("/tmp/")); // the server's own login check let it in
    EXPECT_FALSE(ts::Exists("m1"));
    EXPECT_FALSE(ts::Exists("m2"));

    // Through the worker the log is open: the command is logged with the mask.
    // (The package is then refused for this board; -check keeps the device up.)
    ASSERT_EQ(unlink(m_dev.path("/tmp/Program.bin").c_str()), 0);
    r = Update({"-ftp", m_strAddr, "-u", "admin", "-p", strPass, "all", "-check"});
    const std::string strLog = m_dev.readFile("/var/log/update.log");
    EXPECT_NE(strLog.find("loading cmd: ftpget -u admin -p ****** " + m_strAddr + " " +
                          m_dev.path("/tmp/Program.bin") + " Program.bin 2>> " + m_dev.path("/var/log/update.log")),
              std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("done!"), std::string::npos) << strLog;
    EXPECT_EQ(strLog.find("a b;"), std::string::npos) << strLog;
    EXPECT_EQ(m_dev.calls().find("a b;"), std::string::npos);
    EXPECT_FALSE(ts::Exists("m1") || ts::Exists("m2"));

    // A wrong password is refused by the server: three attempts, then failure.
    ASSERT_EQ(unlink(m_dev.path("/tmp/Program.bin").c_str()), 0);
    r = Update({"-ftp", m_strAddr, "-u", "admin", "-p", "wrong", "all", "NEWWORD"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("load bin file failed! please try again!\n"), std::string::npos) << r.out;
}

TEST_F(FetchTest, CloudDownloadsTheToolOrUsesThePackageAlreadyThere)
{
    ASSERT_EQ(MakePackage(m_work, m_srv / "Program.bin", m_strTool.c_str()), "");
    ts::Nginx web(m_srv.path());
    ASSERT_TRUE(web.ok()) << web.error();
    ts::RunResult r = Update({"-mycloud", web.url("/Program.bin"), "all", "NEWWORD"});
#if NVRUPD_TEST_HTTP
    ExpectRelaunched(r, m_dev.path("/tmp/"));
    EXPECT_TRUE(m_dev.readFile("/tmp/Program.bin") == ts::ReadFile(m_srv / "Program.bin"));
    EXPECT_EQ(m_dev.readFile("/tmp/download_stat.log"), "Stat:0,DownladRate:100");
    ASSERT_EQ(unlink(m_dev.path("/tmp/words").c_str()), 0);
#else
    // A build without HTTP(S): the download fails and says why, and the
    // server hears nothing.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Cloud download unavailable: this build has no HTTP(S) support\n"), std::string::npos)
        << r.out;
    EXPECT_FALSE(m_dev.exists("/tmp/Program.bin"));
    EXPECT_EQ(web.accessLog(), "");
    ASSERT_TRUE(ts::WriteFile(m_dev.path("/tmp/Program.bin"), ts::ReadFile(m_srv / "Program.bin")));
#endif

    // The package is there already: nothing is asked of the server.
    const std::string strAccess = web.accessLog();
    r = Update({"-mycloud", web.url("/nothing-here"), "all", "NEWWORD"});
    ExpectRelaunched(r, m_dev.path("/tmp/"));
    EXPECT_EQ(web.accessLog(), strAccess);
}

// A word that is one argument here stays one: a blank or control character in
// it would make it several words of the package's tool (options among them), so
// it is refused before anything is fetched.
TEST_F(FetchTest, AWordWithABlankOrControlCharacterIsRefusedBeforeAnythingIsFetched)
{
    ASSERT_EQ(MakePackage(m_work, m_srv / "Program.bin", m_strTool.c_str()), "");
    StartTftpd();
    const char *apszOptions[] = {"-version", "-ver", "-v", "-i", "-innerversion", "-d", "-debug", "-help", "-h",
                                 "-tftp", "-ftp", "-web", "-local", "-mycloud", "-check", "-c", "-reboot", "-r",
                                 "-wait", "-w", "-force", "-f", "-path", "-P", "-loop", "-u", "-username", "-p",
                                 "-password", "-fix"};
    for (const char *pszSep : {" ", "\t", "\n", "\x1b"}) {
        for (const char *pszOption : apszOptions) {
            const std::string strWord = std::string("program") + pszSep + pszOption;
            ts::RunResult r = Update({"-tftp", m_strAddr, "all", "-wait", strWord});
            const std::string strShown = pszSep[0] == ' ' ? strWord
                                         : std::string("program") +
                                               (pszSep[0] == '\t' ? "\\t" : pszSep[0] == '\n' ? "\\n" : "\\x1b") +
                                               pszOption;
            EXPECT_EQ(r.status, 255) << strShown;
            EXPECT_EQ(r.out.rfind("Word refused, it holds a blank or control character: " + strShown + "\n", 0), 0u)
                << strShown << "\n" << r.out;
            EXPECT_TRUE(ToolWords().empty()) << strShown;
            EXPECT_EQ(m_dev.calls(), "") << strShown;
            EXPECT_FALSE(m_dev.exists("/tmp/Program.bin")) << strShown;
            EXPECT_FALSE(m_dev.exists("/var/log/update.log")) << strShown;
        }
    }
}

#if NVRUPD_TEST_HTTP
TEST_F(FetchTest, CloudDownloadsOverHttpsFromTheNameLocalhost)
{
    // The server's certificate is the one the emulated device's bundle holds;
    // the name is looked up by what the executable carries.
    ASSERT_EQ(MakePackage(m_work, m_srv / "Program.bin", m_strTool.c_str()), "");
    ASSERT_TRUE(ts::MakeTestCert(m_work.path(), "server"));
    ASSERT_EQ(ts::Run({"/bin/mkdir", "-p", m_dev.path("/etc/ssl/certs")}).status, 0);
    ASSERT_TRUE(ts::WriteFile(m_dev.path("/etc/ssl/certs/ca-certificates.crt"), ts::ReadFile(m_work / "server.crt")));
    ts::Nginx web(m_srv.path(), m_work / "server");
    ASSERT_TRUE(web.ok()) << web.error();
    ts::RunResult r = Update({"-mycloud", web.tlsUrl("/Program.bin", "localhost"), "all", "NEWWORD"});
    ExpectRelaunched(r, m_dev.path("/tmp/"));
    EXPECT_TRUE(m_dev.readFile("/tmp/Program.bin") == ts::ReadFile(m_srv / "Program.bin"));
    EXPECT_EQ(m_dev.readFile("/tmp/download_stat.log"), "Stat:0,DownladRate:100");
}
#endif

TEST_F(FetchTest, LocalUsesThePackageInPlace)
{
    ASSERT_EQ(MakePackage(m_work, m_work / "Program.bin", m_strTool.c_str()), "");
    ts::RunResult r = Update({"-local", m_work.path(), "all", "NEWWORD"});
    ExpectRelaunched(r, m_work.path() + "/");
    EXPECT_FALSE(m_dev.exists("/tmp/Program.bin"));
}

// A board without web resources (profile 1) has no update tool: its kernel,
// at the descriptor where another board keeps the tool, is neither unpacked
// nor run.
TEST(FetchBoard, ABoardWithoutWebResourcesRunsNoImageAsTheTool)
{
    ts::EmuOptions stOpt;
    stOpt.profile = 1;
    ts::EmuDevice dev(stOpt);
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::TempDir work("wrk");
    ASSERT_TRUE(ts::WriteFile(work / "kernel", "#!/bin/sh\ntouch " + dev.path("/tmp/ran") + "\nexit 0\n"));
    ts::RunResult r = ts::Run({ts::BinPath("fwpkg"), "create", "-o", work / "Program.bin", "--profile", "1", "--inner",
                               "KRDXV300R003B09", "--pub", "B3216P09", "--compat", "NVR-GA08", "--kernel",
                               work / "kernel"});
    ASSERT_EQ(r.status, 0) << r.err;

    r = dev.update({"-local", work.path(), "all", "foo"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("RelocateUpdate failed.\n"), std::string::npos) << r.out;
    EXPECT_FALSE(dev.exists("/tmp/busybox"));
    EXPECT_FALSE(dev.exists("/tmp/ran"));
    EXPECT_EQ(dev.readFile("/tmp/update_rate.log"), "101");
    EXPECT_EQ(r.out.find("Launch update cmd"), std::string::npos) << r.out;
}

} // namespace

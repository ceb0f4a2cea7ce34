// tftp and ftpget of an emulated device against real servers on loopback, and
// their refusal of every address outside 127.0.0.0/8 (never sent to).
#include "tests/support/emu_device.h"
#include "tests/support/servers.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// The tests start a TFTP or FTP server on a loopback port, let the device's double fetch from it,
// and compare the received file byte for byte with what was served. A server has to be listening
// before the first request: the TFTP test probes the port until it is taken, while the FTP script
// reports its port on its first output line. Failed fetches must leave no local file. The recorded
// calls are checked as well, since they must show the arguments but not the password.
extern char **environ;

namespace {

ts::RunResult Tool(const ts::EmuDevice &dev, const std::string &strTool, std::vector<std::string> vArgs)
{
    // The double is called by its full path inside the device, so PATH plays no part. The list was
    // passed by value, so the caller's arguments stay as they were.
    vArgs.insert(vArgs.begin(), dev.path("/bin/" + strTool));
    return dev.run(vArgs);
}

// A UDP port of 127.0.0.1 that is free now; with bWaitTaken, waits until some
// process binds it instead.
int UdpPort(int iPort, bool bWaitTaken)
{
    // When waiting, this makes up to 1000 tries 10 ms apart, about ten seconds. Without bWaitTaken
    // the first pass returns.
    for (int i = 0; i < 1000; ++i) {
        int iFd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in st = {};
        st.sin_family = AF_INET;
        st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        st.sin_port = htons(static_cast<uint16_t>(iPort));
        // UDP has no connection to try, so binding serves as the probe: success means the port was
        // still free, failure that it is held.
        int iRet = bind(iFd, reinterpret_cast<sockaddr *>(&st), sizeof(st));
        socklen_t uLen = sizeof(st);
        // With port 0 the kernel picks a free one, and this call reads back which.
        getsockname(iFd, reinterpret_cast<sockaddr *>(&st), &uLen);
        // Closed on every pass, or the probe itself would keep the server from binding the port.
        close(iFd);
        if (!bWaitTaken) {
            return iRet == 0 ? ntohs(st.sin_port) : -1;
        }
        if (iRet != 0) {
            return iPort;
        }
        usleep(10000);
    }
    return -1;
}

TEST(EmuNetTools, TftpFetchesFromALoopbackServer)
{
    const std::string strTftpd = ts::FindTool("in.tftpd");
    if (strTftpd.empty() || geteuid() != 0) {
        GTEST_SKIP() << "needs tftpd-hpa (in.tftpd on PATH) and root (it serves from a chroot)";
    }
    ts::TempDir srv;
    // With 8192-byte blocks this is 12 full blocks and a last one of 1696 bytes; with TFTP's
    // default of 512 it is 195 blocks and 160 bytes.
    const std::string strOdd = ts::RandomBytes(100000, 1);     // last block short
    // 16384 is 2 blocks of 8192 or 32 of 512. TFTP ends a transfer with a block shorter than the
    // block size, so a client that stopped early or waited wrongly would show here.
    const std::string strExact = ts::RandomBytes(16384, 2);    // ends on a block: an empty block follows
    ASSERT_TRUE(ts::WriteFile(srv / "Program.bin", strOdd));
    ASSERT_TRUE(ts::WriteFile(srv / "exact.bin", strExact));
    int iPort = UdpPort(0, false);
    ASSERT_GT(iPort, 0);
    const struct passwd *pst = getpwuid(geteuid());
    ts::Process tftpd({strTftpd, "--foreground", "--listen", "--ipv4", "--address",
                  "127.0.0.1:" + std::to_string(iPort), "--secure", "--user", pst ? pst->pw_name : "root",
                  srv.path()},
                 false);
    // A request sent before the server has bound its port would be lost, so the test goes on once
    // the port is taken.
    ASSERT_EQ(UdpPort(iPort, true), iPort);

    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const std::string strPort = std::to_string(iPort);
    // The cases cover both files with and without a requested block size. They write to the same
    // local file, long and short in turn, so bytes left over from the 100000-byte file would spoil
    // the 16384-byte one.
    struct {
        std::vector<std::string> vArgs;
        const std::string *pstrWant;
    } astCases[] = {
        {{"-g", "-r", "Program.bin", "-l", dev.path("/tmp/Program.bin"), "-b", "8192", "127.0.0.1", strPort}, &strOdd},
        {{"-g", "-r", "exact.bin", "-l", dev.path("/tmp/Program.bin"), "-b", "8192", "127.0.0.1", strPort}, &strExact},
        {{"-g", "-r", "Program.bin", "-l", dev.path("/tmp/Program.bin"), "127.0.0.1", strPort}, &strOdd},
        {{"-g", "-r", "exact.bin", "-l", dev.path("/tmp/Program.bin"), "127.1", strPort}, &strExact},  // short form
    };
    for (const auto &st : astCases) {
        ts::RunResult r = Tool(dev, "tftp", st.vArgs);
        EXPECT_EQ(r.status, 0) << r.err;
        // Compared as a plain truth value, so that a mismatch prints the remote name and not the
        // random file contents.
        EXPECT_TRUE(ts::ReadFile(dev.path("/tmp/Program.bin")) == *st.pstrWant) << st.vArgs[2];
    }
    // A refused request fails and leaves no partial file behind.
    ts::RunResult r = Tool(dev, "tftp", {"-g", "-r", "nosuch.bin", "-l", dev.path("/tmp/n.bin"), "127.0.0.1", strPort});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("File not found"), std::string::npos) << r.err;
    EXPECT_FALSE(ts::Exists(dev.path("/tmp/n.bin")));
    EXPECT_NE(dev.calls().find("tftp -g -r Program.bin -l " + dev.path("/tmp/Program.bin") + " -b 8192 127.0.0.1 " +
                               strPort + "\n"),
              std::string::npos);
}

TEST(EmuNetTools, FtpgetFetchesInPassiveBinaryModeAndMasksThePassword)
{
    // Both the interpreter and the module are tried first, so a machine without them skips the
    // test and does not fail it.
    if (access("/usr/bin/python3", X_OK) != 0 ||
        ts::Run({"/usr/bin/python3", "-c", "import pyftpdlib"}).status != 0) {
        GTEST_SKIP() << "needs python3-pyftpdlib";
    }
    ts::TempDir srv;
    ASSERT_EQ(mkdir((srv / "pub").c_str(), 0755), 0);
    const std::string strData = ts::RandomBytes(300000, 3);
    ASSERT_TRUE(ts::WriteFile(srv / "pub/Program 1.bin", strData));
    // The server names another loopback address in its passive replies; the
    // client must keep to the server it talks to.
    ASSERT_TRUE(ts::WriteFile(srv / "ftpd.py",
                              "import logging, sys\n"
                              "logging.basicConfig(level=logging.ERROR)\n"
                              "from pyftpdlib.authorizers import DummyAuthorizer\n"
                              "from pyftpdlib.handlers import FTPHandler\n"
                              "from pyftpdlib.servers import FTPServer\n"
                              "a = DummyAuthorizer()\n"
                              "a.add_user(sys.argv[2], sys.argv[3], sys.argv[1], perm='elr')\n"
                              "FTPHandler.authorizer = a\n"
                              "FTPHandler.masquerade_address = '127.0.0.2'\n"
                              "FTPHandler.auth_failed_timeout = 0\n"
                              "s = FTPServer(('127.0.0.1', 0), FTPHandler)\n"
                              "print(s.socket.getsockname()[1], flush=True)\n"
                              "s.serve_forever()\n"));
    // The password holds a space and shell metacharacters. It travels as a single argument, so the
    // login works only if nothing on the way splits or expands it.
    const std::string strPass = "s3 cr;$(reboot)`x`";
    ts::Process ftpd({"/usr/bin/python3", srv / "ftpd.py", srv.path(), "admin", strPass}, true);
    // The script binds port 0 and prints the number the kernel chose. As the server object exists
    // by then, reading the line also shows that it is listening.
    std::string strPort = ftpd.FirstLine();
    ASSERT_FALSE(strPort.empty());

    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const std::string strLocal = dev.path("/tmp/Program.bin");
    ts::RunResult r = Tool(dev, "ftpget", {"-u", "admin", "-p", strPass, "-P", strPort, "127.0.0.1", strLocal,
                                          "pub/Program 1.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ts::ReadFile(strLocal) == strData);

    // A wrong password brings the server's 530 and a missing file its 550. The third name must be
    // refused for its line break, because FTP commands end at CR LF and the rest of the name would
    // become a command of its own.
    struct {
        const char *pszPass;
        const char *pszRemote;
        const char *pszErr;
    } astFail[] = {
        {"wrong", "pub/Program 1.bin", "530"},
        {strPass.c_str(), "pub/nosuch.bin", "550"},
        {strPass.c_str(), "x\r\nDELE pub/Program 1.bin", "line break"},
    };
    for (const auto &st : astFail) {
        r = Tool(dev, "ftpget", {"-u", "admin", "-p", st.pszPass, "-P", strPort, "127.0.0.1", dev.path("/tmp/f.bin"),
                                st.pszRemote});
        EXPECT_EQ(r.status, 1) << st.pszRemote;
        EXPECT_NE(r.err.find(st.pszErr), std::string::npos) << r.err;
        EXPECT_FALSE(ts::Exists(dev.path("/tmp/f.bin")));
    }
    EXPECT_TRUE(ts::Exists(srv / "pub/Program 1.bin"));

    const std::string strCalls = dev.calls();
    // A leading piece of the password is searched for, so it would be found even if the record
    // quoted or escaped the characters after it.
    EXPECT_EQ(strCalls.find("s3 cr"), std::string::npos) << strCalls;
    EXPECT_EQ(strCalls.find("wrong"), std::string::npos) << strCalls;
    // The mask is six asterisks although the password is longer, so its length does not show
    // either.
    EXPECT_NE(strCalls.find("ftpget -u admin -p '******' -P " + strPort + " 127.0.0.1 " + strLocal +
                            " 'pub/Program 1.bin'\n"),
              std::string::npos)
        << strCalls;
}

// The addresses below are only parsed: the doubles refuse them before any
// socket is opened, so nothing is ever sent to them.
TEST(EmuNetTools, AddressesOutsideLoopbackAreRefusedBeforeAnythingIsSent)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    for (const char *pszHost : {"192.168.1.10", "10.0.0.1", "0.0.0.0", "255.255.255.255", "128.0.0.1", "10.1",
                                "0x80000001", "example.com", "::1", "127.0.0.1.example.com", "127.0.0.1 x", ""}) {
        ts::RunResult r = Tool(dev, "tftp", {"-g", "-r", "Program.bin", "-l", dev.path("/tmp/t.bin"), pszHost});
        EXPECT_EQ(r.status, 1) << pszHost;
        EXPECT_NE(r.err.find("refusing"), std::string::npos) << pszHost << ": " << r.err;
        r = Tool(dev, "ftpget", {"-u", "admin", "-p", "pw", pszHost, dev.path("/tmp/f.bin"), "Program.bin"});
        EXPECT_EQ(r.status, 1) << pszHost;
        EXPECT_NE(r.err.find("refusing"), std::string::npos) << pszHost << ": " << r.err;
        // A refusal must come before the local file is created, for both tools.
        EXPECT_FALSE(ts::Exists(dev.path("/tmp/t.bin")) || ts::Exists(dev.path("/tmp/f.bin")));
    }
    // Refused calls are recorded too, and the password still never shows.
    const std::string strCalls = dev.calls();
    EXPECT_NE(strCalls.find("ftpget -u admin -p '******' 192.168.1.10 "), std::string::npos) << strCalls;
    // Searched with its surrounding spaces, as it would stand between -p and the host; the bare
    // letters could also occur in a temporary path.
    EXPECT_EQ(strCalls.find(" pw "), std::string::npos);
}

} // namespace

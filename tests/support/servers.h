// Servers that tests start themselves, on 127.0.0.0/8 only: a process ended by
// its own id, free ports, readiness by connecting (never by sleeping), nginx
// with its own configuration, the fault-injecting HTTP server, in.tftpd and an
// FTP server.
#pragma once

#include "tests/support/test_support.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace ts {

// A child process, ended (SIGTERM, then waited for) by its id on destruction.
class Process {
public:
    // With bPipeOut the child's standard output can be read with FirstLine().
    Process(const std::vector<std::string> &vArgv, bool bPipeOut = false);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    bool started() const { return m_iPid > 0; }
    pid_t pid() const { return m_iPid; }
    // Whether the child still runs (one that has ended is reaped here).
    bool running();
    // The first line the child printed, without its line break ("" at its end).
    std::string FirstLine();

private:
    pid_t m_iPid = -1;
    FILE *m_pfOut = nullptr;
};

// A TCP port of 127.0.0.1 that nothing listens on now.
int FreeTcpPort();
// Waits until something accepts connections at host:port (up to iTimeoutMs).
bool WaitTcp(const std::string &strHost, int iPort, int iTimeoutMs = 15000);
// An address 127.0.0.N (N >= 2) whose UDP port usPort and TCP port usPort are
// both free, or "".
std::string FreeLoopbackAddr(uint16_t usPort);
// Waits until some process has bound UDP host:port.
bool WaitUdpBound(const std::string &strHost, int iPort, int iTimeoutMs = 15000);

// A self-signed certificate for 127.0.0.1 and localhost (key and certificate
// in PEM) made with openssl in dir; false when openssl is missing or fails.
bool MakeTestCert(const std::string &strDir, const std::string &strName);

// nginx serving a folder over HTTP (and HTTPS with a certificate), with byte
// ranges, from a configuration of its own in a temporary folder.
class Nginx {
public:
    // strCert: path prefix of NAME.crt/NAME.key for an HTTPS listener, or "".
    // strExtra: more directives for the server blocks.
    Nginx(const std::string &strRoot, const std::string &strCert = "", const std::string &strExtra = "");
    bool ok() const { return m_bOk; }
    const std::string &error() const { return m_strError; }
    int port() const { return m_iPort; }
    int tlsPort() const { return m_iTlsPort; }
    // strHost: how the URL names the loopback address ("localhost" as well).
    std::string url(const std::string &strPath, const std::string &strHost = "127.0.0.1") const;
    std::string tlsUrl(const std::string &strPath, const std::string &strHost = "127.0.0.1") const;
    std::string accessLog() const;

private:
    TempDir m_dir;
    std::unique_ptr<Process> m_pProc;
    int m_iPort = -1;
    int m_iTlsPort = -1;
    bool m_bOk = false;
    std::string m_strError;
};

// The fault-injecting HTTP server of tests/support/fault_http.py on 127.0.0.1.
class FaultHttp {
public:
    explicit FaultHttp(const std::string &strRoot);
    bool ok() const { return m_iPort > 0; }
    int port() const { return m_iPort; }
    std::string url(const std::string &strPath, const std::string &strHost = "127.0.0.1") const;
    // One line per request ("GET PATH RANGE") and per stall ("stall PATH OFFSET").
    std::string log() const;

private:
    TempDir m_dir;
    std::unique_ptr<Process> m_pProc;
    int m_iPort = -1;
};

// A TFTP server of the tests on 127.0.0.N, port 69, serving a folder of its own.
class TftpServer {
public:
    bool ok() const { return m_bOk; }
    const std::string &addr() const { return m_strAddr; }
    // A path inside the served folder.
    std::string file(const std::string &strName) const { return m_dir / strName; }

protected:
    explicit TftpServer(const char *pszDir) : m_dir(pszDir) {}
    TempDir m_dir;
    std::string m_strAddr;
    std::unique_ptr<Process> m_pProc;
    bool m_bOk = false;
};

// in.tftpd serving a folder of its own on 127.0.0.N, port 69 (where a
// device's tftp asks); needs tftpd-hpa and root. Ended by its id.
class Tftpd : public TftpServer {
public:
    Tftpd();
};

// The TFTP server of tests/support/slow_tftp.py on 127.0.0.N, port 69: a slow
// link that pauses before every data block (strDelay seconds), or with
// "silent" one that takes requests and never answers. Needs root.
class SlowTftp : public TftpServer {
public:
    explicit SlowTftp(const std::string &strDelay);
};

// pyftpdlib with one account on 127.0.0.N, port 21 (where ftpget asks);
// needs Debian's python3 with pyftpdlib and root. Ended by its id.
class Ftpd {
public:
    Ftpd(const std::string &strUser, const std::string &strPass);
    bool ok() const { return m_bOk; }
    const std::string &addr() const { return m_strAddr; }
    // A path inside the served folder.
    std::string file(const std::string &strName) const { return m_dir / ("srv/" + strName); }

private:
    TempDir m_dir;
    std::string m_strAddr;
    std::unique_ptr<Process> m_pProc;
    bool m_bOk = false;
};

// True when the program exists and is executable.
bool HaveProgram(const std::string &strPath);
// True when Debian's python3 has pyftpdlib.
bool HavePyftpdlib();

} // namespace ts

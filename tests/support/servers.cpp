#include "tests/support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

// POSIX leaves this declaration to the program. Children receive the test's own environment
// through it.
extern char **environ;

namespace ts {

namespace {

// The monotonic clock keeps the timeouts right when the wall clock is set. The cast comes before
// the multiplication so that a 32-bit time_t cannot overflow; 3 s and 250000000 ns give 3250.
long long NowMs()
{
    struct timespec st;
    clock_gettime(CLOCK_MONOTONIC, &st);
    return static_cast<long long>(st.tv_sec) * 1000 + st.tv_nsec / 1000000;
}

// Tries a bind and gives it up at once, so the answer holds only for that moment and reserves
// nothing. Port 0 lets the kernel choose, and piBound then receives the number chosen. Failing to
// get a socket also counts as not bindable.
bool Bindable(int iType, const std::string &strHost, int iPort, int *piBound = nullptr)
{
    int iFd = socket(AF_INET, iType | SOCK_CLOEXEC, 0);
    if (iFd < 0) {
        return false;
    }
    struct sockaddr_in st = {};
    st.sin_family = AF_INET;
    st.sin_port = htons(static_cast<uint16_t>(iPort));
    inet_pton(AF_INET, strHost.c_str(), &st.sin_addr);
    bool bOk = bind(iFd, reinterpret_cast<sockaddr *>(&st), sizeof(st)) == 0;
    if (bOk && piBound != nullptr) {
        socklen_t uLen = sizeof(st);
        getsockname(iFd, reinterpret_cast<sockaddr *>(&st), &uLen);
        *piBound = ntohs(st.sin_port);
    }
    close(iFd);
    return bOk;
}

} // namespace

Process::Process(const std::vector<std::string> &vArgv, bool bPipeOut)
{
    int aiPipe[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of this child and of others started later. The copy
    // made on descriptor 1 does not inherit the flag, so the child keeps just its standard output.
    if (bPipeOut && pipe2(aiPipe, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    if (bPipeOut) {
        posix_spawn_file_actions_adddup2(&stActions, aiPipe[1], 1);
    }
    // argv needs writable char pointers, so they point into this copy. It must not change after
    // the loop, or they would dangle.
    std::vector<std::string> vCopy = vArgv;
    std::vector<char *> v;
    for (auto &str : vCopy) {
        v.push_back(str.data());
    }
    v.push_back(nullptr);
    // posix_spawn does not search PATH, so the first word has to be a path. It returns an error
    // number, and the pid is unspecified then, hence the reset to -1.
    if (posix_spawn(&m_iPid, v[0], &stActions, nullptr, v.data(), environ) != 0) {
        m_iPid = -1;
    }
    posix_spawn_file_actions_destroy(&stActions);
    if (bPipeOut) {
        // The parent has to drop its write end; otherwise a read would never see end of file after
        // the child exits.
        close(aiPipe[1]);
        m_pfOut = fdopen(aiPipe[0], "r");
    }
}

bool Process::running()
{
    if (m_iPid <= 0) {
        return false;
    }
    // Zero means that the child still runs. Any other result means it has been reaped or cannot be
    // waited for, and the pid is forgotten because the system may reuse it: the destructor must
    // not signal a stranger.
    if (waitpid(m_iPid, nullptr, WNOHANG) == 0) {
        return true;
    }
    m_iPid = -1;
    return false;
}

// The pipe is closed first, so a child blocked on writing to it does not stay stuck. The wait has
// no time limit, which requires the child to end on SIGTERM.
Process::~Process()
{
    if (m_pfOut != nullptr) {
        fclose(m_pfOut);
    }
    if (m_iPid > 0) {
        kill(m_iPid, SIGTERM);
        waitpid(m_iPid, nullptr, 0);
    }
}

// Blocks until the child writes a line or closes its output. One call takes at most 255 characters
// and leaves the rest for the next. An empty result can mean no pipe, end of file or an empty
// line.
std::string Process::FirstLine()
{
    char sz[256] = {0};
    if (m_pfOut == nullptr || fgets(sz, sizeof(sz), m_pfOut) == nullptr) {
        return "";
    }
    std::string str = sz;
    if (!str.empty() && str.back() == '\n') {
        str.pop_back();
    }
    return str;
}

// Gives -1 when no port can be had. The port is free again on return, so the server should bind it
// soon.
int FreeTcpPort()
{
    int iPort = -1;
    return Bindable(SOCK_STREAM, "127.0.0.1", 0, &iPort) ? iPort : -1;
}

bool WaitTcp(const std::string &strHost, int iPort, int iTimeoutMs)
{
    const long long llEnd = NowMs() + iTimeoutMs;
    while (NowMs() < llEnd) {
        // Each attempt takes a new socket, since the state of one is unspecified after a failed
        // connect. The server sees the successful attempt as a connection that closes without
        // sending anything.
        int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in st = {};
        st.sin_family = AF_INET;
        st.sin_port = htons(static_cast<uint16_t>(iPort));
        inet_pton(AF_INET, strHost.c_str(), &st.sin_addr);
        bool bOk = connect(iFd, reinterpret_cast<sockaddr *>(&st), sizeof(st)) == 0;
        close(iFd);
        if (bOk) {
            return true;
        }
        struct pollfd stNone = {-1, 0, 0};
        // With a count of 0 poll looks at no descriptor and simply sleeps for 10 ms.
        poll(&stNone, 0, 10); // between attempts, not a readiness guess
    }
    return false;
}

// UDP has no handshake to test, so this waits until a bind of its own fails. Any bind failure
// counts, including a lack of rights for a low port, and it does not tell who holds the port.
// StartOnLoopback therefore also checks that the child still runs.
bool WaitUdpBound(const std::string &strHost, int iPort, int iTimeoutMs)
{
    const long long llEnd = NowMs() + iTimeoutMs;
    while (NowMs() < llEnd) {
        if (!Bindable(SOCK_DGRAM, strHost, iPort)) {
            return true;
        }
        struct pollfd stNone = {-1, 0, 0};
        poll(&stNone, 0, 10);
    }
    return false;
}

std::string FreeLoopbackAddr(uint16_t usPort)
{
    // Mixing the pid with the time gives test processes running side by side different sequences,
    // so they seldom try the same addresses.
    std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(NowMs()));
    for (int i = 0; i < 200; i++) {
        unsigned u = 2 + rng() % 250;
        std::string str = "127.0." + std::to_string(rng() % 250 + 1) + "." + std::to_string(u);
        // Both protocols must be free, whichever the server uses. If binding is not permitted at
        // all, every try fails and the result is empty.
        if (Bindable(SOCK_DGRAM, str, usPort) && Bindable(SOCK_STREAM, str, usPort)) {
            return str;
        }
    }
    return "";
}

bool MakeTestCert(const std::string &strDir, const std::string &strName)
{
    if (!HaveProgram("/usr/bin/openssl")) {
        return false;
    }
    RunResult r = Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", strDir + "/" + strName + ".key", "-out",
                       strDir + "/" + strName + ".crt"});
    return r.status == 0;
}

Nginx::Nginx(const std::string &strRoot, const std::string &strCert, const std::string &strExtra) : m_dir("ngx")
{
    if (!HaveProgram("/usr/sbin/nginx")) {
        m_strError = "no /usr/sbin/nginx";
        return;
    }
    m_iPort = FreeTcpPort();
    if (!strCert.empty()) {
        m_iTlsPort = FreeTcpPort();
        // The first port is not held open, so the kernel may hand out the same number again; two
        // listeners on it would clash.
        while (m_iTlsPort == m_iPort) {
            m_iTlsPort = FreeTcpPort();
        }
    }
    const std::string &d = m_dir.path();
    // Without daemon and master modes nginx stays the one process that was spawned, so the SIGTERM
    // from Process reaches the server itself. Logs and temporary paths go into the private folder
    // because the built-in ones may not be writable. strExtra is placed inside each server block
    // and has to consist of complete directives.
    std::string strConf = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                          "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n"
                          "events { worker_connections 64; }\n"
                          "http {\n"
                          "  access_log " + d + "/access.log;\n"
                          "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
                          "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
                          "  scgi_temp_path " + d + "/scgi;\n"
                          "  default_type application/octet-stream;\n"
                          "  server {\n    listen 127.0.0.1:" + std::to_string(m_iPort) + ";\n"
                          "    root " + strRoot + ";\n" + strExtra + "  }\n";
    if (!strCert.empty()) {
        strConf += "  server {\n    listen 127.0.0.1:" + std::to_string(m_iTlsPort) + " ssl;\n"
                   "    ssl_certificate " + strCert + ".crt;\n    ssl_certificate_key " + strCert + ".key;\n"
                   "    root " + strRoot + ";\n" + strExtra + "  }\n";
    }
    strConf += "}\n";
    if (!WriteFile(d + "/nginx.conf", strConf)) {
        m_strError = "cannot write the configuration";
        return;
    }
    m_pProc = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
    // The TLS port is waited for only if a certificate was given; otherwise it is still negative.
    m_bOk = m_pProc->started() && WaitTcp("127.0.0.1", m_iPort) && (m_iTlsPort < 0 || WaitTcp("127.0.0.1", m_iTlsPort));
    if (!m_bOk) {
        m_strError = "nginx did not start: " + ReadFile(d + "/error.log");
    }
}

std::string Nginx::url(const std::string &strPath, const std::string &strHost) const
{
    return "http://" + strHost + ":" + std::to_string(m_iPort) + strPath;
}

std::string Nginx::tlsUrl(const std::string &strPath, const std::string &strHost) const
{
    return "https://" + strHost + ":" + std::to_string(m_iTlsPort) + strPath;
}

std::string Nginx::accessLog() const { return ReadFile(m_dir.path() + "/access.log"); }

FaultHttp::FaultHttp(const std::string &strRoot) : m_dir("fht")
{
    if (!HaveProgram("/usr/bin/python3")) {
        return;
    }
    // The script's first output line is its port. Reading it blocks until the script reports or
    // exits, so the port is known before a URL is built.
    m_pProc = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", NVRUPD_TEST_SUPPORT_DIR "/fault_http.py",
                                                                 strRoot, m_dir.path() + "/requests.log"},
                                        true);
    std::string strPort = m_pProc->FirstLine();
    if (!strPort.empty()) {
        m_iPort = atoi(strPort.c_str());
    }
}

std::string FaultHttp::url(const std::string &strPath, const std::string &strHost) const
{
    return "http://" + strHost + ":" + std::to_string(m_iPort) + strPath;
}

std::string FaultHttp::log() const { return ReadFile(m_dir.path() + "/requests.log"); }

namespace {

// Starts a server on a free address 127.0.0.N: fnStart spawns it for an
// address, fnReady tells whether it serves there. A start that fails (a spawn
// refused under a loaded user-mode emulator, the address taken by another
// test's server between the check and the bind: the port counts as ours only
// while our server still runs) is tried again on another address.
bool StartOnLoopback(uint16_t usPort, std::string &strAddr, std::unique_ptr<Process> &pProc,
                     const std::function<std::unique_ptr<Process>(const std::string &)> &fnStart,
                     const std::function<bool(Process &)> &fnReady)
{
    for (int iTry = 0; iTry < 5; iTry++) {
        // The address is stored before the start because the readiness callbacks read it through
        // the same member.
        strAddr = FreeLoopbackAddr(usPort);
        if (!strAddr.empty()) {
            pProc = fnStart(strAddr);
            // running() has to come last: a port may answer because another server took it while
            // ours failed to bind and exited.
            if (pProc->started() && fnReady(*pProc) && pProc->running()) {
                return true;
            }
            // Stops and reaps the failed child before the next try. After five failures pProc is
            // empty, while strAddr still holds the last address tried.
            pProc.reset();
        }
        struct pollfd stNone = {-1, 0, 0};
        poll(&stNone, 0, 200); // a refused spawn may go through a moment later
    }
    return false;
}

} // namespace

Tftpd::Tftpd() : TftpServer("nvrtftp")
{
    const std::string strTool = FindTool("in.tftpd");
    if (strTool.empty() || geteuid() != 0) {
        return;
    }
    const struct passwd *pst = getpwuid(geteuid());
    // The daemon switches to the user named here, so naming the current one keeps the test's
    // private folder readable to it. If the account has no entry, root is used, which the check
    // above has established.
    const std::string strUser = pst != nullptr ? pst->pw_name : "root";
    m_bOk = StartOnLoopback(
        69, m_strAddr, m_pProc,
        [&](const std::string &strAddr) {
            // Running in the foreground keeps the spawned pid that of the server, and --secure
            // makes the folder the root of the requested paths.
            return std::make_unique<Process>(std::vector<std::string>{strTool, "--foreground", "--listen", "--ipv4",
                                                                      "--address", strAddr + ":69", "--secure",
                                                                      "--user", strUser, m_dir.path()});
        },
        [&](Process &) { return WaitUdpBound(m_strAddr, 69, 5000); });
}

SlowTftp::SlowTftp(const std::string &strDelay) : TftpServer("nvrslow")
{
    if (!HaveProgram("/usr/bin/python3") || geteuid() != 0) {
        return;
    }
    // Readiness is the word "ready" on the script's output; no port is probed, so the script
    // receives no stray request.
    m_bOk = StartOnLoopback(
        69, m_strAddr, m_pProc,
        [&](const std::string &strAddr) {
            return std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3",
                                                                      NVRUPD_TEST_SUPPORT_DIR "/slow_tftp.py",
                                                                      m_dir.path(), strAddr, strDelay},
                                             true);
        },
        [](Process &proc) { return proc.FirstLine() == "ready"; });
}

Ftpd::Ftpd(const std::string &strUser, const std::string &strPass) : m_dir("nvrftp")
{
    if (!HavePyftpdlib() || geteuid() != 0) {
        return;
    }
    // The arguments after the script are folder, user, password and address, in the order of
    // sys.argv 1 to 4. The permissions allow changing folder, listing and reading, but no writing.
    WriteFile(m_dir / "ftpd.py", "import logging, sys\n"
                                 "logging.basicConfig(level=logging.ERROR)\n"
                                 "from pyftpdlib.authorizers import DummyAuthorizer\n"
                                 "from pyftpdlib.handlers import FTPHandler\n"
                                 "from pyftpdlib.servers import FTPServer\n"
                                 "a = DummyAuthorizer()\n"
                                 "a.add_user(sys.argv[2], sys.argv[3], sys.argv[1], perm='elr')\n"
                                 "FTPHandler.authorizer = a\n"
                                 "FTPServer((sys.argv[4], 21), FTPHandler).serve_forever()\n");
    // The folder must exist before the script adds its user, since pyftpdlib refuses a missing
    // home. The script itself lies outside it and is not served.
    mkdir((m_dir / "srv").c_str(), 0755);
    m_bOk = StartOnLoopback(
        21, m_strAddr, m_pProc,
        [&](const std::string &strAddr) {
            return std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", m_dir / "ftpd.py",
                                                                      m_dir / "srv", strUser, strPass, strAddr});
        },
        [&](Process &) { return WaitTcp(m_strAddr, 21); });
}

bool HaveProgram(const std::string &strPath) { return access(strPath.c_str(), X_OK) == 0; }

bool HavePyftpdlib()
{
    // Tries the import in a separate interpreter, so each call costs a Python start.
    return HaveProgram("/usr/bin/python3") && Run({"/usr/bin/python3", "-c", "import pyftpdlib"}).status == 0;
}

} // namespace ts

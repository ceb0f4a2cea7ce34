// tftp and ftpget of the emulated device: real clients of the protocols (TFTP
// read request in octet mode, with the block size option; FTP passive binary
// retrieval) that reach only 127.0.0.0/8. Names are never resolved, so no
// lookup or packet leaves the workstation.
#include "emu/tools/tool_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using EMU_SOCK_C = EMU_FD_C<close>;

constexpr int EMU_TFTP_TIMEOUT_MS = 1000;
constexpr int EMU_TFTP_TRIES = 5;
constexpr int EMU_FTP_TIMEOUT_MS = 30000;

// Parsed words of a small getopt-style command line: flags, options with a
// value (attached, "-rFILE", or in the next word) and the other words in order.
struct EMU_CMDLINE_S {
    std::vector<std::pair<char, std::string>> vOpts;
    std::vector<std::string> vArgs;
};

bool EMU_ParseCmdline(const char *pszTool, int argc, char *argv[], const char *pszFlags, const char *pszValued,
                      EMU_CMDLINE_S &stOut)
{
    bool bOptsDone = false;
    for (int i = 1; i < argc; ++i) {
        const char *psz = argv[i];
        if (bOptsDone || psz[0] != '-' || psz[1] == '\0') {
            stOut.vArgs.emplace_back(psz);
            continue;
        }
        if (strcmp(psz, "--") == 0) {
            bOptsDone = true;
            continue;
        }
        for (const char *pc = psz + 1; *pc != '\0'; ++pc) {
            if (strchr(pszFlags, *pc) != nullptr) {
                stOut.vOpts.emplace_back(*pc, "");
                continue;
            }
            if (strchr(pszValued, *pc) == nullptr) {
                fprintf(stderr, "%s: unknown option -%c\n", pszTool, *pc);
                return false;
            }
            if (pc[1] != '\0') {
                stOut.vOpts.emplace_back(*pc, pc + 1);
            } else if (i + 1 < argc) {
                stOut.vOpts.emplace_back(*pc, argv[++i]);
            } else {
                fprintf(stderr, "%s: option -%c needs a value\n", pszTool, *pc);
                return false;
            }
            break;
        }
    }
    return true;
}

bool EMU_ParsePort(const std::string &str, uint16_t &usPort)
{
    unsigned long long ull = 0;
    if (!EMU_ParseU64(str.c_str(), ull) || ull == 0 || ull > 65535) {
        return false;
    }
    usPort = static_cast<uint16_t>(ull);
    return true;
}

bool EMU_CheckHost(const char *pszTool, const std::string &strHost, struct sockaddr_in &stAddr)
{
    unsigned int uAddr = 0;
    if (!EMU_ParseLoopback(strHost.c_str(), uAddr)) {
        fprintf(stderr, "%s: refusing %s: the emulated device reaches only 127.0.0.0/8 addresses\n", pszTool,
                strHost.c_str());
        return false;
    }
    memset(&stAddr, 0, sizeof(stAddr));
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = uAddr;
    return true;
}

bool EMU_WriteAll(int iFd, const void *pData, size_t uLen)
{
    const char *pc = static_cast<const char *>(pData);
    while (uLen > 0) {
        ssize_t n = write(iFd, pc, uLen);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        pc += n;
        uLen -= static_cast<size_t>(n);
    }
    return true;
}

// Waits until iFd is readable; 0 on timeout, -1 on error.
int EMU_WaitReadable(int iFd, int iTimeoutMs)
{
    struct pollfd st = {iFd, POLLIN, 0};
    for (;;) {
        int n = poll(&st, 1, iTimeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
}

// ---- TFTP ----------------------------------------------------------------------

enum : uint16_t { TFTP_RRQ = 1, TFTP_DATA = 3, TFTP_ACK = 4, TFTP_ERROR = 5, TFTP_OACK = 6 };

std::string EMU_TftpAck(uint16_t usBlock)
{
    std::string str(4, '\0');
    str[1] = static_cast<char>(TFTP_ACK);
    str[2] = static_cast<char>(usBlock >> 8);
    str[3] = static_cast<char>(usBlock & 0xFF);
    return str;
}

// Block size granted by an OACK; 0 when the answer is malformed.
unsigned long EMU_TftpOackBlksize(const unsigned char *p, size_t uLen, unsigned long ulAsked)
{
    std::vector<std::string> vWords;
    std::string strCur;
    for (size_t i = 2; i < uLen; ++i) {
        if (p[i] == '\0') {
            vWords.push_back(strCur);
            strCur.clear();
        } else {
            strCur += static_cast<char>(p[i]);
        }
    }
    unsigned long ulSize = 512;
    for (size_t i = 0; i + 1 < vWords.size(); i += 2) {
        if (strcasecmp(vWords[i].c_str(), "blksize") == 0) {
            unsigned long long ull = 0;
            if (!EMU_ParseU64(vWords[i + 1].c_str(), ull) || ull < 8 || ull > ulAsked) {
                return 0;
            }
            ulSize = static_cast<unsigned long>(ull);
        }
    }
    return ulSize;
}

int EMU_TftpGet(const struct sockaddr_in &stServer, const std::string &strRemote, int iOut, unsigned long ulBlksize)
{
    EMU_SOCK_C sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.Get() < 0) {
        fprintf(stderr, "tftp: socket: %s\n", strerror(errno));
        return -1;
    }
    int iOn = 1;
    (void)setsockopt(sock.Get(), IPPROTO_IP, IP_RECVERR, &iOn, sizeof(iOn));  // "port unreachable" at once

    std::string strPacket(2, '\0');
    strPacket[1] = static_cast<char>(TFTP_RRQ);
    strPacket += strRemote + std::string(1, '\0') + "octet" + std::string(1, '\0');
    const bool bOption = ulBlksize != 512;
    if (bOption) {
        strPacket += "blksize" + std::string(1, '\0') + std::to_string(ulBlksize) + std::string(1, '\0');
    }
    unsigned long ulSize = bOption ? ulBlksize : 512;
    if (strPacket.size() > 512) {
        fprintf(stderr, "tftp: remote file name too long\n");
        return -1;
    }

    struct sockaddr_in stPeer = stServer;  // the server's transfer port once it answers
    bool bPeerKnown = false;
    bool bFirst = true;
    uint16_t usExpect = 1;
    std::vector<unsigned char> vBuf(65536 + 4);
    int iTries = 0;
    for (;;) {
        if (sendto(sock.Get(), strPacket.data(), strPacket.size(), 0, reinterpret_cast<const sockaddr *>(&stPeer),
                   sizeof(stPeer)) < 0) {
            fprintf(stderr, "tftp: send: %s\n", strerror(errno));
            return -1;
        }
        int iReady = EMU_WaitReadable(sock.Get(), EMU_TFTP_TIMEOUT_MS);
        if (iReady < 0) {
            fprintf(stderr, "tftp: poll: %s\n", strerror(errno));
            return -1;
        }
        if (iReady == 0) {
            if (++iTries >= EMU_TFTP_TRIES) {
                fprintf(stderr, "tftp: timeout\n");
                return -1;
            }
            continue;  // resend the last packet
        }
        struct sockaddr_in stFrom;
        socklen_t uFromLen = sizeof(stFrom);
        ssize_t n = recvfrom(sock.Get(), vBuf.data(), vBuf.size(), 0, reinterpret_cast<sockaddr *>(&stFrom), &uFromLen);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "tftp: %s\n", strerror(errno));
            return -1;
        }
        if (stFrom.sin_addr.s_addr != stServer.sin_addr.s_addr || (bPeerKnown && stFrom.sin_port != stPeer.sin_port) ||
            n < 4) {
            continue;  // not our server's transfer: ignore, resend on timeout
        }
        if (!bPeerKnown) {
            stPeer.sin_port = stFrom.sin_port;
            bPeerKnown = true;
        }
        const uint16_t usOp = static_cast<uint16_t>((vBuf[0] << 8) | vBuf[1]);
        const uint16_t usNum = static_cast<uint16_t>((vBuf[2] << 8) | vBuf[3]);
        if (usOp == TFTP_ERROR) {
            std::string strMsg(reinterpret_cast<char *>(vBuf.data()) + 4, static_cast<size_t>(n) - 4);
            strMsg = strMsg.c_str();
            fprintf(stderr, "tftp: server error: (%u) %s\n", usNum, strMsg.c_str());
            return -1;
        }
        if (usOp == TFTP_OACK && bFirst && bOption) {
            ulSize = EMU_TftpOackBlksize(vBuf.data(), static_cast<size_t>(n), ulBlksize);
            if (ulSize == 0) {
                fprintf(stderr, "tftp: bad option acknowledgement from the server\n");
                return -1;
            }
            bFirst = false;
            strPacket = EMU_TftpAck(0);
            iTries = 0;
            continue;
        }
        if (usOp != TFTP_DATA) {
            fprintf(stderr, "tftp: unexpected packet (opcode %u)\n", usOp);
            return -1;
        }
        if (bFirst) {
            bFirst = false;
            ulSize = 512;  // the server ignored the option
        }
        if (usNum != usExpect) {
            strPacket = EMU_TftpAck(static_cast<uint16_t>(usExpect - 1));  // a repeat: acknowledge again
            continue;
        }
        const size_t uData = static_cast<size_t>(n) - 4;
        if (uData > ulSize) {
            fprintf(stderr, "tftp: block %u is larger than the block size\n", usNum);
            return -1;
        }
        if (!EMU_WriteAll(iOut, vBuf.data() + 4, uData)) {
            fprintf(stderr, "tftp: write: %s\n", strerror(errno));
            return -1;
        }
        strPacket = EMU_TftpAck(usNum);
        iTries = 0;
        ++usExpect;  // wraps after 65535 as the servers do
        if (uData < ulSize) {
            (void)sendto(sock.Get(), strPacket.data(), strPacket.size(), 0, reinterpret_cast<const sockaddr *>(&stPeer),
                         sizeof(stPeer));
            return 0;
        }
    }
}

// ---- FTP -----------------------------------------------------------------------

class EMU_FTP_CTRL_C {
public:
    explicit EMU_FTP_CTRL_C(int iFd) : m_iFd(iFd) {}
    // One reply (multi-line replies whole); its code, or -1.
    int Reply(std::string &strText)
    {
        strText.clear();
        std::string strLine;
        if (!Line(strLine) || strLine.size() < 3) {
            return -1;
        }
        strText = strLine;
        const std::string strCode = strLine.substr(0, 3);
        if (strLine.size() > 3 && strLine[3] == '-') {
            do {
                if (!Line(strLine)) {
                    return -1;
                }
                strText += "\n" + strLine;
            } while (!(strLine.size() >= 4 && strLine.compare(0, 3, strCode) == 0 && strLine[3] == ' '));
        }
        for (char c : strCode) {
            if (c < '0' || c > '9') {
                return -1;
            }
        }
        return atoi(strCode.c_str());
    }
    bool Send(const std::string &strCmd)
    {
        std::string str = strCmd + "\r\n";
        return EMU_WriteAll(m_iFd, str.data(), str.size());
    }
    int Command(const std::string &strCmd, std::string &strText) { return Send(strCmd) ? Reply(strText) : -1; }

private:
    bool Line(std::string &strLine)
    {
        strLine.clear();
        for (;;) {
            size_t uEol = m_strBuf.find('\n');
            if (uEol != std::string::npos) {
                strLine = m_strBuf.substr(0, uEol);
                m_strBuf.erase(0, uEol + 1);
                if (!strLine.empty() && strLine.back() == '\r') {
                    strLine.pop_back();
                }
                return true;
            }
            if (m_strBuf.size() > 65536 || EMU_WaitReadable(m_iFd, EMU_FTP_TIMEOUT_MS) <= 0) {
                return false;
            }
            char ac[4096];
            ssize_t n = read(m_iFd, ac, sizeof(ac));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            m_strBuf.append(ac, static_cast<size_t>(n));
        }
    }
    int m_iFd;
    std::string m_strBuf;
};

int EMU_Connect(const struct sockaddr_in &stAddr)
{
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iFd < 0) {
        return -1;
    }
    while (connect(iFd, reinterpret_cast<const sockaddr *>(&stAddr), sizeof(stAddr)) != 0) {
        if (errno == EINTR) {
            continue;
        }
        int iErr = errno;
        close(iFd);
        errno = iErr;
        return -1;
    }
    return iFd;
}

// The data port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" reply.
bool EMU_ParsePasv(const std::string &strText, uint16_t &usPort)
{
    size_t uPos = strText.find('(');
    uPos = (uPos == std::string::npos) ? strText.find_first_of("0123456789", 3) : uPos + 1;
    if (uPos == std::string::npos) {
        return false;
    }
    unsigned int au[6];
    int iUsed = 0;
    if (sscanf(strText.c_str() + uPos, "%u,%u,%u,%u,%u,%u%n", &au[0], &au[1], &au[2], &au[3], &au[4], &au[5],
               &iUsed) != 6) {
        return false;
    }
    for (unsigned int u : au) {
        if (u > 255) {
            return false;
        }
    }
    usPort = static_cast<uint16_t>(au[4] * 256 + au[5]);
    return usPort != 0;
}

int EMU_FtpGet(const struct sockaddr_in &stServer, const std::string &strUser, const std::string &strPass,
               const std::string &strRemote, int iOut)
{
    EMU_SOCK_C ctrlSock(EMU_Connect(stServer));
    if (ctrlSock.Get() < 0) {
        fprintf(stderr, "ftpget: cannot connect to %s:%u: %s\n", inet_ntoa(stServer.sin_addr),
                ntohs(stServer.sin_port), strerror(errno));
        return -1;
    }
    EMU_FTP_CTRL_C ctrl(ctrlSock.Get());
    std::string strText;
    if (ctrl.Reply(strText) != 220) {
        fprintf(stderr, "ftpget: unexpected greeting: %s\n", strText.c_str());
        return -1;
    }
    int iCode = ctrl.Command("USER " + strUser, strText);
    if (iCode == 331) {
        iCode = ctrl.Command("PASS " + strPass, strText);
    }
    if (iCode != 230 && iCode != 202) {
        fprintf(stderr, "ftpget: login refused: %s\n", strText.c_str());
        return -1;
    }
    if (ctrl.Command("TYPE I", strText) != 200) {
        fprintf(stderr, "ftpget: binary mode refused: %s\n", strText.c_str());
        return -1;
    }
    uint16_t usPort = 0;
    if (ctrl.Command("PASV", strText) != 227 || !EMU_ParsePasv(strText, usPort)) {
        fprintf(stderr, "ftpget: passive mode refused: %s\n", strText.c_str());
        return -1;
    }
    // The data connection goes to the server we talk to, whatever address the
    // reply names: a reply must not send us anywhere else.
    struct sockaddr_in stData = stServer;
    stData.sin_port = htons(usPort);
    EMU_SOCK_C dataSock(EMU_Connect(stData));
    if (dataSock.Get() < 0) {
        fprintf(stderr, "ftpget: cannot open the data connection: %s\n", strerror(errno));
        return -1;
    }
    iCode = ctrl.Command("RETR " + strRemote, strText);
    if (iCode != 150 && iCode != 125) {
        fprintf(stderr, "ftpget: %s\n", strText.c_str());
        return -1;
    }
    std::vector<char> vBuf(65536);
    for (;;) {
        if (EMU_WaitReadable(dataSock.Get(), EMU_FTP_TIMEOUT_MS) <= 0) {
            fprintf(stderr, "ftpget: data connection timed out\n");
            return -1;
        }
        ssize_t n = read(dataSock.Get(), vBuf.data(), vBuf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fprintf(stderr, "ftpget: read: %s\n", strerror(errno));
            return -1;
        }
        if (n == 0) {
            break;
        }
        if (!EMU_WriteAll(iOut, vBuf.data(), static_cast<size_t>(n))) {
            fprintf(stderr, "ftpget: write: %s\n", strerror(errno));
            return -1;
        }
    }
    close(dataSock.Release());
    iCode = ctrl.Reply(strText);
    if (iCode != 226 && iCode != 250) {
        fprintf(stderr, "ftpget: transfer not completed: %s\n", strText.c_str());
        return -1;
    }
    (void)ctrl.Command("QUIT", strText);
    return 0;
}

// Fetches into pszLocal; a failed fetch leaves no partial file behind.
template <typename FETCH> int EMU_FetchInto(const char *pszTool, const std::string &strLocal, FETCH fnFetch)
{
    EMU_FD_C<close> fdOut(open(strLocal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fdOut.Get() < 0) {
        fprintf(stderr, "%s: cannot create %s: %s\n", pszTool, strLocal.c_str(), strerror(errno));
        return 1;
    }
    if (fnFetch(fdOut.Get()) != 0 || close(fdOut.Release()) != 0) {
        unlink(strLocal.c_str());
        return 1;
    }
    return 0;
}

bool EMU_HasLineBreak(const std::string &str) { return str.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

} // namespace

int EMU_TftpMain(const std::string &strRoot, int argc, char *argv[])
{
    std::vector<std::string> vWords{"tftp"};
    for (int i = 1; i < argc; ++i) {
        vWords.emplace_back(argv[i]);
    }
    EMU_ToolRecord(strRoot, vWords);

    EMU_CMDLINE_S stCmd;
    if (!EMU_ParseCmdline("tftp", argc, argv, "gp", "rlb", stCmd)) {
        return 1;
    }
    bool bGet = false;
    std::string strRemote;
    std::string strLocal;
    unsigned long ulBlksize = 512;
    for (const auto &[c, strValue] : stCmd.vOpts) {
        if (c == 'g') {
            bGet = true;
        } else if (c == 'p') {
            fprintf(stderr, "tftp: only -g (get) is supported\n");
            return 1;
        } else if (c == 'r') {
            strRemote = strValue;
        } else if (c == 'l') {
            strLocal = strValue;
        } else if (c == 'b') {
            unsigned long long ull = 0;
            if (!EMU_ParseU64(strValue.c_str(), ull) || ull < 8 || ull > 65464) {
                fprintf(stderr, "tftp: bad block size %s\n", strValue.c_str());
                return 1;
            }
            ulBlksize = static_cast<unsigned long>(ull);
        }
    }
    if (!bGet || strRemote.empty() || stCmd.vArgs.empty() || stCmd.vArgs.size() > 2) {
        fprintf(stderr, "usage: tftp -g -r REMOTEFILE [-l LOCALFILE] [-b BLKSIZE] HOST [PORT]\n");
        return 1;
    }
    if (strLocal.empty()) {
        size_t u = strRemote.rfind('/');
        strLocal = (u == std::string::npos) ? strRemote : strRemote.substr(u + 1);
    }
    struct sockaddr_in stServer;
    if (!EMU_CheckHost("tftp", stCmd.vArgs[0], stServer)) {
        return 1;
    }
    uint16_t usPort = 69;
    if (stCmd.vArgs.size() == 2 && !EMU_ParsePort(stCmd.vArgs[1], usPort)) {
        fprintf(stderr, "tftp: bad port %s\n", stCmd.vArgs[1].c_str());
        return 1;
    }
    stServer.sin_port = htons(usPort);
    return EMU_FetchInto("tftp", strLocal, [&](int iOut) { return EMU_TftpGet(stServer, strRemote, iOut, ulBlksize); });
}

int EMU_FtpgetMain(const std::string &strRoot, int argc, char *argv[])
{
    // Recorded with the password masked, as every log of the system shows it.
    std::vector<std::string> vWords{"ftpget"};
    for (int i = 1; i < argc; ++i) {
        std::string strWord = argv[i];
        if (strWord == "-p" && i + 1 < argc) {
            vWords.push_back(strWord);
            vWords.emplace_back("******");
            ++i;
            continue;
        }
        if (strWord.size() > 2 && strWord.compare(0, 2, "-p") == 0) {
            strWord = "-p******";
        }
        vWords.push_back(strWord);
    }
    EMU_ToolRecord(strRoot, vWords);

    EMU_CMDLINE_S stCmd;
    if (!EMU_ParseCmdline("ftpget", argc, argv, "vc", "upP", stCmd)) {
        return 1;
    }
    std::string strUser = "anonymous";
    std::string strPass = "anonymous@";
    uint16_t usPort = 21;
    for (const auto &[c, strValue] : stCmd.vOpts) {
        if (c == 'u') {
            strUser = strValue;
        } else if (c == 'p') {
            strPass = strValue;
        } else if (c == 'P' && !EMU_ParsePort(strValue, usPort)) {
            fprintf(stderr, "ftpget: bad port %s\n", strValue.c_str());
            return 1;
        } else if (c == 'c') {
            fprintf(stderr, "ftpget: -c (continue) is not supported\n");
            return 1;
        }
    }
    if (stCmd.vArgs.size() != 3) {
        fprintf(stderr, "usage: ftpget [-u USER] [-p PASSWORD] [-P PORT] HOST LOCALFILE REMOTEFILE\n");
        return 1;
    }
    const std::string &strHost = stCmd.vArgs[0];
    const std::string &strLocal = stCmd.vArgs[1];
    const std::string &strRemote = stCmd.vArgs[2];
    struct sockaddr_in stServer;
    if (!EMU_CheckHost("ftpget", strHost, stServer)) {
        return 1;
    }
    stServer.sin_port = htons(usPort);
    // A line break would let a word smuggle in another FTP command.
    if (EMU_HasLineBreak(strUser) || EMU_HasLineBreak(strPass) || EMU_HasLineBreak(strRemote)) {
        fprintf(stderr, "ftpget: refusing a line break in the user, password or file name\n");
        return 1;
    }
    return EMU_FetchInto("ftpget", strLocal,
                         [&](int iOut) { return EMU_FtpGet(stServer, strUser, strPass, strRemote, iOut); });
}

// ftpget of the emulated device: an FTP passive binary retrieval from a
// loopback server only.
#include "emu/tools/tool_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bounds a single wait for data, on either connection. Each wait starts afresh, so a slow transfer
// may last far longer as long as the server keeps sending.
constexpr int EMU_FTP_TIMEOUT_MS = 30000;

// Pairs commands with replies on the control connection. It borrows the descriptor, which
// EMU_FtpGet owns and keeps open longer than this object. Bytes read past the current line stay in
// m_strBuf, so one object must serve the whole connection; a second one would miss replies that
// had already arrived.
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
        // A dash after the code opens a multi-line reply. After "220-Hello" lines are appended
        // until one starts with "220 "; a line such as "220-more" or "230 x" in between is plain
        // text. Reading the reply whole keeps its remaining lines from being taken for the answer
        // to the next command.
        if (strLine.size() > 3 && strLine[3] == '-') {
            do {
                if (!Line(strLine)) {
                    return -1;
                }
                strText += "\n" + strLine;
            } while (!(strLine.size() >= 4 && strLine.compare(0, 3, strCode) == 0 && strLine[3] == ' '));
        }
        // With three digits proven, atoi yields 0 to 999, so no reply can be mistaken for the -1
        // of a failure.
        for (char c : strCode) {
            if (c < '0' || c > '9') {
                return -1;
            }
        }
        return atoi(strCode.c_str());
    }
    // The CR LF added here ends the command, so strCmd must hold no line break of its own;
    // EMU_FtpgetMain checks the words that come from the user.
    bool Send(const std::string &strCmd)
    {
        std::string str = strCmd + "\r\n";
        return EMU_WriteAll(m_iFd, str.data(), str.size());
    }
    int Command(const std::string &strCmd, std::string &strText) { return Send(strCmd) ? Reply(strText) : -1; }

private:
    // Serves lines from the buffer first and waits on the socket when no full line is left. If one
    // read brings "331 a\r\n230 b\r\n", the first call returns "331 a" and the next returns "230
    // b" without waiting.
    bool Line(std::string &strLine)
    {
        strLine.clear();
        for (;;) {
            size_t uEol = m_strBuf.find('\n');
            if (uEol != std::string::npos) {
                strLine = m_strBuf.substr(0, uEol);
                m_strBuf.erase(0, uEol + 1);
                // The CR is optional, so lines ended by a bare LF are accepted too.
                if (!strLine.empty() && strLine.back() == '\r') {
                    strLine.pop_back();
                }
                return true;
            }
            // The size limit stops a server that sends without ever ending a line. It is tested
            // when the buffer holds no newline, so long runs of complete lines don't trip it.
            if (m_strBuf.size() > 65536 || EMU_WaitReadable(m_iFd, EMU_FTP_TIMEOUT_MS) <= 0) {
                return false;
            }
            char ac[4096];
            ssize_t n = read(m_iFd, ac, sizeof(ac));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // When the connection ends, a last line without its newline is dropped and counts as a
            // failure.
            if (n <= 0) {
                return false;
            }
            m_strBuf.append(ac, static_cast<size_t>(n));
        }
    }
    int m_iFd;
    std::string m_strBuf;
};

// Returns a connected descriptor that the caller must close, or -1. It serves the control
// connection and the data connection alike.
int EMU_Connect(const struct sockaddr_in &stAddr)
{
    PLAT_OsFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return -1;
    }
    while (connect(fd.Get(), reinterpret_cast<const sockaddr *>(&stAddr), sizeof(stAddr)) != 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return fd.Release();
}

// The data port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" reply.
bool EMU_ParsePasv(const std::string &strText, uint16_t &usPort)
{
    size_t uPos = strText.find('(');
    // Some servers leave out the parentheses. The search then starts at index 3, behind the reply
    // code, so that "227" is not read as the first number.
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
    // The first four numbers are checked for range like the rest but are not used for the address.
    for (unsigned int u : au) {
        if (u > 255) {
            return false;
        }
    }
    // The port comes high byte first: "195,80" gives 195 * 256 + 80 = 50000. With both numbers at
    // most 255 the result fits 16 bits.
    usPort = static_cast<uint16_t>(au[4] * 256 + au[5]);
    return usPort != 0;
}

// The greeting, the login and binary mode.
int EMU_FtpLogin(EMU_FTP_CTRL_C &ctrl, const std::string &strUser, const std::string &strPass)
{
    std::string strText;
    // The server speaks first. Its greeting must be read before any command, or each later reply
    // would be matched to the wrong command.
    if (ctrl.Reply(strText) != 220) {
        fprintf(stderr, "ftpget: unexpected greeting: %s\n", strText.c_str());
        return -1;
    }
    int iCode = ctrl.Command("USER " + strUser, strText);
    // The password goes out only when the server asks for it; a 230 straight after USER already
    // means logged in.
    if (iCode == 331) {
        iCode = ctrl.Command("PASS " + strPass, strText);
    }
    if (iCode != 230 && iCode != 202) {
        fprintf(stderr, "ftpget: login refused: %s\n", strText.c_str());
        return -1;
    }
    // In binary mode the bytes arrive as stored, whereas a text transfer may convert line ends and
    // damage an image.
    if (ctrl.Command("TYPE I", strText) != 200) {
        fprintf(stderr, "ftpget: binary mode refused: %s\n", strText.c_str());
        return -1;
    }
    return 0;
}

// Passive mode and the data connection.
int EMU_FtpOpenData(EMU_FTP_CTRL_C &ctrl, const struct sockaddr_in &stServer, PLAT_OsFd &dataSock)
{
    std::string strText;
    uint16_t usPort = 0;
    if (ctrl.Command("PASV", strText) != 227 || !EMU_ParsePasv(strText, usPort)) {
        fprintf(stderr, "ftpget: passive mode refused: %s\n", strText.c_str());
        return -1;
    }
    // The data connection goes to the server we talk to, whatever address the
    // reply names: a reply must not send us anywhere else.
    struct sockaddr_in stData = stServer;
    stData.sin_port = htons(usPort);
    // Connected before RETR is sent: in passive mode the server listens and the client opens the
    // data connection.
    dataSock.Reset(EMU_Connect(stData));
    if (!dataSock) {
        fprintf(stderr, "ftpget: cannot open the data connection: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

// The file, from the data connection to its end.
int EMU_FtpReceive(int iData, int iOut)
{
    std::vector<char> vBuf(65536);
    for (;;) {
        if (EMU_WaitReadable(iData, EMU_FTP_TIMEOUT_MS) <= 0) {
            fprintf(stderr, "ftpget: data connection timed out\n");
            return -1;
        }
        ssize_t n = read(iData, vBuf.data(), vBuf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fprintf(stderr, "ftpget: read: %s\n", strerror(errno));
            return -1;
        }
        // FTP marks the end of the file by closing the data connection. A transfer cut short can
        // look the same, so EMU_FtpGet still has to read the closing reply before it may report
        // success.
        if (n == 0) {
            return 0;
        }
        if (!EMU_WriteAll(iOut, vBuf.data(), static_cast<size_t>(n))) {
            fprintf(stderr, "ftpget: write: %s\n", strerror(errno));
            return -1;
        }
    }
}

// Runs one whole session: connect, log in, open the data connection, ask for the file, receive it,
// and confirm. Returns 0 only after the server has confirmed the transfer; on -1 iOut may already
// hold part of the file.
int EMU_FtpGet(const struct sockaddr_in &stServer, const std::string &strUser, const std::string &strPass,
               const std::string &strRemote, int iOut)
{
    PLAT_OsFd ctrlSock(EMU_Connect(stServer));
    if (!ctrlSock) {
        fprintf(stderr, "ftpget: cannot connect to %s:%u: %s\n", inet_ntoa(stServer.sin_addr),
                ntohs(stServer.sin_port), strerror(errno));
        return -1;
    }
    EMU_FTP_CTRL_C ctrl(ctrlSock.Get());
    PLAT_OsFd dataSock;
    if (EMU_FtpLogin(ctrl, strUser, strPass) != 0 || EMU_FtpOpenData(ctrl, stServer, dataSock) != 0) {
        return -1;
    }
    std::string strText;
    int iCode = ctrl.Command("RETR " + strRemote, strText);
    // Both codes are preliminary: the data follows, and a second reply to the same RETR comes
    // after it.
    if (iCode != 150 && iCode != 125) {
        fprintf(stderr, "ftpget: %s\n", strText.c_str());
        return -1;
    }
    if (EMU_FtpReceive(dataSock.Get(), iOut) != 0) {
        return -1;
    }
    (void)dataSock.Close();
    // The second reply to RETR. It tells a complete file from one the server gave up on midway.
    iCode = ctrl.Reply(strText);
    if (iCode != 226 && iCode != 250) {
        fprintf(stderr, "ftpget: transfer not completed: %s\n", strText.c_str());
        return -1;
    }
    (void)ctrl.Command("QUIT", strText);
    return 0;
}

// The explicit length 3 puts the NUL into the search set; built from the literal alone, the string
// would end before it.
bool EMU_HasLineBreak(const std::string &str) { return str.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

} // namespace

// Records the call first, so that calls refused further down are recorded too. Then it settles
// options, host and words before any connection is made, and hands the transfer to EMU_FetchInto.
// Returns 1 for each refusal made here.
int EMU_FtpgetMain(const std::string &strRoot, int argc, char *argv[])
{
    // Recorded with the password masked, as every log of the system shows it.
    std::vector<std::string> vWords{"ftpget"};
    for (int i = 1; i < argc; ++i) {
        std::string strWord = argv[i];
        // Both spellings are masked: "-p x" is recorded as "-p" and "******", "-px" as "-p******".
        // The extra step of i keeps the password itself from being recorded as the next word.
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
    // Later options overwrite earlier ones. EMU_ParsePort stores the port while the condition is
    // evaluated, so a good port enters no branch; -v is accepted without effect.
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
    // Set after EMU_CheckHost, which supplies the address that this port completes.
    stServer.sin_port = htons(usPort);
    // A line break would let a word smuggle in another FTP command.
    if (EMU_HasLineBreak(strUser) || EMU_HasLineBreak(strPass) || EMU_HasLineBreak(strRemote)) {
        fprintf(stderr, "ftpget: refusing a line break in the user, password or file name\n");
        return 1;
    }
    return EMU_FetchInto("ftpget", strLocal,
                         [&](int iOut) { return EMU_FtpGet(stServer, strUser, strPass, strRemote, iOut); });
}

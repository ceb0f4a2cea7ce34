// tftp of the emulated device: a TFTP read request in octet mode, with the
// block size option, to a loopback server only.
#include "emu/tools/tool_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int EMU_TFTP_TIMEOUT_MS = 1000;
constexpr int EMU_TFTP_TRIES = 5;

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
    PLAT_OsFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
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

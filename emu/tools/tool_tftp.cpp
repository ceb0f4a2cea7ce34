// tftp of the emulated device: a TFTP read request in octet mode, with the
// block size option, to a loopback server only.
#include "emu/tools/tool_net.h"
#include "platform/io.h"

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

// How long one send waits for an answer. With five tries, a server that stays silent ends the
// transfer after about five seconds.
constexpr int EMU_TFTP_TIMEOUT_MS = 1000;
constexpr int EMU_TFTP_TRIES = 5;

enum : uint16_t { TFTP_RRQ = 1, TFTP_DATA = 3, TFTP_ACK = 4, TFTP_ERROR = 5, TFTP_OACK = 6 };

// Builds the four bytes of an acknowledgement, opcode and block number, high byte first: block 258
// gives 0, 4, 1, 2.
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
    // After the two opcode bytes come names and values in turn, each ended by a NUL. Text without
    // its closing NUL is dropped.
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
    // An answer that does not mention the block size leaves the protocol's default of 512.
    unsigned long ulSize = 512;
    for (size_t i = 0; i + 1 < vWords.size(); i += 2) {
        if (strcasecmp(vWords[i].c_str(), "blksize") == 0) {
            unsigned long long ull = 0;
            // The server may lower the size but not raise it: with 1024 asked, 600 is taken and
            // 2048 makes the answer malformed.
            if (!PLAT_ParseU64(vWords[i + 1].c_str(), ull) || ull < 8 || ull > ulAsked) {
                return 0;
            }
            ulSize = static_cast<unsigned long>(ull);
        }
    }
    return ulSize;
}

// One transfer: the socket, the server's transfer port once it answers, and the
// packet to send (again on a timeout).
struct EMU_TFTP_S {
    PLAT_OsFd sock;
    struct sockaddr_in stServer;
    struct sockaddr_in stPeer;
    // False until the first accepted answer; until then stPeer still holds the port the request
    // goes to.
    bool bPeerKnown = false;
    // True until the first data block or option acknowledgement has settled the block size.
    bool bFirst = true;
    bool bOption = false;
    unsigned long ulAsked = 512;
    unsigned long ulSize = 512;
    uint16_t usExpect = 1;
    // Timeouts since the last progress; a new block or an accepted option acknowledgement sets it
    // back to 0.
    int iTries = 0;
    int iOut = -1;
    std::string strPacket;
    // Room for the largest block that can be asked for, 65464 bytes, and its four header bytes.
    std::vector<unsigned char> vBuf = std::vector<unsigned char>(65536 + 4);
};

// The read request, with the block size option when another size is asked.
bool EMU_TftpRequest(EMU_TFTP_S &st, const std::string &strRemote)
{
    st.strPacket.assign(2, '\0');
    st.strPacket[1] = static_cast<char>(TFTP_RRQ);
    // The NULs are added as one-character strings, because a "\0" literal would be appended as an
    // empty C string and the separators would be lost.
    st.strPacket += strRemote + std::string(1, '\0') + "octet" + std::string(1, '\0');
    st.bOption = st.ulAsked != 512;
    if (st.bOption) {
        st.strPacket += "blksize" + std::string(1, '\0') + std::to_string(st.ulAsked) + std::string(1, '\0');
    }
    st.ulSize = st.bOption ? st.ulAsked : 512;
    // The limit counts the whole request, with opcode, mode and option, not just the name.
    if (st.strPacket.size() > 512) {
        fprintf(stderr, "tftp: remote file name too long\n");
        return false;
    }
    return true;
}

// Sends the packet and waits for one from the server's transfer. The length of
// what came, 0 for a timeout or a stray packet (send again), -1 on an error.
ssize_t EMU_TftpExchange(EMU_TFTP_S &st)
{
    // The first send goes to the server's listening port, later ones to the port its transfer
    // answered from.
    if (sendto(st.sock.Get(), st.strPacket.data(), st.strPacket.size(), 0,
               reinterpret_cast<const sockaddr *>(&st.stPeer), sizeof(st.stPeer)) < 0) {
        fprintf(stderr, "tftp: send: %s\n", strerror(errno));
        return -1;
    }
    int iReady = EMU_WaitReadable(st.sock.Get(), EMU_TFTP_TIMEOUT_MS);
    if (iReady < 0) {
        fprintf(stderr, "tftp: poll: %s\n", strerror(errno));
        return -1;
    }
    if (iReady == 0) {
        if (++st.iTries >= EMU_TFTP_TRIES) {
            fprintf(stderr, "tftp: timeout\n");
            return -1;
        }
        return 0;  // resend the last packet
    }
    struct sockaddr_in stFrom;
    socklen_t uFromLen = sizeof(stFrom);
    ssize_t n = recvfrom(st.sock.Get(), st.vBuf.data(), st.vBuf.size(), 0, reinterpret_cast<sockaddr *>(&stFrom),
                         &uFromLen);
    if (n < 0) {
        if (errno == EINTR) {
            return 0;
        }
        fprintf(stderr, "tftp: %s\n", strerror(errno));
        return -1;
    }
    // The length check also protects the callers: EMU_TftpAnswer reads four header bytes and
    // subtracts 4 from the length.
    if (stFrom.sin_addr.s_addr != st.stServer.sin_addr.s_addr ||
        (st.bPeerKnown && stFrom.sin_port != st.stPeer.sin_port) || n < 4) {
        return 0;  // not our server's transfer: ignore, resend on timeout
    }
    // A TFTP server answers from a new port for each transfer. The first accepted packet fixes
    // that port, and packets from other ports are ignored from then on.
    if (!st.bPeerKnown) {
        st.stPeer.sin_port = stFrom.sin_port;
        st.bPeerKnown = true;
    }
    return n;
}

// A data block: stored and acknowledged. 1 when it was the last, 0 when more
// follow, -1 on an error.
int EMU_TftpData(EMU_TFTP_S &st, uint16_t usNum, size_t uData)
{
    // Data as the very first answer means that no option was granted. Without going back to 512, a
    // full 512-byte block would look short against a larger asked size and end the transfer early.
    if (st.bFirst) {
        st.bFirst = false;
        st.ulSize = 512;  // the server ignored the option
    }
    // Such a block is not written, so a duplicate cannot land in the file twice. While block 5 is
    // expected, any other number is answered with acknowledgement 4.
    if (usNum != st.usExpect) {
        st.strPacket = EMU_TftpAck(static_cast<uint16_t>(st.usExpect - 1));  // a repeat: acknowledge again
        return 0;
    }
    if (uData > st.ulSize) {
        fprintf(stderr, "tftp: block %u is larger than the block size\n", usNum);
        return -1;
    }
    if (!EMU_WriteAll(st.iOut, st.vBuf.data() + 4, uData)) {
        fprintf(stderr, "tftp: write: %s\n", strerror(errno));
        return -1;
    }
    st.strPacket = EMU_TftpAck(usNum);
    st.iTries = 0;
    ++st.usExpect;  // wraps after 65535 as the servers do
    // A block shorter than the agreed size ends the file. A file of 1024 bytes at size 512
    // therefore comes as 512, 512 and an empty third block. The caller's loop stops on 1 and sends
    // nothing more, so the last acknowledgement has to go out here.
    if (uData < st.ulSize) {
        (void)sendto(st.sock.Get(), st.strPacket.data(), st.strPacket.size(), 0,
                     reinterpret_cast<const sockaddr *>(&st.stPeer), sizeof(st.stPeer));
        return 1;
    }
    return 0;
}

// One packet of the server: 1 when the transfer is complete, 0 when it goes
// on, -1 on an error.
int EMU_TftpAnswer(EMU_TFTP_S &st, size_t uLen)
{
    const uint16_t usOp = static_cast<uint16_t>((st.vBuf[0] << 8) | st.vBuf[1]);
    const uint16_t usNum = static_cast<uint16_t>((st.vBuf[2] << 8) | st.vBuf[3]);
    if (usOp == TFTP_ERROR) {
        // The message need not end in a NUL, so it is first bounded by the packet length and then
        // cut at the first NUL, if there is one.
        std::string strMsg(reinterpret_cast<char *>(st.vBuf.data()) + 4, uLen - 4);
        strMsg = strMsg.c_str();
        fprintf(stderr, "tftp: server error: (%u) %s\n", usNum, strMsg.c_str());
        return -1;
    }
    // Accepted only as the first answer to a request that carried the option; at any other time it
    // falls through to the unexpected opcode below. Acknowledging block 0 confirms the size and
    // asks for block 1.
    if (usOp == TFTP_OACK && st.bFirst && st.bOption) {
        st.ulSize = EMU_TftpOackBlksize(st.vBuf.data(), uLen, st.ulAsked);
        if (st.ulSize == 0) {
            fprintf(stderr, "tftp: bad option acknowledgement from the server\n");
            return -1;
        }
        st.bFirst = false;
        st.strPacket = EMU_TftpAck(0);
        st.iTries = 0;
        return 0;
    }
    if (usOp != TFTP_DATA) {
        fprintf(stderr, "tftp: unexpected packet (opcode %u)\n", usOp);
        return -1;
    }
    return EMU_TftpData(st, usNum, uLen - 4);
}

// Runs one transfer as a loop of exchange and answer, with the state in st. Returns 0 when the
// last block is stored, -1 on any error; iOut stays open for the caller to close.
int EMU_TftpGet(const struct sockaddr_in &stServer, const std::string &strRemote, int iOut, unsigned long ulBlksize)
{
    EMU_TFTP_S st;
    st.sock.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!st.sock) {
        fprintf(stderr, "tftp: socket: %s\n", strerror(errno));
        return -1;
    }
    // On Linux an unconnected UDP socket reports ICMP errors only with this option; without it a
    // closed port would show only as timeouts.
    int iOn = 1;
    (void)setsockopt(st.sock.Get(), IPPROTO_IP, IP_RECVERR, &iOn, sizeof(iOn));  // "port unreachable" at once
    st.stServer = stServer;
    st.stPeer = stServer;
    st.iOut = iOut;
    st.ulAsked = ulBlksize;
    if (!EMU_TftpRequest(st, strRemote)) {
        return -1;
    }
    for (;;) {
        ssize_t n = EMU_TftpExchange(st);
        if (n < 0) {
            return -1;
        }
        // Zero means another round: the next exchange sends strPacket, which is either the same
        // packet again or the acknowledgement the answer put there.
        int iRet = (n == 0) ? 0 : EMU_TftpAnswer(st, static_cast<size_t>(n));
        if (iRet != 0) {
            return (iRet > 0) ? 0 : -1;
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
    // Done before the options are parsed, so a call that is then refused is passed on as well.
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
            if (!PLAT_ParseU64(strValue.c_str(), ull) || ull < 8 || ull > 65464) {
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
    // Without -l the file takes the last part of the remote name: "dir/fw.bin" is stored as
    // "fw.bin" in the current directory.
    if (strLocal.empty()) {
        size_t u = strRemote.rfind('/');
        strLocal = (u == std::string::npos) ? strRemote : strRemote.substr(u + 1);
    }
    struct sockaddr_in stServer;
    if (!EMU_CheckHost("tftp", stCmd.vArgs[0], stServer)) {
        return 1;
    }
    // The well-known TFTP port, kept unless a second word names another.
    uint16_t usPort = 69;
    if (stCmd.vArgs.size() == 2 && !EMU_ParsePort(stCmd.vArgs[1], usPort)) {
        fprintf(stderr, "tftp: bad port %s\n", stCmd.vArgs[1].c_str());
        return 1;
    }
    stServer.sin_port = htons(usPort);
    // A result other than 0 from the transfer makes EMU_FetchInto remove the local file and return
    // 1.
    return EMU_FetchInto("tftp", strLocal, [&](int iOut) { return EMU_TftpGet(stServer, strRemote, iOut, ulBlksize); });
}

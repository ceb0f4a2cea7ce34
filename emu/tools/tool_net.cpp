// Command line, address and waiting helpers of the network doubles.
#include "emu/tools/tool_net.h"
#include "platform/io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

// Options are appended in the order given, so a caller that walks vOpts lets the later of two
// equal options win. With flags "gp" and valued letters "rlb", the words "-gr file" give g with an
// empty value and r with "file".
bool EMU_ParseCmdline(const char *pszTool, int argc, char *argv[], const char *pszFlags, const char *pszValued,
                      EMU_CMDLINE_S &stOut)
{
    bool bOptsDone = false;
    for (int i = 1; i < argc; ++i) {
        const char *psz = argv[i];
        // A lone "-" counts as a plain word, and after "--" so does a word that starts with a
        // dash.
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
            // The value used up the rest of the word; going on would read its letters as options.
            break;
        }
    }
    return true;
}

bool EMU_ParsePort(const std::string &str, uint16_t &usPort)
{
    unsigned long long ull = 0;
    // The range is checked at full width, before the cast: 65537 would otherwise become port 1.
    if (!PLAT_ParseU64(str.c_str(), ull) || ull == 0 || ull > 65535) {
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
    // The address is stored unconverted, and the port stays 0 until the caller sets it.
    stAddr.sin_addr.s_addr = uAddr;
    return true;
}

int EMU_WaitReadable(int iFd, int iTimeoutMs)
{
    struct pollfd st = {iFd, POLLIN, 0};
    for (;;) {
        int n = poll(&st, 1, iTimeoutMs);
        // A signal is not an error; the wait starts over with the full timeout.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
}

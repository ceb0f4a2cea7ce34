// Shared by the network doubles (tftp, ftpget): real clients of their protocols
// that reach only 127.0.0.0/8. Names are never resolved, so no lookup or packet
// leaves the workstation.
#pragma once

#include "emu/tools/tool_common.h"
#include "platform/io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Parsed words of a small getopt-style command line: flags, options with a
// value (attached, "-rFILE", or in the next word) and the other words in order.
struct EMU_CMDLINE_S {
    std::vector<std::pair<char, std::string>> vOpts;
    std::vector<std::string> vArgs;
};

// Parses argv[1..]: pszFlags are the letters of options without a value,
// pszValued those with one. False (with a message) on an unknown option or a
// missing value.
[[nodiscard]] bool EMU_ParseCmdline(const char *pszTool, int argc, char *argv[], const char *pszFlags,
                                    const char *pszValued, EMU_CMDLINE_S &stOut);

// A port number 1 to 65535.
[[nodiscard]] bool EMU_ParsePort(const std::string &str, uint16_t &usPort);

// The loopback address strHost, or false with a message.
[[nodiscard]] bool EMU_CheckHost(const char *pszTool, const std::string &strHost, struct sockaddr_in &stAddr);

// Writes all of pData, retrying after signals.
[[nodiscard]] inline bool EMU_WriteAll(int iFd, const void *pData, size_t uLen)
{
    return PLAT_WriteAll(iFd, pData, uLen, ::write) == static_cast<ssize_t>(uLen);
}

// Waits until iFd is readable; 0 on timeout, -1 on error.
[[nodiscard]] int EMU_WaitReadable(int iFd, int iTimeoutMs);

// Fetches into pszLocal; a failed fetch leaves no partial file behind.
template <typename FETCH> [[nodiscard]] int EMU_FetchInto(const char *pszTool, const std::string &strLocal, FETCH fnFetch)
{
    PLAT_OsFd fdOut(open(strLocal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fdOut.Get() < 0) {
        fprintf(stderr, "%s: cannot create %s: %s\n", pszTool, strLocal.c_str(), strerror(errno));
        return 1;
    }
    if (fnFetch(fdOut.Get()) != 0 || fdOut.Close() != 0) {
        unlink(strLocal.c_str());
        return 1;
    }
    return 0;
}

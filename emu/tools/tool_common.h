// Shared by the device tool doubles (emu/tool_*.cpp).
#pragma once

#include <string>
#include <vector>

// Owns a descriptor; pfnClose is close() or PLAT_Close().
template <int (*pfnClose)(int)> class EMU_FD_C {
public:
    explicit EMU_FD_C(int iFd) : m_iFd(iFd) {}
    ~EMU_FD_C()
    {
        if (m_iFd >= 0) {
            pfnClose(m_iFd);
        }
    }
    EMU_FD_C(const EMU_FD_C &) = delete;
    EMU_FD_C &operator=(const EMU_FD_C &) = delete;
    int Get() const { return m_iFd; }
    int Release()
    {
        int i = m_iFd;
        m_iFd = -1;
        return i;
    }

private:
    int m_iFd;
};

// The emulated root the double belongs to: $NVRUPD_ROOT, else the root its
// executable lies in (ROOT/.emu/bin/nvrupd-emu). "" when neither is known.
std::string EMU_ToolRoot(const char *pszArgv0);

// The root without trailing slashes and, when it exists, with links resolved,
// so that two spellings of one root compare equal.
std::string EMU_CanonRoot(const std::string &strRoot);

// Records the call; a failure is reported on stderr (the tool still runs).
void EMU_ToolRecord(const std::string &strRoot, const std::vector<std::string> &vWords);

// True for a numeric IPv4 address in 127.0.0.0/8, in any of its numeric
// spellings, or the word "localhost"; names are never resolved, so no lookup
// leaves the machine.
bool EMU_ParseLoopback(const char *pszHost, unsigned int &uAddrNet);

// Parses a decimal (or 0x-prefixed hexadecimal) unsigned 64-bit number.
bool EMU_ParseU64(const char *psz, unsigned long long &ull);

int EMU_PidofMain(const std::string &strRoot, int argc, char *argv[]);
int EMU_NandwriteMain(const std::string &strRoot, int argc, char *argv[]);
int EMU_TftpMain(const std::string &strRoot, int argc, char *argv[]);
int EMU_FtpgetMain(const std::string &strRoot, int argc, char *argv[]);

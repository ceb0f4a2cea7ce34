// Emulator backend: fixed paths under $NVRUPD_ROOT, MTD devices served by the
// flash emulator, init and reboot recorded, sleeps scaled by $NVRUPD_TIMESCALE.
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_strRoot;
bool g_bRootRead = false;

const std::string &PLAT_EmuRoot()
{
    if (!g_bRootRead) {
        const char *psz = getenv("NVRUPD_ROOT");
        g_strRoot = (psz != nullptr) ? psz : "";
        while (g_strRoot.size() > 1 && g_strRoot.back() == '/') {
            g_strRoot.pop_back();
        }
        g_bRootRead = true;
    }
    return g_strRoot;
}

double PLAT_TimeScale()
{
    const char *psz = getenv("NVRUPD_TIMESCALE");
    if (psz == nullptr || psz[0] == '\0') {
        return 1.0;
    }
    char *pszEnd = nullptr;
    double d = strtod(psz, &pszEnd);
    if (pszEnd == psz || !std::isfinite(d) || d < 0.0) {
        return 1.0;
    }
    return d;
}

void PLAT_NanoSleep(double dSeconds)
{
    if (dSeconds <= 0.0) {
        return;
    }
    struct timespec stReq;
    stReq.tv_sec = static_cast<time_t>(dSeconds);
    stReq.tv_nsec = static_cast<long>((dSeconds - static_cast<double>(stReq.tv_sec)) * 1e9);
    while (nanosleep(&stReq, &stReq) != 0 && errno == EINTR) {
    }
}

} // namespace

const char *PLAT_Root() { return PLAT_EmuRoot().c_str(); }
int PLAT_IsEmulated() { return 1; }

int PLAT_Init()
{
    const std::string &strRoot = PLAT_EmuRoot();
    struct stat st;
    if (strRoot.empty() || strRoot[0] != '/' || stat(strRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "update: this is the emulator build; set NVRUPD_ROOT to an emulated device "
                        "(made with nvrupd-emu create)\n");
        return -1;
    }
    // The device tools of the emulated device come first on PATH.
    const char *pszPath = getenv("PATH");
    std::string strBin = strRoot + "/bin";
    std::string strNew = strBin;
    if (pszPath != nullptr && pszPath[0] != '\0') {
        if (strncmp(pszPath, strBin.c_str(), strBin.size()) == 0 &&
            (pszPath[strBin.size()] == ':' || pszPath[strBin.size()] == '\0')) {
            strNew = pszPath;
        } else {
            strNew += ":";
            strNew += pszPath;
        }
    }
    setenv("PATH", strNew.c_str(), 1);
    return 0;
}

int PLAT_Open(const char *pszPath, int iFlags, mode_t uMode) { return open(pszPath, iFlags, uMode); }
int PLAT_Close(int iFd) { return close(iFd); }
ssize_t PLAT_Read(int iFd, void *pBuf, size_t uLen) { return read(iFd, pBuf, uLen); }
ssize_t PLAT_Write(int iFd, const void *pBuf, size_t uLen) { return write(iFd, pBuf, uLen); }
off_t PLAT_Lseek(int iFd, off_t lOffset, int iWhence) { return lseek(iFd, lOffset, iWhence); }
int PLAT_Fstat(int iFd, struct stat *pstStat) { return fstat(iFd, pstStat); }
int PLAT_Ioctl(int iFd, unsigned long ulRequest, void *pArg) { return ioctl(iFd, ulRequest, pArg); }

void PLAT_Sync() { sync(); }

void PLAT_Sleep(unsigned int uSeconds) { PLAT_NanoSleep(static_cast<double>(uSeconds) * PLAT_TimeScale()); }

void PLAT_USleep(unsigned long ulMicroseconds)
{
    PLAT_NanoSleep(static_cast<double>(ulMicroseconds) / 1e6 * PLAT_TimeScale());
}

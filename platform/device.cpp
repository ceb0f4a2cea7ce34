// Device backend: the real paths and thin pass-throughs to the system calls.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#if defined(NVRUPD_SIGNING_KEY_HEADER)
#include NVRUPD_SIGNING_KEY_HEADER // defines NVRUPD_SIGNING_KEY_PEM
#endif

// Forwards file, ioctl and signal calls straight to the kernel, so results and errno reach the
// caller unchanged. The empty root makes PLAT_DevicePath hand back its argument as it is.
// PLAT_Init has nothing to prepare here, and the sleeps loop so that a signal does not cut them
// short.
const char *PLAT_Root() { return ""; }
int PLAT_Init() { return 0; }
int PLAT_IsEmulated() { return 0; }
int PLAT_BoardIds(int *, int *) { return -1; }
void PLAT_NoteProgress(unsigned int) {}

int PLAT_Open(const char *pszPath, int iFlags, mode_t uMode) { return open(pszPath, iFlags, uMode); }
int PLAT_Close(int iFd) { return close(iFd); }
ssize_t PLAT_Read(int iFd, void *pBuf, size_t uLen) { return read(iFd, pBuf, uLen); }
ssize_t PLAT_Write(int iFd, const void *pBuf, size_t uLen) { return write(iFd, pBuf, uLen); }
off_t PLAT_Lseek(int iFd, off_t lOffset, int iWhence) { return lseek(iFd, lOffset, iWhence); }
int PLAT_Fstat(int iFd, struct stat *pstStat) { return fstat(iFd, pstStat); }
int PLAT_Ioctl(int iFd, unsigned long ulRequest, void *pArg) { return ioctl(iFd, ulRequest, pArg); }

void PLAT_Sync() { sync(); }
int PLAT_SignalInit(int iSignal) { return kill(1, iSignal); }

void PLAT_Sleep(unsigned int uSeconds)
{
    // sleep() may return early on a signal; finish the wait.
    unsigned int uLeft = uSeconds;
    while (uLeft > 0) {
        uLeft = sleep(uLeft);
    }
}

int PLAT_SleepOrWake(unsigned int uSeconds) { return PLAT_WaitForWake(static_cast<double>(uSeconds)) ? 1 : 0; }

void PLAT_USleep(unsigned long ulMicroseconds)
{
    // tv_nsec must stay below one second, so the amount is split: 2500000 becomes 2 s and
    // 500000000 ns.
    struct timespec stReq = {static_cast<time_t>(ulMicroseconds / 1000000UL),
                             static_cast<long>((ulMicroseconds % 1000000UL) * 1000UL)};
    // nanosleep writes the unslept remainder back into stReq, so a retry after EINTR waits only
    // for what is left; another error ends the loop.
    while (nanosleep(&stReq, &stReq) != 0 && errno == EINTR) {
    }
}

long PLAT_ScaleSeconds(long lSeconds) { return lSeconds; }

const char *PLAT_CaBundle()
{
    static const char s_szBundle[] = NVRUPD_CA_BUNDLE;
    return s_szBundle[0] != '\0' ? s_szBundle : nullptr;
}

int PLAT_NetConnectAllowed(const struct sockaddr *) { return 1; }

int PLAT_TrustedKeyPem(std::string &strPem)
{
#if defined(NVRUPD_SIGNING_KEY_PEM)
    strPem = NVRUPD_SIGNING_KEY_PEM;
    return 1;
#else
    // Drops whatever the caller's string held, so no old text remains beside the 0 result.
    strPem.clear();
    return 0;
#endif
}

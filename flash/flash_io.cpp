// Fail-fast I/O shared by flashcp and flash_eraseall.
#include "flash/flash_io.h"

#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

void FLASH_Die(const char *pszFmt, ...)
{
    fflush(stdout);
    // The whole message, however long the path it names: a fixed buffer would
    // cut the line short of its error text. Static, so that it stays reachable
    // while the process exits.
    static std::string s_strMsg;
    va_list ap;
    va_start(ap, pszFmt);
    // Paths come from the command line: escaped as in the log, so that one
    // cannot add lines or steer the terminal.
    s_strMsg = UPDATE_VFormatEscaped(pszFmt, ap);
    va_end(ap);
    // One write, so the line never mixes with another process's output.
    fprintf(stderr, "update: %s\n", s_strMsg.c_str());
    fflush(stderr);
    exit(1);
}

void *FLASH_MallocOrDie(size_t uSize)
{
    void *p = malloc(uSize);
    if (p == nullptr && uSize != 0) {
        FLASH_Die("out-of-memory");
    }
    return p;
}

int FLASH_OpenOrDie(const char *pszPath, int iFlags)
{
    int iFd = PLAT_Open(pszPath, iFlags, 0666);
    if (iFd < 0) {
        FLASH_Die("can't open '%s' (error %s)", pszPath, strerror(errno));
    }
    return iFd;
}

void FLASH_SeekOrDie(int iFd, off_t lOffset, int iWhence)
{
    if (PLAT_Lseek(iFd, lOffset, iWhence) < 0) {
        if (iWhence == SEEK_SET) {
            FLASH_Die("lseek(%lu) (error %s)", static_cast<unsigned long>(lOffset), strerror(errno));
        }
        FLASH_Die("lseek (error %s)", strerror(errno));
    }
}

void FLASH_ReadOrDie(int iFd, void *pBuf, size_t uLen)
{
    if (PLAT_ReadAll(iFd, pBuf, uLen) != static_cast<ssize_t>(uLen)) {
        FLASH_Die("short read");
    }
}

void FLASH_IoctlOrDie(int iRet, unsigned long ulRequest)
{
    if (iRet < 0) {
        FLASH_Die("ioctl %#x failed (error %s)", static_cast<unsigned>(ulRequest), strerror(errno));
    }
}

ssize_t FLASH_FullWrite(int iFd, const void *pBuf, size_t uLen)
{
    size_t uDone = 0;
    while (uDone < uLen) {
        ssize_t lRet = PLAT_Write(iFd, static_cast<const char *>(pBuf) + uDone, uLen - uDone);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        if (lRet <= 0) {
            if (uDone == 0) {
                return lRet;
            }
            break;
        }
        uDone += static_cast<size_t>(lRet);
    }
    return static_cast<ssize_t>(uDone);
}

void FLASHCP_Progress(int iMode, unsigned long ulCount, unsigned long ulTotal)
{
    static const char *const s_apszLabel[] = {"Erasing block", "Writing kb", "Verifying kb"};
    const char *pszLabel = (iMode >= 0 && iMode <= FLASHCP_MODE_VERIFY) ? s_apszLabel[iMode] : "";
    uint32_t ulPercent = static_cast<uint32_t>(ulCount) * 100u;
    if (ulTotal != 0) {
        ulPercent /= static_cast<uint32_t>(ulTotal);
    }
    printf("\r%s: %lu/%lu (%u%%) ", pszLabel, ulCount, ulTotal, static_cast<unsigned>(ulPercent));
    fflush(nullptr);
}

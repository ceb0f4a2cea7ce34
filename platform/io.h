// The platform-aware I/O helpers: descriptors of PLAT_Open, whole reads and
// writes through the platform's calls, the number word of a command line, and the
// tool's fixed work files. Built on the plain helpers of platform/sysio.h.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/sysio.h"

// Descriptors opened with PLAT_Open (emulated MTD nodes included).
using PLAT_Fd = PLAT_BasicFd<PLAT_Close>;
// Whole reads and writes through the platform's own calls (emulated MTD nodes
// included); see platform/sysio.h.
[[nodiscard]] inline ssize_t PLAT_ReadAll(int iFd, void *pBuf, size_t uLen)
{
    return PLAT_ReadAll(iFd, pBuf, uLen, PLAT_Read);
}
[[nodiscard]] inline ssize_t PLAT_WriteAll(int iFd, const void *pBuf, size_t uLen)
{
    return PLAT_WriteAll(iFd, pBuf, uLen, PLAT_Write);
}

// A number word of a command line: decimal, or hexadecimal after 0x, digits
// only. A leading 0 is not octal ("010" is ten), and nothing strtoull would
// also take (white space, a sign that negates, a second 0x) is accepted.
[[nodiscard]] inline bool PLAT_ParseU64(const char *psz, unsigned long long &ull)
{
    if (psz == nullptr) {
        return false;
    }
    int iBase = 10;
    if (psz[0] == '0' && (psz[1] == 'x' || psz[1] == 'X')) {
        iBase = 16;
        psz += 2;
    }
    if (psz[0] == '\0') {
        return false;
    }
    for (const char *p = psz; *p != '\0'; p++) {
        if ((iBase == 16 ? isxdigit(static_cast<unsigned char>(*p)) : isdigit(static_cast<unsigned char>(*p))) == 0) {
            return false;
        }
    }
    errno = 0;
    char *pszEnd = nullptr;
    ull = strtoull(psz, &pszEnd, iBase);
    return errno == 0 && *pszEnd == '\0';
}

// Frees a fixed work name without following what is there: a file, a link, a
// FIFO or a device node is unlinked; a directory is first renamed to a private
// name beside it (so the name is free at once, whatever it holds) and then
// removed with everything in it, no link inside it followed. 0 (also when
// nothing was there), or -1 with errno.
[[nodiscard]] int PLAT_FreeWorkName(const char *pszPath);

// Creates a fixed work file (under /tmp) so that nothing planted at its name is
// followed: whatever is there (file, link, FIFO, device node, directory) is
// removed (PLAT_FreeWorkName), then the file is created exclusively, never
// through a link. A descriptor open for writing (O_RDWR with bRead; iMoreFlags
// such as O_APPEND added), or -1 with errno.
[[nodiscard]] int PLAT_CreateWorkFile(const char *pszPath, mode_t uMode, bool bRead = false, int iMoreFlags = 0);

// Opens a fixed file that this tool keeps from one run to the next (the update
// log, the progress and status files) without following or blocking on what is
// at its name: the tool's own file (a plain file of this user, linked once) is
// opened with iFlags (O_WRONLY or O_RDWR, with O_APPEND if wanted) and keeps its
// mode; anything else (a link, a directory, a FIFO, a device node, a file of
// someone else's or with a second name) is never opened and is replaced by a
// fresh file of uMode (PLAT_CreateWorkFile). A descriptor (close-on-exec), or -1
// with errno.
[[nodiscard]] int PLAT_OpenOwnFile(const char *pszPath, int iFlags, mode_t uMode);

// The same as a stdio stream ("w" or "w+"), or nullptr with errno.
[[nodiscard]] inline FILE *PLAT_FopenWorkFile(const char *pszPath, const char *pszMode, mode_t uMode)
{
    bool bRead = pszMode != nullptr && pszMode[0] != '\0' && pszMode[1] == '+';
    int iFd = PLAT_CreateWorkFile(pszPath, uMode, bRead);
    if (iFd < 0) {
        return nullptr;
    }
    FILE *pf = fdopen(iFd, bRead ? "w+" : "w");
    if (pf == nullptr) {
        int iErr = errno;
        close(iFd);
        errno = iErr;
    }
    return pf;
}

// For a work file that must appear whole or not at all (an executable that
// another process may start at any moment): a private file beside pszPath,
// created exclusively with uMode, its name in strTmp. Fill it, close it, then
// rename it over pszPath. A descriptor (close-on-exec), or -1 with errno.
[[nodiscard]] inline int PLAT_CreateWorkTemp(const char *pszPath, std::string &strTmp, mode_t uMode)
{
    strTmp = std::string(pszPath) + ".XXXXXX";
    int iFd = mkostemp(strTmp.data(), O_CLOEXEC);
    if (iFd < 0) {
        strTmp.clear();
        return -1;
    }
    (void)fchmod(iFd, uMode);
    return iFd;
}

// A work file made under a private name beside its fixed name and renamed into
// place once complete (PLAT_CreateWorkTemp), for files another process may use
// at any moment: it appears whole, and whatever was planted at the fixed name
// is replaced, never followed. The private file is removed unless placed.
class PLAT_WorkTemp {
public:
    PLAT_WorkTemp() = default;
    ~PLAT_WorkTemp()
    {
        if (!m_strTmp.empty()) {
            int iErr = errno;
            (void)unlink(m_strTmp.c_str());
            errno = iErr;
        }
    }
    PLAT_WorkTemp(const PLAT_WorkTemp &) = delete;
    PLAT_WorkTemp &operator=(const PLAT_WorkTemp &) = delete;

    // Reserves the private name: an empty closed file of uMode, or, with
    // bFreeName, no file at all (for a command that makes the name itself, such
    // as ln -s, which never follows what may appear there meanwhile). 0, or -1
    // with errno.
    [[nodiscard]] int Reserve(const char *pszPath, mode_t uMode, bool bFreeName = false)
    {
        m_strPath = pszPath;
        int iFd = PLAT_CreateWorkTemp(pszPath, m_strTmp, uMode);
        if (iFd < 0) {
            return -1;
        }
        (void)::close(iFd);
        if (bFreeName && unlink(m_strTmp.c_str()) != 0) {
            return -1;
        }
        return 0;
    }
    [[nodiscard]] const std::string &Name() const { return m_strTmp; }
    // Renames the private file over the fixed name. 0, or -1 with errno.
    // A directory at the fixed name, which a file cannot be renamed over, is
    // moved aside first (PLAT_FreeWorkName).
    [[nodiscard]] int Place()
    {
        if (m_strTmp.empty()) {
            return -1;
        }
        int iRet = rename(m_strTmp.c_str(), m_strPath.c_str());
        for (int i = 0; i < 2 && iRet != 0 && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST); i++) {
            if (PLAT_FreeWorkName(m_strPath.c_str()) != 0) {
                return -1;
            }
            iRet = rename(m_strTmp.c_str(), m_strPath.c_str());
        }
        if (iRet != 0) {
            return -1;
        }
        m_strTmp.clear();
        return 0;
    }

private:
    std::string m_strPath;
    std::string m_strTmp;
};

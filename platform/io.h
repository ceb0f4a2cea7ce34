// Small I/O kit shared by the tool, fwpkg and the emulator: one descriptor owner,
// whole reads and writes that retry after signals, printf into a std::string.
//
// Header only, so that the emulator's flash model (which sits below the platform
// layer) can use it with the plain system calls while everything above the layer
// uses it with the platform's calls.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/platform.h"

// Owns one descriptor; move-only. Closing keeps errno as it was, so a failing
// call's errno survives the owner's clean-up on the way out.
template <int (*CloseFn)(int)>
class PLAT_BasicFd {
public:
    PLAT_BasicFd() = default;
    explicit PLAT_BasicFd(int iFd) : m_iFd(iFd) {}
    ~PLAT_BasicFd() { Reset(); }
    PLAT_BasicFd(const PLAT_BasicFd &) = delete;
    PLAT_BasicFd &operator=(const PLAT_BasicFd &) = delete;
    PLAT_BasicFd(PLAT_BasicFd &&o) noexcept : m_iFd(o.Release()) {}
    PLAT_BasicFd &operator=(PLAT_BasicFd &&o) noexcept
    {
        if (this != &o) {
            Reset(o.Release());
        }
        return *this;
    }
    [[nodiscard]] int Get() const { return m_iFd; }
    [[nodiscard]] bool Valid() const { return m_iFd >= 0; }
    explicit operator bool() const { return m_iFd >= 0; }
    [[nodiscard]] int Release()
    {
        int iFd = m_iFd;
        m_iFd = -1;
        return iFd;
    }
    // Closes the held descriptor and takes iFd.
    void Reset(int iFd = -1)
    {
        if (m_iFd >= 0) {
            int iErr = errno;
            (void)CloseFn(m_iFd);
            errno = iErr;
        }
        m_iFd = iFd;
    }
    // Closes now and reports the close's own result (0, or -1 with errno), for
    // writers that must know their data reached the file.
    [[nodiscard]] int Close()
    {
        if (m_iFd < 0) {
            return 0;
        }
        int iRet = CloseFn(m_iFd);
        m_iFd = -1;
        return iRet;
    }

private:
    int m_iFd = -1;
};

// Descriptors opened with PLAT_Open (emulated MTD nodes included).
using PLAT_Fd = PLAT_BasicFd<PLAT_Close>;
// Descriptors of the workstation's own system calls (emulator internals, tools).
using PLAT_OsFd = PLAT_BasicFd<::close>;

// Owns one stdio stream; closing keeps errno as it was, as the descriptor owner
// does. PLAT_File pf(fopen(...)); if (!pf) ...
struct PLAT_FILE_CLOSER_S {
    void operator()(FILE *pf) const
    {
        int iErr = errno;
        (void)fclose(pf);
        errno = iErr;
    }
};
using PLAT_File = std::unique_ptr<FILE, PLAT_FILE_CLOSER_S>;

using PLAT_READ_FN = ssize_t (*)(int, void *, size_t);
using PLAT_WRITE_FN = ssize_t (*)(int, const void *, size_t);

// Reads until uLen bytes or the end of the file, retrying after EINTR. The bytes
// read (short only at the end of the file), or -1 with errno.
[[nodiscard]] inline ssize_t PLAT_ReadAll(int iFd, void *pBuf, size_t uLen, PLAT_READ_FN pfnRead = PLAT_Read)
{
    auto *puc = static_cast<unsigned char *>(pBuf);
    size_t uDone = 0;
    while (uDone < uLen) {
        ssize_t r = pfnRead(iFd, puc + uDone, uLen - uDone);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (r == 0) {
            break;
        }
        uDone += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(uDone);
}

// Writes all uLen bytes, retrying after EINTR and short writes. uLen, or -1 with
// errno (a write that makes no progress fails with EIO).
[[nodiscard]] inline ssize_t PLAT_WriteAll(int iFd, const void *pBuf, size_t uLen,
                                           PLAT_WRITE_FN pfnWrite = PLAT_Write)
{
    const auto *puc = static_cast<const unsigned char *>(pBuf);
    size_t uDone = 0;
    while (uDone < uLen) {
        ssize_t r = pfnWrite(iFd, puc + uDone, uLen - uDone);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (r == 0) {
            errno = EIO;
            return -1;
        }
        uDone += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(uDone);
}

// printf into a std::string, whatever the length.
[[nodiscard]] inline std::string PLAT_VFormat(const char *pszFmt, va_list ap) __attribute__((format(printf, 1, 0)));
inline std::string PLAT_VFormat(const char *pszFmt, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    char szSmall[256];
    int iLen = vsnprintf(szSmall, sizeof(szSmall), pszFmt, ap2);
    va_end(ap2);
    if (iLen < 0) {
        return {};
    }
    if (static_cast<size_t>(iLen) < sizeof(szSmall)) {
        return std::string(szSmall, static_cast<size_t>(iLen));
    }
    std::string str(static_cast<size_t>(iLen) + 1, '\0');
    vsnprintf(str.data(), str.size(), pszFmt, ap);
    str.resize(static_cast<size_t>(iLen));
    return str;
}

[[nodiscard]] inline std::string PLAT_Format(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string PLAT_Format(const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    std::string str = PLAT_VFormat(pszFmt, ap);
    va_end(ap);
    return str;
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

// Creates a fixed work file (under /tmp) so that nothing planted at its name is
// followed: whatever is there (file, link, FIFO) is removed, then the file is
// created exclusively, never through a link. A descriptor open for writing
// (O_RDWR with bRead), or -1 with errno.
[[nodiscard]] inline int PLAT_CreateWorkFile(const char *pszPath, mode_t uMode, bool bRead = false)
{
    for (int i = 0; i < 3; i++) {
        if (unlink(pszPath) != 0 && errno != ENOENT) {
            return -1;
        }
        int iFd = open(pszPath, (bRead ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, uMode);
        if (iFd >= 0 || errno != EEXIST) {
            if (iFd >= 0) {
                (void)fchmod(iFd, uMode); // whatever the umask
            }
            return iFd;
        }
        // Another file appeared in between: remove it too.
    }
    errno = EEXIST;
    return -1;
}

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
    [[nodiscard]] int Place()
    {
        if (m_strTmp.empty() || rename(m_strTmp.c_str(), m_strPath.c_str()) != 0) {
            return -1;
        }
        m_strTmp.clear();
        return 0;
    }

private:
    std::string m_strPath;
    std::string m_strTmp;
};

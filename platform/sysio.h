// Plain system-call helpers shared by the tool, fwpkg and the emulator: one
// descriptor owner, whole reads and writes that retry after signals, printf into
// a std::string.
//
// Header only and free of the platform layer, so that the emulator's flash model
// (which sits below that layer) can use it with the plain system calls. The
// platform-aware helpers built on it are in platform/io.h.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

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

// Reads through pfnRead until uLen bytes or the end of the file, retrying after EINTR. The bytes
// read (short only at the end of the file), or -1 with errno.
[[nodiscard]] inline ssize_t PLAT_ReadAll(int iFd, void *pBuf, size_t uLen, PLAT_READ_FN pfnRead)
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

// Writes all uLen bytes through pfnWrite, retrying after EINTR and short writes. uLen, or -1 with
// errno (a write that makes no progress fails with EIO).
[[nodiscard]] inline ssize_t PLAT_WriteAll(int iFd, const void *pBuf, size_t uLen,
                                           PLAT_WRITE_FN pfnWrite)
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


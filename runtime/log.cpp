#include "runtime/log.h"

#include "platform/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<FILE *> g_pLogFile{nullptr};
std::atomic<FILE *> g_pConsole{nullptr}; // nullptr: standard output

FILE *UPDATE_Console()
{
    FILE *p = g_pConsole.load();
    return (p != nullptr) ? p : stdout;
}

// A control character of a value as a C escape, so that no value can end a
// line, start a new one or steer the terminal.
void UPDATE_AppendEscaped(std::string &strOut, const char *p, size_t uLen)
{
    for (size_t u = 0; u < uLen; u++) {
        unsigned char uc = static_cast<unsigned char>(p[u]);
        if (uc >= 0x20 && uc != 0x7f) {
            strOut += static_cast<char>(uc);
        } else if (uc == '\n') {
            strOut += "\\n";
        } else if (uc == '\r') {
            strOut += "\\r";
        } else if (uc == '\t') {
            strOut += "\\t";
        } else {
            static const char s_acHex[] = "0123456789abcdef";
            strOut += "\\x";
            strOut += s_acHex[uc >> 4];
            strOut += s_acHex[uc & 0x0f];
        }
    }
}

// One conversion of a format: the printf format that prints it alone ("%-8s",
// "%llu", with the values of '*' filled in), its length modifier and letter.
struct UPDATE_CONV_S {
    std::string strSpec = "%";
    std::string strLen;
    char cConv = '\0';
};

// The value printed with the conversion's own format, appended; the output of %s
// and %c is escaped.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
void UPDATE_AppendValue(std::string &strOut, const UPDATE_CONV_S &stConv, T value)
{
    std::string strPiece = PLAT_Format(stConv.strSpec.c_str(), value);
    if (stConv.cConv == 's' || stConv.cConv == 'c') {
        UPDATE_AppendEscaped(strOut, strPiece.data(), strPiece.size());
    } else {
        strOut += strPiece;
    }
}
#pragma GCC diagnostic pop

// Reads the conversion that starts at p (just past its '%'): flags, width,
// precision and length modifier, taking the values of '*' from *pAp. Past it.
const char *UPDATE_ParseConv(const char *p, va_list *pAp, UPDATE_CONV_S *pstConv)
{
    std::string &strSpec = pstConv->strSpec;
    while (*p != '\0' && strchr("-+ #0'", *p) != nullptr) {
        strSpec += *p++;
    }
    if (*p == '*') {
        strSpec += std::to_string(va_arg(*pAp, int));
        p++;
    }
    while (*p >= '0' && *p <= '9') {
        strSpec += *p++;
    }
    if (*p == '.') {
        p++;
        if (*p == '*') {
            int iPrec = va_arg(*pAp, int);
            if (iPrec >= 0) { // a negative precision counts as none
                strSpec += '.';
                strSpec += std::to_string(iPrec);
            }
            p++;
        } else {
            strSpec += '.';
            while (*p >= '0' && *p <= '9') {
                strSpec += *p++;
            }
        }
    }
    while (*p != '\0' && strchr("hlLqjzt", *p) != nullptr) {
        pstConv->strLen += *p++;
    }
    pstConv->cConv = *p;
    if (*p != '\0') {
        strSpec += pstConv->strLen;
        strSpec += *p++;
    }
    return p;
}

// An integer conversion: the argument's type follows the length modifier.
template <typename TInt, typename TLong, typename TLongLong, typename TSize, typename TMax>
void UPDATE_AppendInteger(std::string &strOut, const UPDATE_CONV_S &stConv, va_list *pAp)
{
    const std::string &strLen = stConv.strLen;
    if (strLen == "l") {
        UPDATE_AppendValue(strOut, stConv, va_arg(*pAp, TLong));
    } else if (strLen == "ll" || strLen == "q") {
        UPDATE_AppendValue(strOut, stConv, va_arg(*pAp, TLongLong));
    } else if (strLen == "z") {
        UPDATE_AppendValue(strOut, stConv, va_arg(*pAp, TSize));
    } else if (strLen == "j") {
        UPDATE_AppendValue(strOut, stConv, va_arg(*pAp, TMax));
    } else if (strLen == "t") {
        UPDATE_AppendValue(strOut, stConv, va_arg(*pAp, ptrdiff_t));
    } else {
        UPDATE_AppendValue(strOut, stConv, va_arg(*pAp, TInt));
    }
}

// Appends one parsed conversion, taking its argument from *pAp. False for a
// letter that is no conversion (the caller keeps the text as written).
bool UPDATE_AppendConv(std::string &strOut, const UPDATE_CONV_S &stConv, va_list *pAp, int iSavedErrno)
{
    const bool bLong = stConv.strLen == "l";
    switch (stConv.cConv) {
    case 'd':
    case 'i':
        UPDATE_AppendInteger<int, long, long long, ssize_t, intmax_t>(strOut, stConv, pAp);
        return true;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        UPDATE_AppendInteger<unsigned int, unsigned long, unsigned long long, size_t, uintmax_t>(strOut, stConv, pAp);
        return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (stConv.strLen == "L") {
            UPDATE_AppendValue(strOut, stConv, va_arg(*pAp, long double));
        } else {
            UPDATE_AppendValue(strOut, stConv, va_arg(*pAp, double));
        }
        return true;
    case 'c':
        if (bLong) {
            UPDATE_AppendValue(strOut, stConv, va_arg(*pAp, wint_t));
        } else {
            UPDATE_AppendValue(strOut, stConv, va_arg(*pAp, int));
        }
        return true;
    case 's':
        if (bLong) {
            UPDATE_AppendValue(strOut, stConv, va_arg(*pAp, const wchar_t *));
        } else {
            const char *psz = va_arg(*pAp, const char *);
            UPDATE_AppendValue(strOut, stConv, (psz != nullptr) ? psz : "(null)");
        }
        return true;
    case 'p':
        UPDATE_AppendValue(strOut, stConv, va_arg(*pAp, void *));
        return true;
    case 'n':
        (void)va_arg(*pAp, void *); // messages never write back into their arguments
        return true;
    case 'm':
        errno = iSavedErrno;
        UPDATE_AppendValue(strOut, stConv, 0);
        return true;
    default:
        return false;
    }
}

// printf of a log message in which the values are escaped and the format's own
// text (line breaks of a message included) is kept as written.
std::string UPDATE_VFormat(const char *pszFmt, va_list apIn)
{
    const int iSavedErrno = errno; // for %m
    std::string strOut;
    va_list ap;
    va_copy(ap, apIn);
    const char *p = pszFmt;
    while (*p != '\0') {
        if (*p != '%') {
            const char *pszNext = strchr(p, '%');
            size_t uLen = (pszNext != nullptr) ? static_cast<size_t>(pszNext - p) : strlen(p);
            strOut.append(p, uLen);
            p += uLen;
            continue;
        }
        const char *pszStart = p++;
        if (*p == '%') {
            strOut += '%';
            p++;
            continue;
        }
        UPDATE_CONV_S stConv;
        p = UPDATE_ParseConv(p, &ap, &stConv);
        if (stConv.cConv == '\0') {
            strOut += pszStart; // a lone '%' at the end
            break;
        }
        if (!UPDATE_AppendConv(strOut, stConv, &ap, iSavedErrno)) {
            strOut.append(pszStart, static_cast<size_t>(p - pszStart));
        }
    }
    va_end(ap);
    errno = iSavedErrno;
    return strOut;
}

} // namespace

std::string UPDATE_LogEscape(const char *pData, size_t uLen)
{
    std::string str;
    UPDATE_AppendEscaped(str, pData, uLen);
    return str;
}

namespace {

void UPDATE_LogEmit(int bConsole, const char *pszFile, int iLine, const std::string &strMsg, const char *pszEol)
{

    FILE *pLog = g_pLogFile.load();
    if (pLog != nullptr) {
        time_t tNow = time(nullptr);
        struct tm stTm;
        memset(&stTm, 0, sizeof(stTm));
        localtime_r(&tNow, &stTm);
        // 12-byte fields as on the device; real dates always fit.
#pragma GCC diagnostic push
#ifndef __clang__ // clang has no such warning, and -Werror makes it an error
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
        char szDate[12];
        char szTime[12];
        snprintf(szDate, sizeof(szDate), "%.4d-%.2d-%.2d", stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday);
        snprintf(szTime, sizeof(szTime), "%.2d:%.2d:%.2d", stTm.tm_hour, stTm.tm_min, stTm.tm_sec);
#pragma GCC diagnostic pop
        fprintf(pLog, "%s %s[%s %d]%s%s", szDate, szTime, pszFile, iLine, strMsg.c_str(), pszEol);
        fflush(pLog);
    }
    if (bConsole) {
        FILE *pConsole = UPDATE_Console();
        fprintf(pConsole, "%s%s", strMsg.c_str(), pszEol);
        fflush(pConsole);
    }
}

} // namespace

std::string UPDATE_Escaped(const char *psz)
{
    return psz != nullptr ? UPDATE_LogEscape(psz, strlen(psz)) : std::string();
}

std::string UPDATE_VFormatEscaped(const char *pszFmt, va_list ap) { return UPDATE_VFormat(pszFmt, ap); }

void UPDATE_LogWrite(int bConsole, const char *pszFile, int iLine, const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    std::string strMsg = UPDATE_VFormat(pszFmt, ap);
    va_end(ap);
    UPDATE_LogEmit(bConsole, pszFile, iLine, strMsg, "\n");
}

void UPDATE_LogWriteNoEol(const char *pszFile, int iLine, const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    std::string strMsg = UPDATE_VFormat(pszFmt, ap);
    va_end(ap);
    UPDATE_LogEmit(1, pszFile, iLine, strMsg, "");
}

void UPDATE_Print(const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    std::string strMsg = UPDATE_VFormat(pszFmt, ap);
    va_end(ap);
    FILE *pConsole = UPDATE_Console();
    fprintf(pConsole, "%s\n", strMsg.c_str());
    fflush(pConsole);
}

void UPDATE_LogSetConsole(FILE *pConsole) { g_pConsole.store(pConsole); }

int UPDATE_LogOpen(const char *pszPath)
{
    UPDATE_LogClose();
    // Appending and reading, as "a+"; a new log gets 0644 whatever the umask.
    // Only the log this tool keeps is appended to: a link, a FIFO, a directory
    // or a second name at its place is replaced, never followed or waited on.
    int iFd = PLAT_OpenOwnFile(pszPath, O_RDWR | O_APPEND, 0644);
    if (iFd < 0) {
        return -1;
    }
    FILE *p = fdopen(iFd, "a+");
    if (p == nullptr) {
        (void)close(iFd);
        return -1;
    }
    g_pLogFile.store(p);
    return 0;
}

void UPDATE_LogClose()
{
    FILE *p = g_pLogFile.exchange(nullptr);
    if (p != nullptr) {
        fclose(p);
    }
}

bool UPDATE_LogIsOpen() { return g_pLogFile.load() != nullptr; }

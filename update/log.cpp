/*
 * Formats printf-style messages and writes them to a log file, a console stream or both. The
 * formatter splits a format into literal text and single conversions, gives the conversions one at
 * a time to snprintf, and escapes control characters in text values. The log and console streams
 * are process-wide atomic pointers, so either can be switched between calls. File output needs a
 * successful open first; without one, messages still reach the console when asked for.
 */
#include "update/log.h"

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

// Null while no log is open. The stream is owned here: UPDATE_LogOpen stores it, UPDATE_LogClose
// takes it out and closes it.
std::atomic<FILE *> g_pLogFile{nullptr};
std::atomic<FILE *> g_pConsole{nullptr}; // nullptr: standard output

FILE *UPDATE_Console()
{
    // One load serves both the test and the result, so a switch of the console in between cannot
    // make this return null.
    FILE *p = g_pConsole.load();
    return (p != nullptr) ? p : stdout;
}

// A control character of a value as a C escape, so that no value can end a
// line, start a new one or steer the terminal.
void UPDATE_AppendEscaped(std::string &strOut, const char *p, size_t uLen)
{
    for (size_t u = 0; u < uLen; u++) {
        // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fail
        // the 0x20 test. As it is they pass unchanged, which keeps UTF-8 text readable.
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
            // High half first: 0x1b gives index 1, then index 11, and so the text \x1b.
            strOut += s_acHex[uc >> 4];
            strOut += s_acHex[uc & 0x0f];
        }
    }
}

// One conversion with its own little format ("%-8s", "%llu"), appended; the
// output of %s and %c is escaped.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
void UPDATE_AppendConversion(std::string &strOut, const std::string &strSpec, T value, bool bEscape)
{
    char szSmall[128];
    int iLen = snprintf(szSmall, sizeof(szSmall), strSpec.c_str(), value);
    // The caller has already taken the argument from its list, so a failed conversion adds nothing
    // and later ones still line up.
    if (iLen < 0) {
        return;
    }
    std::string strBig;
    const char *pszPiece = szSmall;
    // snprintf returns the full length without the terminator: 127 characters just fit, while 128
    // need a second pass into 129 bytes.
    if (static_cast<size_t>(iLen) >= sizeof(szSmall)) {
        strBig.resize(static_cast<size_t>(iLen) + 1);
        (void)snprintf(strBig.data(), strBig.size(), strSpec.c_str(), value);
        pszPiece = strBig.data();
    }
    if (bEscape) {
        // The length comes from snprintf, not strlen: a %c of value 0 has length 1 and shows up as
        // \x00 instead of vanishing.
        UPDATE_AppendEscaped(strOut, pszPiece, static_cast<size_t>(iLen));
    } else {
        strOut.append(pszPiece, static_cast<size_t>(iLen));
    }
}
#pragma GCC diagnostic pop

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
        std::string strSpec = "%";
        // strchr also finds the terminating zero of its set, so without the first test a format
        // ending here would be read past its end.
        while (*p != '\0' && strchr("-+ #0'", *p) != nullptr) {
            strSpec += *p++;
        }
        if (*p == '*') {
            // The star becomes digits because snprintf later gets just one value. With "%*d", a
            // width of -8 gives "%-8d", which pads on the right as printf does.
            strSpec += std::to_string(va_arg(ap, int));
            p++;
        }
        while (*p >= '0' && *p <= '9') {
            strSpec += *p++;
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                int iPrec = va_arg(ap, int);
                if (iPrec >= 0) { // a negative precision counts as none
                    strSpec += "." + std::to_string(iPrec);
                }
                p++;
            } else {
                // A dot without digits stays in the spec and means precision zero, so "%.s" prints
                // no characters.
                strSpec += '.';
                while (*p >= '0' && *p <= '9') {
                    strSpec += *p++;
                }
            }
        }
        std::string strLen;
        while (*p != '\0' && strchr("hlLqjzt", *p) != nullptr) {
            strLen += *p++;
        }
        const char cConv = *p;
        if (cConv == '\0') {
            strOut += pszStart; // a lone '%' at the end
            break;
        }
        p++;
        strSpec += strLen;
        strSpec += cConv;
        // Each va_arg type must match what the caller passed, or this and the later arguments are
        // misread. The h and hh forms arrive as int and are narrowed by snprintf, since the spec
        // keeps the modifier: %hhu of 300 prints 44.
        switch (cConv) {
        case 'd':
        case 'i':
            if (strLen == "l") {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, long), false);
            } else if (strLen == "ll" || strLen == "q") {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, long long), false);
            } else if (strLen == "z") {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, ssize_t), false);
            } else if (strLen == "j") {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, intmax_t), false);
            } else if (strLen == "t") {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, ptrdiff_t), false);
            } else {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, int), false);
            }
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            if (strLen == "l") {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, unsigned long), false);
            } else if (strLen == "ll" || strLen == "q") {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, unsigned long long), false);
            } else if (strLen == "z") {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, size_t), false);
            } else if (strLen == "j") {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, uintmax_t), false);
            } else if (strLen == "t") {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, ptrdiff_t), false);
            } else {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, unsigned int), false);
            }
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (strLen == "L") {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, long double), false);
            } else {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, double), false);
            }
            break;
        case 'c':
            if (strLen == "l") {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, wint_t), true);
            } else {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, int), true);
            }
            break;
        case 's':
            if (strLen == "l") {
                UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, const wchar_t *), true);
            } else {
                const char *psz = va_arg(ap, const char *);
                // The replacement text obeys width and precision like any value: a null with
                // "%.3s" prints "(nu".
                UPDATE_AppendConversion(strOut, strSpec, (psz != nullptr) ? psz : "(null)", true);
            }
            break;
        case 'p':
            UPDATE_AppendConversion(strOut, strSpec, va_arg(ap, void *), false);
            break;
        // The pointer is still taken from the list, so that the next conversion reads its own
        // argument.
        case 'n':
            (void)va_arg(ap, void *); // messages never write back into their arguments
            break;
        case 'm': {
            // Earlier conversions may have changed errno. %m takes nothing from the list; the 0
            // passed below is a filler that snprintf ignores.
            errno = iSavedErrno;
            UPDATE_AppendConversion(strOut, strSpec, 0, false);
            break;
        }
        default:
            strOut.append(pszStart, static_cast<size_t>(p - pszStart));
            break;
        }
    }
    va_end(ap);
    errno = iSavedErrno;
    return strOut;
}

} // namespace

void UPDATE_LogWrite(int bConsole, const char *pszFile, int iLine, const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    std::string strMsg = UPDATE_VFormat(pszFmt, ap);
    va_end(ap);

    FILE *pLog = g_pLogFile.load();
    if (pLog != nullptr) {
        time_t tNow = time(nullptr);
        struct tm stTm;
        // Zeroed so that no field is read uninitialised if localtime_r fails.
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
        // The message goes in through %s, so a percent sign in it is not interpreted a second
        // time.
        fprintf(pLog, "%s %s[%s %d]%s\n", szDate, szTime, pszFile, iLine, strMsg.c_str());
        // Flushed line by line, since a run may end through _exit, which drops what stdio still
        // buffers.
        fflush(pLog);
    }
    if (bConsole) {
        FILE *pConsole = UPDATE_Console();
        fprintf(pConsole, "%s\n", strMsg.c_str());
        fflush(pConsole);
    }
}

// Goes to the console alone, whether or not a log is open.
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

// Null selects standard output again. The stream stays the caller's: nothing here closes it.
void UPDATE_LogSetConsole(FILE *pConsole) { g_pConsole.store(pConsole); }

int UPDATE_LogOpen(const char *pszPath)
{
    // The old log goes first, so a failed open leaves no log open at all.
    UPDATE_LogClose();
    // Appending and reading, as "a+"; a new log gets 0644 whatever the umask.
    int iFd = open(pszPath, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // O_EXCL makes success here mean a newly created file. The chmod undoes the umask, which at
    // 077 would have left 0600; an existing log keeps its mode.
    if (iFd >= 0) {
        (void)fchmod(iFd, 0644);
    } else if (errno == EEXIST) {
        iFd = open(pszPath, O_RDWR | O_APPEND | O_CLOEXEC);
    }
    if (iFd < 0) {
        return -1;
    }
    // On success the stream owns the descriptor and fclose releases both; on failure it is still
    // ours to close.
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
    // Reading and clearing in one step means that of two closes only one gets the stream, so it is
    // closed once.
    FILE *p = g_pLogFile.exchange(nullptr);
    if (p != nullptr) {
        fclose(p);
    }
}

bool UPDATE_LogIsOpen() { return g_pLogFile.load() != nullptr; }

#include "update/log.h"

#include <time.h>

#include <atomic>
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

std::string UPDATE_VFormat(const char *pszFmt, va_list ap)
{
    char szSmall[512];
    va_list ap2;
    va_copy(ap2, ap);
    int iLen = vsnprintf(szSmall, sizeof(szSmall), pszFmt, ap2);
    va_end(ap2);
    if (iLen < 0) {
        return std::string();
    }
    if (static_cast<size_t>(iLen) < sizeof(szSmall)) {
        return std::string(szSmall, static_cast<size_t>(iLen));
    }
    std::string str(static_cast<size_t>(iLen) + 1, '\0');
    vsnprintf(str.data(), str.size(), pszFmt, ap);
    str.resize(static_cast<size_t>(iLen));
    return str;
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
        fprintf(pLog, "%s %s[%s %d]%s\n", szDate, szTime, pszFile, iLine, strMsg.c_str());
        fflush(pLog);
    }
    if (bConsole) {
        FILE *pConsole = UPDATE_Console();
        fprintf(pConsole, "%s\n", strMsg.c_str());
        fflush(pConsole);
    }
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
    FILE *p = fopen(pszPath, "a+");
    if (p == nullptr) {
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

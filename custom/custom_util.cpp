/*
 * Helpers without shared state that make paths and outside text fit for shell command lines and
 * log lines; a path goes through UPDATE_CustomWord before UPDATE_CustomCmd formats it into a
 * command, and both results need checking.
 */
#include "custom/custom_util.h"

#include "runtime/commands.h"
#include "runtime/log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

int UPDATE_CustomCmd(char *pszBuf, const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    int iLen = vsnprintf(pszBuf, UPDATE_CUSTOM_CMD_LEN, pszFmt, ap);
    va_end(ap);
    // vsnprintf returns the full length without the NUL, so 511 characters fit the 512-byte buffer
    // and 512 do not.
    if (iLen < 0 || static_cast<size_t>(iLen) >= UPDATE_CUSTOM_CMD_LEN) {
        pszBuf[0] = '\0';
        return -1;
    }
    return 0;
}

std::string UPDATE_CustomWord(const char *pszPath)
{
    char szWord[UPDATE_CUSTOM_CMD_LEN];
    if (pszPath == nullptr || FUNC_ShellWord(pszPath, szWord, sizeof(szWord)) != 0) {
        return {};
    }
    return szWord;
}

UPDATE_ENTRY_E UPDATE_CustomEntry(const char *pszPath)
{
    struct stat st;
    if (pszPath == nullptr || lstat(pszPath, &st) != 0) {
        return UPDATE_ENTRY_NONE;
    }
    return S_ISREG(st.st_mode) ? UPDATE_ENTRY_FILE : UPDATE_ENTRY_OTHER;
}

std::string UPDATE_CustomPrintable(const char *pData, size_t uLen, size_t uMax)
{
    // The cut counts raw bytes before escaping: 300 bytes with uMax 255 give the first 255
    // escaped, plus the dots.
    std::string str = UPDATE_LogEscape(pData, uLen < uMax ? uLen : uMax);
    if (uLen > uMax) {
        str += "...";
    }
    return str;
}

std::string UPDATE_CustomPrintable(const std::string &str, size_t uMax)
{
    return UPDATE_CustomPrintable(str.data(), str.size(), uMax);
}

std::string UPDATE_CustomDir(const char *pszDir)
{
    std::string str = (pszDir != nullptr) ? pszDir : "";
    // Stopping at one character keeps the root directory: "//" becomes "/", not an empty string.
    while (str.size() > 1 && str.back() == '/') {
        str.pop_back();
    }
    return str;
}

// Device identity probes: the board type and boot loader revision that the
// board's kernel publishes, and the installed versions of the version file.
#include "version/identity.h"

#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/log.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t ID_RESULT_LEN = 127; // characters kept of a result
constexpr size_t ID_PROBE_LINE = 256;
constexpr size_t ID_VERSION_LINE = 128;
constexpr size_t ID_BUILD_DATE_LEN = 10;
constexpr size_t ID_BUILD_TIME_LEN = 8;

// "Unknown", the rest of the 127 result bytes zero-filled.
void ID_StoreUnknown(char *pszOut)
{
    memset(pszOut, 0, ID_RESULT_LEN);
    memcpy(pszOut, "Unknown", sizeof("Unknown") - 1);
}

void ID_StoreCut(char *pszOut, const char *pszSrc, size_t uSrcLen, size_t uMax)
{
    size_t uLen = (uSrcLen < uMax) ? uSrcLen : uMax;
    memcpy(pszOut, pszSrc, uLen);
    pszOut[uLen] = '\0';
}

// The first line of a kernel file, without its line break.
int ID_ReadFirstLine(PLAT_PATH_E enPath, char *pszOut)
{
    if (pszOut == nullptr) {
        return -1;
    }
    char szLine[ID_PROBE_LINE] = {};
    PLAT_File pFile(fopen(PLAT_Path(enPath), "r"));
    if (!pFile || fgets(szLine, sizeof(szLine), pFile.get()) == nullptr) {
        ID_StoreUnknown(pszOut);
        return -1;
    }
    pFile.reset();
    size_t uLen = strlen(szLine);
    // Only a line break is dropped: a last line without one keeps all of it.
    if (uLen > 0 && szLine[uLen - 1] == '\n') {
        uLen--;
    }
    ID_StoreCut(pszOut, szLine, uLen, ID_RESULT_LEN);
    return 0;
}

// The iIndex-th (0 or 1) blank-delimited token after the key, cut to uMax
// characters; false when the line has no such token.
bool ID_Token(const char *pszValue, int iIndex, char *pszOut, size_t uMax)
{
    const char *p = pszValue;
    for (int i = 0;; i++) {
        p += strspn(p, " \t\r\n\v\f");
        if (*p == '\0') {
            return false;
        }
        size_t uLen = strcspn(p, " \t\r\n\v\f");
        if (i == iIndex) {
            ID_StoreCut(pszOut, p, uLen, uMax);
            return true;
        }
        p += uLen;
    }
}

} // namespace

int UPDATE_GetBoardType(char *pszBoardType) { return ID_ReadFirstLine(PLAT_PATH_BOARD_TYPE, pszBoardType); }

int UPDATE_GetUbootVersion(char *pszUbootVersion) { return ID_ReadFirstLine(PLAT_PATH_UBOOT_REV, pszUbootVersion); }

int UPDATE_GetVersionInfo(char *pszPubVersion, char *pszInnVersion, char *pszBuildDate, char *pszBuildTime)
{
    PLAT_File pFile(fopen(PLAT_Path(PLAT_PATH_VERSION), "r"));
    if (!pFile) {
        UPDATE_LOG("open version file error");
        if (pszPubVersion != nullptr) {
            ID_StoreUnknown(pszPubVersion);
        }
        if (pszInnVersion != nullptr) {
            ID_StoreUnknown(pszInnVersion);
        }
        return -1;
    }
    char szLine[ID_VERSION_LINE];
    while (fgets(szLine, sizeof(szLine), pFile.get()) != nullptr) {
        if (strncmp(szLine, "PUB:", 4) == 0) {
            if (pszPubVersion != nullptr) {
                (void)ID_Token(szLine + 4, 0, pszPubVersion, ID_RESULT_LEN);
            }
        } else if (strncmp(szLine, "INN:", 4) == 0) {
            if (pszInnVersion != nullptr) {
                (void)ID_Token(szLine + 4, 0, pszInnVersion, ID_RESULT_LEN);
            }
        } else if (strncmp(szLine, "BUILD:", 6) == 0) {
            if (pszBuildDate != nullptr && ID_Token(szLine + 6, 0, pszBuildDate, ID_BUILD_DATE_LEN) &&
                pszBuildTime != nullptr) {
                (void)ID_Token(szLine + 6, 1, pszBuildTime, ID_BUILD_TIME_LEN);
            }
        }
    }
    return 0;
}

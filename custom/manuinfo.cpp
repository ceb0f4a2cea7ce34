/*
 * Hands two text files to the device's loadtools command, first rewriting one of them so that
 * lines with per-unit values carry this device's own. That file passes an entry check, is copied
 * to a temporary path and loaded from there, while the configuration file is loaded as it stands.
 * The copy works on bounded units rather than whole lines, so two flags carried from unit to unit
 * tell where a line begins and whether its remainder must go. Device lines come through a
 * callback, which keeps the copying loop independent of the shell pipe.
 */
#include "custom/manuinfo.h"

#include "custom/custom_util.h"
#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/commands.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// The keys whose lines identify one unit, tested in this order.
constexpr const char *g_apszUnitKeys[] = {
    "DEVICE_SERIAL_NUMBER",
    "MAC_ADDRESS",
    "BOARD_SERIAL_NUMBER",
    "ACTIVE_CODE",
};

struct UPDATE_FILE_CLOSER_S {
    void operator()(FILE *pf) const { (void)fclose(pf); }
};
using UPDATE_FILE_PTR = std::unique_ptr<FILE, UPDATE_FILE_CLOSER_S>;

// A stream from popen must end in pclose, which also waits for the child, so it has a pointer type
// separate from that of plain files.
struct UPDATE_PIPE_CLOSER_S {
    void operator()(FILE *pf) const { (void)pclose(pf); }
};
using UPDATE_PIPE_PTR = std::unique_ptr<FILE, UPDATE_PIPE_CLOSER_S>;

// One unit of a line: up to UPDATE_MANU_UNIT_LEN characters, or fewer up to and
// including a line break. Any byte is kept (a NUL too). The unit's length, 0 at
// the end of the stream.
size_t UPDATE_ReadUnit(FILE *pf, char *pcUnit)
{
    size_t uLen = 0;
    while (uLen < UPDATE_MANU_UNIT_LEN) {
        // Kept as int so that EOF stays distinct from a byte of value 0xFF.
        int c = getc(pf);
        if (c == EOF) {
            break;
        }
        pcUnit[uLen++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    // No terminator is added: callers must go by the length.
    return uLen;
}

// The identifying key a line starts with: the text before its first ':' (leading
// ':' skipped). nullptr for any other line.
const char *UPDATE_UnitKey(const char *pcUnit, size_t uLen)
{
    size_t uStart = 0;
    while (uStart < uLen && pcUnit[uStart] == ':') {
        uStart++;
    }
    if (uStart == uLen) {
        return nullptr;
    }
    size_t uEnd = uStart;
    while (uEnd < uLen && pcUnit[uEnd] != ':') {
        uEnd++;
    }
    size_t uKeyLen = uEnd - uStart;
    for (const char *pszKey : g_apszUnitKeys) {
        size_t uLenKey = strlen(pszKey);
        // A prefix is enough: "::MAC_ADDRESS_2:x" gives the 13 characters "MAC_ADDRESS_2", which
        // match MAC_ADDRESS. A line without a second ':' is compared up to the end of the unit,
        // line break included.
        if (uKeyLen >= uLenKey && memcmp(pcUnit + uStart, pszKey, uLenKey) == 0) {
            return pszKey;
        }
    }
    return nullptr;
}

} // namespace

bool UPDATE_QueryNvram(const char *pszKey, char *pszLine, size_t uSize, void *)
{
    // The buffer needs room for a full unit plus the terminator, so 512 bytes is the smallest size
    // accepted.
    if (pszKey == nullptr || pszLine == nullptr || uSize <= UPDATE_MANU_UNIT_LEN) {
        return false;
    }
    char szCmd[UPDATE_CUSTOM_CMD_LEN];
    std::string strNvram = UPDATE_CustomWord(PLAT_Path(PLAT_PATH_NVRAM));
    if (strNvram.empty() || UPDATE_CustomCmd(szCmd, "cat %s | grep %s", strNvram.c_str(), pszKey) != 0) {
        return false;
    }
    UPDATE_PIPE_PTR pPipe(popen(szCmd, "re"));
    if (!pPipe) {
        return false;
    }
    size_t uLen = UPDATE_ReadUnit(pPipe.get(), pszLine);
    // The pipeline's exit status is not consulted; no output at all is what counts as no line.
    if (uLen == 0) {
        return false;
    }
    // The replacement stands for a whole line: it keeps a line break even when
    // the device's line is longer than one unit.
    if (pszLine[uLen - 1] != '\n') {
        // A full unit of 511 characters gives up its last one for the line break, keeping the
        // length at 511 and the terminator at index 511. A shorter unit, cut off by the end of the
        // output, just grows by one.
        if (uLen == UPDATE_MANU_UNIT_LEN) {
            uLen--;
        }
        pszLine[uLen++] = '\n';
    }
    pszLine[uLen] = '\0';
    return true;
}

int UPDATE_AdaptManuStream(FILE *pIn, FILE *pOut, UPDATE_NVRAM_QUERY_FN pfnQuery, void *pCtx)
{
    char acUnit[UPDATE_MANU_UNIT_LEN + 1];
    char szLine[UPDATE_MANU_UNIT_LEN + 1];
    bool bLineStart = true; // the next unit begins a line
    bool bSkipRest = false; // the rest of a replaced line is dropped with it
    for (;;) {
        size_t uLen = UPDATE_ReadUnit(pIn, acUnit);
        if (uLen == 0) {
            break;
        }
        bool bEndsLine = acUnit[uLen - 1] == '\n';
        const char *pcOut = acUnit;
        size_t uOut = uLen;
        if (bLineStart) {
            bSkipRest = false;
            const char *pszKey = UPDATE_UnitKey(acUnit, uLen);
            // When the query fails, the file's own line is kept, and its later units are copied
            // too because bSkipRest stays false.
            if (pszKey != nullptr && pfnQuery != nullptr && pfnQuery(pszKey, szLine, sizeof(szLine), pCtx)) {
                pcOut = szLine;
                uOut = strnlen(szLine, UPDATE_MANU_UNIT_LEN);
                // For a 600-character line, the first unit of 511 is replaced and sets this flag;
                // the second, of 89, ends the line and is dropped. The replacement brings its own
                // line break.
                bSkipRest = !bEndsLine;
            }
        } else if (bSkipRest) {
            uOut = 0;
        }
        if (uOut > 0 && fwrite(pcOut, 1, uOut, pOut) != uOut) {
            return -2;
        }
        bLineStart = bEndsLine;
    }
    // getc returns EOF for an error as well as for the end, so only this check tells a truncated
    // copy from a complete one.
    if (ferror(pIn)) {
        return -1;
    }
    return 0;
}

int UPDATE_AdaptManuInfo(const char *pszSrc, const char *pszDst)
{
    if (pszSrc == nullptr || pszDst == nullptr) {
        return -1;
    }
    // Never read through a link: the file comes from an archive.
    int iFd = open(pszSrc, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    UPDATE_FILE_PTR pIn;
    // The type is checked on the open descriptor, so it applies to the very file that is read.
    if (iFd >= 0 && fstat(iFd, &st) == 0 && S_ISREG(st.st_mode)) {
        pIn.reset(fdopen(iFd, "r"));
        if (pIn) {
            // The stream now owns the descriptor; without this the close below would pull it from
            // under pIn.
            iFd = -1;
        }
    }
    if (iFd >= 0) {
        close(iFd);
    }
    if (!pIn) {
        UPDATE_LOG("Read MaunInfoFile: %s failed", pszSrc);
        return -1;
    }

    char szCmd[UPDATE_CUSTOM_CMD_LEN];
    // Removal comes after the source is open, so an unreadable source leaves an earlier
    // destination in place. The result of rm is ignored, as the open that follows decides.
    std::string strDst = UPDATE_CustomWord(pszDst);
    if (!strDst.empty() && UPDATE_CustomCmd(szCmd, "rm -rf %s", strDst.c_str()) == 0) {
        (void)FUNC_System(szCmd);
    }
    // Read by the device tool only: not writable by others.
    UPDATE_FILE_PTR pOut(PLAT_FopenWorkFile(pszDst, "w", 0644));
    if (!pOut) {
        UPDATE_LOG("Write MaunInfoFile: %s failed", pszDst);
        return -1;
    }
    int iRet = UPDATE_AdaptManuStream(pIn.get(), pOut.get(), UPDATE_QueryNvram, nullptr);
    if (iRet == -1) {
        UPDATE_LOG("Read MaunInfoFile: %s failed", pszSrc);
        return -1;
    }
    // Buffered data may reach the file only at fclose, so its result is part of the write's
    // success. release() prevents a second close by the pointer, which still closes the stream
    // when iRet is already nonzero.
    if (iRet != 0 || fclose(pOut.release()) != 0) {
        UPDATE_LOG("Write MaunInfoFile: %s failed", pszDst);
        return -1;
    }
    return 0;
}

int UPDATE_LoadManuInfo(const char *pszPath)
{
    UPDATE_LOG_FILE("UPDATE_LoadManuInfo file : %s.", pszPath != nullptr ? pszPath : "");
    UPDATE_ENTRY_E enEntry = UPDATE_CustomEntry(pszPath);
    if (enEntry == UPDATE_ENTRY_NONE) {
        return 0;
    }
    if (enEntry != UPDATE_ENTRY_FILE) {
        UPDATE_LOG("%s is not a regular file, not loaded.", pszPath);
        return -1;
    }
    const char *pszTmp = PLAT_Path(PLAT_PATH_MANUINFO_TMP);
    int iRet = UPDATE_AdaptManuInfo(pszPath, pszTmp);
    if (iRet != 0) {
        UPDATE_LOG_FILE("UPDATE_AdaptManuInfo file failed: %s.", pszPath);
        return iRet;
    }
    char szCmd[UPDATE_CUSTOM_CMD_LEN];
    std::string strTmp = UPDATE_CustomWord(pszTmp);
    if (strTmp.empty() || UPDATE_CustomCmd(szCmd, "loadtools %s ManuInfo", strTmp.c_str()) != 0) {
        UPDATE_LOG("loadtools line too long for %s.", pszTmp);
        return -1;
    }
    UPDATE_LOG_FILE("%s", szCmd);
    return FUNC_System(szCmd);
}

int UPDATE_LoadCfgInfo(const char *pszPath)
{
    char szCmd[UPDATE_CUSTOM_CMD_LEN];
    std::string strPath = UPDATE_CustomWord(pszPath);
    // Only noted here and reported after the entry checks, so an absent file still returns 0 when
    // its path does not fit. szCmd may be used only when this is true.
    bool bFits = !strPath.empty() && UPDATE_CustomCmd(szCmd, "loadtools %s CfgInfo", strPath.c_str()) == 0;
    UPDATE_ENTRY_E enEntry = UPDATE_CustomEntry(pszPath);
    if (enEntry == UPDATE_ENTRY_NONE) {
        return 0;
    }
    if (enEntry != UPDATE_ENTRY_FILE) {
        UPDATE_LOG("%s is not a regular file, not loaded.", pszPath);
        return -1;
    }
    if (!bFits) {
        UPDATE_LOG("loadtools line too long for %s.", pszPath);
        return -1;
    }
    UPDATE_LOG_FILE("%s", szCmd);
    return FUNC_System(szCmd);
}

#include "custom/language.h"

#include "custom/custom_util.h"
#include "custom/manuinfo.h"
#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/commands.h"
#include "runtime/log.h"

#include <mxml.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Lines of the configuration information file fit this buffer.
constexpr size_t UPDATE_CFG_LINE_LEN = 64;
// The largest capability file read. A real one is a few kilobytes; at this
// size even a file made to be slow (one element with thousands of attributes)
// is parsed in well under a second on the workstation.
constexpr uint64_t UPDATE_DEVCAP_MAX = 128u << 10;

struct UPDATE_XML_DELETER_S {
    void operator()(mxml_node_t *p) const { mxmlDelete(p); }
};
using UPDATE_XML_PTR = std::unique_ptr<mxml_node_t, UPDATE_XML_DELETER_S>;

struct UPDATE_FILE_CLOSER_S {
    void operator()(FILE *pf) const { (void)fclose(pf); }
};
using UPDATE_FILE_PTR = std::unique_ptr<FILE, UPDATE_FILE_CLOSER_S>;


// An unsigned decimal number: digits only. ulLow8 gets the number's low 8 bits
// whatever its size; bFits32 tells whether it fits 32 bits (then ulValue holds it).
struct UPDATE_DECIMAL_S {
    uint32_t ulValue = 0;
    uint32_t ulLow8 = 0;
    bool bFits32 = true;
};

bool UPDATE_ParseDecimal(const char *psz, UPDATE_DECIMAL_S &st)
{
    if (psz == nullptr || *psz == '\0') {
        return false;
    }
    st = {};
    uint64_t ullValue = 0;
    for (const char *p = psz; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        auto ulDigit = static_cast<uint32_t>(*p - '0');
        st.ulLow8 = (st.ulLow8 * 10 + ulDigit) & 0xFFu;
        if (st.bFits32) {
            ullValue = ullValue * 10 + ulDigit;
            if (ullValue > UINT32_MAX) {
                st.bFits32 = false;
            }
        }
    }
    if (st.bFits32) {
        st.ulValue = static_cast<uint32_t>(ullValue);
    }
    return true;
}

std::string UPDATE_LogText(const char *psz)
{
    return UPDATE_CustomPrintable(psz, strlen(psz));
}

// The library's own complaints about a malformed file go to the log file; the
// console gets this module's messages.
void UPDATE_XmlError(const char *pszMsg) { UPDATE_LOG_FILE("mxml: %s", UPDATE_LogText(pszMsg != nullptr ? pszMsg : "").c_str()); }

// What a load without a node of our own would have refused: text outside any
// element, or a second root element.
bool UPDATE_IsDocument(mxml_node_t *pTop)
{
    int iRoots = 0;
    for (mxml_node_t *p = mxmlGetFirstChild(pTop); p != nullptr; p = mxmlGetNextSibling(p)) {
        if (mxmlGetType(p) == MXML_ELEMENT) {
            const char *pszName = mxmlGetElement(p);
            if (pszName != nullptr && pszName[0] != '?' && pszName[0] != '!') {
                iRoots++;
            }
        } else if (mxmlGetType(p) == MXML_TEXT) {
            const char *pszText = mxmlGetText(p, nullptr);
            if (pszText != nullptr && pszText[0] != '\0') {
                return false;
            }
        } else {
            return false;
        }
    }
    return iRoots <= 1;
}

} // namespace

const char *UPDATE_LanguageCode(uint32_t ulNumber)
{
    for (const UPDATE_LANGUAGE_S &st : UPDATE_LANGUAGE_TBL) {
        if (st.ulIndex == ulNumber && st.szCode[0] != '\0') {
            return st.szCode;
        }
    }
    return nullptr;
}

int UPDATE_ParseXmlLanguage(FILE *pf, uint32_t *pulSupport, uint8_t *pucCurrent)
{
    if (pf == nullptr || pulSupport == nullptr || pucCurrent == nullptr) {
        return -1;
    }
    mxmlSetErrorCallback(UPDATE_XmlError);
    // Loaded below a node of our own: the library keeps a half-built element
    // of a malformed file in that tree, where it is freed with the rest.
    UPDATE_XML_PTR pTree(mxmlNewElement(MXML_NO_PARENT, "devcap"));
    if (!pTree || mxmlLoadFile(pTree.get(), pf, MXML_NO_CALLBACK) == nullptr || !UPDATE_IsDocument(pTree.get())) {
        UPDATE_LOG("XmlNode is NULL.");
        return -1;
    }

    uint32_t ulSupport = 0;
    mxml_node_t *pCustom = mxmlFindElement(pTree.get(), pTree.get(), "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    if (pCustom == nullptr) {
        UPDATE_LOG("A custom node is NULL.");
    } else {
        const char *pszMask = mxmlElementGetAttr(pCustom, "SupportLanguage");
        if (pszMask != nullptr) {
            UPDATE_DECIMAL_S st;
            if (UPDATE_ParseDecimal(pszMask, st) && st.bFits32) {
                ulSupport = st.ulValue;
            } else {
                UPDATE_LOG("Failed to change support language(%s).", UPDATE_LogText(pszMask).c_str());
            }
        }
    }

    uint8_t ucCurrent = UPDATE_LANGUAGE_NONE;
    mxml_node_t *pCur = mxmlFindElement(pTree.get(), pTree.get(), "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (pCur == nullptr) {
        UPDATE_LOG("Current language node is NULL.");
    } else {
        const char *pszText = mxmlGetText(pCur, nullptr);
        if (pszText != nullptr) {
            UPDATE_DECIMAL_S st;
            if (UPDATE_ParseDecimal(pszText, st)) {
                ucCurrent = static_cast<uint8_t>(st.ulLow8);
            } else {
                UPDATE_LOG("Failed to change current language(%s).", UPDATE_LogText(pszText).c_str());
            }
        }
    }

    if (ulSupport == 0 && ucCurrent == UPDATE_LANGUAGE_NONE) {
        UPDATE_LOG("Default and support language are inexistence.");
        return -1;
    }
    bool bSupported = ucCurrent < 32 && ((ulSupport >> ucCurrent) & 1u) != 0;
    if (ulSupport == 0 || ucCurrent == UPDATE_LANGUAGE_NONE || bSupported) {
        *pulSupport = ulSupport;
        *pucCurrent = ucCurrent;
        return 0;
    }
    UPDATE_LOG("Default language(%u) is not in support language(%u).", static_cast<unsigned>(ucCurrent),
               static_cast<unsigned>(ulSupport));
    return -1;
}

int UPDATE_GetXmlLanguage(uint32_t *pulSupport, uint8_t *pucCurrent)
{
    const char *pszPath = PLAT_Path(PLAT_PATH_DEVCAP);
    struct stat st;
    if (stat(pszPath, &st) != 0) {
        UPDATE_LOG("%s inexistence", pszPath);
        return -1;
    }
    // A plain file only (a FIFO there is never waited on), and not beyond the
    // limit: the parser's time grows with the square of an element's
    // attributes, so a large file is refused before it is parsed.
    PLAT_OsFd fd(open(pszPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        UPDATE_LOG("Failed to open file(%s)", pszPath);
        return -1;
    }
    if (static_cast<uint64_t>(st.st_size) > UPDATE_DEVCAP_MAX) {
        UPDATE_LOG("%s is larger than %u bytes, not read.", pszPath, static_cast<unsigned>(UPDATE_DEVCAP_MAX));
        return -1;
    }
    UPDATE_FILE_PTR pf(fdopen(fd.Get(), "r"));
    if (!pf) {
        UPDATE_LOG("Failed to open file(%s)", pszPath);
        return -1;
    }
    (void)fd.Release();
    return UPDATE_ParseXmlLanguage(pf.get(), pulSupport, pucCurrent);
}

size_t UPDATE_FormatCfgInfo(uint32_t ulSupport, uint8_t ucCurrent, char *pszBuf, size_t uSize)
{
    if (pszBuf == nullptr || uSize == 0) {
        return 0;
    }
    std::string strText = "@@\r\nE_CONFIG_VER:1.00\r\n";
    char szLine[UPDATE_CFG_LINE_LEN];
    const char *pszCode = (ucCurrent != UPDATE_LANGUAGE_NONE && ucCurrent <= 31) ? UPDATE_LanguageCode(ucCurrent) : nullptr;
    if (pszCode != nullptr) {
        snprintf(szLine, sizeof(szLine), "DEFAULT_LANGUAGE:%s\r\n", pszCode);
        strText += szLine;
    }
    if (ulSupport != 0) {
        snprintf(szLine, sizeof(szLine), "SUPPORT_LANGUAGE:%x\r\n", static_cast<unsigned>(ulSupport));
        strText += szLine;
    }
    strText += "$$\r\n";
    if (strText.size() >= uSize) {
        pszBuf[0] = '\0';
        return 0;
    }
    memcpy(pszBuf, strText.c_str(), strText.size() + 1);
    return strText.size();
}

void UPDATE_LoadLanguage()
{
    uint32_t ulSupport = 0;
    uint8_t ucCurrent = UPDATE_LANGUAGE_NONE;
    if (UPDATE_GetXmlLanguage(&ulSupport, &ucCurrent) != 0) {
        return;
    }
    UPDATE_LOG("Get xml language default:%u, support:%d.", static_cast<unsigned>(ucCurrent),
               static_cast<int>(ulSupport));

    const char *pszPath = PLAT_Path(PLAT_PATH_CFGINFO);
    char szText[5 * UPDATE_CFG_LINE_LEN];
    size_t uLen = UPDATE_FormatCfgInfo(ulSupport, ucCurrent, szText, sizeof(szText));
    UPDATE_FILE_PTR pf(PLAT_FopenWorkFile(pszPath, "w", 0644));
    if (!pf) {
        UPDATE_LOG("Failed to open %s.", pszPath);
        return;
    }
    bool bWritten = uLen > 0 && fwrite(szText, 1, uLen, pf.get()) == uLen;
    if (fclose(pf.release()) != 0) {
        bWritten = false;
    }
    // A half-written file is never loaded.
    if (!bWritten) {
        UPDATE_LOG("Failed to write %s.", pszPath);
    } else {
        int iRet = UPDATE_LoadCfgInfo(pszPath);
        if (iRet != 0) {
            UPDATE_LOG("Failed to load %s, %ld.", pszPath, static_cast<long>(iRet));
        }
    }
    char szCmd[UPDATE_CUSTOM_CMD_LEN];
    std::string strPath = UPDATE_CustomWord(pszPath);
    if (!strPath.empty() && UPDATE_CustomCmd(szCmd, "rm -f %s", strPath.c_str()) == 0) {
        (void)FUNC_System(szCmd);
    }
}

// The capability file reader on arbitrary documents, and the configuration
// text made from whatever it accepts.
#include "custom/language.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uSize)
{
    if (uSize == 0) {
        return 0;
    }
    FILE *pf = fmemopen(const_cast<uint8_t *>(pucData), uSize, "r");
    if (pf == nullptr) {
        return 0;
    }
    uint32_t ulSupport = 0xA5A5A5A5u;
    uint8_t ucCurrent = 0x5A;
    int iRet = UPDATE_ParseXmlLanguage(pf, &ulSupport, &ucCurrent);
    fclose(pf);
    if (iRet != 0) {
        // Neither output is touched on a refusal.
        if (iRet != -1 || ulSupport != 0xA5A5A5A5u || ucCurrent != 0x5A) {
            __builtin_trap();
        }
        return 0;
    }
    // Accepted: never both absent, and a named language is a supported one.
    if (ulSupport == 0 && ucCurrent == UPDATE_LANGUAGE_NONE) {
        __builtin_trap();
    }
    if (ulSupport != 0 && ucCurrent != UPDATE_LANGUAGE_NONE && (ucCurrent > 31 || ((ulSupport >> ucCurrent) & 1u) == 0)) {
        __builtin_trap();
    }
    char szText[320];
    size_t uLen = UPDATE_FormatCfgInfo(ulSupport, ucCurrent, szText, sizeof(szText));
    if (uLen == 0 || strncmp(szText, "@@\r\nE_CONFIG_VER:1.00\r\n", 23) != 0 || strcmp(szText + uLen - 4, "$$\r\n") != 0) {
        __builtin_trap();
    }
    // CR LF lines of at most 63 characters.
    size_t uLineStart = 0;
    for (size_t i = 0; i < uLen; i++) {
        if (szText[i] == '\n') {
            if (i == 0 || szText[i - 1] != '\r' || i - uLineStart > 63 + 1) {
                __builtin_trap();
            }
            uLineStart = i + 1;
        }
    }
    return 0;
}

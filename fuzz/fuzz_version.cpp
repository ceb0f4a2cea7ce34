// Version decomposition and ordering on arbitrary strings, and the crcSum text.
#include "version/head_fields.h"
#include "version/ver_cmp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uSize)
{
    // Two strings: up to the first NUL, and the rest.
    std::string strAll(reinterpret_cast<const char *>(pucData), uSize);
    size_t uNul = strAll.find('\0');
    std::string strImg = strAll.substr(0, uNul);
    std::string strBoard = uNul == std::string::npos ? std::string() : strAll.substr(uNul + 1);
    strBoard = strBoard.substr(0, strBoard.find('\0'));

    for (const std::string *ps : {&strImg, &strBoard}) {
        char szValue[VER_VALUE_LEN];
        char szType[VER_TYPE_LEN];
        int iC = 0;
        int iValid = VER_ParseVersion(ps->c_str(), szValue, szType, &iC);
        if ((iValid != 0 && iValid != 1) || (iC != 0 && iC != 1) || szValue[9] != '\0' || szType[5] != '\0') {
            __builtin_trap();
        }
    }
    int iCmp = VER_CompareVersion(strImg.c_str(), strBoard.c_str());
    if (iCmp < -1 || iCmp > 1) {
        __builtin_trap();
    }
    // A version compares equal to itself unless it is invalid or ends in T.
    if (VER_CompareVersion(strImg.c_str(), strImg.c_str()) == -1) {
        __builtin_trap();
    }
    (void)UPDATE_ParseCrcSum(strImg.substr(0, 16).c_str());
    return 0;
}

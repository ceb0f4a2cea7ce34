// Fixed-field helpers of the update applet: a value that does not fit is cut to
// the field's size less one, and the field always stays NUL-terminated.
#pragma once

#include <cstddef>
#include <cstring>

// Copies pszSrc into a field of uSize bytes.
inline void UPDATE_CopyCut(char *pszDst, size_t uSize, const char *pszSrc)
{
    if (pszDst == nullptr || uSize == 0) {
        return;
    }
    size_t uLen = (pszSrc == nullptr) ? 0 : strnlen(pszSrc, uSize - 1);
    if (uLen > 0) {
        memcpy(pszDst, pszSrc, uLen);
    }
    pszDst[uLen] = '\0';
}

// Appends pszSrc to the NUL-terminated string in a field of uSize bytes.
inline void UPDATE_AppendCut(char *pszDst, size_t uSize, const char *pszSrc)
{
    if (pszDst == nullptr || uSize == 0) {
        return;
    }
    size_t uHave = strnlen(pszDst, uSize - 1);
    UPDATE_CopyCut(pszDst + uHave, uSize - uHave, pszSrc);
}

// Public version codes: decomposition and ordering.
#pragma once

#define VER_VALUE_LEN 10 // 9 characters and the NUL
#define VER_TYPE_LEN 6   // 5 characters and the NUL

// Decomposes pszVersion into szValue ("000000000" preset) and szType ("00000"
// preset); sets *piC to 1 when a C segment follows the version number or the P
// segment (never clears it). 1 when the string is valid, 0 otherwise.
[[nodiscard]] int VER_ParseVersion(const char *pszVersion, char szValue[VER_VALUE_LEN], char szType[VER_TYPE_LEN],
                                   int *piC);

// 1 the image is newer (or either ends in 'T'), 0 the same or either invalid,
// -1 older, other product type, or a string missing.
[[nodiscard]] int VER_CompareVersion(const char *pszImgVersion, const char *pszBoardVersion);

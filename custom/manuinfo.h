// Manufacturing and configuration information: loaded into the device by its
// `loadtools` tool. The manufacturing file is first adapted to the unit: the
// lines that identify this one unit are taken from /proc/nvram instead.
#pragma once

#include <cstddef>
#include <cstdio>

// Lines of the manufacturing file are read in units of at most this many
// characters (a longer line is several units).
inline constexpr size_t UPDATE_MANU_UNIT_LEN = 511;

// 0 when the file is absent or was loaded; else the adaptation's or loadtools'
// status (-1 for a file that is there but is not a regular file).
int UPDATE_LoadManuInfo(const char *pszPath);

// Copies pszSrc to pszDst, replacing the unit-identifying lines by the device's
// own. 0 or -1.
int UPDATE_AdaptManuInfo(const char *pszSrc, const char *pszDst);

// 0 when the file is absent; else the status of loadtools (-1 for a file that
// is there but is not a regular file, or a line that does not fit).
int UPDATE_LoadCfgInfo(const char *pszPath);

// The device's line for one key (pszKey: one of the four identifying keys):
// true with the line (at most UPDATE_MANU_UNIT_LEN characters, ending in a line
// break) in pszLine, false when the device has none.
using UPDATE_NVRAM_QUERY_FN = bool (*)(const char *pszKey, char *pszLine, size_t uSize, void *pCtx);

// The adaptation itself, from one stream to another, with the device's lines
// from pfnQuery. 0, -1 when reading pIn failed, -2 when writing pOut failed.
[[nodiscard]] int UPDATE_AdaptManuStream(FILE *pIn, FILE *pOut, UPDATE_NVRAM_QUERY_FN pfnQuery, void *pCtx);

// The device's own query: the first line of "cat /proc/nvram | grep KEY".
bool UPDATE_QueryNvram(const char *pszKey, char *pszLine, size_t uSize, void *pCtx);

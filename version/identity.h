// Device identity probes: board type, boot loader revision, the version file.
#pragma once

// Each fills the caller's buffer (128 bytes or more; at most 127 characters kept)
// and falls back to "Unknown". 0 or -1.
int UPDATE_GetBoardType(char *pszBoardType);
int UPDATE_GetUbootVersion(char *pszUbootVersion);
// Public and inner version (128+ bytes), build date (11 bytes), build time (9 bytes).
int UPDATE_GetVersionInfo(char *pszPubVersion, char *pszInnVersion, char *pszBuildDate, char *pszBuildTime);

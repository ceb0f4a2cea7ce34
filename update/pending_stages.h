// Stages of the update that other modules provide: the fetch front end and the
// direct install. update/pending_stages.cpp holds
// stand-ins that fail with a clear message until the modules land; each then
// replaces its stand-in.
#pragma once

#include "package/package.h"
#include "update/request.h"

#include <cstddef>
#include <cstdint>

// Fetches the package and lets its own update tool handle a command line that
// holds words this tool does not understand. Its status is the run's status.
int RelocateUpdate(UPDATE_PARAM_S *pstParam, const char *pszFileWords);

// The direct single-image install of -debug, in the main thread. 0 on success.
int UPDATE_LoadImage(UPDATE_PARAM_S *pstParam);

// The package's names: on the server (pszRemoteFile) and on the device
// (pszLocalFile), 512 bytes each.
void UPDATE_ComposePkgPath(const UPDATE_PARAM_S *pstParam, char *pszRemoteFile, char *pszLocalFile);
// Fetches the package and reads its head (256 bytes) and compatibility list
// (1792 bytes) into zeroed buffers. 0, -1 or the fetch's code.
int UPDATE_GetPkgVersion(uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                         const char *pszRemoteFile, const char *pszUrl, char *pszHead, char *pszCompatList);
// Unpacks the package's update tool to /tmp/busybox. 0 or -1.
int UPDATE_UnpackUpdateTool(const UPDATE_PKG_FILE_S *pstFile, const char *pszBinFile);
// The directory part of a package path (up to its first "Program.bin"). 0 or -1.
int UPDATE_GetPkgDir(const char *pszBinFile, char *pszDir, size_t uSize);

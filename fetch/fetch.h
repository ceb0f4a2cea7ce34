// The fetch front end: brings the package onto the device by the request's
// transfer type (the device's tftp and ftpget applets, the cloud download, or
// nothing for a package already on the device), reads its head and
// compatibility list, and hands a command line with words this tool does not
// know to the update tool that the package carries.
#pragma once

#include "package/package.h"
#include "request/request.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define UPDATE_PKG_NAME "Program.bin"
#define UPDATE_LOAD_RETRY 3
#define UPDATE_TFTP_BLKSIZE 8192
// The remote name, the local path and the fetch command, each in this many bytes.
#define UPDATE_PKG_PATH_LEN 512

// A TFTP or FTP fetch: the applet with each value an argument of its own (run
// without a shell), and the command as the update log shows it (password masked).
struct UPDATE_LOAD_CMD_S {
    char szCmd[UPDATE_PKG_PATH_LEN];
    std::vector<std::string> vArgv;
};

// The package's name as the transfer asks for it (pszRemoteFile) and where it
// lies on the device (pszLocalFile), 512 bytes each.
void UPDATE_ComposePkgPath(const UPDATE_PARAM_S *pstParam, char *pszRemoteFile, char *pszLocalFile);

// Prepares the TFTP or FTP fetch in *pstCmd; for the cloud runs the download at
// once. 0, or the download's failure code (-1 when the command cannot be made).
[[nodiscard]] int UPDATE_MakeLoadCmd(uint16_t usTransType, const char *pszRemote, const char *pszUser,
                                     const char *pszPassword, const char *pszRemoteFile, const char *pszUrl,
                                     UPDATE_LOAD_CMD_S *pstCmd);

// Fetches the package: 0 when it is in place, -1 after three failed TFTP or FTP
// attempts, or the cloud download's code.
[[nodiscard]] int UPDATE_GetRemoteFile(uint16_t usTransType, const char *pszRemote, const char *pszUser,
                                       const char *pszPassword, const char *pszRemoteFile, const char *pszUrl);

// Fetches the package and reads its head (256 bytes) and compatibility list
// (1792 bytes) into zeroed buffers. 0, -1 or the fetch's code.
[[nodiscard]] int UPDATE_GetPkgVersion(uint16_t usTransType, const char *pszRemote, const char *pszUser,
                                       const char *pszPassword, const char *pszRemoteFile, const char *pszUrl,
                                       char *pszHead, char *pszCompatList);

// Fetches the package, unpacks its update tool and relaunches that with the same
// request and pszFileWords. 0 when the relaunched tool succeeded.
int RelocateUpdate(UPDATE_PARAM_S *pstParam, const char *pszFileWords);

// Unpacks the sub-image *pstFile of the package to /tmp/busybox. 0 or -1.
[[nodiscard]] int UPDATE_UnpackUpdateTool(const UPDATE_PKG_FILE_S *pstFile, const char *pszBinFile);

// The directory part of a package path (up to its first "Program.bin"; "." when
// that is at the start) into pszDir of uSize bytes. 0 or -1.
[[nodiscard]] int UPDATE_GetPkgDir(const char *pszBinFile, char *pszDir, size_t uSize);

// 1 while this process fetches the package (TFTP, FTP or the cloud download)
// and the package file has grown since the previous call; else 0. A transfer
// that publishes no progress is still alive while its bytes arrive. Meant for
// one caller, the watch loop.
[[nodiscard]] int UPDATE_FetchReceiving();

// The cloud download: the package from an HTTP(S) URL into /tmp/Program.bin
// with libcurl's easy interface, resumed from the byte offset reached whenever
// a pass stalls (below 1 byte/s for 30 s) and still made progress. Every
// progress report of libcurl becomes a line of the download status file.
#pragma once

#include "fetch/status.h"

#include <cstddef>
#include <cstdio>

// A body of this many bytes or fewer is no package.
#define UPDATE_DOWNLOAD_MIN_SIZE 10240

// Fetches the package from pszUrl unless /tmp/Program.bin is already there (then
// 0 at once, nothing sent). 0, 2 (too small), 4 (failed), -1 (no set-up).
[[nodiscard]] int UPDATE_CloudDownload(const char *pszUrl);

// The download that pstDownload describes (szDownloadUrl into szSaveFile): the
// final Stat (0 or 2), 4 on a failed transfer, -1 when it cannot be set up.
[[nodiscard]] int UPDATE_HttpDownload(UPDATE_DOWNLOAD_S *pstDownload);

// libcurl's write callback: writes the block to pFile (unbuffered, flushed) and
// pauses 1 ms. The items written; a shortfall ends the transfer.
size_t UPDATE_HttpWrite(void *pBuf, size_t uSize, size_t uCount, void *pFile);

// libcurl's progress callback: stores the figures into the download context and
// writes the status line. Always 0 (never aborts the transfer).
int UPDATE_HttpProgress(void *pUser, double dDlTotal, double dDlNow, double dUlTotal, double dUlNow);

// Fail-fast I/O of the two flash applets: every failure prints one "update: "
// line on stderr and ends the process with status 1.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#define FLASHCP_BUF_SIZE 8192

enum FLASHCP_MODE_E {
    FLASHCP_MODE_ERASE = 0,
    FLASHCP_MODE_WRITE = 1,
    FLASHCP_MODE_VERIFY = 2,
};

[[nodiscard]] void *FLASH_MallocOrDie(size_t uSize);
[[nodiscard]] int FLASH_OpenOrDie(const char *pszPath, int iFlags);
void FLASH_SeekOrDie(int iFd, off_t lOffset, int iWhence);
void FLASH_ReadOrDie(int iFd, void *pBuf, size_t uLen);
// Ends the process with the ioctl message when an MTD request (flash/mtd.h)
// answered iRet below 0; ulRequest is the request number the message names.
void FLASH_IoctlOrDie(int iRet, unsigned long ulRequest);

// Writes all uLen bytes, repeating short and interrupted writes. The bytes
// written, or the failing write's result when nothing could be written
// (unlike PLAT_WriteAll, which keeps no count: flashcp's write error reports
// what the write returned).
[[nodiscard]] ssize_t FLASH_FullWrite(int iFd, const void *pBuf, size_t uLen);

// "\r<label>: count/total (pct%) " on stdout, then every stream flushed.
void FLASHCP_Progress(int iMode, unsigned long ulCount, unsigned long ulTotal);

// Prints "update: " + the message on stderr and exits with status 1.
[[noreturn]] void FLASH_Die(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

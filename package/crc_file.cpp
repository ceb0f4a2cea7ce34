// The CRC of a file range without copying it: a read of a page-cached file costs
// about as much as the CRC itself, so summing the cached pages where they lie is
// what lets the check keep up with the disk. One bounded window is mapped at a
// time and unmapped before the next, so a package larger than the free memory
// is no problem. The package is a work file that nothing else writes while it is
// checked; a file cut short under a mapping would fault.
#include "package/crc32.h"
#include "package/package.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

namespace {

static_assert(UPDATE_CRC_WINDOW % (64u << 10) == 0, "a window is a whole number of pages of any size in use");

// [*pllPos, llEnd) through one read buffer (llEnd < 0: to the end of the file).
int UPDATE_ScanReadRange(int iFd, off_t *pllPos, off_t llEnd, UPDATE_SCAN_FN pfnScan, void *pCtx)
{
    std::unique_ptr<uint8_t[]> pucBuf(new (std::nothrow) uint8_t[UPDATE_PKG_BUF_LEN]);
    if (!pucBuf) {
        return UPDATE_CRC_ERR_NOMEM;
    }
    while (llEnd < 0 || *pllPos < llEnd) {
        size_t uWant = UPDATE_PKG_BUF_LEN;
        if (llEnd >= 0 && llEnd - *pllPos < static_cast<off_t>(uWant)) {
            uWant = static_cast<size_t>(llEnd - *pllPos);
        }
        ssize_t r = pread(iFd, pucBuf.get(), uWant, *pllPos);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return UPDATE_CRC_ERR_READ;
        }
        if (r == 0) {
            break; // the end of the file
        }
        pfnScan(pCtx, pucBuf.get(), static_cast<size_t>(r));
        *pllPos += r;
    }
    return 0;
}

// Maps [*pllPos, llEnd) window by window. Stops early, leaving *pllPos where
// the rest begins, when a window cannot be mapped.
void UPDATE_ScanMapRange(int iFd, off_t *pllPos, off_t llEnd, UPDATE_SCAN_FN pfnScan, void *pCtx)
{
    long lPage = sysconf(_SC_PAGESIZE);
    if (lPage <= 0 || UPDATE_CRC_WINDOW % static_cast<unsigned long>(lPage) != 0) {
        return;
    }
    const off_t llPageMask = static_cast<off_t>(lPage) - 1;
    while (*pllPos < llEnd) {
        off_t llBase = *pllPos & ~llPageMask;
        // A 32-bit process maps only below 4 GiB: user-mode emulators of 32-bit
        // ARM cut larger mapping offsets to 32 bits and would map the wrong
        // bytes. (Packages stay below 2 GiB; the rest of a larger file is read.)
        if (static_cast<uint64_t>(llBase) > UINTPTR_MAX) {
            return;
        }
        off_t llSpan = llEnd - llBase < static_cast<off_t>(UPDATE_CRC_WINDOW) ? llEnd - llBase
                                                                               : static_cast<off_t>(UPDATE_CRC_WINDOW);
        auto uSpan = static_cast<size_t>(llSpan);
        // Faulted in as it is read: the kernel maps cached pages around each
        // fault, which costs less than populating the window up front.
        void *pv = mmap(nullptr, uSpan, PROT_READ, MAP_PRIVATE, iFd, llBase);
        if (pv == MAP_FAILED) {
            return;
        }
        auto uSkip = static_cast<size_t>(*pllPos - llBase);
        pfnScan(pCtx, static_cast<const uint8_t *>(pv) + uSkip, uSpan - uSkip);
        (void)munmap(pv, uSpan);
        *pllPos = llBase + llSpan;
    }
}

void UPDATE_ScanCrc(void *pCtx, const uint8_t *pucData, size_t uLen)
{
    auto *puCrc = static_cast<uint32_t *>(pCtx);
    *puCrc = UPDATE_CalcCrc32(pucData, uLen, *puCrc);
}

} // namespace

int UPDATE_Crc32File(int iFd, off_t llFrom, off_t llLen, uint32_t *puCrc, off_t *pllDone)
{
    return UPDATE_ScanFile(iFd, llFrom, llLen, UPDATE_ScanCrc, puCrc, pllDone);
}

int UPDATE_ScanFile(int iFd, off_t llFrom, off_t llLen, UPDATE_SCAN_FN pfnScan, void *pCtx, off_t *pllDone)
{
    const off_t llEnd = llLen < 0 ? -1 : llFrom + llLen;
    off_t llPos = llFrom;
    int iRet = 0;
    struct stat st {};
    if (fstat(iFd, &st) == 0 && S_ISREG(st.st_mode)) {
        UPDATE_ScanMapRange(iFd, &llPos, llEnd < 0 || llEnd > st.st_size ? st.st_size : llEnd, pfnScan, pCtx);
    }
    if (llEnd < 0 || llPos < llEnd) {
        // What is left: a file that grew, one that cannot be mapped, or the end
        // of the file. A one-byte probe finds the last without a buffer.
        uint8_t ucProbe = 0;
        ssize_t r;
        do {
            r = pread(iFd, &ucProbe, 1, llPos);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            iRet = UPDATE_CRC_ERR_READ;
        } else if (r > 0) {
            iRet = UPDATE_ScanReadRange(iFd, &llPos, llEnd, pfnScan, pCtx);
        }
    }
    *pllDone = llPos - llFrom;
    return iRet;
}

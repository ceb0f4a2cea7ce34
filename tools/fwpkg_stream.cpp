// The CRC of a file from its current position to its end, for the workstation
// tool. A large regular file is cut into a few segments that threads sum
// separately, each reading through its own 256 KiB buffer with the same
// UPDATE_CalcCrc32 the device uses; the parts are joined exactly with
// UPDATE_Crc32Shift. Memory stays constant whatever the package size.
#include "package/crc32.h"
#include "package/package.h"
#include "platform/io.h"
#include "tools/fwpkg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Below this one thread is as quick as several.
constexpr off_t FWPKG_SPLIT_MIN = 4 << 20;
constexpr unsigned FWPKG_MAX_THREADS = 4;

struct FWPKG_PART_S {
    off_t llFrom;
    off_t llLen;
    uint32_t uCrc;
    int iErrno;
};

// CRC of [llFrom, llFrom + llLen) starting from uCrc; stops early at the end.
int FWPKG_SumRange(int iFd, FWPKG_PART_S *pst, uint32_t uCrc)
{
    std::unique_ptr<uint8_t[]> pucBuf(new uint8_t[UPDATE_PKG_BUF_LEN]);
    off_t llPos = pst->llFrom;
    off_t llEnd = pst->llFrom + pst->llLen;
    while (llPos < llEnd) {
        size_t uWant = static_cast<size_t>(llEnd - llPos < UPDATE_PKG_BUF_LEN ? llEnd - llPos : UPDATE_PKG_BUF_LEN);
        ssize_t r = pread(iFd, pucBuf.get(), uWant, llPos);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            pst->iErrno = errno;
            return -1;
        }
        if (r == 0) {
            break;
        }
        uCrc = UPDATE_CalcCrc32(pucBuf.get(), static_cast<size_t>(r), uCrc);
        llPos += r;
    }
    pst->llLen = llPos - pst->llFrom; // what was really there
    pst->uCrc = uCrc;
    return 0;
}

// Anything but a large regular file: one plain read loop.
int FWPKG_SumSerial(int iFd, uint32_t *puCrc, int *piErrno)
{
    std::unique_ptr<uint8_t[]> pucBuf(new uint8_t[UPDATE_PKG_BUF_LEN]);
    uint32_t uCrc = UPDATE_CRC32_INIT;
    for (;;) {
        ssize_t r = PLAT_ReadAll(iFd, pucBuf.get(), UPDATE_PKG_BUF_LEN, ::read);
        if (r < 0) {
            *piErrno = errno;
            return -1;
        }
        uCrc = UPDATE_CalcCrc32(pucBuf.get(), static_cast<size_t>(r), uCrc);
        if (r < UPDATE_PKG_BUF_LEN) {
            break; // the end of the file
        }
    }
    *puCrc = uCrc;
    return 0;
}

} // namespace

int FWPKG_StreamCrc(int iFd, uint32_t *puCrc, int *piErrno)
{
    *piErrno = 0;
    struct stat st {};
    off_t llFrom = lseek(iFd, 0, SEEK_CUR);
    unsigned uThreads = std::thread::hardware_concurrency();
    uThreads = uThreads < FWPKG_MAX_THREADS ? uThreads : FWPKG_MAX_THREADS;
    if (llFrom < 0 || fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size - llFrom < FWPKG_SPLIT_MIN ||
        uThreads < 2) {
        return FWPKG_SumSerial(iFd, puCrc, piErrno);
    }
    // Segments on buffer boundaries; the last takes the rest and reads to the
    // real end, should the file have grown.
    off_t llTotal = st.st_size - llFrom;
    off_t llSeg = (llTotal / uThreads) / UPDATE_PKG_BUF_LEN * UPDATE_PKG_BUF_LEN;
    std::vector<FWPKG_PART_S> vecPart(uThreads);
    for (unsigned i = 0; i < uThreads; i++) {
        vecPart[i] = {llFrom + llSeg * i, i + 1 == uThreads ? INT64_MAX - (llFrom + llSeg * i) : llSeg, 0, 0};
    }
    std::vector<int> vecRet(uThreads, 0);
    std::vector<std::thread> vecThread;
    for (unsigned i = 0; i < uThreads; i++) {
        vecThread.emplace_back([&, i] {
            vecRet[i] = FWPKG_SumRange(iFd, &vecPart[i], i == 0 ? UPDATE_CRC32_INIT : 0);
        });
    }
    for (std::thread &th : vecThread) {
        th.join();
    }
    uint32_t uCrc = 0;
    for (unsigned i = 0; i < uThreads; i++) {
        if (vecRet[i] != 0) {
            *piErrno = vecPart[i].iErrno;
            return -1;
        }
        // A segment cut short (the file shrank) must be the last one read.
        if (i + 1 < uThreads && vecPart[i].llLen != llSeg) {
            *piErrno = EIO;
            return -1;
        }
        uCrc = i == 0 ? vecPart[0].uCrc : UPDATE_Crc32Shift(uCrc, static_cast<uint64_t>(vecPart[i].llLen)) ^ vecPart[i].uCrc;
    }
    *puCrc = uCrc;
    return 0;
}

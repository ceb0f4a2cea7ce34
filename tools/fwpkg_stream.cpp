// The CRC of a file from its current position to its end, for the workstation
// tool. With one CPU to run on, or a small file, the one-thread path sums it
// in place with the device's own UPDATE_Crc32File. A large regular file is cut
// into as many parts as the process has CPUs to run on (at most four), which
// threads read through a 256 KiB buffer each: copies scale across CPUs, while
// threads mapping and unmapping windows of one address space wait on each
// other. The parts are joined exactly with UPDATE_Crc32Shift. Memory stays
// constant whatever the package size.
#include "package/crc32.h"
#include "package/package.h"
#include "platform/io.h"
#include "tools/fwpkg.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

// Below this one thread is as quick as several.
constexpr uint64_t FWPKG_SPLIT_MIN = 4 << 20;
constexpr unsigned FWPKG_MAX_THREADS = 4;
constexpr off_t FWPKG_CRC_STEP = 16 << 20;

struct FWPKG_PART_S {
    off_t llFrom;
    off_t llLen; // UPDATE_CRC_TO_END for the last part
    uint32_t uCrc;
    off_t llDone;
    int iRet;
    int iErrno;
};

// One part, from its thread.
void FWPKG_SumPart(int iFd, FWPKG_PART_S *pst)
{
    std::unique_ptr<uint8_t[]> pucBuf(new (std::nothrow) uint8_t[UPDATE_PKG_BUF_LEN]);
    if (!pucBuf) {
        pst->iRet = -1;
        pst->iErrno = ENOMEM;
        return;
    }
    off_t llPos = pst->llFrom;
    while (pst->llLen == UPDATE_CRC_TO_END || llPos < pst->llFrom + pst->llLen) {
        off_t llWant = UPDATE_PKG_BUF_LEN;
        if (pst->llLen != UPDATE_CRC_TO_END && pst->llFrom + pst->llLen - llPos < llWant) {
            llWant = pst->llFrom + pst->llLen - llPos;
        }
        ssize_t r = pread(iFd, pucBuf.get(), static_cast<size_t>(llWant), llPos);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            pst->iRet = -1;
            pst->iErrno = errno;
            return;
        }
        if (r == 0) {
            break;
        }
        pst->uCrc = UPDATE_CalcCrc32(pucBuf.get(), static_cast<size_t>(r), pst->uCrc);
        llPos += r;
        FWPKG_Meter::Add(static_cast<uint64_t>(r));
    }
    pst->llDone = llPos - pst->llFrom;
}

struct FWPKG_CPUSET_FREE_S {
    void operator()(cpu_set_t *p) const { CPU_FREE(p); }
};

} // namespace

unsigned FWPKG_AllowedCpus()
{
    // Sized for the machine: a fixed cpu_set_t is refused where the kernel
    // knows more CPUs than it holds.
    for (size_t uMax = 1024; uMax <= (1u << 20); uMax *= 2) {
        std::unique_ptr<cpu_set_t, FWPKG_CPUSET_FREE_S> pSet(CPU_ALLOC(uMax));
        if (!pSet) {
            break;
        }
        size_t uSize = CPU_ALLOC_SIZE(uMax);
        CPU_ZERO_S(uSize, pSet.get());
        if (sched_getaffinity(0, uSize, pSet.get()) == 0) {
            int iCount = CPU_COUNT_S(uSize, pSet.get());
            return iCount > 0 ? static_cast<unsigned>(iCount) : 1;
        }
        if (errno != EINVAL) {
            break;
        }
    }
    unsigned uCpus = std::thread::hardware_concurrency();
    return uCpus > 0 ? uCpus : 1;
}

unsigned FWPKG_CrcParts(uint64_t ullBytes, unsigned uCpus)
{
    if (ullBytes < FWPKG_SPLIT_MIN || uCpus < 2) {
        return 1;
    }
    return uCpus < FWPKG_MAX_THREADS ? uCpus : FWPKG_MAX_THREADS;
}

int FWPKG_StreamCrc(int iFd, uint32_t *puCrc, int *piErrno)
{
    *piErrno = 0;
    struct stat st {};
    off_t llFrom = lseek(iFd, 0, SEEK_CUR);
    if (llFrom < 0 || fstat(iFd, &st) != 0) {
        *piErrno = errno;
        return -1;
    }
    uint64_t ullTotal = S_ISREG(st.st_mode) && st.st_size > llFrom ? static_cast<uint64_t>(st.st_size - llFrom) : 0;
    unsigned uParts = FWPKG_CrcParts(ullTotal, FWPKG_AllowedCpus());
    FWPKG_Meter meter("CRC", ullTotal);
    // Parts on buffer boundaries; the last takes the rest and reads to the
    // real end, should the file have grown.
    auto llSeg = static_cast<off_t>(ullTotal / uParts / UPDATE_PKG_BUF_LEN * UPDATE_PKG_BUF_LEN);
    std::vector<FWPKG_PART_S> vecPart(uParts);
    for (unsigned i = 0; i < uParts; i++) {
        vecPart[i] = {llFrom + llSeg * i, i + 1 == uParts ? UPDATE_CRC_TO_END : llSeg, i == 0 ? UPDATE_CRC32_INIT : 0,
                      0, 0, 0};
    }
    if (uParts == 1) {
        // In steps, so that the progress line moves; the sum carries over.
        FWPKG_PART_S &stWhole = vecPart[0];
        off_t llStep = 0;
        do {
            llStep = 0;
            stWhole.iRet =
                UPDATE_Crc32File(iFd, stWhole.llFrom + stWhole.llDone, FWPKG_CRC_STEP, &stWhole.uCrc, &llStep);
            stWhole.llDone += llStep;
            FWPKG_Meter::Add(static_cast<uint64_t>(llStep));
        } while (stWhole.iRet == 0 && llStep == FWPKG_CRC_STEP);
        stWhole.iErrno = stWhole.iRet == UPDATE_CRC_ERR_NOMEM ? ENOMEM : errno;
    } else {
        std::vector<std::thread> vecThread;
        for (unsigned i = 0; i < uParts; i++) {
            vecThread.emplace_back(FWPKG_SumPart, iFd, &vecPart[i]);
        }
        for (std::thread &th : vecThread) {
            th.join();
        }
    }
    uint32_t uCrc = 0;
    for (unsigned i = 0; i < uParts; i++) {
        if (vecPart[i].iRet != 0) {
            *piErrno = vecPart[i].iErrno;
            return -1;
        }
        // A part cut short (the file shrank) must be the last one read.
        if (i + 1 < uParts && vecPart[i].llDone != llSeg) {
            *piErrno = EIO;
            return -1;
        }
        uCrc = i == 0 ? vecPart[0].uCrc
                      : UPDATE_Crc32Shift(uCrc, static_cast<uint64_t>(vecPart[i].llDone)) ^ vecPart[i].uCrc;
    }
    *puCrc = uCrc;
    return 0;
}

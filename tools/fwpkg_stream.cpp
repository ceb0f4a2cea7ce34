// The CRC of a file from its current position to its end, for the workstation
// tool. With one CPU to run on, or a small file, the one-thread path sums it
// in place with the device's own UPDATE_Crc32File. A large regular file is
// summed by as many threads as the process has CPUs to run on (at most four),
// which take it chunk by chunk and read through a 256 KiB buffer each: copies
// scale across CPUs, while threads mapping and unmapping windows of one address
// space wait on each other. The chunks are joined exactly with
// UPDATE_Crc32Shift. Memory stays constant whatever the package size.
#include "package/crc32.h"
#include "package/package.h"
#include "platform/io.h"
#include "tools/fwpkg.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// Threads take the file in chunks of at least this size from a shared counter,
// so that a thread the scheduler holds back delays one chunk, not a quarter.
constexpr off_t FWPKG_CHUNK_MIN = 1 << 20;
constexpr int FWPKG_PART_UNDONE = -3;

struct FWPKG_PART_S {
    off_t llFrom;
    off_t llLen; // UPDATE_CRC_TO_END for the last part
    uint32_t uCrc;
    off_t llDone;
    int iRet;    // FWPKG_PART_UNDONE until a thread has summed it
    int iErrno;
};

// One part through the thread's buffer.
void FWPKG_SumPart(int iFd, FWPKG_PART_S *pst, uint8_t *pucBuf)
{
    off_t llPos = pst->llFrom;
    pst->iRet = 0;
    while (pst->llLen == UPDATE_CRC_TO_END || llPos < pst->llFrom + pst->llLen) {
        off_t llWant = UPDATE_PKG_BUF_LEN;
        if (pst->llLen != UPDATE_CRC_TO_END && pst->llFrom + pst->llLen - llPos < llWant) {
            llWant = pst->llFrom + pst->llLen - llPos;
        }
        ssize_t r = pread(iFd, pucBuf, static_cast<size_t>(llWant), llPos);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            pst->iRet = -1;
            pst->iErrno = errno;
            break;
        }
        if (r == 0) {
            break;
        }
        pst->uCrc = UPDATE_CalcCrc32(pucBuf, static_cast<size_t>(r), pst->uCrc);
        llPos += r;
        FWPKG_Meter::Add(static_cast<uint64_t>(r));
    }
    pst->llDone = llPos - pst->llFrom;
}

// A thread: takes parts until none is left.
void FWPKG_SumParts(int iFd, std::vector<FWPKG_PART_S> *pvecPart, std::atomic<size_t> *puNext)
{
    std::unique_ptr<uint8_t[]> pucBuf(new (std::nothrow) uint8_t[UPDATE_PKG_BUF_LEN]);
    if (!pucBuf) {
        return; // its parts are left to the others, or reported undone
    }
    for (size_t i = (*puNext)++; i < pvecPart->size(); i = (*puNext)++) {
        FWPKG_SumPart(iFd, &(*pvecPart)[i], pucBuf.get());
    }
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
    unsigned uThreads = FWPKG_CrcParts(ullTotal, FWPKG_AllowedCpus());
    FWPKG_Meter meter("CRC", ullTotal);
    if (uThreads == 1) {
        // In steps, so that the progress line moves; the sum carries over.
        uint32_t uCrc = UPDATE_CRC32_INIT;
        off_t llDone = 0;
        off_t llStep = 0;
        int iRet = 0;
        do {
            llStep = 0;
            iRet = UPDATE_Crc32File(iFd, llFrom + llDone, FWPKG_CRC_STEP, &uCrc, &llStep);
            llDone += llStep;
            FWPKG_Meter::Add(static_cast<uint64_t>(llStep));
        } while (iRet == 0 && llStep == FWPKG_CRC_STEP);
        if (iRet != 0) {
            *piErrno = iRet == UPDATE_CRC_ERR_NOMEM ? ENOMEM : errno;
            return -1;
        }
        *puCrc = uCrc;
        return 0;
    }
    // Chunks on buffer boundaries, about a thousand at most; the last takes the
    // rest and reads to the real end, should the file have grown.
    off_t llChunk = static_cast<off_t>(ullTotal / 1024 / UPDATE_PKG_BUF_LEN + 1) * UPDATE_PKG_BUF_LEN;
    llChunk = llChunk > FWPKG_CHUNK_MIN ? llChunk : FWPKG_CHUNK_MIN;
    auto uChunks = static_cast<size_t>((static_cast<off_t>(ullTotal) + llChunk - 1) / llChunk);
    std::vector<FWPKG_PART_S> vecPart(uChunks);
    for (size_t i = 0; i < uChunks; i++) {
        vecPart[i] = {llFrom + llChunk * static_cast<off_t>(i), i + 1 == uChunks ? UPDATE_CRC_TO_END : llChunk,
                      i == 0 ? UPDATE_CRC32_INIT : 0, 0, FWPKG_PART_UNDONE, ENOMEM};
    }
    std::atomic<size_t> uNext{0};
    std::vector<std::thread> vecThread;
    for (unsigned i = 0; i < uThreads; i++) {
        vecThread.emplace_back(FWPKG_SumParts, iFd, &vecPart, &uNext);
    }
    for (std::thread &th : vecThread) {
        th.join();
    }
    uint32_t uCrc = 0;
    for (size_t i = 0; i < uChunks; i++) {
        if (vecPart[i].iRet != 0) {
            *piErrno = vecPart[i].iErrno;
            return -1;
        }
        // A part cut short (the file shrank) must be the last one read.
        if (i + 1 < uChunks && vecPart[i].llDone != llChunk) {
            *piErrno = EIO;
            return -1;
        }
        uCrc = i == 0 ? vecPart[0].uCrc
                      : UPDATE_Crc32Shift(uCrc, static_cast<uint64_t>(vecPart[i].llDone)) ^ vecPart[i].uCrc;
    }
    *puCrc = uCrc;
    return 0;
}

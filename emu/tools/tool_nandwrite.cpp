// nandwrite of the emulated device: writes a byte range of a file into an MTD
// device page by page, skipping bad blocks, through the platform layer (which
// serves the emulated flash the way the kernel serves a real one).
#include "emu/tools/tool_common.h"
#include "platform/io.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// What the command line asked for. The two strings point into argv and are not copies.
struct EMU_NANDWRITE_ARGS_S {
    const char *pszDevice = nullptr;
    const char *pszFile = nullptr;
    // Counts from the start of the input file, not of the device; writing begins at the start of
    // the device.
    unsigned long long ullOffset = 0;
    unsigned long long ullLength = 0;
    // Tells a given "-l 0", which writes nothing, from a missing -l, which means everything up to
    // the end of the file.
    bool bLength = false;
};

void EMU_NandUsage()
{
    fprintf(stderr, "usage: nandwrite -o|-p DEVICE [-g OFFSET] [-l LENGTH] -m FILE\n");
}

// Options may come in any order and a repeated one overrides the earlier value; the device is the
// single word without a dash. Returns -1 after reporting what is wrong.
int EMU_NandParse(int argc, char *argv[], EMU_NANDWRITE_ARGS_S &stArgs)
{
    for (int i = 1; i < argc; ++i) {
        const char *pszWord = argv[i];
        if (strcmp(pszWord, "-o") == 0 || strcmp(pszWord, "-p") == 0) {
            continue;  // both pad the last page; the mode is kept in the records
        }
        if (strcmp(pszWord, "-g") == 0 || strcmp(pszWord, "-l") == 0 || strcmp(pszWord, "-m") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "nandwrite: option %s needs a value\n", pszWord);
                return -1;
            }
            const char *pszValue = argv[++i];
            // The second letter is enough to tell the three options apart, since the whole word
            // was compared above.
            if (pszWord[1] == 'm') {
                stArgs.pszFile = pszValue;
            } else {
                unsigned long long ull = 0;
                if (!PLAT_ParseU64(pszValue, ull)) {
                    fprintf(stderr, "nandwrite: bad number for %s: %s\n", pszWord, pszValue);
                    return -1;
                }
                if (pszWord[1] == 'g') {
                    stArgs.ullOffset = ull;
                } else {
                    stArgs.ullLength = ull;
                    stArgs.bLength = true;
                }
            }
            continue;
        }
        // Catches both an unknown option and a second device.
        if (pszWord[0] == '-' || stArgs.pszDevice != nullptr) {
            fprintf(stderr, "nandwrite: unexpected argument %s\n", pszWord);
            return -1;
        }
        stArgs.pszDevice = pszWord;
    }
    if (stArgs.pszDevice == nullptr || stArgs.pszFile == nullptr) {
        EMU_NandUsage();
        return -1;
    }
    return 0;
}

// One run: the input file, the device and its geometry.
struct EMU_NANDWRITE_S {
    EMU_NANDWRITE_ARGS_S stArgs;
    PLAT_OsFd fdIn;
    PLAT_Fd fdDev;
    // A page of 1 stands for a device that can be written byte by byte, and keeps the divisions by
    // the page size valid.
    uint64_t ullPage = 1;
    uint64_t ullBlock = 0;
    uint64_t ullDevSize = 0;
    // Assumed until the device answers EOPNOTSUPP; after that EMU_NandSkipBad asks no more.
    bool bBadSupported = true;
};

// Opens the input and settles the byte range to write.
int EMU_NandOpenInput(EMU_NANDWRITE_S &st)
{
    EMU_NANDWRITE_ARGS_S &stArgs = st.stArgs;
    st.fdIn.Reset(open(stArgs.pszFile, O_RDONLY | O_CLOEXEC));
    struct stat stIn;
    if (!st.fdIn || fstat(st.fdIn.Get(), &stIn) != 0) {
        fprintf(stderr, "nandwrite: cannot open %s: %s\n", stArgs.pszFile, strerror(errno));
        return -1;
    }
    const unsigned long long ullFileSize = static_cast<unsigned long long>(stIn.st_size);
    // Must come before the subtractions below, which are unsigned and would wrap to a huge length
    // if the offset lay beyond the end.
    if (stArgs.ullOffset > ullFileSize) {
        fprintf(stderr, "nandwrite: offset %llu lies beyond the end of %s (%llu bytes)\n", stArgs.ullOffset,
                stArgs.pszFile, ullFileSize);
        return -1;
    }
    if (!stArgs.bLength) {
        // With a file of 10000 bytes and an offset of 4096, 5904 bytes are left to write.
        stArgs.ullLength = ullFileSize - stArgs.ullOffset;
    }
    if (stArgs.ullLength > ullFileSize - stArgs.ullOffset) {
        fprintf(stderr, "nandwrite: %s holds only %llu bytes from offset %llu, %llu asked\n", stArgs.pszFile,
                ullFileSize - stArgs.ullOffset, stArgs.ullOffset, stArgs.ullLength);
        return -1;
    }
    return 0;
}

// Opens the device and checks that the range fits its geometry.
int EMU_NandOpenDevice(EMU_NANDWRITE_S &st)
{
    const EMU_NANDWRITE_ARGS_S &stArgs = st.stArgs;
    st.fdDev.Reset(PLAT_Open(stArgs.pszDevice, O_RDWR | O_CLOEXEC));
    if (!st.fdDev) {
        fprintf(stderr, "nandwrite: cannot open %s: %s\n", stArgs.pszDevice, strerror(errno));
        return -1;
    }
    struct mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    if (PLAT_Ioctl(st.fdDev.Get(), MEMGETINFO, &stInfo) != 0) {
        fprintf(stderr, "nandwrite: %s is not an MTD device: %s\n", stArgs.pszDevice, strerror(errno));
        return -1;
    }
    st.ullPage = (stInfo.writesize != 0) ? stInfo.writesize : 1;
    st.ullBlock = stInfo.erasesize;
    st.ullDevSize = stInfo.size;
    // EMU_NandSkipBad divides by the block size and looks for bad blocks only at exact block
    // starts. Pages that don't divide the block evenly would step over those starts.
    if (st.ullBlock == 0 || st.ullBlock % st.ullPage != 0) {
        fprintf(stderr, "nandwrite: %s reports an erase block of %" PRIu64 " bytes for pages of %" PRIu64 "\n",
                stArgs.pszDevice, st.ullBlock, st.ullPage);
        return -1;
    }
    // Rounded up, since a partly filled page is written whole: 5000 bytes in pages of 2048 need 3.
    // EMU_NandOpenInput must have run before this, as it settles the length.
    const uint64_t ullPages = (stArgs.ullLength + st.ullPage - 1) / st.ullPage;
    // Compares with the full size of the device. Bad blocks reduce the room further, which
    // EMU_NandCopy checks as it goes.
    if (ullPages > st.ullDevSize / st.ullPage) {
        fprintf(stderr, "nandwrite: %llu bytes do not fit into %s (%" PRIu64 " bytes)\n", stArgs.ullLength,
                stArgs.pszDevice, st.ullDevSize);
        return -1;
    }
    return 0;
}

// At the start of an erase block: moves ullMtd past bad blocks (each reported).
int EMU_NandSkipBad(EMU_NANDWRITE_S &st, uint64_t &ullMtd)
{
    // Inside a block the loop doesn't run, so each block is asked about once, before its first
    // page. If all the remaining blocks are bad, ullMtd ends at the device size and the caller's
    // size check reports it.
    while (ullMtd % st.ullBlock == 0 && st.bBadSupported && ullMtd < st.ullDevSize) {
        loff_t llPos = static_cast<loff_t>(ullMtd);
        int iBad = PLAT_Ioctl(st.fdDev.Get(), MEMGETBADBLOCK, &llPos);
        // Devices without bad block marks, such as NOR flash, are not an error; their blocks are
        // all taken as usable.
        if (iBad < 0 && errno == EOPNOTSUPP) {
            st.bBadSupported = false;
            break;
        }
        if (iBad < 0) {
            fprintf(stderr, "nandwrite: cannot check block at 0x%08" PRIx64 " of %s: %s\n", ullMtd,
                    st.stArgs.pszDevice, strerror(errno));
            return -1;
        }
        if (iBad == 0) {
            break;
        }
        fprintf(stderr, "nandwrite: bad block at 0x%08" PRIx64 ", skipping\n", ullMtd);
        // Only the device position moves. The input position stays, so the data meant for the bad
        // block goes into the next good one.
        ullMtd += st.ullBlock;
    }
    return 0;
}

// Reads uLen bytes of the input at ullOff.
int EMU_NandReadInput(const EMU_NANDWRITE_S &st, unsigned char *puc, size_t uLen, unsigned long long ullOff)
{
    size_t uGot = 0;
    while (uGot < uLen) {
        // pread takes its position from the arguments. After a short read the loop asks for the
        // rest, from where the last one stopped.
        ssize_t n = pread(st.fdIn.Get(), puc + uGot, uLen - uGot, static_cast<off_t>(ullOff + uGot));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An end of file here means that the input has become shorter since its size was taken.
        if (n <= 0) {
            fprintf(stderr, "nandwrite: cannot read %s at %llu: %s\n", st.stArgs.pszFile, ullOff + uGot,
                    (n == 0) ? "unexpected end of file" : strerror(errno));
            return -1;
        }
        uGot += static_cast<size_t>(n);
    }
    return 0;
}

// Writes uWrite bytes at ullMtd of the device.
int EMU_NandWriteAt(const EMU_NANDWRITE_S &st, const unsigned char *puc, size_t uWrite, uint64_t ullMtd)
{
    const char *pszDevice = st.stArgs.pszDevice;
    // The position is set for every piece, because skipped blocks leave gaps between the writes.
    if (PLAT_Lseek(st.fdDev.Get(), static_cast<off_t>(ullMtd), SEEK_SET) != static_cast<off_t>(ullMtd)) {
        fprintf(stderr, "nandwrite: cannot seek to 0x%08" PRIx64 " in %s: %s\n", ullMtd, pszDevice, strerror(errno));
        return -1;
    }
    ssize_t w = PLAT_Write(st.fdDev.Get(), puc, uWrite);
    // A short write is an error and the rest is not sent: a page must be written in one go.
    if (w != static_cast<ssize_t>(uWrite)) {
        fprintf(stderr, "nandwrite: write of page 0x%08" PRIx64 " to %s failed: %s\n", ullMtd, pszDevice,
                (w < 0) ? strerror(errno) : "short write");
        return -1;
    }
    return 0;
}

// The range of the input, page by page past the bad blocks.
int EMU_NandCopy(EMU_NANDWRITE_S &st)
{
    // Whole pages on NAND; a byte-writable (NOR) device takes larger pieces, never
    // across an erase block.
    const uint64_t ullIo = (st.ullPage > 1) ? st.ullPage : ((st.ullBlock % 65536 == 0) ? 65536 : st.ullBlock);
    // ullIo is a multiple of the page, so a last piece rounded up to whole pages still fits this
    // buffer. It also divides the erase block evenly, so the position meets the start of each
    // block and no piece crosses one.
    std::vector<unsigned char> vPage(static_cast<size_t>(ullIo));
    uint64_t ullMtd = 0;
    unsigned long long ullFileOff = st.stArgs.ullOffset;
    unsigned long long ullLeft = st.stArgs.ullLength;
    while (ullLeft > 0) {
        if (EMU_NandSkipBad(st, ullMtd) != 0) {
            return -1;
        }
        const size_t uChunk = static_cast<size_t>((ullLeft < ullIo) ? ullLeft : ullIo);
        // With pages of 2048, 5000 bytes go out as 2048, 2048 and 904. The last piece is rounded
        // up to 2048, of which 1144 bytes are filling. With a page of 1 nothing is added.
        const size_t uWrite = static_cast<size_t>((uChunk + st.ullPage - 1) / st.ullPage * st.ullPage);
        // Needed in spite of the check at opening, because skipped blocks push the data towards
        // the end of the device.
        if (ullMtd + uWrite > st.ullDevSize) {
            fprintf(stderr, "nandwrite: %s is too small for the data (%llu bytes left to write)\n",
                    st.stArgs.pszDevice, ullLeft);
            return -1;
        }
        if (EMU_NandReadInput(st, vPage.data(), uChunk, ullFileOff) != 0) {
            return -1;
        }
        // The last page is filled up with erased bytes.
        memset(vPage.data() + uChunk, 0xFF, uWrite - uChunk);
        if (EMU_NandWriteAt(st, vPage.data(), uWrite, ullMtd) != 0) {
            return -1;
        }
        // The device advances by what was written, the input by what was read. The two differ only
        // for a padded last piece, after which the loop ends.
        ullMtd += uWrite;
        ullFileOff += uChunk;
        ullLeft -= uChunk;
    }
    return 0;
}

} // namespace

// Parses the words, prepares the platform layer, then runs input, device and copy in turn. Returns
// 0 when the whole range is written and 1 otherwise. Pages written before a failure stay on the
// device.
int EMU_NandwriteMain(const std::string &strRoot, int argc, char *argv[])
{
    EMU_NANDWRITE_S st;
    if (EMU_NandParse(argc, argv, st.stArgs) != 0) {
        return 1;
    }
    // The platform layer takes the device from the environment.
    if (getenv("NVRUPD_ROOT") == nullptr || getenv("NVRUPD_ROOT")[0] == '\0') {
        // Needed when the root was found from the executable or argv[0] and not from the variable.
        // It must precede PLAT_Init; the overwrite flag lets it replace an empty value as well.
        setenv("NVRUPD_ROOT", strRoot.c_str(), 1);
    }
    if (PLAT_Init() != 0) {
        return 1;
    }
    // The order matters: the device check needs the length settled from the input, and the copy
    // needs the geometry read from the device. A bad input range also ends the run before the
    // device is opened.
    if (EMU_NandOpenInput(st) != 0 || EMU_NandOpenDevice(st) != 0 || EMU_NandCopy(st) != 0) {
        return 1;
    }
    return 0;
}

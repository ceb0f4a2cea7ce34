// nandwrite of the emulated device: writes a byte range of a file into an MTD
// device page by page, skipping bad blocks, through the platform layer (which
// serves the emulated flash the way the kernel serves a real one).
#include "emu/tools/tool_common.h"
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

struct EMU_NANDWRITE_ARGS_S {
    const char *pszDevice = nullptr;
    const char *pszFile = nullptr;
    unsigned long long ullOffset = 0;
    unsigned long long ullLength = 0;
    bool bLength = false;
};

void EMU_NandUsage()
{
    fprintf(stderr, "usage: nandwrite -o|-p DEVICE [-g OFFSET] [-l LENGTH] -m FILE\n");
}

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
            if (pszWord[1] == 'm') {
                stArgs.pszFile = pszValue;
            } else {
                unsigned long long ull = 0;
                if (!EMU_ParseU64(pszValue, ull)) {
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

using EMU_PLATFD_C = EMU_FD_C<PLAT_Close>;
using EMU_SYSFD_C = EMU_FD_C<close>;

} // namespace

int EMU_NandwriteMain(const std::string &strRoot, int argc, char *argv[])
{
    EMU_NANDWRITE_ARGS_S stArgs;
    if (EMU_NandParse(argc, argv, stArgs) != 0) {
        return 1;
    }
    // The platform layer takes the device from the environment.
    if (getenv("NVRUPD_ROOT") == nullptr || getenv("NVRUPD_ROOT")[0] == '\0') {
        setenv("NVRUPD_ROOT", strRoot.c_str(), 1);
    }
    if (PLAT_Init() != 0) {
        return 1;
    }
    EMU_SYSFD_C fdIn(open(stArgs.pszFile, O_RDONLY | O_CLOEXEC));
    struct stat stIn;
    if (fdIn.Get() < 0 || fstat(fdIn.Get(), &stIn) != 0) {
        fprintf(stderr, "nandwrite: cannot open %s: %s\n", stArgs.pszFile, strerror(errno));
        return 1;
    }
    const unsigned long long ullFileSize = static_cast<unsigned long long>(stIn.st_size);
    if (stArgs.ullOffset > ullFileSize) {
        fprintf(stderr, "nandwrite: offset %llu lies beyond the end of %s (%llu bytes)\n", stArgs.ullOffset,
                stArgs.pszFile, ullFileSize);
        return 1;
    }
    if (!stArgs.bLength) {
        stArgs.ullLength = ullFileSize - stArgs.ullOffset;
    }
    if (stArgs.ullLength > ullFileSize - stArgs.ullOffset) {
        fprintf(stderr, "nandwrite: %s holds only %llu bytes from offset %llu, %llu asked\n", stArgs.pszFile,
                ullFileSize - stArgs.ullOffset, stArgs.ullOffset, stArgs.ullLength);
        return 1;
    }

    EMU_PLATFD_C fdDev(PLAT_Open(stArgs.pszDevice, O_RDWR | O_CLOEXEC));
    if (fdDev.Get() < 0) {
        fprintf(stderr, "nandwrite: cannot open %s: %s\n", stArgs.pszDevice, strerror(errno));
        return 1;
    }
    struct mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    if (PLAT_Ioctl(fdDev.Get(), MEMGETINFO, &stInfo) != 0) {
        fprintf(stderr, "nandwrite: %s is not an MTD device: %s\n", stArgs.pszDevice, strerror(errno));
        return 1;
    }
    const uint64_t ullPage = (stInfo.writesize != 0) ? stInfo.writesize : 1;
    const uint64_t ullBlock = stInfo.erasesize;
    const uint64_t ullDevSize = stInfo.size;
    if (ullBlock == 0 || ullBlock % ullPage != 0) {
        fprintf(stderr, "nandwrite: %s reports an erase block of %" PRIu64 " bytes for pages of %" PRIu64 "\n",
                stArgs.pszDevice, ullBlock, ullPage);
        return 1;
    }
    const uint64_t ullPages = (stArgs.ullLength + ullPage - 1) / ullPage;
    if (ullPages > ullDevSize / ullPage) {
        fprintf(stderr, "nandwrite: %llu bytes do not fit into %s (%" PRIu64 " bytes)\n", stArgs.ullLength,
                stArgs.pszDevice, ullDevSize);
        return 1;
    }

    // Whole pages on NAND; a byte-writable (NOR) device takes larger pieces, never
    // across an erase block.
    const uint64_t ullIo = (ullPage > 1) ? ullPage : ((ullBlock % 65536 == 0) ? 65536 : ullBlock);
    std::vector<unsigned char> vPage(static_cast<size_t>(ullIo));
    uint64_t ullMtd = 0;
    unsigned long long ullFileOff = stArgs.ullOffset;
    unsigned long long ullLeft = stArgs.ullLength;
    bool bBadSupported = true;
    while (ullLeft > 0) {
        // At each erase block: skip it when it is bad.
        while (ullMtd % ullBlock == 0 && bBadSupported) {
            if (ullMtd >= ullDevSize) {
                break;
            }
            loff_t llPos = static_cast<loff_t>(ullMtd);
            int iBad = PLAT_Ioctl(fdDev.Get(), MEMGETBADBLOCK, &llPos);
            if (iBad < 0 && errno == EOPNOTSUPP) {
                bBadSupported = false;
                break;
            }
            if (iBad < 0) {
                fprintf(stderr, "nandwrite: cannot check block at 0x%08" PRIx64 " of %s: %s\n", ullMtd,
                        stArgs.pszDevice, strerror(errno));
                return 1;
            }
            if (iBad == 0) {
                break;
            }
            fprintf(stderr, "nandwrite: bad block at 0x%08" PRIx64 ", skipping\n", ullMtd);
            ullMtd += ullBlock;
        }
        const size_t uChunk = static_cast<size_t>((ullLeft < ullIo) ? ullLeft : ullIo);
        const size_t uWrite = static_cast<size_t>((uChunk + ullPage - 1) / ullPage * ullPage);
        if (ullMtd + uWrite > ullDevSize) {
            fprintf(stderr, "nandwrite: %s is too small for the data (%llu bytes left to write)\n", stArgs.pszDevice,
                    ullLeft);
            return 1;
        }
        size_t uGot = 0;
        while (uGot < uChunk) {
            ssize_t n = pread(fdIn.Get(), vPage.data() + uGot, uChunk - uGot, static_cast<off_t>(ullFileOff + uGot));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fprintf(stderr, "nandwrite: cannot read %s at %llu: %s\n", stArgs.pszFile, ullFileOff + uGot,
                        (n == 0) ? "unexpected end of file" : strerror(errno));
                return 1;
            }
            uGot += static_cast<size_t>(n);
        }
        // The last page is filled up with erased bytes.
        memset(vPage.data() + uChunk, 0xFF, uWrite - uChunk);
        if (PLAT_Lseek(fdDev.Get(), static_cast<off_t>(ullMtd), SEEK_SET) != static_cast<off_t>(ullMtd)) {
            fprintf(stderr, "nandwrite: cannot seek to 0x%08" PRIx64 " in %s: %s\n", ullMtd, stArgs.pszDevice,
                    strerror(errno));
            return 1;
        }
        ssize_t w = PLAT_Write(fdDev.Get(), vPage.data(), uWrite);
        if (w != static_cast<ssize_t>(uWrite)) {
            fprintf(stderr, "nandwrite: write of page 0x%08" PRIx64 " to %s failed: %s\n", ullMtd, stArgs.pszDevice,
                    (w < 0) ? strerror(errno) : "short write");
            return 1;
        }
        ullMtd += uWrite;
        ullFileOff += uChunk;
        ullLeft -= uChunk;
    }
    return 0;
}

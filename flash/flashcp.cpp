// The flashcp applet: erase the blocks a file range will cover in an MTD device,
// write the range, read it back and compare.
#include "flash/applets.h"
#include "flash/flash_io.h"
#include "flash/mtd.h"
#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Held in statics so that they stay reachable when a failure ends the process.
unsigned char *g_pucSrcBuf = nullptr;
unsigned char *g_pucDevBuf = nullptr;

[[noreturn]] void FLASHCP_Usage(const char *pszProg)
{
    fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", UPDATE_Escaped(pszProg).c_str());
    exit(1);
}

// Decimal, 0x hexadecimal or 0 octal; anything else (a sign, trailing text, a
// value beyond 32 bits) would silently copy the wrong range, so it is refused.
uint32_t FLASHCP_ParseNumber(const char *pszProg, const char *pszText)
{
    if (pszText[0] < '0' || pszText[0] > '9') {
        FLASHCP_Usage(pszProg);
    }
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long ullValue = strtoull(pszText, &pszEnd, 0);
    if (errno != 0 || *pszEnd != '\0' || ullValue > UINT32_MAX) {
        FLASHCP_Usage(pszProg);
    }
    return static_cast<uint32_t>(ullValue);
}

struct FLASHCP_ARGS_S {
    const char *pszFile;
    const char *pszDevice;
    uint32_t ulFileOffset;
    uint32_t ulLength; // 0: the size of the file
    uint32_t ulFlashOffset;
};

FLASHCP_ARGS_S FLASHCP_ParseArgs(int argc, char *argv[])
{
    const char *pszProg = (argc > 0 && argv[0] != nullptr) ? argv[0] : "flashcp";
    FLASHCP_ARGS_S stArgs{};
    optind = 0; // the applet may run after other option parsing in this process
    opterr = 0;
    int iOpt;
    while ((iOpt = getopt(argc, argv, ":hg:l:o:")) != -1) {
        switch (iOpt) {
        case 'g':
            stArgs.ulFileOffset = FLASHCP_ParseNumber(pszProg, optarg);
            break;
        case 'l':
            stArgs.ulLength = FLASHCP_ParseNumber(pszProg, optarg);
            break;
        case 'o':
            stArgs.ulFlashOffset = FLASHCP_ParseNumber(pszProg, optarg);
            break;
        default:
            FLASHCP_Usage(pszProg);
        }
    }
    // A missing word still ends in the can't-open message, naming an empty path.
    stArgs.pszFile = (optind < argc) ? argv[optind] : "";
    stArgs.pszDevice = (optind + 1 < argc) ? argv[optind + 1] : "";
    return stArgs;
}

// Whole erase blocks from the flash offset on, the offset handed over unaligned.
void FLASHCP_Erase(int iDevFd, const FLASHCP_ARGS_S &stArgs, uint32_t ulEraseSize)
{
    // 64-bit so that a length near 4 GiB cannot wrap to a short erase.
    uint32_t ulBlocks =
        static_cast<uint32_t>((static_cast<uint64_t>(ulEraseSize) + stArgs.ulLength - 1) / ulEraseSize);
    uint32_t ulStart = stArgs.ulFlashOffset;
    for (uint32_t i = 1; i <= ulBlocks; i++) {
        FLASHCP_Progress(FLASHCP_MODE_ERASE, i, ulBlocks);
        errno = 0;
        if (FLASH_MtdErase(iDevFd, ulStart, ulEraseSize) < 0) {
            FLASH_Die("erase error at 0x%llx on %s (error %s)", static_cast<unsigned long long>(ulStart),
                      stArgs.pszDevice, strerror(errno));
        }
        ulStart += ulEraseSize;
    }
    printf("\n");
}

// One pass over the range: FLASHCP_MODE_WRITE copies the file into the device,
// FLASHCP_MODE_VERIFY reads both back and compares.
void FLASHCP_Pass(int iPass, int iFileFd, int iDevFd, const FLASHCP_ARGS_S &stArgs)
{
    FLASH_SeekOrDie(iFileFd, stArgs.ulFileOffset, SEEK_SET);
    FLASH_SeekOrDie(iDevFd, stArgs.ulFlashOffset, SEEK_SET);
    const uint32_t ulLength = stArgs.ulLength;
    uint32_t ulDone = 0;
    uint32_t ulChunk = FLASHCP_BUF_SIZE;
    while (ulDone != ulLength) {
        if (ulLength - ulDone < FLASHCP_BUF_SIZE) {
            ulChunk = ulLength - ulDone;
        }
        FLASHCP_Progress(iPass, ulDone / 1024, ulLength / 1024);
        FLASH_ReadOrDie(iFileFd, g_pucSrcBuf, ulChunk);
        if (iPass == FLASHCP_MODE_WRITE) {
            errno = 0;
            ssize_t lRet = FLASH_FullWrite(iDevFd, g_pucSrcBuf, ulChunk);
            if (lRet < static_cast<ssize_t>(ulChunk)) {
                FLASH_Die("write error at 0x%lx on %s, write returned %d (error %s)",
                          static_cast<unsigned long>(ulDone), stArgs.pszDevice, static_cast<int>(lRet),
                          strerror(errno));
            }
        } else {
            FLASH_ReadOrDie(iDevFd, g_pucDevBuf, ulChunk);
            if (memcmp(g_pucSrcBuf, g_pucDevBuf, ulChunk) != 0) {
                FLASH_Die("verification mismatch at 0x%lx", static_cast<unsigned long>(ulDone));
            }
        }
        ulDone += ulChunk;
    }
    printf("\n");
}

} // namespace

int FLASHCP_Main(int argc, char *argv[])
{
    g_pucSrcBuf = static_cast<unsigned char *>(FLASH_MallocOrDie(FLASHCP_BUF_SIZE));
    g_pucDevBuf = static_cast<unsigned char *>(FLASH_MallocOrDie(FLASHCP_BUF_SIZE));
    FLASHCP_ARGS_S stArgs = FLASHCP_ParseArgs(argc, argv);

    PLAT_Fd fdFile(FLASH_OpenOrDie(stArgs.pszFile, O_RDONLY));
    struct stat stFile;
    if (PLAT_Fstat(fdFile.Get(), &stFile) != 0) {
        FLASH_Die("can't open '%s' (error %s)", stArgs.pszFile, strerror(errno));
    }
    PLAT_Fd fdDev(FLASH_OpenOrDie(stArgs.pszDevice, O_RDWR | O_SYNC));

    struct mtd_info_user stInfo;
    if (FLASH_MtdGetInfo(fdDev.Get(), &stInfo) < 0 || stInfo.erasesize == 0) {
        FLASH_Die("%s is not a MTD flash device", stArgs.pszDevice);
    }
    if (stArgs.ulLength == 0) {
        if (static_cast<unsigned long long>(stFile.st_size) > UINT32_MAX) {
            FLASH_Die("%s: file too large", stArgs.pszFile);
        }
        stArgs.ulLength = static_cast<uint32_t>(stFile.st_size);
    }

    FLASHCP_Erase(fdDev.Get(), stArgs, stInfo.erasesize);
    for (int iPass = FLASHCP_MODE_WRITE; iPass <= FLASHCP_MODE_VERIFY; iPass++) {
        FLASHCP_Pass(iPass, fdFile.Get(), fdDev.Get(), stArgs);
    }
    fflush(stdout);
    fdDev.Reset();
    fdFile.Reset();
    free(g_pucSrcBuf);
    free(g_pucDevBuf);
    g_pucSrcBuf = nullptr;
    g_pucDevBuf = nullptr;
    return 0;
}

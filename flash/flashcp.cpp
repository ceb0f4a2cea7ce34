// The flashcp applet: erase the blocks a file range will cover in an MTD device,
// write the range, read it back and compare.
#include "flash/applets.h"
#include "flash/flash_io.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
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
    fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", pszProg);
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

} // namespace

int FLASHCP_Main(int argc, char *argv[])
{
    const char *pszProg = (argc > 0 && argv[0] != nullptr) ? argv[0] : "flashcp";
    g_pucSrcBuf = static_cast<unsigned char *>(FLASH_MallocOrDie(FLASHCP_BUF_SIZE));
    g_pucDevBuf = static_cast<unsigned char *>(FLASH_MallocOrDie(FLASHCP_BUF_SIZE));
    unsigned char *pucSrc = g_pucSrcBuf;
    unsigned char *pucDev = g_pucDevBuf;

    uint32_t ulFileOffset = 0;
    uint32_t ulLength = 0;
    uint32_t ulFlashOffset = 0;
    optind = 0; // the applet may run after other option parsing in this process
    opterr = 0;
    int iOpt;
    while ((iOpt = getopt(argc, argv, ":hg:l:o:")) != -1) {
        switch (iOpt) {
        case 'g':
            ulFileOffset = FLASHCP_ParseNumber(pszProg, optarg);
            break;
        case 'l':
            ulLength = FLASHCP_ParseNumber(pszProg, optarg);
            break;
        case 'o':
            ulFlashOffset = FLASHCP_ParseNumber(pszProg, optarg);
            break;
        default:
            FLASHCP_Usage(pszProg);
        }
    }
    // A missing word still ends in the can't-open message, naming an empty path.
    const char *pszFile = (optind < argc) ? argv[optind] : "";
    const char *pszDevice = (optind + 1 < argc) ? argv[optind + 1] : "";

    int iFileFd = FLASH_OpenOrDie(pszFile, O_RDONLY);
    struct stat stFile;
    if (PLAT_Fstat(iFileFd, &stFile) != 0) {
        FLASH_Die("can't open '%s' (error %s)", pszFile, strerror(errno));
    }
    int iDevFd = FLASH_OpenOrDie(pszDevice, O_RDWR | O_SYNC);

    struct mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    if (PLAT_Ioctl(iDevFd, MEMGETINFO, &stInfo) < 0 || stInfo.erasesize == 0) {
        FLASH_Die("%s is not a MTD flash device", pszDevice);
    }

    if (ulLength == 0) {
        if (static_cast<unsigned long long>(stFile.st_size) > UINT32_MAX) {
            FLASH_Die("%s: file too large", pszFile);
        }
        ulLength = static_cast<uint32_t>(stFile.st_size);
    }

    // Whole erase blocks from the flash offset on; 64-bit so that a length near
    // 4 GiB cannot wrap to a short erase.
    uint32_t ulBlocks = static_cast<uint32_t>(
        (static_cast<uint64_t>(stInfo.erasesize) + ulLength - 1) / stInfo.erasesize);
    struct erase_info_user stErase;
    stErase.start = ulFlashOffset;
    stErase.length = stInfo.erasesize;
    for (uint32_t i = 1; i <= ulBlocks; i++) {
        FLASHCP_Progress(FLASHCP_MODE_ERASE, i, ulBlocks);
        errno = 0;
        if (PLAT_Ioctl(iDevFd, MEMERASE, &stErase) < 0) {
            FLASH_Die("erase error at 0x%llx on %s (error %s)", static_cast<unsigned long long>(stErase.start),
                      pszDevice, strerror(errno));
        }
        stErase.start += stInfo.erasesize;
    }
    printf("\n");

    for (int iPass = FLASHCP_MODE_WRITE; iPass <= FLASHCP_MODE_VERIFY; iPass++) {
        FLASH_SeekOrDie(iFileFd, ulFileOffset, SEEK_SET);
        FLASH_SeekOrDie(iDevFd, ulFlashOffset, SEEK_SET);
        uint32_t ulDone = 0;
        uint32_t ulChunk = FLASHCP_BUF_SIZE;
        while (ulDone != ulLength) {
            if (ulLength - ulDone < FLASHCP_BUF_SIZE) {
                ulChunk = ulLength - ulDone;
            }
            FLASHCP_Progress(iPass, ulDone / 1024, ulLength / 1024);
            FLASH_ReadOrDie(iFileFd, pucSrc, ulChunk);
            if (iPass == FLASHCP_MODE_WRITE) {
                errno = 0;
                ssize_t lRet = FLASH_FullWrite(iDevFd, pucSrc, ulChunk);
                if (lRet < static_cast<ssize_t>(ulChunk)) {
                    FLASH_Die("write error at 0x%lx on %s, write returned %d (error %s)",
                              static_cast<unsigned long>(ulDone), pszDevice, static_cast<int>(lRet),
                              strerror(errno));
                }
            } else {
                FLASH_ReadOrDie(iDevFd, pucDev, ulChunk);
                if (memcmp(pucSrc, pucDev, ulChunk) != 0) {
                    FLASH_Die("verification mismatch at 0x%lx", static_cast<unsigned long>(ulDone));
                }
            }
            ulDone += ulChunk;
        }
        printf("\n");
    }
    fflush(stdout);
    PLAT_Close(iDevFd);
    PLAT_Close(iFileFd);
    free(g_pucSrcBuf);
    free(g_pucDevBuf);
    g_pucSrcBuf = nullptr;
    g_pucDevBuf = nullptr;
    return 0;
}

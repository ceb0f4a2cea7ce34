// nvrupd-emu dump: bytes of an emulated MTD device to standard output.
#include "emu/model/flash.h"
#include "emu/tools/commands.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Copies [ullOffset, ullOffset + ullLength) of the open device to standard
// output; 1 with a message when a read or a write fails.
int EMU_DumpRange(EMU_FLASH_S *pstFlash, const char *pszDevice, uint64_t ullOffset, uint64_t ullLength)
{
    // The range goes out in pieces of at most 256 KiB, so memory use does not grow with the
    // length: 600 KiB are copied as 256, 256 and 88. A zero length skips the loop and returns 0.
    std::vector<char> vBuf(256 * 1024);
    int iRet = 0;
    for (uint64_t ullDone = 0; ullDone < ullLength && iRet == 0;) {
        size_t uChunk = static_cast<size_t>(std::min<uint64_t>(vBuf.size(), ullLength - ullDone));
        ssize_t n = EMU_FlashPread(pstFlash, vBuf.data(), uChunk, ullOffset + ullDone);
        // A short read counts as a failure too, so a partly filled buffer never reaches the
        // output. Chunks written before it stay written.
        if (n != static_cast<ssize_t>(uChunk)) {
            fprintf(stderr, "nvrupd-emu dump: read of %s failed: %s\n", pszDevice, strerror(errno));
            iRet = 1;
        } else if (fwrite(vBuf.data(), 1, uChunk, stdout) != uChunk) {
            fprintf(stderr, "nvrupd-emu dump: cannot write the output: %s\n", strerror(errno));
            iRet = 1;
        }
        ullDone += uChunk;
    }
    return iRet;
}

} // namespace

int EMU_DumpMain(int argc, char *argv[])
{
    std::vector<const char *> vWords;
    uint64_t ullOffset = 0, ullLength = 0;
    bool bLength = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--offset") == 0 || strcmp(argv[i], "--length") == 0) {
            // Only two names get here, so the character after the dashes tells them apart.
            bool bOff = argv[i][2] == 'o';
            if (!EMU_ParseNumber(argv[i], (i + 1 < argc) ? argv[i + 1] : nullptr, bOff ? ullOffset : ullLength)) {
                return EMU_EXIT_USAGE;
            }
            // An explicit --length 0 must stay distinct from no length at all, which means up to
            // the end.
            bLength = bLength || !bOff;
            i++;
        } else if (argv[i][0] == '-') {
            fprintf(stderr, "nvrupd-emu dump: unknown option '%s' (see nvrupd-emu dump --help)\n", argv[i]);
            return EMU_EXIT_USAGE;
        } else {
            vWords.push_back(argv[i]);
        }
    }
    if (vWords.size() != 2) {
        fprintf(stderr, "usage: nvrupd-emu dump ROOT DEVICE [--offset N] [--length N]\n");
        return EMU_EXIT_USAGE;
    }
    std::string strRoot;
    EMU_MTD_NODE_S stNode;
    if (EMU_OpenTarget(vWords[0], vWords[1], strRoot, stNode) != 0) {
        return 1;
    }
    // An offset past the end gets length 0 instead of a wrapped subtraction and is refused below.
    // An offset equal to the size gives an empty dump and success.
    if (!bLength) {
        ullLength = (ullOffset < stNode.ullSize) ? stNode.ullSize - ullOffset : 0;
    }
    // The first test keeps the subtraction from wrapping, and comparing with the remainder avoids
    // a sum that could overflow. With size 0x20000, offset 0x1f000 and length 0x2000, only 0x1000
    // remain, so the range is refused.
    if (ullOffset > stNode.ullSize || ullLength > stNode.ullSize - ullOffset) {
        fprintf(stderr, "nvrupd-emu dump: offset 0x%" PRIx64 " length 0x%" PRIx64 " is outside %s (0x%" PRIx64
                        " bytes)\n", ullOffset, ullLength, vWords[1], stNode.ullSize);
        return 1;
    }
    EMU_FLASH_S *pstFlash = EMU_FlashOpen(strRoot, stNode.uIndex, O_RDONLY);
    if (pstFlash == nullptr) {
        fprintf(stderr, "nvrupd-emu dump: cannot open %s: %s\n", vWords[1], strerror(errno));
        return 1;
    }
    int iRet = EMU_DumpRange(pstFlash, vWords[1], ullOffset, ullLength);
    EMU_FlashClose(pstFlash);
    // Output may still sit in the stdio buffer, so a write error can first show here. After a
    // failed dump no second message is printed.
    if (fflush(stdout) != 0 && iRet == 0) {
        fprintf(stderr, "nvrupd-emu dump: cannot write the output: %s\n", strerror(errno));
        iRet = 1;
    }
    return iRet;
}

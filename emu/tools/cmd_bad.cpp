// nvrupd-emu bad: marks, clears and lists the bad erase blocks of a NAND device.
#include "emu/model/flash.h"
#include "emu/tools/commands.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

// Lists the bad erase blocks of one device, or marks or clears a single block. The words are
// sorted from the --clear option first, then EMU_OpenTarget resolves ROOT and DEVICE; two words
// ask for the list, a third names the block to change. A block number is checked against the flash
// type and the number of erase blocks before EMU_FlashSetBad is called. Wrong usage returns
// EMU_EXIT_USAGE, other failures 1.
int EMU_BadMain(int argc, char *argv[])
{
    std::vector<const char *> vWords;
    bool bClear = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--clear") == 0) {
            bClear = true;
        } else if (argv[i][0] == '-') {
            fprintf(stderr, "nvrupd-emu bad: unknown option '%s' (see nvrupd-emu bad --help)\n", argv[i]);
            return EMU_EXIT_USAGE;
        } else {
            vWords.push_back(argv[i]);
        }
    }
    // --clear without a BLOCK is a usage error, not a listing.
    if (vWords.size() < 2 || vWords.size() > 3 || (bClear && vWords.size() != 3)) {
        fprintf(stderr, "usage: nvrupd-emu bad ROOT DEVICE [BLOCK [--clear]]\n");
        return EMU_EXIT_USAGE;
    }
    std::string strRoot;
    EMU_MTD_NODE_S stNode;
    if (EMU_OpenTarget(vWords[0], vWords[1], strRoot, stNode) != 0) {
        return 1;
    }
    if (vWords.size() == 2) {
        std::vector<uint64_t> vBlocks;
        if (EMU_FlashListBad(strRoot, stNode.uIndex, vBlocks) != 0) {
            fprintf(stderr, "nvrupd-emu bad: cannot read the bad blocks: %s\n", strerror(errno));
            return 1;
        }
        for (uint64_t ull : vBlocks) {
            // Block number, then its byte offset in the device: block 3 with 0x20000-byte erase
            // blocks prints "3 0x00060000".
            printf("%" PRIu64 " 0x%08" PRIx64 "\n", ull, ull * stNode.ulEraseSize);
        }
        return (fflush(stdout) == 0) ? 0 : 1;
    }
    uint64_t ullBlock = 0;
    if (!EMU_ParseNumber("BLOCK", vWords[2], ullBlock)) {
        return EMU_EXIT_USAGE;
    }
    if (stNode.enType != EMU_FLASH_NAND) {
        fprintf(stderr, "nvrupd-emu bad: %s is NOR flash, which has no bad blocks\n", vWords[1]);
        return 1;
    }
    // Rounds up, so a partial last block counts: 0x50000 bytes in blocks of 0x20000 make 3,
    // numbered 0 to 2.
    uint64_t ullBlocks = (stNode.ullSize + stNode.ulEraseSize - 1) / stNode.ulEraseSize;
    if (ullBlock >= ullBlocks) {
        fprintf(stderr, "nvrupd-emu bad: %s has %" PRIu64 " erase blocks (0 to %" PRIu64 "), not block %" PRIu64 "\n",
                vWords[1], ullBlocks, ullBlocks - 1, ullBlock);
        return 1;
    }
    if (EMU_FlashSetBad(strRoot, stNode.uIndex, ullBlock, !bClear) != 0) {
        fprintf(stderr, "nvrupd-emu bad: cannot change block %" PRIu64 " of %s: %s\n", ullBlock, vWords[1],
                strerror(errno));
        return 1;
    }
    return 0;
}

// The emulated flash chip: one sparse backing file under ROOT/.emu/ and a table of
// MTD nodes, each a window into it. Open devices behave like the kernel's MTD
// character driver on real flash; bad blocks and injected faults live in files
// beside the chip, changed under a lock, so they hold across processes.
//
// Functions follow the system-call contract: -1 (or nullptr) with errno set.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#define EMU_NAND_PAGE_SIZE 2048u
#define EMU_NAND_OOB_SIZE 64u
#define EMU_MTD_NAME_MAX 15u

enum EMU_FLASH_TYPE_E {
    EMU_FLASH_NOR = 1,
    EMU_FLASH_NAND = 2,
};

// One MTD node: /dev/mtd<uIndex> is the window [ullOffset, ullOffset + ullSize) of
// the chip.
struct EMU_MTD_NODE_S {
    uint32_t uIndex = 0;
    uint64_t ullOffset = 0;
    uint64_t ullSize = 0;
    uint32_t ulEraseSize = 0;
    uint32_t ulWriteSize = 1;
    EMU_FLASH_TYPE_E enType = EMU_FLASH_NOR;
    std::string strName;
};

// Injected faults of one node. Counts are "how many more"; the *At values are
// 1-based positions counted from when the fault was set (0: none).
struct EMU_FAULT_S {
    uint32_t uFailErases = 0;   // the next K erases fail with EIO
    uint32_t uFailWrites = 0;   // the next K writes fail with EIO
    uint32_t uFailEraseAt = 0;  // the Nth erase fails with EIO
    uint32_t uFailWriteAt = 0;  // the Nth write fails with EIO
    uint32_t uEraseCount = 0;   // erases seen since uFailEraseAt was set
    uint32_t uWriteCount = 0;   // writes seen since uFailWriteAt was set
    uint32_t uDropWrites = 0;   // the next K writes succeed but store nothing
    uint32_t uFlipWrites = 0;   // the next K writes succeed but flip one bit
    bool bBadBlockUnsupported = false; // MEMGETBADBLOCK answers EOPNOTSUPP

    [[nodiscard]] bool IsEmpty() const;
};

// ---- layout (nvrupd-emu create) --------------------------------------------
// True when every character of the root path is one that a shell takes literally
// ([A-Za-z0-9/._+-]): the tool builds shell command lines from paths under it.
[[nodiscard]] bool EMU_RootIsSafe(const std::string &strRoot);

// True when the folder strRoot (absolute) is the caller's own and nobody else
// can change what it holds: it belongs to the caller, no one else may write it,
// and every folder above it belongs to root or to the caller and is either
// writable by them alone or sticky (as /tmp). Otherwise strWhy tells what is
// wrong. Another user could otherwise swap ROOT/bin, which comes first on the
// tool's PATH.
[[nodiscard]] bool EMU_RootIsPrivate(const std::string &strRoot, std::string &strWhy);

// Makes ROOT/.emu/ with a chip of ullChipSize bytes that reads 0xFF everywhere,
// the node table, and empty bad-block and fault state. ROOT must exist.
[[nodiscard]] int EMU_FlashCreate(const std::string &strRoot, uint64_t ullChipSize,
                                  const std::vector<EMU_MTD_NODE_S> &vNodes);

// The node table of the device at ROOT, in index order.
[[nodiscard]] int EMU_FlashReadNodes(const std::string &strRoot, std::vector<EMU_MTD_NODE_S> &vNodes);

// Index K of a device path "/dev/mtdK" (as written, not rerooted); -1 if the
// path has another form.
[[nodiscard]] int EMU_FlashParseDevice(const char *pszDevice);

// The node of index uIndex; -1 with ENODEV when the chip has none.
[[nodiscard]] int EMU_FlashFindNode(const std::string &strRoot, uint32_t uIndex, EMU_MTD_NODE_S &stNode);

// /proc/mtd text for the nodes, in the kernel's format.
[[nodiscard]] std::string EMU_FlashProcMtd(const std::vector<EMU_MTD_NODE_S> &vNodes);

// ---- state (nvrupd-emu bad / fault) -----------------------------------------
// Mark or clear erase block uBlock (counted in the node's erase blocks) bad.
// EINVAL outside the node, EOPNOTSUPP on NOR (which has no bad blocks).
[[nodiscard]] int EMU_FlashSetBad(const std::string &strRoot, uint32_t uIndex, uint64_t ullBlock, bool bBad);

// Bad erase blocks of the node (block numbers within it).
[[nodiscard]] int EMU_FlashListBad(const std::string &strRoot, uint32_t uIndex, std::vector<uint64_t> &vBlocks);

[[nodiscard]] int EMU_FlashGetFault(const std::string &strRoot, uint32_t uIndex, EMU_FAULT_S &stFault);
// Replaces the node's fault state (an empty one clears it).
[[nodiscard]] int EMU_FlashSetFault(const std::string &strRoot, uint32_t uIndex, const EMU_FAULT_S &stFault);

// ---- power cut (nvrupd-emu fault --power-cut-at) ----------------------------
// Armed, the uAt-th erase or write on any node of the chip from arming is left
// half done (its first half changed), every other process on the root is killed
// with SIGKILL, and the process doing the operation kills itself the same way.
struct EMU_POWER_CUT_S {
    uint32_t uAt = 0;    // 1-based; 0: not armed
    uint32_t uCount = 0; // erases and writes seen since arming
    bool bFired = false; // the cut happened; the fields below tell where
    bool bErase = false; // an erase (else a write)
    uint32_t uIndex = 0; // node of the cut operation
    uint64_t ullOffset = 0;
    uint64_t ullLength = 0;
    uint64_t ullDone = 0; // bytes of the operation that were carried out
};

[[nodiscard]] int EMU_FlashGetPowerCut(const std::string &strRoot, EMU_POWER_CUT_S &stCut);
// Replaces the power-cut state (a default one disarms and forgets a cut).
[[nodiscard]] int EMU_FlashSetPowerCut(const std::string &strRoot, const EMU_POWER_CUT_S &stCut);

// ---- open devices -------------------------------------------------------------
struct EMU_FLASH_S; // one open file of an MTD node: its own position

// iFlags: O_RDONLY, O_WRONLY or O_RDWR (other bits ignored).
[[nodiscard]] EMU_FLASH_S *EMU_FlashOpen(const std::string &strRoot, uint32_t uIndex, int iFlags);
int EMU_FlashClose(EMU_FLASH_S *pstFlash);

[[nodiscard]] const EMU_MTD_NODE_S &EMU_FlashNode(const EMU_FLASH_S *pstFlash);

[[nodiscard]] ssize_t EMU_FlashRead(EMU_FLASH_S *pstFlash, void *pBuf, size_t uLen);
// Programming only clears bits. NOR takes any number of writes between erases,
// each ANDed into what is there. A NAND page takes one: a write over a page that
// does not read all 0xFF fails with EIO and stores nothing (whether a page was
// programmed is read off the chip, so a page programmed with 0xFF alone still
// counts as erased). Bad blocks and injected write faults fail with EIO too.
[[nodiscard]] ssize_t EMU_FlashWrite(EMU_FLASH_S *pstFlash, const void *pBuf, size_t uLen);
[[nodiscard]] off_t EMU_FlashLseek(EMU_FLASH_S *pstFlash, off_t lOffset, int iWhence);
// MEMGETINFO, MEMERASE, MEMUNLOCK, MEMGETBADBLOCK; other requests fail with ENOTTY.
[[nodiscard]] int EMU_FlashIoctl(EMU_FLASH_S *pstFlash, unsigned long ulRequest, void *pArg);

// Reads uLen bytes at ullOffset of the node without a position (dump); reads
// stop at the node's end. Returns the bytes read or -1.
[[nodiscard]] ssize_t EMU_FlashPread(EMU_FLASH_S *pstFlash, void *pBuf, size_t uLen, uint64_t ullOffset);

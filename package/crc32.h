// The CRC-32/MPEG-2 paths behind UPDATE_CalcCrc32, exposed for the tests and the
// benchmark, and the in-place sum of a file range. All paths give identical
// results for any buffer, length and running value.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// One table lookup per byte: the reference the others are checked against.
[[nodiscard]] uint32_t UPDATE_Crc32Bytewise(const uint8_t *pucBuf, size_t uLen, uint32_t uCrc);
// Eight tables, eight bytes per step; the portable path (ARM, and builds
// without the acceleration library).
[[nodiscard]] uint32_t UPDATE_Crc32Slice8(const uint8_t *pucBuf, size_t uLen, uint32_t uCrc);
// The x86-64 workstation path through libisal, whose crc32_ieee is this CRC with
// the register complemented on the way in and out. Slicing-by-8 in a build
// without the library.
[[nodiscard]] uint32_t UPDATE_Crc32Accel(const uint8_t *pucBuf, size_t uLen, uint32_t uCrc);
// 1 when UPDATE_Crc32Accel (and so UPDATE_CalcCrc32) runs the library.
[[nodiscard]] int UPDATE_Crc32AccelAvailable();

// The running value advanced over uBytes zero-free bytes of message: for a
// message A followed by B, CRC(c, A B) = UPDATE_Crc32Shift(CRC(c, A), |B|) ^
// CRC(0, B). Lets independent parts of a file be summed separately.
[[nodiscard]] uint32_t UPDATE_Crc32Shift(uint32_t uCrc, uint64_t ullBytes);

// ---- a file range, summed in place ----------------------------------------------
#define UPDATE_CRC_TO_END (-1)     // llLen: up to the end of the file
#define UPDATE_CRC_ERR_READ (-1)   // a read failed; errno tells why
#define UPDATE_CRC_ERR_NOMEM (-2)  // the read buffer could not be allocated
#define UPDATE_CRC_WINDOW (2u << 20) // bytes of a file mapped at a time

// Advances *puCrc over llLen bytes of the open, seekable file from offset llFrom
// (UPDATE_CRC_TO_END: to its end; a file that ends first ends the sum). A regular
// file is read in place through read-only mappings of UPDATE_CRC_WINDOW bytes,
// one at a time, so memory stays one window whatever the size; whatever cannot
// be mapped goes through one 256 KiB read buffer. The file position is left
// alone (positioned reads), so threads may sum parts of one descriptor. 0 with
// *pllDone the bytes summed, or UPDATE_CRC_ERR_*; *puCrc and *pllDone then hold
// what was summed before the failure.
[[nodiscard]] int UPDATE_Crc32File(int iFd, off_t llFrom, off_t llLen, uint32_t *puCrc, off_t *pllDone);

// The same pass with any consumer of the bytes: pfnScan sees the range in
// order, in pieces of up to UPDATE_CRC_WINDOW bytes, so that one pass can feed
// both the CRC and a digest.
using UPDATE_SCAN_FN = void (*)(void *pCtx, const uint8_t *pucData, size_t uLen);
[[nodiscard]] int UPDATE_ScanFile(int iFd, off_t llFrom, off_t llLen, UPDATE_SCAN_FN pfnScan, void *pCtx,
                                  off_t *pllDone);

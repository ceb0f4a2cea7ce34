// The CRC-32/MPEG-2 paths behind UPDATE_CalcCrc32, exposed for the tests and the
// benchmark. All give identical results for any buffer, length and running value.
#pragma once

#include <cstddef>
#include <cstdint>

// One table lookup per byte: the reference the others are checked against.
[[nodiscard]] uint32_t UPDATE_Crc32Bytewise(const uint8_t *pucBuf, size_t uLen, uint32_t uCrc);
// Eight tables, eight bytes per step; the portable path (ARM).
[[nodiscard]] uint32_t UPDATE_Crc32Slice8(const uint8_t *pucBuf, size_t uLen, uint32_t uCrc);
// Carry-less multiply folding (x86-64 with PCLMULQDQ and SSE4.1). Falls back to
// slicing-by-8 where the CPU or the build has no such path.
[[nodiscard]] uint32_t UPDATE_Crc32Fold(const uint8_t *pucBuf, size_t uLen, uint32_t uCrc);
// 1 when UPDATE_Crc32Fold really folds on this CPU.
[[nodiscard]] int UPDATE_Crc32FoldAvailable();

// The running value advanced over uBytes zero-free bytes of message: for a
// message A followed by B, CRC(c, A B) = UPDATE_Crc32Shift(CRC(c, A), |B|) ^
// CRC(0, B). Lets independent parts of a file be summed separately.
[[nodiscard]] uint32_t UPDATE_Crc32Shift(uint32_t uCrc, uint64_t ullBytes);

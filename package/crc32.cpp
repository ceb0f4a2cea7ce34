// CRC-32/MPEG-2: polynomial 0x04C11DB7, most significant bit first, no
// reflection, no final XOR.
#include "package/crc32.h"
#include "package/package.h"

#include <array>

#if NVRUPD_CRC_ISAL
#include <isa-l/crc.h>
#endif

namespace {

constexpr uint32_t UPDATE_CRC_POLY = 0x04C11DB7u;

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Table k holds the CRC of byte i followed by k zero bytes, so eight bytes
// can be folded in with eight independent lookups.
constexpr CrcTables UPDATE_MakeCrcTables()
{
    CrcTables tbl{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int b = 0; b < 8; b++) {
            c = (c & 0x80000000u) != 0 ? (c << 1) ^ UPDATE_CRC_POLY : c << 1;
        }
        tbl[0][i] = c;
    }
    for (size_t k = 1; k < 8; k++) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = tbl[k - 1][i];
            tbl[k][i] = (c << 8) ^ tbl[0][c >> 24];
        }
    }
    return tbl;
}

constexpr CrcTables g_aulCrcTbl = UPDATE_MakeCrcTables();
static_assert(g_aulCrcTbl[0][1] == UPDATE_CRC_POLY, "entry 1 is the polynomial");

inline uint32_t UPDATE_Crc32Tail(const uint8_t *p, size_t uLen, uint32_t c)
{
    for (size_t i = 0; i < uLen; i++) {
        c = (c << 8) ^ g_aulCrcTbl[0][(c >> 24) ^ p[i]];
    }
    return c;
}

// a * b mod P over GF(2).
uint32_t UPDATE_PolyMulMod(uint32_t a, uint32_t b)
{
    uint32_t r = 0;
    for (int i = 31; i >= 0; i--) {
        r = (r & 0x80000000u) != 0 ? (r << 1) ^ UPDATE_CRC_POLY : r << 1;
        if (((b >> i) & 1u) != 0) {
            r ^= a;
        }
    }
    return r;
}

} // namespace

uint32_t UPDATE_Crc32Bytewise(const uint8_t *pucBuf, size_t uLen, uint32_t uCrc)
{
    return UPDATE_Crc32Tail(pucBuf, uLen, uCrc);
}

namespace {

// One slicing-by-8 step: eight bytes, words assembled big-endian from bytes so
// neither alignment nor host byte order matters. Always inlined: the size-tuned
// device build would otherwise call it, which costs the loop a fifth more
// instructions per byte.
__attribute__((always_inline)) inline uint32_t UPDATE_Slice8Step(const uint8_t *p, uint32_t c)
{
    const auto &t = g_aulCrcTbl;
    uint32_t w1 = ((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                   (static_cast<uint32_t>(p[2]) << 8) | p[3]) ^
                  c;
    uint32_t w2 = (static_cast<uint32_t>(p[4]) << 24) | (static_cast<uint32_t>(p[5]) << 16) |
                  (static_cast<uint32_t>(p[6]) << 8) | p[7];
    uint32_t uLo = (t[3][w2 >> 24] ^ t[2][(w2 >> 16) & 0xFF]) ^ (t[1][(w2 >> 8) & 0xFF] ^ t[0][w2 & 0xFF]);
    uint32_t uHi = (t[7][w1 >> 24] ^ t[6][(w1 >> 16) & 0xFF]) ^ (t[5][(w1 >> 8) & 0xFF] ^ t[4][w1 & 0xFF]);
    return uHi ^ uLo;
}

// From here on a buffer is summed as two halves side by side: two independent
// chains of lookups keep the CPU busy, and the halves are joined exactly.
constexpr size_t UPDATE_SLICE_SPLIT_LEN = 65536;

} // namespace

uint32_t UPDATE_Crc32Slice8(const uint8_t *p, size_t uLen, uint32_t c)
{
    if (uLen >= UPDATE_SLICE_SPLIT_LEN) {
        size_t uHalf = (uLen / 2) & ~static_cast<size_t>(7);
        const uint8_t *q = p + uHalf;
        uint32_t d = 0;
        for (size_t i = 0; i < uHalf; i += 8) {
            c = UPDATE_Slice8Step(p + i, c);
            d = UPDATE_Slice8Step(q + i, d);
        }
        size_t uRest = uLen - 2 * uHalf;
        d = UPDATE_Crc32Slice8(q + uHalf, uRest, d);
        return UPDATE_Crc32Shift(c, uLen - uHalf) ^ d;
    }
    while (uLen >= 8) {
        c = UPDATE_Slice8Step(p, c);
        p += 8;
        uLen -= 8;
    }
    return UPDATE_Crc32Tail(p, uLen, c);
}

int UPDATE_Crc32AccelAvailable()
{
    return NVRUPD_CRC_ISAL != 0 ? 1 : 0;
}

uint32_t UPDATE_Crc32Accel(const uint8_t *pucBuf, size_t uLen, uint32_t uCrc)
{
#if NVRUPD_CRC_ISAL
    if (uLen == 0) {
        return uCrc;
    }
    // The library complements the register as it starts and as it ends; this
    // CRC keeps it plain, so both ends are complemented back.
    return ~crc32_ieee(~uCrc, pucBuf, static_cast<uint64_t>(uLen));
#else
    return UPDATE_Crc32Slice8(pucBuf, uLen, uCrc);
#endif
}

uint32_t UPDATE_CalcCrc32(const void *pBuf, size_t uLen, uint32_t uCrc)
{
    if (uLen == 0) {
        return uCrc;
    }
    return UPDATE_Crc32Accel(static_cast<const uint8_t *>(pBuf), uLen, uCrc);
}

uint32_t UPDATE_Crc32Shift(uint32_t uCrc, uint64_t ullBytes)
{
    // Multiply by x^(8 * ullBytes) mod P, squaring x^8 for each bit of the count.
    uint32_t uPow = 1u << 8; // x^8
    while (ullBytes != 0) {
        if ((ullBytes & 1u) != 0) {
            uCrc = UPDATE_PolyMulMod(uCrc, uPow);
        }
        uPow = UPDATE_PolyMulMod(uPow, uPow);
        ullBytes >>= 1;
    }
    return uCrc;
}

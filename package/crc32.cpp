// CRC-32/MPEG-2: polynomial 0x04C11DB7, most significant bit first, no
// reflection, no final XOR.
#include "package/crc32.h"
#include "package/package.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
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

#if defined(__x86_64__)
// x^n mod P, for the folding distances.
constexpr uint64_t UPDATE_XPowMod(unsigned n)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < n; i++) {
        r <<= 1;
        if ((r & 0x100000000ull) != 0) {
            r ^= 0x100000000ull | UPDATE_CRC_POLY;
        }
    }
    return r;
}

#define UPDATE_FOLD_TARGET __attribute__((target("pclmul,sse4.1,ssse3")))

// Folds a 128-bit remainder D bits forward: high half times x^(D+64), low half
// times x^D, each congruent modulo P; k holds {x^D, x^(D+64)} mod P.
UPDATE_FOLD_TARGET inline __m128i UPDATE_Fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

UPDATE_FOLD_TARGET inline __m128i UPDATE_FoldKey(unsigned uBits)
{
    return _mm_set_epi64x(static_cast<long long>(UPDATE_XPowMod(uBits + 64)),
                          static_cast<long long>(UPDATE_XPowMod(uBits)));
}

UPDATE_FOLD_TARGET uint32_t UPDATE_Crc32Clmul(const uint8_t *p, size_t uLen, uint32_t uCrc)
{
    // Bytes in memory order become the polynomial's coefficients from the top.
    const __m128i mSwap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#define Load(q) _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), mSwap)
    static const __m128i k512 = UPDATE_FoldKey(512);
    static const __m128i k384 = UPDATE_FoldKey(384);
    static const __m128i k256 = UPDATE_FoldKey(256);
    static const __m128i k128 = UPDATE_FoldKey(128);

    size_t uBlocks = uLen / 16;
    // The running value joins the first 32 message bits.
    __m128i x0 = _mm_xor_si128(Load(p), _mm_set_epi32(static_cast<int>(uCrc), 0, 0, 0));
    __m128i x1 = Load(p + 16);
    __m128i x2 = Load(p + 32);
    __m128i x3 = Load(p + 48);
    p += 64;
    uBlocks -= 4;
    while (uBlocks >= 4) {
        x0 = _mm_xor_si128(UPDATE_Fold(x0, k512), Load(p));
        x1 = _mm_xor_si128(UPDATE_Fold(x1, k512), Load(p + 16));
        x2 = _mm_xor_si128(UPDATE_Fold(x2, k512), Load(p + 32));
        x3 = _mm_xor_si128(UPDATE_Fold(x3, k512), Load(p + 48));
        p += 64;
        uBlocks -= 4;
    }
    __m128i x = _mm_xor_si128(_mm_xor_si128(UPDATE_Fold(x0, k384), UPDATE_Fold(x1, k256)),
                              _mm_xor_si128(UPDATE_Fold(x2, k128), x3));
    while (uBlocks > 0) {
        x = _mm_xor_si128(UPDATE_Fold(x, k128), Load(p));
        p += 16;
        uBlocks--;
    }
    // The remainder R stands for the message so far; its CRC from 0 is R * x^32
    // mod P, which the tables finish in 16 steps.
    alignas(16) uint8_t aucRest[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(aucRest), _mm_shuffle_epi8(x, mSwap));
    uint32_t c = UPDATE_Crc32Slice8(aucRest, sizeof(aucRest), 0);
    return UPDATE_Crc32Tail(p, uLen % 16, c);
#undef Load
}

int UPDATE_CpuCanFold()
{
    static const int s_iCan = (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") &&
                               __builtin_cpu_supports("ssse3"))
                                  ? 1
                                  : 0;
    return s_iCan;
}
#endif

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

// Below this the set-up of the folding path costs more than it saves.
constexpr size_t UPDATE_FOLD_MIN_LEN = 128;

} // namespace

uint32_t UPDATE_Crc32Bytewise(const uint8_t *pucBuf, size_t uLen, uint32_t uCrc)
{
    return UPDATE_Crc32Tail(pucBuf, uLen, uCrc);
}

namespace {

// One slicing-by-8 step: eight bytes, words assembled big-endian from bytes so
// neither alignment nor host byte order matters.
inline uint32_t UPDATE_Slice8Step(const uint8_t *p, uint32_t c)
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

int UPDATE_Crc32FoldAvailable()
{
#if defined(__x86_64__)
    return UPDATE_CpuCanFold();
#else
    return 0;
#endif
}

uint32_t UPDATE_Crc32Fold(const uint8_t *pucBuf, size_t uLen, uint32_t uCrc)
{
#if defined(__x86_64__)
    if (uLen >= UPDATE_FOLD_MIN_LEN && UPDATE_CpuCanFold() != 0) {
        return UPDATE_Crc32Clmul(pucBuf, uLen, uCrc);
    }
#endif
    return UPDATE_Crc32Slice8(pucBuf, uLen, uCrc);
}

uint32_t UPDATE_CalcCrc32(const void *pBuf, size_t uLen, uint32_t uCrc)
{
    if (uLen == 0) {
        return uCrc;
    }
    return UPDATE_Crc32Fold(static_cast<const uint8_t *>(pBuf), uLen, uCrc);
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

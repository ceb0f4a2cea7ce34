// The CRC paths against a bit-at-a-time reference.
#include "package/crc32.h"
#include "package/package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

uint32_t RefCrc(const uint8_t *p, size_t n, uint32_t c)
{
    for (size_t i = 0; i < n; i++) {
        c ^= static_cast<uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; b++) {
            c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
        }
    }
    return c;
}

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

using CrcFn = uint32_t (*)(const uint8_t *, size_t, uint32_t);
struct Path {
    const char *name;
    CrcFn fn;
};
const Path kPaths[] = {
    {"bytewise", UPDATE_Crc32Bytewise},
    {"slice8", UPDATE_Crc32Slice8},
    {"accel", UPDATE_Crc32Accel},
    {"public", [](const uint8_t *p, size_t n, uint32_t c) { return UPDATE_CalcCrc32(p, n, c); }},
};

TEST(Crc, CheckValueAndEmpty)
{
    const char *psz = "123456789";
    for (const Path &path : kPaths) {
        EXPECT_EQ(path.fn(reinterpret_cast<const uint8_t *>(psz), 9, UPDATE_CRC32_INIT), 0x0376E6E7u) << path.name;
        EXPECT_EQ(path.fn(nullptr, 0, UPDATE_CRC32_INIT), 0xFFFFFFFFu) << path.name;
    }
}

// Every length up to 1100 at all 16 alignments, with a non-trivial running value.
TEST(Crc, AllLengthsAndAlignments)
{
    std::vector<uint8_t> data = RandomBytes(1100 + 16, 1);
    for (size_t align = 0; align < 16; align++) {
        for (size_t len = 0; len <= 1100; len++) {
            const uint8_t *p = data.data() + align;
            uint32_t ref = RefCrc(p, len, 0x12345678u ^ static_cast<uint32_t>(len));
            for (const Path &path : kPaths) {
                ASSERT_EQ(path.fn(p, len, 0x12345678u ^ static_cast<uint32_t>(len)), ref)
                    << path.name << " len " << len << " align " << align;
            }
        }
    }
}

TEST(Crc, LargeOddSizesAndChainedSplits)
{
    std::vector<uint8_t> data = RandomBytes((3u << 20) + 4099, 2);
    uint32_t ref = RefCrc(data.data(), data.size(), UPDATE_CRC32_INIT);
    std::mt19937 rng(3);
    for (const Path &path : kPaths) {
        EXPECT_EQ(path.fn(data.data(), data.size(), UPDATE_CRC32_INIT), ref) << path.name;
        EXPECT_EQ(path.fn(data.data() + 1, data.size() - 1, RefCrc(data.data(), 1, UPDATE_CRC32_INIT)), ref)
            << path.name;
        for (int round = 0; round < 8; round++) {
            uint32_t c = UPDATE_CRC32_INIT;
            size_t pos = 0;
            while (pos < data.size()) {
                size_t n = std::min<size_t>(data.size() - pos, rng() % (round < 4 ? 300000 : 700));
                c = path.fn(data.data() + pos, n, c);
                pos += n;
            }
            EXPECT_EQ(c, ref) << path.name << " round " << round;
        }
    }
}

// Parts summed separately and joined give the CRC of the whole.
TEST(Crc, ShiftJoinsParts)
{
    std::vector<uint8_t> data = RandomBytes(100000, 4);
    std::mt19937 rng(5);
    for (int round = 0; round < 50; round++) {
        size_t cut = round == 0 ? 0 : (round == 1 ? data.size() : rng() % data.size());
        uint32_t whole = RefCrc(data.data(), data.size(), UPDATE_CRC32_INIT);
        uint32_t a = UPDATE_CalcCrc32(data.data(), cut, UPDATE_CRC32_INIT);
        uint32_t b = UPDATE_CalcCrc32(data.data() + cut, data.size() - cut, 0);
        EXPECT_EQ(UPDATE_Crc32Shift(a, data.size() - cut) ^ b, whole) << cut;
    }
    // Long distances: shifting by 2^33 bytes equals shifting twice by 2^32.
    EXPECT_EQ(UPDATE_Crc32Shift(0x1234567u, 1ull << 33),
              UPDATE_Crc32Shift(UPDATE_Crc32Shift(0x1234567u, 1ull << 32), 1ull << 32));
}

// The library path is taken on exactly the builds that found the library, and
// only on x86-64.
TEST(Crc, LibraryPathExactlyWhereBuiltIn)
{
    EXPECT_EQ(UPDATE_Crc32AccelAvailable(), NVRUPD_CRC_ISAL);
#if !defined(__x86_64__)
    EXPECT_EQ(UPDATE_Crc32AccelAvailable(), 0);
#endif
}

} // namespace

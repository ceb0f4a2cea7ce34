// Files summed in place (mapped windows, and the read buffer where mapping is
// refused) against the byte table, including sparse files past 2 GiB and 4 GiB.
#include "package/crc32.h"
#include "package/package.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr off_t kW = UPDATE_CRC_WINDOW;

class Fd {
public:
    explicit Fd(const std::string &path) : fd_(open(path.c_str(), O_RDONLY)) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

uint32_t ByteTable(const std::string &s, size_t from, size_t len, uint32_t c)
{
    return UPDATE_Crc32Bytewise(reinterpret_cast<const uint8_t *>(s.data()) + from, len, c);
}

// Ranges of files around the window size: every result equals the byte table
// over the same bytes, and the count says how many were summed.
TEST(CrcFile, RangesAcrossWindowsEqualTheByteTable)
{
    ts::TempDir dir;
    struct Case {
        size_t size;
        off_t from;
        off_t len;
    };
    const Case cases[] = {
        {0, 0, UPDATE_CRC_TO_END},
        {4096, 4096, UPDATE_CRC_TO_END},                      // an empty data region
        {4095, 4096, UPDATE_CRC_TO_END},                      // starts past the end
        {4097, 4096, UPDATE_CRC_TO_END},
        {size_t(kW) - 1, 0, UPDATE_CRC_TO_END},
        {size_t(kW), 0, UPDATE_CRC_TO_END},
        {size_t(kW) + 1, 0, UPDATE_CRC_TO_END},
        {size_t(kW) + 4096, 4096, UPDATE_CRC_TO_END},         // the package's last window is one page
        {size_t(2 * kW) + 4097, 4096, UPDATE_CRC_TO_END},
        {size_t(2 * kW) + 4097, 1, UPDATE_CRC_TO_END},        // not on a page
        {size_t(2 * kW) + 4097, kW - 1, 3},                   // a few bytes across a window edge
        {size_t(2 * kW) + 4097, 4095, kW + 2},
        {size_t(3 * kW), kW, kW},                             // exactly one window
        {size_t(kW) + 100, 50, 2 * kW},                       // asks for more than there is
    };
    for (const Case &c : cases) {
        std::string data = ts::RandomBytes(c.size, static_cast<unsigned>(c.size + static_cast<size_t>(c.from)));
        ASSERT_TRUE(ts::WriteFile(dir / "f", data));
        Fd fd(dir / "f");
        ASSERT_GE(fd.get(), 0);
        size_t from = std::min(static_cast<size_t>(c.from), data.size());
        size_t len = c.len < 0 ? data.size() - from : std::min(static_cast<size_t>(c.len), data.size() - from);
        uint32_t crc = 0x9E3779B9u;
        off_t done = -1;
        ASSERT_EQ(UPDATE_Crc32File(fd.get(), c.from, c.len, &crc, &done), 0);
        EXPECT_EQ(crc, ByteTable(data, from, len, 0x9E3779B9u)) << c.size << " from " << c.from << " len " << c.len;
        EXPECT_EQ(done, static_cast<off_t>(len)) << c.size << " from " << c.from;
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0) << "the position is left alone";
    }
}

// Consecutive ranges carry the running value like consecutive buffers do.
TEST(CrcFile, ChainedRangesEqualTheWhole)
{
    ts::TempDir dir;
    std::string data = ts::RandomBytes(size_t(4 * kW) + 777, 7);
    ASSERT_TRUE(ts::WriteFile(dir / "f", data));
    Fd fd(dir / "f");
    uint32_t crc = UPDATE_CRC32_INIT;
    off_t pos = 0;
    for (off_t step : {off_t(1), kW - 2, off_t(4096), kW, off_t(12345), kW + 3}) {
        off_t done = 0;
        ASSERT_EQ(UPDATE_Crc32File(fd.get(), pos, step, &crc, &done), 0);
        ASSERT_EQ(done, step);
        pos += done;
    }
    off_t done = 0;
    ASSERT_EQ(UPDATE_Crc32File(fd.get(), pos, UPDATE_CRC_TO_END, &crc, &done), 0);
    EXPECT_EQ(pos + done, static_cast<off_t>(data.size()));
    EXPECT_EQ(crc, ByteTable(data, 0, data.size(), UPDATE_CRC32_INIT));
}

// What cannot be mapped (a kernel file, a character device) goes through the
// read buffer with the same result; what cannot be read is an error.
TEST(CrcFile, UnmappableFilesAreReadAndFailuresReported)
{
    {
        std::string text = ts::ReadFile("/proc/version");
        ASSERT_FALSE(text.empty());
        Fd fd("/proc/version");
        uint32_t crc = UPDATE_CRC32_INIT;
        off_t done = 0;
        ASSERT_EQ(UPDATE_Crc32File(fd.get(), 0, UPDATE_CRC_TO_END, &crc, &done), 0);
        EXPECT_EQ(crc, ByteTable(text, 0, text.size(), UPDATE_CRC32_INIT));
        EXPECT_EQ(done, static_cast<off_t>(text.size()));
    }
    {
        Fd fd("/dev/zero");
        const off_t len = 3 * off_t(UPDATE_PKG_BUF_LEN) + 5;
        uint32_t crc = 0x12345678u;
        off_t done = 0;
        ASSERT_EQ(UPDATE_Crc32File(fd.get(), 0, len, &crc, &done), 0);
        EXPECT_EQ(done, len);
        EXPECT_EQ(crc, ByteTable(std::string(static_cast<size_t>(len), '\0'), 0, static_cast<size_t>(len), 0x12345678u));
    }
    {
        ts::TempDir dir;
        ASSERT_TRUE(ts::WriteFile(dir / "f", "x"));
        int fd = open((dir / "f").c_str(), O_WRONLY); // not readable
        ASSERT_GE(fd, 0);
        uint32_t crc = UPDATE_CRC32_INIT;
        off_t done = 0;
        errno = 0;
        EXPECT_EQ(UPDATE_Crc32File(fd, 0, UPDATE_CRC_TO_END, &crc, &done), UPDATE_CRC_ERR_READ);
        EXPECT_EQ(errno, EBADF);
        close(fd);
    }
}

// A sparse file past 4 GiB with data across the 2 GiB and 4 GiB marks and at
// its end: window offsets beyond what 32 bits hold (the ARM build's size_t) come
// out right. The expected values are the byte table over the data pieces, the
// holes between them carried with UPDATE_Crc32Shift (zeros from any value).
// Only the ranges asked for are read: reading a hole costs the kernel a zeroed
// page, so the whole-file pass is made on a package just past 2 GiB.
struct Piece {
    off_t at;
    std::string data;
};

void WriteSparse(const std::string &path, off_t size, const std::vector<Piece> &pieces)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    for (const Piece &p : pieces) {
        ASSERT_EQ(pwrite(fd, p.data.data(), p.data.size(), p.at), static_cast<ssize_t>(p.data.size()));
    }
    close(fd);
}

// The CRC of [from, to) of a sparse file from its pieces (in order).
uint32_t FromPieces(const std::vector<Piece> &pieces, off_t from, off_t to, uint32_t c)
{
    off_t pos = from;
    for (const Piece &p : pieces) {
        off_t a = std::max(pos, p.at);
        off_t b = std::min(to, p.at + static_cast<off_t>(p.data.size()));
        if (a >= b) {
            continue;
        }
        c = UPDATE_Crc32Shift(c, static_cast<uint64_t>(a - pos));
        c = ByteTable(p.data, static_cast<size_t>(a - p.at), static_cast<size_t>(b - a), c);
        pos = b;
    }
    return UPDATE_Crc32Shift(c, static_cast<uint64_t>(to - pos));
}

TEST(CrcFile, SparseFilesAcrossTheTwoAndFourGiBMarks)
{
    ts::TempDir dir;
    const off_t two = off_t(1) << 31;
    const off_t four = off_t(1) << 32;
    const off_t size = four + kW + 12345;
    const std::vector<Piece> pieces = {
        {4096, ts::RandomBytes(5000, 1)},
        {two - 70001, ts::RandomBytes(size_t(kW) + 140001, 2)},
        {four - kW / 2 - 3, ts::RandomBytes(size_t(kW) + 140001, 3)},
        {size - 9999, ts::RandomBytes(9999, 4)},
    };
    ASSERT_NO_FATAL_FAILURE(WriteSparse(dir / "sparse", size, pieces));
    Fd fd(dir / "sparse");
    ASSERT_GE(fd.get(), 0);
    for (off_t mark : {two, four}) {
        for (off_t from : {mark - kW - 1, mark - 4096, mark - 1, mark, mark + 1}) {
            uint32_t crc = 0xA5A5A5A5u;
            off_t done = 0;
            ASSERT_EQ(UPDATE_Crc32File(fd.get(), from, kW + 8193, &crc, &done), 0);
            EXPECT_EQ(done, kW + 8193);
            EXPECT_EQ(crc, FromPieces(pieces, from, from + kW + 8193, 0xA5A5A5A5u)) << "from " << from;
        }
    }
    // From below 4 GiB to the end of the file.
    uint32_t crc = 0x01020304u;
    off_t done = 0;
    ASSERT_EQ(UPDATE_Crc32File(fd.get(), four - kW - 5, UPDATE_CRC_TO_END, &crc, &done), 0);
    EXPECT_EQ(done, size - (four - kW - 5));
    EXPECT_EQ(crc, FromPieces(pieces, four - kW - 5, size, 0x01020304u));

    // A whole package across 2 GiB, as the device checks it.
    const off_t pkgSize = two + kW + 777;
    const std::vector<Piece> pkgPieces = {
        {4096, ts::RandomBytes(3000, 5)},
        {two - 1000, ts::RandomBytes(2000, 6)},
        {pkgSize - 500, ts::RandomBytes(500, 7)},
    };
    ASSERT_NO_FATAL_FAILURE(WriteSparse(dir / "pkg", pkgSize, pkgPieces));
    Fd pkg(dir / "pkg");
    crc = 0;
    ASSERT_EQ(UPDATE_CountPkgCrc(pkg.get(), &crc), 0);
    EXPECT_EQ(crc, FromPieces(pkgPieces, UPDATE_PKG_DATA_OFFSET, pkgSize, UPDATE_CRC32_INIT));
    EXPECT_EQ(lseek(pkg.get(), 0, SEEK_CUR), pkgSize);
}

} // namespace

// The member list of an archive, in both of its forms, and what the reader
// refuses: every record that does not hold, or that the two forms do not state
// alike.
#include "custom/zip_scan.h"
#include "tests/custom/custom_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using ct::MakeZip;
using ct::ZipMember;

// Passes the length explicitly, so zero bytes inside the archive do not cut it short. The tests
// expect 0 for a list that was read and -1 for a refused one, with the members left in v.
int Scan(const std::string &zip, std::vector<UPDATE_ZIP_MEMBER_S> &v)
{
    return UPDATE_ZipScanBytes(reinterpret_cast<const unsigned char *>(zip.data()), zip.size(), v);
}

// Reads an n-byte little-endian number, n at most 8. The caller keeps off + n within the string.
uint64_t Get(const std::string &zip, size_t off, int n)
{
    uint64_t v = 0;
    // Starts at the highest byte and shifts it up as lower ones follow: bytes 34 12 give 0x12,
    // then 0x1234. Without the unsigned cast, a byte of 0x80 or more could be sign-extended and
    // overwrite the upper bits.
    for (int i = n - 1; i >= 0; i--) {
        v = (v << 8) | static_cast<unsigned char>(zip[off + static_cast<size_t>(i)]);
    }
    return v;
}

// Works on its own copy, so the caller's archive stays intact and calls can be nested to change
// two fields at once. Bits of v beyond n bytes are dropped.
std::string Put(std::string zip, size_t off, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) {
        zip[off + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return zip;
}

// One regular file of 11 bytes, one symbolic link and one directory, told apart by the octal mode.
// The tests rely on this order and on the first name being 16 characters long.
const std::vector<ZipMember> g_vMembers = {
    {"oem/manuinfo.txt", "MODEL:NVR8\n"},
    {"oem/link", "/etc/passwd", 0120777},
    {"oem/", "", 040755},
};

// Record positions of a made archive (no comment).
size_t End(const std::string &zip) { return zip.size() - 22; }
// This and the next two 64-bit positions hold only for archives made with the 64-bit records; in a
// classic one they would land on unrelated bytes.
size_t Locator(const std::string &zip) { return End(zip) - 20; }
size_t End64(const std::string &zip) { return Locator(zip) - 56; }
size_t Dir(const std::string &zip) { return static_cast<size_t>(Get(zip, End(zip) + 16, 4)); }
size_t Dir64(const std::string &zip) { return static_cast<size_t>(Get(zip, End64(zip) + 48, 8)); }

TEST(ZipScan, BothFormsListTheSameMembers)
{
    const std::string classic = MakeZip(g_vMembers);
    const std::string zip64 = MakeZip(g_vMembers, true);
    std::string commented = classic;
    // The length field is set before the text is appended, because End() counts back from the last
    // byte and would miss the record afterwards. 7 is the length of "comment".
    commented = Put(commented, End(commented) + 20, 7, 2) + "comment";
    // The stub puts 17 bytes ahead of the archive without adjusting its stored offsets, so the
    // reader has to allow for the shift, for local headers too.
    const struct {
        const char *pszWhat;
        std::string strZip;
    } astCases[] = {
        {"classic", classic},
        {"64-bit", zip64},
        {"with a comment", commented},
        {"behind a stub", "#!/bin/sh\nexit 0\n" + classic},
    };
    for (const auto &c : astCases) {
        std::vector<UPDATE_ZIP_MEMBER_S> v;
        ASSERT_EQ(Scan(c.strZip, v), 0) << c.pszWhat;
        // Has to stop the test on a mismatch, since v[0] to v[2] are indexed below.
        ASSERT_EQ(v.size(), 3u) << c.pszWhat;
        EXPECT_EQ(v[0].strName, "oem/manuinfo.txt") << c.pszWhat;
        EXPECT_EQ(v[0].ullSize, 11u) << c.pszWhat;
        EXPECT_TRUE(v[0].bLocalOk && !v[0].bLink && !v[0].bDir) << c.pszWhat;
        EXPECT_TRUE(v[1].bLink && v[1].bLocalOk) << c.pszWhat;
        EXPECT_TRUE(v[2].bDir) << c.pszWhat;
    }
    // A size beyond 32 bits is read from the 64-bit extra field.
    ZipMember stBig("oem/res.zip", "x");
    // The low 32 bits of this size are zero, so a reader that took only those would report 0.
    stBig.declaredSize = 5ull << 32;
    std::vector<UPDATE_ZIP_MEMBER_S> v;
    ASSERT_EQ(Scan(MakeZip({stBig}, true), v), 0);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].ullSize, 5ull << 32);
    // v still holds the previous member here, so this also shows that a successful scan replaces
    // old contents.
    ASSERT_EQ(Scan(MakeZip({}), v), 0);
    EXPECT_TRUE(v.empty());
}

TEST(ZipScan, RecordsThatDoNotHoldAreRefused)
{
    const std::string classic = MakeZip(g_vMembers);
    const std::string zip64 = MakeZip(g_vMembers, true);
    const size_t e = End(classic);
    const size_t d = Dir(classic);
    const size_t l = Locator(zip64);
    const size_t e64 = End64(zip64);
    const size_t d64 = Dir64(zip64);
    // Paired counts are changed together so that they agree with each other and only the entries
    // contradict them. An offset of d + 1 is refused although a stub is accepted: a stub makes the
    // stored offset too small, never too large. In the last two rows 46 is the fixed part of a
    // directory entry and 16 the first name's length, which leads to the extra field's id, with
    // its size 2 bytes on.
    const struct {
        const char *pszWhat;
        std::string strZip;
    } astCases[] = {
        {"nothing", ""},
        {"shorter than an end record", classic.substr(e + 1)},
        {"no end record", std::string(200, 'x')},
        {"bytes after the end record", classic + "x"},
        {"comment beyond the file", Put(classic, e + 20, 5, 2)},
        {"a second disk", Put(classic, e + 4, 1, 2)},
        {"directory on another disk", Put(classic, e + 6, 1, 2)},
        {"entries of this disk differ", Put(classic, e + 8, 2, 2)},
        {"more entries counted", Put(Put(classic, e + 8, 4, 2), e + 10, 4, 2)},
        {"fewer entries counted", Put(Put(classic, e + 8, 2, 2), e + 10, 2, 2)},
        {"directory larger than the file before it", Put(classic, e + 12, e + 1, 4)},
        {"directory offset past its place", Put(classic, e + 16, d + 1, 4)},
        {"bad entry signature", Put(classic, d, 0x12345678, 4)},
        {"name beyond the directory", Put(classic, d + 28, 0xFFFF, 2)},
        {"entry on another disk", Put(classic, d + 34, 1, 2)},
        {"64-bit offset without its record", Put(classic, e + 16, 0xFFFFFFFF, 4)},
        {"64-bit size without its record", Put(classic, e + 12, 0xFFFFFFFF, 4)},
        {"64-bit count without its record", Put(Put(classic, e + 8, 0xFFFF, 2), e + 10, 0xFFFF, 2)},
        {"locator pointing elsewhere", Put(zip64, l + 8, e64 - 1, 8)},
        {"locator on another disk", Put(zip64, l + 4, 1, 4)},
        {"locator of many disks", Put(zip64, l + 16, 2, 4)},
        {"64-bit record of the wrong size", Put(zip64, e64 + 4, 40, 8)},
        {"64-bit record on another disk", Put(zip64, e64 + 16, 1, 4)},
        {"64-bit counts differ", Put(zip64, e64 + 24, 2, 8)},
        {"64-bit directory not before its record", Put(zip64, e64 + 40, 10, 8)},
        {"classic count says otherwise", Put(zip64, End(zip64) + 10, 2, 2)},
        {"classic offset says otherwise", Put(zip64, End(zip64) + 16, 0, 4)},
        {"64-bit extra field missing", Put(zip64, d64 + 46 + 16, 0x9999, 2)},
        {"64-bit extra field too short", Put(zip64, d64 + 46 + 16 + 2, 16, 2)},
    };
    // The built archives themselves are read: each case is its one change.
    std::vector<UPDATE_ZIP_MEMBER_S> v;
    ASSERT_EQ(Scan(classic, v), 0);
    ASSERT_EQ(Scan(zip64, v), 0);
    for (const auto &c : astCases) {
        // Starts with one stale member, so the empty list afterwards proves that a refusal clears
        // the output.
        v.assign(1, UPDATE_ZIP_MEMBER_S{});
        EXPECT_EQ(Scan(c.strZip, v), -1) << c.pszWhat;
        EXPECT_TRUE(v.empty()) << c.pszWhat;
    }
}

TEST(ZipScan, ALocalHeaderThatDoesNotMatchIsMarkedNotRefused)
{
    for (bool bZip64 : {false, true}) {
        std::vector<UPDATE_ZIP_MEMBER_S> v;
        // The fourth value gives the local header a name that differs from the directory's. The
        // scan still returns 0 and lists the member, so a caller learns of the mismatch only from
        // bLocalOk.
        ASSERT_EQ(Scan(MakeZip({{"oem/cfginfo.txt", "x", 0100644, "oem/other.txt"}}, bZip64), v), 0);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_FALSE(v[0].bLocalOk) << bZip64;
    }
}

} // namespace

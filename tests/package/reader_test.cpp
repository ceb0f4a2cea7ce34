// Descriptor table reader, extraction and package CRC against hand-made packages.
#include "package/package.h"
#include "tests/support/test_support.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

namespace {

void PutLe32(std::string *s, size_t off, uint32_t v)
{
    if (s->size() < off + 4) {
        s->resize(off + 4, '\0');
    }
    for (int i = 0; i < 4; i++) {
        (*s)[off + i] = static_cast<char>(v >> (8 * i));
    }
}

// A package header with the given descriptors {length, offset, flash} at 0.. .
std::string Header(uint32_t count, std::initializer_list<std::array<uint32_t, 3>> descs, size_t size = 4096)
{
    std::string s(size, '\0');
    PutLe32(&s, 2048, count);
    size_t i = 0;
    for (const auto &d : descs) {
        size_t off = 2052 + i * 144;
        std::string name = "img" + std::to_string(i);
        s.replace(off, name.size(), name);
        PutLe32(&s, off + 128, d[0]);
        PutLe32(&s, off + 132, d[1]);
        PutLe32(&s, off + 136, d[2]);
        i++;
    }
    return s;
}

std::string Capture(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

TEST(PkgTable, ReadsDescriptorsLittleEndian)
{
    ts::TempDir dir;
    std::string pkg = Header(3, {{10, 4096, 0x12345678}, {0, 0, 0}, {0x01020304, 0x7FFFFFFF, 1}});
    ASSERT_TRUE(ts::WriteFile(dir / "p", pkg));
    std::unique_ptr<UPDATE_PKG_TABLE_S> t;
    std::string out = Capture([&] { t = UPDATE_GetPkgFileTable((dir / "p").c_str()); });
    ASSERT_TRUE(t);
    EXPECT_NE(out.find("sub image count 3\n"), std::string::npos) << out;
    EXPECT_EQ(t->ulSubImageCount, 3u);
    EXPECT_STREQ(t->astFile[0].FileName, "img0");
    EXPECT_EQ(t->astFile[0].FileLength, 10u);
    EXPECT_EQ(t->astFile[0].FlashOffset, 0x12345678u);
    EXPECT_EQ(t->astFile[2].FileLength, 0x01020304u);
    EXPECT_EQ(t->astFile[2].FileOffset, 0x7FFFFFFFu);
    // Indices outside the table read as absent, never beyond it.
    for (int32_t i : {3, 13, 14, -1, INT32_MAX}) {
        const UPDATE_PKG_FILE_S &d = UPDATE_GetPkgFile(t.get(), i);
        EXPECT_EQ(d.FileLength, 0u) << i;
        EXPECT_EQ(d.FileOffset, 0u) << i;
    }
    EXPECT_EQ(UPDATE_GetPkgFile(nullptr, 0).FileLength, 0u);
}

TEST(PkgTable, CountsAndShortFiles)
{
    struct Case {
        const char *what;
        std::string data;
        bool ok;
        uint32_t held;
    };
    std::string full = Header(2, {{5, 4096, 0}, {6, 4101, 0}});
    Case cases[] = {
        {"count 0", Header(0, {}), false, 0},
        {"empty file", "", false, 0},
        {"ends inside the count", full.substr(0, 2051), false, 0},
        {"ends inside the table", full.substr(0, 2052 + 144 + 100), true, 2},
        {"count 15", Header(15, {{5, 4096, 0}}), true, 14},
        {"count near 2^32", Header(0xFFFFFFFFu, {{5, 4096, 0}}), true, 14},
        {"count 1, file of 2052 bytes", Header(1, {}, 2052), true, 1},
    };
    for (const Case &c : cases) {
        ts::TempDir dir;
        ASSERT_TRUE(ts::WriteFile(dir / "p", c.data));
        std::unique_ptr<UPDATE_PKG_TABLE_S> t;
        std::string out = Capture([&] { t = UPDATE_GetPkgFileTable((dir / "p").c_str()); });
        ASSERT_EQ(static_cast<bool>(t), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_NE(out.find("Read image file failed. BinFile:" + (dir / "p") + "\n"), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(t->ulFileCount, c.held) << c.what;
    }
    // A table cut short: the part that is there is kept, the rest is absent.
    ts::TempDir dir;
    ASSERT_TRUE(ts::WriteFile(dir / "p", full.substr(0, 2052 + 144 + 120)));
    auto t = UPDATE_GetPkgFileTable((dir / "p").c_str());
    ASSERT_TRUE(t);
    EXPECT_EQ(UPDATE_GetPkgFile(t.get(), 0).FileLength, 5u);
    EXPECT_EQ(UPDATE_GetPkgFile(t.get(), 1).FileLength, 0u);
    EXPECT_STREQ(UPDATE_GetPkgFile(t.get(), 1).FileName, "img1");
    // A descriptor beyond the fourteenth is never read, even when the count says so.
    std::string fifteen = Header(15, {});
    PutLe32(&fifteen, 2052 + 14 * 144 + 128, 99); // lands in the image data
    fifteen.resize(8192, 'x');
    ASSERT_TRUE(ts::WriteFile(dir / "q", fifteen));
    t = UPDATE_GetPkgFileTable((dir / "q").c_str());
    ASSERT_TRUE(t);
    EXPECT_EQ(UPDATE_GetPkgFile(t.get(), 14).FileLength, 0u);
    std::string out = Capture([&] { EXPECT_FALSE(UPDATE_GetPkgFileTable((dir / "missing").c_str())); });
    EXPECT_NE(out.find("Get patifition failed. BinFile:"), std::string::npos);
}

TEST(PkgTable, NameWithoutNulIsCut)
{
    ts::TempDir dir;
    std::string pkg = Header(1, {{1, 4096, 0}});
    pkg.replace(2052, 128, std::string(128, 'N'));
    ASSERT_TRUE(ts::WriteFile(dir / "p", pkg));
    auto t = UPDATE_GetPkgFileTable((dir / "p").c_str());
    ASSERT_TRUE(t);
    EXPECT_EQ(strlen(t->astFile[0].FileName), 127u);
}

TEST(PkgUnpack, CopiesExactlyAndStopsAtTheEnd)
{
    ts::TempDir dir;
    std::string data(4096, '\0');
    for (int i = 0; i < 700000; i++) {
        data += static_cast<char>(i * 7);
    }
    ASSERT_TRUE(ts::WriteFile(dir / "p", data));
    const std::string pkg = dir / "p";
    ASSERT_EQ(UPDATE_UnpackFile(pkg.c_str(), 5000, 600001, (dir / "a").c_str()), 0);
    EXPECT_EQ(ts::ReadFile(dir / "a"), data.substr(5000, 600001));
    // Overwrites (truncates) an existing target.
    ASSERT_EQ(UPDATE_UnpackFile(pkg.c_str(), 4096, 3, (dir / "a").c_str()), 0);
    EXPECT_EQ(ts::ReadFile(dir / "a"), data.substr(4096, 3));
    // The package ends early: what is there is copied, and that is success.
    ASSERT_EQ(UPDATE_UnpackFile(pkg.c_str(), 700000, 100000, (dir / "b").c_str()), 0);
    EXPECT_EQ(ts::ReadFile(dir / "b"), data.substr(700000));
    ASSERT_EQ(UPDATE_UnpackFile(pkg.c_str(), 0x7FFFFFFF, 10, (dir / "c").c_str()), 0);
    EXPECT_EQ(ts::FileSize(dir / "c"), 0);
}

TEST(PkgUnpack, TheExtractedFileIsExecutableByItsOwnerAndWritableByNoOneElse)
{
    // The update tool is run from its extracted file: rwxr-xr-x, whatever the
    // umask of the caller, and never writable by others.
    ts::TempDir dir;
    ASSERT_TRUE(ts::WriteFile(dir / "p", std::string(8192, 'x')));
    for (mode_t uMask : {mode_t{0022}, mode_t{0077}, mode_t{0}}) {
        SCOPED_TRACE(uMask);
        const mode_t uSaved = umask(uMask);
        const int iRet = UPDATE_UnpackFile((dir / "p").c_str(), 4096, 100, (dir / "tool").c_str());
        umask(uSaved);
        ASSERT_EQ(iRet, 0);
        struct stat st = {};
        ASSERT_EQ(stat((dir / "tool").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

TEST(PkgUnpack, NothingPlantedAtTheTargetIsWrittenThrough)
{
    ts::TempDir dir;
    ts::TempDir outside;
    const std::string pkg = dir / "p";
    ASSERT_TRUE(ts::WriteFile(pkg, std::string(4096, '\0') + "image"));
    const std::string strVictim = outside / "victim";
    for (bool bHard : {false, true}) {
        ASSERT_TRUE(ts::WriteFile(strVictim, "precious"));
        const std::string strTarget = dir / "busybox";
        unlink(strTarget.c_str());
        ASSERT_EQ(bHard ? link(strVictim.c_str(), strTarget.c_str()) : symlink(strVictim.c_str(), strTarget.c_str()), 0);
        ASSERT_EQ(UPDATE_UnpackFile(pkg.c_str(), 4096, 5, strTarget.c_str()), 0) << bHard;
        EXPECT_EQ(ts::ReadFile(strVictim), "precious") << bHard;
        struct stat st;
        ASSERT_EQ(lstat(strTarget.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << bHard;
        EXPECT_EQ(st.st_nlink, 1u) << bHard;
        EXPECT_EQ(ts::ReadFile(strTarget), "image") << bHard;
    }
    // A hard link to the package itself is the package: refused, nothing lost.
    ASSERT_EQ(link(pkg.c_str(), (dir / "same").c_str()), 0);
    (void)Capture([&] { EXPECT_EQ(UPDATE_UnpackFile(pkg.c_str(), 4096, 5, (dir / "same").c_str()), -1); });
    EXPECT_EQ(ts::FileSize(pkg), 4101);
}

TEST(PkgUnpack, Failures)
{
    ts::TempDir dir;
    ASSERT_TRUE(ts::WriteFile(dir / "p", std::string(8192, 'x')));
    const std::string pkg = dir / "p";
    struct Case {
        const char *what;
        std::string bin;
        uint32_t off;
        uint32_t len;
        std::string target;
        std::string message;
    };
    const Case cases[] = {
        {"missing package", dir / "none", 4096, 1, dir / "t1", "Get Binfile: " + (dir / "none") + " failed\n"},
        {"offset 2^31", pkg, 0x80000000u, 1, dir / "t2", "lseek image file failed. BinFile:" + pkg + "\n"},
        {"offset near 2^32", pkg, 0xFFFFFFFFu, 1, dir / "t3", "lseek image file failed. BinFile:" + pkg + "\n"},
        {"length 2^31", pkg, 4096, 0x80000000u, dir / "t4", "lseek image file failed. BinFile:" + pkg + "\n"},
        {"target in a missing folder", pkg, 4096, 1, dir / "no/t", "open pszUnpackFileName file:" + (dir / "no/t")},
        {"target is the package", pkg, 4096, 1, pkg, "open pszUnpackFileName file:" + pkg + ". fail\n"},
    };
    for (const Case &c : cases) {
        std::string out = Capture([&] { EXPECT_EQ(UPDATE_UnpackFile(c.bin.c_str(), c.off, c.len, c.target.c_str()), -1) << c.what; });
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    }
    EXPECT_FALSE(ts::Exists(dir / "t2"));
    EXPECT_EQ(ts::FileSize(pkg), 8192); // not truncated by extracting onto itself
}

TEST(PkgCrc, DataRegionOnly)
{
    ts::TempDir dir;
    const std::string pkg = dir / "p";
    ASSERT_TRUE(ts::WriteFile(pkg, std::string(4096, 'h')));
    int fd = open(pkg.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint32_t c = 0;
    ASSERT_EQ(UPDATE_CountPkgCrc(fd, &c), 0);
    EXPECT_EQ(c, 0xFFFFFFFFu);
    EXPECT_GE(fcntl(fd, F_GETFD), 0); // left open
    close(fd);
    EXPECT_EQ(UPDATE_CheckPkgCrc(0xFFFFFFFFu, pkg.c_str()), 0);
    EXPECT_EQ(UPDATE_CheckPkgCrc(0, pkg.c_str()), -1);

    std::string data = std::string(4096, 'h') + "123456789";
    ASSERT_TRUE(ts::WriteFile(pkg, data));
    EXPECT_EQ(UPDATE_CheckPkgCrc(0x0376E6E7u, pkg.c_str()), 0);
    for (size_t pos : {size_t(0), size_t(300), size_t(2048), size_t(4095)}) {
        std::string d = data;
        d[pos] ^= 0x40;
        ASSERT_TRUE(ts::WriteFile(pkg, d));
        EXPECT_EQ(UPDATE_CheckPkgCrc(0x0376E6E7u, pkg.c_str()), 0) << pos;
    }
    for (size_t pos = 4096; pos < data.size(); pos++) {
        std::string d = data;
        d[pos] ^= 0x01;
        ASSERT_TRUE(ts::WriteFile(pkg, d));
        EXPECT_EQ(UPDATE_CheckPkgCrc(0x0376E6E7u, pkg.c_str()), -1) << pos;
    }
    EXPECT_EQ(UPDATE_CheckPkgCrc(0, (dir / "missing").c_str()), -1);
}

TEST(PkgCrc, ResultLineGoesToTheLogOnly)
{
    ts::TempDir dir;
    ASSERT_TRUE(ts::WriteFile(dir / "p", std::string(4096, '\0') + "123456789"));
    ASSERT_EQ(UPDATE_LogOpen((dir / "log").c_str()), 0);
    std::string out = Capture([&] { EXPECT_EQ(UPDATE_CheckPkgCrc(7, (dir / "p").c_str()), -1); });
    UPDATE_LogClose();
    EXPECT_EQ(out, "");
    EXPECT_NE(ts::ReadFile(dir / "log").find("Read head crc: 7, count file crc: 58124007."), std::string::npos);
}

} // namespace

// The fwpkg executable: packages it makes, what it refuses, and malformed input.
#include "package/package.h"
#include "tests/support/test_support.h"
#include "tests/version/ver_cmp_rows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, not reflected, from all ones, no final
// complement), computed here rather than through the library fwpkg links.
uint32_t RefCrc(const std::string &str, size_t uFrom = 0)
{
    // The table is built by the lambda on the first call and shared by later ones. Entry i is the
    // remainder left after shifting byte i through eight bit steps, so the loop below can take a
    // whole byte at a time.
    static const std::vector<uint32_t> s_vTable = [] {
        std::vector<uint32_t> v(256);
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i << 24;
            for (int b = 0; b < 8; b++) {
                // The sum is not reflected, so the bit that falls out is the top one, and the
                // polynomial is folded in when that bit was set. For i = 1 the first seven steps
                // only shift, and the eighth gives 0x04C11DB7.
                c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
            }
            v[i] = c;
        }
        return v;
    }();
    // With uFrom at or past the end the loop does not run and this start value is the result. The
    // crc command prints the same 0xFFFFFFFF when nothing lies beyond its starting offset.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = uFrom; i < str.size(); i++) {
        // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise
        // be sign-extended before the XOR. The top byte of the register, mixed with the input
        // byte, picks the entry, and the other three bytes move up.
        c = (c << 8) ^ s_vTable[((c >> 24) ^ static_cast<uint8_t>(str[i])) & 0xFF];
    }
    return c;
}

// Runs the built executable as a child process, so the tests see what a user sees: exit status,
// standard output and standard error. The tests read status 0 as success, 1 as a refusal or failed
// check, and 2 as a usage error.
ts::RunResult RunFwpkg(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {ts::BinPath("fwpkg")};
    argv.insert(argv.end(), args.begin(), args.end());
    return ts::Run(argv);
}

// Repeatable filler bytes: the same n and seed give the same string, so expected values can be
// worked out again from it. The seed shifts the sequence so that the input files differ; seed 1
// starts with 7919 >> 3 = 989, stored as 0xDD.
std::string Bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>((i * 131 + seed * 7919) >> 3);
    }
    return s;
}

// Overwrites four bytes in place, lowest byte first whatever the host's byte order. The string
// must already reach off + 4, since nothing here makes it longer.
void PutLe32(std::string *s, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        (*s)[off + i] = static_cast<char>(v >> (8 * i));
    }
}

// Gives each test its own directory with five input files and the arguments for a complete profile
// 0 package. The sizes are unequal and mostly odd, so a wrong offset or length in a package shows
// up as different data.
class Fwpkg : public testing::Test {
protected:
    // dir must stay above pkg: members are initialised in the order they are declared, and pkg is
    // built from dir.
    ts::TempDir dir{"fwpkg"};
    std::string pkg = dir / "Program.bin";

    void SetUp() override
    {
        ASSERT_TRUE(ts::WriteFile(dir / "kernel", Bytes(300001, 1)));
        ASSERT_TRUE(ts::WriteFile(dir / "program", Bytes(700003, 2)));
        ASSERT_TRUE(ts::WriteFile(dir / "web", Bytes(5, 3)));
        // This filler is no ELF file and the one for custom.zip is no ZIP archive. create
        // therefore warns about both on standard error but still ends with status 0, so tests
        // built on these files must not expect an empty error output.
        ASSERT_TRUE(ts::WriteFile(dir / "tool", Bytes(1000, 4)));
        ASSERT_TRUE(ts::WriteFile(dir / "custom.zip", Bytes(2000, 5)));
    }
    // Arguments for a package with images at indexes 3, 4, 5, 8 and 10. The order matters to
    // callers: NumbersAreDecimalOrHexadecimal replaces element 12, the value of --profile, by
    // position, so an argument added before it moves that index.
    std::vector<std::string> CreateArgs(const std::string &out)
    {
        return {"create", "-o", out, "--inner", "KRDXV300R003B03", "--pub", "B3216P05", "--compat", "NVR-GA04",
                "--compat", "NVR-GB08", "--profile", "0", "--kernel", dir / "kernel", "--program", dir / "program",
                "--activex", dir / "web", "--update-tool", dir / "tool", "--custom", dir / "custom.zip"};
    }
};

TEST_F(Fwpkg, CrcCommand)
{
    ASSERT_TRUE(ts::WriteFile(dir / "nine", "123456789"));
    // Exactly 4096 bytes, the length of the package's header area. Without --from the sum starts
    // at 4096, so nothing is left to add up and the start value 4294967295 comes out unchanged.
    ASSERT_TRUE(ts::WriteFile(dir / "head", std::string(4096, 'x')));
    auto r = RunFwpkg({"crc", dir / "nine", "--from", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "58124007 0x0376E6E7\n");
    r = RunFwpkg({"crc", dir / "head"});
    EXPECT_EQ(r.out, "4294967295 0xFFFFFFFF\n");
    // A file that cannot be opened gives status 1, while a negative offset or a lacking file
    // argument is a usage error and gives 2.
    EXPECT_EQ(RunFwpkg({"crc", dir / "missing"}).status, 1);
    EXPECT_EQ(RunFwpkg({"crc", dir / "nine", "--from", "-4"}).status, 2);
    EXPECT_EQ(RunFwpkg({"crc"}).status, 2);
}

// Large files are summed in parallel parts: the joined result must be exact.
TEST_F(Fwpkg, CrcOfLargeFileInParts)
{
    // Well above the 4 MiB from which FWPKG_CrcParts allows more than one part, and not a round
    // size, so equal parts cannot cover it exactly. Even the start at 5 MiB leaves over 15 MiB to
    // sum.
    const std::string data = Bytes((20u << 20) + 12345, 9);
    ASSERT_TRUE(ts::WriteFile(dir / "big", data));
    // The start at 7 puts the part boundaries on unaligned offsets, and 4096 is where the sum of a
    // real package begins.
    for (size_t from : {size_t(0), size_t(7), size_t(4096), size_t(5u << 20)}) {
        uint32_t c = RefCrc(data, from);
        // The longest line is 22 characters, as in "4294967295 0xFFFFFFFF" with its newline, so 32
        // bytes hold it with the terminating NUL.
        char want[32];
        snprintf(want, sizeof(want), "%u 0x%08X\n", c, c);
        auto r = RunFwpkg({"crc", dir / "big", "--from", std::to_string(from)});
        EXPECT_EQ(r.out, want) << from;
    }
}

TEST_F(Fwpkg, CreatedPackageVerifiesAndExtracts)
{
    auto r = RunFwpkg(CreateArgs(pkg));
    ASSERT_EQ(r.status, 0) << r.err;
    // Profile 0: kernel 3, program 4, web resources 5, update tool 5+3, customisation 5+5.
    auto t = UPDATE_GetPkgFileTable(pkg.c_str());
    ASSERT_TRUE(t);
    // The count is the highest used index plus one, not the number of images: five images with 10
    // as the last index give 11, and the unused entries between them are counted too.
    EXPECT_EQ(t->ulSubImageCount, 11u);
    struct Want {
        int index;
        const char *file;
        uint32_t flash;
    };
    // Images lie back to back in index order from the end of the 4096-byte header. The kernel
    // takes 300001 bytes, so the program starts at 304097, the web resources at 1004100, the tool
    // at 1004105 and the archive at 1005105.
    uint32_t next = 4096;
    for (const Want &w : {Want{3, "kernel", 0xA00000}, Want{4, "program", 0x1200000}, Want{5, "web", 0x7B00000},
                          Want{8, "tool", 0}, Want{10, "custom.zip", 0}}) {
        const UPDATE_PKG_FILE_S &d = UPDATE_GetPkgFile(t.get(), w.index);
        // The table stores the last part of the path, not the path that was given on the command
        // line.
        EXPECT_STREQ(d.FileName, w.file);
        EXPECT_EQ(d.FileOffset, next) << w.file;
        EXPECT_EQ(d.FlashOffset, w.flash) << w.file;
        EXPECT_EQ(d.FileLength, ts::FileSize(dir / w.file));
        next += d.FileLength;
        ASSERT_EQ(RunFwpkg({"extract", pkg, std::to_string(w.index), dir / "out"}).status, 0);
        EXPECT_EQ(ts::ReadFile(dir / "out"), ts::ReadFile(dir / w.file)) << w.file;
    }
    // Indexes 0, 1, 2, 6, 7 and 9 are inside the table but hold no image; 13, 14 and 1000 are
    // beyond its count of 11. All are well-formed numbers, so the answer is status 1 and not the
    // usage error 2.
    for (int absent : {0, 1, 2, 6, 7, 9, 13, 14, 1000}) {
        EXPECT_EQ(RunFwpkg({"extract", pkg, std::to_string(absent), dir / "out"}).status, 1) << absent;
    }
    // After the loop next is the end of the last image, 1007105, so this also proves that no
    // padding or trailer follows it.
    EXPECT_EQ(ts::FileSize(pkg), next);
    r = RunFwpkg({"verify", pkg});
    EXPECT_EQ(r.status, 0) << r.err;

    r = RunFwpkg({"info", pkg});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("public version:  B3216P05"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("NVR-GA04 NVR-GB08"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("update-tool"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("match"), std::string::npos) << r.out;
    r = RunFwpkg({"info", pkg, "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("sub image count"), std::string::npos) << "reader lines stay off stdout";
    EXPECT_NE(r.out.find("\"pub_version\":\"B3216P05\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"match\":true"), std::string::npos) << r.out;

    // The CRC covers offset 4096 to the end, nothing below.
    const std::string good = ts::ReadFile(pkg);
    // The first two bytes the sum covers, one inside the program image, and the very last byte. A
    // CRC detects every single-bit change, so each of these must fail, and the last one shows that
    // the sum runs to the end of the file.
    for (size_t pos : {size_t(4096), size_t(4097), size_t(500000), good.size() - 1}) {
        std::string bad = good;
        bad[pos] ^= 0x10;
        ASSERT_TRUE(ts::WriteFile(pkg, bad));
        r = RunFwpkg({"verify", pkg});
        EXPECT_EQ(r.status, 1) << pos;
        // A failed check has to name both numbers, the one in the head and the one worked out from
        // the data.
        EXPECT_NE(r.err.find("stated"), std::string::npos);
        EXPECT_NE(r.err.find("computed"), std::string::npos);
    }
    // These bytes are padding between the table and the data. The 14 descriptors of 144 bytes end
    // at 2052 + 2016 = 4068, so the last position, 4071, is just behind them; changing it alters
    // neither a field nor the sum.
    for (size_t pos : {size_t(4095), size_t(4080), size_t(2052 + 14 * 144 + 3)}) {
        std::string pad = good;
        pad[pos] ^= 0x10;
        ASSERT_TRUE(ts::WriteFile(pkg, pad));
        EXPECT_EQ(RunFwpkg({"verify", pkg}).status, 0) << pos;
    }
}

TEST_F(Fwpkg, ImageOptionAndOtherProfiles)
{
    // The file name itself contains an @, so the flash offset has to be split off at the last @ of
    // the option. Splitting at the first would look for a file named "slave" and take "x@0x100" as
    // the number.
    ASSERT_TRUE(ts::WriteFile(dir / "slave@x", Bytes(77, 6)));
    auto r = RunFwpkg({"create", "-o", pkg, "--inner", "I", "--pub", "B3216", "--compat", "B", "--profile", "3",
                    "--image", "13=" + (dir / "slave@x") + "@0x100", "--image", "12=" + (dir / "web"), "--kernel",
                    dir / "kernel", "--force"}); // the slave program lies outside its partition
    ASSERT_EQ(r.status, 0) << r.err;
    auto t = UPDATE_GetPkgFileTable(pkg.c_str());
    ASSERT_TRUE(t);
    // Index 13 is the last the table can hold, so the count reaches its largest valid value, 14.
    EXPECT_EQ(t->ulSubImageCount, 14u);
    EXPECT_EQ(UPDATE_GetPkgFile(t.get(), 13).FileLength, 77u);
    EXPECT_EQ(UPDATE_GetPkgFile(t.get(), 13).FlashOffset, 0x100u);
    EXPECT_STREQ(UPDATE_GetPkgFile(t.get(), 13).FileName, "slave@x");
    EXPECT_EQ(RunFwpkg({"verify", pkg}).status, 0);
    r = RunFwpkg({"info", pkg, "--profile", "3"});
    EXPECT_NE(r.out.find("slave-program"), std::string::npos) << r.out;

    // Profile 5's program goes where it is told, below 2^31.
    r = RunFwpkg({"create", "-o", pkg, "--inner", "I", "--pub", "B3216", "--compat", "B", "--profile", "5",
                  "--image", "4=" + (dir / "web") + "@0x1000", "--kernel", dir / "kernel", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    t = UPDATE_GetPkgFileTable(pkg.c_str());
    ASSERT_TRUE(t);
    EXPECT_EQ(UPDATE_GetPkgFile(t.get(), 4).FlashOffset, 0x1000u);
    // The kernel was given without an offset and gets the profile's default, while the program
    // keeps the 0x1000 stated with its image.
    EXPECT_EQ(UPDATE_GetPkgFile(t.get(), 3).FlashOffset, 0x4200000u);
    r = RunFwpkg({"info", pkg, "--profile", "5"});
    // An explicit offset also clears the remark on 2^31. Without one, the same program image is
    // refused, as the default flash offset case in CreateRefusals shows.
    EXPECT_EQ(r.out.find("2^31"), std::string::npos) << r.out;
}

// A head without a fourth field states no CRC: the device compares with its
// preset 0, and info says what verify says.
TEST_F(Fwpkg, HeadWithoutCrcFieldIsComparedWithZero)
{
    // Data followed by its own CRC (big-endian) sums to 0.
    std::string zero = "abc";
    uint32_t c = RefCrc(zero);
    // The CRC goes on highest byte first because the register shifts out from the top. Each
    // appended byte then equals the register's top byte, the table index becomes 0, entry 0 is 0,
    // and the register just moves up by eight bits; after four such steps it is 0.
    for (int i = 3; i >= 0; i--) {
        zero += static_cast<char>(c >> (8 * i));
    }
    ASSERT_EQ(RefCrc(zero), 0u);
    struct Case {
        const char *what;
        std::string data;
        int verify;
        const char *text;
        const char *json;
    };
    const Case cases[] = {
        {"data CRC 0", zero, 0, "  match\n", "\"stated\":null,\"computed\":0,\"match\":true"},
        {"data CRC not 0", "abc", 1, "  MISMATCH\n", "\"stated\":null,\"computed\":2608022668,\"match\":false"},
    };
    for (const Case &cs : cases) {
        ASSERT_TRUE(ts::WriteFile(dir / "k", cs.data));
        auto r = RunFwpkg({"create", "-o", pkg, "--inner", "I", "--pub", "B3216", "--compat", "B", "--kernel",
                           dir / "k"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string s = ts::ReadFile(pkg);
        // The whole 256-byte head is cleared first, otherwise the rest of the old text would
        // follow the new nine characters and could still supply a fourth field. Both replacements
        // keep the length, and the head lies below 4096, so the data and its CRC stay as they
        // were.
        s.replace(0, 256, std::string(256, '\0'));
        s.replace(0, 9, "I$0$B3216"); // three fields only
        ASSERT_TRUE(ts::WriteFile(pkg, s));
        EXPECT_EQ(RunFwpkg({"verify", pkg}).status, cs.verify) << cs.what;
        r = RunFwpkg({"info", pkg});
        EXPECT_NE(r.out.find(cs.text), std::string::npos) << cs.what << ": " << r.out;
        r = RunFwpkg({"info", pkg, "--json"});
        EXPECT_NE(r.out.find(cs.json), std::string::npos) << cs.what << ": " << r.out;
    }
}

TEST_F(Fwpkg, CreateRefusals)
{
    ASSERT_TRUE(ts::WriteFile(dir / "empty", ""));
    // truncate does not create a file, so on a missing name it fails with -1. The file is
    // therefore written empty first and then stretched to 2 GiB, one byte more than a signed
    // 32-bit length can express.
    ASSERT_EQ(truncate((dir / "huge").c_str(), 0), -1);
    ASSERT_TRUE(ts::WriteFile(dir / "huge", ""));
    ASSERT_EQ(truncate((dir / "huge").c_str(), 0x80000000LL), 0); // sparse: refused before any read
    std::vector<std::string> many;
    // The 65 names are all different and come to only 185 characters, far less than the 1792-byte
    // list, so it is their number that is refused and not a duplicate or the space they need.
    for (int i = 0; i < 65; i++) {
        many.insert(many.end(), {"--compat", "B" + std::to_string(i)});
    }
    // Each command line is "create", then base, then extra. Cases that must lack the output or the
    // compatibility names, or bring their own names, replace base; the others vary extra.
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        std::vector<std::string> base;
        int status;
    };
    const std::vector<std::string> base = {"-o", pkg, "--compat", "NVR-GA04"};
    const std::vector<std::string> vers = {"--inner", "I", "--pub", "B3216"};
    // The first list is taken by value, so Join returns a new list and leaves base, vers and
    // kernel unchanged for the next case. That is also what lets the calls be nested.
    auto Join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<std::string> kernel = {"--kernel", dir / "kernel"};
    // Each case should break one rule, so that its status can have no other cause. In "head too
    // long" the two fields take 248 of the head's 256 bytes, which leaves 8 for the separators,
    // the other field and the CRC. "same index twice" clashes because --kernel already fills index
    // 3. Index 14 is one past the last, 13.
    const Case cases[] = {
        {"inner too long", Join({"--inner", std::string(129, 'i'), "--pub", "B3216"}, kernel), base, 1},
        {"field2 too long", Join(Join(vers, {"--field2", std::string(33, 'f')}), kernel), base, 1},
        {"head too long", Join({"--inner", std::string(128, 'i'), "--pub", std::string(120, 'p')}, kernel), base, 1},
        {"dollar in a field", Join({"--inner", "I", "--pub", "B32$16"}, kernel), base, 1},
        {"65 names", Join(Join(vers, kernel), many), {"-o", pkg}, 1},
        {"no names", Join(vers, kernel), {"-o", pkg}, 1},
        {"index 14", Join(vers, {"--image", "14=" + (dir / "web")}), base, 1},
        {"same index twice", Join(Join(vers, kernel), {"--image", "3=" + (dir / "web")}), base, 1},
        {"kind the profile lacks", Join(vers, {"--profile", "1", "--activex", dir / "web"}), base, 1},
        {"empty image", Join(vers, {"--kernel", dir / "empty"}), base, 1},
        {"missing image", Join(vers, {"--kernel", dir / "none"}), base, 1},
        {"image of 2 GiB", Join(vers, {"--program", dir / "huge"}), base, 1},
        {"flash offset 2^31", Join(vers, {"--image", "3=" + (dir / "web") + "@0x80000000"}), base, 1},
        // Profile 5's program partition starts at 0x80000000: no default flash offset.
        {"default flash offset 2^31", Join(vers, {"--profile", "5", "--program", dir / "web"}), base, 1},
        {"no image", vers, base, 1},
        {"unknown profile", Join(Join(vers, kernel), {"--profile", "8"}), base, 2},
        {"unknown option", Join(Join(vers, kernel), {"--kernal", "x"}), base, 2},
        {"no output", Join(vers, kernel), {"--compat", "B"}, 2},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"create"};
        args = Join(Join(args, c.base), c.extra);
        auto r = RunFwpkg(args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("fwpkg: "), std::string::npos) << c.what;
        // No case may create the package, so nothing has to be deleted between them, and a file
        // found here comes from this case or an earlier one that has already failed.
        EXPECT_FALSE(ts::Exists(pkg)) << c.what;
    }
    // Nothing half-written is left beside the output either.
    auto r = ts::Run({"/bin/sh", "-c", "ls " + dir.path() + " | grep -c Program"});
    // grep -c prints 0 but exits with status 1 when nothing matches, so the output is compared and
    // not the status. The pattern has no ending, so it would also catch a temporary name that
    // begins like the output.
    EXPECT_EQ(r.out, "0\n");
}

TEST_F(Fwpkg, ReadersRefuseWhatIsNotARegularFile)
{
    // A FIFO without a writer, a character device that never ends, a directory.
    const std::string strFifo = dir / "fifo";
    // Opening a FIFO for reading normally waits until a writer appears, so a command that did not
    // guard against this would hang the test instead of failing it. /dev/zero would in the same
    // way be read without end.
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    for (const std::string &strFile : {strFifo, std::string("/dev/zero"), dir.path()}) {
        for (const char *pszCmd : {"info", "crc", "verify", "extract"}) {
            std::vector<std::string> vArgs = {pszCmd, strFile};
            // extract needs an index and an output as well; without them it would stop with usage
            // status 2 before it looked at the file.
            if (strcmp(pszCmd, "extract") == 0) {
                vArgs.insert(vArgs.end(), {"0", dir / "out"});
            }
            auto r = RunFwpkg(vArgs);
            EXPECT_EQ(r.status, 1) << pszCmd << " " << strFile;
            EXPECT_NE(r.err.find(strFile + " is not a regular file"), std::string::npos) << pszCmd << r.err;
            EXPECT_TRUE(r.out.empty()) << pszCmd << r.out;
        }
    }
    // The refusal has to come before the output is created, so even an empty file here is a
    // failure.
    EXPECT_FALSE(ts::Exists(dir / "out"));
}

TEST_F(Fwpkg, CreateTakesAnOutputNameAsLongAsTheSystemAllows)
{
    // A temporary name made by adding a dot and six characters is 7 longer than the output's. At
    // NAME_MAX - 7 it just fits, at NAME_MAX it would be too long for the system, so the temporary
    // name must not depend on that room. Length 1 is the other extreme.
    for (size_t uLen : {size_t{NAME_MAX}, size_t{NAME_MAX - 7}, size_t{1}}) {
        const std::string strOut = dir / std::string(uLen, 'q');
        auto r = RunFwpkg(CreateArgs(strOut));
        ASSERT_EQ(r.status, 0) << uLen << r.err;
        EXPECT_EQ(RunFwpkg({"verify", strOut}).status, 0) << uLen;
        // Each output is removed once it is verified, so whatever still begins with q in the
        // listing below was left behind by create.
        ASSERT_EQ(unlink(strOut.c_str()), 0);
    }
    // Nothing half-written is left beside them.
    auto r = ts::Run({"/bin/sh", "-c", "ls -a " + dir.path() + " | grep -c '^q'"});
    EXPECT_EQ(r.out, "0\n");
}

TEST_F(Fwpkg, VercmpAnswersAsTheDevice)
{
    // The rows come from a header under tests/version, so the expected answers are not written out
    // a second time here.
    for (const vt::VER_CMP_ROW_S &c : vt::VerCmpRows()) {
        auto r = RunFwpkg({"vercmp", c.pszImg, c.pszBoard});
        // The result of the comparison goes to standard output; the exit status stays 0 whichever
        // way it turns out, so a script has to read the text.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::to_string(c.iResult) + "\n") << c.pszImg << " vs " << c.pszBoard;
    }
    EXPECT_NE(RunFwpkg({"vercmp", "X3216", "B3216"}).err.find("Invalid img version X3216"), std::string::npos);
    EXPECT_EQ(RunFwpkg({"vercmp", "B3216"}).status, 2);
}

// Hostile packages: every command answers with a status, never a crash.
TEST_F(Fwpkg, MalformedPackagesNeverCrash)
{
    ASSERT_EQ(RunFwpkg(CreateArgs(dir / "good")).status, 0);
    const std::string good = ts::ReadFile(dir / "good");
    struct Case {
        const char *what;
        std::string data;
        bool refused; // the table reader refuses it
    };
    std::vector<Case> cases;
    // The count occupies bytes 2048 to 2051, so a file of 2051 bytes holds just three of its four
    // bytes and the table cannot be read.
    for (size_t n : {size_t(0), size_t(100), size_t(2051)}) {
        cases.push_back({"truncated before the count", good.substr(0, n), true});
    }
    // Cuts right behind the count, inside the fifth descriptor (2052 + 576 + 7 = 2635), at the end
    // of the header, inside the kernel's data, and one byte before the end. The table reader
    // accepts them, so each command has to cope with the absent data itself.
    for (size_t n : {size_t(2052), size_t(2052 + 144 * 4 + 7), size_t(4096), size_t(5000), good.size() - 1}) {
        cases.push_back({"truncated after the count", good.substr(0, n), false});
    }
    // Only 0 is refused by the reader. 15 is one more than the 14 entries there is room for,
    // 0x80000000 and above turn negative in a signed int, and the largest values overflow 32 bits
    // when multiplied by the entry size.
    for (uint32_t count : {0u, 15u, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFF0u}) {
        std::string s = good;
        PutLe32(&s, 2048, count);
        cases.push_back({"count", s, count == 0});
    }
    // Start of descriptor 3, the kernel's: 2052 + 432 = 2484. Within a descriptor the name fills
    // bytes 0 to 127, the length is at 128, the data offset at 132 and the flash offset at 136.
    const size_t kernel = 2052 + 3 * 144;
    // The values sit at the edges of 32-bit arithmetic. With the kernel's length of 300001, offset
    // 0x7FFFFFF0 passes the signed limit when the two are added, and 0xFFFFFFF0 wraps round to
    // 299985, which looks like a valid end. Offset 0 points back into the header.
    for (auto [field, value] : std::vector<std::pair<size_t, uint32_t>>{
             {128, 0xFFFFFFFFu}, {128, 0x80000000u}, {132, 0x80000000u}, {132, 0xFFFFFFF0u},
             {132, 0x7FFFFFF0u}, {128, 0x7FFFFFFFu}, {136, 0xFFFFFFFFu}, {132, 0u}}) {
        std::string s = good;
        PutLe32(&s, kernel + field, value);
        cases.push_back({"descriptor value", s, false});
    }
    std::string noNul = good;
    // Fills the head and the name list, 2048 bytes together, right up to the count but not over
    // it, so the table is still accepted and the commands go on to print text that has no end of
    // its own.
    noNul.replace(0, 256 + 1792, std::string(256 + 1792, 'A'));
    noNul.replace(kernel, 128, std::string(128, 'N'));
    cases.push_back({"head, list and name without a NUL", noNul, false});

    for (const Case &c : cases) {
        ASSERT_TRUE(ts::WriteFile(pkg, c.data));
        // Index 3 is the damaged kernel entry. Index 13 is beyond the good package's count of 11,
        // but a forged larger count can bring it within range.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"info", pkg}, {"info", pkg, "--json"}, {"verify", pkg},
              {"extract", pkg, "3", dir / "x"}, {"extract", pkg, "13", dir / "x"}}) {
            auto r = RunFwpkg(args);
            EXPECT_EQ(r.signal, 0) << c.what << " " << args[0];
            // The arguments are well formed, so 2 would be wrong here. Both 0 and 1 are allowed
            // because some of the damage does not concern every command.
            EXPECT_TRUE(r.status == 0 || r.status == 1) << c.what << " " << args[0] << ": " << r.status;
            // A sanitizer report also ends in status 1: look for it.
            EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << c.what << " " << args[0] << ": " << r.err;
            // The undefined-behaviour sanitizer by default prints its report and lets the program
            // go on, so neither the signal nor the status would give it away.
            EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << c.what << " " << args[0] << ": " << r.err;
            if (c.refused) {
                EXPECT_EQ(r.status, 1) << c.what;
                EXPECT_NE(r.err.find("Read image file failed. BinFile:" + pkg), std::string::npos) << r.err;
            }
        }
    }
}

// Numbers are decimal, or hexadecimal after 0x: a leading 0 is not octal, and
// nothing around the digits is taken.
TEST_F(Fwpkg, NumbersAreDecimalOrHexadecimal)
{
    ASSERT_EQ(RunFwpkg(CreateArgs(pkg)).status, 0);
    // Profile 0: the update tool is descriptor 8, the customisation archive 10.
    struct Case {
        const char *index;
        int status;
        const char *file; // what comes out, for status 0
    };
    // Both 8 and 10 hold an image, so a wrong base shows: read as octal, "010" would bring out the
    // tool instead of the archive. "0x0xA", " 8" and "+8" are forms that strtol-like parsing can
    // let through, and 2147483648 is one more than the largest int.
    const Case cases[] = {
        {"10", 0, "custom.zip"}, {"010", 0, "custom.zip"}, {"0xA", 0, "custom.zip"}, {"0Xa", 0, "custom.zip"},
        {"8", 0, "tool"},        {"0008", 0, "tool"},      {"0x", 2, nullptr},       {"0x0xA", 2, nullptr},
        {" 8", 2, nullptr},      {"\t8", 2, nullptr},      {"8 ", 2, nullptr},       {"+8", 2, nullptr},
        {"-0", 2, nullptr},      {"8k", 2, nullptr},       {"", 2, nullptr},         {"0x1g", 2, nullptr},
        {"2147483648", 2, nullptr},
    };
    for (const Case &c : cases) {
        // The old content is put back for every case. A refused index must leave it alone, and a
        // successful one cannot pass on the result of the case before.
        ASSERT_TRUE(ts::WriteFile(dir / "out", "old"));
        auto r = RunFwpkg({"extract", pkg, c.index, dir / "out"});
        EXPECT_EQ(r.status, c.status) << "'" << c.index << "': " << r.err;
        EXPECT_EQ(ts::ReadFile(dir / "out"), c.file ? ts::ReadFile(dir / c.file) : "old") << c.index;
    }

    const std::string nine = dir / "nine";
    // Ten filler bytes stand before the digits. Read as octal, 010 would start at 8, take in two
    // of them and give another sum.
    ASSERT_TRUE(ts::WriteFile(nine, "xxxxxxxxxx123456789"));
    EXPECT_EQ(RunFwpkg({"crc", nine, "--from", "010"}).out, "58124007 0x0376E6E7\n");
    EXPECT_EQ(RunFwpkg({"crc", nine, "--from", "0xa"}).out, "58124007 0x0376E6E7\n");
    EXPECT_EQ(RunFwpkg({"crc", nine, "--from", " 10"}).status, 2);

    auto r = RunFwpkg({"create", "-o", pkg, "--inner", "I", "--pub", "B3216", "--compat", "B", "--profile", "00",
                       "--image", "010=" + (dir / "web") + "@010", "--image", "0x3=" + (dir / "tool") + "@0x10"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto t = UPDATE_GetPkgFileTable(pkg.c_str());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->ulSubImageCount, 11u);
    // 5 bytes is the web file and 1000 the tool, so the lengths show that "010" meant index 10 and
    // "0x3" index 3. The flash offsets show the same rule behind the @: "010" is 10 and "0x10" is
    // 16.
    EXPECT_EQ(UPDATE_GetPkgFile(t.get(), 10).FileLength, 5u);
    EXPECT_EQ(UPDATE_GetPkgFile(t.get(), 10).FlashOffset, 10u);
    EXPECT_EQ(UPDATE_GetPkgFile(t.get(), 3).FileLength, 1000u);
    EXPECT_EQ(UPDATE_GetPkgFile(t.get(), 3).FlashOffset, 16u);
    for (const char *pszProfile : {" 0", "0x", "-1", "1e0"}) {
        auto args = CreateArgs(pkg);
        args[12] = pszProfile; // the value of --profile
        EXPECT_EQ(RunFwpkg(args).status, 2) << pszProfile;
        EXPECT_EQ(RunFwpkg({"info", pkg, "--profile", pszProfile}).status, 2) << pszProfile;
    }
}

// A setting given twice, a stray word or an unknown option is a usage error.
TEST_F(Fwpkg, ArgumentSlipsAreUsageErrors)
{
    struct Case {
        const char *what;
        std::vector<std::string> extra;
    };
    // These are added to a command line that is complete already, so one more -o, --inner, --pub
    // or --profile makes two, even with the same value as before. --field2 is not in it and so
    // appears twice here. --compat may be repeated, so the last case fails for its lacking value
    // alone.
    const Case cases[] = {
        {"-o twice", {"-o", dir / "other"}},
        {"--inner twice", {"--inner", "J"}},
        {"--pub twice", {"--pub", "B3216P06"}},
        {"--field2 twice", {"--field2", "1", "--field2", "2"}},
        {"--profile twice", {"--profile", "0"}},
        {"a stray word", {"stray"}},
        {"a stray word before an option", {"stray", "--quiet"}},
        {"an option without its value", {"--compat"}},
    };
    for (const Case &c : cases) {
        // The extra words go to the end, which is what leaves the final --compat without a value.
        auto args = CreateArgs(pkg);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = RunFwpkg(args);
        EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
        EXPECT_FALSE(ts::Exists(pkg)) << c.what;
        EXPECT_FALSE(ts::Exists(dir / "other")) << c.what;
    }
    // Help of one command, asked for anywhere after it, does nothing else.
    for (const char *pszCmd : {"create", "info", "verify", "extract", "crc", "vercmp"}) {
        // The third form puts an -o before --help, which several of the commands do not take and
        // which leaves create without its required settings. Help has to win over those errors.
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {pszCmd, "--help"}, {pszCmd, "-h"}, {pszCmd, "-o", pkg, "--help"}}) {
            auto r = RunFwpkg(args);
            EXPECT_EQ(r.status, 0) << pszCmd;
            // rfind with position 0 can match only at the very start, so this tests that the
            // output begins with the command's own usage line.
            EXPECT_EQ(r.out.rfind(std::string("usage: fwpkg ") + pszCmd + " ", 0), 0u) << pszCmd << ": " << r.out;
            // The two sides are equal when the vercmp synopsis appears in the help of vercmp and
            // in no other, so one command's help must not print the text for all.
            EXPECT_EQ(r.out.find("vercmp IMAGE", 0) == std::string::npos, std::string(pszCmd) != "vercmp") << r.out;
            EXPECT_FALSE(ts::Exists(pkg));
        }
    }
    auto rVersion = RunFwpkg({"--version"});
    EXPECT_EQ(rVersion.status, 0);
    EXPECT_EQ(rVersion.out.rfind("fwpkg 2.01\n", 0), 0u) << rVersion.out;
    for (const char *psz : {"update tool flavour: ", "build type: ", "package CRC: "}) {
        EXPECT_NE(rVersion.out.find(psz), std::string::npos) << psz << "\n" << rVersion.out;
    }
    // A real package is in place so that the lines below fail for their arguments and not for a
    // missing file, which would give status 1.
    ASSERT_EQ(RunFwpkg(CreateArgs(pkg)).status, 0);
    // --json is a known option, but of info and not of verify, so options have to be checked per
    // command. The others have a word too many or too few, a repeated setting, or a name that does
    // not exist.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"verify", "-x"}, {"verify", "--json"}, {"verify", pkg, pkg}, {"info", pkg, "--bogus"},
             {"info", pkg, pkg}, {"info", pkg, "--profile", "0", "--profile", "1"},
             {"crc", pkg, "--from", "0", "--from", "1"}, {"extract", pkg, "3"}, {"extract", pkg, "3", dir / "o", "x"}, {"crc", pkg, "--x"},
             {"vercmp", "B3216", "B3216", "B3216"}, {"bogus"}}) {
        auto r = RunFwpkg(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1] << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << args[0] << ": " << r.out;
    }
}

// The package (create) or the image (extract) replaces OUT whole. An OUT that
// is an input, a directory, or not a file at all is refused and left as it was;
// a link is replaced, never written through.
TEST_F(Fwpkg, OutputsThatAreRefusedAndLinksThatAreReplaced)
{
    ASSERT_EQ(RunFwpkg(CreateArgs(pkg)).status, 0);
    const std::string strPkg = ts::ReadFile(pkg);
    const std::string strKernel = ts::ReadFile(dir / "kernel");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    // A hard link has another name but is the same file, so comparing paths would miss it; the
    // tool has to compare what the names refer to.
    ASSERT_EQ(link((dir / "kernel").c_str(), (dir / "hard-kernel").c_str()), 0);
    ASSERT_EQ(link(pkg.c_str(), (dir / "hard-pkg").c_str()), 0);
    // The targets are relative and are resolved from the directory that holds the link, not from
    // the one the test runs in.
    ASSERT_EQ(symlink("kernel", (dir / "soft-kernel").c_str()), 0);
    ASSERT_EQ(symlink("Program.bin", (dir / "soft-pkg").c_str()), 0);
    ASSERT_EQ(symlink("fifo", (dir / "soft-fifo").c_str()), 0);
    ASSERT_EQ(symlink("sub", (dir / "soft-sub").c_str()), 0);
    struct Case {
        const char *out;
        bool create; // create, else extract
        const char *why;
    };
    // For create the input at risk is the kernel, for extract it is the package being read. Links
    // are followed for this check, so a link to an input, a directory or a FIFO is refused like
    // its target, although other links are simply replaced.
    const Case cases[] = {
        {"kernel", true, "is the same file as the input"},
        {"hard-kernel", true, "is the same file as the input"},
        {"soft-kernel", true, "is the same file as the input"},
        {"Program.bin", false, "is the same file as the input"},
        {"hard-pkg", false, "is the same file as the input"},
        {"soft-pkg", false, "is the same file as the input"},
        {"sub", true, "is a directory"},
        {"sub", false, "is a directory"},
        {"soft-sub", true, "is a directory"},
        {"fifo", true, "is not a regular file"},
        {"fifo", false, "is not a regular file"},
        {"soft-fifo", true, "is not a regular file"},
        {"soft-fifo", false, "is not a regular file"},
    };
    for (const Case &c : cases) {
        const std::string strOut = dir / c.out;
        // Index 3 is the kernel, so a successful extraction further down must give exactly
        // strKernel.
        std::vector<std::string> args = {"extract", pkg, "3", strOut};
        if (c.create) {
            args = CreateArgs(strOut);
        }
        auto r = RunFwpkg(args);
        EXPECT_EQ(r.status, 1) << c.out << (c.create ? " create" : " extract");
        // The message names the output as it was typed, even when the reason lies with the target
        // of a link.
        EXPECT_NE(r.err.find("fwpkg: " + strOut + " " + c.why), std::string::npos) << c.out << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(ts::ReadFile(pkg), strPkg) << c.out;
        EXPECT_EQ(ts::ReadFile(dir / "kernel"), strKernel) << c.out;
    }
    struct stat st {};
    // lstat looks at the entry itself and does not follow links, so it shows whether the name
    // still stands for the FIFO or directory made above.
    ASSERT_EQ(lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat((dir / "sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A link to some other file, or to nothing, is itself replaced.
    ASSERT_TRUE(ts::WriteFile(dir / "keep", "keep"));
    // The links are made anew for each command because the successful runs replace them with
    // regular files, which are then removed.
    for (bool bCreate : {true, false}) {
        ASSERT_EQ(symlink("keep", (dir / "to-keep").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
        for (const char *pszOut : {"to-keep", "dangling"}) {
            const std::string strOut = dir / pszOut;
            std::vector<std::string> args = {"extract", pkg, "3", strOut};
            if (bCreate) {
                args = CreateArgs(strOut);
            }
            auto r = RunFwpkg(args);
            ASSERT_EQ(r.status, 0) << pszOut << ": " << r.err;
            ASSERT_EQ(lstat(strOut.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << pszOut;
            // The package is compared with the one built at the start, so this also requires that
            // the same inputs give the same bytes whatever the output is called.
            EXPECT_EQ(ts::ReadFile(strOut), bCreate ? strPkg : strKernel) << pszOut;
            ASSERT_EQ(unlink(strOut.c_str()), 0);
        }
        // Had the tool written through the links, the text of keep would have changed and nowhere
        // would have come into being.
        EXPECT_EQ(ts::ReadFile(dir / "keep"), "keep");
        EXPECT_FALSE(ts::Exists(dir / "nowhere"));
    }
    // Nothing half-written is left anywhere.
    auto r = ts::Run({"/bin/sh", "-c", "ls -a " + dir.path() + " | grep -c '\\.......$'"});
    // The pattern is a dot followed by exactly six characters at the end of a name, the form of a
    // temporary file. The names the test itself makes do not match it, and the full listing is
    // printed if the count is not 0.
    EXPECT_EQ(r.out, "0\n") << ts::Run({"/bin/ls", "-a", dir.path()}).out;
}

// A failed extraction leaves OUT as it was and nothing beside it.
TEST_F(Fwpkg, FailedExtractionLeavesOutAsItWas)
{
    ASSERT_EQ(RunFwpkg(CreateArgs(pkg)).status, 0);
    std::string s = ts::ReadFile(pkg);
    // Only the descriptor is changed, and it lies below 4096, so the data and its CRC remain right
    // and the extraction fails on the offset itself.
    PutLe32(&s, 2052 + 3 * 144 + 132, 0x80000000u); // the kernel's offset cannot be addressed
    ASSERT_TRUE(ts::WriteFile(pkg, s));
    ASSERT_TRUE(ts::WriteFile(dir / "out", "old"));
    auto r = RunFwpkg({"extract", pkg, "3", dir / "out"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("fwpkg: "), std::string::npos);
    EXPECT_EQ(ts::ReadFile(dir / "out"), "old");
    // The dot in the pattern demands one more character after "out", so the output file itself is
    // not counted, only something named after it.
    r = ts::Run({"/bin/sh", "-c", "ls -a " + dir.path() + " | grep -c '^out.'"});
    EXPECT_EQ(r.out, "0\n");
}

} // namespace

namespace {

// The first 20 bytes of an ELF header: class, byte order, type, machine.
std::string ElfHead(uint8_t ucClass, uint8_t ucData, uint16_t usType, uint16_t usMachine)
{
    // The literal is split because a hex escape takes in every hex digit that follows, and E is
    // one. Four magic bytes, class and byte order make 6, and the ten fillers bring it to 16,
    // where the type field begins.
    std::string s = std::string("\x7f" "ELF", 4) + static_cast<char>(ucClass) + static_cast<char>(ucData);
    s += std::string(10, '\x01');
    s += {static_cast<char>(usType), static_cast<char>(usType >> 8), static_cast<char>(usMachine),
          static_cast<char>(usMachine >> 8)};
    // The zeros make the file longer than the 20 bytes that carry meaning, 84 in all, so it is not
    // turned down merely for being short.
    return s + std::string(64, '\0');
}

// What can never be written on the board a package is laid out for is
// refused, nothing left behind; --force builds it (to rehearse the device's
// refusal) with a warning, and info shows the refusal.
TEST_F(Fwpkg, CreateRefusesImagesTheBoardCannotTake)
{
    ASSERT_TRUE(ts::WriteFile(dir / "k8m", Bytes(0x800001, 7)));  // one byte over profile 0's kernel partition
    ASSERT_TRUE(ts::WriteFile(dir / "k3m", Bytes(0x300000, 8)));  // profile 3's kernel partition exactly
    ASSERT_TRUE(ts::WriteFile(dir / "k4k", Bytes(0x1000, 9)));
    // Profile 3's kernel partition runs from 0x270000 up to but not including 0x570000. A
    // 0x1000-byte image at 0x56f000 ends exactly there and is taken; at 0x56f001 it ends at
    // 0x570001 and is refused. For profile 0 only the size counts, so the flash offset 0x0 passes.
    const struct {
        const char *pszWhat;
        std::vector<std::string> vImages; // after --profile N
        const char *pszRefusal;           // nullptr: built without a word
    } astCases[] = {
        {"kernel too large", {"0", "--kernel", dir / "k8m"}, "image uImage of 8388609 bytes does not fit partition kernel"},
        {"kernel exactly its partition (NOR)", {"3", "--kernel", dir / "k3m"}, nullptr},
        {"NOR range in the boot loader's partition", {"3", "--image", "3=" + dir / "k4k@0x0"},
         "image uImage at flash 0x0-0x1000 lies outside partition kernel at 0x270000-0x570000"},
        {"NOR range over the partition's end", {"3", "--image", "3=" + dir / "k4k@0x56f001"}, "lies outside partition kernel"},
        {"NOR range ending at the partition's end", {"3", "--image", "3=" + dir / "k4k@0x56f000"}, nullptr},
        {"NAND ignores the flash offset", {"0", "--image", "3=" + dir / "k4k@0x0"}, nullptr},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        std::vector<std::string> vArgs = {"create", "-o", pkg, "--inner", "I", "--pub", "B3216", "--compat", "B",
                                          "--profile"};
        vArgs.insert(vArgs.end(), c.vImages.begin(), c.vImages.end());
        // The case before may have left a package, by success or through --force, and the check
        // that a refusal creates nothing would then find that one.
        unlink(pkg.c_str());
        auto r = RunFwpkg(vArgs);
        if (c.pszRefusal == nullptr) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.pszRefusal), std::string::npos) << r.err;
        // The refusal has to tell the user which option overrides it.
        EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
        EXPECT_FALSE(ts::Exists(pkg));
        EXPECT_EQ(r.out, "");
        vArgs.emplace_back("--force");
        r = RunFwpkg(vArgs);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("warning: board profile"), std::string::npos) << r.err;
        // The first element of vImages is the profile number, so info judges the package for the
        // same board it was built for.
        r = RunFwpkg({"info", pkg, "--profile", c.vImages[0]});
        const size_t uLine = r.out.find("images:          Refused: ");
        EXPECT_NE(uLine, std::string::npos) << r.out;
        // The search starts at the line found above, so the reason has to belong to the refusal of
        // the images and not to an earlier part of the output.
        EXPECT_NE(r.out.find(c.pszRefusal, uLine), std::string::npos) << r.out;
    }
}

// An update tool the device cannot run and a customisation archive its unzip
// cannot read are warned about (the package is still built, the device then
// refuses it), and info names what is wrong with each.
TEST_F(Fwpkg, CreateWarnsOfAToolAndAnArchiveTheDeviceCannotUse)
{
    // In the ElfHead calls, class 1 is 32-bit and 2 is 64-bit, byte order 1 is little-endian,
    // types 1, 2 and 3 are object, executable and shared or position-independent, and machines 40,
    // 62 and 183 are ARM, x86-64 and 64-bit ARM. PK with 5 and 6 plus 18 zeros is the 22-byte end
    // record that makes up an empty ZIP archive.
    const struct {
        const char *pszWhat;
        std::string strTool;
        std::string strCustom;
        const char *pszProblem; // nullptr: no warning
    } astCases[] = {
        {"ARM executable, ZIP", ElfHead(1, 1, 2, 40), "PK\x03\x04rest", nullptr},
        {"ARM position-independent executable", ElfHead(1, 1, 3, 40), "PK\x05\x06" + std::string(18, '\0'), nullptr},
        {"a shell script", "#!/bin/sh\necho hello\n", "PK\x03\x04", "update tool is not a 32-bit ARM ELF executable (a text file)"},
        {"x86-64 executable", ElfHead(2, 1, 3, 62), "PK\x03\x04", "(an ELF file for x86-64)"},
        {"64-bit ARM executable", ElfHead(2, 1, 2, 183), "PK\x03\x04", "(an ELF file for 64-bit ARM)"},
        {"big-endian ARM", ElfHead(1, 2, 0x200, 0x2800), "PK\x03\x04", "(an ELF file for another processor)"},
        {"ARM object file", ElfHead(1, 1, 1, 40), "PK\x03\x04", "(an ARM ELF file that is no executable)"},
        {"archive that is a tarball", ElfHead(1, 1, 2, 40), std::string("ustar\0", 6) + Bytes(600, 1),
         "customisation archive has no ZIP signature"},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        // Both files replace the fixture's own under the same names, so CreateArgs picks them up
        // without change. In each failing case one of the two is good, which ties the warning to
        // the other.
        ASSERT_TRUE(ts::WriteFile(dir / "tool", c.strTool));
        ASSERT_TRUE(ts::WriteFile(dir / "custom.zip", c.strCustom));
        auto r = RunFwpkg(CreateArgs(pkg));
        EXPECT_EQ(r.status, 0) << r.err;
        auto rInfo = RunFwpkg({"info", pkg});
        auto rJson = RunFwpkg({"info", pkg, "--json"});
        if (c.pszProblem == nullptr) {
            EXPECT_EQ(r.err, "");
            // Searching for the opening words of the two problem texts shows that info reports
            // neither, whatever detail would have followed them.
            EXPECT_EQ(rInfo.out.find("update tool is"), std::string::npos) << rInfo.out;
            EXPECT_EQ(rInfo.out.find("customisation archive"), std::string::npos) << rInfo.out;
            continue;
        }
        EXPECT_NE(r.err.find("warning: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.pszProblem), std::string::npos) << r.err;
        EXPECT_NE(rInfo.out.find(c.pszProblem), std::string::npos) << rInfo.out;
        // The same wording is expected in create's warning, in info's text and in its JSON, so a
        // change to the message has to reach all three.
        EXPECT_NE(rJson.out.find(c.pszProblem), std::string::npos) << rJson.out;
    }
}

} // namespace

// Eligibility: compatibility list, head fields, version ordering, board groups,
// against a device root holding only /.version and /proc/board_type.
#include "tests/support/test_support.h"
#include "runtime/log.h"
#include "version/eligibility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The root is read once per process, so one root serves every test; it is
// removed when the process ends.
const ts::TempDir &Root()
{
    // Static, so the lambda below can use it without a capture and the directory outlives every
    // test that holds a path into it.
    static ts::TempDir s_dir("elig");
    // Runs on the first call only. The variable is set before any code under test looks up a path,
    // and var is made before var/log because mkdir does not create parents.
    static const bool s_bReady = [] {
        setenv("NVRUPD_ROOT", s_dir.path().c_str(), 1);
        return mkdir((s_dir / "proc").c_str(), 0755) == 0 && mkdir((s_dir / "var").c_str(), 0755) == 0 &&
               mkdir((s_dir / "var/log").c_str(), 0755) == 0;
    }();
    EXPECT_TRUE(s_bReady);
    return s_dir;
}

// What one check produced. crc starts from the caller's preset, so finding that preset afterwards
// shows that no CRC was stored.
struct Outcome {
    int result;
    uint32_t crc;
    std::string console;
    std::string log;
};

// All tests share one root on disk, so SetUp rewrites the board type and version each time; a test
// may then change or delete either file without affecting the next one.
class Eligibility : public testing::Test {
protected:
    void SetUp() override
    {
        SetBoard("NVR-GA04");
        SetVersion("B3216P05", "KRDXV300R003B03");
    }
    void TearDown() override { UPDATE_LogClose(); }

    // An empty name deletes the file instead of writing an empty one, which is how the tests get
    // an unreadable board type. A failed write ends only this helper, since ASSERT_TRUE just
    // returns from the function it stands in.
    static void SetBoard(const std::string &board)
    {
        if (board.empty()) {
            unlink((Root() / "proc/board_type").c_str());
        } else {
            ASSERT_TRUE(ts::WriteFile(Root() / "proc/board_type", board + "\n"));
        }
    }
    // An empty pub removes the whole version file, whatever inn holds. Otherwise the three keyed
    // lines are written with a fixed build date.
    static void SetVersion(const std::string &pub, const std::string &inn)
    {
        if (pub.empty()) {
            unlink((Root() / ".version").c_str());
        } else {
            ASSERT_TRUE(ts::WriteFile(Root() / ".version", "PUB: " + pub + "\nINN: " + inn +
                                                               "\nBUILD: 2026-01-01 12:00:00\n"));
        }
    }
    // Runs one check on fresh copies of the two regions, because the check splits them in place.
    // Console output is captured and the log file is read back, so a test can tell which of the
    // two a message went to.
    static Outcome Check(int force, const std::string &head, const std::string &list, uint32_t preset = 0)
    {
        std::vector<char> h(256, '\0');
        std::vector<char> l(1792, '\0');
        // Text longer than its region is cut at 256 or 1792 bytes; shorter text is followed by the
        // zeros the vectors were filled with.
        memcpy(h.data(), head.data(), std::min<size_t>(head.size(), 256));
        memcpy(l.data(), list.data(), std::min<size_t>(list.size(), 1792));
        // The old log goes first, so o.log holds only the lines of this call.
        unlink((Root() / "var/log/update.log").c_str());
        EXPECT_EQ(UPDATE_LogOpen((Root() / "var/log/update.log").c_str()), 0);
        Outcome o{0, preset, "", ""};
        testing::internal::CaptureStdout();
        o.result = UPDATE_CheckUpdateValid(force, h.data(), l.data(), &o.crc);
        o.console = testing::internal::GetCapturedStdout();
        UPDATE_LogClose();
        o.log = ts::ReadFile(Root() / "var/log/update.log");
        return o;
    }
};

TEST_F(Eligibility, VersionOrderAndForce)
{
    struct Case {
        const char *installed;
        const char *image;
        int force;
        int result;
    };
    // Publication versions must rise: P05 to P06 passes, while P05 to P05 and P05 to P04 give -2.
    // Force lets the older P04 through, and a final T on either side lifts the ordering, so P09T
    // accepts P01.
    const Case cases[] = {
        {"B3216P05", "B3216P06", 0, 0},
        {"B3216P05", "B3216P05", 0, -2},
        {"B3216P05", "B3216P04", 0, -2},
        {"B3216P05", "B3216P04", 1, 0},
        {"B3216P05", "B3216P01T", 0, 0}, // image ends in T
        {"B3216P09T", "B3216P01", 0, 0}, // installed ends in T
        {"B3216P05", "X3216P09", 0, -2}, // invalid image version
    };
    for (const Case &c : cases) {
        SetVersion(c.installed, "KRDXV300R003B03");
        Outcome o = Check(c.force, std::string("INNER$x$") + c.image + "$12", "NVR-GA04");
        EXPECT_EQ(o.result, c.result) << c.installed << " <- " << c.image;
        // The CRC is stored for refused rows too, so the caller cannot take a changed CRC as a
        // sign of acceptance.
        EXPECT_EQ(o.crc, 12u);
        bool refusedLine =
            o.console.find("Local version bigger than or equal as update version, not need update!\n") !=
            std::string::npos;
        EXPECT_EQ(refusedLine, c.result == -2) << o.console;
    }
    // The kept versions are those of the last row, X3216P09, although that image was refused: they
    // are recorded whatever the verdict.
    EXPECT_STREQ(UPDATE_EligibleVersions().szLocalInnerVersion, "KRDXV300R003B03");
    EXPECT_STREQ(UPDATE_EligibleVersions().szImagePubVersion, "X3216P09");
}

TEST_F(Eligibility, MissingVersionFile)
{
    SetVersion("", "");
    // Force is on here, yet the result is still -2: it overrides the version comparison, not the
    // need for a readable installed version.
    Outcome o = Check(1, "I$x$B3216P06$5", "NVR-GA04", 77);
    EXPECT_EQ(o.result, -2);
    EXPECT_EQ(o.crc, 77u); // nothing parsed
    EXPECT_NE(o.log.find("get Currentversion failed!"), std::string::npos);
    EXPECT_EQ(o.console.find("get Currentversion failed!"), std::string::npos);
}

TEST_F(Eligibility, CompatibilityList)
{
    struct Case {
        const char *board; // "" for an unreadable board type
        std::string list;
        int result;
    };
    std::string many;
    // Builds M1$M2$...$M70 with no leading separator, about 270 characters, so the list fits its
    // region and only the limit of 64 names can hide M65.
    for (int i = 1; i <= 70; i++) {
        many += (i > 1 ? "$" : "") + std::string("M") + std::to_string(i);
    }
    // Names are compared whole after both are cut to 19 characters. A to S is 19 letters, so the
    // endings -board and -other drop out and the two match, while A to R is one letter short and
    // gives -3.
    const Case cases[] = {
        {"NVR-GA04", "NVR-GB08$NVR-GA04", 0},
        {"NVR-GA04", "NVR-GA0", -3},                                      // a prefix is not enough
        {"NVR-GA04", "", -3},
        {"ABCDEFGHIJKLMNOPQRS-board", "ABCDEFGHIJKLMNOPQRS-other", 0},   // 19 characters decide
        {"ABCDEFGHIJKLMNOPQR", "ABCDEFGHIJKLMNOPQRS", -3},
        {"", "NVR-GA04$Unknown", 0},                                     // unreadable: "Unknown"
        {"", "NVR-GA04", -3},
        {"M64", many, 0},
        {"M65", many, -3},                                               // beyond the first 64
        {"M1", "$$M1", 0},                                               // empty names are names
    };
    for (const Case &c : cases) {
        SetBoard(c.board);
        // Force removes the version order from the verdict, leaving the list alone to decide; it
        // also shows that force does not admit an incompatible board.
        Outcome o = Check(1, "I$x$B3216P06$1", c.list);
        EXPECT_EQ(o.result, c.result) << c.board << " in " << c.list;
        EXPECT_EQ(o.console.find("Board type is not compatible.\n") != std::string::npos, c.result == -3);
        EXPECT_EQ(o.crc, 1u) << "the CRC is parsed even when forced or refused";
    }
    SetBoard("NVR-GA04");
    Outcome o = Check(0, "I$x$B3216P06$1", "NVR-GA04");
    EXPECT_NE(o.log.find("Get compatible board type: NVR-GA04, pszBoardType: NVR-GA04"), std::string::npos);
    EXPECT_NE(o.log.find("Board Compatible"), std::string::npos);
}

TEST_F(Eligibility, CrcText)
{
    struct Case {
        const char *text;
        uint32_t crc;
    };
    // The text is converted as a signed number and the low 32 bits are kept: -1 becomes 4294967295
    // and 4294967296 becomes 0. The 20-digit row is first cut to 1234567890123456, whose low 32
    // bits are 1015724736.
    const Case cases[] = {
        {"4294967295", 0xFFFFFFFFu}, {"-1", 0xFFFFFFFFu},  {"00012", 12u}, {"", 0u},
        {"abc", 0u},                 {"  +7x", 7u},        {"4294967296", 0u},
        {"12345678901234567890", static_cast<uint32_t>(1234567890123456ull)}, // cut to 16 characters
    };
    for (const Case &c : cases) {
        // The preset 99 separates a parsed zero from no parsing: an empty fourth field stores 0,
        // while the head without a fourth field, checked below, leaves 99.
        Outcome o = Check(1, std::string("I$x$B3216P06$") + c.text + "$more", "NVR-GA04", 99);
        EXPECT_EQ(o.crc, c.crc) << c.text;
    }
    EXPECT_EQ(Check(1, "I$x$B3216P06", "NVR-GA04", 99).crc, 99u) << "no fourth field";
    Outcome o = Check(1, "I$x$B3216P06$-1", "NVR-GA04");
    EXPECT_NE(o.log.find("crcSum:-1, *puCrcNum:4294967295"), std::string::npos) << o.log;
}

TEST_F(Eligibility, RegionsWithoutNulAndInPlaceSplit)
{
    // Neither region has a NUL: the split stops at the region's end.
    std::vector<char> h(256, 'V');
    // With no dollar sign the list is one long name that matches no board, hence -3, and the head
    // has no fourth field, so crc keeps its 5.
    std::vector<char> l(1792, 'L');
    uint32_t crc = 5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckUpdateValid(0, h.data(), l.data(), &crc), -3);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(crc, 5u);

    char head[256] = "INN$f2$B3216P07$3";
    char list[1792] = "NVR-GB08$NVR-GA04";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckUpdateValid(0, head, list, &crc), 0);
    testing::internal::GetCapturedStdout();
    // The split replaces each dollar sign with a NUL inside the caller's buffer: 4 + 3 + 9 + 2
    // bytes make the 18 compared. The literal is broken before the 3 because "\03" would be read
    // as a single octal escape.
    EXPECT_EQ(std::string(head, 18), std::string("INN\0f2\0B3216P07\0" "3\0", 18));
    // Only the first name is visible afterwards, although the second one matched; a caller that
    // needs the full list must copy it before the check.
    EXPECT_STREQ(list, "NVR-GB08");
    EXPECT_STREQ(UPDATE_EligibleVersions().szImagePubVersion, "B3216P07");
}

// Splits at commas and keeps the order, so the comparisons below also fix the order of the names.
// An empty string gives an empty vector.
std::vector<std::string> Names(const char *psz)
{
    std::vector<std::string> v;
    std::stringstream ss(psz);
    std::string s;
    while (std::getline(ss, s, ',')) {
        v.push_back(s);
    }
    return v;
}

// The shipped example names (the build settings' defaults), written out.
const std::vector<std::string> kGroup1 = {"NVR-GA04", "NVR-GA08", "NVR-GA16", "NVR-GA32"};
const std::vector<std::string> kGroup2 = {"NVR-GB04",  "NVR-GB08",  "NVR-GB16",  "NVR-GB32", "NVR-GB04P",
                                          "NVR-GB08P", "NVR-GB16P", "NVR-GB32P", "NVR-GB64"};

TEST_F(Eligibility, BoardGroups)
{
    EXPECT_EQ(Names(UPDATE_BoardGroupNames(1)), kGroup1);
    EXPECT_EQ(Names(UPDATE_BoardGroupNames(2)), kGroup2);
    // An unknown group number yields an empty string rather than a null pointer, so the result can
    // be split or printed directly.
    EXPECT_STREQ(UPDATE_BoardGroupNames(3), "");
    for (const std::string &name : kGroup1) {
        SetBoard(name);
        EXPECT_EQ(UPDATE_IsBoardInGroup1(), 1) << name;
        EXPECT_EQ(UPDATE_IsBoardInGroup2(), 0) << name;
    }
    for (const std::string &name : kGroup2) {
        SetBoard(name);
        EXPECT_EQ(UPDATE_IsBoardInGroup1(), 0) << name;
        EXPECT_EQ(UPDATE_IsBoardInGroup2(), 1) << name;
    }
    // Only a whole name, exactly as written, is a member.
    for (const std::string &name :
         {std::string("NVR-GA0"), std::string("NVR-GA04X"), std::string("nvr-ga04"), std::string("NVR-GB64P"),
          std::string("NVR-GB0"), std::string("GA04"), std::string("NVR-GA04,NVR-GA08"), std::string(",NVR-GA04"),
          std::string(" NVR-GA04"), std::string("")}) {
        SetBoard(name); // "" leaves the board type unreadable: "Unknown"
        // A zero sum rules out both groups at once. "NVR-GA04,NVR-GA08" is a piece of the joined
        // list, so a plain substring search would wrongly accept it.
        EXPECT_EQ(UPDATE_IsBoardInGroup1() + UPDATE_IsBoardInGroup2(), 0) << "[" << name << "]";
    }
}

} // namespace

// Version decomposition and ordering.
#include "tests/version/ver_cmp_rows.h"
#include "version/ver_cmp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One grammar row. Rows with valid 0 hold nullptr for type and value, because only the return
// value is checked for them.
struct ParseCase {
    const char *version;
    int valid;
    const char *type;
    const char *value;
    int c;
};

TEST(VerParse, Grammar)
{
    // The first row piece by piece: B gives the leading 4 of the value, then come 16, the P number
    // 05, 00 for the absent L and 01, the last two digits after C. The type is 32 followed by 123,
    // the first three digits after C; without a C it ends in 000.
    const ParseCase cases[] = {
        {"B3216P05C12301", 1, "32123", "416050001", 1},
        {"B3216P05", 1, "32000", "416050000", 0},
        {"D3216P05", 1, "32000", "016050000", 0},
        {"E3216", 1, "32000", "516000000", 0},
        {"F3216", 1, "32000", "516000000", 0},
        {"R3216", 1, "32000", "416000000", 0},
        {"A3216", 1, "32000", "116000000", 0},
        {"T3216", 1, "32000", "216000000", 0},
        {"C3216", 1, "32000", "316000000", 0},
        {"B3216P05L02", 1, "32000", "416050200", 0},
        {"B3216L02", 1, "32000", "416000200", 0},
        {"B3216C12301", 1, "32123", "416000001", 1},
        {"B3216L02C12301", 1, "32123", "416000201", 0},     // C after L: no flag
        {"B3216P05L02C12301", 1, "32123", "416050201", 0},
        {"B3216C12301XYZ", 1, "32123", "416000001", 1},     // trailing characters ignored
        {"X3216", 0, nullptr, nullptr, 0},
        {"", 0, nullptr, nullptr, 0},
        {"B3216X", 0, nullptr, nullptr, 0},
        {"B3216P05X", 0, nullptr, nullptr, 0},
        {"B3216P05L02P", 0, nullptr, nullptr, 0},
        {"B3216L02L03", 0, nullptr, nullptr, 0},
    };
    for (const ParseCase &tc : cases) {
        char szValue[VER_VALUE_LEN];
        char szType[VER_TYPE_LEN];
        int iC = 0;
        EXPECT_EQ(VER_ParseVersion(tc.version, szValue, szType, &iC), tc.valid) << tc.version;
        if (tc.valid == 1) {
            EXPECT_STREQ(szType, tc.type) << tc.version;
            EXPECT_STREQ(szValue, tc.value) << tc.version;
            EXPECT_EQ(iC, tc.c) << tc.version;
        }
    }
}

TEST(VerParse, ShortStringsReadNulPastTheEnd)
{
    char szValue[VER_VALUE_LEN];
    char szType[VER_TYPE_LEN];
    int iC = 0;
    // ASSERT rather than EXPECT: the buffers start uninitialised, so a refused parse must end the
    // test before they are compared.
    ASSERT_EQ(VER_ParseVersion("B3", szValue, szType, &iC), 1);
    // Compared by explicit length, as a C string comparison would stop at the first NUL. The
    // literal is split because "\0" directly followed by zeros would be read as one longer octal
    // escape.
    EXPECT_EQ(std::string(szType, 5), std::string("3\0" "000", 5));
    EXPECT_EQ(std::string(szValue, 9), std::string("4\0\0" "000000", 9));
    ASSERT_EQ(VER_ParseVersion("B3216C1", szValue, szType, &iC), 1);
    EXPECT_EQ(std::string(szType, 5), std::string("321\0\0", 5));
    EXPECT_EQ(iC, 1);
}

TEST(VerCompare, WorkedExamples)
{
    for (const vt::VER_CMP_ROW_S &tc : vt::VerCmpRows()) {
        EXPECT_EQ(VER_CompareVersion(tc.pszImg, tc.pszBoard), tc.iResult) << tc.pszImg << " vs " << tc.pszBoard;
    }
    // A null side gives -1 ahead of the T rule: an image ending in T ranks below a null board too.
    EXPECT_EQ(VER_CompareVersion(nullptr, "B3216"), -1);
    EXPECT_EQ(VER_CompareVersion("B3216T", nullptr), -1);
}

TEST(VerCompare, InvalidSideIsLogged)
{
    testing::internal::CaptureStdout();
    // 0 is also the answer for equal versions, so the logged line is what tells an invalid side
    // apart.
    EXPECT_EQ(VER_CompareVersion("X3216", "B3216"), 0);
    EXPECT_EQ(VER_CompareVersion("B3216", "B32Q6Z"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Invalid img version X3216\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Invalid board version B32Q6Z\n"), std::string::npos) << out;
}

} // namespace

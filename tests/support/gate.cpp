#include "tests/support/gate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ts {

namespace {

// Keeps the name and reason of every skipped test.
class SkipRecorder : public testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const testing::TestPartResult &stResult) override
    {
        if (stResult.skipped() && stResult.message() != nullptr) {
            m_strReason = stResult.message();
        }
    }
    void OnTestStart(const testing::TestInfo &) override { m_strReason.clear(); }
    void OnTestEnd(const testing::TestInfo &stInfo) override
    {
        if (stInfo.result() != nullptr && stInfo.result()->Skipped()) {
            std::string strReason = m_strReason;
            while (!strReason.empty() && (strReason.back() == '\n' || strReason.back() == ' ')) {
                strReason.pop_back();
            }
            m_vSkipped.push_back(std::string(stInfo.test_suite_name()) + "." + stInfo.name() + ": " +
                                 (strReason.empty() ? "(no reason given)" : strReason));
        }
    }
    const std::vector<std::string> &Skipped() const { return m_vSkipped; }

private:
    std::string m_strReason;
    std::vector<std::string> m_vSkipped;
};

// Positive and negative patterns of a filter ("POS:POS-NEG:NEG"); no
// positive pattern means every case.
struct FILTER_S {
    std::string strPos;
    std::string strNeg;
};

FILTER_S SplitFilter(const std::string &str)
{
    size_t uDash = str.find('-');
    FILTER_S st{str.substr(0, uDash), uDash == std::string::npos ? "" : str.substr(uDash + 1)};
    if (st.strPos == "*") {
        st.strPos.clear();
    }
    return st;
}

// The cases of both filters, or false when that takes two lists of positive
// patterns, which one filter cannot say.
bool BothFilters(const std::string &strA, const std::string &strB, std::string &strOut)
{
    FILTER_S a = SplitFilter(strA);
    FILTER_S b = SplitFilter(strB);
    if (!a.strPos.empty() && !b.strPos.empty()) {
        return false;
    }
    std::string strNeg = a.strNeg;
    if (!b.strNeg.empty()) {
        strNeg += (strNeg.empty() ? "" : ":") + b.strNeg;
    }
    strOut = (a.strPos.empty() ? b.strPos : a.strPos);
    if (strOut.empty()) {
        strOut = "*";
    }
    if (!strNeg.empty()) {
        strOut += "-" + strNeg;
    }
    return true;
}

} // namespace

bool SkipsAreFailures()
{
    const char *psz = getenv("NVRUPD_TEST_NO_SKIP");
    return psz != nullptr && strcmp(psz, "1") == 0;
}

int RunAllTests(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // One CTest entry of a split executable runs its group of cases, within
    // whatever the run's own filter (GTEST_FILTER of a preset) leaves out.
    const char *pszGroup = getenv("NVRUPD_TEST_GROUP");
    if (pszGroup != nullptr) {
        std::string strFilter;
        if (!BothFilters(GTEST_FLAG_GET(filter), pszGroup, strFilter)) {
            fprintf(stderr, "[  FAILED  ] the filter %s and the group %s both list cases to run\n",
                    GTEST_FLAG_GET(filter).c_str(), pszGroup);
            return 1;
        }
        GTEST_FLAG_SET(filter, strFilter);
    }
    auto *pRecorder = new SkipRecorder; // owned by GoogleTest's listener list
    testing::UnitTest::GetInstance()->listeners().Append(pRecorder);
    int iStatus = RUN_ALL_TESTS();
    if (!SkipsAreFailures()) {
        return iStatus;
    }
    const testing::UnitTest *pUnit = testing::UnitTest::GetInstance();
    if (pUnit->skipped_test_count() == 0 && pRecorder->Skipped().empty()) {
        return iStatus;
    }
    fprintf(stderr, "[  FAILED  ] %d test(s) skipped where skipping is not allowed (NVRUPD_TEST_NO_SKIP=1):\n",
            pUnit->skipped_test_count());
    for (const std::string &str : pRecorder->Skipped()) {
        fprintf(stderr, "[  SKIPPED ] %s\n", str.c_str());
    }
    return 1;
}

} // namespace ts

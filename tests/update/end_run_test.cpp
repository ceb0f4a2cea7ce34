// The end of a run: which status, -wait and -check lead to which message, clean-up
// and reboot (against an emulated init that records the signals and ignores them).
#include "tests/support/test_support.h"
#include "tests/support/update_test_util.h"
#include "update/update.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Counts over the whole call record, which keeps growing while the device lives, so a caller must
// compare the counts taken before and after a step. Each search resumes one character past the
// last hit, so one recorded signal is counted once.
int Sigterms(const ts::EmuDevice &dev)
{
    std::string str = dev.calls();
    int n = 0;
    for (size_t u = str.find("init SIGTERM"); u != std::string::npos; u = str.find("init SIGTERM", u + 1)) {
        n++;
    }
    return n;
}

TEST(EndRun, RebootTable)
{
    // The check flag suppresses the reboot for both outcomes, while a zero reboot flag suppresses
    // it only for success: status -5 with usReboot 0 still sends three signals.
    const struct {
        const char *pszName;
        uint16_t usReboot;
        uint16_t usCheck;
        int iStatus;
        int bThreaded;
        const char *pszConsole;
        int iSigterms;
        bool bCleaned;
    } astCases[] = {
        {"Success", 1, 0, 0, 1, "Update success. System reboot now...\n", 3, false},
        {"SuccessWait", 0, 0, 0, 1, "", 0, false},
        {"SuccessCheck", 1, 1, 0, 1, "", 0, false},
        {"FailureRebootsEvenWithWait", 0, 0, -5, 1, "Update failed. System reboot soon...\n", 3, false},
        {"FailureCheck", 1, 1, -3, 1, "load or update failed!err:-3\n", 0, true},
        {"DirectSuccess", 1, 0, 0, 0, "Update success. System reboot now...\n", 3, false},
    };
    ts::EmuDevice &dev = ut::Device();
    for (const auto &c : astCases) {
        // Written again for each row because FailureCheck removes the file; without this the
        // DirectSuccess row would find it already gone and report a clean-up that never ran.
        ASSERT_TRUE(dev.writeFile("/tmp/update_rate.log", "101"));
        UPDATE_PARAM_S st{};
        st.usUpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATE;
        st.usRebootFlag = c.usReboot;
        st.usCheckFlag = c.usCheck;
        int iBefore = Sigterms(dev);

        testing::internal::CaptureStdout();
        UPDATE_EndRun(&st, c.iStatus, c.bThreaded);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.pszConsole) << c.pszName;
        EXPECT_EQ(Sigterms(dev) - iBefore, c.iSigterms) << c.pszName;
        EXPECT_EQ(!dev.exists("/tmp/update_rate.log"), c.bCleaned) << c.pszName;
    }
}

} // namespace

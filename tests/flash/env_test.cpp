// Boot loader environment: the checksum, the decision to rewrite, and the
// rewrite itself on emulated devices, checked with the boot loader's own
// environment tools.
#include "flash/env.h"
#include "tests/flash/flash_child.h"
#include "tests/support/emu_device.h"
#include "version/eligibility.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const char kEnvText[] = "bootargs=mem=64M console=ttyAMA0,115200\n"
                        "bootcmd=bootm 0x82000000\n"
                        "ethaddr=00:11:22:33:44:55\n"
                        "serverip=192.168.1.10\n";

// The versions an eligibility check would leave.
UPDATE_ELIGIBLE_VERSIONS_S Versions(const char *pszInner, const char *pszImage)
{
    UPDATE_ELIGIBLE_VERSIONS_S st = {};
    snprintf(st.szLocalInnerVersion, sizeof(st.szLocalInnerVersion), "%s", pszInner);
    snprintf(st.szImagePubVersion, sizeof(st.szImagePubVersion), "%s", pszImage);
    return st;
}

TEST(EnvCrc, MatchesTheStandardCrc32)
{
    auto Crc = [](const std::string &s, uint32_t ulStart = 0) {
        return UPDATE_EnvCrc32(ulStart, reinterpret_cast<const unsigned char *>(s.data()), s.size());
    };
    EXPECT_EQ(Crc(""), 0u);
    EXPECT_EQ(Crc("123456789"), 0xCBF43926u);
    EXPECT_EQ(Crc("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    EXPECT_EQ(Crc(std::string(32, '\0')), 0x190A55ADu);
    EXPECT_EQ(Crc(std::string(32, '\xff')), 0xFF6CAB0Bu);
    // Continuing from an earlier result gives the CRC of the whole.
    EXPECT_EQ(Crc("56789", Crc("1234")), 0xCBF43926u);
}

TEST(EnvSize, FromImagePublicVersion)
{
    struct Case {
        const char *pszImage;
        uint32_t ulSize;
    } const astCases[] = {
        {"B3222P14", ENV_SIZE_OLD}, {"B3222P15", ENV_SIZE_NEW}, {"B3222P99", ENV_SIZE_NEW},
        {"B3223", ENV_SIZE_NEW},    {"B3221P20", ENV_SIZE_OLD}, {"B3222", ENV_SIZE_OLD},
        {"B32", ENV_SIZE_OLD},      {"", ENV_SIZE_OLD},
    };
    for (const Case &c : astCases) {
        EXPECT_EQ(UPDATE_EnvSize(c.pszImage), c.ulSize) << c.pszImage;
    }
}

TEST(EnvDecision, DeviceLineImageAndBootLoader)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    struct Case {
        const char *pszInner;
        const char *pszImage;
        const char *pszUboot; // nullptr: /proc/uboot_rev unreadable
        int iNeed;
        const char *pszLog; // expected log line, or nullptr for none
    } const astCases[] = {
        {"KRDXV300R002B03", "B3222P14", "V157", 0, nullptr},
        {"KRDXV300R003B0", "B3222P14", "V157", 0, nullptr},
        {"KRDXV300R003B03", "B3222P14", "V160", 1, "Image need to update env"},
        {"KRDXV300R003B03SP2", "B3222P14", "V160", 1, "Image need to update env"},
        {"PRDXV300R001B11", "B3221P30", "V160", 1, "Image need to update env"},
        {"PRDXV300R001B11", "B3222P15", "V157", 1, "Local need to update env"},
        {"PRDXV300R001B11", "B3222P15", "V158", 0, nullptr},
        {"KRDXV300R003B03", "B3223", "V157", 1, "Local need to update env"},
        {"KRDXV300R003B03", "B3223", "V160", 0, nullptr},
        {"KRDXV300R003B03", "B3223", nullptr, 0, nullptr},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(testing::Message() << c.pszInner << " " << c.pszImage << " " << (c.pszUboot ? c.pszUboot : "-"));
        if (c.pszUboot != nullptr) {
            ASSERT_TRUE(dev.writeFile("/proc/uboot_rev", std::string(c.pszUboot) + "\n"));
        } else {
            unlink(dev.path("/proc/uboot_rev").c_str());
        }
        ft::ChildResult r =
            ft::RunOnDevice(dev.root(), [&c] { return UPDATE_NeedEnvUpdate(Versions(c.pszInner, c.pszImage)); });
        EXPECT_EQ(r.iResult, c.iNeed) << r.strOut;
        if (c.pszLog != nullptr) {
            EXPECT_EQ(r.strOut, std::string(c.pszLog) + "\n");
            EXPECT_NE(r.strLog.find(c.pszLog), std::string::npos);
        } else {
            EXPECT_EQ(r.strOut, "");
        }
    }
}

// An emulated device whose /dev/mtd2 and /dev/mtd7 hold environment blocks
// made by mkenvimage with the given size.
class EnvDevice {
public:
    // The main copy holds strMain, the backup strBackup.
    EnvDevice(int iProfile, uint32_t ulBlockSize, const std::string &strMain = kEnvText,
              const std::string &strBackup = kEnvText)
        : m_dev(Options(iProfile))
    {
        if (!m_dev.ok()) {
            ADD_FAILURE() << m_dev.createResult().err;
            return;
        }
        std::string strText = m_dev.path("/tmp/env.txt");
        std::string strBlock = m_dev.path("/tmp/env.bin");
        const std::pair<const char *, const std::string *> aCopies[] = {{"/dev/mtd2", &strMain},
                                                                         {"/dev/mtd7", &strBackup}};
        for (const auto &copy : aCopies) {
            ts::WriteFile(strText, *copy.second);
            ts::RunResult r =
                ts::Run({ts::FindTool("mkenvimage"), "-s", std::to_string(ulBlockSize), "-o", strBlock, strText});
            EXPECT_EQ(r.status, 0) << r.err;
            r = m_dev.update({"flashcp", strBlock, m_dev.path(copy.first)});
            EXPECT_EQ(r.status, 0) << copy.first << ": " << r.err;
        }
    }
    ts::EmuDevice &dev() { return m_dev; }

    // fw_printenv's view of one copy checked over ulSize bytes; "" when the
    // checksum does not hold.
    std::string PrintEnv(const char *pszDev, uint32_t ulSize)
    {
        std::string strCopy = m_dev.path("/tmp/copy.bin");
        std::string strCfg = m_dev.path("/tmp/fw_env.config");
        ts::WriteFile(strCopy, m_dev.dump(pszDev, 0, ulSize));
        char szSize[16];
        snprintf(szSize, sizeof(szSize), "0x%x", ulSize); // the config file wants hexadecimal
        ts::WriteFile(strCfg, strCopy + " 0x0 " + szSize + "\n");
        ts::RunResult r = ts::Run({ts::FindTool("fw_printenv"), "-c", strCfg});
        return r.status == 0 ? r.out : "";
    }

private:
    static ts::EmuOptions Options(int iProfile)
    {
        ts::EmuOptions st;
        st.profile = iProfile;
        return st;
    }
    ts::EmuDevice m_dev;
};

class EnvRewriteTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (ts::FindTool("fw_printenv").empty() || ts::FindTool("mkenvimage").empty()) {
            GTEST_SKIP() << "fw_printenv and mkenvimage are needed on PATH (u-boot tools)";
        }
    }
    static ft::ChildResult Rewrite(EnvDevice &env, const char *pszImage)
    {
        return ft::RunOnDevice(env.dev().root(), [pszImage] {
            return UPDATE_UpdateEnv(Versions("KRDXV300R003B03", pszImage));
        });
    }
};

TEST_F(EnvRewriteTest, BothCopiesRechecksummedForEitherSize)
{
    // Crossing the boundary both ways on a board whose partitions hold the larger size.
    struct Case {
        uint32_t ulOld;
        const char *pszImage;
        uint32_t ulNew;
    } const astCases[] = {
        {ENV_SIZE_OLD, "B3222P15", ENV_SIZE_NEW},
        {ENV_SIZE_NEW, "B3222P14", ENV_SIZE_OLD},
    };
    std::string strExpect = kEnvText;
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszImage);
        EnvDevice env(7, c.ulOld);
        ASSERT_EQ(env.PrintEnv("/dev/mtd2", c.ulOld), strExpect);
        ASSERT_EQ(env.PrintEnv("/dev/mtd7", c.ulNew), ""); // not yet valid over the new size

        // Bytes past the environment within the backup's larger erase blocks survive.
        std::string strTail = env.dev().dump("/dev/mtd7", ENV_SIZE_NEW, ENV_SIZE_OLD - ENV_SIZE_NEW);
        ft::ChildResult r = Rewrite(env, c.pszImage);
        ASSERT_EQ(r.iResult, 0) << r.strOut;
        EXPECT_EQ(r.strOut, "");
        if (c.ulNew == ENV_SIZE_NEW) {
            EXPECT_TRUE(env.dev().dump("/dev/mtd7", ENV_SIZE_NEW, ENV_SIZE_OLD - ENV_SIZE_NEW) == strTail);
        }
        for (const char *pszDev : {"/dev/mtd2", "/dev/mtd7"}) {
            EXPECT_EQ(env.PrintEnv(pszDev, c.ulNew), strExpect) << pszDev;
        }
    }
}

TEST_F(EnvRewriteTest, EachCopyKeepsItsOwnContent)
{
    // The two copies differ (the boot loader wrote one of them later): each is
    // re-checksummed over its own bytes, neither takes the other's.
    const std::string strBackup = "bootargs=mem=128M console=ttyAMA0,115200\n"
                                  "bootcmd=bootm 0x81000000\n"
                                  "bootdelay=3\n";
    struct Case {
        uint32_t ulOld;
        const char *pszImage;
        uint32_t ulNew;
    } const astCases[] = {
        {ENV_SIZE_OLD, "B3222P15", ENV_SIZE_NEW},
        {ENV_SIZE_NEW, "B3222P14", ENV_SIZE_OLD},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszImage);
        EnvDevice env(7, c.ulOld, kEnvText, strBackup);
        ASSERT_EQ(env.PrintEnv("/dev/mtd2", c.ulOld), kEnvText);
        ASSERT_EQ(env.PrintEnv("/dev/mtd7", c.ulOld), strBackup);
        ft::ChildResult r = Rewrite(env, c.pszImage);
        ASSERT_EQ(r.iResult, 0) << r.strOut;
        EXPECT_EQ(env.PrintEnv("/dev/mtd2", c.ulNew), kEnvText);
        EXPECT_EQ(env.PrintEnv("/dev/mtd7", c.ulNew), strBackup);
    }
}

TEST_F(EnvRewriteTest, BackupFailureLeavesMainCopyValid)
{
    struct Case {
        const char *pszDev;
        std::vector<std::string> vFault;
        std::string strMessage;
        bool bMainRewritten;
    } const astCases[] = {
        // The backup's erase blocks are 0x40000: the erase covers the whole block.
        {"/dev/mtd7", {"--fail-erases", "1"}, "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x40000), lRet=-1", true},
        {"/dev/mtd7", {"--fail-writes", "1"}, "Failed to wirte bakenv", true},
        {"/dev/mtd2", {"--fail-erases", "1"}, "Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1", false},
        {"/dev/mtd2", {"--fail-writes", "1"}, "Failed to wirte bakenv", false},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.strMessage + " on " + c.pszDev);
        EnvDevice env(7, ENV_SIZE_OLD);
        ASSERT_TRUE(env.dev().fault(c.pszDev, c.vFault));
        ft::ChildResult r = Rewrite(env, "B3222P15");
        EXPECT_EQ(r.iResult, -1);
        EXPECT_EQ(r.strOut, c.strMessage + "\n");
        EXPECT_NE(r.strLog.find(c.strMessage), std::string::npos);
        if (c.bMainRewritten) {
            // The main copy is already valid under the new size...
            EXPECT_EQ(env.PrintEnv("/dev/mtd2", ENV_SIZE_NEW), kEnvText);
        } else {
            // ...or, when the main copy failed, the backup was never touched.
            EXPECT_EQ(env.PrintEnv("/dev/mtd7", ENV_SIZE_OLD), kEnvText);
        }
    }
}

TEST_F(EnvRewriteTest, PowerCutAtEveryOperationLeavesAValidCopy)
{
    // The power goes at each erase and write of the rewrite in turn, the
    // operation left half done; the boot loader must still find one copy
    // whose checksum holds, as the emulator's boot report and fw_printenv see it.
    struct Case {
        int iProfile;
        uint32_t ulOld;
        const char *pszImage;
        uint32_t ulNew;
    } const astCases[] = {
        {7, ENV_SIZE_OLD, "B3222P15", ENV_SIZE_NEW},
        {7, ENV_SIZE_NEW, "B3222P14", ENV_SIZE_OLD},
        {0, ENV_SIZE_NEW, "B3222P15", ENV_SIZE_NEW},
    };
    int iStates = 0;
    int iNoValid = 0;
    for (const Case &c : astCases) {
        int iCut = 1;
        for (;; iCut++) {
            SCOPED_TRACE(testing::Message() << "profile " << c.iProfile << " " << c.pszImage << ", cut at " << iCut);
            EnvDevice env(c.iProfile, c.ulOld);
            ts::RunResult r = env.dev().emu({"fault", env.dev().root(), "--power-cut-at", std::to_string(iCut)});
            ASSERT_EQ(r.status, 0) << r.err;
            ft::ChildResult res = Rewrite(env, c.pszImage);
            ts::RunResult boot = env.dev().emu({"boot", env.dev().root()});
            if (boot.out.find("power cut: during") == std::string::npos) {
                // Past the rewrite's last operation: it completed.
                ASSERT_EQ(res.iResult, 0) << res.strOut;
                break;
            }
            EXPECT_EQ(res.iResult, -1000) << "the rewrite ran on after the cut";
            iStates++;
            int iValid = 0;
            for (const char *pszDev : {"/dev/mtd2", "/dev/mtd7"}) {
                if (env.PrintEnv(pszDev, c.ulOld) == kEnvText || env.PrintEnv(pszDev, c.ulNew) == kEnvText) {
                    iValid++;
                }
            }
            EXPECT_GE(iValid, 1) << boot.out;
            EXPECT_EQ(boot.status, iValid > 0 ? 0 : 2) << boot.out;
            EXPECT_NE(boot.out.find("valid environment copies: " + std::to_string(iValid)), std::string::npos)
                << boot.out;
            iNoValid += (iValid == 0) ? 1 : 0;
        }
        // Each copy is erased and written: at least four operations were cut.
        EXPECT_GE(iCut - 1, 4);
    }
    printf("[ figure ] environment rewrite power cuts: %d states swept, %d with no valid copy\n", iStates,
           iNoValid);
    RecordProperty("states_swept", iStates);
    RecordProperty("states_without_valid_copy", iNoValid);
    EXPECT_EQ(iNoValid, 0);
}

TEST_F(EnvRewriteTest, BackupPartitionSmallerThanOldSize)
{
    // Board 0: the backup partition holds 0x20000 bytes, the old size is 0x80000.
    EnvDevice env(0, ENV_SIZE_NEW);
    ft::ChildResult r = Rewrite(env, "B3222P14");
    EXPECT_EQ(r.iResult, -1);
    EXPECT_EQ(r.strOut, "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n");
    EXPECT_EQ(env.PrintEnv("/dev/mtd2", ENV_SIZE_OLD), kEnvText);
    EXPECT_EQ(env.PrintEnv("/dev/mtd7", ENV_SIZE_NEW), kEnvText);
}

TEST_F(EnvRewriteTest, MissingBackupDeviceStopsBeforeAnything)
{
    EnvDevice env(7, ENV_SIZE_OLD);
    std::string strBefore = env.dev().dump("/dev/mtd2");
    ASSERT_EQ(unlink(env.dev().path("/dev/mtd7").c_str()), 0);
    ft::ChildResult r = Rewrite(env, "B3222P15");
    EXPECT_EQ(r.iResult, -1);
    EXPECT_EQ(r.strOut, "Failed to open /dev/mtd7\n");
    EXPECT_TRUE(env.dev().dump("/dev/mtd2") == strBefore);
}

} // namespace

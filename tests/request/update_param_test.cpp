// Validation of the request, the start lines, and the words of a relaunch.
#include "tests/support/test_support.h"
#include "tests/support/update_test_util.h"
#include "runtime/log.h"
#include "request/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct AddrCase {
    const char *pszAddr;
    int iResult;
    const char *pszConsole; // what the check prints
};

TEST(CheckIpAddr, Table)
{
    // A bad group that a dot closes reports (j); a bad last group or a wrong number of groups
    // reports (i). So "1234.1.1.1" gives (j) but "1.2.3.4444" gives (i). A character that is
    // neither digit nor dot is refused without output.
    const AddrCase astCases[] = {
        {"192.168.1.10", 0, ""},
        {"999.1.1.1", 0, ""}, // group values are not range-checked
        {"127.0.1", -1, "ip address  error(i)\n"},
        {"1.2.3.4.5", -1, "ip address  error(i)\n"},
        {"1.2.3.", -1, "ip address  error(i)\n"},
        {"1.2.3.4444", -1, "ip address  error(i)\n"},
        {"192..168.1.1", -1, "ip address  error(j)\n"},
        {"1234.1.1.1", -1, "ip address  error(j)\n"},
        {".1.2.3", -1, "ip address  error(j)\n"},
        {"server.local", -1, ""},
        {"1.2.3.4 ", -1, ""},
    };
    for (const AddrCase &c : astCases) {
        testing::internal::CaptureStdout();
        int iRet = UPDATE_CheckIpAddr(c.pszAddr);
        // The capture ends before the checks, since gtest prints its failures to stdout too.
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, c.iResult) << c.pszAddr;
        EXPECT_EQ(strOut, c.pszConsole) << c.pszAddr;
    }
}

TEST(CheckParam, AddressNeededOnlyForTftpAndFtp)
{
    // Zeroed, so szRemote is empty while the first three transports are accepted.
    UPDATE_PARAM_S st{};
    for (uint16_t usTrans : {UPDATE_TRANS_LOCAL, UPDATE_TRANS_WEB, UPDATE_TRANS_CLOUD}) {
        st.usTransType = usTrans;
        EXPECT_EQ(UPDATE_CheckParam(&st), 0) << usTrans;
    }
    for (uint16_t usTrans : {UPDATE_TRANS_TFTP, UPDATE_TRANS_FTP, UPDATE_TRANS_TFTP_ALT}) {
        st.usTransType = usTrans;
        st.szRemote[0] = '\0';
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckParam(&st), -1);
        std::string strOut = testing::internal::GetCapturedStdout();
        // rfind from position 0 matches only at the start, so the rest of the usage text is left
        // open.
        EXPECT_EQ(strOut.rfind("Update v2.01\n", 0), 0u) << "usage text expected";
    }

    st.usTransType = UPDATE_TRANS_TFTP;
    strcpy(st.szRemote, "server.local");
    testing::internal::CaptureStdout();
    // An address that is present but malformed gets this one line, not the usage text; the exact
    // comparison below shows it.
    EXPECT_EQ(UPDATE_CheckParam(&st), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid remote address: server.local\n");

    strcpy(st.szRemote, "127.0.0.1");
    EXPECT_EQ(UPDATE_CheckParam(&st), 0);
}

TEST(RelaunchWords, TypeWordTable)
{
    // The type is matched as a whole, not bit by bit: 0x003 combines 0x001 and 0x002 but yields
    // neither of their words. With iNoDefault set such a value appends nothing; with 0 it falls
    // back to "all ".
    const struct {
        uint16_t usType;
        int iNoDefault;
        const char *pszWord;
    } astCases[] = {
        {0x001, 1, "uImage "},     {0x002, 1, "program "},     {0x004, 1, "uboot "},
        {0x008, 1, "config "},     {0x020, 1, "activex "},     {0x100, 1, "slvaeuboot "},
        {0x200, 1, "slavekernel "}, {0x400, 1, "slaveprogram "}, {0x0A3, 1, "all "},
        {0x003, 1, ""},            {0x003, 0, "all "},         {0x000, 1, ""},
        {0x010, 0, "all "},        {0x040, 1, ""},
    };
    for (const auto &c : astCases) {
        // The helper appends, so it needs a terminated string to start from, and a new buffer
        // keeps the previous word out.
        char szParam[UPDATE_CMD_LEN] = {};
        UPDATE_AppendTypeWord(c.usType, c.iNoDefault, szParam);
        EXPECT_STREQ(szParam, c.pszWord) << std::hex << c.usType << " " << c.iNoDefault;
    }
}

TEST(RelaunchWords, FlagsAndRelaunchArgs)
{
    char szParam[UPDATE_CMD_LEN] = {};
    UPDATE_AppendTypeWord(0x002, 0, szParam);
    UPDATE_AppendFlags(1, 1, szParam);
    // The two blanks are expected: the type word ends with one and the flags begin with one.
    EXPECT_STREQ(szParam, "program  -f -r");
    szParam[0] = '\0';
    UPDATE_AppendFlags(0, 0, szParam);
    // A zero force flag adds nothing, but a zero reboot flag is written out as -w.
    EXPECT_STREQ(szParam, " -w");

    UPDATE_PARAM_S st{};
    st.usUpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATE;
    st.usForceFlag = 1;
    st.usRebootFlag = 0;
    char szArgs[UPDATE_CMD_LEN] = {};
    UPDATE_BuildRelaunchArgs(&st, "newword other ", szArgs);
    // Single blanks here, unlike the joined helpers above. The added UPDATE_TYPE_UPDATE does not
    // stop the match of "all".
    EXPECT_STREQ(szArgs, "all -f -w newword other ");

    // A combination has no word of its own; reboot is the default and not written.
    st.usUpdateType = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UPDATE;
    st.usForceFlag = 0;
    st.usRebootFlag = 1;
    szArgs[0] = '\0';
    UPDATE_BuildRelaunchArgs(&st, "x ", szArgs);
    EXPECT_STREQ(szArgs, "x ");
}

TEST(RelaunchWords, AppendingStopsAtTheBuffer)
{
    // Exactly 512 bytes on the heap: an overrun is caught.
    std::unique_ptr<char[]> pParam(new char[UPDATE_CMD_LEN]);
    // 509 characters and the zero leave room for two more of the 512 bytes, so " -f -r" is cut to
    // " -" and the length ends at 511.
    memset(pParam.get(), 'a', UPDATE_CMD_LEN - 3);
    pParam[UPDATE_CMD_LEN - 3] = '\0';
    UPDATE_AppendFlags(1, 1, pParam.get());
    EXPECT_EQ(strlen(pParam.get()), 511u);
    EXPECT_EQ(std::string(pParam.get() + 509), " -");

    UPDATE_PARAM_S st{};
    st.usUpdateType = UPDATE_TYPE_ALL;
    std::string strFiles(600, 'w');
    memset(pParam.get(), 0, UPDATE_CMD_LEN);
    // The file word alone is longer than the buffer, so the result must be cut at 511 characters
    // with its zero still inside.
    UPDATE_BuildRelaunchArgs(&st, strFiles.c_str(), pParam.get());
    EXPECT_EQ(strlen(pParam.get()), 511u);
}

// m_strLog is built from m_dir, so m_dir has to stay declared first. The log is opened before each
// test and closed before the folder goes away.
class LogStartTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0); }
    void TearDown() override { UPDATE_LogClose(); }
    ts::TempDir m_dir;
    std::string m_strLog = m_dir / "update.log";
};

TEST_F(LogStartTest, PasswordNeverInTheClear)
{
    // Both spellings of the option are given, with passwords of seven and five characters. Each
    // must come out as six stars, so not even the length shows.
    ut::Argv args({"update", "-ftp", "10.0.0.1", "program", "-u", "joe", "-p", "s3cr;et", "-password", "other"});
    UPDATE_PARAM_S st{};
    st.usTransType = UPDATE_TRANS_FTP;
    // Logged in decimal: 0x42 is 4 * 16 + 2 = 66.
    st.usUpdateType = 0x42;
    strcpy(st.szRemote, "10.0.0.1");
    strcpy(st.szUser, "joe");
    strcpy(st.szPassword, "other");

    testing::internal::CaptureStdout();
    UPDATE_LogStart(args.argc(), args.argv(), &st);
    std::string strOut = testing::internal::GetCapturedStdout();
    // Closed before the file is read back. TearDown closes again, so UPDATE_LogClose has to accept
    // a second call.
    UPDATE_LogClose();
    std::string strLog = ts::ReadFile(m_strLog);

    const std::string strStart =
        "Start update process: update -ftp 10.0.0.1 program -u joe -p ****** -password ****** ";
    // An exact match: the parameter line expected in the log must not reach the console.
    EXPECT_EQ(strOut, strStart + "\n");
    EXPECT_NE(strLog.find("]" + strStart + "\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("]TransType:1, UpdateType:66, ForceFlag:0, remote:10.0.0.1, user:joe, password:******\n"),
              std::string::npos)
        << strLog;
    for (const std::string &str : {strOut, strLog}) {
        // Only the part before the semicolon is searched for, so a password cut at that character
        // is caught as well.
        EXPECT_EQ(str.find("s3cr"), std::string::npos);
        EXPECT_EQ(str.find("other"), std::string::npos);
    }
}

TEST_F(LogStartTest, LongCommandLineIsCut)
{
    // The joined words come to well over 1200 characters, far past the limit.
    std::vector<std::string> vWords{"update", "-local"};
    for (int i = 0; i < 30; i++) {
        vWords.push_back(std::string(40, static_cast<char>('a' + i % 26)));
    }
    ut::Argv args(vWords);
    testing::internal::CaptureStdout();
    // A null parameter block is accepted, and the console then shows the start line alone.
    UPDATE_LogStart(args.argc(), args.argv(), nullptr);
    std::string strOut = testing::internal::GetCapturedStdout();
    const std::string strPrefix = "Start update process: ";
    ASSERT_EQ(strOut.rfind(strPrefix, 0), 0u);
    // 22 characters of prefix, 511 of command line and the newline make 534.
    EXPECT_EQ(strOut.size(), strPrefix.size() + 511 + 1);
}

} // namespace

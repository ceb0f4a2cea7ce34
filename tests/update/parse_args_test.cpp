// The command-line parser: first-word counts, the word table, the first-stage
// mark, the board mask, and fields that must be cut rather than overrun.
#include "flash/layout.h"
#include "tests/support/update_test_util.h"
#include "update/update.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ut {

// Makes the parser see a board whose profile allows the given image kinds.
class BoardMask {
public:
    explicit BoardMask(uint32_t ulMask) : m_pstSaved(FLASH_ActiveLayout())
    {
        m_stLayout.ulUpdateMask = ulMask;
        FLASH_SetActiveLayout(&m_stLayout);
    }
    ~BoardMask() { FLASH_SetActiveLayout(m_pstSaved); }
    BoardMask(const BoardMask &) = delete;
    BoardMask &operator=(const BoardMask &) = delete;

private:
    FLASH_LAYOUT_S m_stLayout{};
    const FLASH_LAYOUT_S *m_pstSaved;
};

} // namespace ut

namespace {

struct ParseCase {
    const char *pszName;
    std::vector<std::string> vWords; // after the program name
    uint32_t ulMask;
    int iResult;
    uint16_t usType;
    uint16_t usInfoCmd;
    uint16_t usTrans;
    uint16_t usReboot;
    const char *pszFileWords;
};

struct Parsed {
    int iResult = 0;
    UPDATE_PARAM_S stParam{};
    std::vector<char> vFiles = std::vector<char>(UPDATE_CMD_LEN, '\0');
};

Parsed Parse(const std::vector<std::string> &vWords, uint32_t ulMask)
{
    std::vector<std::string> vAll{"update"};
    vAll.insert(vAll.end(), vWords.begin(), vWords.end());
    ut::Argv args(vAll);
    ut::BoardMask mask(ulMask);
    Parsed p;
    p.iResult = UPDATE_ParseArgs(args.argc(), args.argv(), &p.stParam, p.vFiles.data());
    return p;
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, Words)
{
    const ParseCase &c = GetParam();
    Parsed p = Parse(c.vWords, c.ulMask);
    EXPECT_EQ(p.iResult, c.iResult);
    EXPECT_EQ(p.stParam.usUpdateType, c.usType) << std::hex << p.stParam.usUpdateType;
    EXPECT_EQ(p.stParam.usInfoCmd, c.usInfoCmd);
    EXPECT_EQ(p.stParam.usTransType, c.usTrans);
    EXPECT_EQ(p.stParam.usRebootFlag, c.usReboot);
    EXPECT_STREQ(p.vFiles.data(), c.pszFileWords);
}

// Columns: words, board mask, result, type, info command, transfer, reboot, file words.
const ParseCase g_astCases[] = {
    {"TftpAll", {"-tftp", "192.168.1.10", "all"}, 0xff, 0, 0x0E3, 30, 0, 1, ""},
    {"LoopClearsFirstStage", {"-tftp", "192.168.1.10", "all", "-loop"}, 0xff, 0, 0x0A3, 30, 0, 1, ""},
    {"TftpTooFewWords", {"-tftp", "192.168.1.10"}, 0xff, -1, 0, 30, 0, 1, ""},
    {"TftpTooManyWords", {"-tftp", "1.1.1.1", "all", "-f", "-f", "-f", "-f", "-f", "-f", "-f"}, 0xff, -1, 0, 30, 0, 1,
     ""},
    {"TftpMostWords", {"-tftp", "1.1.1.1", "all", "-f", "-f", "-f", "-f", "-f", "-f"}, 0xff, 0, 0x0E3, 30, 0, 1, ""},
    {"FtpMostWords", {"-ftp", "1.1.1.1", "all", "-f", "-f", "-f", "-f", "-f", "-f", "-f", "-f", "-f", "-f"}, 0xff, 0,
     0x0E3, 30, 1, 1, ""},
    {"FixNeedsExactlyOneValue", {"-fix", "1", "0"}, 0xff, -1, 0, 30, 0, 1, ""},
    {"MycloudTooFew", {"-mycloud", "http://127.0.0.1/p"}, 0xff, -1, 0, 30, 0, 1, ""},
    // The slave boot loader word counts only where the board allows it.
    {"SlaveWordOutsideMask", {"-tftp", "1.1.1.1", "slvaeuboot"}, 0xff, 0, 0x040, 30, 0, 1, ""},
    {"SlaveWordInsideMask", {"-tftp", "1.1.1.1", "slvaeuboot"}, 0x7ff, 0, 0x140, 30, 0, 1, ""},
    {"MisspeltSlaveIsFileWord", {"-tftp", "1.1.1.1", "slaveuboot"}, 0x7ff, -1, 0x040, 30, 0, 1, "slaveuboot "},
    {"MaskCutsAll", {"-tftp", "1.1.1.1", "all"}, 0x1f, 0, 0x043, 30, 0, 1, ""},
    // Information options wipe type words before them, not after.
    {"VersionThenType", {"-v", "program"}, 0xff, 0, 0x002, 20, 0, 1, ""},
    {"TypeThenVersion", {"program", "-v"}, 0xff, 0, 0, 20, 0, 1, ""},
    {"InnerVersion", {"-i"}, 0xff, 0, 0, 0, 0, 1, ""},
    {"Help", {"-h"}, 0xff, 0, 0, 30, 0, 1, ""},
    {"LoopAlone", {"-loop"}, 0xff, 0, 0, 30, 0, 1, ""},
    // -local sets the reboot flag when it is read.
    {"WaitAfterLocal", {"-local", "/mnt/usb", "-w", "all"}, 0xff, 0, 0x0E3, 30, 3, 0, ""},
    {"WaitBeforeLocal", {"-w", "-local", "/mnt/usb", "all"}, 0xff, 0, 0x0E3, 30, 3, 1, ""},
    // -web passes the first-word check but is a file word in the walk.
    {"WebIsFileWord", {"-web", "/x", "all"}, 0xff, -1, 0x0E3, 30, 0, 1, "-web /x "},
    {"UnknownWordsCollected", {"-tftp", "1.1.1.1", "all", "-zz", "Foo"}, 0xff, -1, 0x0E3, 30, 0, 1, "-zz Foo "},
    // A value-taking option at the very end is refused, not read past argv.
    {"ValueMissingAtEnd", {"all", "-u"}, 0xff, -2, 0x0A3, 30, 0, 1, ""},
    {"RemoteMissingAtEnd", {"all", "-w", "-tftp"}, 0xff, -2, 0x0A3, 30, 0, 0, ""},
    // A value is taken whatever it looks like.
    {"ValueLooksLikeOption", {"-tftp", "-v", "all"}, 0xff, 0, 0x0E3, 30, 0, 1, ""},
};

INSTANTIATE_TEST_SUITE_P(Parser, ParseTable, ::testing::ValuesIn(g_astCases),
                         [](const ::testing::TestParamInfo<ParseCase> &info) { return info.param.pszName; });

TEST(Parser, DefaultsAndCredentials)
{
    Parsed p = Parse({"-tftp", "192.168.1.10", "all"}, 0xff);
    EXPECT_STREQ(p.stParam.szRemote, "192.168.1.10");
    EXPECT_STREQ(p.stParam.szUser, NVRUPD_FTP_USER);
    EXPECT_STREQ(p.stParam.szPassword, NVRUPD_FTP_PASSWORD);

    // Shell characters in a password are kept as they are: it never meets a shell.
    Parsed q = Parse({"-ftp", "10.0.0.1", "program", "-u", "joe", "-p", "a;b $(x)`y`'"}, 0xff);
    EXPECT_EQ(q.iResult, 0);
    EXPECT_EQ(q.stParam.usTransType, UPDATE_TRANS_FTP);
    EXPECT_EQ(q.stParam.usUpdateType, 0x042);
    EXPECT_STREQ(q.stParam.szUser, "joe");
    EXPECT_STREQ(q.stParam.szPassword, "a;b $(x)`y`'");
}

TEST(Parser, OtherFieldsAndFlags)
{
    Parsed p = Parse({"-mycloud", "http://127.0.0.1/Program.bin", "all", "-c", "-f", "-d", "-P", "/srv"}, 0xff);
    EXPECT_EQ(p.iResult, 0);
    EXPECT_EQ(p.stParam.usTransType, UPDATE_TRANS_CLOUD);
    EXPECT_STREQ(p.stParam.szUrl, "http://127.0.0.1/Program.bin");
    EXPECT_EQ(p.stParam.usCheckFlag, 1);
    EXPECT_EQ(p.stParam.usForceFlag, 1);
    EXPECT_EQ(p.stParam.usDebugFlag, 1);
    EXPECT_EQ(p.stParam.usPathFlag, 1);
    EXPECT_STREQ(p.stParam.szPath, "/srv");

    Parsed f = Parse({"-fix", "1"}, 0xff);
    EXPECT_EQ(f.iResult, 0);
    EXPECT_EQ(f.stParam.usFixFlag, 1);
    EXPECT_EQ(f.stParam.usFixValue, 1);
}

TEST(Parser, LongValuesAreCutToTheirFields)
{
    std::string strRemote(100, '7');
    std::string strPath(900, 'p');
    std::string strUrl(400, 'u');
    std::string strPassword(40, 'x');
    Parsed p = Parse({"-tftp", strRemote, "all", "-P", strPath, "-mycloud", strUrl, "-p", strPassword}, 0xff);
    EXPECT_EQ(std::string(p.stParam.szRemote), strRemote.substr(0, 31));
    EXPECT_EQ(std::string(p.stParam.szPath), strPath.substr(0, 511));
    EXPECT_EQ(std::string(p.stParam.szUrl), strUrl.substr(0, 255));
    EXPECT_EQ(std::string(p.stParam.szPassword), strPassword.substr(0, 31));
}

TEST(Parser, FileWordsStopAtTheBuffer)
{
    // The buffer is exactly 512 bytes on the heap: an overrun is caught.
    std::vector<std::string> vWords{"-local", "/mnt"};
    for (int i = 0; i < 40; i++) {
        vWords.push_back("word" + std::to_string(i) + std::string(20, 'z'));
    }
    Parsed p = Parse(vWords, 0xff);
    EXPECT_EQ(p.iResult, -1);
    EXPECT_EQ(strnlen(p.vFiles.data(), UPDATE_CMD_LEN), 511u);
    EXPECT_EQ(std::string(p.vFiles.data()).rfind("word0", 0), 0u);
}

TEST(Parser, RelaunchWordsParseBack)
{
    // What the relaunch writes for each single kind is read back as that kind by
    // a second stage whose board allows it.
    for (uint16_t usType : {0x001, 0x002, 0x004, 0x008, 0x020, 0x100, 0x200, 0x400, 0x0A3}) {
        char szParam[UPDATE_CMD_LEN] = {};
        UPDATE_AppendTypeWord(usType, 1, szParam);
        ASSERT_NE(szParam[0], '\0') << usType;
        std::string strWord(szParam);
        strWord.pop_back(); // the trailing blank
        Parsed p = Parse({"-local", "/tmp/", strWord, "-loop"}, 0x7ff);
        EXPECT_EQ(p.iResult, 0) << strWord;
        EXPECT_EQ(p.stParam.usUpdateType, usType) << strWord;
    }
}

} // namespace

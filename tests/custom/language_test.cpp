// Language settings: the capability file's two values become /tmp/cfginfo.txt,
// which loadtools loads as configuration information.
#include "custom/language.h"
#include "tests/custom/custom_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using ct::CustomTest;

// Wraps body in the XML declaration and a DevCap root. The closing tag follows body directly, so
// callers end body with its own line break. Cases that need a malformed or rootless document pass
// their text without this helper.
std::string Devcap(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n" + body + "</DevCap>\n";
}

// Frames the expected lines as the work file has them, with CR LF after each framing line.
// CfgInfo("") is the bare frame, a file that was written without settings, which is not the same
// expectation as "", where no file is loaded.
std::string CfgInfo(const std::string &lines) { return "@@\r\nE_CONFIG_VER:1.00\r\n" + lines + "$$\r\n"; }

TEST(LanguageTable, ExactlyAsTabled)
{
    // The size and the record count are checked while compiling, so the loops below, 25 records
    // and then 7, cover exactly the 32 there are.
    static_assert(sizeof(UPDATE_LANGUAGE_S) == 24);
    static_assert(sizeof(UPDATE_LANGUAGE_TBL) / sizeof(UPDATE_LANGUAGE_TBL[0]) == 32);
    const struct {
        uint32_t ulIndex;
        // Position and index agree up to 24 and part here: position 25 repeats index 23, position
        // 26 holds 25 and position 29 holds 28. The last two records have index 0 and an empty
        // code.
        const char *pszCode;
    } astTail[] = {{23, "DU"}, {25, "HU"}, {26, "BUL"}, {27, "CRO"}, {28, "LV"}, {0, ""}, {0, ""}};
    for (size_t i = 0; i < 25; i++) {
        EXPECT_EQ(UPDATE_LANGUAGE_TBL[i].ulIndex, i);
    }
    for (size_t i = 0; i < 7; i++) {
        EXPECT_EQ(UPDATE_LANGUAGE_TBL[25 + i].ulIndex, astTail[i].ulIndex) << 25 + i;
        EXPECT_STREQ(UPDATE_LANGUAGE_TBL[25 + i].szCode, astTail[i].pszCode) << 25 + i;
    }
    for (const auto &st : UPDATE_LANGUAGE_TBL) {
        // NUL-padded to the end of the field.
        size_t uLen = strlen(st.szCode);
        // A string comparison stops at the first NUL, so bytes left behind it would go unnoticed.
        // This walks from there to the end of the field.
        for (size_t i = uLen; i < sizeof(st.szCode); i++) {
            EXPECT_EQ(st.szCode[i], '\0');
        }
    }
}

// The numbers from 25 up tell a search by index from plain indexing: 25 must give HU, which is at
// position 26, while position 25 holds DU. Likewise 29 has no code although position 29 is filled
// with LV. Number 0 must give ZH, not the empty code of the trailing records that also have index
// 0.
TEST(LanguageTable, NumbersAreLookedUpByTheirRecordsIndex)
{
    // 0 to 24: the record at that position, whichever way one looks.
    for (uint32_t n = 0; n < 25; n++) {
        ASSERT_NE(UPDATE_LanguageCode(n), nullptr) << n;
        EXPECT_STREQ(UPDATE_LanguageCode(n), UPDATE_LANGUAGE_TBL[n].szCode) << n;
    }
    const struct {
        uint32_t ulNumber;
        const char *pszCode;
    } astCases[] = {{0, "ZH"}, {1, "EN"}, {12, "TH"}, {23, "DU"}, {24, "SK"}, {25, "HU"}, {26, "BUL"},
                    {27, "CRO"}, {28, "LV"}, {29, nullptr}, {30, nullptr}, {31, nullptr}, {40, nullptr}};
    for (const auto &c : astCases) {
        const char *psz = UPDATE_LanguageCode(c.ulNumber);
        if (c.pszCode == nullptr) {
            EXPECT_EQ(psz, nullptr) << c.ulNumber;
        } else {
            ASSERT_NE(psz, nullptr) << c.ulNumber;
            EXPECT_STREQ(psz, c.pszCode) << c.ulNumber;
        }
    }
}

// Adds nothing to CustomTest but the suite's name. The table tests above are plain TESTs because
// they touch no device.
class Language : public CustomTest {};

TEST_F(Language, CapabilityFileCases)
{
    const std::string letters = "<CurLanguage>abc</CurLanguage>\n";
    // The mask has one bit for each language number and is written in hexadecimal without a
    // prefix: 4099 is 0x1003, bits 0, 1 and 12, so language 12 is accepted and the line reads
    // 1003. Language 4 with mask 3 is refused because bit 4 is clear. Mask 0 turns this check off,
    // which is why 40 passes there and, having no code, leaves an empty frame.
    const struct {
        const char *pszWhat;
        std::string strXml;
        std::string strCfg;  // "" : nothing written, loadtools not called
        // Part of the console text, not the whole of it. The numbers show the types: 257 is
        // reported as 1 because the current language is kept in eight bits, an empty element as
        // 255, and mask 2147483649 is printed as a signed number, -2147483647.
        std::string strMessage;
    } astCases[] = {
        {"3 and 1", Devcap("<ACustomCfg SupportLanguage=\"3\"/>\n<CurLanguage>1</CurLanguage>\n"),
         CfgInfo("DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n"), "Get xml language default:1, support:3."},
        {"4099 and 12", Devcap("<ACustomCfg SupportLanguage=\"4099\"/>\n<CurLanguage>12</CurLanguage>\n"),
         CfgInfo("DEFAULT_LANGUAGE:TH\r\nSUPPORT_LANGUAGE:1003\r\n"), "Get xml language default:12, support:4099."},
        {"3 and 4", Devcap("<ACustomCfg SupportLanguage=\"3\"/>\n<CurLanguage>4</CurLanguage>\n"), "",
         "Default language(4) is not in support language(3)."},
        {"no ACustomCfg, 2", Devcap("<CurLanguage>2</CurLanguage>\n"), CfgInfo("DEFAULT_LANGUAGE:ZH_TW\r\n"),
         "A custom node is NULL."},
        {"0 and no CurLanguage", Devcap("<ACustomCfg SupportLanguage=\"0\"/>\n"), "",
         "Default and support language are inexistence."},
        {"257 is 1", Devcap("<CurLanguage>257</CurLanguage>\n"), CfgInfo("DEFAULT_LANGUAGE:EN\r\n"),
         "Get xml language default:1, support:0."},
        {"40 with mask 0", Devcap("<ACustomCfg SupportLanguage=\"0\"/>\n<CurLanguage>40</CurLanguage>\n"),
         CfgInfo(""), "Get xml language default:40, support:0."},
        {"letters, mask 5", Devcap("<ACustomCfg SupportLanguage=\"5\"/>\n" + letters),
         CfgInfo("SUPPORT_LANGUAGE:5\r\n"), "Failed to change current language(abc)."},
        {"letters, no mask", Devcap(letters), "", "Default and support language are inexistence."},
        {"26 by its record", Devcap("<ACustomCfg SupportLanguage=\"67108864\"/>\n<CurLanguage>26</CurLanguage>\n"),
         CfgInfo("DEFAULT_LANGUAGE:BUL\r\nSUPPORT_LANGUAGE:4000000\r\n"), "Get xml language default:26"},
        {"30 has no code", Devcap("<ACustomCfg SupportLanguage=\"1073741824\"/>\n<CurLanguage>30</CurLanguage>\n"),
         CfgInfo("SUPPORT_LANGUAGE:40000000\r\n"), "Get xml language default:30"},
        {"31, the highest bit", Devcap("<ACustomCfg SupportLanguage=\"2147483649\"/>\n<CurLanguage>31</CurLanguage>\n"),
         CfgInfo("SUPPORT_LANGUAGE:80000001\r\n"), "Get xml language default:31, support:-2147483647."},
        {"41 with a mask: no bit 41", Devcap("<ACustomCfg SupportLanguage=\"2\"/>\n<CurLanguage>41</CurLanguage>\n"),
         "", "Default language(41) is not in support language(2)."},
        {"found below the root", Devcap("<A><B><ACustomCfg SupportLanguage=\"2\"/></B></A><C><CurLanguage>1</CurLanguage></C>\n"),
         CfgInfo("DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:2\r\n"), "Get xml language default:1, support:2."},
        {"no attribute: mask 0", Devcap("<ACustomCfg/>\n<CurLanguage>3</CurLanguage>\n"),
         CfgInfo("DEFAULT_LANGUAGE:JA\r\n"), "Get xml language default:3, support:0."},
        {"empty CurLanguage", Devcap("<ACustomCfg SupportLanguage=\"2\"/>\n<CurLanguage></CurLanguage>\n"),
         CfgInfo("SUPPORT_LANGUAGE:2\r\n"), "Get xml language default:255, support:2."},
        {"mask of letters", Devcap("<ACustomCfg SupportLanguage=\"x1\"/>\n<CurLanguage>1</CurLanguage>\n"),
         CfgInfo("DEFAULT_LANGUAGE:EN\r\n"), "Failed to change support language(x1)."},
        {"not XML", "\x01<<<", "", "XmlNode is NULL."},
        {"empty file", "", "", "XmlNode is NULL."},
        {"text outside any element", "just text", "", "XmlNode is NULL."},
        {"two root elements", "<DevCap><CurLanguage>1</CurLanguage></DevCap><Other/>", "", "XmlNode is NULL."},
        {"broken attribute", "<DevCap x><CurLanguage>1</CurLanguage></DevCap>", "", "XmlNode is NULL."},
    };
    std::string cfg = dev().path("/tmp/cfginfo.txt");
    for (const auto &c : astCases) {
        // The cases share one device, so the recorded calls and the kept copy of the previous case
        // go first. Otherwise an old copy could pass for this case's result.
        unlink(dev().path("/.emu/calls").c_str());
        unlink(dev().path("/.emu/files/cfginfo.txt").c_str());
        ASSERT_TRUE(dev().writeFile("/var/devcap/devcap.xml", c.strXml));
        // The console text grows through the whole test. Its length before the call marks where
        // this case's output begins, so a message from an earlier case cannot satisfy the search.
        std::string before = console();
        UPDATE_LoadLanguage();
        std::string said = console().substr(before.size());
        EXPECT_NE(said.find(c.strMessage), std::string::npos) << c.pszWhat << ": " << said;
        if (c.strCfg.empty()) {
            EXPECT_EQ(calls(), "") << c.pszWhat;
        } else {
            EXPECT_EQ(calls(), "loadtools " + cfg + " CfgInfo\n") << c.pszWhat;
            // The content is read from the copy the loadtools double kept, since the work file
            // itself is gone once the call returns.
            EXPECT_EQ(kept("cfginfo.txt"), c.strCfg) << c.pszWhat;
        }
        // Holds for both outcomes: no work file stays behind, whether it was loaded or never
        // written.
        EXPECT_FALSE(dev().exists("/tmp/cfginfo.txt")) << c.pszWhat;
    }
}

// The parser's time grows with the square of an element's attributes: a file
// above the limit is refused before it is parsed, one at the limit is read.
TEST_F(Language, ACapabilityFileAboveItsLimitIsRefusedBeforeParsing)
{
    const std::string body = "<ACustomCfg SupportLanguage=\"3\"/>\n<CurLanguage>1</CurLanguage>\n";
    // 128 << 10 is 131072, the number the refusal message states.
    const size_t uLimit = 128u << 10;
    // The size without padding. Adding uSize - uBare spaces then brings the file to exactly uSize
    // bytes, with the same settings in both passes, so that size alone decides the outcome.
    const size_t uBare = Devcap(body).size();
    const std::string cfg = dev().path("/tmp/cfginfo.txt");
    const std::string devcap = dev().path("/var/devcap/devcap.xml");
    for (size_t uSize : {uLimit, uLimit + 1}) {
        unlink(dev().path("/.emu/calls").c_str());
        // Padded with white space between the elements, which the parser skips.
        ASSERT_TRUE(dev().writeFile("/var/devcap/devcap.xml", Devcap(std::string(uSize - uBare, ' ') + body)));
        // Guards the padding arithmetic: with a file one byte off, the two passes would no longer
        // lie on either side of the limit.
        ASSERT_EQ(ts::FileSize(devcap), static_cast<long long>(uSize));
        const std::string before = console();
        UPDATE_LoadLanguage();
        const std::string said = console().substr(before.size());
        if (uSize <= uLimit) {
            EXPECT_EQ(calls(), "loadtools " + cfg + " CfgInfo\n") << said;
        } else {
            EXPECT_EQ(calls(), "") << said;
            EXPECT_NE(said.find(devcap + " is larger than 131072 bytes, not read."), std::string::npos) << said;
        }
    }
    // A FIFO there is never waited on.
    unlink(devcap.c_str());
    // Opening a FIFO for reading normally blocks until a writer appears, so a loader that waited
    // would hang here, not fail. The calls were cleared in the last pass, which made none, so the
    // empty check below needs no further clearing.
    ASSERT_EQ(mkfifo(devcap.c_str(), 0644), 0);
    UPDATE_LoadLanguage();
    EXPECT_EQ(calls(), "");
    unlink(devcap.c_str());
}

TEST_F(Language, GetReportsBothOrNeither)
{
    ASSERT_TRUE(dev().writeFile("/var/devcap/devcap.xml",
                                Devcap("<ACustomCfg SupportLanguage=\"4099\"/>\n<CurLanguage>12</CurLanguage>\n")));
    // 77 is in neither file, so it shows whether an output was written.
    uint32_t ulMask = 77;
    uint8_t ucCur = 77;
    EXPECT_EQ(UPDATE_GetXmlLanguage(&ulMask, &ucCur), 0);
    EXPECT_EQ(ulMask, 4099u);
    EXPECT_EQ(ucCur, 12);

    ulMask = 77;
    ucCur = 77;
    ASSERT_TRUE(dev().writeFile("/var/devcap/devcap.xml",
                                Devcap("<ACustomCfg SupportLanguage=\"3\"/>\n<CurLanguage>4</CurLanguage>\n")));
    // Language 4 is not in mask 3. Both values were read from the file, yet neither reaches the
    // caller: on -1 the outputs keep what they held.
    EXPECT_EQ(UPDATE_GetXmlLanguage(&ulMask, &ucCur), -1);
    EXPECT_EQ(ulMask, 77u);
    EXPECT_EQ(ucCur, 77);

    unlink(dev().path("/var/devcap/devcap.xml").c_str());
    EXPECT_EQ(UPDATE_GetXmlLanguage(&ulMask, &ucCur), -1);
    EXPECT_NE(console().find(dev().path("/var/devcap/devcap.xml") + " inexistence\n"), std::string::npos);
    // With the file gone the loader must stop before loadtools. No earlier step of this test loads
    // anything, so the empty record speaks for the whole test.
    UPDATE_LoadLanguage();
    EXPECT_EQ(calls(), "");
}

TEST_F(Language, RefusedFileIsStillRemoved)
{
    ASSERT_TRUE(dev().writeFile("/var/devcap/devcap.xml",
                                Devcap("<ACustomCfg SupportLanguage=\"3\"/>\n<CurLanguage>1</CurLanguage>\n")));
    // The double records its call and then exits with 2. The status must appear in the message,
    // and the work file must be removed on this path as well as after a successful load.
    toolExit("loadtools", "2\n");
    UPDATE_LoadLanguage();
    std::string cfg = dev().path("/tmp/cfginfo.txt");
    EXPECT_NE(console().find("Failed to load " + cfg + ", 2."), std::string::npos) << console();
    EXPECT_EQ(calls(), "loadtools " + cfg + " CfgInfo\n");
    EXPECT_FALSE(dev().exists("/tmp/cfginfo.txt"));
}

TEST_F(Language, PlantedLinkAtTheWorkFileIsNotFollowed)
{
    ASSERT_TRUE(dev().writeFile("/var/devcap/devcap.xml",
                                Devcap("<ACustomCfg SupportLanguage=\"3\"/>\n<CurLanguage>1</CurLanguage>\n")));
    ASSERT_TRUE(dev().writeFile("/tmp/victim", "keep"));
    // The link sits where the loader creates its work file. A plain open for writing would follow
    // it and overwrite the victim.
    ASSERT_EQ(symlink(dev().path("/tmp/victim").c_str(), dev().path("/tmp/cfginfo.txt").c_str()), 0);
    UPDATE_LoadLanguage();
    EXPECT_EQ(dev().readFile("/tmp/victim"), "keep");
    // The settings still reach loadtools, so the planted link does not make the loader give up.
    EXPECT_EQ(kept("cfginfo.txt"), CfgInfo("DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n"));
}

} // namespace

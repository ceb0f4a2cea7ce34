// The customisation archive: unpacked under /tmp/oem, every part installed on
// its own, and nothing of a hostile archive written outside oem/ or read
// through a link.
#include "custom/custom.h"
#include "tests/custom/custom_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using ct::CustomTest;
using ct::MakeZip;
using ct::ZipMember;

class OemCustom : public CustomTest {
protected:
    std::string archive() { return dev().path("/tmp/custom.zip"); }
    int load(const std::string &zipBytes)
    {
        EXPECT_TRUE(dev().writeFile("/tmp/custom.zip", zipBytes));
        return UPDATE_LoadCustom(archive().c_str());
    }
    std::string flashTool(const std::string &file) { return "flash_tool w " + dev().path(file) + "\n"; }
    void RemoveOem() { ts::Run({"/bin/rm", "-rf", dev().path("/tmp/oem")}); }
};

TEST_F(OemCustom, ManuInfoAloneIsAdaptedAndLoaded)
{
    ASSERT_TRUE(dev().writeFile("/proc/nvram", "DEVICE_SERIAL_NUMBER:SN-DEV\nMAC_ADDRESS:02:aa:bb:cc:dd:ee\n"
                                               "BOARD_SERIAL_NUMBER:BRD-DEV\n"));
    const std::string manu = "MODEL:NVR8\nMAC_ADDRESS:00:00:00:00:00:01\nACTIVE_CODE:ARCHIVE-CODE\nVENDOR:acme";
    EXPECT_EQ(load(MakeZip({{"oem/", "", 040755}, {"oem/manuinfo.txt", manu}})), 0);
    EXPECT_EQ(calls(), "loadtools " + dev().path("/tmp/oem/manuinfoTmp.txt") + " ManuInfo\n");
    // The device's MAC line; the archive's ACTIVE_CODE (the device has none);
    // the last line still without a break.
    EXPECT_EQ(kept("manuinfoTmp.txt"),
              "MODEL:NVR8\nMAC_ADDRESS:02:aa:bb:cc:dd:ee\nACTIVE_CODE:ARCHIVE-CODE\nVENDOR:acme");
    std::string strLog = log();
    EXPECT_NE(strLog.find("]mkdir -p " + dev().path("/tmp/oem") + ";unzip -o " + archive() +
                          " oem/manuinfo.txt -d " + dev().path("/tmp") + " .\n"),
              std::string::npos)
        << strLog;
    for (const char *psz : {"failed", "Skip"}) {
        EXPECT_EQ(strLog.find(psz), std::string::npos) << strLog;
    }
}

TEST_F(OemCustom, NotAZipArchive)
{
    EXPECT_EQ(load("this is not an archive\n"), 9);  // unzip's own status
    EXPECT_NE(log().find("tar file " + archive() + " failed.\n"), std::string::npos) << log();
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(UPDATE_LoadCustom(dev().path("/tmp/none.zip").c_str()), 9);
    EXPECT_EQ(calls(), "");
}

TEST_F(OemCustom, EveryPartOnItsOwn)
{
    const std::string res = "resource bundle bytes";
    std::string zip = MakeZip({{"oem/manuinfo.txt", "A:1\n"},
                               {"oem/cfginfo.txt", "@@\r\nX:1\r\n$$\r\n"},
                               {"oem/bootlogo_non.gz", "logo"},
                               {"oem/res.zip", res},
                               {"readme.txt", "outside"}});
    // A failing logo write does not stop the resource bundle.
    toolExit("flash_tool", "5 bootlogo_non.gz\n");
    EXPECT_EQ(load(zip), 0);
    EXPECT_EQ(calls(), "loadtools " + dev().path("/tmp/oem/manuinfoTmp.txt") + " ManuInfo\n" + "loadtools " +
                           dev().path("/tmp/oem/cfginfo.txt") + " CfgInfo\n" + flashTool("/tmp/bootlogo_non.gz") +
                           flashTool("/tmp/res_compress.tar.gz"));
    EXPECT_EQ(kept("cfginfo.txt"), "@@\r\nX:1\r\n$$\r\n");
    EXPECT_EQ(kept("bootlogo_non.gz"), "logo");
    EXPECT_NE(log().find("UPDATE_LoadLogoFile bootlogo_non.gz failed."), std::string::npos);
    EXPECT_EQ(log().find("UPDATE_LoadLogoFile res.zip failed."), std::string::npos);
    // The logo was moved, the bundle packed beside it under its plain name.
    EXPECT_FALSE(dev().exists("/tmp/oem/bootlogo_non.gz"));
    EXPECT_TRUE(dev().exists("/tmp/oem/res.zip"));
    ts::RunResult r = ts::Run({"/bin/tar", "-tzf", dev().path("/.emu/files/res_compress.tar.gz")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "res.zip\n");
    r = ts::Run({"/bin/tar", "-xzOf", dev().path("/.emu/files/res_compress.tar.gz"), "res.zip"});
    EXPECT_EQ(r.out, res);
    // Files outside oem/ are not unpacked.
    EXPECT_FALSE(dev().exists("/tmp/readme.txt"));
}

TEST_F(OemCustom, FailedMoveOrRepackWritesNothing)
{
    std::string zip = MakeZip({{"oem/bootlogo_non.gz", "new logo"}, {"oem/res.zip", "bundle"}});
    // An older logo and bundle lie in /tmp; the move and the repack fail.
    ASSERT_TRUE(dev().writeFile("/tmp/bootlogo_non.gz", "old logo"));
    stub("mv", "exit 1");
    stub("tar", "exit 2");
    EXPECT_EQ(load(zip), 0);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(UPDATE_LoadLogoFile("bootlogo_non.gz"), 1);
    EXPECT_EQ(UPDATE_LoadResFile("res.zip"), 2);
    EXPECT_EQ(calls(), "");
    EXPECT_NE(log().find("UPDATE_LoadLogoFile bootlogo_non.gz failed."), std::string::npos);
    EXPECT_NE(log().find("UPDATE_LoadLogoFile res.zip failed."), std::string::npos);
}

// The 64-bit form of an archive: the classic end record points to a 64-bit one
// (its directory offset reads 0xFFFFFFFF), as zip writes it when asked or needed.
std::string Zip64(const std::string &zip)
{
    auto le = [](std::string &s, uint64_t v, int n) {
        for (int i = 0; i < n; i++) {
            s += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    auto rd = [&](size_t off, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; i--) {
            v = (v << 8) | static_cast<unsigned char>(zip[off + static_cast<size_t>(i)]);
        }
        return v;
    };
    const size_t end = zip.size() - 22; // no comment
    const uint64_t count = rd(end + 10, 2), dirSize = rd(end + 12, 4), dirOff = rd(end + 16, 4);
    std::string out = zip.substr(0, end);
    const uint64_t end64 = out.size();
    le(out, 0x06064b50, 4);
    le(out, 44, 8);
    le(out, 45, 2);
    le(out, 45, 2);
    le(out, 0, 4);
    le(out, 0, 4);
    le(out, count, 8);
    le(out, count, 8);
    le(out, dirSize, 8);
    le(out, dirOff, 8);
    le(out, 0x07064b50, 4);
    le(out, 0, 4);
    le(out, end64, 8);
    le(out, 1, 4);
    std::string tail = zip.substr(end);
    for (int i = 0; i < 4; i++) {
        tail[16 + static_cast<size_t>(i)] = static_cast<char>(0xFF);
    }
    return out + tail;
}

TEST_F(OemCustom, AnArchiveInItsSixtyFourBitFormStillInstallsThePartsItHas)
{
    // Classic directory entries behind a 64-bit end record: the scan reads the
    // 64-bit record and names the part the archive has.
    EXPECT_EQ(load(Zip64(MakeZip({{"oem/manuinfo.txt", "MODEL:NVR8\n"}}))), 0);
    EXPECT_EQ(calls(), "loadtools " + dev().path("/tmp/oem/manuinfoTmp.txt") + " ManuInfo\n") << log();
    EXPECT_EQ(kept("manuinfoTmp.txt"), "MODEL:NVR8\n");
    EXPECT_EQ(log().find("tar file"), std::string::npos) << log();
}

// Every rule holds for both forms of an archive: a part stored twice (as a
// link and as a file), a path out of the unpack folder and a link are skipped
// and reported; the one safe part is installed.
TEST_F(OemCustom, EveryRuleHoldsInBothFormsOfAnArchive)
{
    for (bool bZip64 : {false, true}) {
        RemoveOem();
        unlink(dev().path("/.emu/calls").c_str());
        const std::string before = console();
        EXPECT_EQ(load(MakeZip({{"oem/cfginfo.txt", "/etc/passwd", 0120777},
                                {"oem/cfginfo.txt", "@@\r\n$$\r\n"},
                                {"oem/../../x", "dotdot"},
                                {"oem/res.zip", "one"},
                                {"oem/res.zip", "two"},
                                {"oem/manuinfo.txt", "MODEL:NVR8\n"}},
                               bZip64)),
                  0)
            << bZip64;
        EXPECT_EQ(calls(), "loadtools " + dev().path("/tmp/oem/manuinfoTmp.txt") + " ManuInfo\n") << bZip64;
        const std::string said = console().substr(before.size());
        for (const std::string &str : {"Skip oem/cfginfo.txt of " + archive() + ": symbolic link.",
                                       "Skip oem/../../x of " + archive() + ": '..' in path.",
                                       "Skip oem/res.zip of " + archive() + ": stored more than once."}) {
            EXPECT_NE(said.find(str), std::string::npos) << bZip64 << ": " << str << "\n" << said;
        }
        EXPECT_FALSE(dev().exists("/x")) << bZip64;
        EXPECT_FALSE(dev().exists("/tmp/oem/cfginfo.txt")) << bZip64;
    }
}

// Overwrites four bytes of an archive at an offset.
std::string Patch32(std::string zip, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        zip[off + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return zip;
}

// An archive that neither form describes is refused, as a file that is no
// archive at all: nothing of it is unpacked by guesswork.
TEST_F(OemCustom, AnArchiveNeitherFormDescribesIsRefused)
{
    const std::string zip = MakeZip({{"oem/manuinfo.txt", "MODEL:NVR8\n"}});
    const size_t end = zip.size() - 22;
    const std::string zip64 = MakeZip({{"oem/manuinfo.txt", "MODEL:NVR8\n"}}, true);
    const size_t locator = zip64.size() - 22 - 20;
    const struct {
        const char *pszWhat;
        std::string strZip;
    } astCases[] = {
        {"64-bit directory offset without a 64-bit end record", Patch32(zip, end + 16, 0xFFFFFFFF)},
        {"64-bit sizes without a 64-bit end record", Patch32(Patch32(zip, end + 12, 0xFFFFFFFF), end + 16, 0xFFFFFFFF)},
        {"locator pointing elsewhere", Patch32(zip64, locator + 8, 3)},
        {"directory offset beyond its record", Patch32(zip, end + 16, static_cast<uint32_t>(end + 5))},
    };
    for (const auto &c : astCases) {
        RemoveOem();
        unlink(dev().path("/.emu/calls").c_str());
        EXPECT_EQ(load(c.strZip), 9) << c.pszWhat;  // as unzip answers a file that is no archive
        EXPECT_EQ(calls(), "") << c.pszWhat;
        EXPECT_FALSE(dev().exists("/tmp/oem/manuinfo.txt")) << c.pszWhat;
    }
    EXPECT_NE(log().find("tar file " + archive() + " failed.\n"), std::string::npos) << log();
}

// A part whose stated size is beyond what such a part can be is not unpacked:
// it would fill /tmp (and the memory behind it) before anything else ran.
TEST_F(OemCustom, APartStatedLargerThanItsLimitIsNotUnpacked)
{
    const struct {
        const char *pszPart;
        uint64_t ullLimit;
    } astCases[] = {
        {"manuinfo.txt", 64u << 10},
        {"cfginfo.txt", 64u << 10},
        {"bootlogo_non.gz", 8u << 20},
        {"res.zip", 32u << 20},
    };
    for (bool bZip64 : {false, true}) {
        for (const auto &c : astCases) {
            RemoveOem();
            unlink(dev().path("/.emu/calls").c_str());
            ZipMember stBig(std::string("oem/") + c.pszPart, "small");
            stBig.declaredSize = bZip64 ? (200ull << 20) : c.ullLimit + 1;
            const std::string before = console();
            EXPECT_EQ(load(MakeZip({stBig}, bZip64)), 0) << c.pszPart;
            EXPECT_EQ(calls(), "") << c.pszPart;
            EXPECT_NE(console().substr(before.size())
                          .find("Skip oem/" + std::string(c.pszPart) + " of " + archive() + ": larger than " +
                                std::to_string(c.ullLimit) + " bytes."),
                      std::string::npos)
                << c.pszPart << "\n" << console();
            EXPECT_FALSE(dev().exists(std::string("/tmp/oem/") + c.pszPart)) << c.pszPart;
        }
    }
}

TEST_F(OemCustom, AbsentPartsAreNoFailure)
{
    EXPECT_EQ(UPDATE_LoadLogoFile("bootlogo_non.gz"), 0);
    EXPECT_EQ(UPDATE_LoadResFile("res.zip"), 0);
    EXPECT_EQ(load(MakeZip({{"other/file", "x"}})), 0);
    EXPECT_EQ(calls(), "");
}

TEST_F(OemCustom, HostileArchiveWritesNothingOutsideOem)
{
    ts::EmuDevice &d = dev();
    ASSERT_TRUE(d.writeFile("/tmp/Program.bin", "package"));
    ASSERT_TRUE(d.writeFile("/tmp/busybox", "tool"));
    ASSERT_TRUE(d.writeFile("/tmp/victim", "keep"));
    const std::string absolute = d.path("/abs.txt");
    std::string zip = MakeZip({
        {"../x", "dotdot"},
        {"oem/../../y", "dotdot"},
        {absolute, "absolute"},
        {"oem/manuinfo.txt", "/etc/passwd", 0120777},
        {"oem/cfginfo.txt", "@@\r\n$$\r\n"},
        {"busybox", "evil tool"},
        {"Program.bin", "evil package"},
        {"update_rate.log", "100"},
        {"oem", d.path("/tmp"), 0120777},
        {"oem\\..\\z", "backslash"},
        {"oem/res.zip", "one"},
        {"oem/res.zip", "two"},
        {"oem/bootlogo_non.gz", "logo", 0100644, "oem/bootlogo_other.gz"},
    });
    EXPECT_EQ(load(zip), 0);
    // Only the one safe part is installed.
    EXPECT_EQ(calls(), "loadtools " + d.path("/tmp/oem/cfginfo.txt") + " CfgInfo\n");
    EXPECT_EQ(d.readFile("/tmp/Program.bin"), "package");
    EXPECT_EQ(d.readFile("/tmp/busybox"), "tool");
    EXPECT_EQ(d.readFile("/tmp/victim"), "keep");
    for (const char *psz : {"/x", "/y", "/tmp/x", "/tmp/y", "/tmp/z", "/abs.txt", "/tmp/update_rate.log",
                            "/tmp/oem/manuinfo.txt", "/tmp/oem/res.zip", "/tmp/oem/bootlogo_non.gz"}) {
        EXPECT_FALSE(d.exists(psz)) << psz;
    }
    struct stat st;
    ASSERT_EQ(lstat(d.path("/tmp/oem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Each member left out is reported.
    std::string said = console();
    for (const std::string &s :
         {std::string("Skip ../x of ") + archive() + ": '..' in path.", std::string("Skip oem/../../y"),
          "Skip " + absolute + " of " + archive() + ": absolute path.",
          std::string("Skip oem/manuinfo.txt of ") + archive() + ": symbolic link.", std::string("Skip busybox of ") +
          archive() + ": outside oem.", std::string("Skip Program.bin"), std::string("Skip oem of ") + archive() +
          ": symbolic link.", std::string("Skip oem\\..\\z"), std::string("Skip oem/res.zip of ") + archive() +
          ": stored more than once.", std::string("Skip oem/bootlogo_non.gz of ") + archive() +
          ": local header does not match."}) {
        EXPECT_NE(said.find(s), std::string::npos) << s << "\n" << said;
    }
}

TEST_F(OemCustom, SkippedMembersAreReportedUpToThirtyTwoThenSummed)
{
    // 40 members outside oem/: the first 32 are named, the other 8 counted.
    // A control byte of a name is shown as the log shows any outside byte,
    // so that it cannot be taken for a '?' the name really has.
    std::vector<ZipMember> vMembers = {{"q?1", "x"}, {std::string("c\x01") + "1", "x"}};
    for (int i = 2; i < 40; i++) {
        vMembers.emplace_back("junk" + std::to_string(i), "x");
    }
    EXPECT_EQ(load(MakeZip(vMembers)), 0);
    const std::string strLog = log();
    size_t uLines = 0;
    for (size_t u = strLog.find("]Skip "); u != std::string::npos; u = strLog.find("]Skip ", u + 1)) {
        uLines++;
    }
    EXPECT_EQ(uLines, 33u) << strLog; // 32 members and the summary
    EXPECT_NE(strLog.find("]Skip q?1 of " + archive() + ": outside oem.\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("]Skip c\\x011 of " + archive() + ": control character in name.\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("]Skip junk31 of "), std::string::npos);
    EXPECT_EQ(strLog.find("]Skip junk32 of "), std::string::npos);
    EXPECT_NE(strLog.find("]Skip 8 more members of " + archive() + ".\n"), std::string::npos) << strLog;
}

TEST_F(OemCustom, EncryptedPartIsNotUnpacked)
{
    // unzip would stop and ask for a password on the console.
    EXPECT_EQ(load(MakeZip({{"oem/cfginfo.txt", "x", 0100644, "", true}, {"oem/manuinfo.txt", "A:1\n"}})), 0);
    EXPECT_EQ(calls(), "loadtools " + dev().path("/tmp/oem/manuinfoTmp.txt") + " ManuInfo\n");
    EXPECT_NE(console().find("Skip oem/cfginfo.txt of " + archive() + ": encrypted."), std::string::npos) << console();
}

TEST_F(OemCustom, LeftoversInTheUnpackDirectoryAreNotUsed)
{
    ts::EmuDevice &d = dev();
    ASSERT_TRUE(d.writeFile("/tmp/victim", "keep"));
    // A link where the unpack directory should be, and a link and a stale file
    // where parts would land.
    ASSERT_EQ(symlink(d.path("/tmp/elsewhere").c_str(), d.path("/tmp/oem").c_str()), 0);
    EXPECT_EQ(load(MakeZip({{"oem/cfginfo.txt", "new"}})), 0);
    struct stat st;
    ASSERT_EQ(lstat(d.path("/tmp/oem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(d.exists("/tmp/elsewhere"));

    unlink(d.path("/.emu/calls").c_str());
    unlink(d.path("/tmp/oem/cfginfo.txt").c_str());
    ASSERT_EQ(symlink(d.path("/tmp/victim").c_str(), d.path("/tmp/oem/cfginfo.txt").c_str()), 0);
    ASSERT_TRUE(d.writeFile("/tmp/oem/manuinfo.txt", "stale"));
    EXPECT_EQ(load(MakeZip({{"oem/cfginfo.txt", "newer"}})), 0);
    EXPECT_EQ(d.readFile("/tmp/victim"), "keep");
    EXPECT_EQ(calls(), "loadtools " + d.path("/tmp/oem/cfginfo.txt") + " CfgInfo\n");
    EXPECT_EQ(kept("cfginfo.txt"), "newer");
    EXPECT_FALSE(d.exists("/tmp/oem/manuinfo.txt"));
}

TEST_F(OemCustom, PartThatIsALinkIsNotInstalled)
{
    ts::EmuDevice &d = dev();
    mkdir(d.path("/tmp/oem").c_str(), 0755);
    ASSERT_TRUE(d.writeFile("/tmp/victim", "secret"));
    for (const char *psz : {"bootlogo_non.gz", "res.zip"}) {
        ASSERT_EQ(symlink(d.path("/tmp/victim").c_str(), d.path(std::string("/tmp/oem/") + psz).c_str()), 0);
    }
    EXPECT_EQ(UPDATE_LoadLogoFile("bootlogo_non.gz"), -1);
    EXPECT_EQ(UPDATE_LoadResFile("res.zip"), -1);
    EXPECT_EQ(calls(), "");
    EXPECT_NE(console().find(d.path("/tmp/oem/res.zip") + " is not a regular file, not installed."),
              std::string::npos);
}

} // namespace

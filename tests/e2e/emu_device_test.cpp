// The emulated device as laid out by nvrupd-emu create, seen from outside.
#include "flash/layout.h"
#include "tests/support/emu_device.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string ExpectedProcMtd(int iMap)
{
    const FLASH_PART_S *pst = FLASH_FindPartTable(iMap);
    if (pst == nullptr) {
        return "";
    }
    unsigned long long ullEnd = 0;
    for (int k = 0; k < FLASH_PART_COUNT; k++) {
        ullEnd = std::max(ullEnd, static_cast<unsigned long long>(pst[k].ulOffset) + pst[k].ulSize);
    }
    std::string str = "dev:    size   erasesize  name\n";
    for (int k = 0; k < FLASH_PART_COUNT; k++) {
        unsigned long long ullSize = pst[k].ulSize;
        if (k == 0 && ullSize == 0) {
            ullSize = ullEnd; // the whole disk of a map that leaves record 0 empty
        }
        if (ullSize == 0) {
            continue;
        }
        char sz[96];
        snprintf(sz, sizeof(sz), "mtd%d: %08llx %08x \"%.16s\"\n", k, ullSize, pst[k].ulEraseSize, pst[k].szName);
        str += sz;
    }
    return str;
}

class EmuDeviceProfiles : public ::testing::TestWithParam<int> {};

// Every profile: /proc/mtd lists its map's records, each node reads 0xFF over
// exactly the partition's size, and the kernel files are in place.
TEST_P(EmuDeviceProfiles, LaysOutTheProfilesPartitionMap)
{
    const int iProfile = GetParam();
    ts::EmuOptions stOpts;
    stOpts.profile = iProfile;
    stOpts.blank = true;
    ts::EmuDevice dev(stOpts);
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;

    std::string strExpected = ExpectedProcMtd(iProfile);
    ASSERT_FALSE(strExpected.empty());
    EXPECT_EQ(dev.readFile("/proc/mtd"), strExpected);

    const FLASH_PART_S *pst = FLASH_FindPartTable(iProfile);
    // The environment partition is small on every map: dump it whole.
    std::string strEnv = dev.dump("/dev/mtd2");
    ASSERT_EQ(strEnv.size(), pst[FLASH_PART_ENV].ulSize);
    EXPECT_EQ(strEnv.find_first_not_of('\xff'), std::string::npos);
    // Past the end of a partition nothing more is dumped.
    EXPECT_EQ(dev.emu({"dump", dev.root(), "/dev/mtd2", "--offset", std::to_string(pst[FLASH_PART_ENV].ulSize),
                       "--length", "1"})
                  .status,
              1);

    EXPECT_EQ(dev.readFile("/proc/board_type").back(), '\n');
    EXPECT_EQ(dev.readFile("/proc/rmc/test"), "");
    for (const char *pszDir : {"/var/log", "/var/runtime/log", "/tmp", "/bin", "/usr/sbin", "/usr/bin"}) {
        EXPECT_TRUE(dev.exists(pszDir)) << pszDir;
    }
}

INSTANTIATE_TEST_SUITE_P(AllProfiles, EmuDeviceProfiles, ::testing::Range(0, FLASH_TABLE_COUNT));

// Two boards' /proc/mtd written out, so that a fault shared by the tables and
// the text built from them above still shows.
TEST(EmuDevice, ProcMtdOfANandAndANorBoard)
{
    struct Case {
        int iProfile;
        const char *pszProcMtd;
    } const astCases[] = {
        {0, "dev:    size   erasesize  name\n"
            "mtd0: 08000000 00020000 \"chip\"\n"
            "mtd1: 000c0000 00020000 \"uboot\"\n"
            "mtd2: 00080000 00020000 \"env\"\n"
            "mtd3: 00800000 00020000 \"config\"\n"
            "mtd4: 00800000 00020000 \"kernel\"\n"
            "mtd5: 068a0000 00020000 \"program\"\n"
            "mtd6: 00500000 00020000 \"ActiveX\"\n"
            "mtd7: 00020000 00020000 \"backenv\"\n"
            "mtd8: 00040000 00020000 \"custom\"\n"
            "mtd12: 00040000 00020000 \"bootlogo_zh.gz\"\n"
            "mtd13: 00040000 00020000 \"bootlogo_en.gz\"\n"
            "mtd14: 00040000 00020000 \"bootlogo_non.gz\"\n"},
        {3, "dev:    size   erasesize  name\n"
            "mtd0: 02000000 00010000 \"chip\"\n"
            "mtd1: 00060000 00010000 \"uboot\"\n"
            "mtd2: 00010000 00010000 \"env\"\n"
            "mtd3: 001d0000 00010000 \"config\"\n"
            "mtd4: 00300000 00010000 \"kernel\"\n"
            "mtd5: 00f50000 00010000 \"program\"\n"
            "mtd6: 00200000 00010000 \"ActiveX\"\n"
            "mtd7: 00010000 00010000 \"backenv\"\n"
            "mtd8: 00010000 00010000 \"custom\"\n"
            "mtd9: 00020000 00010000 \"uboot_slave\"\n"
            "mtd10: 00300000 00010000 \"kernel_slave\"\n"
            "mtd11: 00600000 00010000 \"program_slave\"\n"
            "mtd12: 00010000 00010000 \"bootlogo_zh.gz\"\n"
            "mtd13: 00010000 00010000 \"bootlogo_en.gz\"\n"
            "mtd14: 00010000 00010000 \"bootlogo_non.gz\"\n"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.iProfile);
        ts::EmuOptions stOpts;
        stOpts.profile = c.iProfile;
        ts::EmuDevice dev(stOpts);
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        EXPECT_EQ(dev.readFile("/proc/mtd"), c.pszProcMtd);
    }
}

TEST(EmuDevice, CreateWritesTheGivenIdentity)
{
    ts::EmuOptions stOpts;
    stOpts.boardType = "BOARD-A";
    stOpts.ubootRev = "V157";
    stOpts.pub = "B3222P14";
    stOpts.inn = "PRDXV300R001B11";
    stOpts.build = "2025-12-01 08:00:00";
    stOpts.initIgnoresSignals = true;
    ts::EmuDevice dev(stOpts);
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    EXPECT_EQ(dev.readFile("/proc/board_type"), "BOARD-A\n");
    EXPECT_EQ(dev.readFile("/proc/uboot_rev"), "V157\n");
    std::string strVersion = dev.readFile("/.version");
    EXPECT_NE(strVersion.find("PUB: B3222P14\n"), std::string::npos) << strVersion;
    EXPECT_NE(strVersion.find("INN: PRDXV300R001B11\n"), std::string::npos) << strVersion;
    EXPECT_NE(strVersion.find("BUILD: 2025-12-01 08:00:00\n"), std::string::npos) << strVersion;
    EXPECT_EQ(dev.readFile("/.emu/init"), "ignore\n");
    // The tool is a copy, not a link into the build tree.
    EXPECT_EQ(ts::FileSize(dev.path("/bin/busybox")), ts::FileSize(ts::BinPath("update")));
    EXPECT_EQ(ts::FileSize(dev.path("/usr/bin/update")), ts::FileSize(ts::BinPath("update")));
}

TEST(EmuDevice, CreateRefusesBadRoots)
{
    ts::TempDir dir("nvr");
    ts::TempDir empty("nvr");
    ts::WriteFile(dir / "x", "taken");
    const std::string strEmu = ts::BinPath("nvrupd-emu");
    // A command line the tool cannot take is a usage error (2); a root it
    // cannot use is a failure (1).
    const struct {
        std::vector<std::string> vArgs;
        int iStatus;
        const char *pszWhy;
    } astCases[] = {
        {{"create", dir.path()}, 1, "non-empty root"},
        {{"create", dir / "x"}, 1, "root that is a file"},
        {{"create", "/tmp/" + std::string(40, 'r')}, 1, "root longer than 40 characters"},
        {{"create", dir / "a b"}, 1, "root with a blank"},
        {{"create", dir / "a;b"}, 1, "root with a shell character"},
        {{"create", dir / "new", "--profile", "8"}, 2, "unknown profile"},
        {{"create", dir / "new", "--bogus"}, 2, "unknown option"},
        {{"create"}, 2, "no root"},
        {{"frobnicate", dir.path()}, 2, "unknown command"},
        {{"create", empty.path(), "--update", "/nonexistent/update"}, 1, "missing update executable"},
    };
    for (const auto &c : astCases) {
        std::vector<std::string> argv{strEmu};
        argv.insert(argv.end(), c.vArgs.begin(), c.vArgs.end());
        ts::RunResult r = ts::Run(argv);
        EXPECT_EQ(r.status, c.iStatus) << c.pszWhy;
        EXPECT_FALSE(r.err.empty()) << c.pszWhy;
    }
    EXPECT_FALSE(ts::Exists(dir / "new")); // a refused create leaves nothing behind
    EXPECT_FALSE(ts::Exists(dir / "a b"));
    // A create that failed half-way empties the folder it was given again.
    EXPECT_TRUE(ts::Exists(empty.path()));
    EXPECT_FALSE(ts::Exists(empty / ".emu"));
    EXPECT_FALSE(ts::Exists(empty / "dev"));
    EXPECT_EQ(ts::ReadFile(dir / "x"), "taken");
}

TEST(EmuDevice, UpdateRefusesToStartWithoutAnEmulatedRoot)
{
    ts::TempDir dir("nvr");
    ts::TempDir odd("nvr");
    ASSERT_EQ(mkdir((odd / "a;b").c_str(), 0755), 0);
    const struct {
        std::string strRoot; // "\x01": unset
        const char *pszWhy;
    } astCases[] = {
        {"\x01", "unset"},
        {"", "empty"},
        {"relative/root", "relative"},
        {"/nonexistent/nvr.root", "missing folder"},
        {odd / "a;b", "a folder whose name the shell would split"},
        {odd.path(), "a folder that is no emulated device"},
    };
    for (const auto &c : astCases) {
        ts::RunResult r = ts::Run({ts::BinPath("update"), "-local", dir.path() + "/", "all"},
                                  {{"NVRUPD_ROOT", c.strRoot}, {"NVRUPD_TIMESCALE", "0.01"}});
        EXPECT_EQ(r.status, 1) << c.pszWhy;
        EXPECT_TRUE(r.out.empty()) << c.pszWhy << ": " << r.out;
        ASSERT_FALSE(r.err.empty()) << c.pszWhy;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.pszWhy << ": " << r.err;
    }
    // Nothing was written into the folder the request named.
    EXPECT_TRUE(ts::ReadFile(dir / "Program.bin").empty());
    EXPECT_FALSE(ts::Exists(dir / "Program.bin"));
}

// Another user, for the cases that need one: the tests run as root in CI, and
// root can hand a folder to nobody.
constexpr uid_t kNobody = 65534;

TEST(EmuDevice, CreateRefusesARootAnotherUserCouldChange)
{
    const bool bRoot = geteuid() == 0;
    ts::TempDir dir("nvr");
    const struct {
        const char *pszRel;    // the root under dir
        mode_t uRootMode;
        bool bRootToNobody;
        mode_t uParentMode;    // of the folder p above the root
        bool bParentToNobody;
        bool bAccepted;
    } astCases[] = {
        {"own", 0700, false, 0755, false, true},
        {"own755", 0755, false, 0755, false, true},
        {"world", 0777, false, 0755, false, false},
        {"group", 0775, false, 0755, false, false},
        {"nobodys", 0755, true, 0755, false, false},
        {"open", 0755, false, 0777, false, false},
        {"sticky", 0755, false, 01777, false, true},
        {"nobodyparent", 0755, false, 0755, true, false},
    };
    int iCase = 0;
    for (const auto &c : astCases) {
        if ((c.bRootToNobody || c.bParentToNobody) && !bRoot) {
            continue; // only root can give a folder away
        }
        const std::string strParent = dir / ("p" + std::to_string(iCase++));
        const std::string strRoot = strParent + "/" + c.pszRel;
        ASSERT_EQ(mkdir(strParent.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(strRoot.c_str(), 0700), 0);
        ASSERT_EQ(chmod(strRoot.c_str(), c.uRootMode), 0);
        ASSERT_EQ(chmod(strParent.c_str(), c.uParentMode), 0);
        if (c.bRootToNobody) {
            ASSERT_EQ(chown(strRoot.c_str(), kNobody, kNobody), 0);
        }
        if (c.bParentToNobody) {
            ASSERT_EQ(chown(strParent.c_str(), kNobody, kNobody), 0);
        }
        ts::RunResult r = ts::Run({ts::BinPath("nvrupd-emu"), "create", strRoot});
        if (c.bAccepted) {
            EXPECT_EQ(r.status, 0) << c.pszRel << ": " << r.err;
            EXPECT_TRUE(ts::Exists(strRoot + "/.emu")) << c.pszRel;
        } else {
            EXPECT_EQ(r.status, 1) << c.pszRel;
            EXPECT_NE(r.err.find("is not safe to lay out a device in"), std::string::npos) << c.pszRel << r.err;
            // The folder is left as it was given: still there, still empty.
            EXPECT_TRUE(ts::Exists(strRoot)) << c.pszRel;
            EXPECT_FALSE(ts::Exists(strRoot + "/.emu")) << c.pszRel;
        }
    }
    // A root that create would make itself, below a folder others can write.
    const std::string strOpen = dir / "o";
    ASSERT_EQ(mkdir(strOpen.c_str(), 0777), 0);
    ASSERT_EQ(chmod(strOpen.c_str(), 0777), 0);
    ts::RunResult r = ts::Run({ts::BinPath("nvrupd-emu"), "create", strOpen + "/new"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(ts::Exists(strOpen + "/new"));
}

TEST(EmuDevice, UpdateRefusesARootAnotherUserCouldChange)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ASSERT_EQ(dev.update({"-i"}).status, 0);
    const struct {
        mode_t uMode;
        uid_t uid;
        const char *pszWhy;
    } astCases[] = {
        {0777, 0, "writable by all"},
        {0770, 0, "writable by the group"},
        {0755, kNobody, "another user's"},
    };
    struct stat stOwn;
    ASSERT_EQ(stat(dev.root().c_str(), &stOwn), 0);
    for (const auto &c : astCases) {
        if (c.uid != 0 && geteuid() != 0) {
            continue;
        }
        ASSERT_EQ(chmod(dev.root().c_str(), c.uMode), 0);
        if (c.uid != 0) {
            ASSERT_EQ(chown(dev.root().c_str(), c.uid, c.uid), 0);
        }
        ts::RunResult r = dev.update({"-tftp", "127.0.0.1", "all"});
        EXPECT_EQ(r.status, 1) << c.pszWhy;
        EXPECT_TRUE(r.out.empty()) << c.pszWhy << ": " << r.out;
        EXPECT_NE(r.err.find("is not safe"), std::string::npos) << c.pszWhy << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.pszWhy << ": " << r.err;
        EXPECT_FALSE(dev.exists("/tmp/memupdate")) << c.pszWhy;
        EXPECT_FALSE(dev.exists("/var/log/update.log")) << c.pszWhy;
        ASSERT_EQ(chown(dev.root().c_str(), stOwn.st_uid, stOwn.st_gid), 0);
        ASSERT_EQ(chmod(dev.root().c_str(), 0700), 0);
    }
    EXPECT_EQ(dev.update({"-i"}).status, 0);
}

TEST(EmuDevice, TwoRootsNeverSeeEachOthersFlash)
{
    ts::EmuOptions stBlank;
    stBlank.blank = true;
    ts::EmuDevice a(stBlank);
    ts::EmuDevice b(stBlank);
    ASSERT_TRUE(a.ok()) << a.createResult().err;
    ASSERT_TRUE(b.ok()) << b.createResult().err;
    std::string strImage(4096, '\0');
    for (size_t i = 0; i < strImage.size(); i++) {
        strImage[i] = static_cast<char>(i * 7 + 1);
    }
    ASSERT_TRUE(ts::WriteFile(a.path("/tmp/img"), strImage));
    const std::string strPage = std::to_string(strImage.size());
    ts::RunResult r = a.run({a.path("/usr/sbin/nandwrite"), "-p", a.path("/dev/mtd4"), "-g", "0", "-l", strPage, "-m",
                             a.path("/tmp/img")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(a.fault("/dev/mtd4", {"--fail-writes", "1"}));
    ASSERT_TRUE(a.markBad("/dev/mtd4", 5));

    EXPECT_EQ(a.dump("/dev/mtd4", 0, 4096), strImage);
    EXPECT_EQ(b.dump("/dev/mtd4", 0, 4096), std::string(4096, '\xff'));
    EXPECT_EQ(b.emu({"bad", b.root(), "/dev/mtd4"}).out, "");
    EXPECT_EQ(b.emu({"fault", b.root(), "/dev/mtd4"}).out, "");
    EXPECT_EQ(a.calls().find(b.root()), std::string::npos);
    EXPECT_EQ(b.calls(), "");
}

} // namespace

namespace {

TEST(EmuDevice, HelpDocumentsEveryCommandAndOption)
{
    ts::RunResult r = ts::Run({ts::BinPath("nvrupd-emu"), "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *psz : {"create ROOT", "dump ROOT DEVICE", "bad ROOT DEVICE", "fault ROOT DEVICE", "calls ROOT",
                            "--profile", "--board-type", "--uboot-rev", "--pub", "--inn", "--build", "--update",
                            "--init-ignores-signals", "--offset", "--length", "--clear", "--fail-erases",
                            "--fail-writes", "--fail-erase-at", "--fail-write-at", "--drop-writes", "--flip-writes",
                            "--badblock-unsupported", "--nvram", "--devcap", ".emu/exit/TOOL", "--power-cut-at",
                            "boot ROOT", "--package", "status ROOT", "--follow"}) {
        EXPECT_NE(r.out.find(psz), std::string::npos) << psz;
    }
    // Asked for help anywhere after a command, it answers with that command's
    // part of the help and changes nothing.
    ts::TempDir dir("nvr");
    for (const char *pszCmd : {"create", "dump", "bad", "fault", "boot", "status", "calls"}) {
        for (const char *pszHelp : {"--help", "-h"}) {
            ts::RunResult rCmd = ts::Run({ts::BinPath("nvrupd-emu"), pszCmd, dir / "new", pszHelp});
            EXPECT_EQ(rCmd.status, 0) << pszCmd << " " << pszHelp;
            EXPECT_EQ(rCmd.out.rfind(std::string("  nvrupd-emu ") + pszCmd + " ROOT", 0), 0u) << rCmd.out;
            EXPECT_NE(r.out.find(rCmd.out), std::string::npos) << pszCmd;
            EXPECT_EQ(rCmd.out.find("nvrupd-emu calls ROOT") == std::string::npos, std::string(pszCmd) != "calls");
            EXPECT_FALSE(ts::Exists(dir / "new"));
        }
    }
    ts::RunResult rVersion = ts::Run({ts::BinPath("nvrupd-emu"), "--version"});
    EXPECT_EQ(rVersion.status, 0);
    EXPECT_EQ(rVersion.out.rfind("nvrupd-emu 2.01\n", 0), 0u) << rVersion.out;
    EXPECT_NE(rVersion.out.find("update tool flavour: emulator\n"), std::string::npos) << rVersion.out;
    // A command line it cannot take is a usage error, whatever the command.
    for (const std::vector<std::string> &vArgs : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"dump", dir.path()}, {"bad", dir.path(), "/dev/mtd1", "--x"},
             {"fault", dir.path()}, {"boot"}, {"boot", dir.path(), "extra"}, {"status", dir.path(), "--x"},
             {"calls"}, {"create", dir / "new", "--profile"}}) {
        std::vector<std::string> vArgv{ts::BinPath("nvrupd-emu")};
        vArgv.insert(vArgv.end(), vArgs.begin(), vArgs.end());
        ts::RunResult rBad = ts::Run(vArgv);
        EXPECT_EQ(rBad.status, 2) << (vArgs.empty() ? "" : vArgs[0]) << ": " << rBad.err;
        EXPECT_FALSE(rBad.err.empty());
    }
}

TEST(EmuDevice, CreateTakesNvramAndCapabilityFiles)
{
    ts::TempDir dir("nvr");
    const std::string strNvram = "MAC_ADDRESS:02:00:00:00:00:99\nOTHER:1";
    const std::string strDevcap = "<DevCap><CurLanguage>12</CurLanguage></DevCap>\n";
    ASSERT_TRUE(ts::WriteFile(dir / "nvram", strNvram));
    ASSERT_TRUE(ts::WriteFile(dir / "devcap.xml", strDevcap));
    ts::EmuOptions stOpts;
    stOpts.extraArgs = {"--nvram", dir / "nvram", "--devcap", dir / "devcap.xml"};
    ts::EmuDevice dev(stOpts);
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    EXPECT_EQ(dev.readFile("/proc/nvram"), strNvram);
    EXPECT_EQ(dev.readFile("/var/devcap/devcap.xml"), strDevcap);

    // Without them: one line for each unit key, and a capability file.
    ts::EmuDevice devDefault;
    ASSERT_TRUE(devDefault.ok()) << devDefault.createResult().err;
    std::string strDefault = devDefault.readFile("/proc/nvram");
    for (const char *psz : {"DEVICE_SERIAL_NUMBER:", "MAC_ADDRESS:", "BOARD_SERIAL_NUMBER:", "ACTIVE_CODE:"}) {
        EXPECT_NE(strDefault.find(psz), std::string::npos) << psz;
    }
    EXPECT_TRUE(devDefault.exists("/var/devcap/devcap.xml"));

    // A file that cannot be read fails the creation.
    ts::EmuOptions stBad;
    stBad.extraArgs = {"--nvram", dir / "missing"};
    ts::EmuDevice devBad(stBad);
    EXPECT_FALSE(devBad.ok());
    EXPECT_NE(devBad.createResult().err.find("missing"), std::string::npos) << devBad.createResult().err;
}

// The commands on a ROOT that is not an emulated device fail with a message;
// trailing slashes name the same device.
TEST(EmuDevice, CommandsCheckTheirRoot)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::TempDir dir("nvr");
    ASSERT_TRUE(ts::WriteFile(dir / "file", "x"));
    const std::vector<std::vector<std::string>> vCommands = {
        {"dump", "/dev/mtd1", "--length", "16"}, {"bad", "/dev/mtd1"}, {"fault", "/dev/mtd1"},
        {"fault", "--power-cut-at", "0"},         {"calls"},            {"boot"},
        {"status"},
    };
    for (const auto &vCmd : vCommands) {
        for (const std::string &strRoot : {dir.path(), dir / "file", dir / "none", std::string("/")}) {
            std::vector<std::string> vArgs{vCmd[0], strRoot};
            vArgs.insert(vArgs.end(), vCmd.begin() + 1, vCmd.end());
            ts::RunResult r = dev.emu(vArgs);
            EXPECT_EQ(r.status, 1) << vCmd[0] << " " << strRoot;
            EXPECT_NE(r.err.find("is not an emulated device"), std::string::npos) << vCmd[0] << ": " << r.err;
            EXPECT_EQ(r.out, "") << vCmd[0] << " " << strRoot;
        }
        std::vector<std::string> vArgs{vCmd[0], dev.root() + "//"};
        vArgs.insert(vArgs.end(), vCmd.begin() + 1, vCmd.end());
        ts::RunResult r = dev.emu(vArgs);
        EXPECT_TRUE(r.status == 0 || (vCmd[0] == "boot" && r.status == 2)) << vCmd[0] << ": " << r.err;
    }
    EXPECT_FALSE(ts::Exists(dir / ".emu")); // nothing was made in the roots that were refused
}

// boot --package reads only a regular file whose images lie in it, and what it
// prints of a descriptor's name cannot drive the terminal.
TEST(EmuDevice, BootChecksThePackageItIsGiven)
{
    ts::EmuOptions stBlank;
    stBlank.blank = true;
    ts::EmuDevice dev(stBlank);
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::TempDir dir("nvr");
    // An image of erased bytes: every untouched partition begins with it.
    const std::string strName = dir / "erased\x1b[2J";
    ASSERT_TRUE(ts::WriteFile(strName, std::string(0x100, '\xFF')));
    const std::string strPkg = dir / "pkg.bin";
    ts::RunResult r = ts::Run({ts::BinPath("fwpkg"), "create", "-o", strPkg, "--inner", "I", "--pub", "B3216",
                               "--compat", "NVR-GA08", "--kernel", strName});
    ASSERT_EQ(r.status, 0) << r.err;
    r = dev.emu({"boot", dev.root(), "--package", strPkg});
    EXPECT_EQ(r.status, 2) << r.err; // a new device has no environment
    EXPECT_NE(r.out.find("/dev/mtd4 kernel: new erased\\x1b[2J\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;

    const std::string strGood = ts::ReadFile(strPkg);
    auto WithLe32 = [&](size_t uOff, uint32_t ul) {
        std::string s = strGood;
        for (int i = 0; i < 4; i++) {
            s[uOff + static_cast<size_t>(i)] = static_cast<char>(ul >> (8 * i));
        }
        return s;
    };
    const size_t uKernel = 2052 + 3 * 144;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        const char *pszWhat;
        std::string strData; // written to the package; "" for the cases below
        std::string strPath;
        const char *pszWhy;
    } astCases[] = {
        {"missing", "", dir / "none", "cannot read the package"},
        {"a directory", "", dir.path(), "is not a regular file"},
        {"a FIFO without a writer", "", dir / "fifo", "is not a regular file"},
        {"cut before the count", strGood.substr(0, 100), strPkg, "cannot read the package"},
        {"count 0", WithLe32(2048, 0), strPkg, "cannot read the package"},
        {"image past the end", strGood.substr(0, strGood.size() - 1), strPkg, "ends inside"},
        {"length of 2 GiB - 1", WithLe32(uKernel + 128, 0x7FFFFFFFu), strPkg, "ends inside"},
        {"offset near 2 GiB", WithLe32(uKernel + 132, 0x7FFFFFF0u), strPkg, "ends inside"},
    };
    for (const auto &c : astCases) {
        if (!c.strData.empty()) {
            ASSERT_TRUE(ts::WriteFile(c.strPath, c.strData));
        }
        r = dev.emu({"boot", dev.root(), "--package", c.strPath});
        EXPECT_EQ(r.status, 1) << c.pszWhat << ": " << r.err;
        EXPECT_NE(r.err.find(c.pszWhy), std::string::npos) << c.pszWhat << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.pszWhat;
    }
}

// Arming a power cut writes its snapshot through a file made afresh: a link
// left at the work file's name is replaced, and what it names is untouched.
TEST(EmuDevice, ArmingAPowerCutNeverWritesThroughALink)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::TempDir dir("nvr");
    ASSERT_TRUE(ts::WriteFile(dir / "victim", "keep"));
    const std::string strTmp = dev.root() + "/.emu/powercut-before.new";
    ASSERT_EQ(symlink((dir / "victim").c_str(), strTmp.c_str()), 0);
    ts::RunResult r = dev.emu({"fault", dev.root(), "--power-cut-at", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::ReadFile(dir / "victim"), "keep");
    EXPECT_FALSE(ts::Exists(strTmp));
    EXPECT_NE(ts::ReadFile(dev.root() + "/.emu/powercut-before").find("mtd4 "), std::string::npos);
    r = dev.emu({"boot", dev.root()});
    EXPECT_NE(r.out.find("/dev/mtd4 kernel: before, factory\n"), std::string::npos) << r.out;
}

} // namespace

// Whole updates on an emulated recorder of profile 0 with objects of every kind
// planted at the tool's work, status and log names beforehand: each is replaced
// or removed, never followed, and no update fails or reboots because of one.
// And a reader polling the progress file all through whole updates.
#include "tests/support/emu_device.h"
#include "tests/support/servers.h"
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The fixed names an update run writes, links, unpacks into or reads as its
// own (device paths).
const std::vector<std::string> g_vWorkNames = {
    "/tmp/memupdate",        "/tmp/busybox",         "/tmp/update",           "/tmp/Program.bin",
    "/tmp/lnAll.bin",        "/tmp/psResult",        "/tmp/update_rate.log",  "/tmp/download_stat.log",
    "/tmp/custom.zip",       "/tmp/oem",             "/tmp/cfginfo.txt",      "/tmp/bootlogo_non.gz",
    "/tmp/res_compress.tar.gz", "/var/log/update.log", "/var/runtime/log/update_record.log",
};

enum class Kind { Link, Dangling, Dir, Fifo, Device };

const struct {
    Kind en;
    const char *pszName;
} g_astKinds[] = {
    {Kind::Link, "link to a file outside"},
    {Kind::Dangling, "dangling link"},
    {Kind::Dir, "directory with content"},
    {Kind::Fifo, "FIFO"},
    {Kind::Device, "device node"},
};

// What the planted objects point at: none of it may change.
class Outside {
public:
    Outside()
    {
        ts::WriteFile(dir_ / "victim", "precious\n");
        chmod((dir_ / "victim").c_str(), 0600);
        mkdir((dir_ / "victimdir").c_str(), 0755);
        ts::WriteFile(dir_ / "victimdir/keep", "keep\n");
    }
    std::string victim() const { return dir_ / "victim"; }
    std::string victimDir() const { return dir_ / "victimdir"; }
    std::string absent() const { return dir_ / "absent"; }
    // "" when everything is as it was made.
    std::string Changed() const
    {
        struct stat st;
        if (ts::ReadFile(victim()) != "precious\n" || stat(victim().c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) {
            return "the file a link points at";
        }
        if (ts::ReadFile(dir_ / "victimdir/keep") != "keep\n") {
            return "the directory a link inside a planted one points at";
        }
        if (ts::Exists(absent())) {
            return "the target of a dangling link";
        }
        return "";
    }

private:
    ts::TempDir dir_{"nvrout"};
};

// Plants one object of kind en at strPath; "" on success.
std::string Plant(Kind en, const std::string &strPath, const Outside &out)
{
    switch (en) {
    case Kind::Link:
        return symlink(out.victim().c_str(), strPath.c_str()) == 0 ? "" : "symlink";
    case Kind::Dangling:
        return symlink(out.absent().c_str(), strPath.c_str()) == 0 ? "" : "symlink";
    case Kind::Dir:
        // A file, a link out and a deeper folder: emptied without following.
        if (mkdir(strPath.c_str(), 0755) != 0 || !ts::WriteFile(strPath + "/file", "x") ||
            symlink(out.victimDir().c_str(), (strPath + "/link").c_str()) != 0 ||
            mkdir((strPath + "/sub").c_str(), 0755) != 0 || !ts::WriteFile(strPath + "/sub/deeper", "y")) {
            return "directory";
        }
        return "";
    case Kind::Fifo:
        return mkfifo(strPath.c_str(), 0644) == 0 ? "" : "mkfifo";
    case Kind::Device:
        // The null device's numbers: harmless should anything open it.
        return mknod(strPath.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0 ? "" : "mknod";
    }
    return "kind";
}

bool IsKind(Kind en, const std::string &strPath)
{
    struct stat st;
    if (lstat(strPath.c_str(), &st) != 0) {
        return false;
    }
    switch (en) {
    case Kind::Link:
    case Kind::Dangling:
        return S_ISLNK(st.st_mode);
    case Kind::Dir:
        return S_ISDIR(st.st_mode);
    case Kind::Fifo:
        return S_ISFIFO(st.st_mode);
    case Kind::Device:
        return S_ISCHR(st.st_mode);
    }
    return false;
}

bool IsOwnFile(const std::string &strPath)
{
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// A package of the images below with this build's update as its tool and a
// customisation archive of all four parts; "" on success.
std::string MakePackage(const std::string &strOut)
{
    ts::TempDir work("nvrpkg");
    ts::WriteFile(work / "k", ts::RandomBytes(300001, 1));
    ts::WriteFile(work / "p", ts::RandomBytes(700000, 2));
    ts::WriteFile(work / "w", ts::RandomBytes(90000, 3));
    std::string strZip = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                         "z.writestr('oem/manuinfo.txt', 'MODEL:NVR8\\n')\n"
                         "z.writestr('oem/cfginfo.txt', '@@\\r\\nE_CONFIG_VER:1.00\\r\\n')\n"
                         "z.writestr('oem/bootlogo_non.gz', 'logo')\n"
                         "z.writestr('oem/res.zip', 'resources')\nz.close()\n";
    if (ts::Run({"/usr/bin/python3", "-c", strZip, work / "custom.zip"}).status != 0) {
        return "python3 zipfile";
    }
    ts::RunResult r = ts::Run({ts::BinPath("fwpkg"), "create", "-o", strOut, "--inner", "KRDXV300R003B09", "--pub",
                               "B3216P09", "--compat", "NVR-GA08", "--kernel", work / "k", "--program", work / "p",
                               "--activex", work / "w", "--update-tool", ts::BinPath("update"), "--custom",
                               work / "custom.zip"});
    return r.status == 0 ? "" : r.err;
}

class WorkNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "in.tftpd serves from a chroot and device nodes need root: run as root";
        ASSERT_TRUE(tftpd_.ok()) << "needs tftpd-hpa";
        ASSERT_EQ(MakePackage(tftpd_.file("Program.bin")), "");
    }

    // One whole update (two stages, customisation included) with every name
    // planted as en beforehand; strWords: the transfer words.
    void UpdateWithPlanted(Kind en, const char *pszKind, const std::vector<std::string> &vTransfer)
    {
        ts::EmuDevice dev;
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        mkdir(dev.path("/var/runtime").c_str(), 0755);
        mkdir(dev.path("/var/runtime/log").c_str(), 0755);
        Outside out;
        for (const std::string &strName : g_vWorkNames) {
            ASSERT_EQ(Plant(en, dev.path(strName), out), "") << pszKind << " at " << strName;
        }
        std::vector<std::string> vWords = vTransfer;
        vWords.insert(vWords.end(), {"all", "-wait"});
        ts::RunResult r = dev.update(vWords);
        const std::string strWhat = std::string(pszKind) + ", " + vTransfer[0];
        EXPECT_EQ(r.status, 0) << strWhat << "\n" << r.out << r.err;
        EXPECT_EQ(out.Changed(), "") << strWhat;
        const std::string strCalls = dev.calls();
        EXPECT_EQ(strCalls.find("init"), std::string::npos) << strWhat << "\n" << strCalls;
        EXPECT_TRUE(dev.dump("/dev/mtd4", 0, 300001) == ts::RandomBytes(300001, 1)) << strWhat;
        EXPECT_NE(strCalls.find("loadtools " + dev.path("/tmp/oem/manuinfoTmp.txt") + " ManuInfo"), std::string::npos)
            << strWhat << "\n" << strCalls;
        // What the run keeps is its own plain file; the unpack folder is gone.
        for (const char *psz : {"/tmp/memupdate", "/tmp/update_rate.log", "/var/log/update.log",
                                "/var/runtime/log/update_record.log"}) {
            EXPECT_TRUE(IsOwnFile(dev.path(psz))) << strWhat << ": " << psz;
        }
        EXPECT_EQ(dev.readFile("/tmp/update_rate.log"), "100") << strWhat;
        EXPECT_NE(dev.readFile("/var/log/update.log").find("Start update process: "), std::string::npos) << strWhat;
        EXPECT_EQ(dev.readFile("/var/runtime/log/update_record.log").rfind("Previous Verion: ", 0), 0u) << strWhat;
        EXPECT_FALSE(dev.exists("/tmp/oem")) << strWhat;
        // Whatever the run did not need may still be there, but only as planted.
        for (const std::string &strName : g_vWorkNames) {
            struct stat st;
            if (lstat(dev.path(strName).c_str(), &st) == 0 && !IsKind(en, dev.path(strName))) {
                EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) << strWhat << ": " << strName;
            }
        }
    }

    ts::Tftpd tftpd_;
};

TEST_F(WorkNames, PlantedObjectsOfEveryKindAreReplacedNeverFollowed)
{
    for (const auto &k : g_astKinds) {
        UpdateWithPlanted(k.en, k.pszName, {"-tftp", tftpd_.addr()});
    }
}

#if NVRUPD_TEST_HTTP
TEST_F(WorkNames, PlantedObjectsDoNotStopACloudDownload)
{
    ts::TempDir srv("nvrsrv");
    ASSERT_EQ(ts::Run({"/bin/cp", tftpd_.file("Program.bin"), srv / "Program.bin"}).status, 0);
    ts::Nginx web(srv.path());
    ASSERT_TRUE(web.ok()) << web.error();
    for (const auto &k : g_astKinds) {
        UpdateWithPlanted(k.en, k.pszName, {"-mycloud", web.url("/Program.bin")});
    }
}
#endif

// Every value a stage published, from the device's call records.
std::set<std::string> PublishedValues(const std::string &strCalls)
{
    std::set<std::string> set;
    std::istringstream in(strCalls);
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream words(strLine);
        std::string strWord;
        std::string strPid;
        std::string strValue;
        if (words >> strWord >> strPid >> strValue && strWord == "progress") {
            set.insert(strValue);
        }
    }
    return set;
}

TEST_F(WorkNames, APollerNeverReadsAnEmptyOrPartialProgressValue)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::TempDir pkg("nvrpkg");
    ASSERT_EQ(ts::Run({"/bin/cp", tftpd_.file("Program.bin"), pkg / "Program.bin"}).status, 0);

    constexpr long kReads = 100000;
    const std::string strRate = dev.path("/tmp/update_rate.log");
    std::atomic<bool> bStop{false};
    std::atomic<long> lReads{0};
    long lEmpty = 0;
    std::vector<std::string> vBad;
    std::set<std::string> setSeen;
    // Opens, reads and closes, as a management application polls.
    std::thread poller([&] {
        while (!bStop.load()) {
            int iFd = open(strRate.c_str(), O_RDONLY | O_CLOEXEC);
            if (iFd < 0) {
                continue; // not there (yet, or removed after a run): no value read
            }
            char sz[16];
            ssize_t n = read(iFd, sz, sizeof(sz));
            close(iFd);
            std::string str(sz, n > 0 ? static_cast<size_t>(n) : 0);
            if (str.empty() && ++lEmpty <= 20) {
                vBad.push_back("(empty)");
            }
            setSeen.insert(str);
            lReads++;
        }
    });
    int iRuns = 0;
    // At least two runs, so that a new run's first value follows a finished one.
    while ((lReads.load() < kReads || iRuns < 2) && iRuns < 40) {
        ts::RunResult r = dev.update({"-local", pkg.path(), "all", "-wait"});
        EXPECT_EQ(r.status, 0) << r.out;
        iRuns++;
    }
    bStop = true;
    poller.join();
    EXPECT_GE(lReads.load(), kReads);
    EXPECT_EQ(vBad, std::vector<std::string>{});
    // Nothing but whole values that some stage published.
    std::set<std::string> setPublished = PublishedValues(dev.calls());
    for (const std::string &str : setSeen) {
        EXPECT_EQ(setPublished.count(str), 1u) << "read \"" << str << "\"";
    }
    std::printf("%ld reads during %d whole updates: %ld empty, %zu distinct values\n", lReads.load(), iRuns, lEmpty,
                setSeen.size());
}

} // namespace

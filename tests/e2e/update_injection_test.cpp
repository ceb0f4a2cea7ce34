// Outside input never becomes a command: shell payloads in every request field,
// path, URL and package name reach the real update on an emulated recorder,
// and no extra command runs (a payload would create a marker file in the
// working directory). The FTP password never shows in the log, the console or
// the calls recorded on the device.
#include "tests/support/emu_device.h"
#include "tests/support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each form a shell would run; none contains '/' (so that it can be a file
// name) nor '$' alone where a package head forbids it.
const std::vector<std::string> g_vPayloads = {
    "$(touch PWNED)", "`touch PWNED`", ";touch PWNED;", "|touch PWNED", "&touch PWNED&",
    "'\"$(touch PWNED)\"'", "\ntouch PWNED\n", "x$(touch${IFS}PWNED)",
};
// Forms that package head fields allow (they may hold no '$').
const std::vector<std::string> g_vHeadPayloads = {"`touch PWNED`", ";touch PWNED;", "|touch PWNED"};

const char *const g_pszSecret = "Xq7-secret-pw";

class UpdateInjection : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Commands the tool runs inherit this directory: a payload that ran
        // leaves its marker here.
        ASSERT_NE(getcwd(szOldCwd_, sizeof(szOldCwd_)), nullptr);
        ASSERT_EQ(chdir(cwd_.path().c_str()), 0);
        ts::WriteFile(work_ / "k", ts::RandomBytes(70001, 1));
        ts::WriteFile(work_ / "p", ts::RandomBytes(90000, 2));
        ts::WriteFile(work_ / "w", ts::RandomBytes(30000, 3));
    }
    void TearDown() override { ASSERT_EQ(chdir(szOldCwd_), 0); }

    bool Pwned() const { return access((cwd_ / "PWNED").c_str(), F_OK) == 0; }

    // A valid package at strDir/Program.bin carrying the update tool; "" on success.
    std::string Package(const std::string &strDir, const std::vector<std::string> &vExtra = {},
                        const std::string &strInner = "KRDXV300R003B09") const
    {
        std::vector<std::string> v = {ts::BinPath("fwpkg"), "create",    "-o",        strDir + "/Program.bin",
                                      "--inner",           strInner,    "--pub",     "B3216P09",
                                      "--compat",          "NVR-GA08",  "--kernel",  work_ / "k",
                                      "--program",         work_ / "p", "--activex", work_ / "w",
                                      "--update-tool",     ts::BinPath("update")};
        v.insert(v.end(), vExtra.begin(), vExtra.end());
        ts::RunResult r = ts::Run(v);
        return r.status == 0 ? "" : r.err + r.out;
    }

    // Runs update on a fresh device; fails the test when a payload ran or the
    // secret shows anywhere the device keeps or says.
    void Expect(const std::vector<std::string> &vWords, const std::string &strWhat, bool bSucceeds = false)
    {
        SCOPED_TRACE(strWhat);
        ts::EmuDevice dev;
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        ts::RunResult r = dev.update(vWords);
        EXPECT_FALSE(Pwned()) << r.out << r.err << dev.calls();
        if (bSucceeds) {
            EXPECT_NE(r.out.find("update all success!"), std::string::npos) << r.out;
        }
        unlink((cwd_ / "PWNED").c_str());
        const std::string strLog = dev.readFile("/var/log/update.log");
        const std::string strCalls = dev.calls();
        for (const std::string *ps : std::vector<const std::string *>{&strLog, &strCalls, &r.out, &r.err}) {
            EXPECT_EQ(ps->find(g_pszSecret), std::string::npos) << *ps;
        }
        // The command the device's tools saw holds nothing they would run
        // beyond what the tool itself starts.
        EXPECT_EQ(strCalls.find("\ntouch"), std::string::npos) << strCalls;
    }

    char szOldCwd_[4096] = {};
    ts::TempDir cwd_{"nvrinjc"};
    ts::TempDir work_{"nvrinjw"};
};

TEST_F(UpdateInjection, RequestFieldsAndUrlsRunNothing)
{
    for (const std::string &p : g_vPayloads) {
        // FTP: user, password and server directory go to ftpget; nothing
        // listens on the port, so the fetch fails after using them.
        Expect({"-ftp", "127.0.0.1", "all", "-u", p, "-p", g_pszSecret, "-path", p}, "ftp user and path " + p);
        Expect({"-ftp", "127.0.0.1", "all", "-p", std::string(g_pszSecret) + p}, "ftp password " + p);
        Expect({"-tftp", p, "all"}, "tftp address " + p);
        Expect({"-tftp", "127.0.0.1", "all", "-path", p}, "tftp path " + p);
        Expect({"-mycloud", "http://127.0.0.1:1/" + p + "/Program.bin", "all"}, "url " + p);
        Expect({"-mycloud", "http://127.0.0.1:1/x?q=" + p + "#" + p, "all"}, "url query " + p);
    }
}

TEST_F(UpdateInjection, LocalPathsAndUnknownWordsRunNothingThroughAWholeUpdate)
{
    // A real package in a directory whose name is the payload: the whole
    // update runs on it (copy, relaunch, install).
    std::string strLast;
    for (const std::string &p : g_vPayloads) {
        strLast = work_ / ("pkg" + p);
        ASSERT_EQ(mkdir(strLast.c_str(), 0755), 0);
        ASSERT_EQ(Package(strLast), "");
        Expect({"-local", strLast, "all"}, "local path " + p, true);
    }
    // Words the parser does not know travel to the package's tool through its
    // relaunch line. (One run: each relaunch that meets them relaunches again.)
    std::vector<std::string> vWords = {"-local", strLast, "all"};
    vWords.insert(vWords.end(), g_vPayloads.begin(), g_vPayloads.end());
    Expect(vWords, "unknown words");
}

TEST_F(UpdateInjection, PackageNamesRunNothing)
{
    // Descriptor names are the image files' names; the head's versions and a
    // customisation archive whose member names are payloads.
    std::vector<std::string> vNames;
    for (const std::string &p : g_vPayloads) {
        std::string strName = "img" + p;
        ts::WriteFile(work_ / strName, ts::RandomBytes(5000, 9));
        vNames.push_back(work_ / strName);
    }
    std::string strZipScript = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                               "for n in sys.argv[2:]:\n    z.writestr(n, 'x')\nz.close()\n";
    std::vector<std::string> vZip = {"/usr/bin/python3", "-c", strZipScript, work_ / "custom.zip"};
    for (const std::string &p : g_vPayloads) {
        vZip.push_back("oem/" + p + ".png");
        vZip.push_back(p);
    }
    ASSERT_EQ(ts::Run(vZip).status, 0);

    for (size_t i = 0; i < g_vHeadPayloads.size(); i++) {
        ts::TempDir dir("nvrinjp");
        std::vector<std::string> vExtra = {"--custom", work_ / "custom.zip"};
        // The images at free indices carry the payload names.
        vExtra.insert(vExtra.end(), {"--image", "11=" + vNames[i], "--image", "12=" + vNames[i + 3]});
        ASSERT_EQ(Package(dir.path(), vExtra, "KRDXV300R003B09" + g_vHeadPayloads[i]), "");
        Expect({"-local", dir.path(), "all"}, "package names " + g_vHeadPayloads[i]);
    }
}

} // namespace

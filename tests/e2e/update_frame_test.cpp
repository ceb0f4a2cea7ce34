// The update executable's front door on an emulated device: usage text, version
// display, applet dispatch, and the start of a run up to request validation.
#include "tests/support/emu_device.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The tests run the update executable with chosen words on a fresh emulated device and judge it
// from outside: exit status, console text, the update log, the files it leaves and the tool calls
// the device recorded. They follow a run from its early exits, where usage or version text is
// shown and no log is begun, through the relocated copy and the logged request, to the refusal of
// a bad address. Later tests feed it hostile or unusual input, such as closed descriptors, very
// long word chains and control characters. The last one follows an unknown word into the tool of a
// freshly built package.
const char kUsage[] =
    "Update v2.01\n"
    "update software of device.\n"
    "\n"
    "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n"
    "\n"
    "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n"
    "\n"
    "PROTOCOL:\n"
    "        -tftp           load remote file with tftp protocol\n"
    "        -ftp            load remote file with  ftp protocol\n"
    "        -local          load file from local path\n"
    "        -mycloud        load file from cloud\n"
    "FILE:\n"
    "        all             update uImage, program and webctrl of device\n"
    "        uImage          update uImage  of device\n"
    "        program         update program of device\n"
    "        config          update config of device\n"
    "        u-boot          update u-boot  of device\n"
    "        activex         update activex and logo of device\n"
    "        slvaeuboot      update slave uboot of device\n"
    "        slavekernel     update slave kernel of device\n"
    "        slaveprogram    update slave program of device\n"
    "OPTION:\n"
    "        -username ftp username to be used\n"
    "        -password ftp password to be used\n"
    "        -reboot   reboot  device after update\n"
    "        -wait     not reboot device after update\n"
    "        -force    force update and ignore version\n"
    "        -path     path of files in tftp or ftp server\n"
    "        -help     print help\n";

// Gives the version fields known values, so that tests can compare the displayed block as exact
// text and not depend on the default profile.
ts::EmuOptions VersionedDevice()
{
    ts::EmuOptions st;
    st.pub = "B3216P05";
    st.inn = "KRDXV300R003B03";
    st.boardType = "X";
    st.ubootRev = "Y";
    st.build = "2016-03-07 09:05:01";
    return st;
}

TEST(UpdateFrame, UsageText)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::RunResult r = dev.update({});
    // Running without words prints the same text as the help options but counts as a failure. An
    // exit status keeps eight bits, so -1 would also show as 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kUsage);

    for (const char *pszHelp : {"-h", "-help"}) {
        r = dev.update({pszHelp});
        EXPECT_EQ(r.status, 0) << pszHelp;
        EXPECT_EQ(r.out, kUsage) << pszHelp;
    }
    // A value-taking option with no value is refused with the usage text.
    r = dev.update({"all", "-u"});
    EXPECT_EQ(r.status, 255);
    // Searched for and not compared whole, since other output may stand around the usage text
    // here.
    EXPECT_NE(r.out.find(kUsage), std::string::npos) << r.out;
    // None of the runs above got as far as starting the log.
    EXPECT_FALSE(dev.exists("/var/log/update.log"));
}

TEST(UpdateFrame, VersionDisplayTouchesNothing)
{
    ts::EmuDevice dev(VersionedDevice());
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const std::string strBlock = "Current version: B3216P05\n"
                                 "Inerversion: KRDXV300R003B03\n"
                                 "Board type: X\n"
                                 "Uboot version: Y\n"
                                 "Build date: 2016-03-07 09:05:01\n";
    // A version option works alone, after the tool's own name and after a type word, and -v, -ver
    // and -version are equal. The first entry spells out its type because the list takes its
    // element type from it.
    for (const auto &vArgs : {std::vector<std::string>{"-v"}, {"-version"}, {"update", "-v"}, {"program", "-ver"}}) {
        ts::RunResult r = dev.update(vArgs);
        EXPECT_EQ(r.status, 0) << vArgs[0];
        EXPECT_EQ(r.out, strBlock) << vArgs[0];
    }
    ts::RunResult r = dev.update({"-i"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Inerversion: KRDXV300R003B03\n");

    // The repair hook ends the run as early, silently and with 0, although its
    // request carries the first-stage mark.
    for (const char *pszValue : {"1", "0"}) {
        r = dev.update({"-fix", pszValue});
        EXPECT_EQ(r.status, 0) << pszValue;
        EXPECT_EQ(r.out, "") << pszValue;
    }

    // No log, no relocation, no instance check.
    EXPECT_FALSE(dev.exists("/var/log/update.log"));
    EXPECT_FALSE(dev.exists("/tmp/memupdate"));
    // A recorded pidof would be the trace of a search for another running instance.
    EXPECT_EQ(dev.calls().find("pidof"), std::string::npos) << dev.calls();
}

TEST(UpdateFrame, MissingVersionSourcesShowUnknown)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    // Both sources are removed but /proc/uboot_rev stays, so the test shows that each field falls
    // back by itself.
    ASSERT_EQ(unlink(dev.path("/.version").c_str()), 0);
    ASSERT_EQ(unlink(dev.path("/proc/board_type").c_str()), 0);
    ts::RunResult r = dev.update({"-v"});
    EXPECT_EQ(r.status, 0);
    // The expected U-Boot text is the first line of the device's own file, so it holds for
    // whatever the default profile contains. The build date has no Unknown: it stays empty, which
    // leaves two spaces after the colon.
    EXPECT_EQ(r.out, "open version file error\n"
                     "Current version: Unknown\n"
                     "Inerversion: Unknown\n"
                     "Board type: Unknown\n"
                     "Uboot version: " +
                         dev.readFile("/proc/uboot_rev").substr(0, dev.readFile("/proc/uboot_rev").find('\n')) +
                         "\n"
                         "Build date:  \n");
}

TEST(UpdateFrame, AppletDispatchOnTheFirstWord)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    // The flash tools answer for themselves: neither the updater's usage nor its log.
    for (const char *pszApplet : {"flashcp", "flash_eraseall"}) {
        ts::RunResult r = dev.update({pszApplet, "-h"});
        EXPECT_EQ(r.out.find("Update v2.01"), std::string::npos) << pszApplet << r.out;
        // Either stream will do; what counts is that the applet answered at all, as silence would
        // also pass the check before.
        EXPECT_NE(r.out + r.err, "") << pszApplet;
    }
    // Names are matched whole and case-sensitively; anything else is a type word
    // or a file word of the updater.
    ts::RunResult r = dev.update({"Flashcp", "-h"});
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(dev.exists("/var/log/update.log"));
}

TEST(UpdateFrame, TypeWordWithoutAddressFailsValidation)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::RunResult r = dev.update({"program"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find(kUsage), std::string::npos) << r.out;
    // Unlike the usage cases, this run gets past the reading of its words: the log is begun and
    // the request fails afterwards, so both the start line and the usage text appear.
    EXPECT_NE(dev.readFile("/var/log/update.log").find("Start update process: "), std::string::npos);
}

TEST(UpdateFrame, MalformedAddressEndsBeforeTheNetwork)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    const std::string strExe = ts::BinPath("update");
    ts::RunResult r = dev.update({"-tftp", "127.0.1", "all"});
    EXPECT_EQ(r.status, 255);
    // The whole console output is compared. The start line puts a space after each word, the last
    // one included, and the request line with TransType is absent because it goes to the log
    // alone.
    EXPECT_EQ(r.out, "Start update process: " + strExe + " -tftp 127.0.1 all \n"
                     "ip address  error(i)\n"
                     "invalid remote address: 127.0.1\n");

    // Relocated first: the copy runs from the emulated /tmp/memupdate.
    EXPECT_TRUE(dev.readFile("/tmp/memupdate") == ts::ReadFile(strExe));

    // Matches a date, a time and a source file with its line number. The digits are left open, so
    // the test survives edits that move the logging calls.
    const std::string strStamp = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\[[a-z_]+\\.cpp \\d+\\]";
    // The path is put into the pattern with its dots and plus signs escaped; a bare dot would
    // match any character and a plus would repeat the one before it.
    std::regex re("^" + strStamp + "Start update process: " + std::regex_replace(strExe, std::regex("[.+]"), "\\$&") +
                  " -tftp 127\\.0\\.1 all \n" + strStamp +
                  "TransType:0, UpdateType:227, ForceFlag:0, remote:127\\.0\\.1, user:[^,]*, password:\\*{6}\n" +
                  strStamp + "ip address  error\\(i\\)\n" + strStamp + "invalid remote address: 127\\.0\\.1\n$");
    std::string strLog = dev.readFile("/var/log/update.log");
    // regex_match has to cover the entire log, so an extra, missing or reordered line fails. The
    // password shows six asterisks even though none was given.
    EXPECT_TRUE(std::regex_match(strLog, re)) << strLog;

    // Nothing reached the network, nothing rebooted.
    std::string strCalls = dev.calls();
    EXPECT_EQ(strCalls.find("tftp"), std::string::npos) << strCalls;
    EXPECT_EQ(strCalls.find("init"), std::string::npos) << strCalls;
}

// Started with standard descriptors closed, the tool opens nothing onto their
// numbers: the update log (or a flash device) would take them and get every
// console line. The log holds its stamped lines only.
TEST(UpdateFrame, ClosedStandardDescriptorsNeverCarryTheConsole)
{
    const std::string strExe = ts::BinPath("update");
    const std::string strStamp = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\[[a-z_]+\\.cpp \\d+\\]";
    // The same four log lines as for a malformed address, but the fields after TransType are left
    // open because this test is about which lines are there.
    std::regex re("^" + strStamp + "Start update process: " + std::regex_replace(strExe, std::regex("[.+]"), "\\$&") +
                  " -tftp 127\\.0\\.1 all -w \n" + strStamp + "TransType:0, [^\n]*\n" + strStamp +
                  "ip address  error\\(i\\)\n" + strStamp + "invalid remote address: 127\\.0\\.1\n$");
    // The shell closes different sets of descriptors 0, 1 and 2. A newly opened file gets the
    // lowest free number, so with 1 closed the log could become standard output and collect the
    // console lines.
    for (const char *pszClose : {">&-", "<&- >&-", ">&- 2>&-", "<&- >&- 2>&-", "<&- 2>&-"}) {
        // A new device for each variant, because the pattern describes the log of a single run.
        ts::EmuDevice dev;
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        // The path becomes $0 and the remaining words "$@", so the shell passes them on unchanged.
        // exec replaces the shell, which makes the status that of the tool itself.
        ts::RunResult r = dev.run({"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + pszClose, strExe, "-tftp",
                                   "127.0.1", "all", "-w"});
        EXPECT_EQ(r.status, 255) << pszClose;
        std::string strLog = dev.readFile("/var/log/update.log");
        EXPECT_TRUE(std::regex_match(strLog, re)) << pszClose << "\n" << strLog;
        if (std::string(pszClose).find(">&-") == std::string::npos) {
            EXPECT_NE(r.out.find("invalid remote address: 127.0.1\n"), std::string::npos) << pszClose;
        }
    }
}

TEST(UpdateFrame, AnyChainOfUpdateWordsEndsWithAStatus)
{
    ts::EmuDevice dev(VersionedDevice());
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    // The answer to a plain -v serves as the reference, and the next check makes sure that it is a
    // real version block and not an empty or failed answer.
    const std::string strBlock = dev.update({"-v"}).out;
    ASSERT_NE(strBlock.find("Current version: B3216P05\n"), std::string::npos) << strBlock;

    // Handling each leading word by a nested call could exhaust the stack at this depth. The words
    // and their pointers take about 750 KB (7 and 8 bytes each on a 64-bit system), which fits the
    // usual Linux limit for arguments.
    std::vector<std::string> vWords(50000, "update");
    vWords.push_back("-v");
    ts::RunResult r = dev.update(vWords);
    // A crash would show as a signal and not as a status, so both are checked. The error text is
    // cut to keep a failure message readable.
    EXPECT_EQ(r.signal, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, strBlock);

    // A chain that ends in the words alone still shows the usage text.
    vWords.pop_back();
    r = dev.update(vWords);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_FALSE(dev.exists("/var/log/update.log"));
}

TEST(UpdateFrame, OperatorValuesCannotForgeLogLines)
{
    ts::EmuOptions st;
    st.initIgnoresSignals = true;
    ts::EmuDevice dev(st);
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    // Has the exact shape of a stamped log line. Placed after a line break in the user name, it
    // would stand as an entry of its own if the break were written raw.
    const std::string strForged = "2026-01-01 00:00:00[update.cpp 1]Update success. System reboot now...";
    (void)dev.update({"-ftp", "127.0.0.1", "all", "-u", "x\n" + strForged});

    std::string strLog = dev.readFile("/var/log/update.log");
    std::istringstream in(strLog);
    std::string strLine;
    int iStart = 0;
    int iParam = 0;
    while (std::getline(in, strLine)) {
        // rfind with position 0 tests the start of the line alone. The text may well occur inside
        // a line, as the next check requires.
        EXPECT_NE(strLine.rfind(strForged, 0), 0u) << strLog;
        if (strLine.find("]Start update process: ") != std::string::npos) {
            iStart++;
            // The start line keeps the whole value, with the break shown as a backslash and an n.
            EXPECT_NE(strLine.find(" -u x\\n" + strForged + " "), std::string::npos) << strLine;
        }
        if (strLine.find("]TransType:1, ") != std::string::npos) {
            iParam++;
            // The user field keeps what fits its buffer; the break is shown, not made.
            EXPECT_NE(strLine.find(", user:x\\n2026-01-01 00:00:00["), std::string::npos) << strLine;
            // The last 17 characters are 11 for ", password:" and 6 for the mask, so nothing
            // follows the password field.
            EXPECT_EQ(strLine.substr(strLine.size() - 17), ", password:******") << strLine;
        }
    }
    // Exactly one line of each kind also proves that the checks inside the loop ran, since an
    // empty log would skip them.
    EXPECT_EQ(iStart, 1) << strLog;
    EXPECT_EQ(iParam, 1) << strLog;
}

} // namespace

// Console lines show the control characters of a word escaped, as the log does.
TEST(UpdateFrame, WordsShownOnTheConsoleAreEscaped)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::TempDir work("pkg");
    // The same word is given to a relaunched tool, marked by -loop, and to a first-stage run, as
    // each may print it. The directory is empty, so there is no package to work from.
    for (const std::vector<std::string> &vArgs :
         {std::vector<std::string>{"-local", work.path() + "/", "all", "A\nforged\x1b[2J", "-loop"},
          std::vector<std::string>{"-local", work.path() + "/", "all", "A\nforged\x1b[2J"}}) {
        ts::RunResult r = dev.update(vArgs);
        EXPECT_EQ(r.status, 255) << vArgs.size();
        // On a terminal the raw sequence ESC [2J clears the screen, so the escape byte must not
        // reach the output in either case.
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\nforged"), std::string::npos) << r.out;
        // The word has to appear in escaped form; merely leaving it out would satisfy the two
        // checks before.
        EXPECT_NE(r.out.find("A\\nforged\\x1b[2J"), std::string::npos) << r.out;
    }
}

// Words this tool does not know go to the package's own tool once; when that
// tool does not know them either, it says so instead of handing them on again.
TEST(UpdateFrame, UnknownWordsAreHandedOnOnceOnly)
{
    ts::EmuDevice dev;
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::TempDir work("pkg");
    ASSERT_TRUE(ts::WriteFile(work / "kernel", ts::RandomBytes(70000, 3)));
    // The package carries the very executable under test as its update tool, so the tool it is
    // handed to is certain not to know NEWWORD either.
    ts::RunResult rPkg = ts::Run({ts::BinPath("fwpkg"), "create", "-o", work / "Program.bin", "--inner",
                                  "KRDXV300R003B09", "--pub", "B3216P09", "--compat", "NVR-GA08", "--kernel",
                                  work / "kernel", "--update-tool", ts::BinPath("update")});
    ASSERT_EQ(rPkg.status, 0) << rPkg.err;

    // As the package's tool is started: a relaunch (-loop) with the word.
    ts::RunResult r = dev.update({"-local", work.path() + "/", "all", "NEWWORD", "-loop"});
    // With -loop the tool takes itself for the relaunched one, so it has to name the word and
    // stop.
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Unknown words, not handed on again: NEWWORD"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kUsage), std::string::npos) << r.out;
    EXPECT_FALSE(ts::Exists(dev.path("/tmp/busybox")));

    // From the first stage: one relaunch, which refuses; the run fails.
    r = dev.update({"-local", work.path() + "/", "all", "NEWWORD"});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    size_t uFirst = r.out.find("Unknown words, not handed on again: NEWWORD");
    EXPECT_NE(uFirst, std::string::npos) << r.out;
    // The search goes on just past the first message; a second one would mean that the word had
    // been passed along again.
    EXPECT_EQ(r.out.find("Unknown words, not handed on again", uFirst + 1), std::string::npos) << r.out;
    int nLaunches = 0;
    std::istringstream in(r.out);
    for (std::string strLine; std::getline(in, strLine);) {
        // Counts lines that begin with the launch text, leaving out those that report a failed
        // launch, so the one expected relaunch is not counted twice.
        if (strLine.rfind("Launch update cmd (", 0) == 0 && strLine.find(") failed") == std::string::npos) {
            nLaunches++;
        }
    }
    EXPECT_EQ(nLaunches, 1) << r.out;
}

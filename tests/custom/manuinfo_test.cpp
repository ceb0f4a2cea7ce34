// Manufacturing information is adapted to the unit from /proc/nvram and loaded
// with loadtools; configuration information is loaded as it is.
#include "custom/manuinfo.h"
#include "tests/custom/custom_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using ct::CustomTest;

// The keys stand in another order here than in the sources below, so a line can be matched by its
// key but not by its position.
constexpr const char *g_pszNvram = "DEVICE_SERIAL_NUMBER:DEV-SN-7\n"
                                   "MAC_ADDRESS:02:11:22:33:44:55\n"
                                   "BOARD_SERIAL_NUMBER:BRD-9\n"
                                   "ACTIVE_CODE:AAAA-BBBB\n";

class ManuInfo : public CustomTest {
protected:
    // Adapts src on a device with this /proc/nvram; the copy, or "<failed>".
    std::string adapt(const std::string &src, const std::string &nvram = g_pszNvram)
    {
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function
        // returning a string cannot do.
        EXPECT_TRUE(dev().writeFile("/proc/nvram", nvram));
        // The result is ignored because the directory already exists from the second case on, or
        // when a test made it beforehand.
        mkdir(dev().path("/tmp/oem").c_str(), 0755);
        EXPECT_TRUE(dev().writeFile("/tmp/oem/src.txt", src));
        std::string dst = dev().path("/tmp/oem/manuinfoTmp.txt");
        // Failure gets a text of its own, so that it cannot be confused with an empty copy.
        if (UPDATE_AdaptManuInfo(dev().path("/tmp/oem/src.txt").c_str(), dst.c_str()) != 0) {
            return "<failed>";
        }
        return dev().readFile("/tmp/oem/manuinfoTmp.txt");
    }
};

TEST_F(ManuInfo, UnitLinesComeFromTheDevice)
{
    const std::string long600(589, 'v');  // "OTHER_KEY:" + 589 + "\n" is 600 characters
    // Lines are handled in units of at most 511 characters. "OTHER_KEY:" and 501 letters fill one
    // unit exactly, so MAC_ADDRESS opens the next one and must still not count as a key. On the
    // device's side "MAC_ADDRESS:" is 12 characters, and with 498 letters and the line break makes
    // 511, which is where the long device line is cut.
    const struct {
        const char *pszWhat;
        std::string strSrc;
        std::string strNvram;
        std::string strWant;
    } astCases[] = {
        {"MAC differs, every other key kept", "MODEL:X1\nMAC_ADDRESS:00:00:00:00:00:00\nVENDOR:acme\n", g_pszNvram,
         "MODEL:X1\nMAC_ADDRESS:02:11:22:33:44:55\nVENDOR:acme\n"},
        {"all four keys", "ACTIVE_CODE:old\nBOARD_SERIAL_NUMBER:old\nDEVICE_SERIAL_NUMBER:old\nMAC_ADDRESS:old\n",
         g_pszNvram,
         "ACTIVE_CODE:AAAA-BBBB\nBOARD_SERIAL_NUMBER:BRD-9\nDEVICE_SERIAL_NUMBER:DEV-SN-7\nMAC_ADDRESS:02:11:22:33:44:55\n"},
        {"none of the keys: copied unchanged", "A:1\n\n:::\nB:2:3\n", g_pszNvram, "A:1\n\n:::\nB:2:3\n"},
        {"last line without a break stays without", "A:1\nB:2", g_pszNvram, "A:1\nB:2"},
        {"a replaced last line keeps the device's break", "A:1\nMAC_ADDRESS:old", g_pszNvram,
         "A:1\nMAC_ADDRESS:02:11:22:33:44:55\n"},
        {"device without ACTIVE_CODE keeps the archive's", "ACTIVE_CODE:mine\nMAC_ADDRESS:old\n",
         "MAC_ADDRESS:02:11:22:33:44:55\n", "ACTIVE_CODE:mine\nMAC_ADDRESS:02:11:22:33:44:55\n"},
        {"empty /proc/nvram keeps everything", "MAC_ADDRESS:old\n", "", "MAC_ADDRESS:old\n"},
        {"leading colons are skipped before the key", "::MAC_ADDRESS:old\n", g_pszNvram,
         "MAC_ADDRESS:02:11:22:33:44:55\n"},
        {"a key that begins with a unit key counts", "MAC_ADDRESS_2:old\n", g_pszNvram,
         "MAC_ADDRESS:02:11:22:33:44:55\n"},
        {"a unit key later in the line does not", "X:MAC_ADDRESS:old\n", g_pszNvram, "X:MAC_ADDRESS:old\n"},
        {"bytes kept as they are", std::string("A:\x01\x00\xff\r\n", 7), g_pszNvram, std::string("A:\x01\x00\xff\r\n", 7)},
        // Units of 511 characters: the rest of a long line is not a line of its own.
        {"long line with a key past 511 characters", "OTHER_KEY:" + std::string(501, 'v') + "MAC_ADDRESS:x\n",
         g_pszNvram, "OTHER_KEY:" + std::string(501, 'v') + "MAC_ADDRESS:x\n"},
        {"long line kept whole", "OTHER_KEY:" + long600 + "\nB:2\n", g_pszNvram, "OTHER_KEY:" + long600 + "\nB:2\n"},
        {"a long unit line is replaced whole", "MAC_ADDRESS:" + long600 + "\nB:2\n", g_pszNvram,
         "MAC_ADDRESS:02:11:22:33:44:55\nB:2\n"},
        {"a device line past one unit is cut and keeps its break", "MAC_ADDRESS:old\nB:2\n",
         "MAC_ADDRESS:" + std::string(600, 'm') + "\n", "MAC_ADDRESS:" + std::string(498, 'm') + "\nB:2\n"},
    };
    for (const auto &c : astCases) {
        // adapt rewrites the device's values and the source each time and targets the same copy,
        // so the cases also show that a shorter result leaves nothing of a longer one behind.
        EXPECT_EQ(adapt(c.strSrc, c.strNvram), c.strWant) << c.pszWhat;
    }
}

TEST_F(ManuInfo, CopyIsAFreshFileNotWritableByOthers)
{
    mkdir(dev().path("/tmp/oem").c_str(), 0755);
    // Something planted at the copy's name is replaced, never written through.
    ASSERT_TRUE(dev().writeFile("/tmp/victim", "keep"));
    // The directory is made first because the link has to be inside it before adapt runs.
    ASSERT_EQ(symlink(dev().path("/tmp/victim").c_str(), dev().path("/tmp/oem/manuinfoTmp.txt").c_str()), 0);
    EXPECT_EQ(adapt("A:1\n"), "A:1\n");
    EXPECT_EQ(dev().readFile("/tmp/victim"), "keep");
    struct stat st;
    // lstat looks at the name itself. stat would follow a surviving link and report the victim as
    // a regular file.
    ASSERT_EQ(lstat(dev().path("/tmp/oem/manuinfoTmp.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask takes in the set-ID and sticky bits as well, so none of these may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ManuInfo, UnreadableSourceOrTarget)
{
    mkdir(dev().path("/tmp/oem").c_str(), 0755);
    std::string dst = dev().path("/tmp/oem/manuinfoTmp.txt");
    EXPECT_EQ(UPDATE_AdaptManuInfo(dev().path("/tmp/oem/none.txt").c_str(), dst.c_str()), -1);
    EXPECT_NE(console().find("Read MaunInfoFile: " + dev().path("/tmp/oem/none.txt") + " failed"), std::string::npos);
    // A source that is a link is not read.
    ASSERT_EQ(symlink("/etc/passwd", dev().path("/tmp/oem/link.txt").c_str()), 0);
    // The link's target is an ordinary readable file, so the failure comes from the link and not
    // from a missing target.
    EXPECT_EQ(UPDATE_AdaptManuInfo(dev().path("/tmp/oem/link.txt").c_str(), dst.c_str()), -1);
    ASSERT_TRUE(dev().writeFile("/tmp/oem/src.txt", "A:1\n"));
    // The source is now valid and the folder nodir is never made, which leaves the target as the
    // cause of this failure.
    std::string badDst = dev().path("/tmp/oem/nodir/manuinfoTmp.txt");
    EXPECT_EQ(UPDATE_AdaptManuInfo(dev().path("/tmp/oem/src.txt").c_str(), badDst.c_str()), -1);
    EXPECT_NE(console().find("Write MaunInfoFile: " + badDst + " failed"), std::string::npos);
}

TEST_F(ManuInfo, LoadRunsLoadtoolsOnTheAdaptedCopy)
{
    ASSERT_TRUE(dev().writeFile("/proc/nvram", g_pszNvram));
    mkdir(dev().path("/tmp/oem").c_str(), 0755);
    ASSERT_TRUE(dev().writeFile("/tmp/oem/manuinfo.txt", "MAC_ADDRESS:old\nX:1\n"));
    std::string src = dev().path("/tmp/oem/manuinfo.txt");
    EXPECT_EQ(UPDATE_LoadManuInfo(src.c_str()), 0);
    // loadtools is given the adapted copy's path, not the source's. The content is then checked
    // through the copy the double kept: the MAC line is the device's and X:1 is untouched.
    EXPECT_EQ(calls(), "loadtools " + dev().path("/tmp/oem/manuinfoTmp.txt") + " ManuInfo\n");
    EXPECT_EQ(kept("manuinfoTmp.txt"), "MAC_ADDRESS:02:11:22:33:44:55\nX:1\n");
    EXPECT_NE(log().find("UPDATE_LoadManuInfo file : " + src + "."), std::string::npos);
    // The leading bracket ties the match to the start of a log message, so the command must be
    // logged as an entry of its own.
    EXPECT_NE(log().find("]loadtools " + dev().path("/tmp/oem/manuinfoTmp.txt") + " ManuInfo\n"), std::string::npos);

    // loadtools' status is the result.
    toolExit("loadtools", "3\n");
    EXPECT_EQ(UPDATE_LoadManuInfo(src.c_str()), 3);
}

TEST_F(ManuInfo, AbsentFilesAreNoFailure)
{
    std::string manu = dev().path("/tmp/oem/manuinfo.txt");
    std::string cfg = dev().path("/tmp/oem/cfginfo.txt");
    // /tmp/oem does not exist at all here, so a missing folder counts as an absent part too and
    // gives 0 without a call.
    EXPECT_EQ(UPDATE_LoadManuInfo(manu.c_str()), 0);
    EXPECT_EQ(UPDATE_LoadCfgInfo(cfg.c_str()), 0);
    EXPECT_EQ(calls(), "");
    // Only the manufacturing loader's first line; nothing from the other.
    std::string strLog = log();
    EXPECT_NE(strLog.find("UPDATE_LoadManuInfo file : " + manu + ".\n"), std::string::npos);
    // One line break in total means that the configuration loader logged nothing for its absent
    // file.
    EXPECT_EQ(std::count(strLog.begin(), strLog.end(), '\n'), 1) << strLog;
    EXPECT_EQ(console(), "");
}

TEST_F(ManuInfo, CfgInfoLoadedUnchanged)
{
    mkdir(dev().path("/tmp/oem").c_str(), 0755);
    // The MAC_ADDRESS line is one the manufacturing loader would look up on the device. Here it
    // must arrive as written, CR LF included, and from its own path with no adapted copy between.
    ASSERT_TRUE(dev().writeFile("/tmp/oem/cfginfo.txt", "@@\r\nMAC_ADDRESS:not adapted\r\n$$\r\n"));
    std::string cfg = dev().path("/tmp/oem/cfginfo.txt");
    EXPECT_EQ(UPDATE_LoadCfgInfo(cfg.c_str()), 0);
    EXPECT_EQ(calls(), "loadtools " + cfg + " CfgInfo\n");
    EXPECT_EQ(kept("cfginfo.txt"), "@@\r\nMAC_ADDRESS:not adapted\r\n$$\r\n");
    toolExit("loadtools", "7 CfgInfo\n");
    // As with the manufacturing loader, the tool's status is handed back as the result.
    EXPECT_EQ(UPDATE_LoadCfgInfo(cfg.c_str()), 7);

    // A part that is a link is not loaded.
    unlink(cfg.c_str());
    ASSERT_EQ(symlink("/etc/passwd", cfg.c_str()), 0);
    // Forgets the two loads above, so that the empty record below covers just the refused ones.
    unlink(dev().path("/.emu/calls").c_str());
    // A link gives -1 where an absent file gives 0, so callers can tell a refused part from one
    // that was not supplied. Both loaders keep to this.
    EXPECT_EQ(UPDATE_LoadCfgInfo(cfg.c_str()), -1);
    EXPECT_EQ(UPDATE_LoadManuInfo(cfg.c_str()), -1);
    EXPECT_EQ(calls(), "");
}

} // namespace

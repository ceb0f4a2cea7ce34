// The fetch front end's names, commands and version read, on an emulated device.
#include "fetch/fetch.h"
#include "flash/layout.h"
#include "tests/support/test_support.h"
#include "tests/support/update_test_util.h"
#include "runtime/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Calls the fetch front end's functions directly and compares what they compose, print and leave
// on disk with literal expectations. The early tests check one step each: package names, the tftp
// and ftpget argument lists, the package directory, the version read and the unpacking of the
// update tool. The last ones run RelocateUpdate, which finds that tool inside a package, unpacks
// it and starts it. The tests share one emulated device, so files and the active flash layout
// outlive a test: each clears what it checks, and the layout is put back to profile 0.
std::string Pkg() { return ut::Device().path("/tmp/Program.bin"); }

// With the path flag clear, the remote name is the bare file name, except for the cloud, where
// both names are the device's own path. With it set, the path goes in front, and one slash joins
// them: "fw/v2" gives "fw/v2/Program.bin". Local and web packages are used where they lie, so both
// names are equal.
TEST(FrontEnd, PackageNamesByTransferAndPath)
{
    struct {
        uint16_t usTrans;
        uint16_t usPathFlag;
        const char *pszPath;
        std::string strRemote;
        std::string strLocal;
    } astCases[] = {
        {UPDATE_TRANS_TFTP, 0, "", "Program.bin", Pkg()},
        {UPDATE_TRANS_FTP, 0, "", "Program.bin", Pkg()},
        {UPDATE_TRANS_TFTP_ALT, 0, "", "Program.bin", Pkg()},
        {UPDATE_TRANS_CLOUD, 0, "", Pkg(), Pkg()},
        {UPDATE_TRANS_TFTP, 1, "fw/v2", "fw/v2/Program.bin", Pkg()},
        {UPDATE_TRANS_FTP, 1, "/pub", "/pub/Program.bin", Pkg()},
        {UPDATE_TRANS_LOCAL, 1, "/mnt/usb", "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
        {UPDATE_TRANS_WEB, 1, "/tmp/web", "/tmp/web/Program.bin", "/tmp/web/Program.bin"},
    };
    for (const auto &c : astCases) {
        UPDATE_PARAM_S st = {};
        st.usTransType = c.usTrans;
        st.usPathFlag = c.usPathFlag;
        strcpy(st.szPath, c.pszPath);
        char szRemote[UPDATE_PKG_PATH_LEN] = {};
        char szLocal[UPDATE_PKG_PATH_LEN] = {};
        UPDATE_ComposePkgPath(&st, szRemote, szLocal);
        EXPECT_EQ(szRemote, c.strRemote) << c.usTrans << " " << c.pszPath;
        EXPECT_EQ(szLocal, c.strLocal) << c.usTrans << " " << c.pszPath;
    }

    // A path that fills its field: the names are cut, never overrun.
    UPDATE_PARAM_S st = {};
    st.usTransType = UPDATE_TRANS_LOCAL;
    st.usPathFlag = 1;
    memset(st.szPath, 'd', sizeof(st.szPath)); // not even terminated
    char szRemote[UPDATE_PKG_PATH_LEN];
    char szLocal[UPDATE_PKG_PATH_LEN];
    // The two buffers are left uninitialised here, unlike in the loop, so the terminator that
    // strlen finds below has to come from the call itself.
    UPDATE_ComposePkgPath(&st, szRemote, szLocal);
    EXPECT_EQ(strlen(szRemote), 511u);
    EXPECT_EQ(std::string(szLocal), std::string(szRemote));
}

TEST(FrontEnd, FetchCommandsKeepEachValueAWordAndMaskThePassword)
{
    UPDATE_LOAD_CMD_S st;
    const std::string strLog = ut::Device().path("/var/log/update.log");
    ASSERT_EQ(UPDATE_MakeLoadCmd(UPDATE_TRANS_TFTP, "127.0.0.9", "", "", "fw x/Program.bin", "", &st), 0);
    // The remote name holds a space yet stays one element of vArgv. In szCmd the same words are
    // merely joined by spaces, with the log redirection added, so that text cannot be split back
    // into the arguments.
    EXPECT_EQ(st.vArgv, (std::vector<std::string>{"tftp", "-g", "-r", "fw x/Program.bin", "-l", Pkg(), "-b", "8192",
                                                  "127.0.0.9"}));
    EXPECT_EQ(std::string(st.szCmd),
              "tftp -g -r fw x/Program.bin -l " + Pkg() + " -b 8192 127.0.0.9 2>> " + strLog);

    ASSERT_EQ(UPDATE_MakeLoadCmd(UPDATE_TRANS_FTP, "127.0.0.9", "admin", "p w;$(x)", "Program.bin", "", &st), 0);
    // The argument list needs the real password, shell characters included, while the text form
    // shows six asterisks. The password here has eight characters, so the mask does not give its
    // length away.
    EXPECT_EQ(st.vArgv, (std::vector<std::string>{"ftpget", "-u", "admin", "-p", "p w;$(x)", "127.0.0.9", Pkg(),
                                                  "Program.bin"}));
    EXPECT_EQ(std::string(st.szCmd),
              "ftpget -u admin -p ****** 127.0.0.9 " + Pkg() + " Program.bin 2>> " + strLog);

    // Nothing to prepare for a package already on the device.
    for (uint16_t us : {UPDATE_TRANS_WEB, UPDATE_TRANS_LOCAL}) {
        EXPECT_EQ(UPDATE_MakeLoadCmd(us, "", "", "", "/x/Program.bin", "", &st), 0);
        // st still holds the ftpget words from the call above, so an empty list on the first pass
        // shows that the call clears old contents.
        EXPECT_TRUE(st.vArgv.empty());
    }
    // A command that does not fit its 512 bytes is not made (nor run cut).
    const std::string strLong(500, 'r');
    // "tftp -g -r " takes 11 characters and the name 500, which makes 511 before the local path,
    // block size and host are added.
    EXPECT_EQ(UPDATE_MakeLoadCmd(UPDATE_TRANS_TFTP, "127.0.0.9", "", "", strLong.c_str(), "", &st), -1);
    EXPECT_EQ(UPDATE_MakeLoadCmd(UPDATE_TRANS_FTP, "127.0.0.9", "admin", "pw", strLong.c_str(), "", &st), -1);
    EXPECT_EQ(UPDATE_MakeLoadCmd(9, "", "", "", "", "", &st), -1);
}

// The directory is whatever precedes the first "Program.bin", trailing slash kept, or "." if
// nothing does. "/tmp/" needs 5 characters and a terminator: size 6 holds it, while size 5 leaves
// room for 4 and is refused with a message. Sizes 1 and 0 are refused silently.
TEST(FrontEnd, PackageDirectory)
{
    struct {
        const char *pszPath;
        size_t uSize;
        int iRet;
        const char *pszDir;
        const char *pszMsg;
    } astCases[] = {
        {"Program.bin", 512, 0, ".", ""},
        {"/tmp/Program.bin", 512, 0, "/tmp/", ""},
        {"/mnt/a b/Program.bin.old/Program.bin", 512, 0, "/mnt/a b/", ""}, // the first occurrence
        {"/tmp/Program.bin", 6, 0, "/tmp/", ""},
        {"/tmp/Program.bin", 5, -1, "", "update invalid bin file /tmp/Program.bin (unexpected size 5, max 4).\n"},
        {"/tmp/update.bin", 512, -1, "", "update invalid bin file /tmp/update.bin (no Program.bin).\n"},
        {"/tmp/Program.bin", 1, -1, "", ""},
        {"/tmp/Program.bin", 0, -1, "", ""},
    };
    for (const auto &c : astCases) {
        char szDir[512] = {};
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_GetPkgDir(c.pszPath, szDir, c.uSize), c.iRet) << c.pszPath << " " << c.uSize;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.pszMsg);
        // After a refusal the buffer's contents are not part of what is checked.
        if (c.iRet == 0) {
            EXPECT_EQ(std::string(szDir), c.pszDir);
        }
    }
}

TEST(FrontEnd, VersionReadOfAPackageInPlace)
{
    ts::TempDir dir;
    std::string strData(256, 'H');
    // The 256-byte head and these 1792 bytes are the 2048 the version read returns. The text
    // appended next must not show up in either buffer.
    strData += std::string(1792, 'C');
    strData += "rest of the package";
    memcpy(&strData[0], "PKGHEAD", 7);
    strData[7] = '\0';
    ASSERT_TRUE(ts::WriteFile(dir / "Program.bin", strData));
    char szHead[UPDATE_PKG_HEAD_LEN] = {};
    char szCompat[UPDATE_PKG_COMPAT_LEN] = {};
    ASSERT_EQ(UPDATE_GetPkgVersion(UPDATE_TRANS_LOCAL, "", "", "", (dir / "Program.bin").c_str(), "", szHead, szCompat),
              0);
    EXPECT_EQ(std::string(szHead), "PKGHEAD");
    // The compatibility block fills its buffer to the last byte with no terminator, so the string
    // is built from the size and not as a C string.
    EXPECT_EQ(std::string(szCompat, sizeof(szCompat)), std::string(1792, 'C'));

    // A short package is no error: the rest stays zero.
    ASSERT_TRUE(ts::WriteFile(dir / "Program.bin", "tiny"));
    // Fresh zeroed buffers: the first pair still holds the long package's bytes, which would hide
    // whether the rest stayed zero.
    char szHead2[UPDATE_PKG_HEAD_LEN] = {};
    char szCompat2[UPDATE_PKG_COMPAT_LEN] = {};
    ASSERT_EQ(UPDATE_GetPkgVersion(UPDATE_TRANS_LOCAL, "", "", "", (dir / "Program.bin").c_str(), "", szHead2, szCompat2),
              0);
    EXPECT_EQ(std::string(szHead2), "tiny");
    EXPECT_EQ(szCompat2[0], '\0');

    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetPkgVersion(UPDATE_TRANS_LOCAL, "", "", "", (dir / "none/Program.bin").c_str(), "", szHead,
                                   szCompat),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Get version failed (error No such file or directory)\n");
}

TEST(FrontEnd, UnpackingTheUpdateTool)
{
    ts::TempDir dir;
    ASSERT_TRUE(ts::WriteFile(dir / "Program.bin", std::string(4096, '\0') + "#!/bin/sh\nexit 0\n"));
    UPDATE_PKG_FILE_S st = {};
    strcpy(st.FileName, "busybox");
    st.FileOffset = 4096;
    // "#!/bin/sh\n" is 10 bytes and "exit 0\n" is 7. The script starts right after the 4096 zero
    // bytes.
    st.FileLength = 17;
    // A tool left by an earlier run would otherwise satisfy the read below.
    unlink(ut::Device().path("/tmp/busybox").c_str());
    EXPECT_EQ(UPDATE_UnpackUpdateTool(&st, (dir / "Program.bin").c_str()), 0);
    EXPECT_EQ(ut::Device().readFile("/tmp/busybox"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(UPDATE_UnpackUpdateTool(&st, (dir / "none.bin").c_str()), -1);
}

TEST(FrontEnd, RelocationRefusesAnUnknownTransferWithTheUsage)
{
    UPDATE_PARAM_S st = {};
    st.usTransType = 6;
    st.usUpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATE;
    testing::internal::CaptureStdout();
    EXPECT_EQ(RelocateUpdate(&st, "NEWWORD "), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(UPDATE_TOOL_VERSION), std::string::npos);
}

// A package of iCount descriptors; descriptor i of mpImages carries that
// content, the others are absent.
std::string PackageWith(uint32_t iCount, const std::map<int, std::string> &mpImages)
{
    std::string strPkg(UPDATE_PKG_DATA_OFFSET, '\0');
    auto fnPut = [&](size_t uOff, uint32_t ulValue) {
        for (int i = 0; i < 4; i++) {
            // Numbers are stored lowest byte first whatever the host's order: 14 becomes 0E 00 00
            // 00.
            strPkg[uOff + static_cast<size_t>(i)] = static_cast<char>(ulValue >> (8 * i));
        }
    };
    fnPut(UPDATE_PKG_COUNT_OFFSET, iCount);
    for (const auto &[iIndex, strData] : mpImages) {
        const size_t uDesc = UPDATE_PKG_TABLE_OFFSET + static_cast<size_t>(iIndex) * UPDATE_PKG_FILE_LEN;
        // The descriptor is called "img", yet the relocation test finds the tool at /tmp/busybox,
        // so the unpacked name does not follow this field.
        strPkg.replace(uDesc, 3, "img");
        fnPut(uDesc + 128, static_cast<uint32_t>(strData.size()));
        // The offset counts from the start of the package and is the size before the image is
        // appended, so this has to precede the append. The first image lands at
        // UPDATE_PKG_DATA_OFFSET and the next directly behind it.
        fnPut(uDesc + 132, static_cast<uint32_t>(strPkg.size()));
        strPkg += strData;
    }
    return strPkg;
}

// The relocation takes the update tool at the web-resources descriptor + 3 of
// the bound profile; a board without web resources has none, so no package
// image (here a script where the kernel of such a board lies) is ever run.
TEST(FrontEnd, RelocationFindsTheUpdateToolByTheBoundProfile)
{
    ts::EmuDevice &dev = ut::Device();
    const std::string strWords = dev.path("/tmp/words");
    const std::string strRan = dev.path("/tmp/ran");
    // The script records the arguments it was started with. Its exit code 7 differs from the 0 and
    // -1 seen elsewhere, so getting it back from RelocateUpdate proves the tool ran and its status
    // was passed on.
    const std::string strTool = "#!/bin/sh\necho \"$@\" > " + strWords + "\nexit 7\n";
    const std::string strOther = "#!/bin/sh\ntouch " + strRan + "\nexit 0\n";
    // The tool sits at index 8, the web-resources descriptor 5 plus 3. A count of 8 covers only
    // indexes 0 to 7, so the last case has to be refused.
    const struct {
        int32_t iProfile;
        uint32_t iCount;
        std::map<int, std::string> mpImages;
        bool bRelaunched;
    } astCases[] = {
        {0, 14, {{3, strOther}, {8, strTool}}, true},
        {3, 14, {{3, strOther}, {8, strTool}}, true},
        {7, 14, {{3, strOther}, {8, strTool}}, true},
        // No web resources: descriptor 3 is the board's kernel, not a tool.
        {1, 14, {{3, strOther}, {8, strTool}}, false},
        // The tool's index lies beyond the descriptors the package states.
        {0, 8, {{3, strOther}}, false},
    };
    ts::TempDir dir;
    for (const auto &c : astCases) {
        SCOPED_TRACE("profile " + std::to_string(c.iProfile) + ", " + std::to_string(c.iCount) + " descriptors");
        // The layout must be bound before RelocateUpdate runs, because the tool's index is taken
        // from the active profile.
        ASSERT_EQ(FLASH_ActivateLayout(c.iProfile, c.iProfile), 0);
        ASSERT_TRUE(ts::WriteFile(dir / "Program.bin", PackageWith(c.iCount, c.mpImages)));
        // Leftovers of the previous case would decide the checks below: a relaunch leaves busybox
        // and words behind, and the refusals must find neither.
        for (const char *psz : {"/tmp/busybox", "/tmp/words", "/tmp/ran", "/tmp/update_rate.log"}) {
            (void)unlink(dev.path(psz).c_str());
        }
        UPDATE_PARAM_S st = {};
        st.usTransType = UPDATE_TRANS_LOCAL;
        st.usPathFlag = 1;
        st.usUpdateType = UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATE;
        snprintf(st.szPath, sizeof(st.szPath), "%s", dir.path().c_str());

        testing::internal::CaptureStdout();
        const int iRet = RelocateUpdate(&st, "NEWWORD ");
        const std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(dev.exists("/tmp/ran"));
        if (c.bRelaunched) {
            EXPECT_EQ(iRet, 7) << strOut;
            EXPECT_EQ(dev.readFile("/tmp/busybox"), strTool);
            // "$@" leaves out the script's own name, so "update" is the first real argument. The
            // directory was given without a trailing slash and is handed on with one.
            EXPECT_EQ(dev.readFile("/tmp/words"), "update -local " + dir.path() + "/ all -w NEWWORD -loop\n");
            EXPECT_EQ(strOut.find("RelocateUpdate failed."), std::string::npos) << strOut;
        } else {
            EXPECT_EQ(iRet, -1);
            EXPECT_NE(strOut.find("RelocateUpdate failed.\n"), std::string::npos) << strOut;
            // 101 is the failure marker in the progress file. The file was removed before the run,
            // so this refusal wrote it.
            EXPECT_EQ(dev.readFile("/tmp/update_rate.log"), "101");
            EXPECT_FALSE(dev.exists("/tmp/busybox"));
            EXPECT_FALSE(dev.exists("/tmp/words"));
        }
    }
    ASSERT_EQ(FLASH_ActivateLayout(0, 0), 0);
}

} // namespace

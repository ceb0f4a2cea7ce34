// The work-name helpers against whatever may be planted at a name: each
// leaves a file of its own (or nothing) there and never follows, opens or
// waits on what it found.
#include "platform/io.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

enum class Op { Free, Create, OpenOwn, Place };

// Plants one kind at strPath; "" on success. strOut: a folder outside.
std::string Plant(const std::string &strKind, const std::string &strPath, const std::string &strOut)
{
    if (strKind == "file") {
        return ts::WriteFile(strPath, "old") ? "" : "write";
    }
    if (strKind == "link") {
        // The link resolves to a real file outside, so a helper that wrote through it would change
        // "precious".
        return symlink((strOut + "/victim").c_str(), strPath.c_str()) == 0 ? "" : "symlink";
    }
    if (strKind == "dangling link") {
        // Opening this with O_CREAT and following it would create "absent" outside, which the last
        // check of the loop looks for.
        return symlink((strOut + "/absent").c_str(), strPath.c_str()) == 0 ? "" : "symlink";
    }
    if (strKind == "hard link") {
        // The name shares its inode with the victim, so truncating or writing in place would
        // damage both. link() needs both temporary folders on one file system.
        return link((strOut + "/victim").c_str(), strPath.c_str()) == 0 ? "" : "link";
    }
    if (strKind == "FIFO") {
        // A blocking open for writing would hang here, as nothing reads the FIFO.
        return mkfifo(strPath.c_str(), 0644) == 0 ? "" : "mkfifo";
    }
    if (strKind == "device node") {
        // Creating a device node normally needs privilege; without it "mknod" comes back and the
        // caller's ASSERT ends the test.
        return mknod(strPath.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0 ? "" : "mknod";
    }
    // A folder with a link out of it, and one nested deeper than is removed.
    std::string str = strPath;
    if (mkdir(str.c_str(), 0755) != 0 || symlink((strOut + "/dir").c_str(), (str + "/out").c_str()) != 0) {
        return "folder";
    }
    // Each round goes one level down: two rounds give name/d/f and name/d/d/f. The file in each
    // level keeps a plain rmdir from succeeding.
    for (int i = 0; i < (strKind == "deep folder" ? 40 : 2); i++) {
        str += "/d";
        if (mkdir(str.c_str(), 0755) != 0 || !ts::WriteFile(str + "/f", "x")) {
            return "deep";
        }
    }
    return "";
}

TEST(WorkFiles, NothingPlantedIsFollowedOrOpened)
{
    ts::TempDir out("nvrout");
    ASSERT_TRUE(ts::WriteFile(out / "victim", "precious"));
    ASSERT_EQ(mkdir((out / "dir").c_str(), 0755), 0);
    ASSERT_TRUE(ts::WriteFile(out / "dir/keep", "keep"));
    // The order is fixed: apszOps names these by index, and the checks below treat 0 as the
    // removal and 2 as the append.
    const std::function<int(const std::string &)> afnOps[] = {
        [](const std::string &s) { return PLAT_FreeWorkName(s.c_str()); },
        [](const std::string &s) {
            PLAT_OsFd fd(PLAT_CreateWorkFile(s.c_str(), 0644));
            return fd && PLAT_WriteAll(fd.Get(), "new", 3, ::write) == 3 ? 0 : -1;
        },
        [](const std::string &s) {
            PLAT_OsFd fd(PLAT_OpenOwnFile(s.c_str(), O_WRONLY | O_APPEND, 0644));
            return fd && PLAT_WriteAll(fd.Get(), "new", 3, ::write) == 3 ? 0 : -1;
        },
        [](const std::string &s) {
            PLAT_WorkTemp st;
            // The content goes to the reserved name, not to s, so it can only show up at s through
            // Place().
            if (st.Reserve(s.c_str(), 0644) != 0 || !ts::WriteFile(st.Name(), "new")) {
                return -1;
            }
            return st.Place();
        },
    };
    const char *apszOps[] = {"free", "create", "open own", "place"};
    for (const char *pszKind :
         {"file", "link", "dangling link", "hard link", "FIFO", "device node", "folder", "deep folder"}) {
        for (size_t i = 0; i < 4; i++) {
            // A new folder for each pair keeps one helper's result from being the next one's
            // input. The outside folder is shared by all 32 pairs, so damage there also fails the
            // later ones; the first failure names the cause.
            ts::TempDir work("nvrwork");
            const std::string strName = work / "name";
            ASSERT_EQ(Plant(pszKind, strName, out.path()), "") << pszKind;
            const std::string strWhat = std::string(pszKind) + ", " + apszOps[i];
            EXPECT_EQ(afnOps[i](strName), 0) << strWhat;
            struct stat st;
            if (i == 0) {
                // lstat, because stat also fails on a dangling link that is still there.
                EXPECT_NE(lstat(strName.c_str(), &st), 0) << strWhat;
            } else {
                ASSERT_EQ(lstat(strName.c_str(), &st), 0) << strWhat;
                // A link count of 1 shows that the name no longer shares the victim's inode.
                EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << strWhat;
                EXPECT_EQ(st.st_mode & 07777, 0644u) << strWhat;
                // Only a plain file of its own is appended to.
                EXPECT_EQ(ts::ReadFile(strName), i == 2 && std::string(pszKind) == "file" ? "oldnew" : "new")
                    << strWhat;
            }
            EXPECT_EQ(ts::ReadFile(out / "victim"), "precious") << strWhat;
            EXPECT_EQ(ts::ReadFile(out / "dir/keep"), "keep") << strWhat;
            EXPECT_FALSE(ts::Exists(out / "absent")) << strWhat;
        }
    }
}

} // namespace

// Layout of the emulated chip: the node table, the device nodes, /proc/mtd.
#include "emu/model/flash_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <sstream>

// Lays out an emulated flash chip as plain files under a root folder and answers questions about
// its partitions from them. EMU_FlashCreate checks the node list, sizes the chip file, writes a
// table line and a placeholder per node, then empties the bad-block and fault files and counts the
// change. EMU_FlashReadNodes turns the table back into nodes sorted by index; EMU_FlashFindNode
// searches that result, so the table is parsed anew at each lookup. Two root checks stand apart:
// one looks at the characters of the path, the other at who owns and may write the folder and
// those above it. EMU_FlashCreate itself calls neither.
bool EMU_RootIsSafe(const std::string &strRoot)
{
    return !strRoot.empty() && std::all_of(strRoot.begin(), strRoot.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               strchr("/._+-", c) != nullptr;
    });
}

namespace {

// One folder on the way to a root: it must belong to root or to the caller, and
// anyone else who may write it must be kept by the sticky bit from renaming or
// removing what they do not own (as in /tmp). A link on the way must belong to
// root or to the caller too.
bool EMU_IsTrustedStep(const std::string &strPath, uid_t uid, std::string &strWhy)
{
    // lstat, not stat: a link is judged by its own owner here, and the folders it leads to are
    // judged through the resolved path.
    struct stat st;
    if (lstat(strPath.c_str(), &st) != 0) {
        strWhy = strPath + " cannot be examined: " + strerror(errno);
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != uid) {
        strWhy = strPath + " belongs to another user";
        return false;
    }
    // The mode bits of a link do not control access and usually read as 0777, so the test below
    // would refuse links for no reason.
    if (S_ISLNK(st.st_mode)) {
        return true;
    }
    // Mode 0755 passes, 0775 is refused, and 01777 passes because of the sticky bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        strWhy = strPath + " can be written by other users";
        return false;
    }
    return true;
}

// Every folder above strPath, as written and as resolved.
bool EMU_AncestorsAreTrusted(const std::string &strPath, uid_t uid, std::string &strWhy)
{
    std::vector<std::string> vChains{strPath};
    std::string strParent = strPath.substr(0, strPath.rfind('/'));
    if (char *pszReal = realpath(strParent.empty() ? "/" : strParent.c_str(), nullptr)) {
        // The loop below cuts the last component before its first check, so a dummy one is added:
        // "/var/emu" becomes "/var/emu/x" and /var/emu itself is still examined.
        vChains.push_back(std::string(pszReal) + "/x");
        free(pszReal);
    }
    for (const std::string &strChain : vChains) {
        // Walks upwards: "/srv/emu/r" checks /srv/emu, then /srv. It stops at the leading slash,
        // where the cut would give an empty string, so "/" is checked after the loop.
        for (size_t u = strChain.rfind('/'); u != std::string::npos && u > 0; u = strChain.rfind('/', u - 1)) {
            if (!EMU_IsTrustedStep(strChain.substr(0, u), uid, strWhy)) {
                return false;
            }
        }
        if (!EMU_IsTrustedStep("/", uid, strWhy)) {
            return false;
        }
    }
    return true;
}

} // namespace

// The root itself is held to a stricter rule than the folders above it: it must belong to the
// effective user, not merely to root, and the sticky bit does not excuse write access for others.
// strWhy is set on refusal.
bool EMU_RootIsPrivate(const std::string &strRoot, std::string &strWhy)
{
    const uid_t uid = geteuid();
    struct stat st;
    // lstat makes a link to a folder fail S_ISDIR, so the root must be a real folder. The path
    // must be absolute because the walk over its parents ends at "/".
    if (strRoot.empty() || strRoot[0] != '/' || lstat(strRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        strWhy = strRoot + " is not a folder";
        return false;
    }
    if (st.st_uid != uid) {
        strWhy = strRoot + " belongs to another user";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        strWhy = strRoot + " can be written by other users";
        return false;
    }
    return EMU_AncestorsAreTrusted(strRoot, uid, strWhy);
}

int EMU_FlashCreate(const std::string &strRoot, uint64_t ullChipSize, const std::vector<EMU_MTD_NODE_S> &vNodes)
{
    // The whole list is checked before anything is created, so a refused list leaves the disk
    // untouched.
    for (const auto &st : vNodes) {
        // A node may end exactly at the chip's end: 0xF00000 + 0x100000 fits a chip of 0x1000000.
        // Blanks in a name would break the table, which is split at whitespace.
        if (st.ullSize == 0 || st.ulEraseSize == 0 || st.ulWriteSize == 0 || st.ullOffset + st.ullSize > ullChipSize ||
            st.strName.size() > EMU_MTD_NAME_MAX || st.strName.find_first_of(" \t\n") != std::string::npos) {
            errno = EINVAL;
            return -1;
        }
    }
    std::string strEmu = strRoot + "/.emu";
    std::string strDev = strRoot + "/dev";
    // Existing folders are accepted, so a root can be laid out again.
    if ((mkdir(strEmu.c_str(), 0755) != 0 && errno != EEXIST) ||
        (mkdir(strDev.c_str(), 0755) != 0 && errno != EEXIST)) {
        return -1;
    }
    // O_TRUNC drops the old bytes, which ftruncate alone would keep at an unchanged size. The new
    // length is then one hole of zeros, which the inverted storage presents as erased flash.
    PLAT_OsFd fdChip(open(EMU_StatePath(strRoot, "chip").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fdChip.Get() < 0 || ftruncate(fdChip.Get(), static_cast<off_t>(ullChipSize)) != 0) {
        return -1;
    }
    std::string strTable;
    for (const auto &st : vNodes) {
        // A line looks like "0 0x0 0x100000 0x20000 2048 nand boot"; the reader depends on this
        // order of seven words.
        strTable += PLAT_Format("%" PRIu32 " 0x%" PRIx64 " 0x%" PRIx64 " 0x%" PRIx32 " %" PRIu32 " %s %s\n",
                                st.uIndex, st.ullOffset, st.ullSize, st.ulEraseSize, st.ulWriteSize,
                                st.enType == EMU_FLASH_NAND ? "nand" : "nor", st.strName.c_str());
        // The node itself: a placeholder the platform layer recognises by path.
        PLAT_OsFd fdNode(open((strDev + "/mtd" + std::to_string(st.uIndex)).c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fdNode.Get() < 0) {
            return -1;
        }
    }
    // The change is counted last, so a device that notices the new count finds the new files
    // already written.
    if (EMU_WriteFileAll(EMU_StatePath(strRoot, "mtd"), strTable) != 0 ||
        EMU_WriteFileAll(EMU_StatePath(strRoot, "badblocks"), "") != 0 ||
        EMU_WriteFileAll(EMU_StatePath(strRoot, "faults"), "") != 0 || EMU_NoteStateChange(strRoot) != 0) {
        return -1;
    }
    return 0;
}

// Lines that do not parse are skipped, not reported; -1 means that the table could not be opened
// or read, and vNodes is then empty.
int EMU_FlashReadNodes(const std::string &strRoot, std::vector<EMU_MTD_NODE_S> &vNodes)
{
    vNodes.clear();
    PLAT_OsFd fd(open(EMU_StatePath(strRoot, "mtd").c_str(), O_RDONLY | O_CLOEXEC));
    std::string str;
    if (fd.Get() < 0 || EMU_ReadState(fd.Get(), str) != 0) {
        return -1;
    }
    std::istringstream ss(str);
    std::string strLine;
    while (std::getline(ss, strLine)) {
        std::istringstream ls(strLine);
        std::string astr[7];
        if (!(ls >> astr[0] >> astr[1] >> astr[2] >> astr[3] >> astr[4] >> astr[5] >> astr[6])) {
            continue;
        }
        uint64_t aull[5];
        bool bOk = true;
        // After the first bad number the rest of aull stays unset, which is why bOk is tested
        // before any element below.
        for (int i = 0; i < 5; i++) {
            bOk = bOk && EMU_StateParseU64(astr[i].c_str(), aull[i]);
        }
        // The 32-bit limits protect the casts below. A zero erase size must not get through, since
        // block counts are found by dividing by it.
        if (!bOk || aull[0] > UINT32_MAX || aull[3] == 0 || aull[3] > UINT32_MAX || aull[4] == 0 ||
            aull[4] > UINT32_MAX) {
            continue;
        }
        EMU_MTD_NODE_S st;
        st.uIndex = static_cast<uint32_t>(aull[0]);
        st.ullOffset = aull[1];
        st.ullSize = aull[2];
        st.ulEraseSize = static_cast<uint32_t>(aull[3]);
        st.ulWriteSize = static_cast<uint32_t>(aull[4]);
        st.enType = (astr[5] == "nand") ? EMU_FLASH_NAND : EMU_FLASH_NOR;
        st.strName = astr[6];
        vNodes.push_back(st);
    }
    std::sort(vNodes.begin(), vNodes.end(),
              [](const EMU_MTD_NODE_S &a, const EMU_MTD_NODE_S &b) { return a.uIndex < b.uIndex; });
    return 0;
}

// Takes just the plain form: "/dev/mtd5" gives 5, while "/dev/mtd05", "/dev/mtd0ro" and
// "/dev/mtdblock0" give -1.
int EMU_FlashParseDevice(const char *pszDevice)
{
    if (pszDevice == nullptr || strncmp(pszDevice, "/dev/mtd", 8) != 0) {
        return -1;
    }
    const char *psz = pszDevice + 8;
    // At most six digits, so the largest index is 999999 and atoi cannot overflow. Refusing
    // leading zeros leaves one spelling per index.
    if (*psz < '0' || *psz > '9' || (psz[0] == '0' && psz[1] != '\0') || strlen(psz) > 6) {
        return -1;
    }
    for (const char *p = psz; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
    }
    return atoi(psz);
}

// stNode is written just on success. ENODEV tells an unknown index from a table that could not be
// read.
int EMU_FlashFindNode(const std::string &strRoot, uint32_t uIndex, EMU_MTD_NODE_S &stNode)
{
    std::vector<EMU_MTD_NODE_S> v;
    if (EMU_FlashReadNodes(strRoot, v) != 0) {
        return -1;
    }
    for (const auto &st : v) {
        if (st.uIndex == uIndex) {
            stNode = st;
            return 0;
        }
    }
    errno = ENODEV;
    return -1;
}

// A node prints as mtd0: 00100000 00020000 "boot", in hex without a prefix. Eight digits are a
// minimum, so a size of 4 GiB or more widens its column; an empty list gives the heading alone.
std::string EMU_FlashProcMtd(const std::vector<EMU_MTD_NODE_S> &vNodes)
{
    std::string str = "dev:    size   erasesize  name\n";
    for (const auto &st : vNodes) {
        str += PLAT_Format("mtd%" PRIu32 ": %08" PRIx64 " %08" PRIx32 " \"%s\"\n", st.uIndex, st.ullSize,
                           st.ulEraseSize, st.strName.c_str());
    }
    return str;
}

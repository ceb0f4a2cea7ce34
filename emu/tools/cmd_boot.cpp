// nvrupd-emu boot: what the boot loader of an emulated device would find after
// a power cut: the environment copies that hold their checksum, and for each
// image partition whether it still holds what it held when the cut was armed,
// an image of a given package, or neither. Also the snapshot taken on arming.
#include "emu/model/flash.h"
#include "emu/tools/commands.h"
#include "flash/env.h"
#include "package/package.h"
#include "platform/io.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

// Reports what the flash of an emulated device holds, and takes the snapshot that the report
// compares with. EMU_SnapshotPartitions stores the size and CRC of each node but node 0;
// EMU_BootMain later reads the nodes again, checks the two environment copies and describes the
// other partitions. Both sides digest through EMU_ReadNode, so equal content gives equal CRCs. The
// report is gathered in one string and printed last, so a read that fails midway leaves no partial
// report. The exit status is 0 with at least one valid environment copy, 2 with none and 1 on an
// error.
constexpr uint32_t EMU_ENV_MAIN = 2;
constexpr uint32_t EMU_ENV_BACKUP = 7;
constexpr const char *g_pszSnapshot = "/.emu/powercut-before";

// A node read in steps: the digest of its whole content and its first
// uPrefix bytes (what the environment check and the image comparison look at).
struct EMU_NODE_VIEW_S {
    // The starting value of the CRC; the result of each chunk is passed in as the start of the
    // next.
    uint32_t ulDigest = UPDATE_CRC32_INIT;
    std::vector<uint8_t> vPrefix;
};

// Streams the node in chunks of up to 1 MiB, so a large partition is never held whole unless
// uPrefix asks for it; with uPrefix 0 only the digest is made. After a failed read st holds a
// partial result that must not be used.
int EMU_ReadNode(const std::string &strRoot, const EMU_MTD_NODE_S &stNode, size_t uPrefix, EMU_NODE_VIEW_S &st)
{
    EMU_FLASH_S *pst = EMU_FlashOpen(strRoot, stNode.uIndex, O_RDONLY);
    if (pst == nullptr) {
        return -1;
    }
    st = EMU_NODE_VIEW_S{};
    std::vector<uint8_t> vBuf(1u << 20);
    int iRet = 0;
    for (uint64_t ullDone = 0; ullDone < stNode.ullSize;) {
        // The last chunk is cut to what is left: a node of 2.5 MiB is read as 1 MiB, 1 MiB and 512
        // KiB.
        size_t uChunk = static_cast<size_t>(std::min<uint64_t>(vBuf.size(), stNode.ullSize - ullDone));
        if (EMU_FlashPread(pst, vBuf.data(), uChunk, ullDone) != static_cast<ssize_t>(uChunk)) {
            iRet = -1;
            break;
        }
        st.ulDigest = UPDATE_CalcCrc32(vBuf.data(), uChunk, st.ulDigest);
        if (st.vPrefix.size() < uPrefix) {
            // The prefix may span chunks: for 1.5 MiB, the first chunk gives 1 MiB and the second
            // 512 KiB.
            size_t uTake = std::min(uChunk, uPrefix - st.vPrefix.size());
            st.vPrefix.insert(st.vPrefix.end(), vBuf.begin(), vBuf.begin() + static_cast<std::ptrdiff_t>(uTake));
        }
        ullDone += uChunk;
    }
    // Closing may change errno, and the callers print the one from the read.
    int iErr = errno;
    (void)EMU_FlashClose(pst);
    errno = iErr;
    return iRet;
}

// Snapshot lines "mtdK SIZE CRC" by node index.
std::map<uint32_t, std::pair<uint64_t, uint32_t>> EMU_ReadSnapshot(const std::string &strRoot)
{
    std::map<uint32_t, std::pair<uint64_t, uint32_t>> m;
    // A missing file gives an empty map, which EMU_DescribePart shows as "unknown (no snapshot)"
    // where nothing else matches.
    std::ifstream in(strRoot + g_pszSnapshot);
    std::string strDev;
    uint64_t ullSize = 0;
    uint32_t ulCrc = 0;
    // The size is decimal and the CRC hexadecimal; std::dec sets the stream back, or the size on
    // the next line would be read as hexadecimal. Reading ends at the first line that does not
    // parse, and the entries before it stay.
    while (in >> strDev >> ullSize >> std::hex >> ulCrc >> std::dec) {
        int iIndex = EMU_FlashParseDevice(("/dev/" + strDev).c_str());
        if (iIndex >= 0) {
            m[static_cast<uint32_t>(iIndex)] = {ullSize, ulCrc};
        }
    }
    return m;
}

// The sizes over which a copy's checksum holds, as the boot loader checks it.
std::string EMU_EnvValidSizes(const std::vector<uint8_t> &v)
{
    std::string str;
    for (uint32_t ulSize : {ENV_SIZE_NEW, ENV_SIZE_OLD}) {
        // A node may be shorter than this size; the CRC below would then read past the end of v.
        if (v.size() < ulSize) {
            continue;
        }
        // The stored checksum is the first four bytes, lowest first: 78 56 34 12 is 0x12345678.
        // Built byte by byte, it does not depend on the byte order of the host.
        uint32_t ulStored = static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 |
                            static_cast<uint32_t>(v[2]) << 16 | static_cast<uint32_t>(v[3]) << 24;
        // The checksum covers what follows its own four bytes.
        if (UPDATE_EnvCrc32(0, v.data() + 4, ulSize - 4) == ulStored) {
            str += (str.empty() ? "" : ", ") + PLAT_Format("0x%" PRIx32, ulSize);
        }
    }
    return str;
}

struct EMU_PKG_IMAGE_S {
    std::string strName;
    std::vector<uint8_t> vData;
};

// The images of a package, read through its descriptor table; -1 with a
// message. Only a regular file is read (a FIFO would hang the read), and only
// images that lie in the file and fit some partition of the device
// (ullLongest bytes at most; a longer one can match none) are kept.
int EMU_ReadPackageImages(const char *pszPackage, uint64_t ullLongest, std::vector<EMU_PKG_IMAGE_S> &vImages)
{
    struct stat stPkg {};
    // stat follows links, so a link to a regular file is accepted.
    if (stat(pszPackage, &stPkg) != 0) {
        fprintf(stderr, "nvrupd-emu boot: cannot read the package %s: %s\n", pszPackage, strerror(errno));
        return -1;
    }
    if (!S_ISREG(stPkg.st_mode)) {
        fprintf(stderr, "nvrupd-emu boot: the package %s is not a regular file\n", pszPackage);
        return -1;
    }
    std::unique_ptr<UPDATE_PKG_TABLE_S> pTable = UPDATE_GetPkgFileTable(pszPackage);
    std::ifstream in(pszPackage, std::ios::binary);
    if (!pTable || !in) {
        fprintf(stderr, "nvrupd-emu boot: cannot read the package %s\n", pszPackage);
        return -1;
    }
    const auto ullFileSize = static_cast<uint64_t>(stPkg.st_size);
    for (uint32_t i = 0; i < pTable->ulFileCount; i++) {
        const UPDATE_PKG_FILE_S &st = UPDATE_GetPkgFile(pTable.get(), static_cast<int32_t>(i));
        // An entry that is empty or whose values are not valid is passed over, not treated as an
        // error.
        if (st.FileLength == 0 || !UPDATE_PkgValueValid(st.FileLength) || !UPDATE_PkgValueValid(st.FileOffset)) {
            continue;
        }
        EMU_PKG_IMAGE_S stImage;
        // FileName may fill its array without a NUL, so its length is bounded; EMU_Shown keeps
        // control characters of the package off the terminal.
        stImage.strName = EMU_Shown(std::string_view(st.FileName, strnlen(st.FileName, sizeof(st.FileName))));
        // Added in 64 bits so that the sum cannot wrap: 0xFFFFFF00 + 0x200 is 0x100000100, where
        // 32 bits would leave 0x100 and pass.
        if (static_cast<uint64_t>(st.FileOffset) + st.FileLength > ullFileSize) {
            fprintf(stderr, "nvrupd-emu boot: the package %s ends inside %s\n", pszPackage, stImage.strName.c_str());
            return -1;
        }
        // Comes after the check against the file size, so a truncated package is reported even for
        // an image too long to match, and before the resize, so no memory is spent on that image.
        if (st.FileLength > ullLongest) {
            continue;
        }
        stImage.vData.resize(st.FileLength);
        in.seekg(st.FileOffset);
        if (!in.read(reinterpret_cast<char *>(stImage.vData.data()), st.FileLength)) {
            fprintf(stderr, "nvrupd-emu boot: the package %s ends inside %s\n", pszPackage, stImage.strName.c_str());
            return -1;
        }
        vImages.push_back(std::move(stImage));
    }
    return 0;
}

// "power cut: ..." for the state of the cut.
std::string EMU_DescribeCut(const EMU_POWER_CUT_S &st)
{
    // A cut that has fired is reported as such whatever uAt holds; a uAt of 0 means none is armed.
    if (st.bFired) {
        return PLAT_Format("power cut: during the %s of /dev/mtd%" PRIu32 " at 0x%" PRIx64 " (0x%" PRIx64
                           " bytes), 0x%" PRIx64 " bytes of it done\n",
                           st.bErase ? "erase" : "write", st.uIndex, st.ullOffset, st.ullLength, st.ullDone);
    }
    if (st.uAt != 0) {
        return PLAT_Format("power cut: armed at flash operation %" PRIu32 ", %" PRIu32 " done so far\n", st.uAt,
                           st.uCount);
    }
    return "power cut: none\n";
}

// What one image partition holds.
std::string EMU_DescribePart(const EMU_MTD_NODE_S &stNode, const EMU_NODE_VIEW_S &stView,
                             const std::pair<uint64_t, uint32_t> *pBefore, const std::vector<EMU_PKG_IMAGE_S> &vImages)
{
    std::string str;
    const std::vector<uint8_t> &v = stView.vPrefix;
    // Both size and CRC must match, so an entry taken when the partition had another size does not
    // count.
    if (pBefore != nullptr && pBefore->first == stNode.ullSize && pBefore->second == stView.ulDigest) {
        str = "before";
    }
    for (const auto &stImage : vImages) {
        // Only the image's own length is compared; what follows it in the partition is ignored.
        // The size test comes first because memcmp would otherwise run past the prefix of a
        // partition shorter than the image.
        if (stImage.vData.size() <= v.size() && memcmp(stImage.vData.data(), v.data(), stImage.vData.size()) == 0) {
            // Names the first matching image in package order. Where the package holds what was
            // there already, both apply: "before, new NAME".
            str += (str.empty() ? "" : ", ") + ("new " + stImage.strName);
            break;
        }
    }
    if (str.empty()) {
        str = (pBefore == nullptr) ? "unknown (no snapshot)" : "changed";
    }
    return str;
}

} // namespace

// Gathers all lines before it touches the disk, so a node that cannot be read leaves an earlier
// snapshot as it was. Returns 0, or -1 on failure.
int EMU_SnapshotPartitions(const std::string &strRoot)
{
    std::vector<EMU_MTD_NODE_S> vNodes;
    if (EMU_FlashReadNodes(strRoot, vNodes) != 0) {
        return -1;
    }
    std::string strOut;
    EMU_NODE_VIEW_S stView;
    for (const auto &stNode : vNodes) {
        if (stNode.uIndex == 0) {
            continue; // the whole chip: its partitions are taken one by one
        }
        if (EMU_ReadNode(strRoot, stNode, 0, stView) != 0) {
            return -1;
        }
        // The form that EMU_ReadSnapshot parses, for example "mtd3 131072 0a1b2c3d".
        strOut += PLAT_Format("mtd%" PRIu32 " %" PRIu64 " %08" PRIx32 "\n", stNode.uIndex, stNode.ullSize,
                              stView.ulDigest);
    }
    std::string strPath = strRoot + g_pszSnapshot;
    std::string strTmp = strPath + ".new";
    // Made afresh at its fixed name: whatever is there (a link included) is
    // removed, never written through.
    PLAT_OsFd fd(PLAT_CreateWorkFile(strTmp.c_str(), 0644));
    // The order matters: only a file fully written and closed without error is renamed over the
    // old snapshot, so a reader finds the old one or the new one, not half of either.
    if (!fd || PLAT_WriteAll(fd.Get(), strOut.data(), strOut.size(), ::write) < 0 || fd.Close() != 0 ||
        rename(strTmp.c_str(), strPath.c_str()) != 0) {
        // unlink may change errno, and the caller needs the one from the step that failed.
        int iErr = errno;
        unlink(strTmp.c_str());
        errno = iErr;
        return -1;
    }
    return 0;
}

// Checks the device first, then loads the package images, and only then reads the flash, one node
// at a time into the same stView.
int EMU_BootMain(int argc, char *argv[])
{
    const char *pszRoot = nullptr;
    const char *pszPackage = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--package") == 0 && i + 1 < argc) {
            pszPackage = argv[++i];
        } else if (pszRoot == nullptr && argv[i][0] != '-') {
            pszRoot = argv[i];
        } else {
            // Clearing pszRoot sends an unknown option, a second ROOT or a --package without its
            // value to the one usage message below.
            pszRoot = nullptr;
            break;
        }
    }
    if (pszRoot == nullptr) {
        fprintf(stderr, "usage: nvrupd-emu boot ROOT [--package FILE] (see nvrupd-emu --help)\n");
        return 1;
    }
    std::string strRoot = EMU_StripSlashes(pszRoot);
    std::vector<EMU_MTD_NODE_S> vNodes;
    EMU_POWER_CUT_S stCut;
    if (EMU_FlashReadNodes(strRoot, vNodes) != 0 || EMU_FlashGetPowerCut(strRoot, stCut) != 0) {
        fprintf(stderr, "nvrupd-emu boot: %s is not an emulated device (made with nvrupd-emu create)\n", pszRoot);
        return 1;
    }
    std::vector<EMU_PKG_IMAGE_S> vImages;
    UPDATE_LogSetConsole(stderr); // the package reader's lines stay out of the report
    uint64_t ullLargestPart = 0;
    for (const auto &stNode : vNodes) {
        // Node 0 is the whole chip and would raise the limit above what fits in a partition.
        if (stNode.uIndex != 0) {
            ullLargestPart = std::max(ullLargestPart, stNode.ullSize);
        }
    }
    if (pszPackage != nullptr && EMU_ReadPackageImages(pszPackage, ullLargestPart, vImages) != 0) {
        return 1;
    }
    auto mBefore = EMU_ReadSnapshot(strRoot);
    std::string strOut = EMU_DescribeCut(stCut);
    int iValid = 0;
    EMU_NODE_VIEW_S stView;
    // The longest image decides how much of each partition is kept for comparing; without a
    // package it stays 0 and only digests are made.
    size_t uLongest = 0;
    for (const auto &stImage : vImages) {
        uLongest = std::max(uLongest, stImage.vData.size());
    }
    for (uint32_t uIndex : {EMU_ENV_MAIN, EMU_ENV_BACKUP}) {
        EMU_MTD_NODE_S stNode;
        // A node the device does not have is left out of the report and does not count as valid,
        // so a device with neither copy ends in status 2.
        if (EMU_FlashFindNode(strRoot, uIndex, stNode) != 0) {
            continue;
        }
        // Keeps ENV_SIZE_OLD bytes at most; EMU_EnvValidSizes passes over a size longer than what
        // was kept.
        if (EMU_ReadNode(strRoot, stNode, ENV_SIZE_OLD, stView) != 0) {
            fprintf(stderr, "nvrupd-emu boot: cannot read /dev/mtd%" PRIu32 ": %s\n", uIndex, strerror(errno));
            return 1;
        }
        std::string strSizes = EMU_EnvValidSizes(stView.vPrefix);
        iValid += strSizes.empty() ? 0 : 1;
        // The temporary string behind c_str() lives until the end of this whole statement, so the
        // pointer holds while PLAT_Format runs.
        strOut += PLAT_Format("environment /dev/mtd%" PRIu32 " %s: %s\n", uIndex, stNode.strName.c_str(),
                              strSizes.empty() ? "invalid" : ("valid (" + strSizes + ")").c_str());
    }
    strOut += PLAT_Format("valid environment copies: %d\n", iValid);
    for (const auto &stNode : vNodes) {
        if (stNode.uIndex == 0 || stNode.uIndex == EMU_ENV_MAIN || stNode.uIndex == EMU_ENV_BACKUP) {
            continue;
        }
        if (EMU_ReadNode(strRoot, stNode, uLongest, stView) != 0) {
            fprintf(stderr, "nvrupd-emu boot: cannot read /dev/mtd%" PRIu32 ": %s\n", stNode.uIndex, strerror(errno));
            return 1;
        }
        auto it = mBefore.find(stNode.uIndex);
        strOut += PLAT_Format(
            "/dev/mtd%" PRIu32 " %s: %s\n", stNode.uIndex, stNode.strName.c_str(),
            EMU_DescribePart(stNode, stView, it != mBefore.end() ? &it->second : nullptr, vImages).c_str());
    }
    fputs(strOut.c_str(), stdout);
    if (fflush(stdout) != 0) {
        return 1;
    }
    return (iValid > 0) ? 0 : 2;
}

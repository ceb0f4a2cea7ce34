// nvrupd-emu boot: what the boot loader of an emulated device would find: the
// environment copies that hold their checksum, what each partition holds (an
// image put there at creation, an image of a given package, nothing, or a torn
// mix), whether the board would come up, and, after a power cut, which
// partitions still hold what they held when the cut was armed. Also the
// snapshot taken on arming.
#include "emu/model/flash.h"
#include "emu/tools/commands.h"
#include "emu/tools/factory.h"
#include "flash/env.h"
#include "flash/layout.h"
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

constexpr uint32_t EMU_ENV_MAIN = 2;
constexpr uint32_t EMU_ENV_BACKUP = 7;
constexpr const char *g_pszSnapshot = "/.emu/powercut-before";

// A node read in steps: the digest of its whole content, its first uPrefix
// bytes (what the environment check and the image comparison look at),
// whether it is erased throughout, and the CRC of each image recorded in it.
struct EMU_NODE_VIEW_S {
    uint32_t ulDigest = UPDATE_CRC32_INIT;
    std::vector<uint8_t> vPrefix;
    bool bErased = true;
    std::vector<uint32_t> vRecCrc; // by position in the records given
};

// Folds the chunk at ullAt into the CRC of each record of the node.
void EMU_FoldRecords(const std::vector<const EMU_IMAGE_REC_S *> &vRecs, const uint8_t *puc, size_t uLen,
                     uint64_t ullAt, std::vector<uint32_t> &vCrc)
{
    for (size_t i = 0; i < vRecs.size(); i++) {
        uint64_t ullFrom = std::max(ullAt, vRecs[i]->ullOffset);
        uint64_t ullTo = std::min(ullAt + uLen, vRecs[i]->ullOffset + vRecs[i]->ullLength);
        if (ullFrom < ullTo) {
            vCrc[i] = UPDATE_CalcCrc32(puc + (ullFrom - ullAt), static_cast<size_t>(ullTo - ullFrom), vCrc[i]);
        }
    }
}

int EMU_ReadNode(const std::string &strRoot, const EMU_MTD_NODE_S &stNode, size_t uPrefix, EMU_NODE_VIEW_S &st,
                 const std::vector<const EMU_IMAGE_REC_S *> &vRecs = {})
{
    EMU_FLASH_S *pst = EMU_FlashOpen(strRoot, stNode.uIndex, O_RDONLY);
    if (pst == nullptr) {
        return -1;
    }
    st = EMU_NODE_VIEW_S{};
    st.vRecCrc.assign(vRecs.size(), UPDATE_CRC32_INIT);
    std::vector<uint8_t> vBuf(1u << 20);
    int iRet = 0;
    for (uint64_t ullDone = 0; ullDone < stNode.ullSize;) {
        size_t uChunk = static_cast<size_t>(std::min<uint64_t>(vBuf.size(), stNode.ullSize - ullDone));
        if (EMU_FlashPread(pst, vBuf.data(), uChunk, ullDone) != static_cast<ssize_t>(uChunk)) {
            iRet = -1;
            break;
        }
        st.ulDigest = UPDATE_CalcCrc32(vBuf.data(), uChunk, st.ulDigest);
        st.bErased = st.bErased && std::all_of(vBuf.begin(), vBuf.begin() + static_cast<std::ptrdiff_t>(uChunk),
                                               [](uint8_t uc) { return uc == 0xFF; });
        EMU_FoldRecords(vRecs, vBuf.data(), uChunk, ullDone, st.vRecCrc);
        if (st.vPrefix.size() < uPrefix) {
            size_t uTake = std::min(uChunk, uPrefix - st.vPrefix.size());
            st.vPrefix.insert(st.vPrefix.end(), vBuf.begin(), vBuf.begin() + static_cast<std::ptrdiff_t>(uTake));
        }
        ullDone += uChunk;
    }
    int iErr = errno;
    (void)EMU_FlashClose(pst);
    errno = iErr;
    return iRet;
}

// Snapshot lines "mtdK SIZE CRC" by node index.
std::map<uint32_t, std::pair<uint64_t, uint32_t>> EMU_ReadSnapshot(const std::string &strRoot)
{
    std::map<uint32_t, std::pair<uint64_t, uint32_t>> m;
    std::ifstream in(strRoot + g_pszSnapshot);
    std::string strDev;
    uint64_t ullSize = 0;
    uint32_t ulCrc = 0;
    while (in >> strDev >> ullSize >> std::hex >> ulCrc >> std::dec) {
        int iIndex = EMU_FlashParseDevice(("/dev/" + strDev).c_str());
        if (iIndex >= 0) {
            m[static_cast<uint32_t>(iIndex)] = {ullSize, ulCrc};
        }
    }
    return m;
}

// The sizes over which a copy's checksum holds, as the boot loader checks it:
// the two generations' sizes, and the partition's own size where it is smaller
// than both (the most a boot loader of that board can keep).
std::string EMU_EnvValidSizes(const std::vector<uint8_t> &v, uint64_t ullPartSize)
{
    std::string str;
    std::vector<uint32_t> vSizes = {ENV_SIZE_NEW, ENV_SIZE_OLD};
    if (ullPartSize < ENV_SIZE_NEW && ullPartSize > 4) {
        vSizes.insert(vSizes.begin(), static_cast<uint32_t>(ullPartSize));
    }
    for (uint32_t ulSize : vSizes) {
        if (v.size() < ulSize) {
            continue;
        }
        uint32_t ulStored = static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 |
                            static_cast<uint32_t>(v[2]) << 16 | static_cast<uint32_t>(v[3]) << 24;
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
        if (st.FileLength == 0 || !UPDATE_PkgValueValid(st.FileLength) || !UPDATE_PkgValueValid(st.FileOffset)) {
            continue;
        }
        EMU_PKG_IMAGE_S stImage;
        stImage.strName = EMU_Shown(std::string_view(st.FileName, strnlen(st.FileName, sizeof(st.FileName))));
        if (static_cast<uint64_t>(st.FileOffset) + st.FileLength > ullFileSize) {
            fprintf(stderr, "nvrupd-emu boot: the package %s ends inside %s\n", pszPackage, stImage.strName.c_str());
            return -1;
        }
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

// What one partition holds: an image of the package ("new NAME"), one put
// there at creation ("factory", "old NAME"), nothing ("erased") or none of
// these ("torn"); after "before, " when it is what the partition held when
// the power cut was armed. bWhole tells whether it holds a whole image.
std::string EMU_DescribePart(const EMU_MTD_NODE_S &stNode, const EMU_NODE_VIEW_S &stView,
                             const std::pair<uint64_t, uint32_t> *pBefore, const std::vector<EMU_PKG_IMAGE_S> &vImages,
                             const std::vector<const EMU_IMAGE_REC_S *> &vRecs, bool &bWhole)
{
    std::string str;
    const std::vector<uint8_t> &v = stView.vPrefix;
    if (pBefore != nullptr && pBefore->first == stNode.ullSize && pBefore->second == stView.ulDigest) {
        str = "before, ";
    }
    bWhole = true;
    for (const auto &stImage : vImages) {
        if (stImage.vData.size() <= v.size() && memcmp(stImage.vData.data(), v.data(), stImage.vData.size()) == 0) {
            return str + "new " + stImage.strName;
        }
    }
    for (size_t i = 0; i < vRecs.size(); i++) {
        if (vRecs[i]->ullOffset + vRecs[i]->ullLength <= stNode.ullSize && stView.vRecCrc[i] == vRecs[i]->ulCrc) {
            return str + vRecs[i]->strLabel;
        }
    }
    bWhole = false;
    return str + (stView.bErased ? "erased" : "torn");
}

} // namespace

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
        strOut += PLAT_Format("mtd%" PRIu32 " %" PRIu64 " %08" PRIx32 "\n", stNode.uIndex, stNode.ullSize,
                              stView.ulDigest);
    }
    std::string strPath = strRoot + g_pszSnapshot;
    std::string strTmp = strPath + ".new";
    // Made afresh at its fixed name: whatever is there (a link included) is
    // removed, never written through.
    PLAT_OsFd fd(PLAT_CreateWorkFile(strTmp.c_str(), 0644));
    if (!fd || PLAT_WriteAll(fd.Get(), strOut.data(), strOut.size(), ::write) < 0 || fd.Close() != 0 ||
        rename(strTmp.c_str(), strPath.c_str()) != 0) {
        int iErr = errno;
        unlink(strTmp.c_str());
        errno = iErr;
        return -1;
    }
    return 0;
}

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
            pszRoot = nullptr;
            break;
        }
    }
    if (pszRoot == nullptr) {
        fprintf(stderr, "usage: nvrupd-emu boot ROOT [--package FILE] (see nvrupd-emu boot --help)\n");
        return EMU_EXIT_USAGE;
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
    size_t uLongest = 0;
    for (const auto &stImage : vImages) {
        uLongest = std::max(uLongest, stImage.vData.size());
    }
    for (uint32_t uIndex : {EMU_ENV_MAIN, EMU_ENV_BACKUP}) {
        EMU_MTD_NODE_S stNode;
        if (EMU_FlashFindNode(strRoot, uIndex, stNode) != 0) {
            continue;
        }
        if (EMU_ReadNode(strRoot, stNode, ENV_SIZE_OLD, stView) != 0) {
            fprintf(stderr, "nvrupd-emu boot: cannot read /dev/mtd%" PRIu32 ": %s\n", uIndex, strerror(errno));
            return 1;
        }
        std::string strSizes = EMU_EnvValidSizes(stView.vPrefix, stNode.ullSize);
        iValid += strSizes.empty() ? 0 : 1;
        strOut += PLAT_Format("environment /dev/mtd%" PRIu32 " %s: %s\n", uIndex, stNode.strName.c_str(),
                              strSizes.empty() ? "invalid" : ("valid (" + strSizes + ")").c_str());
    }
    strOut += PLAT_Format("valid environment copies: %d\n", iValid);
    const std::vector<EMU_IMAGE_REC_S> vAllRecs = EMU_ReadImageRecords(strRoot);
    std::string strWhyNot = iValid > 0 ? "" : ", no valid environment copy";
    for (uint32_t uIndex : {static_cast<uint32_t>(FLASH_PART_KERNEL), static_cast<uint32_t>(FLASH_PART_PROGRAM)}) {
        EMU_MTD_NODE_S stNode;
        if (EMU_FlashFindNode(strRoot, uIndex, stNode) != 0) {
            strWhyNot += PLAT_Format(", no /dev/mtd%" PRIu32, uIndex);
        }
    }
    for (const auto &stNode : vNodes) {
        if (stNode.uIndex == 0 || stNode.uIndex == EMU_ENV_MAIN || stNode.uIndex == EMU_ENV_BACKUP) {
            continue;
        }
        std::vector<const EMU_IMAGE_REC_S *> vRecs;
        for (const auto &stRec : vAllRecs) {
            if (stRec.uIndex == stNode.uIndex) {
                vRecs.push_back(&stRec);
            }
        }
        if (EMU_ReadNode(strRoot, stNode, uLongest, stView, vRecs) != 0) {
            fprintf(stderr, "nvrupd-emu boot: cannot read /dev/mtd%" PRIu32 ": %s\n", stNode.uIndex, strerror(errno));
            return 1;
        }
        auto it = mBefore.find(stNode.uIndex);
        bool bWhole = false;
        std::string strState =
            EMU_DescribePart(stNode, stView, it != mBefore.end() ? &it->second : nullptr, vImages, vRecs, bWhole);
        strOut += PLAT_Format("/dev/mtd%" PRIu32 " %s: %s\n", stNode.uIndex, stNode.strName.c_str(), strState.c_str());
        // The boot loader needs the whole kernel, and the kernel the whole program.
        if (!bWhole && (stNode.uIndex == FLASH_PART_KERNEL || stNode.uIndex == FLASH_PART_PROGRAM)) {
            strWhyNot += PLAT_Format(", %s %s", stNode.strName.c_str(), stView.bErased ? "erased" : "torn");
        }
    }
    strOut += strWhyNot.empty() ? "verdict: would come up\n"
                                : "verdict: would not come up (" + strWhyNot.substr(2) + ")\n";
    if (pszPackage == nullptr && strWhyNot.find(" torn") != std::string::npos) {
        // An image the update wrote is known only from its package.
        strOut += "(an image of a package is recognised only with --package FILE)\n";
    }
    fputs(strOut.c_str(), stdout);
    if (fflush(stdout) != 0) {
        return 1;
    }
    return strWhyNot.empty() ? 0 : 2;
}

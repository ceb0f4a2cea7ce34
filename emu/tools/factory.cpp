// The factory state of a new emulated device: environment copies, images and
// the record of the images.
#include "emu/tools/factory.h"

#include "emu/tools/commands.h"
#include "flash/env.h"
#include "package/package.h"
#include "platform/io.h"
#include "version/head_fields.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// Fills a freshly erased flash chip and keeps the list of what was put there. EMU_LayFactory
// drives it: it builds one environment block, writes it to both environment partitions, lays
// either generated images or those of a package, saves the image records and syncs the chip file.
// Flash data goes through EMU_WriteNode, which pulls chunks from a callback, so large package
// images are streamed rather than held in memory. The images are recorded after they are written,
// with a CRC-32 of their unpadded bytes, and EMU_ReadImageRecords later parses that text back.
constexpr const char *g_pszRecords = "/.emu/images";
// 16384 bytes, which is eight NAND pages of 2048 bytes, so a generated image needs no padding
// there.
constexpr uint32_t EMU_FACTORY_IMAGE_LEN = 0x4000;
// 0x40000 bytes, 128 pages of 2048. Padding in the middle of an image would shift all that
// follows, so full chunks must come out even and leave padding to the last one.
constexpr size_t EMU_COPY_CHUNK = 1u << 18; // a whole number of NAND pages

// The image kinds a package puts into flash, by image map position (the
// configuration partition is only ever erased, so it carries no image).
constexpr int g_aiFlashImages[] = {
    FLASH_IMAGE_UBOOT,       FLASH_IMAGE_KERNEL,       FLASH_IMAGE_PROGRAM,       FLASH_IMAGE_ACTIVEX,
    FLASH_IMAGE_SLAVE_UBOOT, FLASH_IMAGE_SLAVE_KERNEL, FLASH_IMAGE_SLAVE_PROGRAM,
};

// Linear search; nullptr means the board has no such partition, which callers either skip or
// report. The result points into vNodes, so the vector must outlive it unchanged.
const EMU_MTD_NODE_S *EMU_FindNode(const std::vector<EMU_MTD_NODE_S> &vNodes, uint32_t uIndex)
{
    for (const auto &st : vNodes) {
        if (st.uIndex == uIndex) {
            return &st;
        }
    }
    return nullptr;
}

// Writes what pfnNext hands out (chunks of at most EMU_COPY_CHUNK bytes, ""
// at the end) into the node from ullOffset, the last chunk padded with erased
// bytes to the node's write size. 0, or -1 with errno.
template <typename NEXT>
int EMU_WriteNode(const std::string &strRoot, const EMU_MTD_NODE_S &stNode, uint64_t ullOffset, NEXT pfnNext)
{
    EMU_FLASH_S *pst = EMU_FlashOpen(strRoot, stNode.uIndex, O_RDWR);
    if (pst == nullptr) {
        return -1;
    }
    // A failed seek is kept in iRet instead of returning at once, so the handle is still closed
    // below.
    int iRet = EMU_FlashLseek(pst, static_cast<off_t>(ullOffset), SEEK_SET) < 0 ? -1 : 0;
    std::string strChunk;
    // iRet is tested first, so after a failed write no further chunk is requested from the source.
    while (iRet == 0 && !(strChunk = pfnNext()).empty()) {
        // With a write size of 2048, a chunk of 5000 bytes leaves 904 in its last page, so 1144
        // are added to reach 6144. The outer modulo turns a full 2048 into 0 when the chunk
        // already ends on a page. The write size must not be zero.
        size_t uPad = (stNode.ulWriteSize - strChunk.size() % stNode.ulWriteSize) % stNode.ulWriteSize;
        // Programming clears bits, so 0xFF leaves the padded bytes reading as erased.
        strChunk.append(uPad, '\xFF');
        if (EMU_FlashWrite(pst, strChunk.data(), strChunk.size()) != static_cast<ssize_t>(strChunk.size())) {
            iRet = -1;
        }
    }
    // Closing may overwrite errno, and callers print the reason of the failed write from it.
    int iErr = errno;
    (void)EMU_FlashClose(pst);
    errno = iErr;
    return iRet;
}

// Feeds a string held in memory to EMU_WriteNode in chunks. Once uDone equals the size, substr
// gives an empty string, which ends the loop; empty data therefore writes nothing.
int EMU_WriteBytes(const std::string &strRoot, const EMU_MTD_NODE_S &stNode, uint64_t ullOffset,
                   const std::string &strData)
{
    size_t uDone = 0;
    return EMU_WriteNode(strRoot, stNode, ullOffset, [&]() {
        std::string str = strData.substr(uDone, EMU_COPY_CHUNK);
        uDone += str.size();
        return str;
    });
}

// The value of KEY: in the nvram text, or strDefault.
std::string EMU_NvramValue(const std::string &strNvram, const std::string &strKey, const char *pszDefault)
{
    std::istringstream in(strNvram);
    std::string strLine;
    while (std::getline(in, strLine)) {
        // The colon is part of the comparison, so a longer key that merely starts with strKey does
        // not match. The first matching line wins, and the rest of it is returned untouched.
        if (strLine.compare(0, strKey.size() + 1, strKey + ":") == 0) {
            return strLine.substr(strKey.size() + 1);
        }
    }
    return pszDefault;
}

// The variables a recorder of this board keeps: where its boot loader finds
// the kernel, the partitions it hands the kernel, the console and the network
// address of the unit.
std::string EMU_EnvText(const EMU_FACTORY_S &st, const FLASH_LAYOUT_S &stLayout,
                        const std::vector<EMU_MTD_NODE_S> &vNodes)
{
    const bool bNor = stLayout.ulFlashType == FLASH_TYPE_NOR;
    std::string strParts;
    for (const auto &stNode : vNodes) {
        // Node 0 is the whole chip and would overlap every partition in the list.
        if (stNode.uIndex != 0) {
            // A 0x40000 byte partition named env at 0x80000 becomes "0x40000@0x80000(env)"; later
            // entries are preceded by a comma.
            strParts += PLAT_Format("%s0x%" PRIx64 "@0x%" PRIx64 "(%s)", strParts.empty() ? "" : ",", stNode.ullSize,
                                    stNode.ullOffset, stNode.strName.c_str());
        }
    }
    // The "mtdparts=" prefix belongs to the value itself, because the same text is also appended
    // to bootargs, where the kernel looks for that argument.
    std::string strMtdParts = std::string("mtdparts=") + (bNor ? "nor0:" : "nand0:") + strParts;
    const EMU_MTD_NODE_S *pstKernel = EMU_FindNode(vNodes, FLASH_PART_KERNEL);
    // The load command takes offsets on the whole chip, not within a partition. SPI flash has to
    // be probed before it can be read. Without a kernel partition "true" stands in, so that
    // bootcmd remains a valid command list.
    std::string strLoad = pstKernel == nullptr ? "true"
                          : PLAT_Format("%s ${loadaddr} 0x%" PRIx64 " 0x%" PRIx64, bNor ? "sf probe 0; sf read" : "nand read",
                                        pstKernel->ullOffset, pstKernel->ullSize);
    std::string strText;
    for (const std::string &strVar : {
             std::string("baudrate=115200"),
             std::string("bootdelay=1"),
             "ethaddr=" + EMU_NvramValue(st.strNvram, "MAC_ADDRESS", "02:00:00:00:00:01"),
             "board_type=" + st.strBoardType,
             "ver=" + st.strUbootRev,
             std::string("loadaddr=0x82000000"),
             "mtdparts=" + strMtdParts,
             "bootargs=mem=128M console=ttyAMA0,115200 root=/dev/mtdblock" + std::to_string(FLASH_PART_PROGRAM) +
                 (bNor ? " rootfstype=squashfs " : " rootfstype=yaffs2 ") + strMtdParts,
             "bootcmd=" + strLoad + "; bootm ${loadaddr}",
             PLAT_Format("emu_board=profile %d map %d", st.iProfile, st.iMap),
         }) {
        strText += strVar;
        // Each variable ends in a NUL, and the extra NUL after the loop marks the end of the list,
        // as in "a=1\0b=2\0\0".
        strText += '\0';
    }
    strText += '\0';
    return strText;
}

// A small image of the emulator's own, recognisable by its first line and the
// same on every device of the board.
std::string EMU_FactoryImage(const char *pszKind, const EMU_FACTORY_S &st)
{
    std::string str = PLAT_Format("NVRUPD-EMU FACTORY %s IMAGE, board profile %d, partition map %d\n", pszKind,
                                  st.iProfile, st.iMap);
    // Seeding the filler from the first line makes it repeatable for the same kind, profile and
    // map, while the kernel, program and web images differ from each other.
    uint32_t ul = UPDATE_CalcCrc32(str.data(), str.size(), UPDATE_CRC32_INIT);
    while (str.size() < EMU_FACTORY_IMAGE_LEN) {
        // A linear congruential step that relies on 32-bit wraparound. The top byte is taken
        // because the low bits of such a generator repeat after short periods.
        ul = ul * 1664525u + 1013904223u;
        str += static_cast<char>(ul >> 24);
    }
    return str;
}

// Writes one line per image, for example "mtd4 0x0 0x4000 1a2b3c4d factory". The label comes last
// since it may contain spaces. EMU_ReadImageRecords depends on this field order and on the numbers
// being hexadecimal, so the two must change together.
int EMU_WriteRecords(const std::string &strRoot, const std::vector<EMU_IMAGE_REC_S> &vRecs)
{
    std::string strOut;
    for (const auto &r : vRecs) {
        strOut += PLAT_Format("mtd%" PRIu32 " 0x%" PRIx64 " 0x%" PRIx64 " %08" PRIx32 " %s\n", r.uIndex, r.ullOffset,
                              r.ullLength, r.ulCrc, r.strLabel.c_str());
    }
    PLAT_OsFd fd(open((strRoot + g_pszRecords).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || PLAT_WriteAll(fd.Get(), strOut.data(), strOut.size(), ::write) < 0) {
        return -1;
    }
    // The result of closing is passed on, so an error reported that late still counts as a failed
    // write.
    return fd.Close();
}

int EMU_LayFactoryImages(const std::string &strRoot, const std::vector<EMU_MTD_NODE_S> &vNodes,
                         const EMU_FACTORY_S &st, std::vector<EMU_IMAGE_REC_S> &vRecs)
{
    const struct {
        uint32_t uIndex;
        const char *pszKind;
    } astImages[] = {{FLASH_PART_KERNEL, "KERNEL"}, {FLASH_PART_PROGRAM, "PROGRAM"}, {FLASH_PART_ACTIVEX, "WEB"}};
    for (const auto &i : astImages) {
        const EMU_MTD_NODE_S *pstNode = EMU_FindNode(vNodes, i.uIndex);
        // Not every partition map has all three partitions; a missing one gets neither image nor
        // record.
        if (pstNode == nullptr) {
            continue;
        }
        std::string strImage = EMU_FactoryImage(i.pszKind, st);
        if (EMU_WriteBytes(strRoot, *pstNode, 0, strImage) != 0) {
            fprintf(stderr, "nvrupd-emu: cannot write the factory image into /dev/mtd%" PRIu32 ": %s\n", i.uIndex,
                    strerror(errno));
            return -1;
        }
        // Recorded after the write has succeeded, so vRecs describes images that were accepted by
        // the flash.
        vRecs.push_back({i.uIndex, 0, strImage.size(),
                         UPDATE_CalcCrc32(strImage.data(), strImage.size(), UPDATE_CRC32_INIT), "factory"});
    }
    return 0;
}

// Where one image of the package goes: its node and the offset in it (NOR
// boards write at the descriptor's flash offset of the whole chip). -1 with a
// message when it cannot lie there.
int EMU_PlaceImage(const FLASH_LAYOUT_S &stLayout, const std::vector<EMU_MTD_NODE_S> &vNodes,
                   const UPDATE_PKG_FILE_S &stFile, const std::string &strName, const char *pszDevice,
                   const EMU_MTD_NODE_S **ppstNode, uint64_t &ullOffset)
{
    int iIndex = EMU_FlashParseDevice(pszDevice);
    const EMU_MTD_NODE_S *pstNode = iIndex < 0 ? nullptr : EMU_FindNode(vNodes, static_cast<uint32_t>(iIndex));
    if (pstNode == nullptr) {
        fprintf(stderr, "nvrupd-emu: the board has no %s for the image %s\n", pszDevice, strName.c_str());
        return -1;
    }
    ullOffset = 0;
    if (stLayout.ulFlashType == FLASH_TYPE_NOR) {
        const EMU_MTD_NODE_S *pstChip = EMU_FindNode(vNodes, 0);
        // FlashOffset counts from the start of the chip. With the chip at 0, an offset of 0x60000
        // and a partition at 0x50000, the image starts 0x10000 into the node. The 64-bit sum
        // cannot wrap as a 32-bit one could.
        uint64_t ullChip = (pstChip != nullptr ? pstChip->ullOffset : 0) + stFile.FlashOffset;
        // The first test must precede the subtraction, which is unsigned and would wrap for an
        // image placed before the partition.
        if (ullChip < pstNode->ullOffset || ullChip - pstNode->ullOffset > pstNode->ullSize) {
            fprintf(stderr, "nvrupd-emu: the image %s would be written at 0x%08" PRIX32 ", outside %s\n",
                    strName.c_str(), stFile.FlashOffset, pszDevice);
            return -1;
        }
        ullOffset = ullChip - pstNode->ullOffset;
    }
    // For a node of 0x200000 bytes and an offset of 0x10000, a length of 0x1F0000 just fits and
    // one byte more is refused. The message shows the room left after the offset, not the node's
    // full size.
    if (ullOffset + stFile.FileLength > pstNode->ullSize) {
        fprintf(stderr, "nvrupd-emu: the image %s (0x%" PRIx32 " bytes) does not fit %s (0x%" PRIx64 " bytes)\n",
                strName.c_str(), stFile.FileLength, pszDevice, pstNode->ullSize - ullOffset);
        return -1;
    }
    *ppstNode = pstNode;
    return 0;
}

// Copies one image of the package into its place; its record.
int EMU_CopyImage(const std::string &strRoot, const EMU_MTD_NODE_S &stNode, uint64_t ullOffset,
                  const std::string &strPackage, const UPDATE_PKG_FILE_S &stFile, uint32_t &ulCrc)
{
    PLAT_OsFd fd(open(strPackage.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || lseek(fd.Get(), stFile.FileOffset, SEEK_SET) < 0) {
        return -1;
    }
    uint64_t ullLeft = stFile.FileLength;
    ulCrc = UPDATE_CRC32_INIT;
    // An empty chunk means the end to EMU_WriteNode, so a read that stops early needs this flag to
    // be told apart from a finished copy.
    bool bShort = false;
    int iRet = EMU_WriteNode(strRoot, stNode, ullOffset, [&]() {
        // An image of 0x90000 bytes is handed out as 0x40000, 0x40000 and 0x10000, then as an
        // empty string that ends the copy without another read.
        std::string str(static_cast<size_t>(std::min<uint64_t>(ullLeft, EMU_COPY_CHUNK)), '\0');
        ssize_t n = str.empty() ? 0 : PLAT_ReadAll(fd.Get(), str.data(), str.size(), ::read);
        if (n != static_cast<ssize_t>(str.size())) {
            bShort = true;
            return std::string();
        }
        ullLeft -= str.size();
        // The checksum runs over the chunk before EMU_WriteNode pads it, continuing from the
        // previous chunk's value, so it matches the image's own length.
        ulCrc = UPDATE_CalcCrc32(str.data(), str.size(), ulCrc);
        return str;
    });
    // A flash error keeps its own errno; a truncated or unreadable package is reported as EIO.
    if (iRet == 0 && bShort) {
        errno = EIO;
        return -1;
    }
    return iRet;
}

// Installs the package images this board has a device for. The head is read first, for the version
// strings handed back through st, then the descriptor table. Images are checked and written one at
// a time, so a failure leaves the earlier ones on the chip.
int EMU_LayFirmware(const std::string &strRoot, const FLASH_LAYOUT_S &stLayout,
                    const std::vector<EMU_MTD_NODE_S> &vNodes, EMU_FACTORY_S &st, std::vector<EMU_IMAGE_REC_S> &vRecs)
{
    const char *pszPkg = st.strFirmware.c_str();
    UPDATE_PKG_HEAD_S stHead{};
    {
        PLAT_OsFd fd(open(pszPkg, O_RDONLY | O_CLOEXEC));
        if (!fd || PLAT_ReadAll(fd.Get(), &stHead, sizeof(stHead), ::read) != static_cast<ssize_t>(sizeof(stHead))) {
            fprintf(stderr, "nvrupd-emu: cannot read the package %s\n", pszPkg);
            return -1;
        }
    }
    std::unique_ptr<UPDATE_PKG_TABLE_S> pTable = UPDATE_GetPkgFileTable(pszPkg);
    if (!pTable) {
        fprintf(stderr, "nvrupd-emu: cannot read the descriptor table of %s\n", pszPkg);
        return -1;
    }
    UPDATE_HEAD_FIELDS_S stFields{};
    UPDATE_ParseHead(stHead.szHead, &stFields);
    st.strPkgInn = stFields.szInnerVersion;
    st.strPkgPub = stFields.szPubVersion;
    int iImages = 0;
    for (int iPos : g_aiFlashImages) {
        const FLASH_IMAGE_DEV_S &stDev = stLayout.astImageDev[iPos];
        const UPDATE_PKG_FILE_S &stFile = UPDATE_GetPkgFile(pTable.get(), stDev.iPkgIndex);
        // Positions this board does not use and images the package leaves out are normal, not
        // errors.
        if (stDev.pszDevice == nullptr || stFile.FileLength == 0) {
            continue;
        }
        // Checked before the values serve as a file position and a copy length.
        if (!UPDATE_PkgValueValid(stFile.FileLength) || !UPDATE_PkgValueValid(stFile.FileOffset)) {
            fprintf(stderr, "nvrupd-emu: descriptor %d of %s lies beyond 2^31\n", stDev.iPkgIndex, pszPkg);
            return -1;
        }
        // The name field may fill its array without a terminating NUL, so strnlen bounds it. The
        // escaped form is used for the messages as well as the record label.
        std::string strName = EMU_Shown(std::string_view(stFile.FileName, strnlen(stFile.FileName, sizeof(stFile.FileName))));
        const EMU_MTD_NODE_S *pstNode = nullptr;
        uint64_t ullOffset = 0;
        uint32_t ulCrc = 0;
        if (EMU_PlaceImage(stLayout, vNodes, stFile, strName, stDev.pszDevice, &pstNode, ullOffset) != 0) {
            return -1;
        }
        if (EMU_CopyImage(strRoot, *pstNode, ullOffset, st.strFirmware, stFile, ulCrc) != 0) {
            fprintf(stderr, "nvrupd-emu: cannot put the image %s of %s into %s: %s\n", strName.c_str(), pszPkg,
                    stDev.pszDevice, strerror(errno));
            return -1;
        }
        vRecs.push_back({pstNode->uIndex, ullOffset, stFile.FileLength, ulCrc, "old " + strName});
        iImages++;
    }
    // A package with nothing for this board would leave a device without images, so it counts as a
    // failure.
    if (iImages == 0) {
        fprintf(stderr, "nvrupd-emu: the package %s carries no flash image of board profile %d\n", pszPkg, st.iProfile);
        return -1;
    }
    return 0;
}

} // namespace

uint32_t EMU_FactoryEnvSize(const std::string &strUbootRev, const std::vector<EMU_MTD_NODE_S> &vNodes)
{
    // Starts from what the boot loader revision expects and shrinks to the smaller partition:
    // 0x80000 expected with a 0x20000 partition gives 0x20000. Both copies share the result, so
    // one block serves both.
    uint64_t ullSize = UPDATE_BootLoaderEnvSize(strUbootRev.c_str());
    for (uint32_t uIndex : {FLASH_PART_ENV, FLASH_PART_BACKENV}) {
        if (const EMU_MTD_NODE_S *pst = EMU_FindNode(vNodes, uIndex)) {
            ullSize = std::min(ullSize, pst->ullSize);
        }
    }
    return static_cast<uint32_t>(ullSize);
}

int EMU_LayFactory(const std::string &strRoot, const FLASH_LAYOUT_S &stLayout,
                   const std::vector<EMU_MTD_NODE_S> &vNodes, EMU_FACTORY_S &st)
{
    const uint32_t ulEnvSize = EMU_FactoryEnvSize(st.strUbootRev, vNodes);
    std::string strEnv = EMU_EnvText(st, stLayout, vNodes);
    // The first four bytes of the block hold the checksum, leaving ulEnvSize - 4 for the variables
    // and their closing NUL.
    if (strEnv.size() > ulEnvSize - 4) {
        fprintf(stderr, "nvrupd-emu: the environment does not fit its 0x%" PRIx32 " bytes\n", ulEnvSize);
        return -1;
    }
    // Must happen before the checksum, which covers the whole data area including the zero fill:
    // 0x1FFFC bytes for a 0x20000 block.
    strEnv.resize(ulEnvSize - 4, '\0');
    uint32_t ulCrc = UPDATE_EnvCrc32(0, reinterpret_cast<const unsigned char *>(strEnv.data()), strEnv.size());
    // Stored low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
    std::string strBlock = {static_cast<char>(ulCrc), static_cast<char>(ulCrc >> 8), static_cast<char>(ulCrc >> 16),
                            static_cast<char>(ulCrc >> 24)};
    strBlock += strEnv;
    for (uint32_t uIndex : {FLASH_PART_ENV, FLASH_PART_BACKENV}) {
        const EMU_MTD_NODE_S *pstNode = EMU_FindNode(vNodes, uIndex);
        if (pstNode != nullptr && EMU_WriteBytes(strRoot, *pstNode, 0, strBlock) != 0) {
            fprintf(stderr, "nvrupd-emu: cannot write the environment into /dev/mtd%" PRIu32 ": %s\n", uIndex,
                    strerror(errno));
            return -1;
        }
    }
    std::vector<EMU_IMAGE_REC_S> vRecs;
    int iRet = st.strFirmware.empty() ? EMU_LayFactoryImages(strRoot, vNodes, st, vRecs)
                                      : EMU_LayFirmware(strRoot, stLayout, vNodes, st, vRecs);
    if (iRet != 0) {
        return -1;
    }
    // Comes after all images are written, so a failed installation does not leave a record of
    // images that were not completed.
    if (EMU_WriteRecords(strRoot, vRecs) != 0) {
        fprintf(stderr, "nvrupd-emu: cannot write %s%s: %s\n", strRoot.c_str(), g_pszRecords, strerror(errno));
        return -1;
    }
    // On disk now: a file system that allocates late would otherwise change
    // the chip's block count while the device is already in use.
    PLAT_OsFd fdChip(open((strRoot + "/.emu/chip").c_str(), O_RDONLY | O_CLOEXEC));
    // fsync works on the file, not on what this descriptor wrote, so a read-only one also flushes
    // the data written through the flash model.
    if (!fdChip || fsync(fdChip.Get()) != 0) {
        fprintf(stderr, "nvrupd-emu: cannot sync the flash chip of %s: %s\n", strRoot.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// Reads leniently: a file that cannot be opened yields an empty list, and lines that do not parse
// are passed over.
std::vector<EMU_IMAGE_REC_S> EMU_ReadImageRecords(const std::string &strRoot)
{
    std::vector<EMU_IMAGE_REC_S> v;
    std::ifstream in(strRoot + g_pszRecords);
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream ss(strLine);
        std::string strDev;
        EMU_IMAGE_REC_S r;
        // std::hex accepts the offset and length with their 0x prefix and the checksum without
        // one.
        if (!(ss >> strDev >> std::hex >> r.ullOffset >> r.ullLength >> r.ulCrc)) {
            continue;
        }
        // The record holds the bare name, such as mtd4, so "/dev/" is put back for the shared
        // device parser.
        int iIndex = EMU_FlashParseDevice(("/dev/" + strDev).c_str());
        // Skips the separating blank, then takes the rest of the line, so a label such as "old
        // NAME" keeps its inner spaces.
        std::getline(ss >> std::ws, r.strLabel);
        if (iIndex >= 0 && !r.strLabel.empty()) {
            r.uIndex = static_cast<uint32_t>(iIndex);
            v.push_back(r);
        }
    }
    return v;
}

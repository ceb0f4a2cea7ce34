// nvrupd-emu: lays out an emulated device and works on its flash; started under
// the name of a device tool it plays that tool.
#include "emu/model/flash.h"
#include "emu/tools/tools.h"
#include "emu/tools/tool_common.h"
#include "flash/layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The device keeps paths in 64-byte buffers; the longest fixed path it builds
// under the root adds 23 characters.
constexpr size_t EMU_ROOT_MAX = 40;

constexpr const char *g_pszHelp =
    "Usage: nvrupd-emu COMMAND ...\n"
    "\n"
    "Emulated network video recorder for the update tool. Numbers may be written in\n"
    "decimal or in hexadecimal with a 0x prefix.\n"
    "\n"
    "  nvrupd-emu create ROOT [options]\n"
    "      Lay out a new emulated device in ROOT, a new or empty folder whose\n"
    "      absolute path has at most 40 characters, all letters, digits or / . _ + -\n"
    "      (the device's path buffers are small and its shell commands name paths\n"
    "      under ROOT). It gets the flash chip with the partitions of the board\n"
    "      profile's partition map (/dev/mtd0 is the whole chip), /proc/mtd, the\n"
    "      kernel files, /.version, the work folders, the update tool as\n"
    "      /usr/bin/update and /bin/busybox, and the device tool doubles.\n"
    "        --profile N             board profile and partition map N (default %d)\n"
    "        --board-type TEXT       /proc/board_type (default %s)\n"
    "        --uboot-rev TEXT        /proc/uboot_rev (default %s)\n"
    "        --pub VERSION           PUB: of /.version (default %s)\n"
    "        --inn VERSION           INN: of /.version (default %s)\n"
    "        --build \"DATE TIME\"     BUILD: of /.version (default %s)\n"
    "        --update PATH           the update executable to install (default: update\n"
    "                                beside nvrupd-emu)\n"
    "        --init-ignores-signals  the emulated init ignores SIGTERM instead of\n"
    "                                rebooting\n"
    "\n"
    "  nvrupd-emu dump ROOT DEVICE [--offset N] [--length N]\n"
    "      Write bytes of DEVICE (for example /dev/mtd4) to standard output; default:\n"
    "      the whole device.\n"
    "\n"
    "  nvrupd-emu bad ROOT DEVICE [BLOCK [--clear]]\n"
    "      Mark erase block BLOCK of a NAND device bad (counted in that device's erase\n"
    "      blocks), or clear it with --clear. A bad block is a place on the chip, so\n"
    "      /dev/mtd0 sees it too. Without BLOCK list the bad blocks of DEVICE, one\n"
    "      line each: the block number and its offset in DEVICE.\n"
    "\n"
    "  nvrupd-emu fault ROOT DEVICE [OPTION...]\n"
    "      Inject faults into the device node DEVICE (a fault of /dev/mtd0 touches\n"
    "      only what is done through /dev/mtd0). Counted faults hold across processes\n"
    "      until used up, --badblock-unsupported until --clear. Without options show\n"
    "      the faults that are set.\n"
    "        --fail-erases K         the next K erases fail with EIO\n"
    "        --fail-writes K         the next K writes fail with EIO\n"
    "        --fail-erase-at N       the Nth erase from now fails with EIO\n"
    "        --fail-write-at N       the Nth write from now fails with EIO\n"
    "        --drop-writes K         the next K writes report success but store nothing\n"
    "        --flip-writes K         the next K writes report success but flip one bit\n"
    "        --badblock-unsupported  MEMGETBADBLOCK fails with EOPNOTSUPP\n"
    "        --clear                 remove every fault of DEVICE (before the others)\n"
    "\n"
    "  nvrupd-emu calls ROOT [--times]\n"
    "      List the calls recorded by the device's tools, init and flash.\n"
    "\n"
    "  nvrupd-emu --help\n"
    "      This text.\n"
    "\n"
    "The flash behaves like the kernel's MTD devices on real flash: an erase must\n"
    "cover whole erase blocks and sets them to 0xFF, a write only clears bits (so a\n"
    "write without an erase corrupts), NAND writes whole 2048-byte pages, bad blocks\n"
    "refuse erase and write with EIO, MEMUNLOCK is recorded among the calls.\n"
    "\n"
    "Run the update tool on a device with NVRUPD_ROOT=ROOT (and NVRUPD_TIMESCALE to\n"
    "scale its pauses).\n";

constexpr const char *g_pszDefBoardType = "NVR-GA08";
constexpr const char *g_pszDefUbootRev = "V158";
constexpr const char *g_pszDefPub = "B3216P05";
constexpr const char *g_pszDefInn = "KRDXV300R003B03";
constexpr const char *g_pszDefBuild = "2026-01-15 10:20:30";

constexpr const char *g_pszNvram = "DEVICE_SERIAL_NUMBER:EMU00000000001\n"
                                   "MAC_ADDRESS:02:00:00:00:00:01\n"
                                   "BOARD_SERIAL_NUMBER:EMUB0000000001\n"
                                   "ACTIVE_CODE:0000-0000-0000\n";

constexpr const char *g_pszDevcap = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                    "<DevCap>\n"
                                    "  <ACustomCfg SupportLanguage=\"3\"/>\n"
                                    "  <CurLanguage>1</CurLanguage>\n"
                                    "</DevCap>\n";

// The build's profile: the one FLASH_InitLayout binds.
int EMU_DefaultProfile()
{
    FLASH_LAYOUT_S *pst = nullptr;
    if (FLASH_InitLayout(&pst) != 0) {
        return 0;
    }
    for (int i = 0; i < FLASH_TABLE_COUNT; i++) {
        if (FLASH_FindLayout(i) == pst) {
            return i;
        }
    }
    return 0;
}

std::string EMU_SelfExe()
{
    char sz[4096];
    ssize_t n = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    if (n <= 0) {
        return "";
    }
    sz[n] = '\0';
    return sz;
}

std::string EMU_StripSlashes(std::string str)
{
    while (str.size() > 1 && str.back() == '/') {
        str.pop_back();
    }
    return str;
}

int EMU_WriteText(const std::string &strPath, const std::string &strText, mode_t uMode = 0644)
{
    int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, uMode);
    if (iFd < 0) {
        return -1;
    }
    size_t uDone = 0;
    while (uDone < strText.size()) {
        ssize_t n = write(iFd, strText.data() + uDone, strText.size() - uDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            int iErr = errno;
            close(iFd);
            errno = iErr;
            return -1;
        }
        uDone += static_cast<size_t>(n);
    }
    return close(iFd);
}

int EMU_CopyExe(const std::string &strFrom, const std::string &strTo)
{
    EMU_FD_C<close> fdIn(open(strFrom.c_str(), O_RDONLY | O_CLOEXEC));
    if (fdIn.Get() < 0) {
        return -1;
    }
    EMU_FD_C<close> fdOut(open(strTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (fdOut.Get() < 0) {
        return -1;
    }
    std::vector<char> vBuf(64 * 1024);
    for (;;) {
        ssize_t n = read(fdIn.Get(), vBuf.data(), vBuf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        for (ssize_t uDone = 0; uDone < n;) {
            ssize_t w = write(fdOut.Get(), vBuf.data() + uDone, static_cast<size_t>(n - uDone));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return -1;
            }
            uDone += w;
        }
    }
    return fchmod(fdOut.Get(), 0755);
}

// 1 for an empty folder, 0 for a non-empty one, -1 when it cannot be read.
int EMU_DirIsEmpty(const std::string &strDir)
{
    DIR *pDir = opendir(strDir.c_str());
    if (pDir == nullptr) {
        return -1;
    }
    int iEmpty = 1;
    while (struct dirent *pst = readdir(pDir)) {
        if (strcmp(pst->d_name, ".") != 0 && strcmp(pst->d_name, "..") != 0) {
            iEmpty = 0;
            break;
        }
    }
    closedir(pDir);
    return iEmpty;
}

int EMU_RemoveEntry(const char *pszPath, const struct stat *, int, struct FTW *)
{
    remove(pszPath);
    return 0;
}

// Empties (and, when we made it, removes) a root whose creation failed.
void EMU_UndoCreate(const std::string &strRoot, bool bMadeRoot)
{
    if (bMadeRoot) {
        nftw(strRoot.c_str(), EMU_RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        return;
    }
    DIR *pDir = opendir(strRoot.c_str());
    if (pDir == nullptr) {
        return;
    }
    while (struct dirent *pst = readdir(pDir)) {
        if (strcmp(pst->d_name, ".") != 0 && strcmp(pst->d_name, "..") != 0) {
            nftw((strRoot + "/" + pst->d_name).c_str(), EMU_RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    closedir(pDir);
}

bool EMU_ParseNumber(const char *pszOpt, const char *pszValue, uint64_t &ull)
{
    unsigned long long u = 0;
    if (pszValue == nullptr || !EMU_ParseU64(pszValue, u)) {
        fprintf(stderr, "nvrupd-emu: %s needs a number (decimal or 0x hexadecimal), not '%s'\n", pszOpt,
                pszValue ? pszValue : "");
        return false;
    }
    ull = u;
    return true;
}

struct EMU_CREATE_ARGS_S {
    std::string strRoot;
    int iProfile = -1;
    std::string strBoardType = g_pszDefBoardType;
    std::string strUbootRev = g_pszDefUbootRev;
    std::string strPub = g_pszDefPub;
    std::string strInn = g_pszDefInn;
    std::string strBuild = g_pszDefBuild;
    std::string strUpdate;
    bool bInitIgnores = false;
};

bool EMU_IsOneLine(const std::string &str) { return str.find_first_of("\r\n") == std::string::npos; }

int EMU_ParseCreate(int argc, char *argv[], EMU_CREATE_ARGS_S &st)
{
    struct {
        const char *pszOpt;
        std::string *pstr;
    } astText[] = {
        {"--board-type", &st.strBoardType}, {"--uboot-rev", &st.strUbootRev}, {"--pub", &st.strPub},
        {"--inn", &st.strInn},              {"--build", &st.strBuild},        {"--update", &st.strUpdate},
    };
    for (int i = 1; i < argc; i++) {
        const char *psz = argv[i];
        if (strcmp(psz, "--init-ignores-signals") == 0) {
            st.bInitIgnores = true;
            continue;
        }
        if (strcmp(psz, "--profile") == 0) {
            uint64_t ull = 0;
            if (i + 1 >= argc || !EMU_ParseNumber(psz, argv[i + 1], ull)) {
                if (i + 1 >= argc) {
                    fprintf(stderr, "nvrupd-emu: --profile needs a number\n");
                }
                return -1;
            }
            if (ull >= FLASH_TABLE_COUNT) {
                fprintf(stderr, "nvrupd-emu: no board profile %" PRIu64 " (there are 0 to %d)\n", ull,
                        FLASH_TABLE_COUNT - 1);
                return -1;
            }
            st.iProfile = static_cast<int>(ull);
            i++;
            continue;
        }
        bool bText = false;
        for (const auto &t : astText) {
            if (strcmp(psz, t.pszOpt) == 0) {
                if (i + 1 >= argc) {
                    fprintf(stderr, "nvrupd-emu: %s needs a value\n", psz);
                    return -1;
                }
                *t.pstr = argv[++i];
                if (!EMU_IsOneLine(*t.pstr)) {
                    fprintf(stderr, "nvrupd-emu: %s must be one line\n", psz);
                    return -1;
                }
                bText = true;
                break;
            }
        }
        if (bText) {
            continue;
        }
        if (psz[0] == '-' || !st.strRoot.empty()) {
            fprintf(stderr, "nvrupd-emu create: unknown option or extra word '%s' (see nvrupd-emu --help)\n", psz);
            return -1;
        }
        st.strRoot = psz;
    }
    if (st.strRoot.empty()) {
        fprintf(stderr, "nvrupd-emu create: no ROOT given (see nvrupd-emu --help)\n");
        return -1;
    }
    return 0;
}

// The MTD nodes of a partition map: node K is record K for every record with a
// size; node 0 is the whole chip even where the map leaves record 0 empty.
int EMU_NodesOfMap(const FLASH_LAYOUT_S &stLayout, const FLASH_PART_S *pstParts, uint64_t &ullChip,
                   std::vector<EMU_MTD_NODE_S> &vNodes)
{
    bool bNand = stLayout.ulFlashType != FLASH_TYPE_NOR;
    ullChip = 0;
    for (int k = 0; k < FLASH_PART_COUNT; k++) {
        ullChip = std::max<uint64_t>(ullChip, static_cast<uint64_t>(pstParts[k].ulOffset) + pstParts[k].ulSize);
    }
    uint32_t ulChipErase = pstParts[0].ulEraseSize;
    vNodes.clear();
    for (int k = 0; k < FLASH_PART_COUNT; k++) {
        const FLASH_PART_S &p = pstParts[k];
        EMU_MTD_NODE_S st;
        st.uIndex = static_cast<uint32_t>(k);
        st.ullOffset = p.ulOffset;
        st.ullSize = p.ulSize;
        if (k == 0 && p.ulSize == 0) {
            st.ullOffset = 0;
            st.ullSize = ullChip;
        }
        if (st.ullSize == 0) {
            continue;
        }
        st.ulEraseSize = (p.ulEraseSize != 0) ? p.ulEraseSize : ulChipErase;
        st.ulWriteSize = bNand ? EMU_NAND_PAGE_SIZE : 1;
        st.enType = bNand ? EMU_FLASH_NAND : EMU_FLASH_NOR;
        st.strName.assign(p.szName, strnlen(p.szName, sizeof(p.szName)));
        if (st.strName.empty() || st.strName.find_first_of(" \t\n") != std::string::npos || st.ulEraseSize == 0) {
            fprintf(stderr, "nvrupd-emu: partition record %d of the map cannot be emulated\n", k);
            return -1;
        }
        vNodes.push_back(st);
    }
    return 0;
}

int EMU_LayOut(const EMU_CREATE_ARGS_S &st, const std::string &strRoot, int iProfile)
{
    FLASH_LAYOUT_S *pstLayout = FLASH_FindLayout(iProfile);
    FLASH_PART_S *pstParts = FLASH_FindPartTable(iProfile);
    if (pstLayout == nullptr || pstParts == nullptr) {
        fprintf(stderr, "nvrupd-emu: board profile %d or its partition map is not in this build\n", iProfile);
        return -1;
    }
    uint64_t ullChip = 0;
    std::vector<EMU_MTD_NODE_S> vNodes;
    if (EMU_NodesOfMap(*pstLayout, pstParts, ullChip, vNodes) != 0) {
        return -1;
    }
    for (const char *pszDir : {"/dev", "/proc", "/proc/rmc", "/var", "/var/log", "/var/runtime", "/var/runtime/log",
                               "/var/devcap", "/tmp", "/bin", "/usr", "/usr/bin", "/usr/sbin"}) {
        std::string strDir = strRoot + pszDir;
        if (mkdir(strDir.c_str(), 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "nvrupd-emu: cannot make %s: %s\n", strDir.c_str(), strerror(errno));
            return -1;
        }
    }
    if (EMU_FlashCreate(strRoot, ullChip, vNodes) != 0) {
        fprintf(stderr, "nvrupd-emu: cannot lay out the flash chip in %s/.emu: %s\n", strRoot.c_str(),
                strerror(errno));
        return -1;
    }
    struct {
        const char *pszRel;
        std::string strText;
    } astFiles[] = {
        {"/proc/mtd", EMU_FlashProcMtd(vNodes)},
        {"/proc/board_type", st.strBoardType + "\n"},
        {"/proc/uboot_rev", st.strUbootRev + "\n"},
        {"/proc/nvram", g_pszNvram},
        {"/proc/rmc/test", ""},
        {"/.version", "PUB: " + st.strPub + "\nINN: " + st.strInn + "\nBUILD: " + st.strBuild + "\n"},
        {"/var/devcap/devcap.xml", g_pszDevcap},
        {"/.emu/init", st.bInitIgnores ? "ignore\n" : "reboot\n"},
    };
    for (const auto &f : astFiles) {
        std::string strPath = strRoot + f.pszRel;
        if (EMU_WriteText(strPath, f.strText) != 0) {
            fprintf(stderr, "nvrupd-emu: cannot write %s: %s\n", strPath.c_str(), strerror(errno));
            return -1;
        }
    }
    std::string strSelf = EMU_SelfExe();
    std::string strUpdate = st.strUpdate;
    bool bDefault = strUpdate.empty();
    if (bDefault) {
        strUpdate = strSelf.substr(0, strSelf.rfind('/') + 1) + "update";
    }
    if (access(strUpdate.c_str(), R_OK) != 0) {
        if (!bDefault) {
            fprintf(stderr, "nvrupd-emu: cannot read the update executable %s: %s\n", strUpdate.c_str(),
                    strerror(errno));
            return -1;
        }
        // A device for flash work alone does not need the tool.
        fprintf(stderr, "nvrupd-emu: warning: no update executable at %s; /usr/bin/update and /bin/busybox "
                        "are left out\n", strUpdate.c_str());
    } else {
        for (const char *pszRel : {"/usr/bin/update", "/bin/busybox"}) {
            if (EMU_CopyExe(strUpdate, strRoot + pszRel) != 0) {
                fprintf(stderr, "nvrupd-emu: cannot copy %s to %s%s: %s\n", strUpdate.c_str(), strRoot.c_str(),
                        pszRel, strerror(errno));
                return -1;
            }
        }
    }
    return EMU_InstallTools(strRoot.c_str(), strSelf.c_str());
}

int EMU_CreateMain(int argc, char *argv[])
{
    EMU_CREATE_ARGS_S st;
    if (EMU_ParseCreate(argc, argv, st) != 0) {
        return 1;
    }
    std::string strRoot = EMU_StripSlashes(st.strRoot);
    if (strRoot[0] != '/') {
        char szCwd[4096];
        if (getcwd(szCwd, sizeof(szCwd)) == nullptr) {
            fprintf(stderr, "nvrupd-emu: cannot find the current folder: %s\n", strerror(errno));
            return 1;
        }
        strRoot = EMU_StripSlashes(std::string(szCwd) + "/" + strRoot);
    }
    if (strRoot == "/") {
        fprintf(stderr, "nvrupd-emu: refusing to lay out a device in /\n");
        return 1;
    }
    if (!EMU_RootIsSafe(strRoot)) {
        // The tool builds shell command lines from paths under the root.
        fprintf(stderr, "nvrupd-emu: ROOT %s may hold only letters, digits and / . _ + -\n", strRoot.c_str());
        return 1;
    }
    if (strRoot.size() > EMU_ROOT_MAX) {
        fprintf(stderr, "nvrupd-emu: ROOT %s is %zu characters long; at most %zu fit the device's path "
                        "buffers\n", strRoot.c_str(), strRoot.size(), EMU_ROOT_MAX);
        return 1;
    }
    bool bMadeRoot = false;
    struct stat stStat;
    if (lstat(strRoot.c_str(), &stStat) == 0) {
        if (!S_ISDIR(stStat.st_mode)) {
            fprintf(stderr, "nvrupd-emu: ROOT %s exists and is not a folder\n", strRoot.c_str());
            return 1;
        }
        int iEmpty = EMU_DirIsEmpty(strRoot);
        if (iEmpty != 1) {
            fprintf(stderr, "nvrupd-emu: ROOT %s %s\n", strRoot.c_str(),
                    iEmpty == 0 ? "is not empty; give a new or empty folder" : "cannot be read");
            return 1;
        }
    } else if (mkdir(strRoot.c_str(), 0755) != 0) {
        fprintf(stderr, "nvrupd-emu: cannot make ROOT %s: %s\n", strRoot.c_str(), strerror(errno));
        return 1;
    } else {
        bMadeRoot = true;
    }
    int iProfile = (st.iProfile >= 0) ? st.iProfile : EMU_DefaultProfile();
    if (EMU_LayOut(st, strRoot, iProfile) != 0) {
        EMU_UndoCreate(strRoot, bMadeRoot);
        return 1;
    }
    return 0;
}

// ROOT and DEVICE of the flash commands; the node is looked up in the root.
int EMU_OpenTarget(const char *pszRoot, const char *pszDevice, std::string &strRoot, EMU_MTD_NODE_S &stNode)
{
    strRoot = EMU_StripSlashes(pszRoot);
    struct stat st;
    if (stat((strRoot + "/.emu/mtd").c_str(), &st) != 0) {
        fprintf(stderr, "nvrupd-emu: %s is not an emulated device (made with nvrupd-emu create)\n", pszRoot);
        return -1;
    }
    int iIndex = EMU_FlashParseDevice(pszDevice);
    if (iIndex < 0) {
        fprintf(stderr, "nvrupd-emu: DEVICE must be written /dev/mtdN, not '%s'\n", pszDevice);
        return -1;
    }
    if (EMU_FlashFindNode(strRoot, static_cast<uint32_t>(iIndex), stNode) != 0) {
        fprintf(stderr, "nvrupd-emu: %s is not part of the flash chip of %s\n", pszDevice, pszRoot);
        return -1;
    }
    return 0;
}

int EMU_DumpMain(int argc, char *argv[])
{
    std::vector<const char *> vWords;
    uint64_t ullOffset = 0, ullLength = 0;
    bool bLength = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--offset") == 0 || strcmp(argv[i], "--length") == 0) {
            bool bOff = argv[i][2] == 'o';
            if (!EMU_ParseNumber(argv[i], (i + 1 < argc) ? argv[i + 1] : nullptr, bOff ? ullOffset : ullLength)) {
                return 1;
            }
            bLength = bLength || !bOff;
            i++;
        } else if (argv[i][0] == '-') {
            fprintf(stderr, "nvrupd-emu dump: unknown option '%s' (see nvrupd-emu --help)\n", argv[i]);
            return 1;
        } else {
            vWords.push_back(argv[i]);
        }
    }
    if (vWords.size() != 2) {
        fprintf(stderr, "usage: nvrupd-emu dump ROOT DEVICE [--offset N] [--length N]\n");
        return 1;
    }
    std::string strRoot;
    EMU_MTD_NODE_S stNode;
    if (EMU_OpenTarget(vWords[0], vWords[1], strRoot, stNode) != 0) {
        return 1;
    }
    if (!bLength) {
        ullLength = (ullOffset < stNode.ullSize) ? stNode.ullSize - ullOffset : 0;
    }
    if (ullOffset > stNode.ullSize || ullLength > stNode.ullSize - ullOffset) {
        fprintf(stderr, "nvrupd-emu dump: offset 0x%" PRIx64 " length 0x%" PRIx64 " is outside %s (0x%" PRIx64
                        " bytes)\n", ullOffset, ullLength, vWords[1], stNode.ullSize);
        return 1;
    }
    EMU_FLASH_S *pstFlash = EMU_FlashOpen(strRoot, stNode.uIndex, O_RDONLY);
    if (pstFlash == nullptr) {
        fprintf(stderr, "nvrupd-emu dump: cannot open %s: %s\n", vWords[1], strerror(errno));
        return 1;
    }
    std::vector<char> vBuf(256 * 1024);
    int iRet = 0;
    for (uint64_t ullDone = 0; ullDone < ullLength && iRet == 0;) {
        size_t uChunk = static_cast<size_t>(std::min<uint64_t>(vBuf.size(), ullLength - ullDone));
        ssize_t n = EMU_FlashPread(pstFlash, vBuf.data(), uChunk, ullOffset + ullDone);
        if (n != static_cast<ssize_t>(uChunk)) {
            fprintf(stderr, "nvrupd-emu dump: read of %s failed: %s\n", vWords[1], strerror(errno));
            iRet = 1;
        } else if (fwrite(vBuf.data(), 1, uChunk, stdout) != uChunk) {
            fprintf(stderr, "nvrupd-emu dump: cannot write the output: %s\n", strerror(errno));
            iRet = 1;
        }
        ullDone += uChunk;
    }
    EMU_FlashClose(pstFlash);
    if (fflush(stdout) != 0 && iRet == 0) {
        fprintf(stderr, "nvrupd-emu dump: cannot write the output: %s\n", strerror(errno));
        iRet = 1;
    }
    return iRet;
}

int EMU_BadMain(int argc, char *argv[])
{
    std::vector<const char *> vWords;
    bool bClear = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--clear") == 0) {
            bClear = true;
        } else if (argv[i][0] == '-') {
            fprintf(stderr, "nvrupd-emu bad: unknown option '%s' (see nvrupd-emu --help)\n", argv[i]);
            return 1;
        } else {
            vWords.push_back(argv[i]);
        }
    }
    if (vWords.size() < 2 || vWords.size() > 3 || (bClear && vWords.size() != 3)) {
        fprintf(stderr, "usage: nvrupd-emu bad ROOT DEVICE [BLOCK [--clear]]\n");
        return 1;
    }
    std::string strRoot;
    EMU_MTD_NODE_S stNode;
    if (EMU_OpenTarget(vWords[0], vWords[1], strRoot, stNode) != 0) {
        return 1;
    }
    if (vWords.size() == 2) {
        std::vector<uint64_t> vBlocks;
        if (EMU_FlashListBad(strRoot, stNode.uIndex, vBlocks) != 0) {
            fprintf(stderr, "nvrupd-emu bad: cannot read the bad blocks: %s\n", strerror(errno));
            return 1;
        }
        for (uint64_t ull : vBlocks) {
            printf("%" PRIu64 " 0x%08" PRIx64 "\n", ull, ull * stNode.ulEraseSize);
        }
        return (fflush(stdout) == 0) ? 0 : 1;
    }
    uint64_t ullBlock = 0;
    if (!EMU_ParseNumber("BLOCK", vWords[2], ullBlock)) {
        return 1;
    }
    if (stNode.enType != EMU_FLASH_NAND) {
        fprintf(stderr, "nvrupd-emu bad: %s is NOR flash, which has no bad blocks\n", vWords[1]);
        return 1;
    }
    uint64_t ullBlocks = (stNode.ullSize + stNode.ulEraseSize - 1) / stNode.ulEraseSize;
    if (ullBlock >= ullBlocks) {
        fprintf(stderr, "nvrupd-emu bad: %s has %" PRIu64 " erase blocks (0 to %" PRIu64 "), not block %" PRIu64 "\n",
                vWords[1], ullBlocks, ullBlocks - 1, ullBlock);
        return 1;
    }
    if (EMU_FlashSetBad(strRoot, stNode.uIndex, ullBlock, !bClear) != 0) {
        fprintf(stderr, "nvrupd-emu bad: cannot change block %" PRIu64 " of %s: %s\n", ullBlock, vWords[1],
                strerror(errno));
        return 1;
    }
    return 0;
}

void EMU_PrintFault(const EMU_FAULT_S &st)
{
    struct {
        const char *pszOpt;
        uint32_t uValue;
    } astItems[] = {
        {"--fail-erases", st.uFailErases},   {"--fail-writes", st.uFailWrites}, {"--fail-erase-at", st.uFailEraseAt},
        {"--fail-write-at", st.uFailWriteAt}, {"--drop-writes", st.uDropWrites}, {"--flip-writes", st.uFlipWrites},
    };
    for (const auto &it : astItems) {
        if (it.uValue != 0) {
            printf("%s %" PRIu32 "\n", it.pszOpt, it.uValue);
        }
    }
    if (st.uFailEraseAt != 0) {
        printf("erases since set: %" PRIu32 "\n", st.uEraseCount);
    }
    if (st.uFailWriteAt != 0) {
        printf("writes since set: %" PRIu32 "\n", st.uWriteCount);
    }
    if (st.bBadBlockUnsupported) {
        printf("--badblock-unsupported\n");
    }
}

int EMU_FaultMain(int argc, char *argv[])
{
    if (argc < 3 || argv[1][0] == '-' || argv[2][0] == '-') {
        fprintf(stderr, "usage: nvrupd-emu fault ROOT DEVICE [OPTION...] (see nvrupd-emu --help)\n");
        return 1;
    }
    std::string strRoot;
    EMU_MTD_NODE_S stNode;
    if (EMU_OpenTarget(argv[1], argv[2], strRoot, stNode) != 0) {
        return 1;
    }
    EMU_FAULT_S stNew;
    struct {
        const char *pszOpt;
        uint32_t EMU_FAULT_S::*pMember;
        uint32_t EMU_FAULT_S::*pCounter; // restarts when the option is given
        bool bSet;
    } astOpts[] = {
        {"--fail-erases", &EMU_FAULT_S::uFailErases, nullptr, false},
        {"--fail-writes", &EMU_FAULT_S::uFailWrites, nullptr, false},
        {"--fail-erase-at", &EMU_FAULT_S::uFailEraseAt, &EMU_FAULT_S::uEraseCount, false},
        {"--fail-write-at", &EMU_FAULT_S::uFailWriteAt, &EMU_FAULT_S::uWriteCount, false},
        {"--drop-writes", &EMU_FAULT_S::uDropWrites, nullptr, false},
        {"--flip-writes", &EMU_FAULT_S::uFlipWrites, nullptr, false},
    };
    bool bClear = false, bNoBad = false;
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--clear") == 0) {
            bClear = true;
            continue;
        }
        if (strcmp(argv[i], "--badblock-unsupported") == 0) {
            bNoBad = true;
            continue;
        }
        bool bKnown = false;
        for (auto &o : astOpts) {
            if (strcmp(argv[i], o.pszOpt) != 0) {
                continue;
            }
            uint64_t ull = 0;
            if (!EMU_ParseNumber(o.pszOpt, (i + 1 < argc) ? argv[i + 1] : nullptr, ull)) {
                return 1;
            }
            if (ull > UINT32_MAX) {
                fprintf(stderr, "nvrupd-emu fault: %s %s is too large\n", o.pszOpt, argv[i + 1]);
                return 1;
            }
            stNew.*o.pMember = static_cast<uint32_t>(ull);
            o.bSet = true;
            bKnown = true;
            i++;
            break;
        }
        if (!bKnown) {
            fprintf(stderr, "nvrupd-emu fault: unknown option '%s' (see nvrupd-emu --help)\n", argv[i]);
            return 1;
        }
    }
    EMU_FAULT_S stFault;
    if (EMU_FlashGetFault(strRoot, stNode.uIndex, stFault) != 0) {
        fprintf(stderr, "nvrupd-emu fault: cannot read the faults of %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    bool bAny = bClear || bNoBad;
    for (const auto &o : astOpts) {
        bAny = bAny || o.bSet;
    }
    if (!bAny) {
        EMU_PrintFault(stFault);
        return (fflush(stdout) == 0) ? 0 : 1;
    }
    if (bClear) {
        stFault = EMU_FAULT_S{};
    }
    for (const auto &o : astOpts) {
        if (o.bSet) {
            stFault.*o.pMember = stNew.*o.pMember;
            if (o.pCounter != nullptr) {
                stFault.*o.pCounter = 0;
            }
        }
    }
    stFault.bBadBlockUnsupported = stFault.bBadBlockUnsupported || bNoBad;
    if (EMU_FlashSetFault(strRoot, stNode.uIndex, stFault) != 0) {
        fprintf(stderr, "nvrupd-emu fault: cannot set the faults of %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    return 0;
}

void EMU_PrintHelp(FILE *pf)
{
    fprintf(pf, g_pszHelp, EMU_DefaultProfile(), g_pszDefBoardType, g_pszDefUbootRev, g_pszDefPub, g_pszDefInn,
            g_pszDefBuild);
}

} // namespace

int main(int argc, char *argv[])
{
    const char *pszName = (argc > 0 && argv[0] != nullptr) ? argv[0] : "nvrupd-emu";
    const char *pszBase = strrchr(pszName, '/');
    pszBase = (pszBase != nullptr) ? pszBase + 1 : pszName;
    if (EMU_IsToolName(pszBase)) {
        return EMU_ToolMain(pszBase, argc, argv);
    }
    if (argc < 2) {
        EMU_PrintHelp(stderr);
        return 1;
    }
    std::string strCmd = argv[1];
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || (i == 1 && (strCmd == "-h" || strCmd == "help"))) {
            EMU_PrintHelp(stdout);
            return 0;
        }
    }
    struct {
        const char *pszCmd;
        int (*pfnMain)(int, char *[]);
    } astCmds[] = {
        {"create", EMU_CreateMain}, {"dump", EMU_DumpMain},   {"bad", EMU_BadMain},
        {"fault", EMU_FaultMain},   {"calls", EMU_CallsMain},
    };
    for (const auto &c : astCmds) {
        if (strCmd == c.pszCmd) {
            return c.pfnMain(argc - 1, argv + 1);
        }
    }
    fprintf(stderr, "nvrupd-emu: unknown command '%s' (see nvrupd-emu --help)\n", argv[1]);
    return 1;
}

// nvrupd-emu create: lays out an emulated device in a new or empty folder.
#include "emu/model/flash.h"
#include "emu/tools/commands.h"
#include "emu/tools/tool_common.h"
#include "emu/tools/tools.h"
#include "flash/layout.h"
#include "package/pkg_sig.h"
#include "platform/sysio.h"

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

// What /proc/nvram holds unless --nvram names a file, which replaces it as a whole. The name ends
// at the first colon of a line; a value may hold more, as the MAC address does.
constexpr const char *g_pszNvram = "DEVICE_SERIAL_NUMBER:EMU00000000001\n"
                                   "MAC_ADDRESS:02:00:00:00:00:01\n"
                                   "BOARD_SERIAL_NUMBER:EMUB0000000001\n"
                                   "ACTIVE_CODE:0000-0000-0000\n";

// What /var/devcap/devcap.xml holds unless --devcap names a file.
constexpr const char *g_pszDevcap = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                    "<DevCap>\n"
                                    "  <ACustomCfg SupportLanguage=\"3\"/>\n"
                                    "  <CurLanguage>1</CurLanguage>\n"
                                    "</DevCap>\n";

// The path of the running nvrupd-emu: EMU_InstallUpdate looks for the update executable beside it
// and EMU_InstallTools is given it. Empty when the link cannot be read.
std::string EMU_SelfExe()
{
    char sz[4096];
    // readlink adds no NUL, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    if (n <= 0) {
        return "";
    }
    sz[n] = '\0';
    return sz;
}

// Replaces the file's content. uMode counts only when the file is made here, and the umask still
// applies to it.
int EMU_WriteText(const std::string &strPath, const std::string &strText, mode_t uMode = 0644)
{
    PLAT_OsFd fd(open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, uMode));
    if (!fd || PLAT_WriteAll(fd.Get(), strText.data(), strText.size(), ::write) < 0) {
        return -1;
    }
    // The close is part of the result, since some file systems report a failed write only then.
    return fd.Close();
}

int EMU_ReadText(const std::string &strPath, std::string &strText)
{
    PLAT_OsFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    // Cleared only once the file is open, so a file that cannot be opened leaves the caller's text
    // untouched.
    strText.clear();
    char ac[4096];
    for (;;) {
        ssize_t n = PLAT_ReadAll(fd.Get(), ac, sizeof(ac), ::read);
        if (n < 0) {
            return -1;
        }
        strText.append(ac, static_cast<size_t>(n));
        // A chunk that is not full means the end of the file. A file of exactly 4096 bytes takes a
        // second round, which reads 0 bytes.
        if (static_cast<size_t>(n) < sizeof(ac)) {
            return 0;
        }
    }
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
        // readdir also returns the folder itself and its parent, which do not make it non-empty.
        if (strcmp(pst->d_name, ".") != 0 && strcmp(pst->d_name, "..") != 0) {
            iEmpty = 0;
            break;
        }
    }
    closedir(pDir);
    return iEmpty;
}

// The nftw callback of EMU_UndoCreate. It returns 0 even when remove fails, because any other
// value would end the walk and leave the rest behind.
int EMU_RemoveEntry(const char *pszPath, const struct stat *, int, struct FTW *)
{
    remove(pszPath);
    return 0;
}

// Empties (and, when we made it, removes) a root whose creation failed.
void EMU_UndoCreate(const std::string &strRoot, bool bMadeRoot)
{
    if (bMadeRoot) {
        // FTW_DEPTH visits the content of a folder before the folder, which can be removed only
        // when empty; FTW_PHYS does not follow links, so a link is removed and its target left
        // alone.
        nftw(strRoot.c_str(), EMU_RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        return;
    }
    DIR *pDir = opendir(strRoot.c_str());
    if (pDir == nullptr) {
        return;
    }
    // A folder the caller already had stays and only its entries go. EMU_TakeRoot found it empty,
    // so they date from after that check.
    while (struct dirent *pst = readdir(pDir)) {
        if (strcmp(pst->d_name, ".") != 0 && strcmp(pst->d_name, "..") != 0) {
            nftw((strRoot + "/" + pst->d_name).c_str(), EMU_RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    closedir(pDir);
}

// The command line of create. An iProfile or iMap of -1 means not given, and EMU_CreateMain then
// picks one; an empty strUpdate, strNvramFile or strDevcapFile means the default, and an empty
// strSigningKey means no key.
struct EMU_CREATE_ARGS_S {
    std::string strRoot;
    int iProfile = -1;
    int iMap = -1;
    std::string strBoardType = g_pszDefBoardType;
    std::string strUbootRev = g_pszDefUbootRev;
    std::string strPub = g_pszDefPub;
    std::string strInn = g_pszDefInn;
    std::string strBuild = g_pszDefBuild;
    std::string strUpdate;
    std::string strNvramFile;
    std::string strDevcapFile;
    std::string strSigningKey;
    bool bInitIgnores = false;
};

// The values end up in line-based files such as /proc/board_type and /.version, where a line break
// would start a line of its own.
bool EMU_IsOneLine(const std::string &str) { return str.find_first_of("\r\n") == std::string::npos; }

// --profile N at argv[i] (i moves past the value); -1 with a message.
int EMU_ParseProfile(int argc, char *argv[], int &i, EMU_CREATE_ARGS_S &st)
{
    // Serves --profile and --map alike, which share their range and differ only in the field set
    // and the message.
    const bool bMap = strcmp(argv[i], "--map") == 0;
    uint64_t ull = 0;
    if (i + 1 >= argc || !EMU_ParseNumber(argv[i], argv[i + 1], ull)) {
        // EMU_ParseNumber prints its own message, so only the missing value needs one here.
        if (i + 1 >= argc) {
            fprintf(stderr, "nvrupd-emu: %s needs a number\n", argv[i]);
        }
        return -1;
    }
    // Compared while still 64 bits wide: 0x100000000 cast to int first could pass as 0.
    if (ull >= FLASH_TABLE_COUNT) {
        fprintf(stderr, "nvrupd-emu: no %s %" PRIu64 " (there are 0 to %d)\n", bMap ? "partition map" : "board profile",
                ull, FLASH_TABLE_COUNT - 1);
        return -1;
    }
    (bMap ? st.iMap : st.iProfile) = static_cast<int>(ull);
    // Moves onto the value; the loop in EMU_ParseCreate then steps past it.
    i++;
    return 0;
}

// A text option at argv[i] with its value (i moves past it): 1 when argv[i] is
// one, 0 when it is not, -1 with a message.
int EMU_ParseTextOpt(int argc, char *argv[], int &i, EMU_CREATE_ARGS_S &st)
{
    // Ties each option to the field it fills, so a new text option needs an entry here and a field
    // in EMU_CREATE_ARGS_S.
    const struct {
        const char *pszOpt;
        std::string *pstr;
    } astText[] = {
        {"--board-type", &st.strBoardType}, {"--uboot-rev", &st.strUbootRev}, {"--pub", &st.strPub},
        {"--inn", &st.strInn},              {"--build", &st.strBuild},        {"--update", &st.strUpdate},
        {"--nvram", &st.strNvramFile},      {"--devcap", &st.strDevcapFile},  {"--signing-key", &st.strSigningKey},
    };
    const char *psz = argv[i];
    for (const auto &t : astText) {
        if (strcmp(psz, t.pszOpt) != 0) {
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "nvrupd-emu: %s needs a value\n", psz);
            return -1;
        }
        *t.pstr = argv[++i];
        if (!EMU_IsOneLine(*t.pstr)) {
            fprintf(stderr, "nvrupd-emu: %s must be one line\n", psz);
            return -1;
        }
        return 1;
    }
    return 0;
}

// Fills st from the command line; 0, or -1 with a message. ROOT and the options may come in any
// order, and of an option given twice the last value counts.
int EMU_ParseCreate(int argc, char *argv[], EMU_CREATE_ARGS_S &st)
{
    for (int i = 1; i < argc; i++) {
        const char *psz = argv[i];
        if (strcmp(psz, "--init-ignores-signals") == 0) {
            st.bInitIgnores = true;
            continue;
        }
        if (strcmp(psz, "--profile") == 0 || strcmp(psz, "--map") == 0) {
            if (EMU_ParseProfile(argc, argv, i, st) != 0) {
                return -1;
            }
            continue;
        }
        int iText = EMU_ParseTextOpt(argc, argv, i, st);
        if (iText != 0) {
            if (iText < 0) {
                return -1;
            }
            continue;
        }
        // Whatever is left must be ROOT, so a dash at the start or a second such word is an error.
        // An empty word leaves strRoot empty and is caught after the loop.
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
    // Every flash type other than NOR is treated as NAND.
    bool bNand = stLayout.ulFlashType != FLASH_TYPE_NOR;
    ullChip = 0;
    for (int k = 0; k < FLASH_PART_COUNT; k++) {
        // The chip reaches to the furthest end of a record: 0x100000 bytes at 0 and 0x300000 at
        // 0x100000 make 0x400000. The sum is made in 64 bits so that it cannot wrap.
        ullChip = std::max<uint64_t>(ullChip, static_cast<uint64_t>(pstParts[k].ulOffset) + pstParts[k].ulSize);
    }
    // Stands in for a record that gives no erase size of its own.
    uint32_t ulChipErase = pstParts[0].ulEraseSize;
    vNodes.clear();
    for (int k = 0; k < FLASH_PART_COUNT; k++) {
        const FLASH_PART_S &p = pstParts[k];
        EMU_MTD_NODE_S st;
        st.uIndex = static_cast<uint32_t>(k);
        st.ullOffset = p.ulOffset;
        st.ullSize = p.ulSize;
        // Record 0 may be empty in the map, but the device still needs a node for the whole chip.
        if (k == 0 && p.ulSize == 0) {
            st.ullOffset = 0;
            st.ullSize = ullChip;
        }
        // Skipped records leave a gap in the numbers: with sizes in records 0, 1 and 3 the nodes
        // are mtd0, mtd1 and mtd3.
        if (st.ullSize == 0) {
            continue;
        }
        st.ulEraseSize = (p.ulEraseSize != 0) ? p.ulEraseSize : ulChipErase;
        // NAND is written in whole pages, NOR byte by byte.
        st.ulWriteSize = bNand ? EMU_NAND_PAGE_SIZE : 1;
        st.enType = bNand ? EMU_FLASH_NAND : EMU_FLASH_NOR;
        // The name may fill its field without a NUL, so its length is bounded.
        st.strName.assign(p.szName, strnlen(p.szName, sizeof(p.szName)));
        // A name must be a single word. An erase size still 0 here means that record 0 has none
        // either; it is refused because block counts are made by dividing by it.
        if (st.strName.empty() || st.strName.find_first_of(" \t\n") != std::string::npos || st.ulEraseSize == 0) {
            fprintf(stderr, "nvrupd-emu: partition record %d of the map cannot be emulated\n", k);
            return -1;
        }
        vNodes.push_back(st);
    }
    return 0;
}

// The files of the device's kernel, boot loader and firmware.
int EMU_WriteDeviceFiles(const EMU_CREATE_ARGS_S &st, const std::string &strRoot,
                         const std::vector<EMU_MTD_NODE_S> &vNodes, int iProfile, int iMap)
{
    // Starts from the built-in texts; a file given on the command line replaces one of them before
    // anything is written.
    std::string strNvram = g_pszNvram;
    std::string strDevcap = g_pszDevcap;
    for (auto [pstrFile, pstrText] : {std::pair{&st.strNvramFile, &strNvram}, std::pair{&st.strDevcapFile, &strDevcap}}) {
        if (!pstrFile->empty() && EMU_ReadText(*pstrFile, *pstrText) != 0) {
            fprintf(stderr, "nvrupd-emu: cannot read %s: %s\n", pstrFile->c_str(), strerror(errno));
            return -1;
        }
    }
    // Each path is relative to the root and its folder must exist by now: EMU_LayOut makes those
    // outside /.emu and runs EMU_FlashCreate before it gets here.
    struct {
        const char *pszRel;
        std::string strText;
    } astFiles[] = {
        {"/proc/mtd", EMU_FlashProcMtd(vNodes)},
        {"/proc/board_type", st.strBoardType + "\n"},
        {"/proc/uboot_rev", st.strUbootRev + "\n"},
        {"/proc/nvram", strNvram},
        {"/proc/rmc/test", ""},
        {"/.version", "PUB: " + st.strPub + "\nINN: " + st.strInn + "\nBUILD: " + st.strBuild + "\n"},
        {"/var/devcap/devcap.xml", strDevcap},
        {"/.emu/init", st.bInitIgnores ? "ignore\n" : "reboot\n"},
        // The update tool binds the board this device was made as.
        {"/.emu/board", std::to_string(iProfile) + " " + std::to_string(iMap) + "\n"},
    };
    for (const auto &f : astFiles) {
        std::string strPath = strRoot + f.pszRel;
        if (EMU_WriteText(strPath, f.strText) != 0) {
            fprintf(stderr, "nvrupd-emu: cannot write %s: %s\n", strPath.c_str(), strerror(errno));
            return -1;
        }
    }
    return 0;
}

// The update executable as /usr/bin/update and /bin/busybox: the one asked
// for, else the one beside nvrupd-emu (a build tree) or where an installed
// nvrupd-emu keeps it, when there is one.
int EMU_InstallUpdate(const EMU_CREATE_ARGS_S &st, const std::string &strRoot, const std::string &strSelf)
{
    std::string strUpdate = st.strUpdate;
    bool bDefault = strUpdate.empty();
    if (bDefault) {
        // Swaps the last part of the path: "/opt/x/nvrupd-emu" gives "/opt/x/update".
        strUpdate = strSelf.substr(0, strSelf.rfind('/') + 1) + "update";
#ifdef NVRUPD_EMU_INSTALLED_UPDATE
        // The executable beside nvrupd-emu comes first; the installed place is tried only when
        // that one cannot be read.
        if (access(strUpdate.c_str(), R_OK) != 0) {
            strUpdate = strSelf.substr(0, strSelf.rfind('/') + 1) + NVRUPD_EMU_INSTALLED_UPDATE;
        }
#endif
    }
    if (access(strUpdate.c_str(), R_OK) != 0) {
        // Only an executable asked for by name is an error when missing; without the default one
        // the device is still made, with a warning.
        if (!bDefault) {
            fprintf(stderr, "nvrupd-emu: cannot read the update executable %s: %s\n", strUpdate.c_str(),
                    strerror(errno));
            return -1;
        }
        // A device for flash work alone does not need the tool.
        fprintf(stderr, "nvrupd-emu: warning: no update executable at %s; /usr/bin/update and /bin/busybox "
                        "are left out\n", strUpdate.c_str());
        return 0;
    }
    // Two full copies of one executable under both names.
    for (const char *pszRel : {"/usr/bin/update", "/bin/busybox"}) {
        if (EMU_CopyFile(strUpdate, strRoot + pszRel, 0755) != 0) {
            fprintf(stderr, "nvrupd-emu: cannot copy %s to %s%s: %s\n", strUpdate.c_str(), strRoot.c_str(), pszRel,
                    strerror(errno));
            return -1;
        }
    }
    return 0;
}

// --signing-key PUB.pem: the device then installs packages signed with its
// private half only. Checked as strictly as the tool reads it; -1 with a message.
int EMU_StoreSigningKey(const std::string &strKeyFile, const std::string &strRoot)
{
    if (strKeyFile.empty()) {
        return 0;
    }
    char acPem[1024];
    // Stays -1 when the file cannot be opened, so the single test below covers a failed open, a
    // failed read and a file that is too long.
    ssize_t r = -1;
    if (PLAT_OsFd fd(open(strKeyFile.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
        r = PLAT_ReadAll(fd.Get(), acPem, sizeof(acPem), ::read);
    }
    uint8_t aucKey[UPDATE_SIG_KEY_LEN];
    // A full buffer may mean that more follows, so a key file may hold at most 1023 bytes. The
    // parsed key itself is dropped: parsing serves as the check, and the file is then copied as it
    // is.
    if (r < 0 || static_cast<size_t>(r) == sizeof(acPem) ||
        UPDATE_ParseSigKeyPem(acPem, static_cast<size_t>(r), aucKey) != 0) {
        fprintf(stderr, "nvrupd-emu: %s is not an Ed25519 public key in PEM (openssl pkey -pubout writes one)\n",
                strKeyFile.c_str());
        return -1;
    }
    if (EMU_CopyFile(strKeyFile, strRoot + "/.emu/signing-key.pem", 0644) != 0) {
        fprintf(stderr, "nvrupd-emu: cannot store the signing key in %s/.emu: %s\n", strRoot.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// Fills an empty root step by step and stops at the first failure with -1. It leaves what it has
// made so far in place; EMU_CreateMain clears that with EMU_UndoCreate.
int EMU_LayOut(const EMU_CREATE_ARGS_S &st, const std::string &strRoot, int iProfile, int iMap)
{
    // The board and the map are looked up apart, so a device may combine one profile with the map
    // of another.
    FLASH_LAYOUT_S *pstLayout = FLASH_FindLayout(iProfile);
    FLASH_PART_S *pstParts = FLASH_FindPartTable(iMap);
    if (pstLayout == nullptr || pstParts == nullptr) {
        fprintf(stderr, "nvrupd-emu: board profile %d or partition map %d is not in this build\n", iProfile, iMap);
        return -1;
    }
    uint64_t ullChip = 0;
    std::vector<EMU_MTD_NODE_S> vNodes;
    // Checks the whole map before anything is written to the disk.
    if (EMU_NodesOfMap(*pstLayout, pstParts, ullChip, vNodes) != 0) {
        return -1;
    }
    // Parents stand before their children, as mkdir makes one level at a time; keep that order
    // when adding a folder.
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
    std::string strSelf = EMU_SelfExe();
    // Run left to right, and the first failure skips the rest; each of the three prints its own
    // message.
    if (EMU_WriteDeviceFiles(st, strRoot, vNodes, iProfile, iMap) != 0 || EMU_InstallUpdate(st, strRoot, strSelf) != 0 ||
        EMU_StoreSigningKey(st.strSigningKey, strRoot) != 0) {
        return -1;
    }
    return EMU_InstallTools(strRoot.c_str(), strSelf.c_str());
}

} // namespace

namespace {

// The absolute path of the ROOT given, checked for what the device needs of
// it; -1 with a message.
int EMU_RootPath(const std::string &strGiven, std::string &strRoot)
{
    strRoot = EMU_StripSlashes(strGiven);
    // EMU_ParseCreate has refused an empty ROOT, so there is a first character to look at.
    if (strRoot[0] != '/') {
        char szCwd[4096];
        if (getcwd(szCwd, sizeof(szCwd)) == nullptr) {
            fprintf(stderr, "nvrupd-emu: cannot find the current folder: %s\n", strerror(errno));
            return -1;
        }
        // "dev1" given in /home/u becomes "/home/u/dev1". Dots in the path are not resolved.
        strRoot = EMU_StripSlashes(std::string(szCwd) + "/" + strRoot);
    }
    if (strRoot == "/") {
        fprintf(stderr, "nvrupd-emu: refusing to lay out a device in /\n");
        return -1;
    }
    if (!EMU_RootIsSafe(strRoot)) {
        // The tool builds shell command lines from paths under the root.
        fprintf(stderr, "nvrupd-emu: ROOT %s may hold only letters, digits and / . _ + -\n", strRoot.c_str());
        return -1;
    }
    // The absolute path is what counts, so a short relative ROOT can still be too long in a deep
    // folder.
    if (strRoot.size() > EMU_ROOT_MAX) {
        fprintf(stderr, "nvrupd-emu: ROOT %s is %zu characters long; at most %zu fit the device's path "
                        "buffers\n", strRoot.c_str(), strRoot.size(), EMU_ROOT_MAX);
        return -1;
    }
    return 0;
}

// An empty folder at strRoot: the one there, or a new one (bMadeRoot); -1 with
// a message.
int EMU_TakeRoot(const std::string &strRoot, bool &bMadeRoot)
{
    bMadeRoot = false;
    struct stat stStat;
    // lstat does not follow links, so a link is refused as "not a folder" even when it leads to an
    // empty one.
    if (lstat(strRoot.c_str(), &stStat) == 0) {
        if (!S_ISDIR(stStat.st_mode)) {
            fprintf(stderr, "nvrupd-emu: ROOT %s exists and is not a folder\n", strRoot.c_str());
            return -1;
        }
        int iEmpty = EMU_DirIsEmpty(strRoot);
        // Covers both the non-empty folder (0) and the unreadable one (-1), which the message
        // tells apart.
        if (iEmpty != 1) {
            fprintf(stderr, "nvrupd-emu: ROOT %s %s\n", strRoot.c_str(),
                    iEmpty == 0 ? "is not empty; give a new or empty folder" : "cannot be read");
            return -1;
        }
        return 0;
    }
    // Makes the last folder only; the one above it must exist.
    if (mkdir(strRoot.c_str(), 0755) != 0) {
        fprintf(stderr, "nvrupd-emu: cannot make ROOT %s: %s\n", strRoot.c_str(), strerror(errno));
        return -1;
    }
    // Tells the caller whether a later failure should remove the folder too or just empty it.
    bMadeRoot = true;
    return 0;
}

} // namespace

// Runs create in stages: the command line, the path, the folder, the check of who can write to it,
// then EMU_LayOut. The first stages write nothing into the root, so only a failed layout needs
// EMU_UndoCreate. Returns 0, or 1 after any failure.
int EMU_CreateMain(int argc, char *argv[])
{
    EMU_CREATE_ARGS_S st;
    std::string strRoot;
    bool bMadeRoot = false;
    if (EMU_ParseCreate(argc, argv, st) != 0 || EMU_RootPath(st.strRoot, strRoot) != 0 ||
        EMU_TakeRoot(strRoot, bMadeRoot) != 0) {
        return 1;
    }
    // Whoever else can write the root or a folder above it could swap ROOT/bin,
    // which comes first on the tool's PATH, and have the caller run their tools.
    std::string strWhy;
    if (!EMU_RootIsPrivate(strRoot, strWhy)) {
        fprintf(stderr, "nvrupd-emu: ROOT %s is not safe to lay out a device in: %s; give a folder of your own "
                        "that nobody else can write\n", strRoot.c_str(), strWhy.c_str());
        // Nothing is in the root yet, so rmdir is enough, and a folder the caller had before is
        // left as it was.
        if (bMadeRoot) {
            (void)rmdir(strRoot.c_str());
        }
        return 1;
    }
    int iProfile = (st.iProfile >= 0) ? st.iProfile : EMU_DefaultProfile();
    // The map follows the profile unless given: --profile 1 alone takes map 1, while --profile 1
    // --map 0 puts map 0 on board 1.
    int iMap = (st.iMap >= 0) ? st.iMap : iProfile;
    if (EMU_LayOut(st, strRoot, iProfile, iMap) != 0) {
        EMU_UndoCreate(strRoot, bMadeRoot);
        return 1;
    }
    return 0;
}

#include "custom/custom.h"

#include "custom/custom_util.h"
#include "custom/manuinfo.h"
#include "custom/zip_scan.h"
#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/commands.h"
#include "runtime/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t UPDATE_PART_NUM = sizeof(UPDATE_CUSTOM_PARTS) / sizeof(UPDATE_CUSTOM_PARTS[0]);
constexpr std::string_view g_svOemPrefix = "oem/";
// A hostile archive may hold thousands of members: the report stops after these.
constexpr unsigned UPDATE_SKIP_REPORT_MAX = 32;
// unzip's status for a file that is no archive; an archive whose directory
// cannot be read here gets it too.
constexpr int UPDATE_UNZIP_NOT_ZIP = 9;

// Why a member may not be unpacked whatever its name: it could land outside
// the unpack directory, replace something through a link, or stop the unpack
// to ask on the console. nullptr when none of that applies.
const char *UPDATE_MemberRisk(const UPDATE_ZIP_MEMBER_S &st)
{
    const std::string &str = st.strName;
    if (str.empty()) {
        return "empty name";
    }
    if (str[0] == '/') {
        return "absolute path";
    }
    for (char c : str) {
        auto uc = static_cast<unsigned char>(c);
        if (uc < 0x20 || uc == 0x7f) {
            return "control character in name";
        }
        if (c == '\\') {
            return "backslash in name";
        }
    }
    size_t uStart = 0;
    while (uStart <= str.size()) {
        size_t uEnd = str.find('/', uStart);
        if (uEnd == std::string::npos) {
            uEnd = str.size();
        }
        if (std::string_view(str).substr(uStart, uEnd - uStart) == "..") {
            return "'..' in path";
        }
        uStart = uEnd + 1;
    }
    if (st.bLink) {
        return "symbolic link";
    }
    if (!st.bLocalOk) {
        return "local header does not match";
    }
    if (st.bEncrypted) {
        return "encrypted";
    }
    return nullptr;
}

int UPDATE_PartIndex(const std::string &strName)
{
    if (strName.compare(0, g_svOemPrefix.size(), g_svOemPrefix) != 0) {
        return -1;
    }
    for (size_t i = 0; i < UPDATE_PART_NUM; i++) {
        if (strName.compare(g_svOemPrefix.size(), std::string::npos, UPDATE_CUSTOM_PARTS[i]) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

struct UPDATE_SKIP_REPORT_S {
    const char *pszArchive;
    unsigned uCount = 0;

    void Skip(const std::string &strName, const char *pszWhy, bool bConsole)
    {
        if (++uCount > UPDATE_SKIP_REPORT_MAX) {
            return;
        }
        std::string strShown = UPDATE_CustomPrintable(strName);
        if (bConsole) {
            UPDATE_LOG("Skip %s of %s: %s.", strShown.c_str(), pszArchive, pszWhy);
        } else {
            UPDATE_LOG_FILE("Skip %s of %s: %s.", strShown.c_str(), pszArchive, pszWhy);
        }
    }
    void Finish() const
    {
        if (uCount > UPDATE_SKIP_REPORT_MAX) {
            UPDATE_LOG("Skip %u more members of %s.", uCount - UPDATE_SKIP_REPORT_MAX, pszArchive);
        }
    }
};

// Why a part member may not be unpacked, or "" when it may.
std::string UPDATE_PartRisk(const UPDATE_ZIP_MEMBER_S &st, int iPart)
{
    if (st.bDir) {
        return "not a file";
    }
    if (st.ullSize > UPDATE_CUSTOM_PART_MAX[iPart]) {
        return "larger than " + std::to_string(UPDATE_CUSTOM_PART_MAX[iPart]) + " bytes";
    }
    return "";
}

// Chooses the parts to unpack: only parts that are plain files within their
// limit, named once, go; every other member is reported. bScanned is false
// when the archive's directory cannot be read (nothing is unpacked then).
std::vector<const char *> UPDATE_PartsToUnpack(const char *pszArchive, bool &bScanned)
{
    std::vector<const char *> vParts;
    std::vector<UPDATE_ZIP_MEMBER_S> vMembers;
    bScanned = UPDATE_ZipScan(pszArchive, vMembers) == 0;
    if (!bScanned) {
        return vParts;
    }
    UPDATE_SKIP_REPORT_S stReport{pszArchive};
    unsigned auCount[UPDATE_PART_NUM] = {};
    bool abRisky[UPDATE_PART_NUM] = {};
    for (const UPDATE_ZIP_MEMBER_S &st : vMembers) {
        int iPart = UPDATE_PartIndex(st.strName);
        const char *pszRisk = UPDATE_MemberRisk(st);
        if (pszRisk != nullptr) {
            stReport.Skip(st.strName, pszRisk, true);
            if (iPart >= 0) {
                abRisky[iPart] = true;
            }
        } else if (iPart >= 0 && !UPDATE_PartRisk(st, iPart).empty()) {
            abRisky[iPart] = true;
            stReport.Skip(st.strName, UPDATE_PartRisk(st, iPart).c_str(), true);
        } else if (st.bDir) {
            continue;
        } else if (st.strName.compare(0, g_svOemPrefix.size(), g_svOemPrefix) != 0) {
            stReport.Skip(st.strName, "outside oem", true);
        } else if (iPart < 0) {
            stReport.Skip(st.strName, "not a part", false);
        } else {
            auCount[iPart]++;
        }
    }
    for (size_t i = 0; i < UPDATE_PART_NUM; i++) {
        if (abRisky[i]) {
            continue;
        }
        if (auCount[i] > 1) {
            stReport.Skip(std::string(g_svOemPrefix) + UPDATE_CUSTOM_PARTS[i], "stored more than once", true);
        } else if (auCount[i] == 1) {
            vParts.push_back(UPDATE_CUSTOM_PARTS[i]);
        }
    }
    stReport.Finish();
    return vParts;
}

// The unpack directory is made afresh, a directory of this run's own: nothing
// left there may be installed as if it came with this archive, and a link there
// would be written through.
void UPDATE_PrepareOemDir(const std::string &strOemDir)
{
    if (PLAT_FreeWorkName(strOemDir.c_str()) != 0 || mkdir(strOemDir.c_str(), 0755) != 0) {
        UPDATE_LOG("Failed to create %s.", strOemDir.c_str());
    }
}

// The path of a part in the unpack directory, checked: 0 with the path when it
// is a regular file, 1 when there is none, -1 (logged) for anything else.
int UPDATE_PartPath(const char *pszName, std::string &strPath)
{
    strPath = UPDATE_CustomDir(PLAT_Path(PLAT_PATH_OEM_DIR)) + "/" + (pszName != nullptr ? pszName : "");
    switch (UPDATE_CustomEntry(strPath.c_str())) {
    case UPDATE_ENTRY_NONE:
        return 1;
    case UPDATE_ENTRY_FILE:
        break;
    default:
        UPDATE_LOG("%s is not a regular file, not installed.", strPath.c_str());
        return -1;
    }
    // What was unpacked, whatever the archive stated.
    struct stat st;
    for (size_t i = 0; i < UPDATE_PART_NUM; i++) {
        if (pszName != nullptr && strcmp(pszName, UPDATE_CUSTOM_PARTS[i]) == 0 && lstat(strPath.c_str(), &st) == 0 &&
            static_cast<uint64_t>(st.st_size) > UPDATE_CUSTOM_PART_MAX[i]) {
            UPDATE_LOG("%s is larger than %llu bytes, not installed.", strPath.c_str(),
                       static_cast<unsigned long long>(UPDATE_CUSTOM_PART_MAX[i]));
            return -1;
        }
    }
    return 0;
}

int UPDATE_RunFlashTool(const std::string &strFile)
{
    char szCmd[UPDATE_CUSTOM_CMD_LEN];
    std::string strWord = UPDATE_CustomWord(strFile.c_str());
    if (strWord.empty() || UPDATE_CustomCmd(szCmd, "flash_tool w %s", strWord.c_str()) != 0) {
        UPDATE_LOG("flash_tool line too long for %s.", strFile.c_str());
        return -1;
    }
    UPDATE_LOG_FILE("%s", szCmd);
    return FUNC_System(szCmd);
}

} // namespace

int UPDATE_LoadCustom(const char *pszArchive)
{
    if (pszArchive == nullptr) {
        return -1;
    }
    std::string strOemDir = UPDATE_CustomDir(PLAT_Path(PLAT_PATH_OEM_DIR));
    std::string strRoot = UPDATE_CustomDir(PLAT_Path(PLAT_PATH_TMP_DIR));

    bool bScanned = false;
    std::vector<const char *> vParts = UPDATE_PartsToUnpack(pszArchive, bScanned);
    if (!bScanned) {
        // Unpacked blindly, an archive this reader cannot vouch for could hold
        // anything the checks above refuse.
        UPDATE_LOG("%s is not an archive whose members can be listed: nothing unpacked.", pszArchive);
        UPDATE_LOG_FILE("tar file %s failed.", pszArchive);
        return UPDATE_UNZIP_NOT_ZIP;
    }
    UPDATE_PrepareOemDir(strOemDir);
    if (!vParts.empty()) {
        // Members are named one by one, from this module's own list: nothing of
        // the archive's choosing reaches the command line or lands outside oem/.
        std::string strMembers;
        for (const char *pszPart : vParts) {
            strMembers += ' ';
            strMembers += g_svOemPrefix;
            strMembers += pszPart;
        }
        std::string strArchive = UPDATE_CustomWord(pszArchive);
        std::string strOemWord = UPDATE_CustomWord(strOemDir.c_str());
        std::string strRootWord = UPDATE_CustomWord(strRoot.c_str());
        char szCmd[UPDATE_CUSTOM_CMD_LEN];
        // -o: never stop to ask on the console about a file already there.
        if (strArchive.empty() || strOemWord.empty() || strRootWord.empty() ||
            UPDATE_CustomCmd(szCmd, "mkdir -p %s;unzip -o %s%s -d %s", strOemWord.c_str(), strArchive.c_str(),
                             strMembers.c_str(), strRootWord.c_str()) != 0) {
            UPDATE_LOG_FILE("tar file %s failed.", pszArchive);
            return -1;
        }
        UPDATE_LOG_FILE("%s .", szCmd);
        int iRet = FUNC_System(szCmd);
        if (iRet != 0) {
            UPDATE_LOG_FILE("tar file %s failed.", pszArchive);
            return iRet;
        }
    } else {
        UPDATE_LOG_FILE("%s holds no part to install.", pszArchive);
    }

    std::string strManu = strOemDir + "/manuinfo.txt";
    if (UPDATE_LoadManuInfo(strManu.c_str()) != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadManuInfo failed.");
    }
    std::string strCfg = strOemDir + "/cfginfo.txt";
    if (UPDATE_LoadCfgInfo(strCfg.c_str()) != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadCfgInfo failed.");
    }
    if (UPDATE_LoadLogoFile("bootlogo_non.gz") != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.", "bootlogo_non.gz");
    }
    if (UPDATE_LoadResFile("res.zip") != 0) {
        UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.", "res.zip");
    }
    return 0;
}

int UPDATE_LoadLogoFile(const char *pszName)
{
    std::string strPath;
    int iFound = UPDATE_PartPath(pszName, strPath);
    if (iFound != 0) {
        return iFound > 0 ? 0 : -1;
    }
    std::string strRoot = UPDATE_CustomDir(PLAT_Path(PLAT_PATH_TMP_DIR));
    // A directory or a link to one at the name would take the file inside it.
    if (PLAT_FreeWorkName((strRoot + "/" + pszName).c_str()) != 0) {
        UPDATE_LOG("Failed to create %s.", (strRoot + "/" + pszName).c_str());
        return -1;
    }
    std::string strPathWord = UPDATE_CustomWord(strPath.c_str());
    std::string strRootWord = UPDATE_CustomWord((strRoot + "/").c_str());
    char szCmd[UPDATE_CUSTOM_CMD_LEN];
    if (strPathWord.empty() || strRootWord.empty() ||
        UPDATE_CustomCmd(szCmd, "mv %s %s", strPathWord.c_str(), strRootWord.c_str()) != 0) {
        UPDATE_LOG("mv line too long for %s.", strPath.c_str());
        return -1;
    }
    // Without the move /tmp may hold an older logo: nothing is written then.
    int iRet = FUNC_System(szCmd);
    if (iRet != 0) {
        UPDATE_LOG_FILE("%s failed, %d.", szCmd, iRet);
        return iRet;
    }
    return UPDATE_RunFlashTool(strRoot + "/" + pszName);
}

int UPDATE_LoadResFile(const char *pszName)
{
    std::string strPath;
    int iFound = UPDATE_PartPath(pszName, strPath);
    if (iFound != 0) {
        return iFound > 0 ? 0 : -1;
    }
    const char *pszTar = PLAT_Path(PLAT_PATH_RES_TAR);
    // A fresh file of our own, so that tar never writes through something
    // planted at that name.
    PLAT_OsFd fdTar(PLAT_CreateWorkFile(pszTar, 0644));
    if (!fdTar || fdTar.Close() != 0) {
        UPDATE_LOG("Failed to create %s.", pszTar);
        return -1;
    }
    std::string strOemWord = UPDATE_CustomWord(UPDATE_CustomDir(PLAT_Path(PLAT_PATH_OEM_DIR)).c_str());
    std::string strTarWord = UPDATE_CustomWord(pszTar);
    std::string strNameWord = UPDATE_CustomWord(pszName);
    char szCmd[UPDATE_CUSTOM_CMD_LEN];
    // The status is tar's own (a trailing "cd -" would hide it).
    if (strOemWord.empty() || strTarWord.empty() || strNameWord.empty() ||
        UPDATE_CustomCmd(szCmd, "cd %s && tar zcvf %s %s", strOemWord.c_str(), strTarWord.c_str(),
                         strNameWord.c_str()) != 0) {
        UPDATE_LOG("tar line too long for %s.", strPath.c_str());
        return -1;
    }
    // A failed repack leaves no complete bundle: nothing is written then.
    int iRet = FUNC_System(szCmd);
    if (iRet != 0) {
        UPDATE_LOG_FILE("%s failed, %d.", szCmd, iRet);
        return iRet;
    }
    return UPDATE_RunFlashTool(pszTar);
}

// Update eligibility: head text, compatibility list, version ordering, board groups.
#include "version/eligibility.h"
#include "package/package.h"
#include "runtime/log.h"
#include "runtime/result.h"
#include "version/head_fields.h"
#include "version/identity.h"
#include "version/ver_cmp.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#ifndef NVRUPD_BOARD_GROUP1
#define NVRUPD_BOARD_GROUP1 ""
#endif
#ifndef NVRUPD_BOARD_GROUP2
#define NVRUPD_BOARD_GROUP2 ""
#endif

namespace {

// Written by UPDATE_CheckUpdateValid and handed out by reference, so a later check changes what an
// earlier caller still holds. There is no lock: readers must not run alongside a check.
UPDATE_ELIGIBLE_VERSIONS_S g_stEligibleVersions;

// Copies at most uSize - 1 characters, zero-filling the rest.
void UPDATE_CopyField(char *pszDst, size_t uSize, std::string_view sv)
{
    // uSize must be at least 1, or the subtraction wraps around. The last byte stays zero from the
    // memset and ends the string: a 25-character name in a 20-byte buffer keeps 19 characters.
    size_t n = sv.size() < uSize - 1 ? sv.size() : uSize - 1;
    memset(pszDst, 0, uSize);
    memcpy(pszDst, sv.data(), n);
}

// Names are compared whole and case-sensitively, and a blank beside a comma belongs to the name.
// For the group "AB,CD" and board "CD", the first pass takes "AB" and drops three characters; the
// second finds no comma and takes the rest. A failed board probe is not an error here, since the
// buffer then holds "Unknown", which is compared like any other name.
int UPDATE_IsBoardInGroup(std::string_view svGroup)
{
    char szBoardType[129] = "Unknown";
    (void)UPDATE_GetBoardType(szBoardType);
    std::string_view svBoard(szBoardType, strnlen(szBoardType, sizeof(szBoardType)));
    while (!svGroup.empty()) {
        size_t uComma = svGroup.find(',');
        std::string_view svName = svGroup.substr(0, uComma);
        if (svName == svBoard) {
            return 1;
        }
        if (uComma == std::string_view::npos) {
            break;
        }
        svGroup.remove_prefix(uComma + 1);
    }
    return 0;
}

} // namespace

int UPDATE_CheckBoardCompat(char *pszCompatList, const char *pszBoardType)
{
    UPDATE_FieldSplitter split(pszCompatList, UPDATE_PKG_COMPAT_LEN);
    std::string_view svName;
    // The count is tested before Next, so a name past the limit is neither read nor split off.
    for (size_t i = 0; i < UPDATE_COMPAT_MAX_NAMES && split.Next(&svName); i++) {
        char szName[UPDATE_COMPAT_NAME_CHARS + 1];
        UPDATE_CopyField(szName, sizeof(szName), svName);
        UPDATE_LOG_FILE("Get compatible board type: %s, pszBoardType: %s", szName, pszBoardType);
        // Both sides count on 19 characters only, so longer names that agree that far match.
        // Shorter names must be equal: "AB1" does not match "AB10", because the NUL is compared
        // with the '0'.
        if (strncmp(pszBoardType, szName, UPDATE_COMPAT_NAME_CHARS) == 0) {
            UPDATE_LOG_FILE("Board Compatible");
            return 0;
        }
    }
    UPDATE_LOG("Board type is not compatible.");
    return -1;
}

void UPDATE_ParseHead(char *pszHead, UPDATE_HEAD_FIELDS_S *pstFields)
{
    // Clearing first makes absent fields read as empty strings. "A$$C" gives a count of 3, an
    // empty szField2, an empty szCrcSum and a uCrcNum of 0.
    memset(pstFields, 0, sizeof(*pstFields));
    UPDATE_FieldSplitter split(pszHead, UPDATE_PKG_HEAD_LEN);
    std::string_view svField;
    // Both arrays follow the order of the fields in the head and are indexed by iFieldCount; keep
    // them in step. The sizes need their own array because the pointers no longer carry them.
    char *apszDst[] = {pstFields->szInnerVersion, pstFields->szField2, pstFields->szPubVersion, pstFields->szCrcSum};
    const size_t auSize[] = {sizeof(pstFields->szInnerVersion), sizeof(pstFields->szField2),
                             sizeof(pstFields->szPubVersion), sizeof(pstFields->szCrcSum)};
    // Fields after the fourth are ignored.
    while (pstFields->iFieldCount < 4 && split.Next(&svField)) {
        UPDATE_CopyField(apszDst[pstFields->iFieldCount], auSize[pstFields->iFieldCount], svField);
        pstFields->iFieldCount++;
    }
    if (pstFields->iFieldCount == 4) {
        pstFields->uCrcNum = UPDATE_ParseCrcSum(pstFields->szCrcSum);
    }
}

// Text that does not start with a number gives 0; 4294967298, which is 2^32 + 2, gives 2.
uint32_t UPDATE_ParseCrcSum(const char *pszCrcSum)
{
    // strtoll saturates; the low 32 bits are the CRC, so -1 and 4294967295
    // state the same value.
    long long llCrc = strtoll(pszCrcSum, nullptr, 10);
    return static_cast<uint32_t>(static_cast<unsigned long long>(llCrc));
}

// The tests run in a fixed order: installed version readable, board listed, force flag, version
// order. Forcing therefore skips only the last one. When the version file cannot be opened, the
// head and list are not split and the stored versions stay as they were.
int UPDATE_CheckUpdateValid(int iForceFlag, char *pszHead, char *pszCompatList, uint32_t *puCrcNum)
{
    char szLocalPubVersion[129] = {};
    char szLocalInnerVersion[129] = {};
    char szBuildDate[11] = {};
    char szBuildTime[9] = {};
    char szBoardType[129] = "Unknown";

    if (UPDATE_GetVersionInfo(szLocalPubVersion, szLocalInnerVersion, szBuildDate, szBuildTime) != 0) {
        UPDATE_LOG_FILE("get Currentversion failed!");
        return UPDATE_RESULT_NOT_NEWER;
    }
    char *pszInner = g_stEligibleVersions.szLocalInnerVersion;
    memcpy(pszInner, szLocalInnerVersion, sizeof(g_stEligibleVersions.szLocalInnerVersion));
    pszInner[sizeof(g_stEligibleVersions.szLocalInnerVersion) - 1] = '\0';

    UPDATE_HEAD_FIELDS_S stHead;
    UPDATE_ParseHead(pszHead, &stHead);
    // Empty when the head has no third field: nothing stale is left behind.
    static_assert(sizeof(g_stEligibleVersions.szImagePubVersion) == sizeof(stHead.szPubVersion));
    // Stored before the board and version tests, so a refused package leaves its version here too.
    memcpy(g_stEligibleVersions.szImagePubVersion, stHead.szPubVersion, sizeof(stHead.szPubVersion));
    if (stHead.iFieldCount == 4) {
        *puCrcNum = stHead.uCrcNum;
        UPDATE_LOG_FILE("crcSum:%s, *puCrcNum:%u", stHead.szCrcSum, *puCrcNum);
    }
    const char *pszImgInnerVersion = stHead.szInnerVersion;
    const char *pszImgPubVersion = stHead.szPubVersion;

    (void)UPDATE_GetBoardType(szBoardType);
    if (UPDATE_CheckBoardCompat(pszCompatList, szBoardType) != 0) {
        return UPDATE_RESULT_BOARD;
    }
    // Only the value 1 forces; other non-zero values still go through the comparison.
    if (iForceFlag == 1) {
        return 0;
    }
    UPDATE_LOG_FILE("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, "
                    "\nImage PubVersion: %s",
                    szBoardType, szLocalInnerVersion, pszImgInnerVersion, szLocalPubVersion, pszImgPubVersion);
    // Only a positive result installs. Equal versions and unparsable ones give 0, older ones and
    // other product types -1, and all of these end as not newer.
    if (VER_CompareVersion(pszImgPubVersion, szLocalPubVersion) > 0) {
        return 0;
    }
    UPDATE_LOG("Local version bigger than or equal as update version, not need update!");
    return UPDATE_RESULT_NOT_NEWER;
}

const UPDATE_ELIGIBLE_VERSIONS_S &UPDATE_EligibleVersions() { return g_stEligibleVersions; }

// The group lists are fixed at build time, while the board type is probed again on each call.
int UPDATE_IsBoardInGroup1() { return UPDATE_IsBoardInGroup(NVRUPD_BOARD_GROUP1); }

int UPDATE_IsBoardInGroup2() { return UPDATE_IsBoardInGroup(NVRUPD_BOARD_GROUP2); }

const char *UPDATE_BoardGroupNames(int iGroup)
{
    return iGroup == 1 ? NVRUPD_BOARD_GROUP1 : (iGroup == 2 ? NVRUPD_BOARD_GROUP2 : "");
}

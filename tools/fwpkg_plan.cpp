// fwpkg plan: what a package would do on a given board before any device is
// touched, decided by the device's own eligibility, pre-flight, environment
// and customisation code.
#include "custom/custom.h"
#include "flash/env.h"
#include "flash/preflight.h"
#include "runtime/result.h"
#include "tools/fwpkg.h"
#include "version/eligibility.h"
#include "version/ver_cmp.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A device as plan assumes it unless told otherwise: a new emulated recorder
// (the defaults of nvrupd-emu create).
struct FWPKG_DEVICE_S {
    std::string strBoardType = "NVR-GA08";
    std::string strUbootRev = "V158";
    std::string strPub = "B3216P05";
    std::string strInn = "KRDXV300R003B03";
};

struct FWPKG_PLAN_ARGS_S {
    const char *pszPkg = nullptr;
    // -1 means not given, which the parser refuses for the profile and replaces with the profile's
    // number for the map.
    int iProfile = -1;
    int iMap = -1;
    bool bJson = false;
    FWPKG_DEVICE_S stDevice;
};

int FWPKG_ParsePlanArgs(int argc, char **argv, FWPKG_PLAN_ARGS_S &st)
{
    // The table ties each text option to the member it sets, so a new one needs only a new row.
    // The pointers lead into st, which already holds the defaults, so an option that is not given
    // leaves its default standing.
    const struct {
        const char *pszOpt;
        std::string *pstr;
    } astText[] = {{"--board-type", &st.stDevice.strBoardType},
                   {"--uboot-rev", &st.stDevice.strUbootRev},
                   {"--pub", &st.stDevice.strPub},
                   {"--inn", &st.stDevice.strInn}};
    for (int i = 0; i < argc; i++) {
        const std::string strOpt = argv[i];
        if (strOpt == "--json") {
            st.bJson = true;
            continue;
        }
        if (strOpt == "--profile" || strOpt == "--map") {
            // A reference to whichever of the two was named, so that one piece of code checks and
            // stores both.
            int &iId = strOpt == "--profile" ? st.iProfile : st.iMap;
            uint64_t ul = 0;
            // The order matters: the bound on i is tested before argv[i + 1] is used. A repeated
            // option, a missing value and a bad number all get the same message.
            if (iId >= 0 || i + 1 >= argc || !FWPKG_ParseU64(argv[i + 1], FLASH_TABLE_COUNT - 1, &ul)) {
                return FWPKG_UsageError("plan: %s wants one number 0 to %d", strOpt.c_str(), FLASH_TABLE_COUNT - 1);
            }
            iId = static_cast<int>(ul);
            i++;
            continue;
        }
        bool bText = false;
        for (const auto &t : astText) {
            // strOpt is a copy of the option, so moving i on to the value does not disturb the
            // remaining comparisons. A text option given twice is accepted and the last value
            // wins, unlike --profile and --map.
            if (strOpt == t.pszOpt) {
                if (i + 1 >= argc) {
                    return FWPKG_UsageError("plan: %s needs a value", t.pszOpt);
                }
                *t.pstr = argv[++i];
                bText = true;
            }
        }
        // A continue inside the loop above would only move to the next table row, so the flag
        // carries the match out to here.
        if (bText) {
            continue;
        }
        // The empty word is refused before its first character is looked at; a second PKG ends
        // here too.
        if (st.pszPkg != nullptr || strOpt.empty() || strOpt[0] == '-') {
            return FWPKG_UsageError("plan: unexpected '%s'", strOpt.c_str());
        }
        st.pszPkg = argv[i];
    }
    if (st.pszPkg == nullptr || st.iProfile < 0) {
        return FWPKG_UsageError("plan: PKG and --profile N are required");
    }
    // Done after the loop so that the order of the options does not matter: --profile 1 alone
    // gives map 1, and --map keeps its own value whether it comes before or after --profile.
    if (st.iMap < 0) {
        st.iMap = st.iProfile;
    }
    return FWPKG_EXIT_OK;
}

// What the plan found, gathered once; the two renderers only print it.
struct FWPKG_PLAN_RESULT_S {
    FWPKG_PLAN_ARGS_S stArgs;
    const FLASH_LAYOUT_S *pstLayout = nullptr;
    FWPKG_VIEW_S stView{};
    std::unique_ptr<UPDATE_PKG_TABLE_S> pstTable;
    uint32_t uCrc = 0;
    bool bCompatible = false;
    int iVersionOrder = 0; // VER_CompareVersion(image, installed)
    int iEligible = 0;     // the device's eligibility result
    FLASH_PLAN_S stImages;
    bool bCrcMatch = false;
    // 0 means the package brings no update tool, and the plan then says there is no relaunch.
    uint32_t ulToolLength = 0;
    std::string strToolProblem;
    bool bEnvRewrite = false;
    uint32_t ulEnvSize = 0;
    uint32_t ulCustomLength = 0;
    bool bCustomScanned = false;
    std::vector<std::string> vecParts;
    // Also the verdict: an empty list means the package would install, and the exit status, the
    // text and the JSON all follow from that.
    std::vector<std::string> vecRefusals; // in the order the device would meet them
};

// The parts of the package's customisation archive the device would unpack,
// judged by its own code on a copy extracted as it extracts one.
void FWPKG_PlanCustom(FWPKG_PLAN_RESULT_S &st, const UPDATE_PKG_FILE_S &stFile)
{
    // Recorded before anything can fail, so the report still says that an archive is present when
    // it could not be examined.
    st.ulCustomLength = stFile.FileLength;
    if (stFile.FileLength == 0) {
        return;
    }
    // An array and not a pointer to a literal, because mkstemp replaces the X characters in place.
    char szTmp[] = "/tmp/fwpkg-plan.XXXXXX";
    PLAT_OsFd fd(mkstemp(szTmp));
    if (!fd) {
        return;
    }
    if (UPDATE_UnpackFile(st.stArgs.pszPkg, stFile.FileOffset, stFile.FileLength, szTmp) == 0) {
        // bCustomScanned is handed over to be set by the call, and tells an archive with no wanted
        // parts from one that could not be listed. The names are copied into strings, so the
        // result does not depend on who owns them.
        for (const char *psz : UPDATE_CustomPartsToUnpack(szTmp, st.bCustomScanned)) {
            st.vecParts.emplace_back(psz);
        }
    }
    // Reached whether or not the unpacking worked, so no copy stays behind in /tmp. The open
    // descriptor does not hinder the removal and is closed on return.
    unlink(szTmp);
}

// Goes through all the checks even after one has refused the package, and adds each refusal to the
// list, so that one run shows everything that stands in the way. Needs the layout, the view, the
// table and the CRC already filled in by FWPKG_Plan.
int FWPKG_RunPlan(FWPKG_PLAN_RESULT_S &st)
{
    const FWPKG_DEVICE_S &d = st.stArgs.stDevice;
    char szHead[UPDATE_PKG_HEAD_LEN];
    char szList[UPDATE_PKG_COMPAT_LEN];
    // The check gets writable copies, so the view keeps the raw regions as they were read.
    memcpy(szHead, st.stView.szHead, sizeof(szHead));
    memcpy(szList, st.stView.szCompatList, sizeof(szList));
    // Starts at 0, so if the check ends without storing a number, the CRC is compared with 0, just
    // as for a head with no fourth field.
    uint32_t uCrcNum = 0;
    st.iEligible = UPDATE_CheckUpdateValidOn(0, szHead, szList, d.strBoardType.c_str(), d.strPub.c_str(),
                                             d.strInn.c_str(), &uCrcNum);
    // The check tells the version's order unless the board ended it first.
    st.bCompatible = st.iEligible != UPDATE_RESULT_BOARD;
    // Only the sign is used later. For a board that is not in the list, the versions are compared
    // here directly, so the report can still tell whether the image is newer. Otherwise the check
    // has already decided: result 0 becomes 1 for newer, anything else becomes 0.
    st.iVersionOrder = !st.bCompatible ? VER_CompareVersion(st.stView.stFields.szPubVersion, d.strPub.c_str())
                                       : (st.iEligible == 0 ? 1 : 0);
    if (!st.bCompatible) {
        st.vecRefusals.push_back("board type " + d.strBoardType + " is not in the package's compatibility list");
    } else if (st.iEligible != 0) {
        st.vecRefusals.push_back("public version " + std::string(st.stView.stFields.szPubVersion) +
                                 " is not newer than the installed " + d.strPub);
    }
    // Every kind the board accepts: what a request for all of them would write.
    if (FLASH_PlanImages(st.pstTable.get(), st.stView.ullFileSize, st.pstLayout, st.pstLayout->ulUpdateMask,
                         FLASH_PartSizeFromMap, &st.stImages) != 0) {
        // The images planned up to this point stay in stImages and are still printed, next to the
        // reason for the refusal.
        st.vecRefusals.push_back(st.stImages.strRefusal);
    }
    // uCrcNum is the number the eligibility check took from the head, st.uCrc the one computed
    // over the package's data.
    st.bCrcMatch = uCrcNum == st.uCrc;
    if (!st.bCrcMatch) {
        st.vecRefusals.push_back(PLAT_Format("the package CRC is %u, its head states %u", st.uCrc, uCrcNum));
    }
    const UPDATE_PKG_FILE_S &stTool =
        FLASH_WebRelativeFile(st.pstLayout, st.pstTable.get(), FLASH_UPDATE_TOOL_INDEX_DELTA);
    st.ulToolLength = stTool.FileLength;
    // The tool is examined where it lies in the package, by descriptor, offset and length, without
    // extracting it. A problem found here is reported but is not a refusal.
    if (stTool.FileLength != 0) {
        PLAT_OsFd fd;
        if (FWPKG_OpenRegular(st.stArgs.pszPkg, fd) == FWPKG_EXIT_OK) {
            st.strToolProblem = FWPKG_ContentProblemAt(
                st.pstLayout, FLASH_WebRelativeIndex(st.pstLayout, FLASH_UPDATE_TOOL_INDEX_DELTA), fd.Get(),
                stTool.FileOffset, stTool.FileLength);
        }
    }
    // As the worker decides it for a request with u-boot, after the check above.
    UPDATE_ELIGIBLE_VERSIONS_S stVersions{};
    // The structure starts zeroed and only these two versions are filled in. snprintf cuts a
    // longer string to the field and still terminates it.
    snprintf(stVersions.szLocalInnerVersion, sizeof(stVersions.szLocalInnerVersion), "%s", d.strInn.c_str());
    snprintf(stVersions.szImagePubVersion, sizeof(stVersions.szImagePubVersion), "%s",
             st.stView.stFields.szPubVersion);
    st.bEnvRewrite = UPDATE_NeedEnvUpdateOn(stVersions, d.strUbootRev.c_str()) == 1;
    // Worked out even when no rewrite is needed: the JSON form prints the size in both cases, the
    // text form only with a rewrite.
    st.ulEnvSize = UPDATE_EnvSize(stVersions.szImagePubVersion);
    FWPKG_PlanCustom(st, FLASH_WebRelativeFile(st.pstLayout, st.pstTable.get(), FLASH_CUSTOM_INDEX_DELTA));
    // FWPKG_EXIT_FAIL here means that the device would refuse the package, not that the planning
    // failed.
    return st.vecRefusals.empty() ? FWPKG_EXIT_OK : FWPKG_EXIT_FAIL;
}

// Builds one report line from left to right, adding a remark only where there was something to
// judge. The failing cases are in capitals so that they stand out among the ordinary ones.
std::string FWPKG_ImageLine(const FLASH_PLAN_IMAGE_S &s)
{
    std::string str = PLAT_Format("%-14s %-14s %-12s %10" PRIu32 " bytes", s.pszName,
                                  s.strPartName.empty() ? "(none)" : s.strPartName.c_str(), s.pszDevice,
                                  s.ulFileLength);
    // An erase-only entry writes no image data, so fit, flash range and package end are left out.
    if (s.bEraseOnly) {
        return str + ", only erased";
    }
    str += s.bSizeKnown ? PLAT_Format(" of %" PRIu64 ", %s", s.ullPartSize, s.bFits ? "fits" : "DOES NOT FIT")
                        : ", partition size unknown";
    if (s.bRangeJudged) {
        // The second number is the first address after the image: offset 0x00100000 with a length
        // of 0x20000 shows as 0x00100000-0x00120000. It is added in 64 bits, so 0xFFFFFFF0 plus
        // 0x20 shows as 0x100000010 and does not wrap round.
        str += PLAT_Format(", flash 0x%08" PRIX32 "-0x%08" PRIX64 " %s", s.ulFlashOffset,
                           static_cast<uint64_t>(s.ulFlashOffset) + s.ulFileLength,
                           s.bInRange ? "inside its partition" : "OUTSIDE its partition");
    }
    return str + (s.bInPackage ? "" : ", PAST THE PACKAGE'S END");
}

void FWPKG_PrintPlanText(const FWPKG_PLAN_RESULT_S &st)
{
    const FWPKG_DEVICE_S &d = st.stArgs.stDevice;
    const UPDATE_HEAD_FIELDS_S &f = st.stView.stFields;
    printf("package:        %s (%" PRIu64 " bytes), inner version %s, public version %s\n", st.stArgs.pszPkg,
           st.stView.ullFileSize, FWPKG_Text(f.szInnerVersion).c_str(), FWPKG_Text(f.szPubVersion).c_str());
    printf("board:          profile %d, partition map %d (%s), board type %s, boot loader %s\n", st.stArgs.iProfile,
           st.stArgs.iMap, st.pstLayout->ulFlashType == FLASH_TYPE_NOR ? "NOR" : "NAND", d.strBoardType.c_str(),
           d.strUbootRev.c_str());
    printf("installed:      public version %s, inner version %s\n", d.strPub.c_str(), d.strInn.c_str());
    printf("board type:     %s\n", st.bCompatible ? "in the package's compatibility list" : "NOT COMPATIBLE");
    printf("version:        %s\n", st.iVersionOrder > 0 ? "newer than the installed one" : "NOT NEWER");
    printf("package CRC:    %s (%u)\n", st.bCrcMatch ? "as stated" : "MISMATCH", st.uCrc);
    printf("images:\n");
    for (const FLASH_PLAN_IMAGE_S &s : st.stImages.vecImages) {
        printf("  %s\n", FWPKG_ImageLine(s).c_str());
    }
    if (st.stImages.vecImages.empty()) {
        printf("  none that this board writes\n");
    }
    // The formatted string is a temporary that lives until this printf ends, so its c_str() can be
    // used inside the conditional.
    printf("relaunch:       %s\n",
           st.ulToolLength == 0 ? "no; the tool on the device installs the images"
                                : PLAT_Format("yes, with the package's own update tool (%" PRIu32 " bytes)%s%s",
                                              st.ulToolLength, st.strToolProblem.empty() ? "" : "; ",
                                              st.strToolProblem.c_str())
                                      .c_str());
    printf("environment:    %s\n", st.bEnvRewrite ? PLAT_Format("rewritten when the request includes u-boot (CRC over "
                                                                "0x%" PRIX32 " bytes)", st.ulEnvSize).c_str()
                                                  : "not rewritten");
    std::string strParts;
    for (const std::string &str : st.vecParts) {
        // The separator goes in only once strParts has text, which gives a list such as oem/a,
        // oem/b with no comma at either end.
        strParts += (strParts.empty() ? "" : ", ") + ("oem/" + str);
    }
    // The cases are tested from the outside in: no archive, an archive that was not listed, a
    // listed one with nothing to install, and last the parts themselves.
    printf("customisation:  %s\n",
           st.ulCustomLength == 0 ? "none"
           : !st.bCustomScanned   ? "an archive the device cannot list as a ZIP: nothing of it is unpacked"
                                  : (strParts.empty() ? std::string("no part the device installs") : strParts).c_str());
    if (st.vecRefusals.empty()) {
        printf("verdict:        would install\n");
        return;
    }
    // The list is in the order in which the device would meet the refusals, so the first is the
    // one it would stop at; the rest follow as further reasons. The return above makes sure that
    // there is a first one.
    printf("verdict:        would be refused: %s\n", FWPKG_Text(st.vecRefusals[0]).c_str());
    for (size_t i = 1; i < st.vecRefusals.size(); i++) {
        printf("                and: %s\n", FWPKG_Text(st.vecRefusals[i]).c_str());
    }
}

// The same result as the text form, but with every key present in each case, so a script need not
// test for missing ones. Facts that do not apply show as null, an empty string or false.
void FWPKG_PrintPlanJson(const FWPKG_PLAN_RESULT_S &st)
{
    const FWPKG_DEVICE_S &d = st.stArgs.stDevice;
    const UPDATE_HEAD_FIELDS_S &f = st.stView.stFields;
    printf("{\"package\":%s,\"size\":%" PRIu64 ",\"inner_version\":%s,\"pub_version\":%s,\n",
           FWPKG_Json(st.stArgs.pszPkg).c_str(), st.stView.ullFileSize, FWPKG_Json(f.szInnerVersion).c_str(),
           FWPKG_Json(f.szPubVersion).c_str());
    printf("\"board\":{\"profile\":%d,\"map\":%d,\"flash\":\"%s\",\"board_type\":%s,\"uboot_rev\":%s,"
           "\"pub_version\":%s,\"inner_version\":%s},\n",
           st.stArgs.iProfile, st.stArgs.iMap, st.pstLayout->ulFlashType == FLASH_TYPE_NOR ? "nor" : "nand",
           FWPKG_Json(d.strBoardType).c_str(), FWPKG_Json(d.strUbootRev).c_str(), FWPKG_Json(d.strPub).c_str(),
           FWPKG_Json(d.strInn).c_str());
    printf("\"compatible\":%s,\"newer\":%s,\"crc\":{\"computed\":%u,\"match\":%s},\n\"images\":[",
           st.bCompatible ? "true" : "false", st.iVersionOrder > 0 ? "true" : "false", st.uCrc,
           st.bCrcMatch ? "true" : "false");
    for (size_t i = 0; i < st.stImages.vecImages.size(); i++) {
        const FLASH_PLAN_IMAGE_S &s = st.stImages.vecImages[i];
        // An unknown partition size becomes null and not 0. fits and in_range are printed as they
        // stand, so read in_range together with range_judged, and fits together with
        // partition_size.
        printf("%s\n{\"image\":%s,\"partition\":%s,\"device\":%s,\"length\":%" PRIu32 ",\"partition_size\":%s,"
               "\"erase_only\":%s,\"fits\":%s,\"flash_offset\":%" PRIu32 ",\"range_judged\":%s,\"in_range\":%s,"
               "\"in_package\":%s}",
               i ? "," : "", FWPKG_Json(s.pszName).c_str(), FWPKG_Json(s.strPartName).c_str(),
               FWPKG_Json(s.pszDevice).c_str(), s.ulFileLength,
               s.bSizeKnown ? std::to_string(s.ullPartSize).c_str() : "null", s.bEraseOnly ? "true" : "false",
               s.bFits ? "true" : "false", s.ulFlashOffset, s.bRangeJudged ? "true" : "false",
               s.bInRange ? "true" : "false", s.bInPackage ? "true" : "false");
    }
    printf("],\n\"relaunch\":%s,\"update_tool_problem\":%s,\"environment\":{\"rewritten\":%s,\"size\":%" PRIu32 "},\n",
           st.ulToolLength != 0 ? "true" : "false", FWPKG_Json(st.strToolProblem).c_str(),
           st.bEnvRewrite ? "true" : "false", st.ulEnvSize);
    printf("\"custom\":{\"present\":%s,\"readable\":%s,\"parts\":[", st.ulCustomLength != 0 ? "true" : "false",
           st.bCustomScanned ? "true" : "false");
    for (size_t i = 0; i < st.vecParts.size(); i++) {
        printf("%s%s", i ? "," : "", FWPKG_Json("oem/" + st.vecParts[i]).c_str());
    }
    // install is true exactly when refusals is empty, the same condition that decides the exit
    // status of FWPKG_RunPlan.
    printf("]},\n\"install\":%s,\"refusals\":[", st.vecRefusals.empty() ? "true" : "false");
    for (size_t i = 0; i < st.vecRefusals.size(); i++) {
        printf("%s%s", i ? "," : "", FWPKG_Json(st.vecRefusals[i]).c_str());
    }
    printf("]}\n");
}

} // namespace

// Parses, binds the layout, loads the package, plans and prints, in that order, as each step uses
// what the one before left in st. A failure before the planning ends without a report; a refused
// package still gets a full one.
int FWPKG_Plan(int argc, char **argv)
{
    FWPKG_PLAN_RESULT_S st;
    int iRet = FWPKG_ParsePlanArgs(argc, argv, st.stArgs);
    if (iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    FLASH_LAYOUT_S *pstLayout = nullptr;
    if (FLASH_BindLayout(st.stArgs.iProfile, st.stArgs.iMap, &pstLayout) != 0) {
        return FWPKG_Fail("board profile %d or partition map %d is not known", st.stArgs.iProfile, st.stArgs.iMap);
    }
    // Has to be set before FWPKG_RunPlan and the renderers, which use the layout without testing
    // it for null.
    st.pstLayout = pstLayout;
    if ((iRet = FWPKG_LoadPackage(st.stArgs.pszPkg, &st.stView, &st.pstTable, &st.uCrc)) != FWPKG_EXIT_OK) {
        return iRet;
    }
    {
        // The device's own lines (why it refuses) go to standard error.
        FWPKG_ConsoleToStderr quiet;
        // From here on iRet is the verdict. It is kept and not returned at once, so that the
        // reasons for a refusal are printed first. The redirection ends with this block, before
        // the report goes to standard output.
        iRet = FWPKG_RunPlan(st);
    }
    if (st.stArgs.bJson) {
        FWPKG_PrintPlanJson(st);
    } else {
        FWPKG_PrintPlanText(st);
    }
    // Output is buffered, so a full disk or a closed pipe may show only at the flush. Checking it
    // here keeps a lost report from ending with a success status.
    return fflush(stdout) == 0 ? iRet : FWPKG_EXIT_FAIL;
}

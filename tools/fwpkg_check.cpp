// What fwpkg judges of a package for the board it is laid out for: whether
// its images can be written there (the device's own pre-flight rule), and
// whether the update tool and the customisation archive look like what the
// device will run and unpack.
#include "flash/preflight.h"
#include "tools/fwpkg.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t FWPKG_ELF_HEAD = 20; // up to e_machine

uint16_t FWPKG_Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// What the first bytes of a file are, in words, when they are not a 32-bit
// little-endian ARM ELF executable (e_machine lies at the same place in 32-
// and 64-bit headers); "" when they are.
std::string FWPKG_NotArmExecutable(const uint8_t *puc, size_t uLen)
{
    if (uLen < FWPKG_ELF_HEAD || memcmp(puc, "\x7f" "ELF", 4) != 0) {
        bool bText = uLen > 0 && std::all_of(puc, puc + uLen, [](uint8_t uc) {
                         return uc == '\t' || uc == '\n' || uc == '\r' || (uc >= 0x20 && uc < 0x7F);
                     });
        return bText ? "a text file" : "no ELF file";
    }
    const uint16_t usType = FWPKG_Le16(puc + 16);
    const uint16_t usMachine = FWPKG_Le16(puc + 18);
    const bool b32Le = puc[4] == 1 && puc[5] == 1;
    if (usMachine == 40 && b32Le) {
        return (usType == 2 || usType == 3) ? "" : "an ARM ELF file that is no executable";
    }
    const struct {
        uint16_t usMachine;
        const char *pszName;
    } astMachines[] = {{3, "x86"}, {62, "x86-64"}, {183, "64-bit ARM"}, {40, "ARM"}};
    for (const auto &m : astMachines) {
        if (m.usMachine == usMachine) {
            return std::string("an ELF file for ") + m.pszName +
                   (m.usMachine == 40 ? " of another class or byte order" : "");
        }
    }
    return "an ELF file for another processor";
}

} // namespace

std::string FWPKG_ContentProblem(const FLASH_LAYOUT_S *pstLayout, int iIndex, const uint8_t *puc, size_t uLen)
{
    for (size_t k = 0; k < g_uFwpkgKindCount; k++) {
        const FWPKG_KIND_S &stKind = g_astFwpkgKinds[k];
        if (FWPKG_KindIndex(pstLayout, stKind) != iIndex) {
            continue;
        }
        if (strcmp(stKind.pszOption, "update-tool") == 0) {
            std::string strWhat = FWPKG_NotArmExecutable(puc, uLen);
            if (!strWhat.empty()) {
                return "update tool is not a 32-bit ARM ELF executable (" + strWhat + ")";
            }
        }
        if (strcmp(stKind.pszOption, "custom") == 0 &&
            (uLen < 4 || (memcmp(puc, "PK\x03\x04", 4) != 0 && memcmp(puc, "PK\x05\x06", 4) != 0))) {
            return "customisation archive has no ZIP signature";
        }
    }
    return "";
}

std::string FWPKG_ContentProblemAt(const FLASH_LAYOUT_S *pstLayout, int iIndex, int iFd, uint64_t ullOffset,
                                   uint64_t ullLength)
{
    uint8_t auc[FWPKG_ELF_HEAD] = {};
    size_t uWant = static_cast<size_t>(std::min<uint64_t>(sizeof(auc), ullLength));
    ssize_t n = pread(iFd, auc, uWant, static_cast<off_t>(ullOffset));
    return FWPKG_ContentProblem(pstLayout, iIndex, auc, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string FWPKG_PlanRefusal(const UPDATE_PKG_TABLE_S &stTable, uint64_t ullPkgSize, const FLASH_LAYOUT_S *pstLayout)
{
    FLASH_PLAN_S stPlan;
    if (FLASH_PlanImages(&stTable, ullPkgSize, pstLayout, pstLayout->ulUpdateMask, FLASH_PartSizeFromMap, &stPlan) ==
        0) {
        return "";
    }
    return stPlan.strRefusal;
}

// What a successful update leaves behind: the report of the kinds it updated
// and the record of the last full update.
#include "flash/layout.h"
#include "install/install.h"
#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/commands.h"
#include "runtime/log.h"
#include "version/identity.h"

#include <array>
#include <cstdio>
#include <string>

namespace {

constexpr std::array<const char *, 11> g_apszReportNames = {
    "uImage", "program", "uboot", "config", "bootlogo", "activex", "null", "oem",
    "slave_uboot", "slave_kernel", "slave_program",
};

constexpr size_t UPDATE_VERSION_LEN = 128;
constexpr size_t UPDATE_BUILD_DATE_LEN = 11;
constexpr size_t UPDATE_BUILD_TIME_LEN = 9;
constexpr size_t UPDATE_DATE_LINE_MAX = 128;

} // namespace

const char *UPDATE_ReportName(int iBit)
{
    if (iBit < 0 || static_cast<size_t>(iBit) >= g_apszReportNames.size()) {
        return "null";
    }
    return g_apszReportNames[static_cast<size_t>(iBit)];
}

int UPDATE_IsFullUpdate(uint32_t ulType)
{
    const FLASH_LAYOUT_S *pstLayout = FLASH_ActiveLayout();
    if (pstLayout == nullptr) {
        return 0;
    }
    return (ulType & UPDATE_TYPE_ALL) == (pstLayout->ulUpdateMask & UPDATE_TYPE_ALL) ? 1 : 0;
}

void UPDATE_ShowResult(const UPDATE_PARAM_S *pstParam)
{
    if (pstParam == nullptr) {
        return;
    }
    const uint32_t ulType = pstParam->usUpdateType;
    // A first stage leaves the report to the run that installed the images.
    if ((ulType & UPDATE_TYPE_UPDATE) != 0) {
        return;
    }
    if (UPDATE_IsFullUpdate(ulType) == 1) {
        UPDATE_LOG("update all success!");
        return;
    }
    for (int i = 0; i < static_cast<int>(g_apszReportNames.size()); i++) {
        if ((ulType & (1U << i)) != 0) {
            UPDATE_LOG("update %s success!", UPDATE_ReportName(i));
        }
    }
}

void UPDATE_WriteRecord(const char *pszUpgraded)
{
    char szPubVersion[UPDATE_VERSION_LEN] = "Unknown";
    char szInnVersion[UPDATE_VERSION_LEN] = "Unknown";
    char szBuildDate[UPDATE_BUILD_DATE_LEN] = "";
    char szBuildTime[UPDATE_BUILD_TIME_LEN] = "";
    (void)UPDATE_GetVersionInfo(szPubVersion, szInnVersion, szBuildDate, szBuildTime);

    // Made afresh: whatever is at the name (a link, a FIFO, a directory) is
    // replaced, never followed or waited on. The versions come from the device
    // and the package: their control characters are shown escaped, so that
    // each stays one line.
    const char *pszRecord = PLAT_Path(PLAT_PATH_UPDATE_RECORD);
    PLAT_File pFile(PLAT_FopenWorkFile(pszRecord, "w", 0644));
    if (!pFile) {
        UPDATE_Print("Open recent update log file %s failed", pszRecord);
        return;
    }
    fprintf(pFile.get(), "Previous Verion: %s\n", UPDATE_Escaped(szInnVersion).c_str());
    fprintf(pFile.get(), "Upgraded Verion: %s\n", UPDATE_Escaped(pszUpgraded != nullptr ? pszUpgraded : "").c_str());
    // The date line as date prints it, written here rather than by a shell
    // redirection, which would open the name again and follow what is there.
    std::string strDate;
    char szDate[] = "/bin/date";
    char *apszDate[] = {szDate, nullptr};
    if (FUNC_ExecCapture(apszDate, strDate, UPDATE_DATE_LINE_MAX) == 0) {
        fputs(strDate.c_str(), pFile.get());
    }
}

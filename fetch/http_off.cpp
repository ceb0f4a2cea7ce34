// The cloud download of a build without HTTP(S) (NVRUPD_HTTP=OFF, the static
// build whose libcurl cannot be linked statically): every download fails the
// way a failed transfer does, so that the update reports it like any other,
// and the log says why.
#include "fetch/http.h"

#include "platform/platform.h"
#include "runtime/commands.h"
#include "runtime/log.h"

#include <sys/stat.h>

#include <cstdio>

int UPDATE_CloudDownload(const char *pszUrl)
{
    (void)pszUrl;
    struct stat st;
    if (lstat(PLAT_Path(PLAT_PATH_PKG_FILE), &st) == 0) {
        return 0;
    }
    UPDATE_DOWNLOAD_S *pstDownload = UPDATE_DownloadContext();
    int iRet = UPDATE_InitDownloadStat(pstDownload);
    if (iRet != 0) {
        UPDATE_LOG("failed to init download stat");
        return iRet;
    }
    return UPDATE_HttpDownload(pstDownload);
}

int UPDATE_HttpDownload(UPDATE_DOWNLOAD_S *pstDownload)
{
    if (pstDownload == nullptr) {
        UPDATE_LOG("Invalid param.");
        return -1;
    }
    UPDATE_LOG("Cloud download unavailable: this build has no HTTP(S) support");
    UPDATE_LockStatus();
    pstDownload->Stat = DOWNLOAD_STAT_FAILED;
    UPDATE_DownloadContext()->Stat = DOWNLOAD_STAT_FAILED;
    UPDATE_UnlockStatus();
    (void)UPDATE_WriteDownloadStat();
    // As after a failed transfer: no package, no status file (read as failed).
    char szCmd[FUNC_CMD_LEN];
    snprintf(szCmd, sizeof(szCmd), "rm -rf %s %s", PLAT_Path(PLAT_PATH_PKG_FILE), PLAT_Path(PLAT_PATH_DOWNLOAD_STAT));
    (void)FUNC_System(szCmd);
    return DOWNLOAD_STAT_FAILED;
}

#include "fetch/status.h"

#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/commands.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

pthread_mutex_t g_mtxStatus = PTHREAD_MUTEX_INITIALIZER;
UPDATE_STATUS_S g_stStatus = {};
UPDATE_DOWNLOAD_S g_stDownload = {};

constexpr mode_t UPDATE_RATE_FILE_MODE = 0644;
// Only this tool writes either file; the management application only reads them.
constexpr mode_t UPDATE_STAT_FILE_MODE = 0644;

// "Stat:%u,DownladRate:%u" into szLine; its length, or -1 when it does not fit.
int UPDATE_FormatStatLine(char (&szLine)[UPDATE_DOWNLOAD_STAT_LINE_LEN], uint32_t ulStat, uint32_t ulRate)
{
    int iLen = snprintf(szLine, sizeof(szLine), "Stat:%u,DownladRate:%u", ulStat, ulRate);
    if (iLen < 0 || iLen >= UPDATE_DOWNLOAD_STAT_LINE_LEN) {
        UPDATE_LOG("Invalid param, maxLen=%d, strLen=%d.", UPDATE_DOWNLOAD_STAT_LINE_LEN, iLen);
        return -1;
    }
    return iLen;
}

// Opens a status or progress file for rewriting its content in place. The
// file this tool made before (a plain file of ours, linked once) is kept, so
// that a reader polling it never finds it missing, which would read as a
// failed download; anything else at the name (a link, a directory, a FIFO, a
// file of someone else's) is replaced by a fresh file and never followed. Ours
// gets uMode again, whatever an older run left.
int UPDATE_OpenRewrite(const char *pszPath, mode_t uMode)
{
    int iFd = PLAT_OpenOwnFile(pszPath, O_WRONLY, uMode);
    if (iFd >= 0) {
        (void)fchmod(iFd, uMode);
    }
    return iFd;
}

// Writes a value at offset 0 of an open file; 0 or -1.
int UPDATE_WriteAtStart(int iFd, const char *pszValue, size_t uLen)
{
    ssize_t n = 0;
    while ((n = pwrite(iFd, pszValue, uLen, 0)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(uLen) ? 0 : -1;
}

// Makes pszValue the whole content of the progress file at pszPath so that a
// reader never finds it empty or holding parts of two values (a read racing a
// write in place can see the new digits cut to the old length): the value goes
// into a fresh file of ours that is renamed over the name. Only when /tmp has
// no room even for that is it written in place, at offset 0 of the file that
// is there (which keeps its blocks, so this works with /tmp full), and the
// rest cut off: never cut to nothing first. 0, or -1 when the file cannot be
// opened either way.
int UPDATE_PublishRate(const char *pszPath, const char *pszValue, size_t uLen)
{
    {
        PLAT_WorkTemp stTmp;
        if (stTmp.Reserve(pszPath, UPDATE_RATE_FILE_MODE) == 0) {
            PLAT_OsFd fdNew(open(stTmp.Name().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
            if (fdNew && UPDATE_WriteAtStart(fdNew.Get(), pszValue, uLen) == 0 && fdNew.Close() == 0 &&
                stTmp.Place() == 0) {
                return 0;
            }
        }
    }
    PLAT_OsFd fd(UPDATE_OpenRewrite(pszPath, UPDATE_RATE_FILE_MODE));
    if (!fd) {
        return -1;
    }
    struct stat st;
    if (UPDATE_WriteAtStart(fd.Get(), pszValue, uLen) == 0 && fstat(fd.Get(), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) > uLen) {
        (void)ftruncate(fd.Get(), static_cast<off_t>(uLen));
    }
    return 0;
}

int UPDATE_OpenStatFile() { return UPDATE_OpenRewrite(PLAT_Path(PLAT_PATH_DOWNLOAD_STAT), UPDATE_STAT_FILE_MODE); }

// The line replaces the whole content, and is synced before the next reader
// can see a later state.

int UPDATE_WriteStatLine(int iFd, const char *pszLine, size_t uLen)
{
    if (ftruncate(iFd, 0) != 0 || PLAT_WriteAll(iFd, pszLine, uLen) < 0 || fdatasync(iFd) != 0) {
        UPDATE_LOG("failed to write");
        return -1;
    }
    return 0;
}

// The status line of ulStat/ulRate in szLine and the status file opened for
// its rewrite; an empty descriptor when either fails (logged).
PLAT_OsFd UPDATE_OpenStatLine(uint32_t ulStat, uint32_t ulRate, char (&szLine)[UPDATE_DOWNLOAD_STAT_LINE_LEN],
                              int *piLen)
{
    *piLen = UPDATE_FormatStatLine(szLine, ulStat, ulRate);
    if (*piLen < 0) {
        return PLAT_OsFd();
    }
    PLAT_OsFd fd(UPDATE_OpenStatFile());
    if (!fd) {
        UPDATE_LOG("failed to open");
    }
    return fd;
}

} // namespace

void UPDATE_ResetSharedStatus()
{
    UPDATE_LockStatus();
    g_stStatus = {};
    g_stDownload = {};
    UPDATE_UnlockStatus();
}

int UPDATE_InitMutex() { return pthread_mutex_init(&g_mtxStatus, nullptr); }

void UPDATE_LockStatus() { (void)pthread_mutex_lock(&g_mtxStatus); }

void UPDATE_UnlockStatus() { (void)pthread_mutex_unlock(&g_mtxStatus); }

void UPDATE_SetStatus(int32_t iError, int32_t iProgress, int32_t iDone)
{
    UPDATE_LockStatus();
    if (iError != 0) {
        g_stStatus.iError = iError;
    } else {
        g_stStatus.iProgress = iProgress;
        g_stStatus.iDone = iDone;
    }
    UPDATE_UnlockStatus();
}

UPDATE_DOWNLOAD_S *UPDATE_DownloadContext() { return &g_stDownload; }

UPDATE_DOWNLOAD_S UPDATE_GetDownload()
{
    UPDATE_LockStatus();
    UPDATE_DOWNLOAD_S st = g_stDownload;
    UPDATE_UnlockStatus();
    return st;
}

UPDATE_STATUS_S UPDATE_GetStatus()
{
    UPDATE_LockStatus();
    UPDATE_STATUS_S st = g_stStatus;
    UPDATE_UnlockStatus();
    return st;
}

namespace {

// The progress file's part of a new value (the download blended in first,
// which may turn it into the failure marker); the value published.
uint32_t UPDATE_PublishProgress(uint32_t uProgress)
{
    if (uProgress <= 100) {
        UPDATE_LockStatus();
        bool bDownload = g_stDownload.szDownloadUrl[0] != '\0';
        UPDATE_UnlockStatus();
        if (bDownload) {
            UPDATE_BlendDownloadRate(&uProgress);
        }
    }

    const char *pszPath = PLAT_Path(PLAT_PATH_UPDATE_RATE);
    char szValue[16];
    int iLen = snprintf(szValue, sizeof(szValue), "%u", uProgress);
    if (iLen <= 0 || UPDATE_PublishRate(pszPath, szValue, static_cast<size_t>(iLen)) != 0) {
        UPDATE_LOG_FILE("failed to open %s fd %d ", pszPath, -1);
    } else {
        PLAT_NoteProgress(uProgress);
    }
    return uProgress;
}

} // namespace

void UPDATE_SetProgress(uint32_t uProgress)
{
    uProgress = UPDATE_PublishProgress(uProgress);
    if (uProgress == UPDATE_PROGRESS_FAILED) {
        UPDATE_SetStatus(-1, 0, 0);
    } else {
        UPDATE_SetStatus(0, static_cast<int32_t>(uProgress), 0);
    }
}

void UPDATE_SetFinish(int32_t iCode)
{
    // The failure's own code goes into the status in one step: a watch loop
    // polling in between must not take the general -1 of a failed progress
    // for the outcome. A code of 0 leaves that -1 and clears the progress.
    (void)UPDATE_PublishProgress(UPDATE_PROGRESS_FAILED);
    if (iCode != 0) {
        UPDATE_SetStatus(iCode, 0, 0);
    } else {
        UPDATE_SetStatus(-1, 0, 0);
        UPDATE_SetStatus(0, 0, 0);
    }
}

void UPDATE_BlendDownloadRate(uint32_t *puProgress)
{
    if (puProgress == nullptr) {
        return;
    }
    uint32_t ulStat = DOWNLOAD_STAT_UNREADABLE;
    uint32_t ulRate = 0;
    UPDATE_ReadDownloadStat(&ulRate, &ulStat);
    if (ulStat == DOWNLOAD_STAT_OK || ulStat == DOWNLOAD_STAT_INIT) {
        // The sum of two values up to 100 each (a foreign rate is capped first).
        uint32_t ulCapped = ulRate > 100 ? 100 : ulRate;
        *puProgress = (*puProgress + ulCapped) >> 1;
        return;
    }
    UPDATE_LOG("Download failed err is[%u]", ulStat);
    char szCmd[FUNC_CMD_LEN];
    snprintf(szCmd, sizeof(szCmd), "rm -rf %s %s", PLAT_Path(PLAT_PATH_PKG_FILE), PLAT_Path(PLAT_PATH_DOWNLOAD_STAT));
    (void)FUNC_System(szCmd);
    *puProgress = UPDATE_PROGRESS_FAILED;
}

void UPDATE_ReadDownloadStat(uint32_t *puRate, uint32_t *puStat)
{
    uint32_t ulRate = 0;
    uint32_t ulStat = DOWNLOAD_STAT_OK;
    const char *pszPath = PLAT_Path(PLAT_PATH_DOWNLOAD_STAT);
    struct stat st;
    if (lstat(pszPath, &st) != 0 && errno == ENOENT) {
        ulStat = DOWNLOAD_STAT_FAILED;
    } else {
        // Never through a planted link, and never waiting on a planted FIFO.
        PLAT_OsFd fd(open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            UPDATE_LOG("failed to open");
            return;
        }
        char szLine[UPDATE_DOWNLOAD_STAT_LINE_LEN] = {};
        ssize_t iRead = PLAT_ReadAll(fd.Get(), szLine, sizeof(szLine) - 1);
        if (iRead > 0) {
            // Values that cannot be read keep their start values.
            (void)sscanf(szLine, "Stat:%u,DownladRate:%u", &ulStat, &ulRate);
        }
    }
    if (puRate != nullptr) {
        *puRate = ulRate;
    }
    if (puStat != nullptr) {
        *puStat = ulStat;
    }
}

int UPDATE_InitDownloadStat(UPDATE_DOWNLOAD_S *pstDownload)
{
    if (pstDownload == nullptr) {
        UPDATE_LOG("Invalid param.");
        return -1;
    }
    UPDATE_LockStatus();
    pstDownload->dTotal = 0;
    pstDownload->dNow = 0;
    pstDownload->Stat = DOWNLOAD_STAT_INIT;
    pstDownload->DownladRate = 0;
    memset(pstDownload->szDownloadUrl, 0, sizeof(pstDownload->szDownloadUrl));
    memset(pstDownload->szSaveFile, 0, sizeof(pstDownload->szSaveFile));
    const uint32_t ulStat = pstDownload->Stat;
    const uint32_t ulRate = pstDownload->DownladRate;
    UPDATE_UnlockStatus();

    char szLine[UPDATE_DOWNLOAD_STAT_LINE_LEN];
    int iLen = 0;
    PLAT_OsFd fd = UPDATE_OpenStatLine(ulStat, ulRate, szLine, &iLen);
    if (!fd) {
        return -1;
    }
    if (UPDATE_WriteStatLine(fd.Get(), szLine, static_cast<size_t>(iLen)) != 0) {
        return -1;
    }
    (void)fd.Close();
    return 0;
}

int UPDATE_WriteDownloadStat()
{
    // The download runs in this thread; only its own stores could race here.
    UPDATE_LockStatus();
    const uint32_t ulStat = g_stDownload.Stat;
    const uint32_t ulRate = g_stDownload.DownladRate;
    UPDATE_UnlockStatus();

    char szLine[UPDATE_DOWNLOAD_STAT_LINE_LEN];
    int iLen = 0;
    PLAT_OsFd fd = UPDATE_OpenStatLine(ulStat, ulRate, szLine, &iLen);
    if (!fd) {
        return -1;
    }
    int iLocked = 0;
    while ((iLocked = flock(fd.Get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (iLocked == 0) {
        if (UPDATE_WriteStatLine(fd.Get(), szLine, static_cast<size_t>(iLen)) != 0) {
            (void)flock(fd.Get(), LOCK_UN);
            return -1;
        }
        (void)flock(fd.Get(), LOCK_UN);
    }
    (void)fd.Close();
    UPDATE_SetProgress(0);
    return 0;
}

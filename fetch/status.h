// How far an update has come: the shared update status that the watch loop
// polls, the progress file for the management application, and the download
// context with its status file while a cloud download runs.
//
// One lock guards the shared status and the download context: the status
// mutex, a plain mutex initialised statically so that runs that never call
// UPDATE_InitMutex (the direct install, the relaunch path) can publish too. It
// is held only for a few loads and stores and never nests.
#pragma once

#include <cstdint>

// Progress value that marks a failed update.
#define UPDATE_PROGRESS_FAILED 101u

// The shared update status. Written only by UPDATE_SetStatus.
struct UPDATE_STATUS_S {
    int32_t iError;    // 0, or the failure code that ends the update
    int32_t iProgress; // last published percentage (0..100)
    int32_t iDone;     // 1: the run ended without installing anything (check mode)
};

#define UPDATE_DOWNLOAD_URL_LEN 256
#define UPDATE_DOWNLOAD_FILE_LEN 128

// The HTTP download context.
struct UPDATE_DOWNLOAD_S {
    double dTotal;        // bytes expected in the current transfer (0: not known yet)
    double dNow;          // bytes received in the current transfer
    uint32_t DownladRate; // percentage of the package received, 0..100
    uint32_t Stat;        // DOWNLOAD_STAT_E
    char szDownloadUrl[UPDATE_DOWNLOAD_URL_LEN]; // non-empty: this update includes a download
    char szSaveFile[UPDATE_DOWNLOAD_FILE_LEN];   // the package file written to
};

// Download states of the status file. 0 and 1 are healthy; 3 is not used.
enum DOWNLOAD_STAT_E : uint32_t {
    DOWNLOAD_STAT_OK = 0,         // data flowing, or the download completed
    DOWNLOAD_STAT_INIT = 1,       // initialised, no progress reported yet
    DOWNLOAD_STAT_TOO_SMALL = 2,  // the body was 10239 bytes or less
    DOWNLOAD_STAT_FAILED = 4,     // failed; also: no status file
    DOWNLOAD_STAT_UNREADABLE = 5, // the status file exists but cannot be opened
};

// The status line's buffer; a line of this length or more is refused.
#define UPDATE_DOWNLOAD_STAT_LINE_LEN 1000

// The process-wide download context: cleared with the shared status at the
// start of a run, reset by UPDATE_InitDownloadStat, and otherwise written only
// by the cloud download (fetch/http.cpp), which takes it here and stores into
// it under the status mutex where a reader in another thread could see it.
[[nodiscard]] UPDATE_DOWNLOAD_S *UPDATE_DownloadContext();
// A copy of the download context, taken under the status mutex (every reader).
[[nodiscard]] UPDATE_DOWNLOAD_S UPDATE_GetDownload();

// Zero-fills the shared update status and the download context (start of a run).
void UPDATE_ResetSharedStatus();

// Initialises the status mutex (default attributes); 0 or the error number.
// Called once, before the worker thread exists.
[[nodiscard]] int UPDATE_InitMutex();

// The status mutex itself, for the few stores of the download's progress
// callback. Never held while calling out.
void UPDATE_LockStatus();
void UPDATE_UnlockStatus();

// The status setter: a non-zero iError is stored alone; with iError 0 the
// progress and the done flag are stored.
void UPDATE_SetStatus(int32_t iError, int32_t iProgress, int32_t iDone);

// A copy of the shared status, taken under the mutex (the watch loop's read).
[[nodiscard]] UPDATE_STATUS_S UPDATE_GetStatus();

// The progress reporter: blends in the download (when one took part), writes
// the percentage to the progress file and publishes it; 101 marks the failure.
void UPDATE_SetProgress(uint32_t uProgress);

// Ends an update as failed: progress 101, then the code (0 keeps the -1 of 101).
void UPDATE_SetFinish(int32_t iCode);

// Folds the download state into *puProgress: the halved sum with the download
// rate while the download is healthy, else 101 (package and status file removed).
void UPDATE_BlendDownloadRate(uint32_t *puProgress);

// Reads the status file into *puRate and *puStat: state 4 when it does not
// exist; untouched when it cannot be opened.
void UPDATE_ReadDownloadStat(uint32_t *puRate, uint32_t *puStat);

// Resets the context and writes the first status line. 0 or -1.
[[nodiscard]] int UPDATE_InitDownloadStat(UPDATE_DOWNLOAD_S *pstDownload);

// Writes the status line of the download context under the file lock, then publishes
// progress 0 (blended). 0 or -1.
int UPDATE_WriteDownloadStat();

// Update orchestration: the worker that carries a package update through, the
// watch loop of the main thread, the operator's u-boot confirmation, the install
// walk over the requested image kinds, the relaunch of the package's own tool,
// the filesystem checks before a relaunch, the result report and the update
// record.
#pragma once

#include "package/package.h"
#include "request/relaunch.h"
#include "request/request.h"

#include <cstddef>
#include <cstdint>
#include <span>

// What one package install hands down its steps.
struct UPDATE_INSTALL_CTX_S {
    const UPDATE_PARAM_S *pstParam;
    uint32_t ulType;          // UPDATE_TYPE_E bits of the current step
    const char *pszFileName;  // the step's name: "All.bin" or a kind's name
    const char *pszBinFile;   // the local package, normally /tmp/Program.bin
    const UPDATE_PKG_TABLE_S *pstFileStruct;
    uint32_t uCrcNum;         // package CRC stated by the head
};

// ---- filesystem checks (fs_check.cpp) ---------------------------------------
// 1 when pszPath lies on tmpfs or ramfs; 0 otherwise or when unknown (logged).
[[nodiscard]] int UPDATE_CheckFs(const char *pszPath);
// 1 when the package at pszPath must be copied to /tmp/Program.bin before the
// package's tool can be relaunched on it.
[[nodiscard]] int UPDATE_NeedRelocate(const char *pszPath);

// ---- relaunch of the package's tool (relaunch_step.cpp) ----------------------
// Runs one step through the package's own tool as a second stage. 0 when the
// second stage succeeded, else its status or the failing operation's code.
[[nodiscard]] int UPDATE_InstallByTool(UPDATE_INSTALL_CTX_S *pstCtx, UPDATE_LINK_S *pstLink);
// 1 while a second stage started by this process runs.
[[nodiscard]] int UPDATE_SecondStageRunning();

// ---- install walk (install_seq.cpp) -------------------------------------------
[[nodiscard]] int UPDATE_InstallPackage(UPDATE_INSTALL_CTX_S *pstCtx);
[[nodiscard]] int UPDATE_InstallFile(UPDATE_INSTALL_CTX_S *pstCtx);
[[nodiscard]] int UPDATE_InstallImages(UPDATE_INSTALL_CTX_S *pstCtx, UPDATE_LINK_S *pstLink);
// 0 when the image of stFile lies inside the package; -1, logged, when its
// descriptor reaches past the end (checked before a partition is erased).
[[nodiscard]] int UPDATE_CheckImageInPackage(const UPDATE_INSTALL_CTX_S *pstCtx, const UPDATE_PKG_FILE_S &stFile);
// The slave board's images of a step: 0 or the first failure code.
[[nodiscard]] int UPDATE_InstallSlave(UPDATE_INSTALL_CTX_S *pstCtx);

// One image write of an install step, as data.
struct UPDATE_WRITE_STEP_S {
    uint32_t ulKinds;       // step kinds that ask for this image
    int iImagePos;          // image-map position: descriptor index and device
    int iPartRecord;        // partition record that must have a size; -1: none
    void (*pfnPrepare)();   // run first when the step holds the image; nullptr: nothing
    const char *pszStart;   // logged (update log and console) before the write
    bool bDetailOnConsole;  // the descriptor line on the console too, not only in the log
    const char *pszFailed;  // logged (log only) when the write fails, which ends the step;
                            // nullptr: a failure leaves only the driver's lines
    int iProgressAfter;     // published after the image, written or not; -1: none
};
// Walks the writes in order over the step's kinds (pstCtx->ulType); 0, or the
// code of the first failure that ends the step. An image the package does not
// carry is skipped; one reaching past the package fails before its partition
// is touched.
[[nodiscard]] int UPDATE_RunWriteSteps(const UPDATE_INSTALL_CTX_S *pstCtx,
                                       std::span<const UPDATE_WRITE_STEP_S> spSteps);

// ---- direct single-image install of -debug (single_image.cpp) -------------------
// Fetches (TFTP, FTP) or takes (a local folder) the one image file the request's
// kinds choose and writes it whole to its partition. 0, -1 for a kind without a
// direct path, a failed fetch or a file that cannot be examined, or the flash
// writer's code.
[[nodiscard]] int UPDATE_LoadImage(UPDATE_PARAM_S *pstParam);
// The file's size in bytes, or -1 when it cannot be examined.
[[nodiscard]] int64_t UPDATE_GetFileSize(const char *pszPath);
// Name of a step of kind bit iBit (0..10): the package file name of bits 0..7,
// the report name of the slave kinds.
[[nodiscard]] const char *UPDATE_StepName(int iBit);

// ---- report and record (report.cpp) -------------------------------------------
// Report name of kind bit iBit; "null" for a bit without one.
[[nodiscard]] const char *UPDATE_ReportName(int iBit);
// 1 when the kinds of usType make a full update on the active profile.
[[nodiscard]] int UPDATE_IsFullUpdate(uint32_t ulType);
void UPDATE_ShowResult(const UPDATE_PARAM_S *pstParam);
// Rewrites the update record: previous (installed) and upgraded version, date.
void UPDATE_WriteRecord(const char *pszUpgraded);

// ---- worker, watch loop, confirmation (worker.cpp) -----------------------------
int UPDATE_StartThread(void *(*pfnThread)(void *), void *pArg);
// The worker; pArg is the request (UPDATE_PARAM_S). Always returns nullptr.
void *UPDATE_LoadUpdate(void *pArg);
// 1 once a worker of this process has returned from everything it did.
[[nodiscard]] int UPDATE_WorkerEnded();
// Puts back the terminal attributes of a confirmation still waiting for its
// answer (for a process that ends under it).
void UPDATE_RestoreConsole();
// 0 success, the worker's failure code, or UPDATE_RESULT_STALLED (-5) when
// progress stalls.
[[nodiscard]] int UPDATE_WatchProgress();
// 0 when the operator answers "yes" or "y", else -1.
[[nodiscard]] int UPDATE_ConfirmUboot();
// Reads one raw-mode line of at most UPDATE_ANSWER_LEN - 1 characters into
// pszAnswer (UPDATE_ANSWER_LEN bytes), echoing it. 0 at the carriage return;
// -1 when input ends first (the answer is then empty).
#define UPDATE_ANSWER_LEN 512
int UPDATE_ReadAnswer(char *pszAnswer);

// Stall limit of the watch loop: polls without a new highest progress.
#define UPDATE_WATCH_STALL_POLLS 600

// The update worker on its own thread, the watch loop of the main thread
// and the operator's confirmation before a u-boot update.
#include "fetch/fetch.h"
#include "fetch/status.h"
#include "flash/env.h"
#include "flash/layout.h"
#include "flash/preflight.h"
#include "install/install.h"
#include "package/pkg_sig.h"
#include "platform/platform.h"
#include "runtime/commands.h"
#include "runtime/log.h"
#include "runtime/result.h"
#include "version/eligibility.h"

#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

static_assert(FLASH_KIND_UIMAGE == UPDATE_TYPE_UIMAGE && FLASH_KIND_PROGRAM == UPDATE_TYPE_PROGRAM &&
                  FLASH_KIND_UBOOT == UPDATE_TYPE_UBOOT && FLASH_KIND_CONFIG == UPDATE_TYPE_CONFIG &&
                  FLASH_KIND_ACTIVEX == UPDATE_TYPE_ACTIVEX && FLASH_KIND_FIRST_STAGE == UPDATE_TYPE_UPDATE &&
                  FLASH_KIND_SLAVE_UBOOT == UPDATE_TYPE_SLAVE_UBOOT &&
                  FLASH_KIND_SLAVE_KERNEL == UPDATE_TYPE_SLAVE_KERNEL &&
                  FLASH_KIND_SLAVE_PROGRAM == UPDATE_TYPE_SLAVE_PROGRAM,
              "the pre-flight check reads the request's kind bits");

// The answer to the u-boot confirmation.
char g_szAnswer[UPDATE_ANSWER_LEN];

// Set as the worker's last act but its wake-up call: until then it may still
// use the console, the log and the request.
std::atomic<int> g_iWorkerEnded{0};

// The worker's thread until the watch loop has seen its outcome: then it is
// joined, so that the run goes on only once the thread is gone (its
// thread-local state released, its wake-up given), or left detached when the
// loop gives up on it.
pthread_t g_tWorker;
bool g_bWorkerJoinable = false;

// How long the loop waits for the thread of a worker whose outcome it has seen:
// by then it has only its wake-up call and its return left.
constexpr time_t UPDATE_WORKER_JOIN_SECONDS = 2;

void UPDATE_ReleaseWorker(bool bWait)
{
    if (!g_bWorkerJoinable) {
        return;
    }
    g_bWorkerJoinable = false;
    if (bWait) {
        struct timespec stDeadline = {};
        if (clock_gettime(CLOCK_REALTIME, &stDeadline) == 0) {
            stDeadline.tv_sec += UPDATE_WORKER_JOIN_SECONDS;
            if (pthread_timedjoin_np(g_tWorker, nullptr, &stDeadline) == 0) {
                return;
            }
        }
    }
    (void)pthread_detach(g_tWorker);
}

// The terminal attributes the confirmation changed, while it waits for the
// answer: a process that ends meanwhile puts them back.
struct termios g_stAnswerSaved;
std::atomic<int> g_iAnswerRaw{0};

// How a worker run ends, published only once everything the run held is
// released: the main thread may reboot or leave as soon as it sees it.
enum UPDATE_WORKER_END_E {
    UPDATE_WORKER_FAILED,   // iCode is the failure code
    UPDATE_WORKER_CHECKED,  // check mode, the package is intact
    UPDATE_WORKER_INSTALLED,
};

struct UPDATE_WORKER_END_S {
    UPDATE_WORKER_END_E enEnd;
    int iCode;
};

UPDATE_WORKER_END_S UPDATE_Fail(int iCode) { return {UPDATE_WORKER_FAILED, iCode}; }

// Every image the request will write, judged against this board before
// anything is stopped, unpacked or erased: 0, or the refusal (one line).
int UPDATE_PreflightPackage(const char *pszBinFile, const UPDATE_PKG_TABLE_S *pstTable, uint32_t ulType)
{
    struct stat stPkg;
    const uint64_t ullPkgSize = stat(pszBinFile, &stPkg) == 0 ? static_cast<uint64_t>(stPkg.st_size) : 0;
    FLASH_PLAN_S stPlan;
    if (FLASH_PlanImages(pstTable, ullPkgSize, FLASH_ActiveLayout(), ulType, FLASH_PartSizeFromDevice, &stPlan) != 0) {
        // Refused as a package that is not meant for this board.
        UPDATE_LOG("%s", stPlan.strRefusal.c_str());
        return UPDATE_RESULT_BOARD;
    }
    return 0;
}

void UPDATE_Echo(const char *pszText, size_t uLen)
{
    if (uLen > 0) {
        (void)fwrite(pszText, 1, uLen, stdout);
        fflush(stdout);
    }
}

// Every step of the worker up to the last progress report; the buffers it
// holds are released when it returns.
UPDATE_WORKER_END_S UPDATE_RunWorker(const UPDATE_PARAM_S *pstParam)
{
    UPDATE_LOG_FILE("UPDATE_LoadUpdate");
    if (pstParam == nullptr || FLASH_ActiveLayout() == nullptr) {
        return UPDATE_Fail(UPDATE_RESULT_FAILED);
    }
    // One byte more than the package's head and list: they stay terminated
    // however the package fills them.
    char szHead[UPDATE_PKG_HEAD_LEN + 1] = {};
    char szRemoteFile[UPDATE_PATH_LEN] = {};
    char szLocalFile[UPDATE_PATH_LEN] = {};
    std::unique_ptr<char[]> pszCompat(new (std::nothrow) char[UPDATE_PKG_COMPAT_LEN + 1]());
    if (!pszCompat) {
        UPDATE_LOG("compare version failed.");
        return UPDATE_Fail(UPDATE_RESULT_FAILED);
    }

    UPDATE_ComposePkgPath(pstParam, szRemoteFile, szLocalFile);
    int iRet = UPDATE_GetPkgVersion(pstParam->usTransType, pstParam->szRemote, pstParam->szUser, pstParam->szPassword,
                                    szRemoteFile, pstParam->szUrl, szHead, pszCompat.get());
    if (iRet != 0) {
        UPDATE_LOG("compare version failed.");
        return UPDATE_Fail(iRet);
    }

    std::unique_ptr<UPDATE_PKG_TABLE_S> pstTable = UPDATE_GetPkgFileTable(szLocalFile);
    if (!pstTable) {
        UPDATE_LOG("update failed! please try again!");
        return UPDATE_Fail(UPDATE_RESULT_FAILED);
    }

    // On a device with a signing key nothing is done for a package that is
    // not the maker's, -force or not: no question, no environment rewrite, no
    // stop, no relaunch. What was read of it so far must be what was signed.
    if (UPDATE_CheckPkgSignature(szLocalFile, {szHead, pszCompat.get(), pstTable.get()}, nullptr, nullptr) != 0) {
        return UPDATE_Fail(UPDATE_SIG_REFUSED);
    }

    const uint32_t ulType = pstParam->usUpdateType;
    if ((ulType & UPDATE_TYPE_UBOOT) != 0 && (ulType & UPDATE_TYPE_UPDATE) == 0) {
        UPDATE_LOG_NOEOL("warning: it will be a risk to update u-boot!");
        if (UPDATE_ConfirmUboot() != 0) {
            UPDATE_LOG("\r\nuser quit updating u-boot.bin!");
            return UPDATE_Fail(UPDATE_RESULT_FAILED);
        }
    }

    uint32_t uCrcNum = 0;
    iRet = UPDATE_CheckUpdateValid(pstParam->usForceFlag, szHead, pszCompat.get(), &uCrcNum);
    if (iRet != 0) {
        UPDATE_LOG("check update valid failed.");
        return UPDATE_Fail(iRet);
    }
    iRet = UPDATE_PreflightPackage(szLocalFile, pstTable.get(), ulType);
    if (iRet != 0) {
        return UPDATE_Fail(iRet);
    }

    if ((ulType & UPDATE_TYPE_UBOOT) != 0) {
        // The check above left the versions the environment rewrite goes by.
        const UPDATE_ELIGIBLE_VERSIONS_S &stVersions = UPDATE_EligibleVersions();
        if (UPDATE_NeedEnvUpdate(stVersions) == 1) {
            iRet = UPDATE_UpdateEnv(stVersions);
            if (iRet != 0) {
                UPDATE_LOG("\nfailed to update back env iRet %d.", iRet);
                return UPDATE_Fail(UPDATE_RESULT_FAILED);
            }
            UPDATE_LOG("\nsuccess to update envcrc bakenvcrc. ");
        } else {
            UPDATE_LOG("\nno need to update envcrc bakenvcrc. ");
        }
    }
    pszCompat.reset();

    if (pstParam->usCheckFlag == 1) {
        if (UPDATE_CheckPkgCrc(uCrcNum, szLocalFile) == 0) {
            return {UPDATE_WORKER_CHECKED, 0};
        }
        UPDATE_LOG("update check crc failed.");
        pstTable.reset();
        (void)UPDATE_CleanTmpFiles();
        return UPDATE_Fail(UPDATE_RESULT_CRC);
    }

    if (g_bAppStopped == 0) {
        (void)UPDATE_StopDeviceApp();
    }

    UPDATE_INSTALL_CTX_S stCtx = {pstParam, 0, nullptr, szLocalFile, pstTable.get(), uCrcNum};
    iRet = UPDATE_InstallPackage(&stCtx);
    if (iRet != 0) {
        UPDATE_LOG("update failed! please try again!, ulRet=%d", iRet);
        return UPDATE_Fail(iRet);
    }

    (void)UPDATE_SetProgress(99);
    if (UPDATE_IsFullUpdate(ulType) == 1) {
        // The head was split at its separators: it now reads as its first field.
        UPDATE_WriteRecord(szHead);
    }
    UPDATE_LOG("done!");
    pstTable.reset();
    (void)UPDATE_CleanPkgFiles();
    return {UPDATE_WORKER_INSTALLED, 0};
}

} // namespace

int UPDATE_StartThread(void *(*pfnThread)(void *), void *pArg)
{
    UPDATE_ReleaseWorker(false); // an earlier worker no loop watched
    pthread_t tThread;
    if (pthread_create(&tThread, nullptr, pfnThread, pArg) != 0) {
        return -1;
    }
    g_tWorker = tThread;
    g_bWorkerJoinable = true;
    return 0;
}

void *UPDATE_LoadUpdate(void *pArg)
{
    const UPDATE_WORKER_END_S stEnd = UPDATE_RunWorker(static_cast<const UPDATE_PARAM_S *>(pArg));
    // The outcome is published last: once the watch loop sees it, the main
    // thread goes on to report and reboot, and this thread holds nothing.
    switch (stEnd.enEnd) {
    case UPDATE_WORKER_FAILED:
        UPDATE_SetFinish(stEnd.iCode);
        break;
    case UPDATE_WORKER_CHECKED:
        UPDATE_SetStatus(0, 0, 1);
        break;
    case UPDATE_WORKER_INSTALLED:
        (void)UPDATE_SetProgress(100);
        break;
    }
    g_iWorkerEnded.store(1);
    // The watch loop need not sleep out its second.
    PLAT_Wake();
    return nullptr;
}

int UPDATE_WorkerEnded() { return g_iWorkerEnded.load(); }

void UPDATE_RestoreConsole()
{
    if (g_iAnswerRaw.exchange(0) == 1) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_stAnswerSaved);
    }
}

int UPDATE_WatchProgress()
{
    UPDATE_LOG("Begin to start watch!");
    int iResult = 0;
    int32_t iHighest = 0;
    int iStall = 0;
    do {
        const UPDATE_STATUS_S stStatus = UPDATE_GetStatus();
        if (stStatus.iError != 0) {
            iResult = stStatus.iError;
            UPDATE_LOG("err:%d!", iResult);
            UPDATE_ReleaseWorker(true);
            return iResult;
        }
        if (stStatus.iDone == 1 || stStatus.iProgress > 99) {
            UPDATE_ReleaseWorker(true);
            return iResult;
        }
        if (stStatus.iProgress > iHighest) {
            iHighest = stStatus.iProgress;
            iStall = 0;
        } else if (UPDATE_SecondStageRunning() == 1) {
            // The second stage publishes only into its own progress file and
            // is watched by its own loop; its time here is not a stall.
            iStall = 0;
        } else if (UPDATE_FetchReceiving() == 1) {
            // A TFTP or FTP fetch publishes no progress: bytes still arriving
            // are no stall. A fetch that delivers nothing is counted as before.
            iStall = 0;
        } else {
            iStall++;
        }
        (void)PLAT_SleepOrWake(1);
    } while (iStall <= UPDATE_WATCH_STALL_POLLS);
    // The worker may run on: the run leaves without waiting for it.
    UPDATE_ReleaseWorker(false);
    return UPDATE_RESULT_STALLED;
}

int UPDATE_ReadAnswer(char *pszAnswer)
{
    if (pszAnswer == nullptr) {
        return -1;
    }
    size_t uPos = 0;
    bool bEscape = false;
    bool bBracket = false;
    for (;;) {
        unsigned char uc = 0;
        ssize_t n = read(STDIN_FILENO, &uc, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Input ended before the carriage return: no answer.
            pszAnswer[0] = '\0';
            return -1;
        }
        if (uc == '\r') {
            break;
        }
        if (uc == 8) {
            if (uPos > 0) {
                uPos--;
                UPDATE_Echo("\b \b", 3);
            }
        } else if (uc == 27) {
            bEscape = true;
        } else if (uc == '[') {
            if (bEscape) {
                bBracket = true;
            }
        } else if (bBracket && uc >= 'A' && uc <= 'D') {
            bEscape = false;
            bBracket = false;
        } else if (uc >= 32 && uc <= 126) {
            UPDATE_Echo(reinterpret_cast<const char *>(&uc), 1);
            // Past the buffer the line is still read to its end, but not kept.
            if (uPos < UPDATE_ANSWER_LEN - 1) {
                pszAnswer[uPos++] = static_cast<char>(uc);
            }
        }
    }
    pszAnswer[uPos] = '\0';
    return 0;
}

int UPDATE_ConfirmUboot()
{
    struct termios stSaved;
    memset(&stSaved, 0, sizeof(stSaved));
    const bool bHaveSaved = tcgetattr(STDIN_FILENO, &stSaved) == 0;
    struct termios stNew = stSaved;
    stNew.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);

    printf("\r\nplease make sure the device will not be powered off or rebooted while updating!");
    printf("\r\nplease confirm (y/n):");
    fflush(stdout);

    if (bHaveSaved) {
        g_stAnswerSaved = stSaved;
        g_iAnswerRaw.store(1);
    }
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stNew) != 0) {
        UPDATE_LOG_FILE("Set Attributes First Failed!");
    }
    cfmakeraw(&stNew);
    stNew.c_cc[VMIN] = 1;
    stNew.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stNew) != 0) {
        UPDATE_LOG_FILE("Set Attributes Second Failed!");
    }

    memset(g_szAnswer, 0, sizeof(g_szAnswer));
    (void)UPDATE_ReadAnswer(g_szAnswer);

    // Attributes that were never read are not written back.
    if (bHaveSaved && g_iAnswerRaw.exchange(0) == 1) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &stSaved);
    }
    g_szAnswer[UPDATE_ANSWER_LEN - 1] = '\0';
    return (strcmp(g_szAnswer, "yes") == 0 || strcmp(g_szAnswer, "y") == 0) ? 0 : -1;
}

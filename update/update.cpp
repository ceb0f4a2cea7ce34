// Entry of the update applet: applet dispatch, the main sequence of a run, the
// command-line parser, the version display and the reboot.
#include "update/update.h"

#include "fetch/fetch.h"
#include "fetch/status.h"
#include "flash/applets.h"
#include "flash/flash_write.h"
#include "flash/layout.h"
#include "install/install.h"
#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/commands.h"
#include "runtime/log.h"
#include "request/relaunch.h"
#include "request/update_util.h"
#include "version/identity.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <string_view>

namespace {

struct UPDATE_APPLET_S {
    const char *pszName;
    int (*pfnEntry)(int argc, char *argv[]);
};

constexpr std::array<UPDATE_APPLET_S, 3> g_astApplets = {{
    {"update", UPDATE_Main},
    {"flashcp", FLASHCP_Main},
    {"flash_eraseall", FLASH_EraseAllMain},
}};

// The argument counts a protocol option in first position allows.
struct UPDATE_FIRST_WORD_S {
    const char *pszWord;
    int iMinArgc;
    int iMaxArgc;
};

constexpr std::array<UPDATE_FIRST_WORD_S, 6> g_astFirstWords = {{
    {"-tftp", 4, 10},
    {"-ftp", 4, 14},
    {"-web", 3, INT_MAX},
    {"-local", 3, INT_MAX},
    {"-mycloud", 4, 10},
    {"-fix", 3, 3},
}};

// What an option sets: one member of the request to one value.
struct UPDATE_SET_S {
    uint16_t UPDATE_PARAM_S::*pusField; // nullptr: nothing
    uint16_t usValue;
};

// The field an option fills with the next word, whatever it is (uSize 0: the
// option takes no value).
struct UPDATE_VALUE_S {
    size_t uOffset;
    size_t uSize;
};
#define UPDATE_VALUE(field) UPDATE_VALUE_S{offsetof(UPDATE_PARAM_S, field), sizeof(UPDATE_PARAM_S::field)}
constexpr UPDATE_VALUE_S UPDATE_NO_VALUE = {0, 0};

// How an option bears on the image kinds and the first-stage mark.
enum UPDATE_STAGE_E : uint8_t {
    UPDATE_STAGE_KEEP, // neither
    UPDATE_STAGE_INFO, // an information request: forgets the kinds named so far, no mark
    UPDATE_STAGE_LOOP, // a second stage: no mark
};

struct UPDATE_OPTION_S {
    std::array<std::string_view, 3> asvNames;
    std::array<UPDATE_SET_S, 3> astSets;
    UPDATE_VALUE_S stValue;
    UPDATE_STAGE_E enStage;
};

// The options of a command line. Image words are in the request's own table
// (UPDATE_FindTypeWord); any other word is a file word.
constexpr std::array<UPDATE_OPTION_S, 19> g_astOptions = {{
    {{"-version", "-ver", "-v"}, {{{&UPDATE_PARAM_S::usInfoCmd, UPDATE_INFO_VERSION}}}, UPDATE_NO_VALUE, UPDATE_STAGE_INFO},
    {{"-i", "-innerversion"}, {{{&UPDATE_PARAM_S::usInfoCmd, UPDATE_INFO_INNER}}}, UPDATE_NO_VALUE, UPDATE_STAGE_INFO},
    {{"-d", "-debug"}, {{{&UPDATE_PARAM_S::usDebugFlag, 1}}}, UPDATE_NO_VALUE, UPDATE_STAGE_KEEP},
    {{"-help", "-h"}, {{{&UPDATE_PARAM_S::usInfoCmd, UPDATE_INFO_USAGE}}}, UPDATE_NO_VALUE, UPDATE_STAGE_INFO},
    {{"-tftp"}, {{{&UPDATE_PARAM_S::usTransType, UPDATE_TRANS_TFTP}}}, UPDATE_VALUE(szRemote), UPDATE_STAGE_KEEP},
    {{"-ftp"}, {{{&UPDATE_PARAM_S::usTransType, UPDATE_TRANS_FTP}}}, UPDATE_VALUE(szRemote), UPDATE_STAGE_KEEP},
    {{"-local"},
     {{{&UPDATE_PARAM_S::usTransType, UPDATE_TRANS_LOCAL},
       {&UPDATE_PARAM_S::usRebootFlag, 1},
       {&UPDATE_PARAM_S::usPathFlag, 1}}},
     UPDATE_VALUE(szPath),
     UPDATE_STAGE_KEEP},
    {{"-mycloud"}, {{{&UPDATE_PARAM_S::usTransType, UPDATE_TRANS_CLOUD}}}, UPDATE_VALUE(szUrl), UPDATE_STAGE_KEEP},
    {{"-check", "-c"}, {{{&UPDATE_PARAM_S::usCheckFlag, 1}}}, UPDATE_NO_VALUE, UPDATE_STAGE_KEEP},
    {{"-reboot", "-r"}, {{{&UPDATE_PARAM_S::usRebootFlag, 1}}}, UPDATE_NO_VALUE, UPDATE_STAGE_KEEP},
    {{"-wait", "-w"}, {{{&UPDATE_PARAM_S::usRebootFlag, 0}}}, UPDATE_NO_VALUE, UPDATE_STAGE_KEEP},
    {{"-force", "-f"}, {{{&UPDATE_PARAM_S::usForceFlag, 1}}}, UPDATE_NO_VALUE, UPDATE_STAGE_KEEP},
    {{"-path", "-P"}, {{{&UPDATE_PARAM_S::usPathFlag, 1}}}, UPDATE_VALUE(szPath), UPDATE_STAGE_KEEP},
    {{"-loop"}, {}, UPDATE_NO_VALUE, UPDATE_STAGE_LOOP},
    {{"-u", "-username"}, {}, UPDATE_VALUE(szUser), UPDATE_STAGE_KEEP},
    {{"-p", "-password"}, {}, UPDATE_VALUE(szPassword), UPDATE_STAGE_KEEP},
    {{"-fix"}, {{{&UPDATE_PARAM_S::usFixFlag, 1}}}, UPDATE_NO_VALUE, UPDATE_STAGE_KEEP},
    {{"0"}, {{{&UPDATE_PARAM_S::usFixValue, 0}}}, UPDATE_NO_VALUE, UPDATE_STAGE_KEEP},
    {{"1"}, {{{&UPDATE_PARAM_S::usFixValue, 1}}}, UPDATE_NO_VALUE, UPDATE_STAGE_KEEP},
}};

constexpr std::array<unsigned int, 3> g_auRebootDelays = {6, 2, 1};

constexpr size_t UPDATE_VERSION_LEN = 128;
constexpr size_t UPDATE_BUILD_DATE_LEN = 11;
constexpr size_t UPDATE_BUILD_TIME_LEN = 9;

const UPDATE_OPTION_S *UPDATE_FindOption(const char *pszWord)
{
    for (const UPDATE_OPTION_S &stOpt : g_astOptions) {
        for (std::string_view svName : stOpt.asvNames) {
            if (!svName.empty() && svName == pszWord) {
                return &stOpt;
            }
        }
    }
    return nullptr;
}

// The request before the first word: a usage request over TFTP that reboots,
// with the build's FTP account.
void UPDATE_SetDefaults(UPDATE_PARAM_S *pstParam)
{
    pstParam->usUpdateType = 0;
    pstParam->usInfoCmd = UPDATE_INFO_USAGE;
    pstParam->usTransType = UPDATE_TRANS_TFTP;
    pstParam->usPathFlag = 0;
    pstParam->usCheckFlag = 0;
    pstParam->usRebootFlag = 1;
    pstParam->usDebugFlag = 0;
    UPDATE_CopyCut(pstParam->szUser, sizeof(pstParam->szUser), NVRUPD_FTP_USER);
    UPDATE_CopyCut(pstParam->szPassword, sizeof(pstParam->szPassword), NVRUPD_FTP_PASSWORD);
    pstParam->szRemote[0] = '\0';
    pstParam->szPath[0] = '\0';
}

// Whether a word holds a blank or a control character.
bool UPDATE_SplitsOnRelaunch(const char *pszWord)
{
    for (const char *p = pszWord; *p != '\0'; p++) {
        auto uc = static_cast<unsigned char>(*p);
        if (uc <= 0x20 || uc == 0x7f) {
            return true;
        }
    }
    return false;
}

// Whether the argument count suits a protocol option in first position.
bool UPDATE_FirstWordFits(int argc, char *argv[])
{
    if (argc < 2 || argv[1] == nullptr) {
        return true;
    }
    for (const UPDATE_FIRST_WORD_S &st : g_astFirstWords) {
        if (strcmp(argv[1], st.pszWord) == 0) {
            return argc >= st.iMinArgc && argc <= st.iMaxArgc;
        }
    }
    return true;
}

// The applet argv[1] names (never a word beginning with '-'), or nullptr.
const UPDATE_APPLET_S *UPDATE_FindApplet(const char *pszWord)
{
    if (pszWord[0] == '-') {
        return nullptr;
    }
    for (const UPDATE_APPLET_S &stApplet : g_astApplets) {
        if (strcmp(pszWord, stApplet.pszName) == 0) {
            return &stApplet;
        }
    }
    return nullptr;
}

// The shell reboot line of a failed direct install, built from resolved paths.
void UPDATE_ShellReboot()
{
    char szCmd[UPDATE_CMD_LEN];
    snprintf(szCmd, sizeof(szCmd), "sleep 3;%s;sleep 1;reboot;sleep 2;echo r > %s", PLAT_Path(PLAT_PATH_TMP_REBOOT),
             PLAT_Path(PLAT_PATH_RMC_TEST));
    (void)FUNC_System(szCmd);
}

} // namespace

int UPDATE_ParseArgs(int argc, char *argv[], UPDATE_PARAM_S *pstParam, char *pszFileWords)
{
    if (pstParam == nullptr || argv == nullptr) {
        return -1;
    }
    UPDATE_SetDefaults(pstParam);
    if (!UPDATE_FirstWordFits(argc, argv)) {
        return -1;
    }

    const FLASH_LAYOUT_S *pstLayout = FLASH_ActiveLayout();
    const uint32_t ulMask = (pstLayout != nullptr) ? pstLayout->ulUpdateMask : 0;
    uint32_t ulType = 0;
    bool bNotFirstStage = false;
    bool bFileWords = false;
    for (int i = 1; i < argc && argv[i] != nullptr; i++) {
        const char *pszWord = argv[i];
        const UPDATE_OPTION_S *pstOpt = UPDATE_FindOption(pszWord);
        if (pstOpt == nullptr) {
            if (const UPDATE_TYPE_WORD_S *pstType = UPDATE_FindTypeWord(pszWord); pstType != nullptr) {
                ulType |= pstType->ulType & ulMask;
            } else {
                // Handed on, the words are joined with blanks and split again:
                // a blank or control character inside one would make it several
                // words there, options among them.
                if (UPDATE_SplitsOnRelaunch(pszWord)) {
                    UPDATE_Print("Word refused, it holds a blank or control character: %s", pszWord);
                    pstParam->usUpdateType = static_cast<uint16_t>(ulType);
                    return -2;
                }
                if (pszFileWords != nullptr) {
                    UPDATE_AppendCut(pszFileWords, UPDATE_CMD_LEN, pszWord);
                    UPDATE_AppendCut(pszFileWords, UPDATE_CMD_LEN, " ");
                }
                bFileWords = true;
            }
            continue;
        }
        for (const UPDATE_SET_S &stSet : pstOpt->astSets) {
            if (stSet.pusField != nullptr) {
                pstParam->*stSet.pusField = stSet.usValue;
            }
        }
        if (pstOpt->enStage == UPDATE_STAGE_INFO) {
            ulType = 0;
        }
        bNotFirstStage = bNotFirstStage || pstOpt->enStage != UPDATE_STAGE_KEEP;
        if (pstOpt->stValue.uSize == 0) {
            continue;
        }
        // The value is the next word; an option at the very end has none, and
        // the command line is refused rather than read past its end.
        if (i + 1 >= argc || argv[i + 1] == nullptr) {
            printf("option %s needs a value\n", pszWord);
            fflush(stdout);
            pstParam->usUpdateType = static_cast<uint16_t>(ulType);
            return -2;
        }
        char *pszField = reinterpret_cast<char *>(pstParam) + pstOpt->stValue.uOffset;
        UPDATE_CopyCut(pszField, pstOpt->stValue.uSize, argv[++i]);
    }
    if (!bNotFirstStage) {
        ulType |= UPDATE_TYPE_UPDATE;
    }
    pstParam->usUpdateType = static_cast<uint16_t>(ulType);
    return bFileWords ? -1 : 0;
}

int UPDATE_OpenStdFds()
{
    for (int iFd = STDIN_FILENO; iFd <= STDERR_FILENO; iFd++) {
        if (fcntl(iFd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number: iFd itself, since the ones below are open.
        int iNull = open("/dev/null", O_RDWR);
        if (iNull < 0) {
            return -1;
        }
        if (iNull != iFd) {
            int iRet = dup2(iNull, iFd);
            (void)close(iNull);
            if (iRet != iFd) {
                return -1;
            }
        }
    }
    return 0;
}

int UPDATE_Fix(uint8_t ucValue)
{
    (void)ucValue;
    return 0;
}

void UPDATE_ShowVersion(int iMode)
{
    char szCurVersion[UPDATE_VERSION_LEN] = "Unknown";
    char szInnVersion[UPDATE_VERSION_LEN] = "Unknown";
    char szUbootVersion[UPDATE_VERSION_LEN] = "Unknown";
    char szBoardType[UPDATE_VERSION_LEN] = "Unknown";
    char szBuildDate[UPDATE_BUILD_DATE_LEN] = "";
    char szBuildTime[UPDATE_BUILD_TIME_LEN] = "";

    (void)UPDATE_GetVersionInfo(szCurVersion, szInnVersion, szBuildDate, szBuildTime);
    (void)UPDATE_GetBoardType(szBoardType);
    (void)UPDATE_GetUbootVersion(szUbootVersion);

    if (iMode == UPDATE_INFO_INNER) {
        UPDATE_Print("Inerversion: %s", szInnVersion);
    } else if (iMode == UPDATE_INFO_VERSION) {
        UPDATE_Print("Current version: %s", szCurVersion);
        UPDATE_Print("Inerversion: %s", szInnVersion);
        UPDATE_Print("Board type: %s", szBoardType);
        UPDATE_Print("Uboot version: %s", szUbootVersion);
        UPDATE_Print("Build date: %s %s", szBuildDate, szBuildTime);
    }
}

void UPDATE_Reboot()
{
    for (unsigned int uDelay : g_auRebootDelays) {
        PLAT_Sleep(uDelay);
        PLAT_Sync();
        (void)PLAT_SignalInit(SIGTERM);
    }
    // Still here: init did not take the signal. Ask the board controller.
    PLAT_Fd fdRmc(PLAT_Open(PLAT_Path(PLAT_PATH_RMC_TEST), O_WRONLY));
    if (fdRmc) {
        (void)PLAT_Write(fdRmc.Get(), "r", 1);
    }
}

void UPDATE_EndRun(UPDATE_PARAM_S *pstParam, int iStatus, int bThreaded)
{
    if (bThreaded && iStatus != 0) {
        if (pstParam->usCheckFlag == 0) {
            UPDATE_LOG("Update failed. System reboot soon...");
            pstParam->usRebootFlag = 1;
        } else {
            UPDATE_LOG("load or update failed!err:%d", iStatus);
            pstParam->usRebootFlag = 0;
            (void)UPDATE_CleanTmpFiles();
        }
    }
    FLASH_UnlockChip();
    if (iStatus == 0) {
        UPDATE_ShowResult(pstParam);
    }
    if (pstParam->usRebootFlag == 1 && pstParam->usCheckFlag == 0) {
        if (iStatus == 0) {
            UPDATE_LOG("Update success. System reboot now...");
        }
        UPDATE_Reboot();
    }
}

namespace {

// The request of a started worker: never freed, since a stalled worker may
// still read it while the process ends.
UPDATE_PARAM_S *g_pstWorkerParam = nullptr;

// Ends the process with iStatus while a worker (stalled, or still in its last
// steps) may run: the exit handlers and static destructors, which would close
// the console and tear down what the worker uses, are skipped.
[[noreturn]] void UPDATE_LeaveUnderWorker(int iStatus)
{
    UPDATE_RestoreConsole();
    fflush(stdout);
    fflush(stderr);
    _exit(iStatus);
}

// Leading "update" words re-enter this applet: they are taken in a loop, so
// that no length of such a chain can exhaust the stack. True when the run ends
// here (another applet ran, or no words are left), with its status in *piRet.
bool UPDATE_Dispatch(int &argc, char **&argv, int *piRet)
{
    for (;;) {
        if (argc <= 1 || argv == nullptr || argv[1] == nullptr) {
            UPDATE_Usage();
            *piRet = -1;
            return true;
        }
        const UPDATE_APPLET_S *pstApplet = UPDATE_FindApplet(argv[1]);
        if (pstApplet == nullptr) {
            return false;
        }
        if (pstApplet->pfnEntry != UPDATE_Main) {
            *piRet = pstApplet->pfnEntry(argc - 1, argv + 1);
            return true;
        }
        argc--;
        argv++;
    }
}

// An information request: the versions or the usage text.
int UPDATE_ShowInfo(uint16_t usInfoCmd)
{
    if (usInfoCmd == UPDATE_INFO_INNER || usInfoCmd == UPDATE_INFO_VERSION) {
        UPDATE_ShowVersion(usInfoCmd);
    } else {
        UPDATE_Usage();
    }
    fflush(stdout);
    return 0;
}

// What an install that could not start asks for once the update log is closed.
enum UPDATE_AFTER_E {
    UPDATE_AFTER_NOTHING,
    UPDATE_AFTER_REBOOT,       // UPDATE_Reboot
    UPDATE_AFTER_CLEAN_REBOOT, // the temporary files removed, then the shell reboot line
};

// The logged part of a run: the start lines, the check of the request, and the
// direct or the threaded install with its end. The update log is open while it
// runs and is closed on the way out, unless a worker was started: a stalled
// worker may still use the request and the log until the process ends, so both
// are kept.
int UPDATE_Install(std::unique_ptr<UPDATE_PARAM_S> pstParam, int argc, char *argv[], UPDATE_AFTER_E *penAfter)
{
    UPDATE_LogScope clLog;
    const char *pszLog = PLAT_Path(PLAT_PATH_UPDATE_LOG);
    if (UPDATE_LogOpen(pszLog) != 0) {
        UPDATE_Print("Open log file %s failed", pszLog);
    }
    UPDATE_LogStart(argc, argv, pstParam.get());

    int iRet = UPDATE_CheckParam(pstParam.get());
    if (iRet != 0) {
        return iRet;
    }
    if (pstParam->usDebugFlag == 1) {
        iRet = UPDATE_LoadImage(pstParam.get());
        if (iRet != 0) {
            UPDATE_LOG("load or update failed!");
            *penAfter = UPDATE_AFTER_CLEAN_REBOOT;
            return iRet;
        }
        UPDATE_EndRun(pstParam.get(), iRet, 0);
        return iRet;
    }
    if (UPDATE_InitMutex() != 0) {
        UPDATE_LOG("Init mutex failed!");
        *penAfter = UPDATE_AFTER_REBOOT;
        return -1;
    }
    iRet = UPDATE_StartThread(UPDATE_LoadUpdate, pstParam.get());
    if (iRet != 0) {
        UPDATE_LOG("load or update failed!");
        *penAfter = UPDATE_AFTER_REBOOT;
        return iRet;
    }
    clLog.Keep();
    // Held for the life of the process, where the worker can always reach it.
    g_pstWorkerParam = pstParam.release();
    iRet = UPDATE_WatchProgress();
    UPDATE_EndRun(g_pstWorkerParam, iRet, 1);
    return iRet;
}

} // namespace

int UPDATE_Main(int argc, char *argv[])
{
    char szFileWords[UPDATE_CMD_LEN] = {};
    UPDATE_ResetSharedStatus();

    int iRet = -1;
    if (UPDATE_Dispatch(argc, argv, &iRet)) {
        return iRet;
    }

    // An emulated device names the board it plays; the device binds the build's.
    // The one write of the active profile: read-only from here on.
    int iProfileId = -1;
    int iMapId = -1;
    if (PLAT_BoardIds(&iProfileId, &iMapId) == 0) {
        if (FLASH_ActivateLayout(iProfileId, iMapId) != 0) {
            return -1;
        }
    } else {
        FLASH_LAYOUT_S *pstLayout = nullptr;
        if (FLASH_InitLayout(&pstLayout) != 0) {
            return -1;
        }
        FLASH_SetActiveLayout(pstLayout);
    }
    std::unique_ptr<UPDATE_PARAM_S> pstParam(new (std::nothrow) UPDATE_PARAM_S{});
    if (!pstParam) {
        UPDATE_Reboot();
        return -1;
    }

    iRet = UPDATE_ParseArgs(argc, argv, pstParam.get(), szFileWords);
    if (iRet == -2) {
        UPDATE_Usage();
        return -1;
    }
    if (iRet == -1) {
        // A relaunched tool that still does not know the words would hand them
        // on to the package's tool again, and that one to itself, without end.
        if ((pstParam->usUpdateType & UPDATE_TYPE_UPDATE) == 0 && szFileWords[0] != '\0') {
            UPDATE_Print("Unknown words, not handed on again: %s", szFileWords);
            UPDATE_Usage();
            return -1;
        }
        return RelocateUpdate(pstParam.get(), szFileWords);
    }
    if (pstParam->usFixFlag == 1) {
        return UPDATE_Fix(static_cast<uint8_t>(pstParam->usFixValue & 0xFF));
    }
    if (pstParam->usUpdateType == 0) {
        return UPDATE_ShowInfo(pstParam->usInfoCmd);
    }

    if (UPDATE_RunInMemory(argv) != 0) {
        UPDATE_Reboot();
        return -1;
    }
    if (FUNC_CountPid(argv[0]) > 1) {
        UPDATE_Print("Update is running, please wait.");
        return -1;
    }

    UPDATE_AFTER_E enAfter = UPDATE_AFTER_NOTHING;
    iRet = UPDATE_Install(std::move(pstParam), argc, argv, &enAfter);
    if (g_pstWorkerParam != nullptr && UPDATE_WorkerEnded() == 0) {
        UPDATE_LeaveUnderWorker(iRet);
    }
    if (enAfter == UPDATE_AFTER_CLEAN_REBOOT) {
        (void)UPDATE_CleanTmpFiles();
        UPDATE_ShellReboot();
    } else if (enAfter == UPDATE_AFTER_REBOOT) {
        UPDATE_Reboot();
    }
    return iRet;
}

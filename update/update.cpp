// Entry of the update applet: applet dispatch, the main sequence of a run, the
// command-line parser, the version display and the reboot.
#include "update/update.h"

#include "flash/applets.h"
#include "flash/flash_write.h"
#include "flash/layout.h"
#include "platform/platform.h"
#include "update/commands.h"
#include "update/log.h"
#include "update/pending_stages.h"
#include "update/relaunch.h"
#include "update/update_util.h"
#include "version/identity.h"

#include <fcntl.h>
#include <signal.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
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

struct UPDATE_TYPE_WORD_S {
    const char *pszWord;
    uint32_t ulType;
};

constexpr std::array<UPDATE_TYPE_WORD_S, 14> g_astTypeWords = {{
    {"uImage", UPDATE_TYPE_UIMAGE},
    {"program", UPDATE_TYPE_PROGRAM},
    {"program.img", UPDATE_TYPE_PROGRAM},
    {"u-boot", UPDATE_TYPE_UBOOT},
    {"u-boot.bin", UPDATE_TYPE_UBOOT},
    {"uboot", UPDATE_TYPE_UBOOT},
    {"config", UPDATE_TYPE_CONFIG},
    {"config.img", UPDATE_TYPE_CONFIG},
    {"activex", UPDATE_TYPE_ACTIVEX},
    {"activex.img", UPDATE_TYPE_ACTIVEX},
    {"slvaeuboot", UPDATE_TYPE_SLAVE_UBOOT},
    {"slavekernel", UPDATE_TYPE_SLAVE_KERNEL},
    {"slaveprogram", UPDATE_TYPE_SLAVE_PROGRAM},
    {"all", UPDATE_TYPE_ALL},
}};

constexpr std::array<unsigned int, 3> g_auRebootDelays = {6, 2, 1};

constexpr size_t UPDATE_VERSION_LEN = 128;
constexpr size_t UPDATE_BUILD_DATE_LEN = 11;
constexpr size_t UPDATE_BUILD_TIME_LEN = 9;

bool UPDATE_IsWord(const char *pszWord, std::initializer_list<std::string_view> lstNames)
{
    for (std::string_view sv : lstNames) {
        if (sv == pszWord) {
            return true;
        }
    }
    return false;
}

const UPDATE_TYPE_WORD_S *UPDATE_FindTypeWord(const char *pszWord)
{
    for (const UPDATE_TYPE_WORD_S &st : g_astTypeWords) {
        if (strcmp(st.pszWord, pszWord) == 0) {
            return &st;
        }
    }
    return nullptr;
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

    if (argc >= 2 && argv[1] != nullptr) {
        for (const UPDATE_FIRST_WORD_S &st : g_astFirstWords) {
            if (strcmp(argv[1], st.pszWord) == 0) {
                if (argc < st.iMinArgc || argc > st.iMaxArgc) {
                    return -1;
                }
                break;
            }
        }
    }

    const uint32_t ulMask = (g_pstFlashLayout != nullptr) ? g_pstFlashLayout->ulUpdateMask : 0;
    uint32_t ulType = 0;
    bool bNotFirstStage = false;
    bool bFileWords = false;
    for (int i = 1; i < argc && argv[i] != nullptr; i++) {
        const char *pszWord = argv[i];
        // Options that take the next word as their value, whatever it is.
        char *pszField = nullptr;
        size_t uFieldSize = 0;
        if (UPDATE_IsWord(pszWord, {"-version", "-ver", "-v"})) {
            ulType = 0;
            pstParam->usInfoCmd = UPDATE_INFO_VERSION;
            bNotFirstStage = true;
        } else if (UPDATE_IsWord(pszWord, {"-i", "-innerversion"})) {
            ulType = 0;
            pstParam->usInfoCmd = UPDATE_INFO_INNER;
            bNotFirstStage = true;
        } else if (UPDATE_IsWord(pszWord, {"-d", "-debug"})) {
            pstParam->usDebugFlag = 1;
        } else if (UPDATE_IsWord(pszWord, {"-help", "-h"})) {
            ulType = 0;
            pstParam->usInfoCmd = UPDATE_INFO_USAGE;
            bNotFirstStage = true;
        } else if (strcmp(pszWord, "-tftp") == 0) {
            pstParam->usTransType = UPDATE_TRANS_TFTP;
            pszField = pstParam->szRemote;
            uFieldSize = sizeof(pstParam->szRemote);
        } else if (strcmp(pszWord, "-ftp") == 0) {
            pstParam->usTransType = UPDATE_TRANS_FTP;
            pszField = pstParam->szRemote;
            uFieldSize = sizeof(pstParam->szRemote);
        } else if (strcmp(pszWord, "-local") == 0) {
            pstParam->usTransType = UPDATE_TRANS_LOCAL;
            pstParam->usRebootFlag = 1;
            pstParam->usPathFlag = 1;
            pszField = pstParam->szPath;
            uFieldSize = sizeof(pstParam->szPath);
        } else if (strcmp(pszWord, "-mycloud") == 0) {
            pstParam->usTransType = UPDATE_TRANS_CLOUD;
            pszField = pstParam->szUrl;
            uFieldSize = sizeof(pstParam->szUrl);
        } else if (UPDATE_IsWord(pszWord, {"-check", "-c"})) {
            pstParam->usCheckFlag = 1;
        } else if (UPDATE_IsWord(pszWord, {"-reboot", "-r"})) {
            pstParam->usRebootFlag = 1;
        } else if (UPDATE_IsWord(pszWord, {"-wait", "-w"})) {
            pstParam->usRebootFlag = 0;
        } else if (UPDATE_IsWord(pszWord, {"-force", "-f"})) {
            pstParam->usForceFlag = 1;
        } else if (UPDATE_IsWord(pszWord, {"-path", "-P"})) {
            pstParam->usPathFlag = 1;
            pszField = pstParam->szPath;
            uFieldSize = sizeof(pstParam->szPath);
        } else if (const UPDATE_TYPE_WORD_S *pstType = UPDATE_FindTypeWord(pszWord); pstType != nullptr) {
            ulType |= pstType->ulType & ulMask;
        } else if (strcmp(pszWord, "-loop") == 0) {
            bNotFirstStage = true;
        } else if (UPDATE_IsWord(pszWord, {"-u", "-username"})) {
            pszField = pstParam->szUser;
            uFieldSize = sizeof(pstParam->szUser);
        } else if (UPDATE_IsWord(pszWord, {"-p", "-password"})) {
            pszField = pstParam->szPassword;
            uFieldSize = sizeof(pstParam->szPassword);
        } else if (strcmp(pszWord, "-fix") == 0) {
            pstParam->usFixFlag = 1;
        } else if (strcmp(pszWord, "0") == 0) {
            pstParam->usFixValue = 0;
        } else if (strcmp(pszWord, "1") == 0) {
            pstParam->usFixValue = 1;
        } else {
            if (pszFileWords != nullptr) {
                UPDATE_AppendCut(pszFileWords, UPDATE_CMD_LEN, pszWord);
                UPDATE_AppendCut(pszFileWords, UPDATE_CMD_LEN, " ");
            }
            bFileWords = true;
        }

        if (pszField != nullptr) {
            // The value is the next word; an option at the very end has none, and
            // the command line is refused rather than read past its end.
            if (i + 1 >= argc || argv[i + 1] == nullptr) {
                printf("option %s needs a value\n", pszWord);
                fflush(stdout);
                pstParam->usUpdateType = static_cast<uint16_t>(ulType);
                return -2;
            }
            UPDATE_CopyCut(pszField, uFieldSize, argv[++i]);
        }
    }
    if (!bNotFirstStage) {
        ulType |= UPDATE_TYPE_UPDATE;
    }
    pstParam->usUpdateType = static_cast<uint16_t>(ulType);
    return bFileWords ? -1 : 0;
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
    int iFd = PLAT_Open(PLAT_Path(PLAT_PATH_RMC_TEST), O_WRONLY);
    if (iFd >= 0) {
        (void)PLAT_Write(iFd, "r", 1);
        (void)PLAT_Close(iFd);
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

int UPDATE_Main(int argc, char *argv[])
{
    char szFileWords[UPDATE_CMD_LEN] = {};
    UPDATE_ResetSharedStatus();

    // Leading "update" words re-enter this applet: they are taken in a loop, so
    // that no length of such a chain can exhaust the stack.
    for (;;) {
        if (argc <= 1 || argv == nullptr || argv[1] == nullptr) {
            UPDATE_Usage();
            return -1;
        }
        const UPDATE_APPLET_S *pstApplet = UPDATE_FindApplet(argv[1]);
        if (pstApplet == nullptr) {
            break;
        }
        if (pstApplet->pfnEntry != UPDATE_Main) {
            return pstApplet->pfnEntry(argc - 1, argv + 1);
        }
        argc--;
        argv++;
    }

    if (FLASH_InitLayout(&g_pstFlashLayout) != 0) {
        return -1;
    }
    // The worker reads the request; it is released only when no worker can run.
    std::unique_ptr<UPDATE_PARAM_S> pstParam(new (std::nothrow) UPDATE_PARAM_S{});
    if (!pstParam) {
        UPDATE_Reboot();
        return -1;
    }

    int iRet = UPDATE_ParseArgs(argc, argv, pstParam.get(), szFileWords);
    if (iRet == -2) {
        UPDATE_Usage();
        return -1;
    }
    if (iRet == -1) {
        return RelocateUpdate(pstParam.get(), szFileWords);
    }
    if (pstParam->usFixFlag == 1) {
        return UPDATE_Fix(static_cast<uint8_t>(pstParam->usFixValue & 0xFF));
    }
    if (pstParam->usUpdateType == 0) {
        if (pstParam->usInfoCmd == UPDATE_INFO_INNER || pstParam->usInfoCmd == UPDATE_INFO_VERSION) {
            UPDATE_ShowVersion(pstParam->usInfoCmd);
        } else {
            UPDATE_Usage();
        }
        fflush(stdout);
        return 0;
    }

    if (UPDATE_RunInMemory(argv) != 0) {
        UPDATE_Reboot();
        return -1;
    }
    if (FUNC_CountPid(argv[0]) > 1) {
        UPDATE_Print("Update is running, please wait.");
        return -1;
    }

    UPDATE_LogClose();
    const char *pszLog = PLAT_Path(PLAT_PATH_UPDATE_LOG);
    if (UPDATE_LogOpen(pszLog) != 0) {
        UPDATE_Print("Open log file %s failed", pszLog);
    }
    UPDATE_LogStart(argc, argv, pstParam.get());

    iRet = UPDATE_CheckParam(pstParam.get());
    if (iRet != 0) {
        UPDATE_LogClose();
        return iRet;
    }

    bool bWorkerStarted = false;
    if (pstParam->usDebugFlag == 1) {
        iRet = UPDATE_LoadImage(pstParam.get());
        if (iRet != 0) {
            UPDATE_LOG("load or update failed!");
            UPDATE_LogClose();
            (void)UPDATE_CleanTmpFiles();
            UPDATE_ShellReboot();
            return iRet;
        }
    } else {
        if (UPDATE_InitMutex() != 0) {
            UPDATE_LOG("Init mutex failed!");
            UPDATE_LogClose();
            UPDATE_Reboot();
            return -1;
        }
        iRet = UPDATE_StartThread(UPDATE_LoadUpdate, pstParam.get());
        if (iRet != 0) {
            UPDATE_LOG("load or update failed!");
            UPDATE_LogClose();
            UPDATE_Reboot();
            return iRet;
        }
        bWorkerStarted = true;
        iRet = UPDATE_WatchProgress();
    }
    UPDATE_EndRun(pstParam.get(), iRet, bWorkerStarted ? 1 : 0);

    if (bWorkerStarted) {
        // A stalled worker may still use the request and the log until the
        // process ends: keep both.
        (void)pstParam.release();
    } else {
        UPDATE_LogClose();
    }
    return iRet;
}

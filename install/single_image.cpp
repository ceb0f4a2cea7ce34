// The direct install of -debug: one raw image file, fetched by TFTP or FTP or
// taken from a local path, written whole to its partition. No package, no
// worker, no eligibility check.
#include "fetch/fetch.h"
#include "fetch/status.h"
#include "flash/flash_write.h"
#include "flash/layout.h"
#include "install/install.h"
#include "package/pkg_sig.h"
#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/commands.h"
#include "runtime/log.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr const char *UPDATE_IMAGE_PWD_MASK = "******";

// One image kind of the direct path: its bit, the name asked of the server (or
// looked for in the local folder; a download lands under that name in the
// device's /tmp/), and the image-map position that receives it. Tested in this
// order; the first set bit wins.
struct UPDATE_IMAGE_KIND_S {
    uint32_t ulBit;
    const char *pszFileName;
    int iImagePos;
};

constexpr std::array<UPDATE_IMAGE_KIND_S, 7> g_astImageKinds = {{
    {UPDATE_TYPE_UIMAGE, "uImage", FLASH_IMAGE_KERNEL},
    {UPDATE_TYPE_PROGRAM, "program.img", FLASH_IMAGE_PROGRAM},
    {UPDATE_TYPE_ACTIVEX, "activex.img", FLASH_IMAGE_ACTIVEX},
    {UPDATE_TYPE_UBOOT, "u-boot.bin", FLASH_IMAGE_UBOOT},
    {UPDATE_TYPE_SLAVE_UBOOT, "u-boot_slave.bin", FLASH_IMAGE_SLAVE_UBOOT},
    {UPDATE_TYPE_SLAVE_KERNEL, "uImage_slave", FLASH_IMAGE_SLAVE_KERNEL},
    {UPDATE_TYPE_SLAVE_PROGRAM, "program_slave.img", FLASH_IMAGE_SLAVE_PROGRAM},
}};

const UPDATE_IMAGE_KIND_S *UPDATE_ChooseImageKind(uint32_t ulType)
{
    for (const UPDATE_IMAGE_KIND_S &stKind : g_astImageKinds) {
        if ((ulType & stKind.ulBit) != 0) {
            return &stKind;
        }
    }
    return nullptr;
}

bool UPDATE_IsDownload(uint16_t usTransType)
{
    return usTransType == UPDATE_TRANS_TFTP || usTransType == UPDATE_TRANS_TFTP_ALT ||
           usTransType == UPDATE_TRANS_FTP;
}

// Cuts a composed name to what a path buffer of the request could hold.
std::string UPDATE_CutPath(std::string str)
{
    if (str.size() >= UPDATE_PATH_LEN) {
        str.resize(UPDATE_PATH_LEN - 1);
    }
    return str;
}

// The download applet with every value an argument of its own, and the same
// words for the log with the password masked.
struct UPDATE_IMAGE_CMD_S {
    std::vector<std::string> vArgv;
    std::string strShown;
};

UPDATE_IMAGE_CMD_S UPDATE_MakeImageCmd(const UPDATE_PARAM_S *pstParam, const std::string &strSource,
                                       const std::string &strLocal)
{
    UPDATE_IMAGE_CMD_S stCmd;
    size_t uMasked = SIZE_MAX;
    if (pstParam->usTransType == UPDATE_TRANS_FTP) {
        stCmd.vArgv = {"ftpget", "-u", pstParam->szUser, "-p", pstParam->szPassword, pstParam->szRemote, strLocal,
                       strSource};
        uMasked = 4;
    } else {
        stCmd.vArgv = {"tftp", "-g", "-r", strSource, "-l", strLocal, "-b", std::to_string(UPDATE_TFTP_BLKSIZE),
                       pstParam->szRemote};
    }
    for (size_t i = 0; i < stCmd.vArgv.size(); i++) {
        if (i != 0) {
            stCmd.strShown += ' ';
        }
        stCmd.strShown += i == uMasked ? UPDATE_IMAGE_PWD_MASK : stCmd.vArgv[i];
    }
    return stCmd;
}

// One attempt: the applet is found on the search path as the shell would find
// it, but no shell ever sees the words. The local file is made afresh first so
// that the applet never writes through whatever was planted at its name.
int UPDATE_RunImageCmd(const UPDATE_IMAGE_CMD_S &stCmd, const std::string &strLocal)
{
    int iFd = PLAT_CreateWorkFile(strLocal.c_str(), 0644);
    if (iFd < 0) {
        return -1;
    }
    close(iFd);
    std::vector<std::string> vCopy = stCmd.vArgv;
    std::vector<char *> vArgv;
    vArgv.reserve(vCopy.size() + 1);
    for (std::string &str : vCopy) {
        vArgv.push_back(str.data());
    }
    vArgv.push_back(nullptr);
    pid_t iPid = -1;
    if (posix_spawnp(&iPid, vArgv[0], nullptr, nullptr, vArgv.data(), environ) != 0) {
        return -1;
    }
    int iStatus = 0;
    while (waitpid(iPid, &iStatus, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

int UPDATE_DownloadImage(const UPDATE_PARAM_S *pstParam, const std::string &strSource, const std::string &strLocal)
{
    const UPDATE_IMAGE_CMD_S stCmd = UPDATE_MakeImageCmd(pstParam, strSource, strLocal);
    UPDATE_LOG_FILE("loadinging....");
    UPDATE_LOG_FILE("loading cmd: %s", stCmd.strShown.c_str());
    UPDATE_Print("%s", "");
    for (int i = 0; i < UPDATE_LOAD_RETRY; i++) {
        if (UPDATE_RunImageCmd(stCmd, strLocal) == 0) {
            UPDATE_LOG_FILE("loading done!");
            return 0;
        }
        PLAT_Sleep(1);
    }
    UPDATE_LOG("load image file failed! please try again!");
    return -1;
}

} // namespace

int64_t UPDATE_GetFileSize(const char *pszPath)
{
    struct stat stInfo = {};
    if (pszPath == nullptr || stat(pszPath, &stInfo) != 0) {
        return -1;
    }
    return static_cast<int64_t>(stInfo.st_size);
}

int UPDATE_LoadImage(UPDATE_PARAM_S *pstParam)
{
    const FLASH_LAYOUT_S *pstLayout = FLASH_ActiveLayout();
    if (pstParam == nullptr || pstLayout == nullptr) {
        return -1;
    }
    const UPDATE_IMAGE_KIND_S *pstKind = UPDATE_ChooseImageKind(pstParam->usUpdateType);
    if (pstKind == nullptr) {
        UPDATE_LOG("not support this type, please check you param!");
        return -1;
    }
    // A single image carries no signature: a device that installs signed
    // packages only takes none, unless its build allows it.
    uint8_t aucKey[UPDATE_SIG_KEY_LEN];
    if (NVRUPD_ALLOW_UNSIGNED_DIRECT == 0 && UPDATE_TrustedSigKey(aucKey) != 0) {
        UPDATE_LOG("direct image install refused: this device installs signed packages only.");
        return -1;
    }

    // The operator's folder is used as given; only the fixed work files are
    // placed under the device's /tmp.
    const bool bDownload = UPDATE_IsDownload(pstParam->usTransType);
    const std::string strTmpFile = std::string(PLAT_Path(PLAT_PATH_TMP_DIR)) + pstKind->pszFileName;
    std::string strSource = pstKind->pszFileName;
    std::string strLocal = strTmpFile;
    if (pstParam->usPathFlag != 0) {
        strSource = UPDATE_CutPath(PLAT_Format("%s/%s", pstParam->szPath, pstKind->pszFileName));
        if (!bDownload) {
            strLocal = strSource;
        }
    }

    UPDATE_SetProgress(5);
    if (g_bAppStopped == 0) {
        (void)UPDATE_StopDeviceApp();
    }
    UPDATE_SetProgress(10);

    if (bDownload && UPDATE_DownloadImage(pstParam, strSource, strLocal) != 0) {
        return -1;
    }
    UPDATE_SetProgress(40);

    // A file that cannot be examined has no length to write: nothing is
    // erased for it.
    const int64_t llSize = UPDATE_GetFileSize(strLocal.c_str());
    const char *pszDevice = pstLayout->astImageDev[pstKind->iImagePos].pszDevice;
    if (llSize < 0 || llSize > static_cast<int64_t>(UINT32_MAX) || pszDevice == nullptr) {
        UPDATE_LOG_FILE("image file %s or its partition is not usable.", strLocal.c_str());
        UPDATE_LOG("update uImage failed.");
        return -1;
    }
    int iRet = FLASH_WriteImageFile(PLAT_DevicePath(pszDevice), strLocal.c_str(), pstLayout->ulFlashType, 0,
                                    static_cast<uint32_t>(llSize), 0);
    if (iRet != 0) {
        UPDATE_LOG("update uImage failed.");
        return iRet;
    }
    return 0;
}

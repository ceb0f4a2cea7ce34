/*
 * Brings an update package to the device and starts the update tool packed inside it.
 * RelocateUpdate runs the whole chain: compose the paths, fetch, read the file table, check the
 * signature, unpack the tool and launch it. TFTP and FTP transfers run as child processes with
 * retries, a cloud transfer downloads while its command is being made, and web and local ones need
 * no fetch. The fetching code raises a shared flag, by which UPDATE_FetchReceiving tells a watcher
 * whether the package file is still growing.
 */
#include "fetch/fetch.h"

#include "fetch/http.h"
#include "fetch/status.h"
#include "flash/layout.h"
#include "package/pkg_sig.h"
#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/log.h"
#include "request/relaunch.h"
#include "request/update_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp, so the applet runs
// with this process's environment.
extern char **environ;

namespace {

// Takes the place of the password in the command text that goes to the log.
constexpr const char *UPDATE_PWD_MASK = "******";

// Set while a fetch runs on the worker; read by the watch loop.
std::atomic<int> g_iFetching{0};

// Raises the flag for as long as the object lives, so that every way out of a fetch lowers it. It
// does not count: the end of an inner scope would also clear the flag of an outer one, so scopes
// must not be nested.
class UPDATE_FetchScope {
public:
    UPDATE_FetchScope() { g_iFetching.store(1); }
    ~UPDATE_FetchScope() { g_iFetching.store(0); }
    // A copy's destructor would clear the flag while the first object still needs it.
    UPDATE_FetchScope(const UPDATE_FetchScope &) = delete;
    UPDATE_FetchScope &operator=(const UPDATE_FetchScope &) = delete;
};

// True for the transfers an applet carries out into the package file. Cloud is not among them,
// since its download already happens in UPDATE_MakeLoadCmd.
bool UPDATE_IsFetched(uint16_t usTransType)
{
    return usTransType == UPDATE_TRANS_TFTP || usTransType == UPDATE_TRANS_FTP || usTransType == UPDATE_TRANS_TFTP_ALT;
}

// The display form of a fetch into the 512-byte buffer; false when it does not
// fit (such a command is not run at all).
bool UPDATE_SetDisplay(UPDATE_LOAD_CMD_S *pstCmd, const std::string &strCmd)
{
    // The terminating NUL needs a byte too, so 511 characters is the longest text that fits. On
    // failure the text is emptied rather than cut.
    if (strCmd.size() >= sizeof(pstCmd->szCmd)) {
        pstCmd->szCmd[0] = '\0';
        return false;
    }
    memcpy(pstCmd->szCmd, strCmd.c_str(), strCmd.size() + 1);
    return true;
}

// Runs the applet of *pstCmd (found on PATH as the shell would) with its
// standard error appended to the update log, and waits. 0, the applet's exit
// status, or -1 when it did not start or was ended by a signal.
int UPDATE_RunLoadCmd(const UPDATE_LOAD_CMD_S *pstCmd)
{
    if (pstCmd->vArgv.empty()) {
        return -1;
    }
    // The package is made afresh and exclusively before the applet opens it:
    // the applet then writes into this run's own file, never through whatever
    // lay at its name or was planted there once the old one was gone.
    const char *pszPkg = PLAT_Path(PLAT_PATH_PKG_FILE);
    // Only the creation matters here: the descriptor goes out of scope with this if, and the
    // applet opens the file by its name.
    if (PLAT_OsFd fdPkg(PLAT_CreateWorkFile(pszPkg, 0644)); !fdPkg) {
        return -1;
    }
    // posix_spawnp wants writable strings, so the pointers go into a copy. The copy must not
    // change or go away before the spawn.
    std::vector<std::string> vCopy = pstCmd->vArgv;
    std::vector<char *> vArgv;
    for (std::string &str : vCopy) {
        vArgv.push_back(str.data());
    }
    vArgv.push_back(nullptr);

    // The applet's complaints go to the update log, opened here as the log
    // itself is: never through whatever was planted at its name.
    PLAT_OsFd fdLog(PLAT_OpenOwnFile(PLAT_Path(PLAT_PATH_UPDATE_LOG), O_WRONLY | O_APPEND, 0644));
    posix_spawn_file_actions_t stActions;
    if (posix_spawn_file_actions_init(&stActions) != 0) {
        return -1;
    }
    // Without a log the applet still runs, with the standard error it inherits.
    if (fdLog) {
        (void)posix_spawn_file_actions_adddup2(&stActions, fdLog.Get(), STDERR_FILENO);
    }
    pid_t iPid = -1;
    // The words go to the applet directly, with no shell between, so spaces or quotes in a name or
    // password have no special meaning. The call returns its error number instead of setting
    // errno.
    int iErr = posix_spawnp(&iPid, vArgv[0], &stActions, nullptr, vArgv.data(), environ);
    (void)posix_spawn_file_actions_destroy(&stActions);
    if (iErr != 0) {
        return -1;
    }
    int iStatus = 0;
    // A signal can interrupt the wait; giving up then would leave the applet running and its
    // status uncollected.
    while (waitpid(iPid, &iStatus, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // An exit status lies between 0 and 255, so it cannot be confused with -1.
    if (WIFEXITED(iStatus)) {
        return WEXITSTATUS(iStatus);
    }
    return -1;
}

} // namespace

// Fills in the name to ask the server for and the path to read the package from. Both buffers must
// hold UPDATE_PKG_PATH_LEN bytes; with a null argument neither is touched.
void UPDATE_ComposePkgPath(const UPDATE_PARAM_S *pstParam, char *pszRemoteFile, char *pszLocalFile)
{
    if (pstParam == nullptr || pszRemoteFile == nullptr || pszLocalFile == nullptr) {
        return;
    }
    const char *pszPkg = PLAT_Path(PLAT_PATH_PKG_FILE);
    if (pstParam->usPathFlag == 1) {
        char szPath[UPDATE_PATH_LEN];
        UPDATE_CopyCut(szPath, sizeof(szPath), pstParam->szPath);
        pszRemoteFile[0] = '\0';
        UPDATE_AppendCut(pszRemoteFile, UPDATE_PKG_PATH_LEN, szPath);
        UPDATE_AppendCut(pszRemoteFile, UPDATE_PKG_PATH_LEN, "/");
        UPDATE_AppendCut(pszRemoteFile, UPDATE_PKG_PATH_LEN, UPDATE_PKG_NAME);
        // An applet stores the package at its fixed path whatever the remote directory was. For
        // the other transfers the composed path is itself the local file.
        UPDATE_CopyCut(pszLocalFile, UPDATE_PKG_PATH_LEN,
                       UPDATE_IsFetched(pstParam->usTransType) ? pszPkg : pszRemoteFile);
        return;
    }
    // Without a path the server is asked for the bare package name. For cloud the remote name is
    // the local package path, because UPDATE_GetPkgVersion opens the remote name for transfers no
    // applet carries out.
    UPDATE_CopyCut(pszRemoteFile, UPDATE_PKG_PATH_LEN,
                   pstParam->usTransType == UPDATE_TRANS_CLOUD ? pszPkg : UPDATE_PKG_NAME);
    UPDATE_CopyCut(pszLocalFile, UPDATE_PKG_PATH_LEN, pszPkg);
}

// Prepares two forms of one command: vArgv, which is run, and szCmd, which is only shown. Cloud is
// different: it downloads right here and returns the result of that. Web and local succeed with an
// empty command. Null strings are taken as empty.
int UPDATE_MakeLoadCmd(uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                       const char *pszRemoteFile, const char *pszUrl, UPDATE_LOAD_CMD_S *pstCmd)
{
    if (pstCmd == nullptr) {
        return -1;
    }
    pstCmd->szCmd[0] = '\0';
    pstCmd->vArgv.clear();
    auto fnStr = [](const char *psz) { return std::string(psz != nullptr ? psz : ""); };
    const std::string strPkg = PLAT_Path(PLAT_PATH_PKG_FILE);
    const std::string strLog = PLAT_Path(PLAT_PATH_UPDATE_LOG);

    switch (usTransType) {
    case UPDATE_TRANS_TFTP:
    case UPDATE_TRANS_TFTP_ALT: {
        pstCmd->vArgv = {"tftp", "-g", "-r", fnStr(pszRemoteFile), "-l", strPkg,
                         "-b", std::to_string(UPDATE_TFTP_BLKSIZE), fnStr(pszRemote)};
        // The "2>>" part exists only in the shown text; UPDATE_RunLoadCmd does the redirection
        // itself.
        std::string strShow = "tftp -g -r " + fnStr(pszRemoteFile) + " -l " + strPkg + " -b " +
                              std::to_string(UPDATE_TFTP_BLKSIZE) + " " + fnStr(pszRemote) + " 2>> " + strLog;
        return UPDATE_SetDisplay(pstCmd, strShow) ? 0 : -1;
    }
    case UPDATE_TRANS_FTP: {
        pstCmd->vArgv = {"ftpget", "-u", fnStr(pszUser), "-p", fnStr(pszPassword),
                         fnStr(pszRemote), strPkg, fnStr(pszRemoteFile)};
        // The password itself is long enough to matter for the fit.
        std::string strFull = "ftpget -u " + fnStr(pszUser) + " -p " + fnStr(pszPassword) + " " + fnStr(pszRemote) +
                              " " + strPkg + " " + fnStr(pszRemoteFile) + " 2>> " + strLog;
        std::string strShow = "ftpget -u " + fnStr(pszUser) + " -p " + UPDATE_PWD_MASK + " " + fnStr(pszRemote) +
                              " " + strPkg + " " + fnStr(pszRemoteFile) + " 2>> " + strLog;
        // Both forms have to fit. A long password can push the full form over the limit while the
        // masked one is fine. With a 3-letter password it is the other way round: 510 characters
        // in full become 513 with the six-character mask, and UPDATE_SetDisplay refuses them.
        if (strFull.size() >= sizeof(pstCmd->szCmd)) {
            return -1;
        }
        return UPDATE_SetDisplay(pstCmd, strShow) ? 0 : -1;
    }
    case UPDATE_TRANS_CLOUD: {
        // Lives only within this case, so the flag is down again before UPDATE_GetRemoteFile could
        // raise its own.
        UPDATE_FetchScope stFetching;
        int iRet = UPDATE_CloudDownload(pszUrl != nullptr ? pszUrl : "");
        if (iRet != 0) {
            UPDATE_LOG("download version failed.");
        }
        return iRet;
    }
    case UPDATE_TRANS_WEB:
    case UPDATE_TRANS_LOCAL:
        return 0;
    default:
        return -1;
    }
}

// Makes the command and, for an applet transfer, runs it up to UPDATE_LOAD_RETRY times with a
// pause after each failure. An error from making the command is returned unchanged and not
// retried, so a failed cloud download is not repeated here.
int UPDATE_GetRemoteFile(uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                         const char *pszRemoteFile, const char *pszUrl)
{
    UPDATE_LOAD_CMD_S stCmd;
    int iRet = UPDATE_MakeLoadCmd(usTransType, pszRemote, pszUser, pszPassword, pszRemoteFile, pszUrl, &stCmd);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.");
        return iRet;
    }
    if (!UPDATE_IsFetched(usTransType)) {
        return 0;
    }
    UPDATE_LOG("loading Program.bin....");
    UPDATE_LOG_FILE("loading cmd: %s", stCmd.szCmd);
    // The applet writes below /tmp: make sure it is there.
    (void)mkdir(PLAT_Path(PLAT_PATH_TMP_DIR), 0755);
    // Covers all attempts and the pauses between them, so the watcher sees them as one fetch.
    UPDATE_FetchScope stFetching;
    for (int i = 0; i < UPDATE_LOAD_RETRY; i++) {
        if (UPDATE_RunLoadCmd(&stCmd) == 0) {
            UPDATE_LOG("done!");
            return 0;
        }
        PLAT_Sleep(1);
    }
    UPDATE_LOG("load bin file failed! please try again!");
    return -1;
}

// Fetches the package and reads its first two fields. pszHead must hold UPDATE_PKG_HEAD_LEN bytes
// and pszCompatList UPDATE_PKG_COMPAT_LEN; no terminating NUL is added. Null buffers are refused
// only after the fetch, so the package has been brought in by then.
int UPDATE_GetPkgVersion(uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                         const char *pszRemoteFile, const char *pszUrl, char *pszHead, char *pszCompatList)
{
    int iRet = UPDATE_GetRemoteFile(usTransType, pszRemote, pszUser, pszPassword, pszRemoteFile, pszUrl);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.");
        return iRet;
    }
    if (pszHead == nullptr || pszCompatList == nullptr) {
        return -1;
    }
    const char *pszFile = UPDATE_IsFetched(usTransType) ? PLAT_Path(PLAT_PATH_PKG_FILE)
                                                        : (pszRemoteFile != nullptr ? pszRemoteFile : "");
    UPDATE_LOG_FILE("open file:%s", pszFile);
    PLAT_Fd fd(PLAT_Open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOG("Get version failed (error %s)", strerror(errno));
        return -1;
    }
    // The second read goes on where the first ended, so the order of the two must stay that of the
    // fields in the file.
    if (PLAT_ReadAll(fd.Get(), pszHead, UPDATE_PKG_HEAD_LEN) < 0 ||
        PLAT_ReadAll(fd.Get(), pszCompatList, UPDATE_PKG_COMPAT_LEN) < 0) {
        UPDATE_LOG("Read version file failed!");
        return -1;
    }
    // The buffers are exactly the package's fields: print no byte beyond them.
    UPDATE_LOG_FILE("read head:%.*s, compatlist: %.*s", static_cast<int>(strnlen(pszHead, UPDATE_PKG_HEAD_LEN)),
                    pszHead, static_cast<int>(strnlen(pszCompatList, UPDATE_PKG_COMPAT_LEN)), pszCompatList);
    return 0;
}

int RelocateUpdate(UPDATE_PARAM_S *pstParam, const char *pszFileWords)
{
    // The comparison relies on UPDATE_TRANS_CLOUD being the highest transfer number this path
    // accepts.
    if (pstParam == nullptr || pstParam->usTransType > UPDATE_TRANS_CLOUD) {
        UPDATE_Usage();
        return -1;
    }
    int iRet = UPDATE_CheckParam(pstParam);
    if (iRet != 0) {
        UPDATE_LogClose();
        return iRet;
    }
    char szRemoteFile[UPDATE_PKG_PATH_LEN] = {};
    char szLocalFile[UPDATE_PKG_PATH_LEN] = {};
    UPDATE_ComposePkgPath(pstParam, szRemoteFile, szLocalFile);

    iRet = UPDATE_GetRemoteFile(pstParam->usTransType, pstParam->szRemote, pstParam->szUser, pstParam->szPassword,
                                szRemoteFile, pstParam->szUrl);
    if (iRet != 0) {
        UPDATE_LOG("Get File failed.");
        UPDATE_SetFinish(iRet);
        return iRet;
    }
    // This one table serves both the signature check and the search for the tool, so it has to
    // live until the tool is unpacked.
    std::unique_ptr<UPDATE_PKG_TABLE_S> pstTable = UPDATE_GetPkgFileTable(szLocalFile);
    if (!pstTable) {
        UPDATE_LOG("update failed! please try again!");
        UPDATE_SetFinish(-1);
        return -1;
    }
    // The package's tool runs only once the package is known to be the maker's.
    if (UPDATE_CheckPkgSignature(szLocalFile, {nullptr, nullptr, pstTable.get()}, nullptr, nullptr) != 0) {
        UPDATE_SetFinish(UPDATE_SIG_REFUSED);
        return UPDATE_SIG_REFUSED;
    }
    // A board without web resources has no update tool in any package.
    const UPDATE_PKG_FILE_S &stTool =
        FLASH_WebRelativeFile(FLASH_ActiveLayout(), pstTable.get(), FLASH_UPDATE_TOOL_INDEX_DELTA);
    // A length of 0 marks an entry with no tool behind it, so there is nothing to unpack or
    // launch.
    if (stTool.FileLength == 0) {
        UPDATE_LOG("RelocateUpdate failed.");
        UPDATE_SetFinish(0);
        return -1;
    }
    iRet = UPDATE_UnpackUpdateTool(&stTool, szLocalFile);
    if (iRet != 0) {
        UPDATE_LOG("RelocateUpdate failed.");
        UPDATE_SetFinish(iRet);
        return iRet;
    }
    // The tool is launched with the directory of the package, not its full path, and with
    // arguments rebuilt from the same parameters.
    char szPkgDir[UPDATE_PKG_PATH_LEN] = {};
    if (UPDATE_GetPkgDir(szLocalFile, szPkgDir, sizeof(szPkgDir)) != 0) {
        return -1;
    }
    char szParam[UPDATE_CMD_LEN] = {};
    UPDATE_BuildRelaunchArgs(pstParam, pszFileWords != nullptr ? pszFileWords : "", szParam);
    return UPDATE_LaunchUpdate(szPkgDir, szParam);
}

// Copies FileLength bytes from FileOffset of the package to the temporary tool path and returns
// the result of UPDATE_UnpackFile. The name is logged with a length limit because it may fill its
// field without a NUL.
int UPDATE_UnpackUpdateTool(const UPDATE_PKG_FILE_S *pstFile, const char *pszBinFile)
{
    if (pstFile == nullptr || pszBinFile == nullptr) {
        return -1;
    }
    const char *pszTool = PLAT_Path(PLAT_PATH_TMP_BUSYBOX);
    UPDATE_LOG_FILE("replace update ......");
    UPDATE_LOG_FILE("read FileName:%.*s, FileLength:%d, FileOffset: %d, pszBinFile: %s",
                    static_cast<int>(strnlen(pstFile->FileName, sizeof(pstFile->FileName))), pstFile->FileName,
                    static_cast<int>(pstFile->FileLength), static_cast<int>(pstFile->FileOffset), pszBinFile);
    int iRet = UPDATE_UnpackFile(pszBinFile, pstFile->FileOffset, pstFile->FileLength, pszTool);
    if (iRet != 0) {
        UPDATE_LOG_FILE("unpack update to %s failed.", pszTool);
    }
    return iRet;
}

// Cuts the path where the package name first appears and keeps the slash: the name below "/tmp/"
// gives "/tmp/", and the bare name gives ".". A path without the package name is an error.
int UPDATE_GetPkgDir(const char *pszBinFile, char *pszDir, size_t uSize)
{
    if (uSize <= 1 || pszBinFile == nullptr || pszDir == nullptr) {
        return -1;
    }
    const char *pszName = strstr(pszBinFile, UPDATE_PKG_NAME);
    if (pszName == nullptr) {
        UPDATE_LOG("update invalid bin file %s (no %s).", pszBinFile, UPDATE_PKG_NAME);
        return -1;
    }
    const size_t uLen = static_cast<size_t>(pszName - pszBinFile);
    // One byte of uSize is kept for the terminating NUL, so a directory of uSize characters is
    // already too long.
    if (uLen >= uSize) {
        UPDATE_LOG("update invalid bin file %s (unexpected size %u, max %u).", pszBinFile, static_cast<unsigned>(uLen),
                   static_cast<unsigned>(uSize - 1));
        return -1;
    }
    if (uLen == 0) {
        UPDATE_CopyCut(pszDir, uSize, ".");
        return 0;
    }
    memcpy(pszDir, pszBinFile, uLen);
    pszDir[uLen] = '\0';
    return 0;
}

// Returns 1 when the package file has grown since the previous call within the same fetch. Sizes
// of 0, 4096 and 4096 at three calls give 0, 1 and 0. The remembered size is a plain static, so
// the calls should come from one thread.
int UPDATE_FetchReceiving()
{
    // The size seen at the previous call; a new attempt starts its file afresh,
    // and only growth from there counts.
    static int64_t s_llSeen = -1;
    // Between fetches the size is forgotten, so the next fetch is not measured against the file of
    // the last one.
    if (g_iFetching.load() == 0) {
        s_llSeen = -1;
        return 0;
    }
    struct stat stPkg;
    // A missing file counts as -1, and growth needs an earlier size of at least 0, so the mere
    // appearance of the file is not growth.
    const int64_t llSize = stat(PLAT_Path(PLAT_PATH_PKG_FILE), &stPkg) == 0 ? static_cast<int64_t>(stPkg.st_size) : -1;
    const bool bGrown = s_llSeen >= 0 && llSize > s_llSeen;
    s_llSeen = llSize;
    return bGrown ? 1 : 0;
}

// Self-relocation into RAM, the relaunch of a package's own update tool, the
// single-instance guard and the hard links of the install steps.
#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/commands.h"
#include "runtime/log.h"
#include "request/relaunch.h"
#include "request/request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace {

constexpr size_t UPDATE_EXE_PATH_LEN = 64;
constexpr size_t UPDATE_PS_CMD_LEN = 256;
constexpr size_t UPDATE_PS_LINE_LEN = 500;

// Whether the running executable (as /proc/self/exe names it) is pszFixed. A
// run that started from /tmp/memupdate while another run renamed a fresh copy
// over it runs a removed file, which the kernel names "<path> (deleted)".
bool UPDATE_IsRelocated(const char *pszExe, const char *pszFixed)
{
    size_t uLen = strlen(pszFixed);
    if (strncmp(pszExe, pszFixed, uLen) != 0) {
        return false;
    }
    if (pszExe[uLen] == '\0') {
        return true;
    }
    struct stat st;
    return strcmp(pszExe + uLen, " (deleted)") == 0 && lstat(pszExe, &st) != 0 && errno == ENOENT;
}

} // namespace

int UPDATE_RunInMemory(char *argv[])
{
    // Room for the kernel's " (deleted)" mark beyond the 63 characters a path may have.
    char szExe[UPDATE_EXE_PATH_LEN + 16] = {};
    ssize_t n = readlink(PLAT_Path(PLAT_PATH_SELF_EXE), szExe, sizeof(szExe) - 1);
    if (n < 0) {
        UPDATE_LOG("read update link failed, error: %s", strerror(errno));
        return -1;
    }
    szExe[n] = '\0';
    const char *pszMem = PLAT_Path(PLAT_PATH_MEMUPDATE);
    if (UPDATE_IsRelocated(szExe, pszMem) || UPDATE_IsRelocated(szExe, PLAT_Path(PLAT_PATH_TMP_BUSYBOX))) {
        return 0;
    }
    if (static_cast<size_t>(n) >= UPDATE_EXE_PATH_LEN) {
        UPDATE_LOG("read update link failed, error: %s", strerror(ENAMETOOLONG));
        return -1;
    }

    // The copy is made under a private name and renamed into place, so that
    // /tmp/memupdate is always a whole executable that no one is writing (a
    // run started at the same moment may be starting it right now), and so
    // that nothing planted at the name is written through (a directory there
    // is moved aside). The log is not open yet: a failure is said on the
    // console, before the reboot that follows it.
    PLAT_WorkTemp stTmp;
    if (stTmp.Reserve(pszMem, 0755) != 0) {
        UPDATE_LOG("failed to start progress %s ", pszMem);
        return -1;
    }

    // The executable may sit anywhere the operator put it: quote its path.
    char szSrc[UPDATE_CMD_LEN];
    char szDst[UPDATE_CMD_LEN];
    if (FUNC_ShellWord(szExe, szSrc, sizeof(szSrc)) != 0 ||
        FUNC_ShellWord(stTmp.Name().c_str(), szDst, sizeof(szDst)) != 0) {
        return -1;
    }
    std::string strCmd = std::string("cp  -f ") + szSrc + " " + szDst;
    if (strCmd.size() >= UPDATE_CMD_LEN) {
        return -1;
    }
    int iRet = FUNC_System(strCmd.c_str());
    if (iRet != 0) {
        UPDATE_LOG("failed to exec cmd %s, iRet %d", strCmd.c_str(), iRet);
        return iRet;
    }
    if (stTmp.Place() != 0) {
        UPDATE_LOG("failed to start progress %s ", pszMem);
        return -1;
    }
    execve(pszMem, argv, environ);
    UPDATE_LOG("failed to start progress %s ", pszMem);
    return -1;
}

int UPDATE_SelfExePath(std::string &strPath)
{
    char szExe[UPDATE_EXE_PATH_LEN + 16] = {};
    ssize_t n = readlink(PLAT_Path(PLAT_PATH_SELF_EXE), szExe, sizeof(szExe) - 1);
    if (n < 0) {
        return -1;
    }
    szExe[n] = '\0';
    constexpr std::string_view svDeleted = " (deleted)";
    std::string_view sv(szExe, static_cast<size_t>(n));
    struct stat st;
    if (sv.size() > svDeleted.size() && sv.substr(sv.size() - svDeleted.size()) == svDeleted &&
        lstat(szExe, &st) != 0 && errno == ENOENT) {
        // Renamed over or removed since it was started: still reachable here.
        strPath = "/proc/" + std::to_string(getpid()) + "/exe";
        return 0;
    }
    if (static_cast<size_t>(n) >= UPDATE_EXE_PATH_LEN) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strPath = szExe;
    return 0;
}

int UPDATE_LaunchUpdate(const char *pszDir, const char *pszParam)
{
    if (pszDir == nullptr) {
        return -1;
    }
    if (pszParam == nullptr) {
        pszParam = "";
    }
    const char *pszTool = PLAT_Path(PLAT_PATH_TMP_BUSYBOX);
    std::string strToolUpdate = std::string(pszTool) + " update";
    char szDisplay[UPDATE_CMD_LEN];
    int iLen = snprintf(szDisplay, sizeof(szDisplay), "chmod +x %s; %s -local %s %s -loop", pszTool,
                        strToolUpdate.c_str(), pszDir, pszParam);
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szDisplay)) {
        UPDATE_LOG("Launch update cmd too long (%d)", iLen);
        return -1;
    }
    UPDATE_LOG_FILE("%s", szDisplay);
    UPDATE_LOG("Launch update cmd (%s)", szDisplay);

    // The tool's own file only: a link planted at its name is not followed.
    PLAT_OsFd fdTool(open(pszTool, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fdTool && fstat(fdTool.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
        (void)fchmod(fdTool.Get(), (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH);
    }
    fdTool.Reset();

    // Every word stays one argument: nothing here is seen by a shell.
    std::vector<std::string> vWords = {pszTool, "update", "-local", pszDir};
    for (std::string_view svWord : FUNC_SplitWords(pszParam)) {
        vWords.emplace_back(svWord);
    }
    vWords.push_back("-loop");
    std::vector<char *> vArgv;
    vArgv.reserve(vWords.size() + 1);
    for (std::string &strWord : vWords) {
        vArgv.push_back(strWord.data());
    }
    vArgv.push_back(nullptr);

    int iRet = FUNC_ExecOpt(vArgv.data(), nullptr, true);
    if (iRet != 0) {
        UPDATE_LOG("Launch update cmd (%s) failed", szDisplay);
    }
    return iRet;
}

int FUNC_CountPid(const char *pszName)
{
    if (pszName == nullptr) {
        return -1;
    }
    // The answer comes through a pipe of this process alone: no shared file that
    // a run started at the same moment could truncate or remove, and nothing at
    // a fixed name in /tmp to be planted.
    char szDisplay[UPDATE_PS_CMD_LEN];
    int iLen = snprintf(szDisplay, sizeof(szDisplay), "pidof %s > %s", pszName, PLAT_Path(PLAT_PATH_PS_RESULT));
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szDisplay)) {
        UPDATE_LOG_FILE("FUNC_CountPid(), name too long: %d", iLen);
        return -1;
    }
    // The name goes to pidof as one argument, never through a shell.
    std::string strPidof(PLAT_Path(PLAT_PATH_PIDOF));
    std::string strName(pszName);
    char *apszArgv[] = {strPidof.data(), strName.data(), nullptr};
    std::string strAnswer;
    if (FUNC_ExecCapture(apszArgv, strAnswer, UPDATE_PS_LINE_LEN - 1) < 0 && strAnswer.empty()) {
        UPDATE_LOG_FILE("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    // The first line, as fgets would give it.
    std::string strLine = strAnswer.substr(0, strAnswer.find('\n'));
    if (strAnswer.empty()) {
        UPDATE_LOG_FILE("fgets psResult file failed");
        return -1;
    }
    int iCount = strLine.empty() ? 0 : 1;
    for (char c : strLine) {
        if (c == ' ') {
            iCount++;
        }
    }
    UPDATE_LOG_FILE("Runing %s count is: %d", pszName, iCount);
    return iCount;
}

int UPDATE_CreateHardLink(const UPDATE_LINK_S *pstLink)
{
    if (pstLink == nullptr) {
        return -1;
    }
    if (link(pstLink->szBinName, pstLink->szLinkName) != 0) {
        UPDATE_LOG("failed to create hard link %s for %s, error %s", pstLink->szLinkName, pstLink->szBinName,
                   strerror(errno));
        return -1;
    }
    UPDATE_LOG_FILE("create hard link %s success", pstLink->szLinkName);
    return 0;
}

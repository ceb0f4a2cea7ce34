// Self-relocation into RAM, the relaunch of a package's own update tool, the
// single-instance guard and the hard links of the install steps.
#include "platform/platform.h"
#include "update/commands.h"
#include "update/log.h"
#include "update/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Replaces the running process with a copy of itself at a memory path, starts another update tool
// from the temporary path, counts processes by name and makes hard links. UPDATE_RunInMemory ties
// the first two together: a process already running from either path gets 0 and goes on, so
// neither the copy nor a launched tool relocates again. Paths come from PLAT_Path; commands run
// either as shell text through FUNC_System, where words must be quoted, or as an argument vector
// through FUNC_ExecOpt. The functions share no state of their own and report failure by a non-zero
// or negative return.
extern char **environ;

namespace {

constexpr size_t UPDATE_EXE_PATH_LEN = 64;
constexpr size_t UPDATE_PS_CMD_LEN = 256;
constexpr size_t UPDATE_PS_LINE_LEN = 500;

} // namespace

int UPDATE_RunInMemory(char *argv[])
{
    char szExe[UPDATE_EXE_PATH_LEN] = {};
    ssize_t n = readlink(PLAT_Path(PLAT_PATH_SELF_EXE), szExe, sizeof(szExe));
    // readlink adds no NUL and cuts silently, so a result of all 64 bytes may be a shortened path
    // and is refused; 63 is the longest accepted and leaves room for the NUL. That case sets no
    // errno, hence ENAMETOOLONG.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szExe)) {
        UPDATE_LOG("read update link failed, error: %s", strerror(n < 0 ? errno : ENAMETOOLONG));
        return -1;
    }
    szExe[n] = '\0';
    const char *pszMem = PLAT_Path(PLAT_PATH_MEMUPDATE);
    // Ends the relocation: without this test the re-executed process would try to copy its file
    // onto itself.
    if (strcmp(szExe, pszMem) == 0 || strcmp(szExe, PLAT_Path(PLAT_PATH_TMP_BUSYBOX)) == 0) {
        return 0;
    }

    // The executable may sit anywhere the operator put it: quote its path.
    char szSrc[UPDATE_CMD_LEN];
    char szDst[UPDATE_CMD_LEN];
    if (FUNC_ShellWord(szExe, szSrc, sizeof(szSrc)) != 0 || FUNC_ShellWord(pszMem, szDst, sizeof(szDst)) != 0) {
        return -1;
    }
    std::string strCmd = std::string("cp  -f ") + szSrc + " " + szDst;
    // Each quoted word fits its own buffer, yet the two joined with the command can still be too
    // long.
    if (strCmd.size() >= UPDATE_CMD_LEN) {
        return -1;
    }
    int iRet = FUNC_System(strCmd.c_str());
    if (iRet != 0) {
        UPDATE_LOG_FILE("failed to exec cmd %s, iRet %d", strCmd.c_str(), iRet);
        return iRet;
    }
    // On success this does not return: the same process starts over from the copy with the same
    // arguments and environment. The lines below run only on failure.
    execve(pszMem, argv, environ);
    UPDATE_LOG_FILE("failed to start progress %s ", pszMem);
    return -1;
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
    // The text is only logged, never executed, but its length still limits the launch: a directory
    // and parameters that do not fit give -1 before anything starts.
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szDisplay)) {
        UPDATE_LOG("Launch update cmd too long (%d)", iLen);
        return -1;
    }
    UPDATE_LOG_FILE("%s", szDisplay);
    UPDATE_LOG("Launch update cmd (%s)", szDisplay);

    struct stat st;
    if (stat(pszTool, &st) == 0) {
        (void)chmod(pszTool, st.st_mode | S_IXUSR | S_IXGRP | S_IXOTH);
    }

    // Every word stays one argument: nothing here is seen by a shell.
    std::vector<std::string> vWords = {pszTool, "update", "-local", pszDir};
    // Parameters are cut at blanks and tabs, and runs of them count as one separator. Quotes have
    // no meaning here, so a value with a blank becomes two arguments. With pszDir "/tmp/a b" and
    // pszParam "-x  -y" the words after -local are "/tmp/a b", "-x", "-y" and "-loop".
    std::string strParam(pszParam);
    size_t uPos = 0;
    while (uPos < strParam.size()) {
        size_t uStart = strParam.find_first_not_of(" \t", uPos);
        if (uStart == std::string::npos) {
            break;
        }
        size_t uEnd = strParam.find_first_of(" \t", uStart);
        if (uEnd == std::string::npos) {
            uEnd = strParam.size();
        }
        vWords.push_back(strParam.substr(uStart, uEnd - uStart));
        uPos = uEnd;
    }
    vWords.push_back("-loop");
    std::vector<char *> vArgv;
    vArgv.reserve(vWords.size() + 1);
    // The loop must take references: the pointers lead into the strings of vWords, which must stay
    // unchanged until FUNC_ExecOpt is done.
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
    const char *pszResult = PLAT_Path(PLAT_PATH_PS_RESULT);
    char szDisplay[UPDATE_PS_CMD_LEN];
    int iLen = snprintf(szDisplay, sizeof(szDisplay), "pidof %s > %s", pszName, pszResult);
    // This command text is never run; it only bounds the length of the name.
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(szDisplay)) {
        UPDATE_LOG_FILE("FUNC_CountPid(), name too long: %d", iLen);
        return -1;
    }
    // The name goes to pidof as one argument, never through a shell.
    std::string strPidof(PLAT_Path(PLAT_PATH_PIDOF));
    std::string strName(pszName);
    char *apszArgv[] = {strPidof.data(), strName.data(), nullptr};
    (void)FUNC_ExecOpt(apszArgv, pszResult, false);

    FILE *pFile = fopen(pszResult, "r");
    if (pFile == nullptr) {
        UPDATE_LOG_FILE("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    char szLine[UPDATE_PS_LINE_LEN] = {};
    // An empty result file ends here with -1, not with a count of 0.
    if (fgets(szLine, sizeof(szLine), pFile) == nullptr) {
        UPDATE_LOG_FILE("fgets psResult file failed");
        fclose(pFile);
        return -1;
    }
    fclose(pFile);
    // pidof writes the process numbers on one line with single blanks between them, so the count
    // is one more than the blanks: "812 907 1033" has two and gives 3.
    int iCount = (szLine[0] != '\0') ? 1 : 0;
    for (const char *p = szLine; *p != '\0'; p++) {
        if (*p == ' ') {
            iCount++;
        }
    }
    UPDATE_LOG_FILE("Runing %s count is: %d", pszName, iCount);
    char szRm[UPDATE_CMD_LEN];
    snprintf(szRm, sizeof(szRm), "rm -rf %s", pszResult);
    (void)FUNC_System(szRm);
    return iCount;
}

int UPDATE_CreateHardLink(const UPDATE_LINK_S *pstLink)
{
    if (pstLink == nullptr) {
        return -1;
    }
    // link does not replace an existing name, so a second call for the same link returns -1. Both
    // names must lie on the same file system.
    if (link(pstLink->szBinName, pstLink->szLinkName) != 0) {
        UPDATE_LOG("failed to create hard link %s for %s, error %s", pstLink->szLinkName, pstLink->szBinName,
                   strerror(errno));
        return -1;
    }
    UPDATE_LOG_FILE("create hard link %s success", pstLink->szLinkName);
    return 0;
}

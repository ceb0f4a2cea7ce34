// pidof of the emulated device: only processes of the same emulated root (by the
// NVRUPD_ROOT of their environment) are seen, never the workstation's own.
#include "emu/tools/tool_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Reads a small /proc file whole; false when it cannot be read.
bool EMU_ReadProcFile(const std::string &strPath, std::string &strOut)
{
    strOut.clear();
    PLAT_OsFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    char ac[4096];
    ssize_t n;
    while ((n = PLAT_ReadAll(fd.Get(), ac, sizeof(ac), ::read)) > 0) {
        strOut.append(ac, static_cast<size_t>(n));
        if (strOut.size() > (1u << 20)) {
            break;
        }
    }
    return n >= 0;
}

std::vector<std::string> EMU_SplitNul(const std::string &str)
{
    std::vector<std::string> v;
    size_t uStart = 0;
    while (uStart < str.size()) {
        size_t uEnd = str.find('\0', uStart);
        if (uEnd == std::string::npos) {
            uEnd = str.size();
        }
        v.push_back(str.substr(uStart, uEnd - uStart));
        uStart = uEnd + 1;
    }
    return v;
}

std::string EMU_Basename(const std::string &str)
{
    size_t u = str.rfind('/');
    return (u == std::string::npos) ? str : str.substr(u + 1);
}

// The names a process answers to: its comm, and the basename of its argv[0]
// (for an ARM program run through the user-mode emulator, of the program
// behind the interpreter as well).
std::vector<std::string> EMU_ProcNames(const std::string &strComm, const std::vector<std::string> &vArgs)
{
    std::vector<std::string> vNames{strComm};
    if (vArgs.empty()) {
        return vNames;
    }
    std::string strBase = EMU_Basename(vArgs[0]);
    vNames.push_back(strBase);
    if (strBase.find("qemu") != std::string::npos || strBase.find("binfmt") != std::string::npos) {
        for (size_t i = 1; i < vArgs.size() && i <= 2; ++i) {
            vNames.push_back(EMU_Basename(vArgs[i]));
        }
    }
    return vNames;
}

bool EMU_NameMatches(const std::string &strWanted, const std::vector<std::string> &vNames, const std::string &strComm)
{
    std::string strBase = EMU_Basename(strWanted);
    if (strBase.empty()) {
        return false;
    }
    for (const auto &strName : vNames) {
        if (strName == strBase) {
            return true;
        }
    }
    // The kernel cuts comm to 15 characters.
    return strBase.size() > 15 && strComm.size() == 15 && strBase.compare(0, 15, strComm) == 0;
}

// True when the process of /proc/<pid> (strBase) runs on the emulated root
// strMine, by the NVRUPD_ROOT of its environment.
bool EMU_OnRoot(const std::string &strBase, const std::string &strMine)
{
    std::string strEnv;
    if (!EMU_ReadProcFile(strBase + "/environ", strEnv)) {
        return false;
    }
    for (const auto &strVar : EMU_SplitNul(strEnv)) {
        if (strVar.compare(0, 12, "NVRUPD_ROOT=") == 0) {
            std::string strValue = strVar.substr(12);
            return !strValue.empty() && EMU_CanonRoot(strValue) == strMine;
        }
    }
    return false;
}

// True when the process of /proc/<pid> (strBase) goes by one of the names
// argv[1..].
bool EMU_HasName(const std::string &strBase, int argc, char *argv[])
{
    std::string strComm;
    std::string strCmdline;
    if (!EMU_ReadProcFile(strBase + "/comm", strComm)) {
        return false;
    }
    if (!strComm.empty() && strComm.back() == '\n') {
        strComm.pop_back();
    }
    (void)EMU_ReadProcFile(strBase + "/cmdline", strCmdline);
    std::vector<std::string> vNames = EMU_ProcNames(strComm, EMU_SplitNul(strCmdline));
    for (int i = 1; i < argc; ++i) {
        if (EMU_NameMatches(argv[i], vNames, strComm)) {
            return true;
        }
    }
    return false;
}

} // namespace

int EMU_PidofMain(const std::string &strRoot, int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: pidof NAME...\n");
        return 1;
    }
    const std::string strMine = EMU_CanonRoot(strRoot);
    const pid_t iSelf = getpid();
    std::unique_ptr<DIR, int (*)(DIR *)> pDir(opendir("/proc"), closedir);
    if (!pDir) {
        perror("pidof: /proc");
        return 1;
    }
    std::string strOut;
    while (struct dirent *pst = readdir(pDir.get())) {
        const char *pszPid = pst->d_name;
        if (!isdigit(static_cast<unsigned char>(pszPid[0]))) {
            continue;
        }
        pid_t iPid = static_cast<pid_t>(atol(pszPid));
        std::string strBase = std::string("/proc/") + pszPid;
        if (iPid <= 0 || iPid == iSelf || !EMU_OnRoot(strBase, strMine) || !EMU_HasName(strBase, argc, argv)) {
            continue;
        }
        if (!strOut.empty()) {
            strOut += ' ';
        }
        strOut += pszPid;
    }
    if (strOut.empty()) {
        return 1;
    }
    strOut += '\n';
    fputs(strOut.c_str(), stdout);
    return (fflush(stdout) == 0) ? 0 : 1;
}

// pidof of the emulated device: only processes of the same emulated root (by the
// NVRUPD_ROOT of their environment) are seen, never the workstation's own.
#include "emu/model/procs.h"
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

// True when the process of /proc/<pid> (strBase) goes by one of the names.
bool EMU_HasName(const std::string &strBase, const std::vector<std::string> &vWanted)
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
    for (const std::string &strWanted : vWanted) {
        if (EMU_NameMatches(strWanted, vNames, strComm)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool EMU_ProcGoesBy(pid_t iPid, const std::vector<std::string> &vNames)
{
    return EMU_HasName("/proc/" + std::to_string(iPid), vNames);
}

int EMU_PidofMain(const std::string &strRoot, int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: pidof NAME...\n");
        return 1;
    }
    const std::string strMine = EMU_CanonRoot(strRoot);
    const std::vector<std::string> vWanted(argv + 1, argv + argc);
    std::string strOut;
    for (pid_t iPid : EMU_RootPids(strMine, getpid())) {
        if (!EMU_ProcGoesBy(iPid, vWanted)) {
            continue;
        }
        if (!strOut.empty()) {
            strOut += ' ';
        }
        strOut += std::to_string(iPid);
    }
    if (strOut.empty()) {
        return 1;
    }
    strOut += '\n';
    fputs(strOut.c_str(), stdout);
    return (fflush(stdout) == 0) ? 0 : 1;
}

// The processes of one emulated root, found through /proc.
#include "emu/model/procs.h"

#include "platform/sysio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>

// Finds the running processes that use one emulated root by scanning /proc. EMU_RootPids walks the
// numeric entries and asks EMU_ProcOnRoot about each, which checks the owner, reads the environ
// file, splits it at its NUL bytes and compares the root named there once EMU_CanonRoot has
// resolved it. Only the process's side is resolved here, so callers must pass a root that has
// already been through EMU_CanonRoot. No state is kept, and a list of pids is only a snapshot.
std::string EMU_CanonRoot(const std::string &strRoot)
{
    std::string str = strRoot;
    while (str.size() > 1 && str.back() == '/') {
        str.pop_back();
    }
    char sz[PATH_MAX];
    if (!str.empty() && realpath(str.c_str(), sz) != nullptr) {
        return sz;
    }
    return str;
}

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
        // A cap on memory: past 1 MiB the loop stops with n still positive, so the call returns
        // true with what was read so far.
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
        // Steps over the NUL, so a closing NUL adds no empty word but two in a row do: "a\0\0b\0"
        // gives "a", "", "b".
        uStart = uEnd + 1;
    }
    return v;
}

bool EMU_ProcOnRoot(pid_t iPid, const std::string &strCanonRoot)
{
    std::string strBase = "/proc/" + std::to_string(iPid);
    struct stat st;
    if (stat(strBase.c_str(), &st) != 0 || st.st_uid != getuid()) {
        return false;
    }
    std::string strEnv;
    if (!EMU_ReadProcFile(strBase + "/environ", strEnv)) {
        return false;
    }
    for (const auto &strVar : EMU_SplitNul(strEnv)) {
        // The first NVRUPD_ROOT decides, and an empty value is no match.
        if (strVar.compare(0, 12, "NVRUPD_ROOT=") == 0) {
            std::string strValue = strVar.substr(12);
            return !strValue.empty() && EMU_CanonRoot(strValue) == strCanonRoot;
        }
    }
    return false;
}

std::vector<pid_t> EMU_RootPids(const std::string &strCanonRoot, pid_t iExclude)
{
    std::vector<pid_t> v;
    std::unique_ptr<DIR, int (*)(DIR *)> pDir(opendir("/proc"), closedir);
    if (!pDir) {
        return v;
    }
    while (struct dirent *pst = readdir(pDir.get())) {
        if (!isdigit(static_cast<unsigned char>(pst->d_name[0]))) {
            continue;
        }
        long l = atol(pst->d_name);
        // Leaves out pid 1 and keeps the cast to pid_t in range.
        if (l <= 1 || l > INT_MAX) {
            continue;
        }
        pid_t iPid = static_cast<pid_t>(l);
        if (iPid != iExclude && EMU_ProcOnRoot(iPid, strCanonRoot)) {
            v.push_back(iPid);
        }
    }
    return v;
}

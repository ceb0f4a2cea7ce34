// Runs a piece of flash code in a child process bound to one emulated device.
// The platform layer reads NVRUPD_ROOT once per process, so a suite that needs
// several devices runs each piece in its own child; the parent never touches
// the platform layer itself.
#pragma once

#include "platform/platform.h"
#include "tests/support/test_support.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace ft {

struct ChildResult {
    int iResult = -1000; // the function's result, -1000 when the child did not finish
    std::string strOut;  // its standard output (console lines)
    std::string strLog;  // what it appended to the device's update log
};

// fn runs with NVRUPD_ROOT=root, the update log open on ROOT/var/log/update.log.
inline ChildResult RunOnDevice(const std::string &strRoot, const std::function<int()> &fn,
                               const std::string &strTimeScale = "0.001")
{
    ChildResult r;
    ts::TempDir dir("nch");
    std::string strOut = dir / "out";
    std::string strRes = dir / "res";
    std::string strLogPath = strRoot + "/var/log/update.log";
    std::string strLogBefore = ts::ReadFile(strLogPath);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int iOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (iOut < 0 || dup2(iOut, 1) < 0 || dup2(iOut, 2) < 0) {
            _exit(125);
        }
        setenv("NVRUPD_ROOT", strRoot.c_str(), 1);
        setenv("NVRUPD_TIMESCALE", strTimeScale.c_str(), 1);
        if (PLAT_Init() != 0 || UPDATE_LogOpen(PLAT_Path(PLAT_PATH_UPDATE_LOG)) != 0) {
            _exit(126);
        }
        int iRet = fn();
        UPDATE_LogClose();
        FILE *pFile = fopen(strRes.c_str(), "w");
        if (pFile != nullptr) {
            fprintf(pFile, "%d", iRet);
            fclose(pFile);
        }
        fflush(nullptr);
        _exit(0);
    }
    int iStatus = 0;
    if (pid > 0 && waitpid(pid, &iStatus, 0) == pid && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) {
        r.iResult = atoi(ts::ReadFile(strRes).c_str());
    }
    r.strOut = ts::ReadFile(strOut);
    std::string strLogAfter = ts::ReadFile(strLogPath);
    r.strLog = strLogAfter.size() >= strLogBefore.size() ? strLogAfter.substr(strLogBefore.size()) : strLogAfter;
    return r;
}

} // namespace ft

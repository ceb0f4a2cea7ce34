// The command-line parser and what is built from its result: arbitrary words,
// an option as the last word, overlong values, file words past the buffer.
#include "flash/layout.h"
#include "request/request.h"
#include "update/update.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every text field of the request ends inside its buffer.
bool Terminated(const char *psz, size_t uSize) { return memchr(psz, '\0', uSize) != nullptr; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (freopen("/dev/null", "w", stdout) == nullptr || FLASH_ActivateLayout(0, 0) != 0) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uSize)
{
    // The words are the input's NUL-separated pieces, after the program name.
    std::string strAll(reinterpret_cast<const char *>(pucData), uSize);
    std::vector<std::string> vWords = {"update"};
    for (size_t uStart = 0; uStart <= strAll.size() && vWords.size() < 80;) {
        size_t uEnd = strAll.find('\0', uStart);
        if (uEnd == std::string::npos) {
            uEnd = strAll.size();
        }
        vWords.push_back(strAll.substr(uStart, uEnd - uStart));
        uStart = uEnd + 1;
    }
    std::vector<char *> vArgv;
    for (std::string &str : vWords) {
        vArgv.push_back(str.data());
    }
    const int iArgc = static_cast<int>(vArgv.size());
    vArgv.push_back(nullptr);

    UPDATE_PARAM_S stParam = {};
    char szFileWords[UPDATE_CMD_LEN] = {};
    int iRet = UPDATE_ParseArgs(iArgc, vArgv.data(), &stParam, szFileWords);
    if (iRet != 0 && iRet != -1 && iRet != -2) {
        __builtin_trap();
    }
    if (!Terminated(szFileWords, sizeof(szFileWords)) || !Terminated(stParam.szRemote, sizeof(stParam.szRemote)) ||
        !Terminated(stParam.szUser, sizeof(stParam.szUser)) ||
        !Terminated(stParam.szPassword, sizeof(stParam.szPassword)) ||
        !Terminated(stParam.szPath, sizeof(stParam.szPath)) || !Terminated(stParam.szUrl, sizeof(stParam.szUrl))) {
        __builtin_trap();
    }
    // Only image kinds the board has survive the parse.
    if ((stParam.usUpdateType & ~(FLASH_ActiveLayout()->ulUpdateMask | UPDATE_TYPE_UPDATE)) != 0) {
        __builtin_trap();
    }
    (void)UPDATE_CheckIpAddr(stParam.szRemote);

    // The relaunch command line of this request stays inside its buffer.
    char szRelaunch[UPDATE_CMD_LEN] = {};
    UPDATE_BuildRelaunchArgs(&stParam, szFileWords, szRelaunch);
    if (!Terminated(szRelaunch, sizeof(szRelaunch))) {
        __builtin_trap();
    }
    return 0;
}

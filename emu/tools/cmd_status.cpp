// nvrupd-emu status: an emulated device as an engineer watches it during a
// rehearsal: the overall progress, the download state, the last lines of the
// update log and the latest recorded calls; with --follow, kept current until
// the update ends.
#include "emu/model/records.h"
#include "emu/tools/commands.h"
#include "platform/io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t EMU_STATUS_LINES = 10; // log lines and calls shown
constexpr int EMU_BAR_WIDTH = 40;
constexpr long EMU_FOLLOW_PAUSE_NS = 200L * 1000 * 1000;

// What one look at the device found.
struct EMU_STATUS_S {
    bool bProgress = false; // the progress file exists
    std::string strProgress;
    bool bDownload = false;
    std::string strDownload;
    std::vector<std::string> vLog;   // every line of the update log
    std::vector<std::string> vCalls; // every recorded call, as `calls` shows it
};

bool EMU_ReadText(const std::string &strPath, std::string &str)
{
    std::ifstream in(strPath, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    str = ss.str();
    return true;
}

std::vector<std::string> EMU_Lines(const std::string &str)
{
    std::vector<std::string> v;
    std::istringstream ss(str);
    std::string strLine;
    while (std::getline(ss, strLine)) {
        v.push_back(EMU_Shown(strLine));
    }
    return v;
}

EMU_STATUS_S EMU_LookAt(const std::string &strRoot)
{
    EMU_STATUS_S st;
    st.bProgress = EMU_ReadText(strRoot + "/tmp/update_rate.log", st.strProgress);
    st.bDownload = EMU_ReadText(strRoot + "/tmp/download_stat.log", st.strDownload);
    std::string strLog;
    if (EMU_ReadText(strRoot + "/var/log/update.log", strLog)) {
        st.vLog = EMU_Lines(strLog);
    }
    std::vector<EMU_CALL_S> vCalls;
    if (EMU_ReadCalls(strRoot.c_str(), vCalls) == 0) {
        for (const auto &stCall : vCalls) {
            std::string strLine;
            for (const auto &strWord : stCall.vWords) {
                strLine += (strLine.empty() ? "" : " ") + EMU_QuoteWord(strWord);
            }
            st.vCalls.push_back(strLine);
        }
    }
    return st;
}

// The percentage of the progress file; -1 when it holds no number.
int EMU_ProgressValue(const EMU_STATUS_S &st)
{
    if (!st.bProgress || st.strProgress.empty() || st.strProgress.size() > 3 ||
        st.strProgress.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return atoi(st.strProgress.c_str());
}

std::string EMU_ProgressLine(const EMU_STATUS_S &st, bool bBar)
{
    if (!st.bProgress) {
        return "progress: none";
    }
    int iValue = EMU_ProgressValue(st);
    if (iValue == 101) {
        return "progress: failed (101)";
    }
    if (iValue < 0 || iValue > 100) {
        return "progress: unreadable '" + EMU_Shown(st.strProgress) + "'";
    }
    if (!bBar) {
        return PLAT_Format("progress: %d%%", iValue);
    }
    int iFill = iValue * EMU_BAR_WIDTH / 100;
    return "progress: [" + std::string(static_cast<size_t>(iFill), '#') +
           std::string(static_cast<size_t>(EMU_BAR_WIDTH - iFill), '-') + PLAT_Format("] %3d%%", iValue);
}

std::string EMU_DownloadLine(const EMU_STATUS_S &st)
{
    if (!st.bDownload) {
        return "download: none";
    }
    unsigned uStat = 0, uRate = 0;
    if (sscanf(st.strDownload.c_str(), "Stat:%u,DownladRate:%u", &uStat, &uRate) != 2) {
        return "download: unreadable '" + EMU_Shown(st.strDownload) + "'";
    }
    switch (uStat) {
    case 0: return PLAT_Format("download: %s, %u%%", uRate >= 100 ? "done" : "running", uRate);
    case 1: return "download: started, no data yet";
    case 2: return "download: failed, file too small";
    case 4: return PLAT_Format("download: failed at %u%%", uRate);
    default: return PLAT_Format("download: state %u, %u%%", uStat, uRate);
    }
}

// The last EMU_STATUS_LINES of v, each indented.
std::string EMU_Tail(const char *pszTitle, const std::vector<std::string> &v)
{
    std::string str = pszTitle;
    size_t uFirst = (v.size() > EMU_STATUS_LINES) ? v.size() - EMU_STATUS_LINES : 0;
    for (size_t i = uFirst; i < v.size(); i++) {
        str += "\n  " + v[i];
    }
    return str + "\n";
}

std::string EMU_View(const EMU_STATUS_S &st, bool bBar)
{
    return EMU_ProgressLine(st, bBar) + "\n" + EMU_DownloadLine(st) + "\n" +
           EMU_Tail("update log:", st.vLog) + EMU_Tail("calls:", st.vCalls);
}

// Lines of vNow past the vBefore.size() already shown (a file that was
// started afresh is shown from its start).
void EMU_AddNew(std::string &strOut, const char *pszPrefix, const std::vector<std::string> &vBefore,
                const std::vector<std::string> &vNow)
{
    size_t uFrom = (vNow.size() >= vBefore.size()) ? vBefore.size() : 0;
    for (size_t i = uFrom; i < vNow.size(); i++) {
        strOut += pszPrefix + vNow[i] + "\n";
    }
}

// Plain lines for what changed since the last look.
std::string EMU_Changes(const EMU_STATUS_S &stOld, const EMU_STATUS_S &stNew)
{
    std::string str;
    if (stOld.bProgress != stNew.bProgress || stOld.strProgress != stNew.strProgress) {
        str += EMU_ProgressLine(stNew, false) + "\n";
    }
    if (stOld.bDownload != stNew.bDownload || stOld.strDownload != stNew.strDownload) {
        str += EMU_DownloadLine(stNew) + "\n";
    }
    EMU_AddNew(str, "log: ", stOld.vLog, stNew.vLog);
    EMU_AddNew(str, "call: ", stOld.vCalls, stNew.vCalls);
    return str;
}

// The update has ended: its final progress is shown, or the progress file
// that was there has been cleaned away.
bool EMU_Ended(const EMU_STATUS_S &st, bool bSeen)
{
    int iValue = EMU_ProgressValue(st);
    return iValue == 100 || iValue == 101 || (bSeen && !st.bProgress);
}

int EMU_Put(const std::string &str)
{
    return (fputs(str.c_str(), stdout) >= 0 && fflush(stdout) == 0) ? 0 : 1;
}

int EMU_Follow(const std::string &strRoot, bool bTerminal)
{
    EMU_STATUS_S stLast = EMU_LookAt(strRoot);
    bool bSeen = stLast.bProgress;
    if (EMU_Put(bTerminal ? "\033[H\033[2J" + EMU_View(stLast, true) : EMU_View(stLast, false)) != 0) {
        return 1;
    }
    while (!EMU_Ended(stLast, bSeen)) {
        struct timespec ts = {0, EMU_FOLLOW_PAUSE_NS};
        nanosleep(&ts, nullptr);
        EMU_STATUS_S stNow = EMU_LookAt(strRoot);
        bSeen = bSeen || stNow.bProgress;
        std::string str = bTerminal ? "\033[H\033[2J" + EMU_View(stNow, true) : EMU_Changes(stLast, stNow);
        if (bTerminal ? EMU_View(stNow, true) != EMU_View(stLast, true) : !str.empty()) {
            if (EMU_Put(str) != 0) {
                return 1;
            }
        }
        stLast = std::move(stNow);
    }
    return 0;
}

} // namespace

int EMU_StatusMain(int argc, char *argv[])
{
    const char *pszRoot = nullptr;
    bool bFollow = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--follow") == 0) {
            bFollow = true;
        } else if (pszRoot == nullptr && argv[i][0] != '-') {
            pszRoot = argv[i];
        } else {
            pszRoot = nullptr;
            break;
        }
    }
    if (pszRoot == nullptr) {
        fprintf(stderr, "usage: nvrupd-emu status ROOT [--follow] (see nvrupd-emu --help)\n");
        return 1;
    }
    std::string strRoot = EMU_StripSlashes(pszRoot);
    struct stat st;
    if (stat((strRoot + "/.emu/mtd").c_str(), &st) != 0) {
        fprintf(stderr, "nvrupd-emu status: %s is not an emulated device (made with nvrupd-emu create)\n", pszRoot);
        return 1;
    }
    bool bTerminal = isatty(STDOUT_FILENO) != 0;
    if (bFollow) {
        return EMU_Follow(strRoot, bTerminal);
    }
    return EMU_Put(EMU_View(EMU_LookAt(strRoot), bTerminal));
}

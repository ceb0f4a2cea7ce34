// nvrupd-emu status: an emulated device as an engineer watches it during a
// rehearsal: the overall progress, the download state, the last lines of the
// update log and the latest recorded calls; with --follow, kept current until
// the update's processes have ended.
#include "emu/model/procs.h"
#include "emu/model/records.h"
#include "emu/tools/commands.h"
#include "emu/tools/tool_common.h"
#include "platform/io.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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
constexpr long EMU_FOLLOW_PAUSE_NS = 100L * 1000 * 1000;
// A frame is drawn over the last one: from the top left, each row erased as it
// is written and what lies below the last row erased, so that no moment of the
// screen lacks the bar.
constexpr const char *g_pszHome = "\033[H";
constexpr const char *g_pszEraseRow = "\033[K";
constexpr const char *g_pszEraseBelow = "\033[J";

// What one look at the device found.
struct EMU_STATUS_S {
    bool bProgress = false; // the progress file exists
    struct timespec stProgressTime = {0, 0}; // when it was last written, and its file
    ino_t uProgressIno = 0;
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
    struct stat stFile {};
    if (st.bProgress && stat((strRoot + "/tmp/update_rate.log").c_str(), &stFile) == 0) {
        st.stProgressTime = stFile.st_mtim;
        st.uProgressIno = stFile.st_ino;
    }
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

std::string EMU_ProgressLine(const EMU_STATUS_S &st, bool bBar, int iBarWidth = EMU_BAR_WIDTH)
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
    int iFill = iValue * iBarWidth / 100;
    return "progress: [" + std::string(static_cast<size_t>(iFill), '#') +
           std::string(static_cast<size_t>(iBarWidth - iFill), '-') + PLAT_Format("] %3d%%", iValue);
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

// The last uCount lines of v (at most EMU_STATUS_LINES), each indented.
std::string EMU_Tail(const char *pszTitle, const std::vector<std::string> &v, size_t uCount = EMU_STATUS_LINES)
{
    std::string str = pszTitle;
    uCount = std::min({uCount, v.size(), EMU_STATUS_LINES});
    for (size_t i = v.size() - uCount; i < v.size(); i++) {
        str += "\n  " + v[i];
    }
    return str + "\n";
}

std::string EMU_View(const EMU_STATUS_S &st, bool bBar)
{
    return EMU_ProgressLine(st, bBar) + "\n" + EMU_DownloadLine(st) + "\n" +
           EMU_Tail("update log:", st.vLog) + EMU_Tail("calls:", st.vCalls);
}

// The terminal's size; 80x24 when it cannot be asked.
void EMU_TermSize(int &iCols, int &iRows)
{
    struct winsize stWin {};
    iCols = 80;
    iRows = 24;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &stWin) == 0 && stWin.ws_col > 0 && stWin.ws_row > 0) {
        iCols = stWin.ws_col;
        iRows = stWin.ws_row;
    }
}

// One line cut to iCols columns (never wrapped): tabs become blanks, a UTF-8
// sequence counts as one column.
std::string EMU_Cut(const std::string &strLine, int iCols)
{
    std::string strOut;
    int iCol = 0;
    for (size_t i = 0; i < strLine.size(); i++) {
        auto uc = static_cast<unsigned char>(strLine[i]);
        if ((uc & 0xC0) == 0x80) {
            if (!strOut.empty() && iCol <= iCols) {
                strOut += strLine[i]; // the rest of a character already counted
            }
            continue;
        }
        int iWidth = (uc == '\t') ? 8 - iCol % 8 : 1;
        if (iCol + iWidth > iCols) {
            break;
        }
        strOut += (uc == '\t') ? std::string(static_cast<size_t>(iWidth), ' ') : std::string(1, strLine[i]);
        iCol += iWidth;
    }
    return strOut;
}

// A whole screen: the view within iCols x iRows, the progress bar first so
// that it is always seen, then the download, the log and the calls with as
// many of their last lines as there is room for; strEnd (when given, the last
// frame) after the download.
std::string EMU_Frame(const EMU_STATUS_S &st, const std::string &strEnd)
{
    int iCols = 80;
    int iRows = 24;
    EMU_TermSize(iCols, iRows);
    if (!strEnd.empty()) {
        iRows--; // the last frame leaves a row for the line after it (the shell's prompt)
    }
    // "progress: [" and "] 100%" around the bar.
    const int iBar = std::clamp(iCols - 17, 1, EMU_BAR_WIDTH);
    std::vector<std::string> vLines = {EMU_ProgressLine(st, true, iBar), EMU_DownloadLine(st)};
    if (!strEnd.empty()) {
        vLines.push_back(strEnd);
    }
    auto uRoom = static_cast<size_t>(std::max(0, iRows - static_cast<int>(vLines.size()) - 2));
    size_t uCalls = std::min({st.vCalls.size(), EMU_STATUS_LINES, uRoom / 2});
    size_t uLog = std::min({st.vLog.size(), EMU_STATUS_LINES, uRoom - uCalls});
    uCalls = std::min({st.vCalls.size(), EMU_STATUS_LINES, uRoom - uLog});
    std::string strBody = EMU_Tail("update log:", st.vLog, uLog) + EMU_Tail("calls:", st.vCalls, uCalls);
    for (size_t u = 0, uNext = 0; u < strBody.size(); u = uNext + 1) {
        uNext = strBody.find('\n', u);
        vLines.push_back(strBody.substr(u, uNext - u));
    }
    std::string str = g_pszHome;
    for (size_t i = 0; i < vLines.size() && i < static_cast<size_t>(iRows); i++) {
        // No line break after the last row, so the screen never scrolls.
        str += (i == 0 ? "" : "\n") + (g_pszEraseRow + EMU_Cut(vLines[i], iCols));
    }
    return str + g_pszEraseBelow;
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

int EMU_Put(const std::string &str)
{
    return (fputs(str.c_str(), stdout) >= 0 && fflush(stdout) == 0) ? 0 : 1;
}

// The update tool's processes on the root: under its own names, as first
// stage, relocated copy or second stage.
bool EMU_UpdateRuns(const std::string &strCanonRoot)
{
    const std::vector<std::string> vNames = {"update", "memupdate", "busybox"};
    for (pid_t iPid : EMU_RootPids(strCanonRoot, getpid())) {
        if (EMU_ProcGoesBy(iPid, vNames)) {
            return true;
        }
    }
    return false;
}

bool EMU_ProgressRewritten(const EMU_STATUS_S &stStart, const EMU_STATUS_S &stNow)
{
    return stNow.bProgress &&
           (!stStart.bProgress || stNow.uProgressIno != stStart.uProgressIno ||
            stNow.stProgressTime.tv_sec != stStart.stProgressTime.tv_sec ||
            stNow.stProgressTime.tv_nsec != stStart.stProgressTime.tv_nsec || stNow.strProgress != stStart.strProgress);
}

// A line logged since stStart holds one of the texts (a log started afresh
// counts from its start).
bool EMU_NewLogHas(const EMU_STATUS_S &stStart, const EMU_STATUS_S &stNow, std::initializer_list<const char *> ilTexts)
{
    size_t uFrom = stNow.vLog.size() >= stStart.vLog.size() ? stStart.vLog.size() : 0;
    for (size_t i = uFrom; i < stNow.vLog.size(); i++) {
        for (const char *psz : ilTexts) {
            if (stNow.vLog[i].find(psz) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// How the followed update ended, 0 or 1: its final progress when it wrote
// one (100 success, 101 failure); else a failure when its run logged one (a
// stall is logged so) or it left a progress short of the end (it was cut
// off); else a success (a check run that passed writes no progress).
int EMU_Outcome(const EMU_STATUS_S &stStart, const EMU_STATUS_S &stEnd)
{
    const int iValue = EMU_ProgressValue(stEnd);
    const bool bRewritten = EMU_ProgressRewritten(stStart, stEnd);
    if (bRewritten && (iValue == 100 || iValue == 101)) {
        return iValue == 100 ? 0 : 1;
    }
    if (EMU_NewLogHas(stStart, stEnd, {"Update failed.", "load or update failed!", "update failed!"})) {
        return 1;
    }
    return bRewritten ? 1 : 0;
}

// Until every update process of the root has ended (a progress of 100 that
// a second stage publishes is not the end while the first stage runs on). A
// final progress found at the start belongs to an earlier run and is waited
// past. A run counts as seen by its processes or by the start it logs (a
// short one may end between two looks); when no run is seen at all (another
// user's), a progress file rewritten to 100 or 101 ends the follow.
int EMU_Follow(const std::string &strRoot, bool bTerminal)
{
    const std::string strCanon = EMU_CanonRoot(strRoot);
    const EMU_STATUS_S stStart = EMU_LookAt(strRoot);
    EMU_STATUS_S stLast = stStart;
    std::string strShown = bTerminal ? EMU_Frame(stLast, "") : EMU_View(stLast, false);
    if (EMU_Put(strShown) != 0) {
        return 1;
    }
    bool bSeen = false;
    for (;;) {
        // The files first: a run whose start they show is running or over by
        // the time its processes are looked for.
        EMU_STATUS_S stNow = EMU_LookAt(strRoot);
        bool bRuns = EMU_UpdateRuns(strCanon);
        if (!bRuns) {
            // Its last process may have published its outcome and ended
            // between the look at the files and the one at the processes: with
            // none left, nothing writes them any more, so look again.
            stNow = EMU_LookAt(strRoot);
        }
        // A run logs its start first.
        bSeen = bSeen || bRuns || EMU_NewLogHas(stStart, stNow, {"Start update process: "});
        int iValue = EMU_ProgressValue(stNow);
        bool bEnded = !bRuns && (bSeen || (EMU_ProgressRewritten(stStart, stNow) && (iValue == 100 || iValue == 101)));
        int iOutcome = bEnded ? EMU_Outcome(stStart, stNow) : 0;
        std::string strEnd = !bEnded ? "" : iOutcome == 0 ? "update ended: success" : "update ended: failed";
        std::string str = bTerminal ? EMU_Frame(stNow, strEnd) : EMU_Changes(stLast, stNow);
        if ((bTerminal ? str != strShown : !str.empty()) && EMU_Put(str) != 0) {
            return 1;
        }
        if (bTerminal) {
            strShown = str;
        }
        if (bEnded) {
            return (bTerminal && EMU_Put("\n") != 0) ? 1 : iOutcome;
        }
        stLast = std::move(stNow);
        struct timespec ts = {0, EMU_FOLLOW_PAUSE_NS};
        nanosleep(&ts, nullptr);
    }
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
        fprintf(stderr, "usage: nvrupd-emu status ROOT [--follow] (see nvrupd-emu status --help)\n");
        return EMU_EXIT_USAGE;
    }
    std::string strRoot = EMU_StripSlashes(pszRoot);
    struct stat st;
    if (stat((strRoot + "/.emu/mtd").c_str(), &st) != 0) {
        fprintf(stderr, "nvrupd-emu status: %s is not an emulated device (made with nvrupd-emu create)\n", pszRoot);
        return 1;
    }
    bool bTerminal = isatty(STDOUT_FILENO) != 0;
    // One write for each frame (a terminal's stream is otherwise line buffered).
    static char acOut[1 << 16];
    if (bTerminal && setvbuf(stdout, acOut, _IOFBF, sizeof(acOut)) != 0) {
        return 1;
    }
    if (bFollow) {
        return EMU_Follow(strRoot, bTerminal);
    }
    if (bTerminal) {
        return EMU_Put(EMU_Frame(EMU_LookAt(strRoot), "") + "\n");
    }
    return EMU_Put(EMU_View(EMU_LookAt(strRoot), false));
}

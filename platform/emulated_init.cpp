// The emulated init process: records every signal sent to it and, like the
// device's init, takes SIGTERM as a request to reboot, which ends the caller.
// A device created with --init-ignores-signals keeps the caller running.
#include "emu/model/records.h"
#include "platform/io.h"
#include "platform/platform.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string PLAT_SignalName(int iSignal)
{
    static const struct {
        int iSig;
        const char *pszName;
    } astNames[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGKILL, "SIGKILL"},
        {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGTERM, "SIGTERM"}, {SIGPWR, "SIGPWR"},
        {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},
    };
    for (const auto &st : astNames) {
        if (st.iSig == iSignal) {
            return st.pszName;
        }
    }
    return std::to_string(iSignal);
}

// "reboot" unless ROOT/.emu/init says "ignore".
bool PLAT_InitReboots(const std::string &strRoot)
{
    PLAT_File pf(fopen((strRoot + "/.emu/init").c_str(), "re"));
    if (!pf) {
        return true;
    }
    char sz[64] = {0};
    size_t n = fread(sz, 1, sizeof(sz) - 1, pf.get());
    pf.reset();
    sz[n] = '\0';
    std::string strWord(sz);
    while (!strWord.empty() && (strWord.back() == '\n' || strWord.back() == ' ' || strWord.back() == '\r')) {
        strWord.pop_back();
    }
    return strWord != "ignore";
}

[[noreturn]] void PLAT_EndAsShutdown()
{
    fflush(nullptr);
    struct sigaction stAct;
    memset(&stAct, 0, sizeof(stAct));
    stAct.sa_handler = SIG_DFL;
    sigemptyset(&stAct.sa_mask);
    sigaction(SIGTERM, &stAct, nullptr);
    sigset_t stSet;
    sigemptyset(&stSet);
    sigaddset(&stSet, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stSet, nullptr);
    kill(getpid(), SIGTERM);
    // Delivery to another thread can lag a little behind kill().
    for (int i = 0; i < 100; ++i) {
        usleep(10000);
    }
    kill(getpid(), SIGKILL);
    _exit(128 + SIGKILL);
}

} // namespace

int PLAT_SignalInit(int iSignal)
{
    const char *pszRoot = PLAT_Root();
    if (pszRoot == nullptr || pszRoot[0] == '\0') {
        // No emulated device: nothing to signal, never the workstation's init.
        return -1;
    }
    std::string strRoot(pszRoot);
    if (EMU_RecordCall(pszRoot, {"init", PLAT_SignalName(iSignal)}) != 0) {
        fprintf(stderr, "emulated init: cannot record the signal under %s: %s\n", pszRoot, strerror(errno));
    }
    if (iSignal == SIGTERM && PLAT_InitReboots(strRoot)) {
        (void)EMU_RecordCall(pszRoot, {"init", "reboot"});
        PLAT_EndAsShutdown();
    }
    return 0;
}

void PLAT_NoteProgress(unsigned int uProgress)
{
    const char *pszRoot = PLAT_Root();
    if (pszRoot == nullptr || pszRoot[0] == '\0') {
        return;
    }
    (void)EMU_RecordCall(pszRoot, {"progress", std::to_string(getpid()), std::to_string(uProgress)});
}

/*
 * Runs outside programs, either through the system shell or by fork and execve without one. On the
 * second path FUNC_Start creates the child and learns through a pipe whether the exec worked, and
 * FUNC_Wait then collects the exit status. A command line given as text is cut into words first
 * and joins that same path. Before reading a pipe to its end, the parent must close its own copy
 * of the write end.
 */
#include "runtime/commands.h"

#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

extern char **environ;

int g_bAppStopped = 0;

namespace {


// The child only calls async-signal-safe functions: the parent may have a second
// thread, and a failed child must run no exit handlers and flush nothing. A
// failed exec is reported to the parent through a close-on-exec pipe.
[[noreturn]] void FUNC_ChildExec(char *const apszArgv[], int iOutFd, int iErrPipe)
{
    // The copy that dup2 makes on standard output lacks the close-on-exec flag, so it survives the
    // exec while the original descriptor closes.
    if (iOutFd >= 0 && dup2(iOutFd, STDOUT_FILENO) < 0) {
        int iErr = errno;
        ssize_t n = write(iErrPipe, &iErr, sizeof(iErr));
        (void)n;
        _exit(1);
    }
    execve(apszArgv[0], apszArgv, environ);
    int iErr = errno;
    ssize_t n = write(iErrPipe, &iErr, sizeof(iErr));
    (void)n;
    _exit(1);
}

} // namespace

int FUNC_System(const char *pszCmd)
{
    if (pszCmd == nullptr) {
        return -1;
    }
    int iStatus = system(pszCmd);
    if (iStatus == 0) {
        return 0;
    }
    // A command that exits with 3 gives wait status 0x0300 and returns 3. The -1 of system itself
    // and a shell ended by a signal both fall through to -1.
    if (iStatus > 0 && WIFEXITED(iStatus)) {
        return WEXITSTATUS(iStatus);
    }
    return -1;
}

namespace {

// Starts apszArgv with its standard output on iOutFd (when >= 0). The child's
// id, or -1 after "Failed to vfork %s". *pbNotStarted tells whether the exec
// itself failed (reported here with "Failed to exe cmd %s").
pid_t FUNC_Start(char *const apszArgv[], int iOutFd, bool *pbNotStarted)
{
    *pbNotStarted = false;
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        UPDATE_LOG("Failed to vfork %s", strerror(errno));
        return -1;
    }
    PLAT_OsFd fdErrRead(aiPipe[0]);
    PLAT_OsFd fdErrWrite(aiPipe[1]);
    pid_t pid = fork();
    if (pid < 0) {
        UPDATE_LOG("Failed to vfork %s", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        (void)close(fdErrRead.Get());
        FUNC_ChildExec(apszArgv, iOutFd, fdErrWrite.Get());
    }
    // With the parent's write end still open, the read below would never reach end of file after a
    // successful exec.
    fdErrWrite.Reset();

    // End of file on the pipe: the exec succeeded. An errno: it failed.
    int iExecErr = 0;
    ssize_t n = PLAT_ReadAll(fdErrRead.Get(), &iExecErr, sizeof(iExecErr), ::read);
    *pbNotStarted = (n == static_cast<ssize_t>(sizeof(iExecErr)));
    if (*pbNotStarted) {
        UPDATE_LOG("Failed to exe cmd %s", strerror(iExecErr));
    }
    // The id is returned even after a failed exec or dup2: that child exits with 1 and still has
    // to be reaped by FUNC_Wait.
    return pid;
}

// Waits until the child has exited or was ended by a signal, logging stops and
// continuations on the way. Its exit status, or -1.
int FUNC_Wait(pid_t pid)
{
    for (;;) {
        int iStatus = 0;
        pid_t w = waitpid(pid, &iStatus, WUNTRACED | WCONTINUED);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w != pid) {
            UPDATE_LOG("Failed to waitpid %s", strerror(errno));
            return -1;
        }
        if (WIFEXITED(iStatus)) {
            return WEXITSTATUS(iStatus);
        }
        if (WIFSIGNALED(iStatus)) {
            UPDATE_LOG("%d killed by signal %d", static_cast<int>(pid), WTERMSIG(iStatus));
            return -1;
        }
        if (WIFSTOPPED(iStatus)) {
            UPDATE_LOG("%d stopped by signal %d", static_cast<int>(pid), WSTOPSIG(iStatus));
        } else if (WIFCONTINUED(iStatus)) {
            UPDATE_LOG("%d continued by signal", static_cast<int>(pid));
        }
    }
}

} // namespace

int FUNC_ExecOpt(char *const apszArgv[], const char *pszOutFile, bool bNotStartedIsError)
{
    if (apszArgv == nullptr || apszArgv[0] == nullptr) {
        return -1;
    }
    PLAT_OsFd fdOut;
    if (pszOutFile != nullptr) {
        // A fresh file: nothing planted at the name is written through.
        fdOut.Reset(PLAT_CreateWorkFile(pszOutFile, 0644));
        if (!fdOut) {
            UPDATE_LOG("Failed to exe cmd %s", strerror(errno));
            return -1;
        }
    }
    bool bNotStarted = false;
    pid_t pid = FUNC_Start(apszArgv, fdOut.Get(), &bNotStarted);
    fdOut.Reset();
    if (pid < 0) {
        return -1;
    }
    int iResult = FUNC_Wait(pid);
    // Tested only after the wait, so that a child whose exec failed is reaped as well.
    if (bNotStarted && bNotStartedIsError) {
        return -1;
    }
    return iResult;
}

int FUNC_ExecCapture(char *const apszArgv[], std::string &strOut, size_t uMax)
{
    strOut.clear();
    if (apszArgv == nullptr || apszArgv[0] == nullptr) {
        return -1;
    }
    int aiOut[2];
    if (pipe2(aiOut, O_CLOEXEC) != 0) {
        UPDATE_LOG("Failed to vfork %s", strerror(errno));
        return -1;
    }
    PLAT_OsFd fdRead(aiOut[0]);
    PLAT_OsFd fdWrite(aiOut[1]);
    bool bNotStarted = false;
    pid_t pid = FUNC_Start(apszArgv, fdWrite.Get(), &bNotStarted);
    // The read loop ends when the last holder of the write end closes it. That includes this
    // process, and a grandchild that inherited the output.
    fdWrite.Reset();
    if (pid < 0) {
        return -1;
    }
    // Read to the end, so that a talkative child never blocks on a full pipe.
    char acBuf[4096];
    for (;;) {
        ssize_t n = read(fdRead.Get(), acBuf, sizeof(acBuf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // With uMax 5000 and 4096 bytes held, a second full read finds room for 904 and drops the
        // rest. The inner min keeps the unsigned subtraction from wrapping.
        size_t uRoom = uMax - std::min(uMax, strOut.size());
        strOut.append(acBuf, std::min(uRoom, static_cast<size_t>(n)));
    }
    // Closed before the wait: after a read error the child may still be writing, and it then gets
    // SIGPIPE or EPIPE instead of blocking forever.
    fdRead.Reset();
    int iResult = FUNC_Wait(pid);
    return bNotStarted ? -1 : iResult;
}

int FUNC_Exec(char *const apszArgv[]) { return FUNC_ExecOpt(apszArgv, nullptr, false); }

int FUNC_ExecCmd(const char *pszCmd)
{
    if (pszCmd == nullptr) {
        return -1;
    }
    size_t uLen = strlen(pszCmd);
    if (uLen >= FUNC_CMD_LEN) {
        UPDATE_LOG("Invalid argument: cmd len %d", static_cast<int>(uLen));
        return -1;
    }
    // One slot of 64 bytes per word, so the third word starts at offset 128. The slots must
    // outlive FUNC_Exec, which returns only after its wait.
    std::unique_ptr<char[]> pSlots(new (std::nothrow) char[(FUNC_ARG_NUM + 1) * FUNC_ARG_LEN]);
    if (!pSlots) {
        return ENOMEM;
    }
    char *apszArgv[FUNC_ARG_NUM + 1] = {};
    size_t uCount = 0;
    for (std::string_view svWord : FUNC_SplitWords(std::string_view(pszCmd, uLen))) {
        // Checked before the copy: a word of 63 characters plus its NUL fills a slot exactly, and
        // index 30 of apszArgv stays free for the closing null pointer.
        if (uCount >= FUNC_ARG_NUM || svWord.size() >= FUNC_ARG_LEN) {
            UPDATE_LOG("Invalid argument: arg num %d arg len %d", static_cast<int>(uCount),
                       static_cast<int>(svWord.size()));
            return -1;
        }
        char *pszSlot = pSlots.get() + uCount * FUNC_ARG_LEN;
        memcpy(pszSlot, svWord.data(), svWord.size());
        pszSlot[svWord.size()] = '\0';
        apszArgv[uCount++] = pszSlot;
    }
    apszArgv[uCount] = nullptr;
    if (uCount == 0) {
        return -1;
    }
    return FUNC_Exec(apszArgv);
}

// Repeats the limits of FUNC_ExecCmd on the same splitter; a limit changed in one must change in
// the other, or the answer no longer matches what runs.
bool FUNC_CmdFits(const char *pszCmd)
{
    if (pszCmd == nullptr || strlen(pszCmd) >= FUNC_CMD_LEN) {
        return false;
    }
    const std::vector<std::string_view> vWords = FUNC_SplitWords(pszCmd);
    return !vWords.empty() && vWords.size() <= FUNC_ARG_NUM &&
           std::all_of(vWords.begin(), vWords.end(), [](std::string_view sv) { return sv.size() < FUNC_ARG_LEN; });
}

// The words are views into the caller's text and are valid only as long as it is. For " a  bc" the
// scan finds "a" at 1, skips to 4 and takes "bc" up to the end, where the missing blank is
// replaced by the line's size.
std::vector<std::string_view> FUNC_SplitWords(std::string_view svLine)
{
    constexpr std::string_view svBlanks = " \t";
    std::vector<std::string_view> vWords;
    size_t uPos = svLine.find_first_not_of(svBlanks);
    while (uPos != std::string_view::npos) {
        const size_t uEnd = std::min(svLine.find_first_of(svBlanks, uPos), svLine.size());
        vWords.push_back(svLine.substr(uPos, uEnd - uPos));
        uPos = svLine.find_first_not_of(svBlanks, uEnd);
    }
    return vWords;
}

int FUNC_ShellWord(const char *pszWord, char *pszBuf, size_t uSize)
{
    if (pszWord == nullptr || pszBuf == nullptr || uSize == 0) {
        return -1;
    }
    // An empty word has to be quoted as '' or the shell would drop the argument altogether.
    bool bPlain = pszWord[0] != '\0';
    for (const char *p = pszWord; *p != '\0'; p++) {
        if (strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+:,@%=", *p) == nullptr) {
            bPlain = false;
            break;
        }
    }
    size_t uOut = 0;
    auto put = [&](char c) {
        // Keeps one byte for the NUL: a buffer of 4 takes 3 characters.
        if (uOut + 1 >= uSize) {
            return false;
        }
        pszBuf[uOut++] = c;
        return true;
    };
    if (bPlain) {
        for (const char *p = pszWord; *p != '\0'; p++) {
            if (!put(*p)) {
                pszBuf[0] = '\0';
                return -1;
            }
        }
    } else {
        bool bOk = put('\'');
        for (const char *p = pszWord; bOk && *p != '\0'; p++) {
            if (*p == '\'') {
                // A quote cannot stand inside single quotes, so they are closed, an escaped quote
                // is added and they are reopened: it's becomes 'it'\''s', 9 characters.
                bOk = put('\'') && put('\\') && put('\'') && put('\'');
            } else {
                bOk = put(*p);
            }
        }
        bOk = bOk && put('\'');
        if (!bOk) {
            // Emptied on overflow, so that a caller never holds half a word with an open quote.
            pszBuf[0] = '\0';
            return -1;
        }
    }
    pszBuf[uOut] = '\0';
    return 0;
}

int UPDATE_StopDeviceApp()
{
    // Set before the command runs and kept whatever its outcome. The result is not decoded as in
    // FUNC_System: an exit status of 1 comes back as 256.
    g_bAppStopped = 1;
    return system("killall daemon core");
}

int UPDATE_CleanPkgFiles()
{
    char szCmd[FUNC_CMD_LEN];
    // With -f a missing file is no error, so cleaning twice still gives 0.
    snprintf(szCmd, sizeof(szCmd), "rm -rf %s %s", PLAT_Path(PLAT_PATH_PKG_FILE), PLAT_Path(PLAT_PATH_PS_RESULT));
    return FUNC_System(szCmd);
}

int UPDATE_CleanTmpFiles()
{
    (void)UPDATE_CleanPkgFiles();
    char szCmd[FUNC_CMD_LEN];
    snprintf(szCmd, sizeof(szCmd), "rm -rf %s", PLAT_Path(PLAT_PATH_UPDATE_RATE));
    return FUNC_System(szCmd);
}

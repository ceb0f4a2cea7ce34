/*
 * Runs child programs and handles the files around them for the test suites. A test makes a
 * temporary directory, fills it with WriteFile, starts an executable located by BinPath or
 * FindTool through Run, and reads the results back with ReadFile. Failures come back as values (an
 * empty string, false, -1), so the caller has to check them; a temporary directory that cannot be
 * made aborts the process instead. The functions share no state but the process environment, which
 * they read and do not change.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

extern char **environ;

namespace ts {

std::string BinDir()
{
    // A variable that is set but empty counts as unset.
    const char *psz = getenv("NVRUPD_BIN_DIR");
    if (psz != nullptr && psz[0] != '\0') {
        return psz;
    }
    // Beside the test executable: build/<preset>/bin.
    char sz[4096];
    // readlink writes no closing null, so one byte of the buffer is kept free for it.
    ssize_t n = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    if (n <= 0) {
        return ".";
    }
    sz[n] = '\0';
    std::string s(sz);
    return s.substr(0, s.rfind('/'));
}

std::string BinPath(const std::string &name) { return BinDir() + "/" + name; }

TempDir::TempDir(const std::string &prefix)
{
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        abort();
    }
    path_ = buf.data();
}

TempDir::~TempDir()
{
    if (getenv("NVRUPD_KEEP_TMP") != nullptr || path_.empty()) {
        return;
    }
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
        // nothing to do: a leftover temporary folder is harmless
    }
}

RunResult Run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
              const std::string &input)
{
    RunResult r;
    // Keyed by name, so an override replaces the inherited value instead of adding a second entry.
    std::map<std::string, std::string> merged;
    for (char **e = environ; *e != nullptr; e++) {
        const char *eq = strchr(*e, '=');
        if (eq != nullptr) {
            // Split at the first '=' only: "A=b=c" gives the name A and the value "b=c".
            merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
        }
    }
    for (const auto &kv : env) {
        if (kv.second == "\x01") {
            merged.erase(kv.first);
        } else {
            merged[kv.first] = kv.second;
        }
    }
    std::vector<std::string> envStrings;
    for (const auto &kv : merged) {
        envStrings.push_back(kv.first + "=" + kv.second);
    }
    std::vector<char *> envp;
    // The pointers lead into envStrings, which must be complete by now: adding to it later could
    // move the strings.
    for (auto &s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char *> argvp;
    for (auto &s : args) {
        argvp.push_back(s.data());
    }
    argvp.push_back(nullptr);

    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec leaves the child just the copies made by dup2 below. If it inherited the write
    // end of its own input, it would never see the end of that input.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    pid_t pid = -1;
    // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
    int rc = posix_spawn(&pid, argvp[0], &fa, nullptr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends. While it held a write end itself, reading the output
    // would never reach the end.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        r.err = std::string("spawn failed: ") + strerror(rc);
        return r;
    }
    size_t inOff = 0;
    int inFd = inPipe[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    int outFd = outPipe[0], errFd = errPipe[0];
    // All pipes are served together: a child blocked on a full error pipe would otherwise hang a
    // parent that waits for its output. The loop ends once both outputs are closed, even with
    // input left over.
    while (outFd >= 0 || errFd >= 0) {
        struct pollfd pfds[3];
        int n = 0;
        if (outFd >= 0) pfds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) pfds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) pfds[n++] = {inFd, POLLOUT, 0};
        if (poll(pfds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; i++) {
            // A hangup without data also gets past this check; the read then returns 0 and the
            // descriptor is closed.
            if (pfds[i].revents == 0) continue;
            int fd = pfds[i].fd;
            if (fd == inFd) {
                ssize_t w = write(inFd, input.data() + inOff, input.size() - inOff);
                if (w > 0) inOff += static_cast<size_t>(w);
                // A partial write keeps its place in inOff; closing after the last byte gives the
                // child its end of input.
                if (w <= 0 || inOff == input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[8192];
            ssize_t got = read(fd, buf, sizeof(buf));
            if (got <= 0) {
                close(fd);
                if (fd == outFd) outFd = -1; else errFd = -1;
            } else if (fd == outFd) {
                r.out.append(buf, static_cast<size_t>(got));
            } else {
                r.err.append(buf, static_cast<size_t>(got));
            }
        }
    }
    if (inFd >= 0) close(inFd);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(ws)) {
        r.status = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        r.signal = WTERMSIG(ws);
        // As a shell reports it: SIGKILL (9) gives 137.
        r.status = 128 + r.signal;
    }
    return r;
}

std::string RandomBytes(size_t len, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string str(len, '\0');
    for (auto &c : str) {
        // One draw per byte, of which the low eight bits stay, so a shorter result is a prefix of
        // a longer one with the same seed.
        c = static_cast<char>(gen());
    }
    return str;
}

std::string ReadFile(const std::string &path)
{
    // Never waits: a FIFO or device planted at the name (and left there by a
    // run that failed) reads as empty instead of hanging the suite.
    int iFd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (iFd < 0) {
        return "";
    }
    std::string str;
    struct stat st;
    // Checked on the open descriptor, so the file tested is the file read.
    if (fstat(iFd, &st) == 0 && S_ISREG(st.st_mode)) {
        char ac[65536];
        ssize_t n;
        while ((n = read(iFd, ac, sizeof(ac))) > 0) {
            str.append(ac, static_cast<size_t>(n));
        }
    }
    close(iFd);
    return str;
}

bool WriteFile(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

bool Exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link exists here, while FileSize returns
    // -1 for it.
    return lstat(path.c_str(), &st) == 0;
}

long long FileSize(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

std::string FindTool(const std::string &name)
{
    const char *pszPath = getenv("PATH");
    std::string strPath = pszPath != nullptr ? pszPath : "";
    size_t uStart = 0;
    // With "/bin:/usr/bin" (13 characters) the entries start at 0 and 5; the last one ends at 13,
    // so uStart becomes 14 and the loop stops.
    while (uStart <= strPath.size()) {
        size_t uEnd = strPath.find(':', uStart);
        if (uEnd == std::string::npos) {
            uEnd = strPath.size();
        }
        std::string strDir = strPath.substr(uStart, uEnd - uStart);
        if (!strDir.empty()) {
            std::string strCand = strDir + "/" + name;
            struct stat st;
            // A directory can pass the X_OK test too, hence the check for a regular file.
            if (stat(strCand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(strCand.c_str(), X_OK) == 0) {
                return strCand;
            }
        }
        uStart = uEnd + 1;
    }
    return "";
}

} // namespace ts

// What every benchmark here shares: the measured processes are started by a
// small process forked at the very start of main (the spawner), so that their
// peak memory (wait4's rusage) is their own and not the benchmark's, which may
// have held whole packages by then; and side-by-side figures are ratios taken
// per round, in alternating order, reported as median and range.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct RUN_S {
    int iStatus = -1;
    double dSeconds = 0;
    long lMaxRssKiB = 0; // the started process and the children it waited for
};

// A function the spawner can run in a child of its own instead of a program:
// Run({"@", word...}) calls it with the words after "@"; 0 is success.
using BENCH_FN = int (*)(const std::vector<std::string> &vWords);

namespace detail {

inline int g_iSpawner = -1;

inline std::string Join(const std::vector<std::string> &v)
{
    std::string str;
    for (const auto &s : v) {
        str += s;
        str.push_back('\0');
    }
    return str;
}

inline std::vector<std::string> Split(const char *p, size_t n)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < n;) {
        size_t uLen = strnlen(p + i, n - i);
        v.emplace_back(p + i, uLen);
        i += uLen + 1;
    }
    return v;
}

// Request: quiet flag, number of arguments, the arguments, extra environment.
[[noreturn]] inline void Serve(int iSock, BENCH_FN pfn)
{
    std::vector<char> vBuf(1 << 20);
    for (;;) {
        ssize_t n = recv(iSock, vBuf.data(), vBuf.size(), 0);
        if (n <= 0) {
            _exit(0);
        }
        std::vector<std::string> v = Split(vBuf.data(), static_cast<size_t>(n));
        RUN_S st;
        if (v.size() >= 2) {
            const bool bQuiet = v[0] == "1";
            const size_t uArgs = std::min<size_t>(strtoul(v[1].c_str(), nullptr, 10), v.size() - 2);
            std::vector<std::string> vArgs(v.begin() + 2, v.begin() + 2 + static_cast<long>(uArgs));
            std::vector<std::string> vEnv(v.begin() + 2 + static_cast<long>(uArgs), v.end());
            auto t0 = Clock::now();
            pid_t pid = fork();
            if (pid == 0) {
                close(iSock);
                if (bQuiet) {
                    int iNull = open("/dev/null", O_WRONLY);
                    dup2(iNull, 1);
                    dup2(iNull, 2);
                }
                for (auto &s : vEnv) {
                    putenv(s.data());
                }
                if (!vArgs.empty() && vArgs[0] == "@") {
                    _exit(pfn != nullptr ? pfn(std::vector<std::string>(vArgs.begin() + 1, vArgs.end())) : 127);
                }
                std::vector<char *> vp;
                for (auto &s : vArgs) {
                    vp.push_back(s.data());
                }
                vp.push_back(nullptr);
                execv(vp[0], vp.data());
                _exit(127);
            }
            int iStatus = 0;
            struct rusage stUsage = {};
            if (pid > 0 && wait4(pid, &iStatus, 0, &stUsage) == pid) {
                st.dSeconds = Seconds(t0);
                st.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
                st.lMaxRssKiB = stUsage.ru_maxrss;
            }
        }
        if (send(iSock, &st, sizeof(st), 0) != static_cast<ssize_t>(sizeof(st))) {
            _exit(1);
        }
    }
}

} // namespace detail

// First thing in main, before anything large is allocated. pfn: what "@"
// runs (optional).
inline bool StartSpawner(BENCH_FN pfn = nullptr)
{
    int aiSock[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, aiSock) != 0) {
        return false;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        close(aiSock[0]);
        detail::Serve(aiSock[1], pfn);
    }
    close(aiSock[1]);
    detail::g_iSpawner = aiSock[0];
    return true;
}

// Runs a program (or "@" and the words of the spawner's function) to its end,
// with vEnv ("NAME=value") added to the environment the benchmark started with.
inline RUN_S Run(const std::vector<std::string> &vArgs, const std::vector<std::string> &vEnv = {},
                 bool bQuiet = true)
{
    std::vector<std::string> v = {bQuiet ? "1" : "0", std::to_string(vArgs.size())};
    v.insert(v.end(), vArgs.begin(), vArgs.end());
    v.insert(v.end(), vEnv.begin(), vEnv.end());
    const std::string str = detail::Join(v);
    RUN_S st;
    if (detail::g_iSpawner < 0 || send(detail::g_iSpawner, str.data(), str.size(), 0) != static_cast<ssize_t>(str.size()) ||
        recv(detail::g_iSpawner, &st, sizeof(st), 0) != static_cast<ssize_t>(sizeof(st))) {
        return RUN_S{};
    }
    return st;
}

// The two settings every side-by-side benchmark takes: a size in MiB under
// its own option name (--mib, --big-mib) and --rounds; others are left alone.
inline void ParseSizeAndRounds(int argc, char *argv[], const char *pszSizeOption, size_t &uMiB, int &iRounds)
{
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], pszSizeOption) == 0) {
            uMiB = strtoul(argv[i + 1], nullptr, 10);
        } else if (strcmp(argv[i], "--rounds") == 0) {
            iRounds = atoi(argv[i + 1]);
        }
    }
}

// Median, lowest and highest of a set of figures.
struct SPREAD_S {
    double dMedian = 0;
    double dLow = 0;
    double dHigh = 0;
};

inline SPREAD_S Spread(std::vector<double> v)
{
    SPREAD_S st;
    if (v.empty()) {
        return st;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    st.dMedian = (n % 2 == 1) ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    st.dLow = v.front();
    st.dHigh = v.back();
    return st;
}

// "label  median (low .. high) over N rounds"
inline void PrintSpread(const char *pszLabel, const std::vector<double> &v, const char *pszUnit = "")
{
    SPREAD_S st = Spread(v);
    printf("%-40s %.3f%s (%.3f .. %.3f) over %zu rounds\n", pszLabel, st.dMedian, pszUnit, st.dLow, st.dHigh,
           v.size());
}

// Runs a and b in one round, a first in even rounds and b first in odd ones;
// returns their results in the order a, b.
template <typename A, typename B> auto Alternate(int iRound, A &&fnA, B &&fnB)
{
    if (iRound % 2 == 0) {
        auto a = fnA();
        auto b = fnB();
        return std::make_pair(a, b);
    }
    auto b = fnB();
    auto a = fnA();
    return std::make_pair(a, b);
}

} // namespace bench

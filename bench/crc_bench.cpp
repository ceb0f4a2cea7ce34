// CRC throughput and memory in one run, as ratios of figures taken side by side
// (each round times the two sides one after the other, so that load from
// elsewhere on the machine falls on both; every figure is the median of the
// rounds with their lowest and highest value):
//   - the CRC paths over one buffer in memory;
//   - on one CPU (the benchmark pins itself, and so its children): fwpkg crc
//     against cat of the same page-cached file, in /tmp and in /dev/shm, and the
//     device's UPDATE_CountPkgCrc against a plain read() with its 256 KiB buffer;
//   - unpinned: fwpkg crc against cat;
//   - peak resident memory of fwpkg verify and of the device's check on a small
//     and a large package.
//
//   crc_bench [--file-mib N] [--rounds N]     (512 MiB and 7 rounds by default)
#include "bench/bench_util.h"
#include "package/crc32.h"
#include "package/package.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double MiBps(uint64_t ullBytes, double dSeconds) { return static_cast<double>(ullBytes) / (1024.0 * 1024.0) / dSeconds; }

using Stats = bench::SPREAD_S;

volatile uint32_t g_uSink;

// Rates of two sides (MiB/s) and the per-round ratio b/a.
struct Pair {
    Stats stA;
    Stats stB;
    Stats stRatio;
};

Pair SideBySide(uint64_t ullBytes, int iRounds, const std::function<double()> &fnA, const std::function<double()> &fnB)
{
    std::vector<double> vecA;
    std::vector<double> vecB;
    std::vector<double> vecRatio;
    for (int i = 0; i < iRounds; i++) {
        // Alternating which side goes first, so neither always finds the other's cache state.
        auto [dA, dB] = bench::Alternate(i, fnA, fnB);
        double a = MiBps(ullBytes, dA);
        double b = MiBps(ullBytes, dB);
        vecA.push_back(a);
        vecB.push_back(b);
        vecRatio.push_back(b / a);
    }
    return {bench::Spread(vecA), bench::Spread(vecB), bench::Spread(vecRatio)};
}

void PrintPair(const char *pszA, const char *pszB, const Pair &st, double dGoal)
{
    printf("    %-26s %7.0f MiB/s  [%5.0f .. %5.0f]\n", pszA, st.stA.dMedian, st.stA.dLow, st.stA.dHigh);
    printf("    %-26s %7.0f MiB/s  [%5.0f .. %5.0f]\n", pszB, st.stB.dMedian, st.stB.dLow, st.stB.dHigh);
    printf("    ratio                      %7.2f        [%5.2f .. %5.2f]   goal >= %.1f  %s\n", st.stRatio.dMedian,
           st.stRatio.dLow, st.stRatio.dHigh, dGoal, st.stRatio.dMedian >= dGoal ? "met" : "NOT MET");
}

template <typename F> double Time(F fn)
{
    auto t0 = Clock::now();
    fn();
    return Seconds(t0);
}

// A plain read of the package's data region with the device's buffer size.
size_t ReadAll(const char *pszPath, uint8_t *pucBuf)
{
    int fd = open(pszPath, O_RDONLY);
    if (fd < 0 || lseek(fd, UPDATE_PKG_DATA_OFFSET, SEEK_SET) < 0) {
        perror(pszPath);
        exit(1);
    }
    size_t uTotal = 0;
    for (;;) {
        ssize_t r = read(fd, pucBuf, UPDATE_PKG_BUF_LEN);
        if (r <= 0) {
            break;
        }
        uTotal += static_cast<size_t>(r);
        g_uSink = pucBuf[0];
    }
    close(fd);
    return uTotal;
}

void CountCrc(const char *pszPath)
{
    int fd = open(pszPath, O_RDONLY);
    uint32_t c = 0;
    if (fd < 0 || UPDATE_CountPkgCrc(fd, &c) != 0) {
        fprintf(stderr, "crc_bench: CRC of %s failed\n", pszPath);
        exit(1);
    }
    close(fd);
    g_uSink = c;
}

// Runs argv with stdout and stderr on /dev/null and waits; wall time, and the
// child's peak resident set in KiB. A timed child must succeed.
double RunChild(const std::vector<std::string> &vecArgs, long *plMaxRssKiB)
{
    std::vector<char *> argv;
    for (const std::string &s : vecArgs) {
        argv.push_back(const_cast<char *>(s.c_str()));
    }
    argv.push_back(nullptr);
    auto t0 = Clock::now();
    // fork, not vfork: the child's peak must not include this process's buffers.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        fprintf(stderr, "crc_bench: cannot run %s\n", argv[0]);
        exit(1);
    }
    int iStatus = 0;
    struct rusage stUsage {};
    wait4(pid, &iStatus, 0, &stUsage);
    double d = Seconds(t0);
    if (plMaxRssKiB == nullptr && (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0)) {
        fprintf(stderr, "crc_bench: %s failed\n", argv[0]);
        exit(1);
    }
    if (plMaxRssKiB != nullptr) {
        *plMaxRssKiB = stUsage.ru_maxrss;
    }
    return d;
}

// bSparse: a header with a readable table and holes, except for a few MiB of
// data at the start, the middle and the end, so that windows are really mapped.
bool MakeFile(const std::string &strPath, uint64_t ullSize, bool bSparse)
{
    int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    std::vector<uint8_t> buf(1 << 20);
    uint32_t x = 12345;
    for (auto &b : buf) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    bool bOk = true;
    auto Put = [&](uint64_t ullAt, uint64_t ullLen) {
        for (uint64_t u = 0; u < ullLen && bOk; u += buf.size()) {
            size_t n = ullLen - u < buf.size() ? static_cast<size_t>(ullLen - u) : buf.size();
            buf[0] = static_cast<uint8_t>((ullAt + u) >> 20);
            bOk = pwrite(fd, buf.data(), n, static_cast<off_t>(ullAt + u)) == static_cast<ssize_t>(n);
        }
    };
    if (bSparse) {
        const uint8_t aucCount[4] = {1, 0, 0, 0};
        const uint64_t ullData = 4u << 20;
        bOk = ftruncate(fd, static_cast<off_t>(ullSize)) == 0;
        Put(UPDATE_PKG_DATA_OFFSET, ullData);
        Put(ullSize / 2, ullData);
        Put(ullSize - ullData, ullData);
        bOk = bOk && pwrite(fd, aucCount, sizeof(aucCount), UPDATE_PKG_COUNT_OFFSET) ==
                         static_cast<ssize_t>(sizeof(aucCount));
    } else {
        Put(0, ullSize);
    }
    close(fd);
    return bOk;
}

bool PinToOneCpu(cpu_set_t *pstSaved, int *piCpu)
{
    if (sched_getaffinity(0, sizeof(*pstSaved), pstSaved) != 0) {
        return false;
    }
    for (int i = 0; i < CPU_SETSIZE; i++) {
        if (CPU_ISSET(i, pstSaved)) {
            cpu_set_t stOne;
            CPU_ZERO(&stOne);
            CPU_SET(i, &stOne);
            *piCpu = i;
            return sched_setaffinity(0, sizeof(stOne), &stOne) == 0;
        }
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--count-crc") == 0) {
        // Child mode: the device's own check on one package, for its peak memory.
        // (The sparse packages state no CRC: only the memory counts.)
        (void)UPDATE_CheckPkgCrc(0, argv[2]);
        return 0;
    }
    uint64_t ullFileMiB = 512;
    int iRounds = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--file-mib") == 0) {
            ullFileMiB = strtoull(argv[i + 1], nullptr, 10);
        } else if (strcmp(argv[i], "--rounds") == 0) {
            iRounds = atoi(argv[i + 1]) > 0 ? atoi(argv[i + 1]) : 1;
        }
    }
    std::string strSelf(argv[0]);
    std::string strFwpkg = strSelf.substr(0, strSelf.rfind('/') + 1) + "fwpkg";
    const std::string strCat = "/bin/cat";

    // ---- the CRC paths over one buffer ----
    {
        const size_t uBuf = 256u << 20;
        std::unique_ptr<uint8_t[]> pucData(new uint8_t[uBuf]);
        for (size_t i = 0; i < uBuf; i++) {
            pucData[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        }
        uint8_t *p = pucData.get();
        Pair stSlice = SideBySide(
            uBuf, 3, [&] { return Time([&] { g_uSink = UPDATE_Crc32Bytewise(p, uBuf, UPDATE_CRC32_INIT); }); },
            [&] { return Time([&] { g_uSink = UPDATE_Crc32Slice8(p, uBuf, UPDATE_CRC32_INIT); }); });
        Pair stAccel = SideBySide(
            uBuf, iRounds, [&] { return Time([&] { g_uSink = UPDATE_Crc32Slice8(p, uBuf, UPDATE_CRC32_INIT); }); },
            [&] { return Time([&] { g_uSink = UPDATE_Crc32Accel(p, uBuf, UPDATE_CRC32_INIT); }); });
        printf("CRC over a 256 MiB buffer (MiB/s, median [low .. high])\n");
        printf("    byte-at-a-time table       %7.0f\n", stSlice.stA.dMedian);
        printf("    slicing-by-8               %7.0f        %.1fx the byte table\n", stSlice.stB.dMedian,
               stSlice.stRatio.dMedian);
        printf("    %-26s %7.0f        %.1fx slicing-by-8 [%.1f .. %.1f]\n",
               UPDATE_Crc32AccelAvailable() ? "libisal" : "libisal (absent: slicing)", stAccel.stB.dMedian,
               stAccel.stRatio.dMedian, stAccel.stRatio.dLow, stAccel.stRatio.dHigh);
    }

    // ---- page-cached files: one CPU, then unpinned ----
    uint64_t ullSize = (ullFileMiB << 20) + UPDATE_PKG_DATA_OFFSET;
    std::unique_ptr<uint8_t[]> pucRead(new uint8_t[UPDATE_PKG_BUF_LEN]);
    char szTmpDir[] = "/tmp/nvrbench.XXXXXX";
    char szShmDir[] = "/dev/shm/nvrbench.XXXXXX";
    if (mkdtemp(szTmpDir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    bool bShm = mkdtemp(szShmDir) != nullptr;
    std::vector<std::pair<std::string, std::string>> vecDirs = {{"/tmp", szTmpDir}};
    if (bShm) {
        vecDirs.emplace_back("/dev/shm", szShmDir);
    }
    cpu_set_t stSaved;
    int iCpu = -1;
    for (const auto &[strName, strDir] : vecDirs) {
        std::string strBig = strDir + "/big.bin";
        if (!MakeFile(strBig, ullSize, false)) {
            fprintf(stderr, "crc_bench: cannot write %s\n", strBig.c_str());
            return 1;
        }
        uint64_t ullData = ReadAll(strBig.c_str(), pucRead.get()); // warm the page cache
        auto fnCat = [&] { return RunChild({strCat, strBig}, nullptr); };
        auto fnTool = [&] { return RunChild({strFwpkg, "crc", strBig}, nullptr); };
        if (!PinToOneCpu(&stSaved, &iCpu)) {
            fprintf(stderr, "crc_bench: cannot pin to one CPU\n");
            return 1;
        }
        printf("Page-cached %llu MiB file in %s, pinned to CPU %d (MiB/s, median [low .. high] of %d rounds)\n",
               static_cast<unsigned long long>(ullFileMiB), strName.c_str(), iCpu, iRounds);
        PrintPair("cat", "fwpkg crc", SideBySide(ullSize, iRounds, fnCat, fnTool), 0.8);
        PrintPair("read(), 256 KiB buffer", "UPDATE_CountPkgCrc",
                  SideBySide(
                      ullData, iRounds, [&] { return Time([&] { ReadAll(strBig.c_str(), pucRead.get()); }); },
                      [&] { return Time([&] { CountCrc(strBig.c_str()); }); }),
                  0.8);
        if (sched_setaffinity(0, sizeof(stSaved), &stSaved) != 0) {
            return 1;
        }
        printf("  unpinned (%d CPUs allowed)\n", CPU_COUNT(&stSaved));
        PrintPair("cat", "fwpkg crc", SideBySide(ullSize, iRounds, fnCat, fnTool), 1.0);
        unlink(strBig.c_str());
    }

    // ---- peak memory: a package of any size costs the same ----
    {
        std::string strSmall = std::string(szTmpDir) + "/small.bin";
        std::string strLarge = std::string(szTmpDir) + "/large.bin";
        long alRss[4] = {};
        if (MakeFile(strSmall, 10ull << 20, true) && MakeFile(strLarge, 2ull << 30, true)) {
            RunChild({strFwpkg, "verify", strSmall}, &alRss[0]);
            RunChild({strFwpkg, "verify", strLarge}, &alRss[1]);
            RunChild({strSelf, "--count-crc", strSmall}, &alRss[2]);
            RunChild({strSelf, "--count-crc", strLarge}, &alRss[3]);
            printf("Peak resident memory (KiB), 10 MiB and 2 GiB packages\n");
            printf("    fwpkg verify               %7ld  %7ld\n", alRss[0], alRss[1]);
            printf("    UPDATE_CheckPkgCrc         %7ld  %7ld\n", alRss[2], alRss[3]);
        }
        unlink(strSmall.c_str());
        unlink(strLarge.c_str());
    }
    rmdir(szTmpDir);
    if (bShm) {
        rmdir(szShmDir);
    }
    return 0;
}

// CRC throughput in one run: the three CRC paths over a 256 MiB buffer; the
// streamed package CRC against a plain read() of the same page-cached file with
// the same buffer size, and against the serial model 1/(1/read + 1/CRC); fwpkg
// crc against the plain read; peak memory of fwpkg verify on a small and a large
// package.
//
//   crc_bench [--file-mib N]     (512 by default)
#include "package/crc32.h"
#include "package/package.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Best of several runs, in MiB/s.
template <typename F> double BestRate(size_t uBytes, int iRuns, F fn)
{
    double dBest = 1e30;
    for (int i = 0; i < iRuns; i++) {
        auto t0 = Clock::now();
        fn();
        double d = Seconds(t0);
        dBest = d < dBest ? d : dBest;
    }
    return static_cast<double>(uBytes) / (1024.0 * 1024.0) / dBest;
}

volatile uint32_t g_uSink;

size_t ReadAll(const char *pszPath, uint8_t *pucBuf)
{
    int fd = open(pszPath, O_RDONLY);
    if (fd < 0) {
        perror(pszPath);
        exit(1);
    }
    size_t uTotal = 0;
    if (lseek(fd, UPDATE_PKG_DATA_OFFSET, SEEK_SET) < 0) {
        exit(1);
    }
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

uint32_t StreamCrc(const char *pszPath)
{
    int fd = open(pszPath, O_RDONLY);
    uint32_t c = 0;
    if (fd < 0 || UPDATE_CountPkgCrc(fd, &c) != 0) {
        fprintf(stderr, "crc_bench: CRC of %s failed\n", pszPath);
        exit(1);
    }
    close(fd);
    return c;
}

// Runs argv, waits; wall time, and the child's peak resident set in KiB.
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
    if (plMaxRssKiB != nullptr) {
        *plMaxRssKiB = stUsage.ru_maxrss;
    }
    return d;
}

bool MakeFile(const std::string &strPath, uint64_t ullSize, bool bSparse)
{
    int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    bool bOk = true;
    if (bSparse) {
        // A readable table (count 1), so that the whole package is streamed.
        const uint8_t aucCount[4] = {1, 0, 0, 0};
        bOk = ftruncate(fd, static_cast<off_t>(ullSize)) == 0 &&
              pwrite(fd, aucCount, sizeof(aucCount), UPDATE_PKG_COUNT_OFFSET) == static_cast<ssize_t>(sizeof(aucCount));
    } else {
        std::vector<uint8_t> buf(1 << 20);
        uint32_t x = 12345;
        for (auto &b : buf) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
        for (uint64_t u = 0; u < ullSize && bOk; u += buf.size()) {
            size_t n = ullSize - u < buf.size() ? static_cast<size_t>(ullSize - u) : buf.size();
            buf[0] = static_cast<uint8_t>(u >> 20);
            bOk = write(fd, buf.data(), n) == static_cast<ssize_t>(n);
        }
    }
    close(fd);
    return bOk;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--count-crc") == 0) {
        // Child mode: the device's own check on one package, for its peak memory.
        return UPDATE_CheckPkgCrc(0, argv[2]) == 0 ? 0 : 1;
    }
    uint64_t ullFileMiB = 512;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--file-mib") == 0) {
            ullFileMiB = strtoull(argv[i + 1], nullptr, 10);
        }
    }
    std::string strSelf(argv[0]);
    std::string strFwpkg = strSelf.substr(0, strSelf.rfind('/') + 1) + "fwpkg";

    // ---- the three CRC paths over one buffer ----
    const size_t uBuf = 256u << 20;
    std::unique_ptr<uint8_t[]> pucData(new uint8_t[uBuf]);
    for (size_t i = 0; i < uBuf; i++) {
        pucData[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    }
    double dByte = BestRate(uBuf, 2, [&] { g_uSink = UPDATE_Crc32Bytewise(pucData.get(), uBuf, UPDATE_CRC32_INIT); });
    double dSlice = BestRate(uBuf, 3, [&] { g_uSink = UPDATE_Crc32Slice8(pucData.get(), uBuf, UPDATE_CRC32_INIT); });
    double dFold = BestRate(uBuf, 5, [&] { g_uSink = UPDATE_Crc32Fold(pucData.get(), uBuf, UPDATE_CRC32_INIT); });
    double dChunked = BestRate(uBuf, 5, [&] {
        uint32_t c = UPDATE_CRC32_INIT;
        for (size_t u = 0; u < uBuf; u += UPDATE_PKG_BUF_LEN) {
            c = UPDATE_CalcCrc32(pucData.get() + u, UPDATE_PKG_BUF_LEN, c);
        }
        g_uSink = c;
    });
    pucData.reset();
    printf("CRC over a 256 MiB buffer (MiB/s)\n");
    printf("  byte-at-a-time table   %9.0f\n", dByte);
    printf("  slicing-by-8           %9.0f   %.1fx the byte table\n", dSlice, dSlice / dByte);
    printf("  folding (%s)  %9.0f   %.1fx the byte table\n", UPDATE_Crc32FoldAvailable() ? "pclmul   " : "fallback ",
           dFold, dFold / dByte);
    printf("  UPDATE_CalcCrc32 in 256 KiB steps %6.0f\n", dChunked);

    // ---- streamed package CRC against the plain read of a page-cached file ----
    char szDir[] = "/tmp/nvrbench.XXXXXX";
    if (mkdtemp(szDir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string strDir = szDir;
    std::string strBig = strDir + "/big.bin";
    uint64_t ullSize = (ullFileMiB << 20) + UPDATE_PKG_DATA_OFFSET;
    if (!MakeFile(strBig, ullSize, false)) {
        fprintf(stderr, "crc_bench: cannot write %s\n", strBig.c_str());
        return 1;
    }
    std::unique_ptr<uint8_t[]> pucRead(new uint8_t[UPDATE_PKG_BUF_LEN]);
    size_t uData = ReadAll(strBig.c_str(), pucRead.get()); // warm the page cache
    double dRead = BestRate(uData, 5, [&] { ReadAll(strBig.c_str(), pucRead.get()); });
    double dStream = BestRate(uData, 5, [&] { g_uSink = StreamCrc(strBig.c_str()); });
    double dModel = 1.0 / (1.0 / dRead + 1.0 / dChunked);
    double dTool = 1e30;
    for (int i = 0; i < 5; i++) {
        double d = RunChild({strFwpkg, "crc", strBig}, nullptr);
        dTool = d < dTool ? d : dTool;
    }
    double dToolRate = static_cast<double>(uData) / (1024.0 * 1024.0) / dTool;
    printf("Page-cached file of %llu MiB, 256 KiB buffer (MiB/s)\n", static_cast<unsigned long long>(ullFileMiB));
    printf("  plain read()           %9.0f\n", dRead);
    printf("  streamed package CRC   %9.0f   %.2f of the plain read\n", dStream, dStream / dRead);
    printf("  serial model           %9.0f   streamed CRC is %.2f of the model\n", dModel, dStream / dModel);
    printf("  fwpkg crc (process)    %9.0f   %.2f of the plain read\n", dToolRate, dToolRate / dRead);
    unlink(strBig.c_str());

    // ---- peak memory: the streaming buffers do not grow with the package ----
    long lSmall = 0;
    long lLarge = 0;
    std::string strSmall = strDir + "/small.bin";
    std::string strLarge = strDir + "/large.bin";
    if (MakeFile(strSmall, 10ull << 20, true) && MakeFile(strLarge, 2ull << 30, true)) {
        RunChild({strFwpkg, "verify", strSmall}, &lSmall);
        RunChild({strFwpkg, "verify", strLarge}, &lLarge);
        printf("Peak resident memory of fwpkg verify (sparse packages)\n");
        printf("  10 MiB package         %6ld KiB\n  2 GiB package          %6ld KiB\n", lSmall, lLarge);
        long lUpdSmall = 0;
        long lUpdLarge = 0;
        RunChild({strSelf, "--count-crc", strSmall}, &lUpdSmall);
        RunChild({strSelf, "--count-crc", strLarge}, &lUpdLarge);
        printf("Peak resident memory of UPDATE_CheckPkgCrc\n  10 MiB package         %6ld KiB\n  2 GiB package          %6ld KiB\n", lUpdSmall, lUpdLarge);
    }
    unlink(strSmall.c_str());
    unlink(strLarge.c_str());
    rmdir(strDir.c_str());
    return 0;
}

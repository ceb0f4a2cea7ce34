// The flashcp applet on an emulated NAND partition against cp of the same
// bytes into the page cache, three times (the applet makes three passes:
// erase, write, read back), side by side in alternating rounds.
//
//   flashcp_bench [--mib N] [--rounds R]      (48 and 5 by default)
//
// The machine may be shared: pin it (taskset -c N) and read the median.
#include "bench/bench_util.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

int main(int argc, char *argv[])
{
    if (!bench::StartSpawner()) {
        perror("flashcp_bench: spawner");
        return 1;
    }
    size_t uMiB = 48;
    int iRounds = 5;
    bench::ParseSizeAndRounds(argc, argv, "--mib", uMiB, iRounds);
    char szSelf[4096];
    ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (n <= 0) {
        return 1;
    }
    szSelf[n] = '\0';
    const std::string strBin = std::string(szSelf).substr(0, std::string(szSelf).rfind('/') + 1);
    char szRoot[] = "/tmp/nvr.XXXXXX";
    char szWork[] = "/tmp/nvrb.XXXXXX";
    if (mkdtemp(szRoot) == nullptr || mkdtemp(szWork) == nullptr) {
        return 1;
    }
    const std::string strRoot = szRoot;
    const std::string strFile = std::string(szWork) + "/image";
    {
        std::vector<uint32_t> v(uMiB << 18);
        std::mt19937 rng(7);
        for (uint32_t &u : v) {
            u = rng();
        }
        FILE *pf = fopen(strFile.c_str(), "wb");
        if (pf == nullptr || fwrite(v.data(), 4, v.size(), pf) != v.size() || fclose(pf) != 0) {
            fprintf(stderr, "flashcp_bench: cannot write %s\n", strFile.c_str());
            return 1;
        }
    }
    if (bench::Run({"/bin/rmdir", strRoot}).iStatus != 0 ||
        bench::Run({strBin + "nvrupd-emu", "create", strRoot}).iStatus != 0) {
        fprintf(stderr, "flashcp_bench: nvrupd-emu create failed\n");
        return 1;
    }
    // The program partition of profile 0: NAND, 2 KiB pages, 128 KiB blocks.
    const std::string strDev = strRoot + "/dev/mtd5";
    const std::vector<std::string> vEnv = {"NVRUPD_ROOT=" + strRoot};
    const std::string strCopy = std::string(szWork) + "/copy";

    std::vector<double> vRatio, vFlash, vCp;
    int iFailed = 0;
    for (int iRound = 0; iRound < iRounds; iRound++) {
        auto [stFlash, dCp] = bench::Alternate(
            iRound, [&] { return bench::Run({strBin + "update", "flashcp", strFile, strDev}, vEnv); },
            [&] {
                double d = 0;
                for (int iPass = 0; iPass < 3; iPass++) {
                    bench::RUN_S st = bench::Run({"/bin/cp", strFile, strCopy});
                    iFailed |= st.iStatus;
                    d += st.dSeconds;
                }
                return d;
            });
        iFailed |= stFlash.iStatus;
        vFlash.push_back(stFlash.dSeconds);
        vCp.push_back(dCp);
        vRatio.push_back(stFlash.dSeconds / dCp);
    }
    bench::Run({"/bin/rm", "-rf", strRoot, szWork});

    printf("image                                    %zu MiB onto emulated NAND (%s)\n", uMiB, "mtd5");
    bench::PrintSpread("update flashcp", vFlash, " s");
    bench::PrintSpread("cp x3 (one per pass of the applet)", vCp, " s");
    bench::PrintSpread("ratio flashcp / cp x3, per round", vRatio);
    std::vector<double> vOne;
    for (double d : vRatio) {
        vOne.push_back(3 * d);
    }
    bench::PrintSpread("ratio flashcp / one cp, per round", vOne);
    printf("goal: ratio <= 3%s\n", iFailed != 0 ? "; A RUN FAILED" : "");
    return iFailed != 0 ? 1 : 0;
}

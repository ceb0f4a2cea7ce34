// The whole two-stage update of a 64 MiB package on an emulated recorder
// (profile 0, NAND), against the passes it cannot avoid, side by side in one
// run: the TFTP fetch by the device's tftp, the package checks of the two
// stages (one CRC pass each), and the three flash writes by the same
// flash_eraseall and nandwrite commands, in alternating order, the ratio taken
// per round. Also the peak memory of the update: every process is started by a
// small process forked before the packages are made, so wait4 reports the
// update's own figure, checked against /usr/bin/time's for the same update.
//
//   install_bench [--mib N] [--rounds R]   (64 and 5 by default; needs root and in.tftpd)
#include "bench/bench_util.h"
#include "package/package.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char **environ;

namespace {

using bench::Clock;
using bench::RUN_S;
using bench::Run;
using bench::Seconds;

std::string g_strBin;

bool Port69Free(const std::string &strAddr)
{
    int iFd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in st = {};
    st.sin_family = AF_INET;
    inet_pton(AF_INET, strAddr.c_str(), &st.sin_addr);
    st.sin_port = htons(69);
    bool bFree = bind(iFd, reinterpret_cast<sockaddr *>(&st), sizeof(st)) == 0;
    close(iFd);
    return bFree;
}

std::string Random(size_t uLen, unsigned uSeed)
{
    std::string s(uLen, '\0');
    std::mt19937 rng(uSeed);
    for (size_t i = 0; i < uLen; i += 4) {
        uint32_t u = rng();
        memcpy(&s[i], &u, std::min<size_t>(4, uLen - i));
    }
    return s;
}

bool Write(const std::string &strPath, const std::string &strData)
{
    std::ofstream out(strPath, std::ios::binary);
    out.write(strData.data(), static_cast<std::streamsize>(strData.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char *argv[])
{
    if (!bench::StartSpawner()) {
        perror("install_bench: spawner");
        return 1;
    }
    size_t uMiB = 64;
    int iRounds = 5;
    bench::ParseSizeAndRounds(argc, argv, "--mib", uMiB, iRounds);
    if (geteuid() != 0 || access("/usr/sbin/in.tftpd", X_OK) != 0) {
        fprintf(stderr, "install_bench: needs root and in.tftpd (tftpd-hpa)\n");
        return 1;
    }
    char szSelf[4096];
    ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (n <= 0) {
        return 1;
    }
    szSelf[n] = '\0';
    g_strBin = std::string(szSelf).substr(0, std::string(szSelf).rfind('/') + 1);

    char szWork[] = "/tmp/nvrb.XXXXXX";
    char szRoot[] = "/tmp/nvr.XXXXXX";
    if (mkdtemp(szWork) == nullptr || mkdtemp(szRoot) == nullptr) {
        return 1;
    }
    const std::string strWork = szWork;
    const std::string strRoot = szRoot;
    const std::string strSrv = strWork + "/srv";
    mkdir(strSrv.c_str(), 0755);

    // 64 MiB of images in the three partitions of a full update.
    const size_t uTotal = uMiB << 20;
    const size_t uKernel = std::min<size_t>(6u << 20, uTotal / 8);
    const size_t uWeb = std::min<size_t>(4u << 20, uTotal / 16);
    const size_t uProgram = uTotal - uKernel - uWeb;
    Write(strWork + "/k", Random(uKernel, 1));
    Write(strWork + "/p", Random(uProgram, 2));
    Write(strWork + "/w", Random(uWeb, 3));
    const std::string strPkg = strSrv + "/Program.bin";
    if (Run({g_strBin + "fwpkg", "create", "-o", strPkg, "--inner", "KRDXV300R003B09", "--pub", "B3216P09",
             "--compat", "NVR-GA08", "--kernel", strWork + "/k", "--program", strWork + "/p", "--activex",
             strWork + "/w", "--update-tool", g_strBin + "update"})
            .iStatus != 0) {
        fprintf(stderr, "install_bench: fwpkg create failed\n");
        return 1;
    }
    struct stat stPkg;
    stat(strPkg.c_str(), &stPkg);

    std::string strAddr;
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    for (int i = 0; i < 50 && strAddr.empty(); i++) {
        std::string s = "127.0.0." + std::to_string(10 + rng() % 240);
        if (Port69Free(s)) {
            strAddr = s;
        }
    }
    const struct passwd *pstPw = getpwuid(geteuid());
    std::vector<std::string> vTftpd = {"/usr/sbin/in.tftpd", "--foreground", "--listen", "--ipv4", "--address",
                                       strAddr + ":69", "--secure", "--user", pstPw ? pstPw->pw_name : "root",
                                       strSrv};
    std::vector<char *> v;
    for (auto &s : vTftpd) {
        v.push_back(s.data());
    }
    v.push_back(nullptr);
    pid_t pidTftpd = -1;
    if (strAddr.empty() || posix_spawn(&pidTftpd, v[0], nullptr, nullptr, v.data(), environ) != 0) {
        fprintf(stderr, "install_bench: no TFTP server\n");
        return 1;
    }
    for (int i = 0; i < 2000 && Port69Free(strAddr); i++) {
        usleep(1000);
    }

    const std::vector<std::string> vEnv = {"NVRUPD_ROOT=" + strRoot, "NVRUPD_TIMESCALE=0.01"};
    auto NewDevice = [&]() {
        Run({"/bin/rm", "-rf", strRoot});
        return Run({g_strBin + "nvrupd-emu", "create", strRoot}).iStatus == 0;
    };

    // Each round the whole update and the passes on fresh devices, in
    // alternating order; the ratio is taken per round (the machine may be busy).
    const std::string strLocal = strRoot + "/tmp/Program.bin";
    RUN_S stWhole;
    RUN_S stSecond;
    std::vector<double> vWhole, vFetch, vCrc, vFlash, vRatio;
    int iCrc = 0;
    int iFailed = 0;
    auto fnWhole = [&]() {
        if (!NewDevice()) {
            return RUN_S{};
        }
        return Run({g_strBin + "update", "-tftp", strAddr, "all", "-wait"}, vEnv);
    };
    auto fnPasses = [&]() {
        NewDevice();
        RUN_S stFetch =
            Run({strRoot + "/bin/tftp", "-g", "-r", "Program.bin", "-l", strLocal, "-b", "8192", strAddr}, vEnv);
        std::unique_ptr<UPDATE_PKG_TABLE_S> pstTable = UPDATE_GetPkgFileTable(strLocal.c_str());
        if (!pstTable) {
            iFailed = 1;
            return 0.0;
        }
        int iFd = open(strLocal.c_str(), O_RDONLY);
        uint32_t uCrc = 0;
        (void)UPDATE_CountPkgCrc(iFd, &uCrc);
        close(iFd);
        auto t0 = Clock::now();
        iCrc |= UPDATE_CheckPkgCrc(uCrc, strLocal.c_str());
        const double dCrc = Seconds(t0);
        Run({"/bin/cp", g_strBin + "update", strRoot + "/tmp/busybox"});
        double dRoundFlash = 0;
        struct {
            int iIndex;
            const char *pszDev;
            const char *pszMode;
        } astImages[] = {{3, "/dev/mtd4", "-p"}, {4, "/dev/mtd5", "-o"}, {5, "/dev/mtd6", "-o"}};
        for (const auto &img : astImages) {
            const UPDATE_PKG_FILE_S &f = UPDATE_GetPkgFile(pstTable.get(), img.iIndex);
            RUN_S e = Run({strRoot + "/tmp/busybox", "flash_eraseall", strRoot + img.pszDev}, vEnv);
            RUN_S w = Run({strRoot + "/usr/sbin/nandwrite", img.pszMode, strRoot + img.pszDev, "-g",
                           std::to_string(f.FileOffset), "-l", std::to_string(f.FileLength), "-m", strLocal},
                          vEnv);
            dRoundFlash += e.dSeconds + w.dSeconds;
        }
        vFetch.push_back(stFetch.dSeconds);
        vCrc.push_back(dCrc);
        vFlash.push_back(dRoundFlash);
        return stFetch.dSeconds + 2 * dCrc + dRoundFlash;
    };
    for (int iRound = 0; iRound < iRounds; iRound++) {
        auto [stRun, dPasses] = bench::Alternate(iRound, fnWhole, fnPasses);
        stWhole = stRun;
        iFailed |= stRun.iStatus;
        vWhole.push_back(stRun.dSeconds);
        vRatio.push_back(stRun.dSeconds / dPasses);
    }

    // The second stage alone, on the package as the first stage leaves it.
    NewDevice();
    Run({strRoot + "/bin/tftp", "-g", "-r", "Program.bin", "-l", strLocal, "-b", "8192", strAddr}, vEnv);
    Run({"/bin/cp", g_strBin + "update", strRoot + "/tmp/busybox"});
    stSecond = Run({strRoot + "/tmp/busybox", "update", "-local", strRoot + "/tmp/", "all", "-w", "-loop"}, vEnv);

    // The same whole update under /usr/bin/time, for its own peak figure.
    long lTimeKiB = -1;
    if (access("/usr/bin/time", X_OK) == 0 && NewDevice()) {
        const std::string strOut = strWork + "/time.out";
        Run({"/usr/bin/time", "-f", "%M", "-o", strOut, g_strBin + "update", "-tftp", strAddr, "all", "-wait"},
            vEnv);
        std::ifstream in(strOut);
        in >> lTimeKiB;
    }

    kill(pidTftpd, SIGTERM);
    waitpid(pidTftpd, nullptr, 0);
    Run({"/bin/rm", "-rf", strRoot, strWork});

    printf("package                  %.1f MiB (%zu MiB of images and the update tool)\n",
           static_cast<double>(stPkg.st_size) / 1048576.0, uMiB);
    bench::PrintSpread("whole two-stage update", vWhole, " s");
    bench::PrintSpread("  fetch (tftp)", vFetch, " s");
    bench::PrintSpread(iCrc == 0 ? "  CRC pass (x2)" : "  CRC pass (x2) MISMATCH", vCrc, " s");
    bench::PrintSpread("  flash writes (erase + nandwrite, 3)", vFlash, " s");
    bench::PrintSpread("ratio whole / passes, per round", vRatio);
    printf("goal: ratio <= 1.3\n");
    printf("peak memory, the update (largest process it waited for) %ld KiB; /usr/bin/time: %ld KiB (ratio %.3f)\n",
           stWhole.lMaxRssKiB, lTimeKiB,
           lTimeKiB > 0 ? static_cast<double>(stWhole.lMaxRssKiB) / static_cast<double>(lTimeKiB) : 0.0);
    printf("peak memory, second stage alone                         %ld KiB\n", stSecond.lMaxRssKiB);
    return (iFailed == 0 && stSecond.iStatus == 0 && iCrc == 0) ? 0 : 1;
}

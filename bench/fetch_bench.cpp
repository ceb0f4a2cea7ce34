// Cloud download figures in one run, against nginx on loopback:
//   - a 64 MiB package through the product's download: its throughput, and the
//     ratio of the pauses alone (1 ms per block, blocks counted in a second,
//     recorded run) to the time it took: 1.0 means the pause is the only cost;
//   - the same file through a bare libcurl transfer with no pause, for scale;
//   - peak memory (max RSS of a process that does only the download) for a
//     16 MiB and a 512 MiB package: flat means nothing is held in memory.
//
//   fetch_bench [--big-mib N] [--rounds R]   (512 and 3 by default)
//
// Each download runs in a child of a small process forked at the start (so its
// peak memory is its own) under an emulated root of its own with
// NVRUPD_TIMESCALE=1, so the pauses are real. Side by side figures are ratios
// per round, in alternating order, as median and range.
#include "bench/bench_util.h"
#include "fetch/http.h"
#include "fetch/status.h"
#include "platform/platform.h"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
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
#include <string>
#include <vector>

extern char **environ;

namespace {


std::string g_strWork;

bool WritePattern(const std::string &strPath, size_t uMiB)
{
    FILE *pf = fopen(strPath.c_str(), "wb");
    if (pf == nullptr) {
        return false;
    }
    std::vector<uint32_t> v(262144);
    uint32_t x = 12345;
    for (size_t i = 0; i < uMiB; i++) {
        for (uint32_t &u : v) {
            x = x * 1664525u + 1013904223u;
            u = x;
        }
        if (fwrite(v.data(), 4, v.size(), pf) != v.size()) {
            fclose(pf);
            return false;
        }
    }
    return fclose(pf) == 0;
}

int FreePort()
{
    int iFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in st = {};
    st.sin_family = AF_INET;
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(iFd, reinterpret_cast<sockaddr *>(&st), sizeof(st)) != 0) {
        close(iFd);
        return -1;
    }
    socklen_t uLen = sizeof(st);
    getsockname(iFd, reinterpret_cast<sockaddr *>(&st), &uLen);
    close(iFd);
    return ntohs(st.sin_port);
}

bool WaitListening(int iPort)
{
    for (int i = 0; i < 1500; i++) {
        int iFd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in st = {};
        st.sin_family = AF_INET;
        st.sin_port = htons(static_cast<uint16_t>(iPort));
        st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool bOk = connect(iFd, reinterpret_cast<sockaddr *>(&st), sizeof(st)) == 0;
        close(iFd);
        if (bOk) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

pid_t StartNginx(const std::string &strDir, int iPort)
{
    std::ofstream(strDir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << strDir << "/nginx.pid;\n"
        << "error_log " << strDir << "/error.log;\nevents { worker_connections 16; }\nhttp {\n"
        << "  access_log off;\n  client_body_temp_path " << strDir << "/body;\n  proxy_temp_path " << strDir
        << "/proxy;\n  fastcgi_temp_path " << strDir << "/fastcgi;\n  uwsgi_temp_path " << strDir
        << "/uwsgi;\n  scgi_temp_path " << strDir << "/scgi;\n"
        << "  server { listen 127.0.0.1:" << iPort << "; root " << strDir << "/www; }\n}\n";
    std::vector<std::string> v = {"/usr/sbin/nginx", "-p", strDir, "-e", strDir + "/error.log", "-c",
                                  strDir + "/nginx.conf"};
    std::vector<char *> argv;
    for (auto &s : v) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    pid_t iPid = -1;
    if (posix_spawn(&iPid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return iPid;
}

struct Result {
    bool bOk = false;
    double dSeconds = 0;
    long lMaxRssKiB = 0;
};

// Runs a download of the spawner's (Download below) in a child with its own
// root and real pauses; its time and peak memory.
Result InChild(const std::string &strRoot, const std::vector<std::string> &vWords)
{
    std::vector<std::string> v = {"@"};
    v.insert(v.end(), vWords.begin(), vWords.end());
    bench::RUN_S st = bench::Run(v, {"NVRUPD_ROOT=" + strRoot, "NVRUPD_TIMESCALE=1"});
    return {st.iStatus == 0, st.dSeconds, st.lMaxRssKiB};
}

std::string FreshRoot(const std::string &strName)
{
    std::string strRoot = g_strWork + "/" + strName;
    std::string strCmd = "rm -rf " + strRoot + " && mkdir -p " + strRoot + "/tmp " + strRoot + "/var/log";
    return system(strCmd.c_str()) == 0 ? strRoot : "";
}

Result ProductDownload(const std::string &strUrl, const std::string &strRoot)
{
    return InChild(strRoot, {"product", strUrl});
}

size_t BareWrite(void *p, size_t uSize, size_t uCount, void *pFile)
{
    return fwrite(p, uSize, uCount, static_cast<FILE *>(pFile));
}

// The same block size and the same 1 ms pause per block as the product, and
// nothing else: what the throttle allows on this machine.
size_t PausedWrite(void *p, size_t uSize, size_t uCount, void *pFile)
{
    size_t u = fwrite(p, uSize, uCount, static_cast<FILE *>(pFile));
    PLAT_USleep(1000);
    return u;
}

Result BareDownload(const std::string &strUrl, const std::string &strRoot, bool bPause)
{
    return InChild(strRoot, {bPause ? "paused" : "bare", strUrl, strRoot});
}

// In the spawner's child: "product URL", or "bare|paused URL ROOT".
int Download(const std::vector<std::string> &v)
{
    if (v.size() == 2 && v[0] == "product") {
        return UPDATE_CloudDownload(v[1].c_str()) == 0 ? 0 : 1;
    }
    if (v.size() != 3) {
        return 2;
    }
    FILE *pf = fopen((v[2] + "/tmp/bare.bin").c_str(), "wb");
    CURL *p = curl_easy_init();
    if (pf == nullptr || p == nullptr) {
        return 1;
    }
    curl_easy_setopt(p, CURLOPT_URL, v[1].c_str());
    curl_easy_setopt(p, CURLOPT_WRITEFUNCTION, v[0] == "paused" ? PausedWrite : BareWrite);
    curl_easy_setopt(p, CURLOPT_WRITEDATA, pf);
    bool bOk = curl_easy_perform(p) == CURLE_OK;
    curl_easy_cleanup(p);
    return (fclose(pf) == 0 && bOk) ? 0 : 1;
}

size_t CountLines(const std::string &strPath, const char *pszPrefix)
{
    std::ifstream in(strPath);
    std::string str;
    size_t n = 0;
    while (std::getline(in, str)) {
        n += str.rfind(pszPrefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

} // namespace

int main(int argc, char *argv[])
{
    if (!bench::StartSpawner(Download)) {
        perror("fetch_bench: spawner");
        return 1;
    }
    size_t uBigMiB = 512;
    int iRounds = 3;
    bench::ParseSizeAndRounds(argc, argv, "--big-mib", uBigMiB, iRounds);
    if (access("/usr/sbin/nginx", X_OK) != 0) {
        fprintf(stderr, "fetch_bench: needs /usr/sbin/nginx\n");
        return 1;
    }
    // The device keeps /tmp in RAM: so does the emulated root here.
    char szTemplate[] = "/dev/shm/fbench.XXXXXX";
    if (mkdtemp(szTemplate) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    g_strWork = szTemplate;
    mkdir((g_strWork + "/www").c_str(), 0755);
    if (!WritePattern(g_strWork + "/www/p64.bin", 64) || !WritePattern(g_strWork + "/www/p16.bin", 16) ||
        !WritePattern(g_strWork + "/www/pbig.bin", uBigMiB)) {
        fprintf(stderr, "fetch_bench: cannot write the packages\n");
        return 1;
    }
    int iPort = FreePort();
    pid_t iNginx = StartNginx(g_strWork, iPort);
    if (iNginx < 0 || !WaitListening(iPort)) {
        fprintf(stderr, "fetch_bench: nginx did not start\n");
        return 1;
    }
    const std::string strBase = "http://127.0.0.1:" + std::to_string(iPort) + "/";
    int iRet = 0;

    // Throughput of 64 MiB: the product's download against a bare transfer with
    // the same pause per block, in alternating order, the ratio per round; the
    // product again with its pauses recorded to count the blocks, and a bare
    // transfer without pauses for scale.
    std::vector<double> vRun, vPaused, vRatio;
    bool bOk = true;
    for (int iRound = 0; iRound < iRounds; iRound++) {
        auto [stRun, stPaused] = bench::Alternate(
            iRound, [&] { return ProductDownload(strBase + "p64.bin", FreshRoot("r1")); },
            [&] { return BareDownload(strBase + "p64.bin", FreshRoot("r3"), true); });
        bOk = bOk && stRun.bOk && stPaused.bOk;
        vRun.push_back(stRun.dSeconds);
        vPaused.push_back(stPaused.dSeconds);
        vRatio.push_back(stPaused.dSeconds / stRun.dSeconds);
    }
    std::string strRec = FreshRoot("r2");
    mkdir((strRec + "/.emu").c_str(), 0755);
    std::ofstream(strRec + "/.emu/sleeps").close();
    Result stRec = ProductDownload(strBase + "p64.bin", strRec);
    size_t uBlocks = CountLines(strRec + "/.emu/sleeps", "usleep 1000");
    Result stBare = BareDownload(strBase + "p64.bin", FreshRoot("r3"), false);
    if (!bOk || !stRec.bOk || !stBare.bOk || uBlocks == 0) {
        fprintf(stderr, "fetch_bench: a 64 MiB download failed\n");
        iRet = 1;
    } else {
        const double dMiB = 64.0;
        const double dPause = static_cast<double>(uBlocks) * 0.001;
        const double dRun = bench::Spread(vRun).dMedian;
        bench::PrintSpread("64 MiB download, the product", vRun, " s");
        bench::PrintSpread("bare libcurl, same 1 ms pause per block", vPaused, " s");
        bench::PrintSpread("ratio paused bare / product, per round", vRatio);
        printf("goal: ratio >= 0.9; product %.2f MiB/s; bare without pauses %.2f s, %.1f MiB/s\n", dMiB / dRun,
               stBare.dSeconds, dMiB / stBare.dSeconds);
        printf("blocks: %zu (%.1f KiB each); at exactly 1 ms per block the pause allows %.2f MiB/s; to the nominal "
               "1 ms: %.3f; recorded run %.2f s\n",
               uBlocks, dMiB * 1024.0 / static_cast<double>(uBlocks), dMiB / dPause, dPause / dRun,
               stRec.dSeconds);
    }

    // Peak memory: small against large.
    Result stSmall = ProductDownload(strBase + "p16.bin", FreshRoot("r4"));
    Result stBig = ProductDownload(strBase + "pbig.bin", FreshRoot("r5"));
    if (!stSmall.bOk || !stBig.bOk) {
        fprintf(stderr, "fetch_bench: a memory run failed\n");
        iRet = 1;
    } else {
        printf("peak memory: 16 MiB download %ld KiB, %zu MiB download %ld KiB (ratio %.3f); %.1f MiB/s for the "
               "large one\n",
               stSmall.lMaxRssKiB, uBigMiB, stBig.lMaxRssKiB,
               static_cast<double>(stBig.lMaxRssKiB) / static_cast<double>(stSmall.lMaxRssKiB),
               static_cast<double>(uBigMiB) / stBig.dSeconds);
    }

    kill(iNginx, SIGTERM);
    waitpid(iNginx, nullptr, 0);
    std::string strCmd = "rm -rf " + g_strWork;
    (void)system(strCmd.c_str());
    return iRet;
}

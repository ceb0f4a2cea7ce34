// What the signature check costs against the CRC pass it stands beside, on one
// page-cached package (64 MiB by default): each round times the device's CRC
// check and its signature check (SHA-256 of the signed bytes and the CRC, one
// pass), the first of the two alternating, so that load from elsewhere falls on
// both; the figures are the medians of the rounds with their lowest and
// highest value.
//
//   sig_bench [--file-mib N] [--rounds N]     (64 MiB and 7 rounds by default)
#include "bench/bench_util.h"
#include "package/crc32.h"
#include "package/pkg_sig.h"

#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <typename F> double Time(F fn)
{
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A package of one image of ullMiB MiB, signed with a fixed test key.
std::string MakeSigned(const std::string &strPath, uint64_t ullMiB, uint8_t aucPk[UPDATE_SIG_KEY_LEN])
{
    std::string s(UPDATE_PKG_DATA_OFFSET + (ullMiB << 20), '\0');
    for (size_t i = UPDATE_PKG_DATA_OFFSET; i < s.size(); i++) {
        s[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    s[2048] = 1;
    const uint32_t ulLen = static_cast<uint32_t>(ullMiB << 20);
    for (int i = 0; i < 4; i++) {
        s[2052 + 128 + i] = static_cast<char>(ulLen >> (8 * i));
        s[2052 + 132 + i] = static_cast<char>(UPDATE_PKG_DATA_OFFSET >> (8 * i));
    }
    uint8_t aucSk[crypto_sign_SECRETKEYBYTES];
    uint8_t aucSeed[crypto_sign_SEEDBYTES] = {7};
    (void)crypto_sign_seed_keypair(aucPk, aucSk, aucSeed);
    uint8_t aucDigest[UPDATE_SIG_DIGEST_LEN];
    (void)crypto_hash_sha256(aucDigest, reinterpret_cast<const uint8_t *>(s.data()), s.size());
    uint8_t aucMsg[UPDATE_SIG_MSG_LEN];
    UPDATE_SigMessage(s.size(), aucDigest, aucMsg);
    UPDATE_PKG_SIG_S st{};
    st.ullCovered = s.size();
    memcpy(st.aucKey, aucPk, UPDATE_SIG_KEY_LEN);
    (void)crypto_sign_detached(st.aucSig, nullptr, aucMsg, sizeof(aucMsg), aucSk);
    uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN];
    const uint32_t uCrc = UPDATE_CalcCrc32(s.data() + UPDATE_PKG_DATA_OFFSET, s.size() - UPDATE_PKG_DATA_OFFSET,
                                           UPDATE_CRC32_INIT);
    UPDATE_BuildSigBlock(st, uCrc, aucBlock);
    s.append(reinterpret_cast<const char *>(aucBlock), sizeof(aucBlock));
    FILE *pf = fopen(strPath.c_str(), "wb");
    if (pf == nullptr || fwrite(s.data(), 1, s.size(), pf) != s.size() || fclose(pf) != 0) {
        perror(strPath.c_str());
        exit(1);
    }
    return std::to_string(uCrc);
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t ullMiB = 64;
    int iRounds = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--file-mib") == 0) {
            ullMiB = strtoull(argv[i + 1], nullptr, 10);
        } else if (strcmp(argv[i], "--rounds") == 0) {
            iRounds = std::max(1, atoi(argv[i + 1]));
        }
    }
    if (sodium_init() < 0 || ullMiB == 0 || ullMiB > 1024) {
        fprintf(stderr, "sig_bench: --file-mib wants 1 to 1024\n");
        return 1;
    }
    char szDir[] = "/tmp/nvrsigbench.XXXXXX";
    if (mkdtemp(szDir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string strPkg = std::string(szDir) + "/Program.bin";
    uint8_t aucPk[UPDATE_SIG_KEY_LEN];
    const uint32_t uCrc = static_cast<uint32_t>(std::stoul(MakeSigned(strPkg, ullMiB, aucPk)));
    // The log lines of the CRC check go to the update log, which a bench has not opened.
    std::vector<double> vCrc, vSig, vRatio;
    for (int i = 0; i < iRounds; i++) {
        int iBad = 0;
        uint32_t uSeen = 0;
        // Alternating which side goes first, so neither always finds the other's cache state.
        auto [dCrc, dSig] = bench::Alternate(
            i, [&] { return Time([&] { iBad |= UPDATE_CheckPkgCrc(uCrc, strPkg.c_str()); }); },
            [&] { return Time([&] { iBad |= UPDATE_VerifyPkgSig(strPkg.c_str(), aucPk, {}, &uSeen); }); });
        if (iBad != 0 || uSeen != uCrc) {
            fprintf(stderr, "sig_bench: the package did not check\n");
            return 1;
        }
        const double dMiB = static_cast<double>(ullMiB);
        vCrc.push_back(dMiB / dCrc);
        vSig.push_back(dMiB / dSig);
        vRatio.push_back(dSig / dCrc);
    }
    unlink(strPkg.c_str());
    rmdir(szDir);
    const bench::SPREAD_S stCrc = bench::Spread(vCrc), stSig = bench::Spread(vSig), stRatio = bench::Spread(vRatio);
    printf("signature check against the CRC pass, %llu MiB package, page-cached, %d rounds\n",
           static_cast<unsigned long long>(ullMiB), iRounds);
    printf("    %-36s %8.0f MiB/s  [%6.0f .. %6.0f]\n", "UPDATE_CheckPkgCrc (CRC)", stCrc.dMedian, stCrc.dLow, stCrc.dHigh);
    printf("    %-36s %8.0f MiB/s  [%6.0f .. %6.0f]\n", "UPDATE_VerifyPkgSig (SHA-256 + CRC)", stSig.dMedian, stSig.dLow,
           stSig.dHigh);
    printf("    time ratio signature / CRC           %8.2f        [%6.2f .. %6.2f]\n", stRatio.dMedian, stRatio.dLow,
           stRatio.dHigh);
    return 0;
}

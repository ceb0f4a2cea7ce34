// The signature block reader and the device's signature check on arbitrary
// files: the reader never looks outside the tail it is given, a block it takes
// always lies after the header region and ends the file, and the one-pass check
// yields the same CRC as a plain computation whenever it gets that far.
#include "package/crc32.h"
#include "package/pkg_sig.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int g_iPkgFd = -1;
std::string g_strPkg;

// The key the seeds are signed with: its block names it, so the whole check runs.
uint8_t g_aucKey[UPDATE_SIG_KEY_LEN];

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
    g_iPkgFd = memfd_create("pkg", 0);
    if (g_iPkgFd < 0) {
        abort();
    }
    g_strPkg = "/proc/self/fd/" + std::to_string(g_iPkgFd);
    const char *pszPem = "-----BEGIN PUBLIC KEY-----\n"
                         "MCowBQYDK2VwAyEA7veNvr0YUqe9YWWdJR4fc1KMH5H1gsEtDy51F3A+izg=\n"
                         "-----END PUBLIC KEY-----\n";
    if (UPDATE_ParseSigKeyPem(pszPem, strlen(pszPem), g_aucKey) != 0) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uSize)
{
    // The reader alone, on the tail of the input as the end of files of several
    // sizes (the tail copied to its own buffer, so that a read past it is seen).
    const size_t uTail = uSize < UPDATE_SIG_TAIL_LEN ? uSize : UPDATE_SIG_TAIL_LEN;
    std::vector<uint8_t> vecTail(pucData + uSize - uTail, pucData + uSize);
    for (uint64_t ullFile : {static_cast<uint64_t>(uSize), static_cast<uint64_t>(uTail), uint64_t{1} << 32}) {
        UPDATE_PKG_SIG_S st{};
        if (UPDATE_ParseSigBlock(vecTail.data(), vecTail.size(), ullFile, &st) == UPDATE_SIG_OK &&
            (st.ullCovered + UPDATE_SIG_BLOCK_LEN != ullFile || st.ullCovered < UPDATE_PKG_DATA_OFFSET)) {
            abort();
        }
    }

    // The whole check on the input as a package file.
    if (ftruncate(g_iPkgFd, 0) != 0 || pwrite(g_iPkgFd, pucData, uSize, 0) != static_cast<ssize_t>(uSize)) {
        abort();
    }
    uint32_t uCrc = 0;
    if (UPDATE_VerifyPkgSig(g_strPkg.c_str(), g_aucKey, {}, &uCrc) == UPDATE_SIG_OK) {
        const uint32_t uPlain = uSize > UPDATE_PKG_DATA_OFFSET
                                    ? UPDATE_CalcCrc32(pucData + UPDATE_PKG_DATA_OFFSET, uSize - UPDATE_PKG_DATA_OFFSET,
                                                       UPDATE_CRC32_INIT)
                                    : UPDATE_CRC32_INIT;
        if (uCrc != uPlain) {
            abort();
        }
    }
    return 0;
}

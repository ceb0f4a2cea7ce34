// fwpkg: the workstation tool for upgrade packages. Exit status 0 success,
// 1 failure, 2 usage error.
#pragma once

#include "flash/layout.h"
#include "package/package.h"
#include "package/pkg_sig.h"
#include "platform/io.h"

#include <openssl/types.h>

#include <atomic>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#define FWPKG_EXIT_OK 0
#define FWPKG_EXIT_FAIL 1
#define FWPKG_EXIT_USAGE 2

int FWPKG_Create(int argc, char **argv);
int FWPKG_Info(int argc, char **argv);
int FWPKG_Verify(int argc, char **argv);
int FWPKG_Extract(int argc, char **argv);
int FWPKG_Crc(int argc, char **argv);
int FWPKG_Vercmp(int argc, char **argv);
int FWPKG_Sign(int argc, char **argv);

// Error line on stderr ("fwpkg: ..."); returns FWPKG_EXIT_FAIL.
int FWPKG_Fail(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
// Usage error: the message and a hint; returns FWPKG_EXIT_USAGE.
int FWPKG_UsageError(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

// Strict decimal or 0x-hexadecimal parse of a whole word within [0, ulMax].
[[nodiscard]] bool FWPKG_ParseU64(const char *psz, uint64_t ulMax, uint64_t *pulValue);

// A file being written beside its final name, removed unless m_strPath was
// cleared once it is renamed into place.
class TempOut {
public:
    TempOut() = default;
    ~TempOut();
    TempOut(const TempOut &) = delete;
    TempOut &operator=(const TempOut &) = delete;
    std::string m_strPath;
};

// The mkstemp pattern of the file written beside strOut: strOut with a unique
// suffix, its last part cut where strOut itself is as long as a name or a path
// may be.
[[nodiscard]] std::string FWPKG_TempBeside(const std::string &strOut);

// An output that is about to be replaced whole: refused (status 1, with a
// message) when it is a directory or not a regular file (a device node, a FIFO;
// a link counts for what it names), or when it is one of vecInputs.
[[nodiscard]] int FWPKG_CheckOutput(const std::string &strOut, const std::vector<std::string> &vecInputs);

// CRC of the open file from its current position to the end, summed in place
// in parallel parts (constant memory). 0, or -1 with *piErrno set.
int FWPKG_StreamCrc(int iFd, uint32_t *puCrc, int *piErrno);
// CPUs this process may run on (its affinity mask), at least 1.
[[nodiscard]] unsigned FWPKG_AllowedCpus();
// Parts (threads) a CRC of ullBytes is cut into with uCpus allowed CPUs; 1 is
// the one-thread path.
[[nodiscard]] unsigned FWPKG_CrcParts(uint64_t ullBytes, unsigned uCpus);

// While alive, the console lines of the shared reader go to stderr, so that
// stdout carries only the tool's own output.
class FWPKG_ConsoleToStderr {
public:
    FWPKG_ConsoleToStderr();
    ~FWPKG_ConsoleToStderr();
    FWPKG_ConsoleToStderr(const FWPKG_ConsoleToStderr &) = delete;
    FWPKG_ConsoleToStderr &operator=(const FWPKG_ConsoleToStderr &) = delete;

private:
    PLAT_OsFd m_fdSaved; // the real stdout
};

// ---- progress on a terminal (fwpkg_progress.cpp) ---------------------------
// --quiet: no progress line whatever the output is.
extern bool g_bFwpkgQuiet;
// Smallest pass that gets a progress line.
#define FWPKG_METER_MIN (64ull << 20)

// While alive, a progress line on standard error for a pass over ullTotal
// bytes, when standard error is a terminal, the pass is at least
// FWPKG_METER_MIN and the tool is not quiet. FWPKG_Meter::Add counts bytes done
// from any thread into the live meter (none: nothing happens).
class FWPKG_Meter {
public:
    FWPKG_Meter(const char *pszWhat, uint64_t ullTotal);
    ~FWPKG_Meter();
    FWPKG_Meter(const FWPKG_Meter &) = delete;
    FWPKG_Meter &operator=(const FWPKG_Meter &) = delete;
    static void Add(uint64_t ullBytes);

private:
    void Show(uint64_t ullDone);
    [[nodiscard]] int Percent(uint64_t ullDone) const;
    const char *m_pszWhat;
    uint64_t m_ullTotal;
    bool m_bOn = false;
    std::atomic<uint64_t> m_ullDone{0};
    std::atomic<int> m_iShown{-1};
};

// ---- board profiles ---------------------------------------------------------
// One image kind a package can carry for a profile.
struct FWPKG_KIND_S {
    const char *pszOption; // "kernel", "update-tool", ...
    int iImagePos;         // image map position it hangs on
    int iIndexDelta;       // added to that position's index (update tool +3, customisation +5)
    int iPartRecord;       // partition giving the default flash offset, -1 none
};
extern const FWPKG_KIND_S g_astFwpkgKinds[];
extern const size_t g_uFwpkgKindCount;

// Binds profile iProfile with partition map iProfile; -1 binds the build's
// profile and map. Fills *piProfileId. nullptr for an unknown profile.
FLASH_LAYOUT_S *FWPKG_BindProfile(int iProfile, int *piProfileId);

// Descriptor index of a kind in the profile, or -1 when the profile has none.
int FWPKG_KindIndex(const FLASH_LAYOUT_S *pstLayout, const FWPKG_KIND_S &stKind);

// Names of the kinds that the profile gives descriptor iIndex ("" for none).
std::string FWPKG_KindsOfIndex(const FLASH_LAYOUT_S *pstLayout, int iIndex);

// Default flash offset of descriptor iIndex: the offset of the partition of the
// kind the profile gives it, else 0.
uint32_t FWPKG_DefaultFlashOffset(const FLASH_LAYOUT_S *pstLayout, int iIndex);

// ---- signatures (fwpkg_sign.cpp, on libcrypto) -------------------------------
struct FWPKG_PKEY_FREE_S {
    void operator()(EVP_PKEY *p) const;
};
using FWPKG_PKey = std::unique_ptr<EVP_PKEY, FWPKG_PKEY_FREE_S>;

// An Ed25519 private key in PEM (openssl genpkey -algorithm ed25519). Exit status.
[[nodiscard]] int FWPKG_LoadSignKey(const char *pszFile, FWPKG_PKey *ppKey);
// An Ed25519 public key in PEM, as its 32 raw bytes. Exit status.
[[nodiscard]] int FWPKG_LoadVerifyKey(const char *pszFile, uint8_t aucKey[UPDATE_SIG_KEY_LEN]);
// Signs bytes [0, ullCovered) of the open file and writes the signature block
// at ullCovered, ending the file there; *puCrc: the package CRC from the same
// pass. Exit status.
[[nodiscard]] int FWPKG_SignRange(int iFd, uint64_t ullCovered, EVP_PKEY *pKey, const char *pszName, uint32_t *puCrc);
// What a package's end says of its signature (nothing is verified).
struct FWPKG_SIG_INFO_S {
    UPDATE_SIG_RESULT_E enState = UPDATE_SIG_NONE;
    std::string strFingerprint; // the signer's key, when signed
    uint64_t ullCovered = 0;
};
[[nodiscard]] FWPKG_SIG_INFO_S FWPKG_ReadSigInfo(const char *pszPkg);
[[nodiscard]] const char *FWPKG_SigStateText(UPDATE_SIG_RESULT_E enState);
// The package's signature against the public key in pszKeyFile, as the device
// checks it. Exit status (a line on stdout when it holds).
[[nodiscard]] int FWPKG_VerifySig(const char *pszPkg, const char *pszKeyFile);

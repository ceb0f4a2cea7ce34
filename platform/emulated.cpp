// Emulator backend: fixed paths under $NVRUPD_ROOT, MTD devices served by the
// flash emulator, init and reboot recorded, sleeps scaled by $NVRUPD_TIMESCALE.
#include "platform/io.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include "emu/model/clock.h"
#include "emu/model/flash.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sysmacros.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Read once, on first use (from whichever thread comes first).
const std::string &PLAT_EmuRoot()
{
    static const std::string s_strRoot = [] {
        const char *psz = getenv("NVRUPD_ROOT");
        std::string str = (psz != nullptr) ? psz : "";
        while (str.size() > 1 && str.back() == '/') {
            str.pop_back();
        }
        return str;
    }();
    return s_strRoot;
}

} // namespace

const char *PLAT_Root() { return PLAT_EmuRoot().c_str(); }
int PLAT_IsEmulated() { return 1; }

int PLAT_BoardIds(int *piProfile, int *piMap)
{
    if (piProfile == nullptr || piMap == nullptr) {
        return -1;
    }
    // ROOT/.emu/board: "PROFILE MAP", written by nvrupd-emu create.
    PLAT_File pFile(fopen((PLAT_EmuRoot() + "/.emu/board").c_str(), "r"));
    if (!pFile) {
        return -1;
    }
    int iProfile = -1;
    int iMap = -1;
    int iGot = fscanf(pFile.get(), "%d %d", &iProfile, &iMap);
    pFile.reset();
    if (iGot != 2 || iProfile < 0 || iMap < 0) {
        return -1;
    }
    *piProfile = iProfile;
    *piMap = iMap;
    return 0;
}

int PLAT_Init()
{
    const std::string &strRoot = PLAT_EmuRoot();
    struct stat st;
    if (strRoot.empty() || strRoot[0] != '/' || stat(strRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "update: this is the emulator build; set NVRUPD_ROOT to an emulated device "
                        "(made with nvrupd-emu create)\n");
        return -1;
    }
    // Only a device laid out by nvrupd-emu has the tool doubles: anywhere else a
    // shell line such as "killall daemon core" or "reboot" would reach the
    // workstation's own tools.
    std::string strMarker = strRoot + "/.emu";
    if (stat(strMarker.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "update: NVRUPD_ROOT %s is not an emulated device (made with nvrupd-emu create)\n",
                strRoot.c_str());
        return -1;
    }
    if (!EMU_RootIsSafe(strRoot)) {
        // Shell command lines are built from paths under the root.
        fprintf(stderr, "update: NVRUPD_ROOT may hold only letters, digits and / . _ + -\n");
        return -1;
    }
    std::string strWhy;
    if (!EMU_RootIsPrivate(strRoot, strWhy)) {
        // Its bin/ comes first on PATH: another user must not be able to swap it.
        fprintf(stderr, "update: NVRUPD_ROOT %s is not safe: %s\n", strRoot.c_str(), strWhy.c_str());
        return -1;
    }
    // The device tools of the emulated device come first on PATH.
    const char *pszPath = getenv("PATH");
    std::string strBin = strRoot + "/bin";
    std::string strNew = strBin;
    if (pszPath != nullptr && pszPath[0] != '\0') {
        if (strncmp(pszPath, strBin.c_str(), strBin.size()) == 0 &&
            (pszPath[strBin.size()] == ':' || pszPath[strBin.size()] == '\0')) {
            strNew = pszPath;
        } else {
            strNew += ":";
            strNew += pszPath;
        }
    }
    setenv("PATH", strNew.c_str(), 1);
    return 0;
}

// ---- MTD nodes of the emulated chip -------------------------------------------
// An open node is a real descriptor (of the placeholder file ROOT/dev/mtdK, so
// that its number is unique in the process) plus the flash model's open file.
namespace {

#define PLAT_MTD_MAJOR 90 // the kernel's MTD character major

struct PLAT_EMU_FD_S {
    std::mutex mtx; // one operation at a time on one open file
    EMU_FLASH_S *pstFlash = nullptr;
    ~PLAT_EMU_FD_S() { EMU_FlashClose(pstFlash); }
};

std::mutex g_mtxFds;
std::unordered_map<int, std::shared_ptr<PLAT_EMU_FD_S>> g_mapFds;

std::shared_ptr<PLAT_EMU_FD_S> PLAT_FindEmuFd(int iFd)
{
    std::lock_guard<std::mutex> lock(g_mtxFds);
    auto it = g_mapFds.find(iFd);
    return (it != g_mapFds.end()) ? it->second : nullptr;
}

std::string PLAT_RealPath(const char *pszPath)
{
    char *psz = realpath(pszPath, nullptr);
    if (psz == nullptr) {
        return "";
    }
    std::string str(psz);
    free(psz);
    return str;
}

// Index K when pszPath is, after resolving links, ROOT/dev/mtdK of a node of the
// emulated chip; -1 for every other path.
int PLAT_EmuMtdIndex(const char *pszPath)
{
    const std::string &strRoot = PLAT_EmuRoot();
    if (strRoot.empty() || pszPath == nullptr) {
        return -1;
    }
    // Links and odd spellings count: the kernel would follow them too.
    std::string strReal = PLAT_RealPath(pszPath);
    std::string strRealRoot = PLAT_RealPath(strRoot.c_str());
    if (strReal.empty() || strRealRoot.empty() || strReal.compare(0, strRealRoot.size(), strRealRoot) != 0) {
        return -1;
    }
    int iIndex = EMU_FlashParseDevice(strReal.c_str() + strRealRoot.size());
    if (iIndex < 0) {
        return -1;
    }
    EMU_MTD_NODE_S stNode;
    if (EMU_FlashFindNode(strRoot, static_cast<uint32_t>(iIndex), stNode) != 0) {
        return -1;
    }
    return iIndex;
}

} // namespace

int PLAT_Open(const char *pszPath, int iFlags, mode_t uMode)
{
    int iIndex = PLAT_EmuMtdIndex(pszPath);
    if (iIndex < 0) {
        int iFd = open(pszPath, iFlags, uMode);
        if (iFd >= 0) {
            // A node descriptor closed behind our back must not haunt its number.
            std::lock_guard<std::mutex> lock(g_mtxFds);
            g_mapFds.erase(iFd);
        }
        return iFd;
    }
    PLAT_OsFd fd(open(pszPath, O_RDONLY | (iFlags & O_CLOEXEC)));
    if (!fd) {
        return -1;
    }
    auto pst = std::make_shared<PLAT_EMU_FD_S>();
    pst->pstFlash = EMU_FlashOpen(PLAT_EmuRoot(), static_cast<uint32_t>(iIndex), iFlags);
    if (pst->pstFlash == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mtxFds);
    g_mapFds[fd.Get()] = std::move(pst);
    return fd.Release();
}

int PLAT_Close(int iFd)
{
    {
        std::lock_guard<std::mutex> lock(g_mtxFds);
        g_mapFds.erase(iFd); // the flash file closes with its last user
    }
    return close(iFd);
}

ssize_t PLAT_Read(int iFd, void *pBuf, size_t uLen)
{
    auto pst = PLAT_FindEmuFd(iFd);
    if (!pst) {
        return read(iFd, pBuf, uLen);
    }
    std::lock_guard<std::mutex> lock(pst->mtx);
    return EMU_FlashRead(pst->pstFlash, pBuf, uLen);
}

ssize_t PLAT_Write(int iFd, const void *pBuf, size_t uLen)
{
    auto pst = PLAT_FindEmuFd(iFd);
    if (!pst) {
        return write(iFd, pBuf, uLen);
    }
    std::lock_guard<std::mutex> lock(pst->mtx);
    return EMU_FlashWrite(pst->pstFlash, pBuf, uLen);
}

off_t PLAT_Lseek(int iFd, off_t lOffset, int iWhence)
{
    auto pst = PLAT_FindEmuFd(iFd);
    if (!pst) {
        return lseek(iFd, lOffset, iWhence);
    }
    std::lock_guard<std::mutex> lock(pst->mtx);
    return EMU_FlashLseek(pst->pstFlash, lOffset, iWhence);
}

int PLAT_Fstat(int iFd, struct stat *pstStat)
{
    int iRet = fstat(iFd, pstStat);
    auto pst = PLAT_FindEmuFd(iFd);
    if (iRet != 0 || !pst) {
        return iRet;
    }
    std::lock_guard<std::mutex> lock(pst->mtx);
    const EMU_MTD_NODE_S &stNode = EMU_FlashNode(pst->pstFlash);
    pstStat->st_mode = S_IFCHR | 0660;
    pstStat->st_rdev = makedev(PLAT_MTD_MAJOR, stNode.uIndex * 2);
    pstStat->st_size = 0;
    pstStat->st_blocks = 0;
    return 0;
}

int PLAT_Ioctl(int iFd, unsigned long ulRequest, void *pArg)
{
    auto pst = PLAT_FindEmuFd(iFd);
    if (!pst) {
        return ioctl(iFd, ulRequest, pArg);
    }
    std::lock_guard<std::mutex> lock(pst->mtx);
    return EMU_FlashIoctl(pst->pstFlash, ulRequest, pArg);
}

void PLAT_Sync() { sync(); }

namespace {

// While ROOT/.emu/sleeps exists, every sleep asked for is appended to it as
// "sleep S" or "usleep US", unscaled: the pauses of a run can then be checked
// exactly rather than from the clock. One short O_APPEND write per line keeps
// lines of concurrent processes whole.
void PLAT_RecordSleep(const char *pszCall, unsigned long ulAmount)
{
    const std::string &strRoot = PLAT_EmuRoot();
    if (strRoot.empty()) {
        return;
    }
    std::string strFile = strRoot + "/.emu/sleeps";
    PLAT_OsFd fd(open(strFile.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return; // not recording
    }
    char szLine[48];
    int iLen = snprintf(szLine, sizeof(szLine), "%s %lu\n", pszCall, ulAmount);
    if (iLen > 0 && static_cast<size_t>(iLen) < sizeof(szLine)) {
        if (write(fd.Get(), szLine, static_cast<size_t>(iLen)) != iLen) {
            // a lost line shows as a missing pause where it is checked
        }
    }
}

} // namespace

void PLAT_Sleep(unsigned int uSeconds)
{
    PLAT_RecordSleep("sleep", uSeconds);
    EMU_PauseScaled(static_cast<double>(uSeconds) * EMU_TimeScale());
}

int PLAT_SleepOrWake(unsigned int uSeconds)
{
    if (PLAT_WaitForWake(static_cast<double>(uSeconds) * EMU_TimeScale())) {
        return 1;
    }
    PLAT_RecordSleep("sleep", uSeconds);
    return 0;
}

void PLAT_USleep(unsigned long ulMicroseconds)
{
    PLAT_RecordSleep("usleep", ulMicroseconds);
    EMU_PauseScaled(static_cast<double>(ulMicroseconds) / 1e6 * EMU_TimeScale());
}

long PLAT_ScaleSeconds(long lSeconds)
{
    double d = static_cast<double>(lSeconds) * EMU_TimeScale();
    if (!(d >= 1.0)) {
        return 1;
    }
    return d > 86400.0 ? 86400 : static_cast<long>(d);
}

const char *PLAT_CaBundle()
{
    static const char s_szBundle[] = NVRUPD_CA_BUNDLE;
    return PLAT_DevicePath(s_szBundle[0] != '\0' ? s_szBundle : "/etc/ssl/certs/ca-certificates.crt");
}

int PLAT_NetConnectAllowed(const struct sockaddr *pstAddr)
{
    if (pstAddr == nullptr) {
        return 0;
    }
    if (pstAddr->sa_family == AF_INET) {
        const auto *pst = reinterpret_cast<const struct sockaddr_in *>(pstAddr);
        return (ntohl(pst->sin_addr.s_addr) >> 24) == 127 ? 1 : 0;
    }
    if (pstAddr->sa_family == AF_INET6) {
        const auto *pst = reinterpret_cast<const struct sockaddr_in6 *>(pstAddr);
        return IN6_IS_ADDR_LOOPBACK(&pst->sin6_addr) ? 1 : 0;
    }
    return 0;
}

int PLAT_TrustedKeyPem(std::string &strPem)
{
    strPem.clear();
    // Written by nvrupd-emu create --signing-key; no file: a device without a key.
    const std::string strFile = PLAT_EmuRoot() + "/.emu/signing-key.pem";
    PLAT_OsFd fd(open(strFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return errno == ENOENT ? 0 : -1;
    }
    char acBuf[1024];
    ssize_t r = PLAT_ReadAll(fd.Get(), acBuf, sizeof(acBuf), ::read);
    if (r < 0 || static_cast<size_t>(r) == sizeof(acBuf)) {
        return -1; // a PEM key is far shorter: this is not one
    }
    strPem.assign(acBuf, static_cast<size_t>(r));
    return 1;
}

#include "fetch/http.h"

#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/commands.h"
#include "runtime/log.h"
#include "request/update_util.h"

// The classic progress callback and the double-valued size queries are the
// interface this download is written against; libcurl still serves them.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

constexpr long UPDATE_LOW_SPEED_LIMIT = 1;  // bytes per second
constexpr long UPDATE_LOW_SPEED_TIME = 30;  // seconds below it before a pass is aborted
constexpr long UPDATE_MAX_REDIRS = 3;
constexpr unsigned long UPDATE_WRITE_PAUSE_US = 1000;
constexpr mode_t UPDATE_PKG_FILE_MODE = 0644;
const char g_szProgressData[] = "*";

// Bytes of the package already in the file when the current pass started: the
// rate covers the whole package, not only what this pass brings.
double g_dPassBase = 0;

// 0..100: the package's share received. While the total is not known: 0 in
// the first pass, the rate reached so far in a resumed one.
uint32_t UPDATE_WholeRate(double dBase, double dTotal, double dNow, uint32_t ulSoFar)
{
    if (!(dTotal > 0) || !(dNow >= 0)) {
        return dBase > 0 ? ulSoFar : 0;
    }
    double dRate = (dBase + dNow) * 100.0 / (dBase + dTotal);
    if (!(dRate >= 0)) {
        return 0;
    }
    return dRate >= 100.0 ? 100u : static_cast<uint32_t>(dRate);
}

// The easy handle, cleaned up when its owner leaves scope.
struct UPDATE_CURL_CLEANUP_S {
    void operator()(CURL *pCurl) const { curl_easy_cleanup(pCurl); }
};
using UPDATE_Curl = std::unique_ptr<CURL, UPDATE_CURL_CLEANUP_S>;

// Connections go only where the platform allows (the emulator: loopback only).
curl_socket_t UPDATE_OpenSocket(void *, curlsocktype, struct curl_sockaddr *pstAddr)
{
    if (PLAT_NetConnectAllowed(&pstAddr->addr) == 0) {
        return CURL_SOCKET_BAD;
    }
    return socket(pstAddr->family, pstAddr->socktype | SOCK_CLOEXEC, pstAddr->protocol);
}

// The counts libcurl reports as doubles, compared as unsigned integers; an
// unknown (negative) length never equals a count.
bool UPDATE_SameCount(double dLength, double dSize)
{
    if (!(dLength >= 0) || !(dSize >= 0)) {
        return false;
    }
    return static_cast<uint64_t>(dLength) == static_cast<uint64_t>(dSize);
}

void UPDATE_SetDownloadStat(uint32_t ulStat)
{
    UPDATE_LockStatus();
    UPDATE_DownloadContext()->Stat = ulStat;
    UPDATE_UnlockStatus();
}

void UPDATE_RemoveDownload()
{
    char szCmd[FUNC_CMD_LEN];
    snprintf(szCmd, sizeof(szCmd), "rm -rf %s %s", PLAT_Path(PLAT_PATH_PKG_FILE), PLAT_Path(PLAT_PATH_DOWNLOAD_STAT));
    (void)FUNC_System(szCmd);
}

// The handle's settings, in the order the download relies on.
void UPDATE_SetOptions(CURL *pCurl, const char *pszUrl, FILE *pFile)
{
    (void)curl_easy_setopt(pCurl, CURLOPT_URL, pszUrl);
    (void)curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, UPDATE_HttpWrite);
    (void)curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    (void)curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, UPDATE_LOW_SPEED_LIMIT);
    (void)curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_TIME, PLAT_ScaleSeconds(UPDATE_LOW_SPEED_TIME));
    (void)curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, pFile);
    (void)curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
    (void)curl_easy_setopt(pCurl, CURLOPT_PROGRESSFUNCTION, UPDATE_HttpProgress);
    (void)curl_easy_setopt(pCurl, CURLOPT_PROGRESSDATA, const_cast<char *>(g_szProgressData));
    (void)curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
    (void)curl_easy_setopt(pCurl, CURLOPT_MAXREDIRS, UPDATE_MAX_REDIRS);
    // Certificate checks stay at libcurl's defaults; only the emulator names
    // its own trust store (under its root) in place of the workstation's.
    const char *pszCa = PLAT_CaBundle();
    if (pszCa != nullptr) {
        (void)curl_easy_setopt(pCurl, CURLOPT_CAINFO, pszCa);
        (void)curl_easy_setopt(pCurl, CURLOPT_CAPATH, static_cast<char *>(nullptr));
    }
    (void)curl_easy_setopt(pCurl, CURLOPT_OPENSOCKETFUNCTION, UPDATE_OpenSocket);
}

} // namespace

int UPDATE_CloudDownload(const char *pszUrl)
{
    // A package already there is used; anything else at the name (a FIFO, a
    // directory, a link) is no package and is replaced by the download.
    const char *pszPkg = PLAT_Path(PLAT_PATH_PKG_FILE);
    struct stat st;
    if (lstat(pszPkg, &st) == 0 && S_ISREG(st.st_mode)) {
        return 0;
    }
    UPDATE_DOWNLOAD_S *pstDownload = UPDATE_DownloadContext();
    int iRet = UPDATE_InitDownloadStat(pstDownload);
    if (iRet != 0) {
        UPDATE_LOG("failed to init download stat");
        return iRet;
    }
    if (strlen(pszPkg) >= sizeof(pstDownload->szSaveFile)) {
        UPDATE_LOG("Invalid param.");
        return -1;
    }
    UPDATE_LockStatus();
    UPDATE_CopyCut(pstDownload->szDownloadUrl, sizeof(pstDownload->szDownloadUrl), pszUrl);
    UPDATE_CopyCut(pstDownload->szSaveFile, sizeof(pstDownload->szSaveFile), pszPkg);
    UPDATE_UnlockStatus();
    return UPDATE_HttpDownload(pstDownload);
}

int UPDATE_HttpDownload(UPDATE_DOWNLOAD_S *pstDownload)
{
    if (pstDownload == nullptr) {
        UPDATE_LOG("Invalid param.");
        return -1;
    }
    char szSaveFile[UPDATE_DOWNLOAD_FILE_LEN];
    char szUrl[UPDATE_DOWNLOAD_URL_LEN];
    UPDATE_LockStatus();
    UPDATE_CopyCut(szSaveFile, sizeof(szSaveFile), pstDownload->szSaveFile);
    UPDATE_CopyCut(szUrl, sizeof(szUrl), pstDownload->szDownloadUrl);
    UPDATE_UnlockStatus();

    // Both owners end with the function: the handle first, then the file.
    PLAT_File pFile(PLAT_FopenWorkFile(szSaveFile, "w+", UPDATE_PKG_FILE_MODE));
    if (!pFile) {
        UPDATE_LOG("Fail to open file");
        return -1;
    }
    // Straight to the file, no stdio buffer (set before the first write).
    (void)setvbuf(pFile.get(), nullptr, _IONBF, 0);

    UPDATE_Curl pCurl(curl_easy_init());
    if (!pCurl) {
        UPDATE_LOG("NULL pointer");
        return -1;
    }
    UPDATE_SetOptions(pCurl.get(), szUrl, pFile.get());

    curl_off_t llOffset = 0;
    CURLcode eRet = CURLE_OK;
    for (;;) {
        g_dPassBase = static_cast<double>(llOffset);
        eRet = curl_easy_perform(pCurl.get());
        long lCode = 0;
        (void)curl_easy_getinfo(pCurl.get(), CURLINFO_RESPONSE_CODE, &lCode);
        // A resumed pass answers 206 when it goes well.
        const bool bGood = eRet == CURLE_OK && (lCode == 200 || (lCode == 206 && llOffset > 0));
        if (!bGood) {
            UPDATE_LOG("Http breakpoint transmission fails. err is %d/%d", static_cast<int>(eRet),
                       static_cast<int>(lCode));
        }
        if (eRet == CURLE_OK && lCode >= 400) {
            eRet = CURLE_HTTP_RETURNED_ERROR; // an error page is no package
        }
        double dLength = -1;
        double dSize = 0;
        (void)curl_easy_getinfo(pCurl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLength);
        (void)curl_easy_getinfo(pCurl.get(), CURLINFO_SIZE_DOWNLOAD, &dSize);
        if (dSize > 0) {
            llOffset += static_cast<curl_off_t>(dSize);
        }
        // The large-file form: offsets of 2 GiB and more do not wrap.
        (void)curl_easy_setopt(pCurl.get(), CURLOPT_RESUME_FROM_LARGE, llOffset);
        if (eRet != CURLE_OPERATION_TIMEDOUT || !(dSize >= 1) || UPDATE_SameCount(dLength, dSize)) {
            break;
        }
    }

    if (eRet != CURLE_OK) {
        UPDATE_SetDownloadStat(DOWNLOAD_STAT_FAILED);
        (void)UPDATE_WriteDownloadStat();
        UPDATE_RemoveDownload();
        UPDATE_LOG("Fail to call curl_easy_perform, err:%d", static_cast<int>(eRet));
        return DOWNLOAD_STAT_FAILED;
    }

    // Judged by what the file holds after every pass, whatever the last pass
    // announced (a resumed tail, or no length at all).
    struct stat st;
    long long llHave = (fstat(fileno(pFile.get()), &st) == 0) ? static_cast<long long>(st.st_size) : 0;
    uint32_t ulStat = DOWNLOAD_STAT_OK;
    if (llHave >= UPDATE_DOWNLOAD_MIN_SIZE) {
        // The whole package is in: the status file (which shows the process's
        // context) says so even when the server never told the length.
        UPDATE_DOWNLOAD_S *pstProcess = UPDATE_DownloadContext();
        UPDATE_LockStatus();
        pstProcess->Stat = DOWNLOAD_STAT_OK;
        pstProcess->DownladRate = 100;
        UPDATE_UnlockStatus();
        (void)UPDATE_WriteDownloadStat();
    } else {
        ulStat = DOWNLOAD_STAT_TOO_SMALL;
        UPDATE_SetDownloadStat(ulStat);
        (void)UPDATE_WriteDownloadStat();
        UPDATE_LOG("File too small, maybe no file on website.");
    }
    return static_cast<int>(ulStat);
}

size_t UPDATE_HttpWrite(void *pBuf, size_t uSize, size_t uCount, void *pFile)
{
    auto *pf = static_cast<FILE *>(pFile);
    if (pf == nullptr) {
        return 0;
    }
    size_t uWritten = fwrite(pBuf, uSize, uCount, pf);
    (void)fflush(pf);
    PLAT_USleep(UPDATE_WRITE_PAUSE_US);
    return uWritten;
}

int UPDATE_HttpProgress(void *, double dDlTotal, double dDlNow, double, double)
{
    // The user pointer is libcurl's fixed text: the context is the process's.
    UPDATE_DOWNLOAD_S *pstDownload = UPDATE_DownloadContext();
    UPDATE_LockStatus();
    pstDownload->Stat = DOWNLOAD_STAT_OK;
    pstDownload->dTotal = dDlTotal;
    pstDownload->dNow = dDlNow;
    pstDownload->DownladRate = UPDATE_WholeRate(g_dPassBase, dDlTotal, dDlNow, pstDownload->DownladRate);
    UPDATE_UnlockStatus();
    (void)UPDATE_WriteDownloadStat();
    return 0;
}

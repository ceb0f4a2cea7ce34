// One install step carried out by the package's own copy of the tool: the tool
// is unpacked, the package is made to lie on a RAM filesystem and given a
// second name, and the tool runs as a second stage on it.
#include "fetch/fetch.h"
#include "fetch/status.h"
#include "flash/layout.h"
#include "install/install.h"
#include "platform/io.h"
#include "platform/platform.h"
#include "runtime/log.h"
#include "request/relaunch.h"
#include "request/request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr size_t UPDATE_COPY_BUF_LEN = 256 * 1024;

std::atomic<int> g_iSecondStages{0};

// Marks a second stage as running for as long as it lives.
class UPDATE_SECOND_STAGE_C {
public:
    UPDATE_SECOND_STAGE_C() { g_iSecondStages.fetch_add(1); }
    ~UPDATE_SECOND_STAGE_C() { g_iSecondStages.fetch_sub(1); }
    UPDATE_SECOND_STAGE_C(const UPDATE_SECOND_STAGE_C &) = delete;
    UPDATE_SECOND_STAGE_C &operator=(const UPDATE_SECOND_STAGE_C &) = delete;
};

// Copies the package to /tmp/Program.bin. The copy is made by the tool itself,
// so no character of the path reaches a shell; whatever lies at the target
// name is replaced, never followed. 0 or -1.
int UPDATE_CopyPackage(const char *pszFrom, const char *pszTo)
{
    struct stat stFrom;
    struct stat stTo;
    if (stat(pszFrom, &stFrom) != 0) {
        return -1;
    }
    // The same file under another name is already in place; replacing the
    // target would remove the only copy.
    if (stat(pszTo, &stTo) == 0 && stTo.st_dev == stFrom.st_dev && stTo.st_ino == stFrom.st_ino) {
        return 0;
    }
    PLAT_OsFd fdIn(open(pszFrom, O_RDONLY | O_CLOEXEC));
    if (!fdIn) {
        return -1;
    }
    PLAT_OsFd fdOut(PLAT_CreateWorkFile(pszTo, 0644));
    if (!fdOut) {
        return -1;
    }
    std::unique_ptr<unsigned char[]> pucBuf(new (std::nothrow) unsigned char[UPDATE_COPY_BUF_LEN]);
    if (!pucBuf) {
        return -1;
    }
    for (;;) {
        ssize_t n = PLAT_ReadAll(fdIn.Get(), pucBuf.get(), UPDATE_COPY_BUF_LEN, ::read);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        if (PLAT_WriteAll(fdOut.Get(), pucBuf.get(), static_cast<size_t>(n), ::write) != n) {
            return -1;
        }
        if (static_cast<size_t>(n) < UPDATE_COPY_BUF_LEN) {
            break;
        }
    }
    return fdOut.Close() == 0 ? 0 : -1;
}

} // namespace

int UPDATE_SecondStageRunning() { return g_iSecondStages.load() > 0 ? 1 : 0; }

int UPDATE_InstallByTool(UPDATE_INSTALL_CTX_S *pstCtx, UPDATE_LINK_S *pstLink)
{
    if (pstCtx == nullptr || pstLink == nullptr || pstCtx->pstParam == nullptr || FLASH_ActiveLayout() == nullptr) {
        return -1;
    }
    char szUpdatePara[UPDATE_CMD_LEN] = {};

    const UPDATE_PKG_FILE_S &stTool =
        FLASH_WebRelativeFile(FLASH_ActiveLayout(), pstCtx->pstFileStruct, FLASH_UPDATE_TOOL_INDEX_DELTA);
    int iRet = UPDATE_UnpackUpdateTool(&stTool, pstCtx->pszBinFile);
    if (iRet != 0) {
        return iRet;
    }

    const uint32_t ulKind = pstCtx->ulType & ~static_cast<uint32_t>(UPDATE_TYPE_UPDATE);
    UPDATE_AppendTypeWord(static_cast<uint16_t>(ulKind), 0, szUpdatePara);
    UPDATE_AppendFlags(pstCtx->pstParam->usForceFlag, 0, szUpdatePara);
    UPDATE_LOG("after encode, szUpdatePara: %s", szUpdatePara);

    char szPkgDir[UPDATE_PATH_LEN] = {};
    const char *pszPkgFile = PLAT_Path(PLAT_PATH_PKG_FILE);
    if (UPDATE_NeedRelocate(pstCtx->pszBinFile) == 1) {
        UPDATE_LOG("update relocate %s -> %s", pstCtx->pszBinFile, pszPkgFile);
        iRet = UPDATE_CopyPackage(pstCtx->pszBinFile, pszPkgFile);
        if (iRet != 0) {
            UPDATE_LOG_FILE("relocate cmd %s failed.", PLAT_Format("cp -f %s %s", pstCtx->pszBinFile, pszPkgFile).c_str());
            return iRet;
        }
        // The directory of /tmp/Program.bin, without its trailing slash.
        std::string strTmp = PLAT_Path(PLAT_PATH_TMP_DIR);
        if (strTmp.size() > 1 && strTmp.back() == '/') {
            strTmp.pop_back();
        }
        snprintf(szPkgDir, sizeof(szPkgDir), "%s", strTmp.c_str());
    } else {
        iRet = UPDATE_GetPkgDir(pstCtx->pszBinFile, szPkgDir, sizeof(szPkgDir));
        if (iRet != 0) {
            return iRet;
        }
    }

    int iLen = snprintf(pstLink->szLinkName, sizeof(pstLink->szLinkName), "%s/ln%s", szPkgDir, pstCtx->pszFileName);
    int iLen2 = snprintf(pstLink->szBinName, sizeof(pstLink->szBinName), "%s/%s", szPkgDir, "Program.bin");
    if (iLen < 0 || static_cast<size_t>(iLen) >= sizeof(pstLink->szLinkName) || iLen2 < 0 ||
        static_cast<size_t>(iLen2) >= sizeof(pstLink->szBinName)) {
        // A cut name would link or later rename something else.
        UPDATE_LOG("update invalid bin file %s (unexpected size %d, max %u).", pstCtx->pszBinFile,
                   iLen > iLen2 ? iLen : iLen2, static_cast<unsigned>(sizeof(pstLink->szLinkName) - 1));
        return -1;
    }
    // Looked at without following a link: a dangling link is something there
    // too, which link() would not replace. A plain file left at the name is
    // kept as it is; anything else (a link, a directory, a FIFO) is replaced.
    struct stat stAt;
    if (lstat(pstLink->szLinkName, &stAt) != 0 || !S_ISREG(stAt.st_mode)) {
        if (PLAT_FreeWorkName(pstLink->szLinkName) != 0) {
            UPDATE_LOG("failed to create hard link %s for %s, error %s", pstLink->szLinkName, pstLink->szBinName,
                       strerror(errno));
            return -1;
        }
        iRet = UPDATE_CreateHardLink(pstLink);
        if (iRet != 0) {
            return iRet;
        }
        pstLink->iLinked = 1;
    }

    (void)UPDATE_SetProgress(20);
    UPDATE_SECOND_STAGE_C stRunning;
    return UPDATE_LaunchUpdate(szPkgDir, szUpdatePara);
}

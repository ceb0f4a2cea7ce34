// The tool's fixed work names: freed, created and reopened without following or
// blocking on whatever was planted there.
#include "platform/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// A tree planted to be removed can be as deep as its maker liked; below this it
// is left where it was moved aside, out of the tool's way.
constexpr int PLAT_TREE_DEPTH_MAX = 32;

int PLAT_RemoveTreeAt(int iDirFd, const char *pszName, int iDepth);

// Removes every entry of the open directory iFd (owned by the caller).
int PLAT_EmptyDirAt(int iFd, int iDepth)
{
    int iDup = dup(iFd);
    if (iDup < 0) {
        return -1;
    }
    DIR *pDir = fdopendir(iDup);
    if (pDir == nullptr) {
        (void)close(iDup);
        return -1;
    }
    // Names first: removing while reading may skip entries.
    std::vector<std::string> vNames;
    while (const struct dirent *pst = readdir(pDir)) {
        std::string strName(pst->d_name);
        if (strName != "." && strName != "..") {
            vNames.push_back(std::move(strName));
        }
    }
    (void)closedir(pDir);
    int iRet = 0;
    for (const std::string &strName : vNames) {
        if (PLAT_RemoveTreeAt(iFd, strName.c_str(), iDepth + 1) != 0) {
            iRet = -1;
        }
    }
    return iRet;
}

// Removes pszName in iDirFd, and when it is a directory everything in it; a
// link is removed itself, never followed.
int PLAT_RemoveTreeAt(int iDirFd, const char *pszName, int iDepth)
{
    if (unlinkat(iDirFd, pszName, 0) == 0 || errno == ENOENT) {
        return 0;
    }
    if (errno != EISDIR && errno != EPERM) {
        return -1;
    }
    if (iDepth >= PLAT_TREE_DEPTH_MAX) {
        errno = ELOOP;
        return -1;
    }
    PLAT_OsFd fd(openat(iDirFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return -1;
    }
    (void)PLAT_EmptyDirAt(fd.Get(), iDepth);
    fd.Reset();
    return unlinkat(iDirFd, pszName, AT_REMOVEDIR);
}

} // namespace

int PLAT_FreeWorkName(const char *pszPath)
{
    // "/tmp/oem/" names the directory itself: with the slash, a link there
    // would be followed.
    std::string strPath(pszPath != nullptr ? pszPath : "");
    while (strPath.size() > 1 && strPath.back() == '/') {
        strPath.pop_back();
    }
    if (strPath.empty()) {
        errno = ENOENT;
        return -1;
    }
    for (int i = 0; i < 3; i++) {
        if (unlink(strPath.c_str()) == 0 || errno == ENOENT) {
            return 0;
        }
        if (errno != EISDIR && errno != EPERM) {
            return -1;
        }
        // An empty private directory beside it, which the rename replaces:
        // the name is free in one step, however much the directory holds.
        std::string strAside = strPath + ".XXXXXX";
        if (mkdtemp(strAside.data()) == nullptr) {
            return -1;
        }
        if (rename(strPath.c_str(), strAside.c_str()) != 0) {
            int iErr = errno;
            (void)rmdir(strAside.c_str());
            if (iErr == ENOTDIR || iErr == ENOENT) {
                continue; // no longer a directory: look again
            }
            errno = iErr;
            return -1;
        }
        // Out of the way now; what cannot be removed stays aside.
        (void)PLAT_RemoveTreeAt(AT_FDCWD, strAside.c_str(), 0);
        return 0;
    }
    errno = EEXIST;
    return -1;
}

int PLAT_CreateWorkFile(const char *pszPath, mode_t uMode, bool bRead, int iMoreFlags)
{
    for (int i = 0; i < 3; i++) {
        if (PLAT_FreeWorkName(pszPath) != 0) {
            return -1;
        }
        int iFd = open(pszPath, (bRead ? O_RDWR : O_WRONLY) | iMoreFlags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       uMode);
        if (iFd >= 0 || errno != EEXIST) {
            if (iFd >= 0) {
                (void)fchmod(iFd, uMode); // whatever the umask
            }
            return iFd;
        }
        // Another entry appeared in between: remove it too.
    }
    errno = EEXIST;
    return -1;
}

int PLAT_OpenOwnFile(const char *pszPath, int iFlags, mode_t uMode)
{
    // Looked at before anything is opened: opening a FIFO or a device node can
    // block or act on a device.
    struct stat stName;
    if (lstat(pszPath, &stName) == 0 && S_ISREG(stName.st_mode) && stName.st_nlink == 1 &&
        stName.st_uid == geteuid()) {
        PLAT_OsFd fd(open(pszPath, iFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        // Still the file looked at (nothing swapped in meanwhile).
        if (fd && fstat(fd.Get(), &st) == 0 && st.st_dev == stName.st_dev && st.st_ino == stName.st_ino &&
            S_ISREG(st.st_mode) && st.st_nlink == 1) {
            int iFl = fcntl(fd.Get(), F_GETFL);
            if (iFl >= 0) {
                (void)fcntl(fd.Get(), F_SETFL, iFl & ~O_NONBLOCK);
            }
            return fd.Release();
        }
    }
    const int iAccess = iFlags & O_ACCMODE;
    return PLAT_CreateWorkFile(pszPath, uMode, iAccess == O_RDWR, iFlags & O_APPEND);
}

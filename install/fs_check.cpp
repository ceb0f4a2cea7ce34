// Whether a package lies on a RAM filesystem, where it can be given a second
// name by a hard link before the package's own tool is relaunched on it.
#include "install/install.h"
#include "platform/platform.h"
#include "runtime/log.h"

#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr unsigned long UPDATE_TMPFS_MAGIC = 0x01021994UL;
constexpr unsigned long UPDATE_RAMFS_MAGIC = 0x858458F6UL;

} // namespace

int UPDATE_CheckFs(const char *pszPath)
{
    if (pszPath == nullptr) {
        return 0;
    }
    struct statfs stFs;
    memset(&stFs, 0, sizeof(stFs));
    if (statfs(pszPath, &stFs) != 0) {
        UPDATE_LOG("update check fs of file %s error %s.", pszPath, strerror(errno));
        return 0;
    }
    // f_type is signed on some targets: compare the 32-bit type word.
    const unsigned long ulType = static_cast<unsigned long>(static_cast<uint32_t>(stFs.f_type));
    if (ulType == UPDATE_TMPFS_MAGIC || ulType == UPDATE_RAMFS_MAGIC) {
        return 1;
    }
    UPDATE_LOG("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).", pszPath, ulType, UPDATE_TMPFS_MAGIC,
               UPDATE_RAMFS_MAGIC);
    return 0;
}

int UPDATE_NeedRelocate(const char *pszPath)
{
    if (pszPath == nullptr) {
        return 1;
    }
    // The package's own download place needs no copy wherever /tmp is mounted.
    if (strcmp(pszPath, PLAT_Path(PLAT_PATH_PKG_FILE)) == 0) {
        return 0;
    }
    return UPDATE_CheckFs(pszPath) == 1 ? 0 : 1;
}

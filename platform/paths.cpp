// The table of fixed device paths and their resolution, shared by both backends.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Maps path ids to fixed device paths and resolves them against the root that the backend reports.
// PLAT_Path looks up the row by index and passes rerooted paths to PLAT_DevicePath, which prepends
// PLAT_Root and interns the result, while PLAT_FixedPath stops at the table text. The intern store
// is shared by all threads under one mutex and keeps one string for each distinct path until the
// process ends.
struct PLAT_PATH_ENTRY_S {
    PLAT_PATH_E enId;
    const char *pszPath;
    bool bRerooted; // false: the kernel's own path, the same in the emulator
};

// Indexed directly by PLAT_PATH_E, so a new id needs its row at the same position. A forgotten
// last row would be zero-filled, giving id 0 at index 32, which the order check rejects.
constexpr std::array<PLAT_PATH_ENTRY_S, PLAT_PATH_BUTT> g_astPaths = {{
    {PLAT_PATH_PKG_FILE, "/tmp/Program.bin", true},
    {PLAT_PATH_TMP_DIR, "/tmp/", true},
    {PLAT_PATH_MEMUPDATE, "/tmp/memupdate", true},
    {PLAT_PATH_TMP_BUSYBOX, "/tmp/busybox", true},
    {PLAT_PATH_TMP_UPDATE, "/tmp/update", true},
    {PLAT_PATH_PS_RESULT, "/tmp/psResult", true},
    {PLAT_PATH_UPDATE_RATE, "/tmp/update_rate.log", true},
    {PLAT_PATH_DOWNLOAD_STAT, "/tmp/download_stat.log", true},
    {PLAT_PATH_CUSTOM_ZIP, "/tmp/custom.zip", true},
    {PLAT_PATH_OEM_DIR, "/tmp/oem/", true},
    {PLAT_PATH_OEM_TREE, "/tmp/oem", true},
    {PLAT_PATH_MANUINFO_TMP, "/tmp/oem/manuinfoTmp.txt", true},
    {PLAT_PATH_CFGINFO, "/tmp/cfginfo.txt", true},
    {PLAT_PATH_RES_TAR, "/tmp/res_compress.tar.gz", true},
    {PLAT_PATH_TMP_REBOOT, "/tmp/reboot", true},
    {PLAT_PATH_UPDATE_LOG, "/var/log/update.log", true},
    {PLAT_PATH_CFG_MOUNT, "/var/runtime", true},
    {PLAT_PATH_UPDATE_RECORD, "/var/runtime/log/update_record.log", true},
    {PLAT_PATH_DEVCAP, "/var/devcap/devcap.xml", true},
    {PLAT_PATH_VERSION, "/.version", true},
    {PLAT_PATH_BOARD_TYPE, "/proc/board_type", true},
    {PLAT_PATH_UBOOT_REV, "/proc/uboot_rev", true},
    {PLAT_PATH_NVRAM, "/proc/nvram", true},
    {PLAT_PATH_RMC_TEST, "/proc/rmc/test", true},
    {PLAT_PATH_PROC_MTD, "/proc/mtd", true},
    {PLAT_PATH_SELF_EXE, "/proc/self/exe", false},
    {PLAT_PATH_MTD0, "/dev/mtd0", true},
    {PLAT_PATH_MTD_ENV, "/dev/mtd2", true},
    {PLAT_PATH_MTD_BACKENV, "/dev/mtd7", true},
    {PLAT_PATH_MTDBLOCK_CFG, "/dev/mtdblock3", true},
    {PLAT_PATH_NANDWRITE, "/usr/sbin/nandwrite", true},
    {PLAT_PATH_BUSYBOX, "/bin/busybox", true},
    {PLAT_PATH_PIDOF, "/bin/pidof", true},
}};

// Runs at compile time, so a misplaced row stops the build instead of resolving an id to the wrong
// path.
constexpr bool PLAT_TableInOrder()
{
    for (size_t i = 0; i < g_astPaths.size(); i++) {
        if (g_astPaths[i].enId != static_cast<PLAT_PATH_E>(i)) {
            return false;
        }
    }
    return true;
}
static_assert(PLAT_TableInOrder(), "path table must follow PLAT_PATH_E order");

std::mutex g_mtxIntern;
std::deque<std::string> g_lstInterned; // deque: element addresses never move
// The values point into g_lstInterned, so strings there must not be removed or changed.
std::unordered_map<std::string, const char *> g_mapInterned;

const char *PLAT_Intern(const std::string &strPath)
{
    // Held across lookup and insertion; otherwise two threads could both miss and store the same
    // path twice.
    std::lock_guard<std::mutex> lock(g_mtxIntern);
    auto it = g_mapInterned.find(strPath);
    if (it != g_mapInterned.end()) {
        return it->second;
    }
    g_lstInterned.push_back(strPath);
    // Points into the stored copy, since strPath may be a temporary of the caller.
    const char *psz = g_lstInterned.back().c_str();
    g_mapInterned.emplace(strPath, psz);
    return psz;
}

} // namespace

const char *PLAT_FixedPath(PLAT_PATH_E enPath)
{
    if (enPath < 0 || enPath >= PLAT_PATH_BUTT) {
        return "";
    }
    return g_astPaths[enPath].pszPath;
}

const char *PLAT_Path(PLAT_PATH_E enPath)
{
    if (enPath < 0 || enPath >= PLAT_PATH_BUTT) {
        return "";
    }
    const PLAT_PATH_ENTRY_S &st = g_astPaths[enPath];
    if (!st.bRerooted) {
        return st.pszPath;
    }
    return PLAT_DevicePath(st.pszPath);
}

const char *PLAT_DevicePath(const char *pszFixed)
{
    if (pszFixed == nullptr) {
        return "";
    }
    const char *pszRoot = PLAT_Root();
    if (pszRoot[0] == '\0') {
        return pszFixed;
    }
    // Plain joining: root /srv/a and /dev/mtd5 give /srv/a/dev/mtd5, so pszFixed must begin with a
    // slash.
    return PLAT_Intern(std::string(pszRoot) + pszFixed);
}

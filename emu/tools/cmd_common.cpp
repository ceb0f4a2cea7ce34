// What the nvrupd-emu commands share: numbers, roots and devices.
#include "emu/tools/commands.h"
#include "emu/tools/tool_common.h"
#include "flash/layout.h"
#include "platform/io.h"

#include <sys/stat.h>

#include <cstdio>

// The build's profile: the one FLASH_InitLayout binds.
int EMU_DefaultProfile()
{
    FLASH_LAYOUT_S *pst = nullptr;
    if (FLASH_InitLayout(&pst) != 0) {
        return 0;
    }
    for (int i = 0; i < FLASH_TABLE_COUNT; i++) {
        // Matched by address, so the index found is that of the very table FLASH_InitLayout bound.
        // Profile 0 is the fallback when the binding fails or no table matches.
        if (FLASH_FindLayout(i) == pst) {
            return i;
        }
    }
    return 0;
}

// Keeps a lone slash: "/a//" becomes "/a", and "//" becomes "/".
std::string EMU_StripSlashes(std::string str)
{
    while (str.size() > 1 && str.back() == '/') {
        str.pop_back();
    }
    return str;
}

std::string EMU_Shown(std::string_view sv)
{
    std::string strOut;
    for (char c : sv) {
        auto ch = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable. A backslash is not
        // escaped, so the result is for display and cannot be turned back.
        strOut += ((ch < 0x20 && ch != '\t') || ch == 0x7F) ? PLAT_Format("\\x%02x", ch) : std::string(1, c);
    }
    return strOut;
}

// Prints its own message on failure and leaves ull as it was.
bool EMU_ParseNumber(const char *pszOpt, const char *pszValue, uint64_t &ull)
{
    unsigned long long u = 0;
    if (pszValue == nullptr || !PLAT_ParseU64(pszValue, u)) {
        fprintf(stderr, "nvrupd-emu: %s needs a number (decimal or 0x hexadecimal), not '%s'\n", pszOpt,
                pszValue ? pszValue : "");
        return false;
    }
    ull = u;
    return true;
}

// Prints a message for each failure, so callers only pass the status on. The root is checked
// before the device, so a wrong ROOT is not reported as a wrong DEVICE.
int EMU_OpenTarget(const char *pszRoot, const char *pszDevice, std::string &strRoot, EMU_MTD_NODE_S &stNode)
{
    strRoot = EMU_StripSlashes(pszRoot);
    struct stat st;
    if (stat((strRoot + "/.emu/mtd").c_str(), &st) != 0) {
        fprintf(stderr, "nvrupd-emu: %s is not an emulated device (made with nvrupd-emu create)\n", pszRoot);
        return -1;
    }
    int iIndex = EMU_FlashParseDevice(pszDevice);
    if (iIndex < 0) {
        fprintf(stderr, "nvrupd-emu: DEVICE must be written /dev/mtdN, not '%s'\n", pszDevice);
        return -1;
    }
    if (EMU_FlashFindNode(strRoot, static_cast<uint32_t>(iIndex), stNode) != 0) {
        fprintf(stderr, "nvrupd-emu: %s is not part of the flash chip of %s\n", pszDevice, pszRoot);
        return -1;
    }
    return 0;
}

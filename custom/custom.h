// The customisation archive of a package: unpacked under /tmp/oem, each part it
// carries installed on its own (manufacturing and configuration information
// through loadtools, the neutral boot logo and the resource bundle through
// flash_tool).
#pragma once

#include <cstdint>

// The parts an archive may carry, as members under "oem/".
inline constexpr const char *UPDATE_CUSTOM_PARTS[] = {"manuinfo.txt", "cfginfo.txt", "bootlogo_non.gz", "res.zip"};
// The largest each part may be, unpacked, in bytes: the two information files
// are a few lines of text, the logo one compressed picture, the resource
// bundle the web pages' pictures and texts. A part stated (or found) larger is
// not unpacked (not installed): it would fill /tmp, which is memory.
inline constexpr uint64_t UPDATE_CUSTOM_PART_MAX[] = {64u << 10, 64u << 10, 8u << 20, 32u << 20};
static_assert(sizeof(UPDATE_CUSTOM_PART_MAX) / sizeof(UPDATE_CUSTOM_PART_MAX[0]) ==
              sizeof(UPDATE_CUSTOM_PARTS) / sizeof(UPDATE_CUSTOM_PARTS[0]));

// 0, or the unpack command's non-zero status (-1 when it could not be built;
// 9, as unzip answers a file that is no archive, when the archive's directory
// cannot be read whole in either form: nothing is unpacked then). A failing
// part is only logged. Members other than the parts are never unpacked, and a
// part that is not a plain file inside oem/, or is larger than its limit, is
// skipped and reported.
int UPDATE_LoadCustom(const char *pszArchive);

// 0 when /tmp/oem/NAME is absent; else the status of the move or of flash_tool
// (a failed move writes nothing); -1 for a part that is not a regular file.
int UPDATE_LoadLogoFile(const char *pszName);

// The same for the resource bundle, repacked into /tmp/res_compress.tar.gz
// first (a failed repack writes nothing).
int UPDATE_LoadResFile(const char *pszName);

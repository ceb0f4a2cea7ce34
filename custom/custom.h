// The customisation archive of a package: unpacked under /tmp/oem, each part it
// carries installed on its own (manufacturing and configuration information
// through loadtools, the neutral boot logo and the resource bundle through
// flash_tool).
#pragma once

#include <vector>

// The parts an archive may carry, as members under "oem/".
inline constexpr const char *UPDATE_CUSTOM_PARTS[] = {"manuinfo.txt", "cfginfo.txt", "bootlogo_non.gz", "res.zip"};

// 0, or the unpack command's non-zero status (-1 when it could not be built).
// A failing part is only logged. Members other than the parts are never
// unpacked, and a part that is not a plain file inside oem/ is skipped and
// reported.
int UPDATE_LoadCustom(const char *pszArchive);

// The parts UPDATE_LoadCustom would unpack from the archive, each member it
// would skip reported; bScanned tells whether its member list could be read
// (if not, every part is named and unzip decides).
[[nodiscard]] std::vector<const char *> UPDATE_CustomPartsToUnpack(const char *pszArchive, bool &bScanned);

// 0 when /tmp/oem/NAME is absent; else the status of the move or of flash_tool
// (a failed move writes nothing); -1 for a part that is not a regular file.
int UPDATE_LoadLogoFile(const char *pszName);

// The same for the resource bundle, repacked into /tmp/res_compress.tar.gz
// first (a failed repack writes nothing).
int UPDATE_LoadResFile(const char *pszName);

// Reading the member list of a ZIP archive without unpacking it, so that an
// archive from outside can be judged before anything of it is written.
#pragma once

#include <string>
#include <vector>

struct UPDATE_ZIP_MEMBER_S {
    std::string strName;      // as stored (any bytes)
    bool bDir = false;        // a directory entry
    bool bLink = false;       // a symbolic link
    bool bEncrypted = false;  // unpacking would ask for a password
    bool bLocalOk = false;    // its local header is there and names the same member
};

// The members of the archive at pszPath, in the order of its central directory.
// 0, or -1 when the file is not an archive this reader can vouch for (no end
// record, a multi-part or 64-bit archive, a damaged directory).
[[nodiscard]] int UPDATE_ZipScan(const char *pszPath, std::vector<UPDATE_ZIP_MEMBER_S> &vMembers);

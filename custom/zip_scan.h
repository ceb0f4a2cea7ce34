// Reading the member list of a ZIP archive without unpacking it, so that an
// archive from outside can be judged before anything of it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct UPDATE_ZIP_MEMBER_S {
    std::string strName;      // as stored (any bytes)
    bool bDir = false;        // a directory entry
    bool bLink = false;       // a symbolic link
    bool bEncrypted = false;  // unpacking would ask for a password
    bool bLocalOk = false;    // its local header is there and names the same member
    uint64_t ullSize = 0;     // the unpacked size the directory states
};

// The members of the archive at pszPath (a plain file; a link there is not
// followed), in the order of its central directory, read in the classic or the
// 64-bit form. 0, or -1 when the file is not an archive this reader can vouch
// for: no end record ending the file, a multi-part archive, a field that points
// to a 64-bit record that is not there or says otherwise, a directory that
// overruns itself, its file or its size limit, or holds more or less than it
// counts.
[[nodiscard]] int UPDATE_ZipScan(const char *pszPath, std::vector<UPDATE_ZIP_MEMBER_S> &vMembers);

// The same for an archive held in memory.
[[nodiscard]] int UPDATE_ZipScanBytes(const unsigned char *pucData, size_t uLen,
                                      std::vector<UPDATE_ZIP_MEMBER_S> &vMembers);

// Update eligibility: compatibility list, version ordering, board groups.
#pragma once

#include <cstdint>

// What UPDATE_CheckUpdateValid leaves behind for the boot loader environment
// decision, which runs later in the same worker thread.
struct UPDATE_ELIGIBLE_VERSIONS_S {
    char szLocalInnerVersion[129]; // installed inner version ("INN:" of /.version)
    char szImagePubVersion[129];   // public version from the package head
};
// The versions of the last check (empty before one ran); only the check writes them.
[[nodiscard]] const UPDATE_ELIGIBLE_VERSIONS_S &UPDATE_EligibleVersions();

// Head text (256 bytes) and compatibility list (1792 bytes) are split in place
// at '$', so both must be writable. *puCrcNum is written only when the head
// has a fourth field. UPDATE_RESULT_OK may install; UPDATE_RESULT_NOT_NEWER
// (-2) version unreadable or not newer; UPDATE_RESULT_BOARD (-3) board not in
// the list (runtime/result.h).
int UPDATE_CheckUpdateValid(int iForceFlag, char *pszHead, char *pszCompatList, uint32_t *puCrcNum);

// 0 when pszBoardType is among the first 64 names of the list, else -1.
// The list is split in place.
int UPDATE_CheckBoardCompat(char *pszCompatList, const char *pszBoardType);

// 1 when the board type is one of the build's group names, else 0.
int UPDATE_IsBoardInGroup1();
int UPDATE_IsBoardInGroup2();

// The build's names of group 1 or 2, comma-separated ("" for any other group).
[[nodiscard]] const char *UPDATE_BoardGroupNames(int iGroup);

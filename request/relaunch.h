// Self-relocation into RAM, the relaunch of a package's own update tool, the
// single-instance guard and the hard links of the install steps.
#pragma once

#include <cstdint>
#include <string>

// 0 when already running from /tmp/memupdate or /tmp/busybox; otherwise replaces
// the process with a copy at /tmp/memupdate and returns non-zero only on failure.
[[nodiscard]] int UPDATE_RunInMemory(char *argv[]);
// The path by which the running executable can be copied: what /proc/self/exe
// names, or /proc/<pid>/exe when that names a file removed or renamed over since
// the start ("... (deleted)", as after another run placed its copy at
// /tmp/memupdate). 0, or -1 with errno (ENAMETOOLONG for 64 characters or more).
[[nodiscard]] int UPDATE_SelfExePath(std::string &strPath);
// Runs the second stage /tmp/busybox with the words update, -local, pszDir, the
// blank-separated words of pszParam and -loop, without a shell. Its exit status,
// or -1.
[[nodiscard]] int UPDATE_LaunchUpdate(const char *pszDir, const char *pszParam);
// Number of running processes named pszName (pidof), or -1.
[[nodiscard]] int FUNC_CountPid(const char *pszName);

struct UPDATE_LINK_S {
    char szLinkName[513]; // path of the link to create
    char szBinName[513];  // path of the existing package file
    int32_t iLinked;      // 1 once the link exists
};
[[nodiscard]] int UPDATE_CreateHardLink(const UPDATE_LINK_S *pstLink);

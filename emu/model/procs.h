// The processes of one emulated root: those of the caller's user whose
// environment names the root (NVRUPD_ROOT, compared with links resolved).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The root without trailing slashes and, when it exists, with links resolved,
// so that two spellings of one root compare equal.
[[nodiscard]] std::string EMU_CanonRoot(const std::string &strRoot);

// True when process iPid belongs to the caller's user and its environment has
// NVRUPD_ROOT naming strCanonRoot (already canonical).
[[nodiscard]] bool EMU_ProcOnRoot(pid_t iPid, const std::string &strCanonRoot);

// Every process on the root (canonical) but iExclude, in /proc order.
[[nodiscard]] std::vector<pid_t> EMU_RootPids(const std::string &strCanonRoot, pid_t iExclude);

// A small /proc file of one process, whole; false when it cannot be read.
[[nodiscard]] bool EMU_ReadProcFile(const std::string &strPath, std::string &strOut);

// The words of a NUL-separated /proc file (environ, cmdline).
[[nodiscard]] std::vector<std::string> EMU_SplitNul(const std::string &str);

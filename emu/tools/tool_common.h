// Shared by the device tool doubles and the nvrupd-emu commands.
#pragma once

#include "emu/model/procs.h"
#include "platform/io.h"

#include <sys/types.h>

#include <string>
#include <vector>

// The emulated root the double belongs to: $NVRUPD_ROOT, else the root its
// executable lies in (ROOT/.emu/bin/nvrupd-emu). "" when neither is known.
std::string EMU_ToolRoot(const char *pszArgv0);


// Records the call; a failure is reported on stderr (the tool still runs).
void EMU_ToolRecord(const std::string &strRoot, const std::vector<std::string> &vWords);

// True for a numeric IPv4 address in 127.0.0.0/8, in any of its numeric
// spellings, or the word "localhost"; names are never resolved, so no lookup
// leaves the machine.
bool EMU_ParseLoopback(const char *pszHost, unsigned int &uAddrNet);

// Copies a file through a temporary name (so a half copy never takes its place)
// and gives it uMode. 0, or -1 with errno.
[[nodiscard]] int EMU_CopyFile(const std::string &strFrom, const std::string &strTo, mode_t uMode);


// True when process iPid goes by one of the names, as pidof matches them (its
// comm, its argv[0], or for an ARM program run through the user-mode
// emulator, the program behind the interpreter).
[[nodiscard]] bool EMU_ProcGoesBy(pid_t iPid, const std::vector<std::string> &vNames);

int EMU_PidofMain(const std::string &strRoot, int argc, char *argv[]);
int EMU_NandwriteMain(const std::string &strRoot, int argc, char *argv[]);
int EMU_TftpMain(const std::string &strRoot, int argc, char *argv[]);
int EMU_FtpgetMain(const std::string &strRoot, int argc, char *argv[]);
int EMU_SleepMain(int argc, char *argv[]);

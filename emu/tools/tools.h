// The device tool doubles of the emulated device. They all live in the one
// nvrupd-emu executable and are reached through links named after the tools.
#pragma once

// True when pszTool (the basename of argv[0]) names one of the doubles.
bool EMU_IsToolName(const char *pszTool);
// Run the double named pszTool; returns the exit status.
int EMU_ToolMain(const char *pszTool, int argc, char *argv[]);
// Lay the doubles into an emulated device (called at the end of `create`);
// pszEmuExe is the nvrupd-emu executable to copy. 0 on success, -1 with a
// message on stderr.
int EMU_InstallTools(const char *pszRoot, const char *pszEmuExe);

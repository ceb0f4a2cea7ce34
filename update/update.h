// The update applet: applet dispatch, the command-line parser, the main sequence
// of a run, the version display and the reboot.
#pragma once

#include "request/request.h"

#include <cstdint>

// ---- command line (update.cpp) ---------------------------------------------
// 0; -1 when file words were collected or the first word's argument count is
// wrong; -2 when a value-taking option is the last word (the command line is
// refused: nothing past argv is read). pszFileWords is UPDATE_CMD_LEN bytes,
// zero-filled by the caller; what does not fit is cut at 511 characters.
[[nodiscard]] int UPDATE_ParseArgs(int argc, char *argv[], UPDATE_PARAM_S *pstParam, char *pszFileWords);

// ---- entry and main sequence (update.cpp) -----------------------------------
// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that the caller
// left closed, so that no file the tool or its flash applets open later (a
// flash device, the update log) takes such a number and receives the console
// lines. Called first by the process entry. 0, or -1 when one stays closed.
[[nodiscard]] int UPDATE_OpenStdFds();
int UPDATE_Main(int argc, char *argv[]);
void UPDATE_ShowVersion(int iMode);
void UPDATE_Reboot();
int UPDATE_Fix(uint8_t ucValue);
// The end of an install whose status is iStatus (bThreaded: it ran in the
// worker under the watch loop): failure lines and clean-up, flash unlock, the
// result report after success, and the reboot unless the request says -wait
// or -check. Part of UPDATE_Main.
void UPDATE_EndRun(UPDATE_PARAM_S *pstParam, int iStatus, int bThreaded);

// The commands of nvrupd-emu (create, dump, bad, fault, calls, boot, status) and what they share.
// Each takes its own argv: argv[0] is the command's name.
#pragma once

#include "emu/model/flash.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Exit status of a command line that cannot be taken (an unknown option, a
// missing or malformed value, words missing or left over); 1 is a failure.
#define EMU_EXIT_USAGE 2

int EMU_CreateMain(int argc, char *argv[]);
int EMU_DumpMain(int argc, char *argv[]);
int EMU_BadMain(int argc, char *argv[]);
int EMU_FaultMain(int argc, char *argv[]);
int EMU_CallsMain(int argc, char *argv[]);
int EMU_BootMain(int argc, char *argv[]);
int EMU_StatusMain(int argc, char *argv[]);

// Takes a digest of every partition (all nodes but the whole chip) into
// ROOT/.emu/powercut-before, which `boot` compares with. 0, or -1 with errno.
[[nodiscard]] int EMU_SnapshotPartitions(const std::string &strRoot);

// Defaults of `create`, shown in the help text.
inline constexpr const char *g_pszDefBoardType = "NVR-GA08";
inline constexpr const char *g_pszDefUbootRev = "V158";
inline constexpr const char *g_pszDefPub = "B3216P05";
inline constexpr const char *g_pszDefInn = "KRDXV300R003B03";
inline constexpr const char *g_pszDefBuild = "2026-01-15 10:20:30";

// The build's profile: the one FLASH_InitLayout binds.
[[nodiscard]] int EMU_DefaultProfile();

// The path without trailing slashes ("/" stays).
[[nodiscard]] std::string EMU_StripSlashes(std::string str);

// Text of the device as shown on the terminal: control bytes (a package's
// names reach the log and the reports) as \xNN, so that they cannot drive the
// terminal; tabs and UTF-8 stay.
[[nodiscard]] std::string EMU_Shown(std::string_view sv);

// A number (decimal or 0x hexadecimal) for option pszOpt; false with a message.
[[nodiscard]] bool EMU_ParseNumber(const char *pszOpt, const char *pszValue, uint64_t &ull);

// ROOT and DEVICE of the flash commands; the node is looked up in the root.
// -1 with a message.
[[nodiscard]] int EMU_OpenTarget(const char *pszRoot, const char *pszDevice, std::string &strRoot,
                                 EMU_MTD_NODE_S &stNode);

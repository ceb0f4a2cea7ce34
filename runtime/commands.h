// Running outside programs, and the small command operations built on that:
// stopping the device application, removing the tool's temporary files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Limits of a command line run without a shell (FUNC_ExecCmd): the line in
// FUNC_CMD_LEN bytes, at most FUNC_ARG_NUM words of fewer than FUNC_ARG_LEN
// characters each.
inline constexpr size_t FUNC_CMD_LEN = 512;
inline constexpr size_t FUNC_ARG_NUM = 30;
inline constexpr size_t FUNC_ARG_LEN = 64;

// Set once the device application has been stopped (at most once per process).
extern int g_bAppStopped;

// Runs pszCmd through the system shell and waits. 0 for a wait status of 0, the
// shell's exit status after a normal exit, -1 when the shell did not start or
// was ended by a signal.
int FUNC_System(const char *pszCmd);

// The words of svLine, split at blanks and tabs (a run of them is one
// separator; none leads to an empty word), in order. The one splitter of the
// command lines run without a shell.
[[nodiscard]] std::vector<std::string_view> FUNC_SplitWords(std::string_view svLine);

// Splits pszCmd at blanks and tabs (FUNC_SplitWords) and runs the first word as a program path,
// without a shell. Limits: 511 characters, 30 words of at most 63 characters;
// beyond them nothing runs and the result is -1.
int FUNC_ExecCmd(const char *pszCmd);

// Whether FUNC_ExecCmd would run pszCmd at all (within the limits above, at
// least one word). Nothing runs and nothing is logged.
[[nodiscard]] bool FUNC_CmdFits(const char *pszCmd);

// Runs the program at apszArgv[0] (no PATH search) with that null-terminated
// vector and waits. The child's exit status (1 when it could not be executed),
// or -1 when it could not be created, could not be waited for, or was ended by a
// signal.
int FUNC_Exec(char *const apszArgv[]);

// FUNC_Exec with two options: pszOutFile (may be nullptr) receives the child's
// standard output (a fresh file: whatever was at the name is removed first, never
// written through); with bNotStartedIsError a program that cannot be executed
// gives -1 instead of the child's status 1.
int FUNC_ExecOpt(char *const apszArgv[], const char *pszOutFile, bool bNotStartedIsError);

// FUNC_Exec with the child's standard output read through a pipe into strOut
// (at most uMax bytes kept; the rest is read and dropped). No file is involved,
// so no other process can change or remove the answer. -1 also when the program
// cannot be executed.
int FUNC_ExecCapture(char *const apszArgv[], std::string &strOut, size_t uMax);

// Writes pszWord into pszBuf as one shell word: unchanged when it holds only
// characters the shell takes literally, else single-quoted. 0, or -1 when it
// does not fit uSize.
[[nodiscard]] int FUNC_ShellWord(const char *pszWord, char *pszBuf, size_t uSize);

// Sets g_bAppStopped and runs "killall daemon core"; the raw shell status.
int UPDATE_StopDeviceApp();
// rm -rf /tmp/Program.bin /tmp/psResult
int UPDATE_CleanPkgFiles();
// UPDATE_CleanPkgFiles, then rm -rf /tmp/update_rate.log; the latter's status.
int UPDATE_CleanTmpFiles();

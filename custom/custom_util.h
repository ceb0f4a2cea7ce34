// Small helpers shared by the customisation modules.
#pragma once

#include <cstddef>
#include <string>

// Command lines of this module are built in buffers of this size.
inline constexpr size_t UPDATE_CUSTOM_CMD_LEN = 512;

// printf into pszBuf (UPDATE_CUSTOM_CMD_LEN bytes). 0, or -1 when the line does
// not fit: a cut command line is never run.
[[nodiscard]] int UPDATE_CustomCmd(char *pszBuf, const char *pszFmt, ...) __attribute__((format(printf, 2, 3)));

// pszPath as one shell word (unchanged when it is plain); "" when it cannot be
// written as one within a command line.
[[nodiscard]] std::string UPDATE_CustomWord(const char *pszPath);

// What lies at a path, without following a link there.
enum UPDATE_ENTRY_E {
    UPDATE_ENTRY_NONE,    // nothing (or the path cannot be looked at)
    UPDATE_ENTRY_FILE,    // a regular file
    UPDATE_ENTRY_OTHER,   // a link, a directory, a device, ...
};
[[nodiscard]] UPDATE_ENTRY_E UPDATE_CustomEntry(const char *pszPath);

// Text from outside (archive member names, XML text) made fit for one log line:
// cut to uMax bytes, control characters escaped as the log escapes them (a
// '?' of the name stays a '?').
[[nodiscard]] std::string UPDATE_CustomPrintable(const char *pData, size_t uLen, size_t uMax = 255);
[[nodiscard]] std::string UPDATE_CustomPrintable(const std::string &str, size_t uMax = 255);

// A fixed directory path without its trailing slash ("/tmp/oem/" -> "/tmp/oem").
[[nodiscard]] std::string UPDATE_CustomDir(const char *pszDir);

// The update log and the console. UPDATE_LOG writes one timestamped line to the
// update log (when it is open) and the bare message to the console;
// UPDATE_LOG_FILE writes the log line alone. Each line is one write, so the main
// thread and the worker never mix within a line.
//
// Control characters of the values (%s, %c) are written as C escapes (\n, \r,
// \t, \x1b ...), so that a value from outside can never add a line of its own;
// line breaks that a message needs belong in its format text, which is kept as
// written.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

// Base name of a source path, at compile time.
constexpr const char *UPDATE_BaseName(const char *pszPath)
{
    const char *pszBase = pszPath;
    for (const char *p = pszPath; *p != '\0'; p++) {
        if (*p == '/') {
            pszBase = p + 1;
        }
    }
    return pszBase;
}

void UPDATE_LogWrite(int bConsole, const char *pszFile, int iLine, const char *pszFmt, ...)
    __attribute__((format(printf, 4, 5)));

// UPDATE_LOG without the line break, in the log and on the console alike (a
// prompt that the operator answers on the same line).
void UPDATE_LogWriteNoEol(const char *pszFile, int iLine, const char *pszFmt, ...) __attribute__((format(printf, 3, 4)));

#define UPDATE_LOG_NOEOL(fmt, ...) \
    UPDATE_LogWriteNoEol(UPDATE_BaseName(__FILE__), __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define UPDATE_LOG(fmt, ...) UPDATE_LogWrite(1, UPDATE_BaseName(__FILE__), __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define UPDATE_LOG_FILE(fmt, ...) \
    UPDATE_LogWrite(0, UPDATE_BaseName(__FILE__), __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

// Text as the log writes a value: control characters as C escapes (\n, \r,
// \t, \xHH), everything else as it is. For messages built before they reach
// the log, so that every message shows an outside byte the same way.
[[nodiscard]] std::string UPDATE_LogEscape(const char *pData, size_t uLen);
// The same for a C string (an empty text for nullptr).
[[nodiscard]] std::string UPDATE_Escaped(const char *psz);
// printf as the log formats a message: the values' control characters escaped,
// the format's own text as written (for lines written elsewhere, such as the
// flash applets' error lines).
[[nodiscard]] std::string UPDATE_VFormatEscaped(const char *pszFmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Console-only line (message plus line break), flushed.
void UPDATE_Print(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));

// Where console lines go: standard output on the device. Workstation tools that
// print their own results there send the device code's console lines to
// standard error instead.
void UPDATE_LogSetConsole(FILE *pConsole);

// The process-wide log stream. Open appends to (and creates, with mode 0644
// whatever the umask) the given path as "a+" does; returns 0 or -1. Close is safe when nothing is open.
[[nodiscard]] int UPDATE_LogOpen(const char *pszPath);
void UPDATE_LogClose();
[[nodiscard]] bool UPDATE_LogIsOpen();

// Closes the update log when a run's scope ends, on every way out, unless Keep()
// was called (a worker that may outlive the scope still writes to it).
class UPDATE_LogScope {
public:
    UPDATE_LogScope() = default;
    ~UPDATE_LogScope()
    {
        if (!m_bKeep) {
            UPDATE_LogClose();
        }
    }
    UPDATE_LogScope(const UPDATE_LogScope &) = delete;
    UPDATE_LogScope &operator=(const UPDATE_LogScope &) = delete;
    void Keep() { m_bKeep = true; }

private:
    bool m_bKeep = false;
};

// fwpkg: build, inspect, verify and extract upgrade packages.
#include "tools/fwpkg.h"
#include "platform/io.h"
#include "runtime/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Printed on standard output when help is asked for and on standard error when no command is
// given. Its last line states the values of the FWPKG_EXIT_ macros, so the two must change
// together.
const char *const g_pszUsage =
    "usage: fwpkg COMMAND ...\n"
    "  create -o OUT --inner V --pub V [--field2 TEXT] [--compat NAME]... [--profile N]\n"
    "         [--kernel F] [--program F] [--activex F] [--uboot F] [--config F]\n"
    "         [--update-tool F] [--custom F] [--image INDEX=FILE[@FLASHOFFSET]]...\n"
    "         [--sign-key PRIV.pem] [--quiet]\n"
    "  info PKG [--json]       head, compatibility list, descriptors, CRC, signer\n"
    "  verify PKG [--key PUB.pem] [--quiet]\n"
    "                          exit 0 when the stated CRC matches the data and, with\n"
    "                          --key, the package is signed with that key and intact\n"
    "  sign PKG --key PRIV.pem [-o OUT] [--quiet]\n"
    "                          sign PKG (in place unless -o); a signature it has is replaced\n"
    "  extract PKG INDEX OUT   one sub-image, as the device unpacks it\n"
    "  crc FILE [--from OFFSET] [--quiet]  CRC-32/MPEG-2 of FILE from OFFSET (default 4096)\n"
    "  vercmp IMAGE BOARD      1, 0 or -1 as the device orders two public versions\n"
    "keys are Ed25519 in PEM: openssl genpkey -algorithm ed25519 -out PRIV.pem;\n"
    "openssl pkey -in PRIV.pem -pubout -out PUB.pem\n"
    "create, verify and crc show their progress on standard error when it is a terminal\n"
    "and the pass is 64 MiB or more; --quiet: never\n"
    "exit status: 0 success, 1 failure, 2 usage error\n";

struct FWPKG_CMD_S {
    const char *pszName;
    int (*pfnRun)(int, char **);
};

// main searches this table by exact name. A new command needs an entry here and its own lines in
// g_pszUsage, which is not built from the table.
const FWPKG_CMD_S g_astCmds[] = {
    {"create", FWPKG_Create}, {"info", FWPKG_Info},   {"verify", FWPKG_Verify},
    {"extract", FWPKG_Extract}, {"crc", FWPKG_Crc}, {"vercmp", FWPKG_Vercmp}, {"sign", FWPKG_Sign},
};

} // namespace

namespace {

// Shared by the two variadic reporters, which differ in the tail and the status they return.
// vfprintf uses up ap, so the caller must not read it again and still owes the va_end.
void FWPKG_VPrintError(const char *pszFmt, va_list ap, const char *pszTail)
{
    fputs("fwpkg: ", stderr);
    vfprintf(stderr, pszFmt, ap);
    fputs(pszTail, stderr);
}

} // namespace

int FWPKG_Fail(const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    FWPKG_VPrintError(pszFmt, ap, "\n");
    va_end(ap);
    return FWPKG_EXIT_FAIL;
}

int FWPKG_UsageError(const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    FWPKG_VPrintError(pszFmt, ap, "\n(fwpkg --help for usage)\n");
    va_end(ap);
    return FWPKG_EXIT_USAGE;
}

// ulMax itself is accepted. On failure *pulValue keeps its old value, so callers must test the
// result before using it.
bool FWPKG_ParseU64(const char *psz, uint64_t ulMax, uint64_t *pulValue)
{
    unsigned long long ull = 0;
    if (!PLAT_ParseU64(psz, ull) || ull > ulMax) {
        return false;
    }
    *pulValue = ull;
    return true;
}

// An empty path means there is nothing to remove: either no file was made or it already has its
// final name.
TempOut::~TempOut()
{
    if (!m_strPath.empty()) {
        unlink(m_strPath.c_str());
    }
}

// The pattern stays in the directory of strOut, because rename cannot move a file across file
// systems. Only the last path component is ever shortened, so the directory part survives intact.
std::string FWPKG_TempBeside(const std::string &strOut)
{
    constexpr size_t uSuffix = sizeof(".XXXXXX") - 1;
    size_t uSlash = strOut.rfind('/');
    size_t uBase = (uSlash == std::string::npos) ? 0 : uSlash + 1;
    size_t uKeep = strOut.size() - uBase;
    // With NAME_MAX at 255, a 255-character name keeps 248 characters, and the 7 of the suffix
    // bring it back to 255.
    if (uKeep + uSuffix > NAME_MAX) {
        uKeep = NAME_MAX - uSuffix;
    }
    // PATH_MAX counts the terminating NUL, so the whole pattern may have at most PATH_MAX - 1
    // characters. When the directory part alone leaves no room, nothing of the name is kept and
    // creating the file reports the error.
    if (uBase + uKeep + uSuffix >= PATH_MAX) {
        uKeep = (uBase + uSuffix < PATH_MAX) ? PATH_MAX - 1 - uSuffix - uBase : 0;
    }
    return strOut.substr(0, uBase + uKeep) + ".XXXXXX";
}

int FWPKG_CheckOutput(const std::string &strOut, const std::vector<std::string> &vecInputs)
{
    struct stat stOut {};
    if (lstat(strOut.c_str(), &stOut) != 0) {
        return FWPKG_EXIT_OK; // nothing there yet; making it reports any other trouble
    }
    // A link itself is replaced, never written through; what it names decides.
    if (S_ISLNK(stOut.st_mode) && stat(strOut.c_str(), &stOut) != 0) {
        return FWPKG_EXIT_OK;
    }
    if (S_ISDIR(stOut.st_mode)) {
        return FWPKG_Fail("%s is a directory", strOut.c_str());
    }
    if (!S_ISREG(stOut.st_mode)) {
        return FWPKG_Fail("%s is not a regular file; it is not replaced", strOut.c_str());
    }
    // Device and inode are compared instead of the path text, so another spelling, a hard link or
    // a symbolic link to the same file is caught as well. An input that cannot be examined is
    // passed over here.
    for (const std::string &strIn : vecInputs) {
        struct stat stIn {};
        if (stat(strIn.c_str(), &stIn) == 0 && stIn.st_dev == stOut.st_dev && stIn.st_ino == stOut.st_ino) {
            return FWPKG_Fail("%s is the same file as the input %s; it would be lost", strOut.c_str(), strIn.c_str());
        }
    }
    return FWPKG_EXIT_OK;
}

FWPKG_ConsoleToStderr::FWPKG_ConsoleToStderr()
{
    // Text already buffered belongs to the real stdout and must leave before descriptor 1 is
    // redirected. If dup fails, nothing is redirected, since there would be no way back.
    fflush(stdout);
    m_fdSaved.Reset(dup(STDOUT_FILENO));
    if (m_fdSaved) {
        (void)dup2(STDERR_FILENO, STDOUT_FILENO);
    }
}

FWPKG_ConsoleToStderr::~FWPKG_ConsoleToStderr()
{
    // Lines buffered during the redirection are flushed while descriptor 1 still points at stderr;
    // after the restore they would mix into the tool's own output.
    fflush(stdout);
    if (m_fdSaved) {
        (void)dup2(m_fdSaved.Get(), STDOUT_FILENO);
    }
}

int main(int argc, char **argv)
{
    // Results go to standard output; what the device's own reader says goes to
    // standard error, so that --json output stays parseable.
    UPDATE_LogSetConsole(stderr);
    if (argc < 2) {
        fputs(g_pszUsage, stderr);
        return FWPKG_EXIT_USAGE;
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
        fputs(g_pszUsage, stdout);
        return FWPKG_EXIT_OK;
    }
    for (const FWPKG_CMD_S &stCmd : g_astCmds) {
        if (strcmp(argv[1], stCmd.pszName) == 0) {
            // "fwpkg create --help" asks for the usage, as "fwpkg --help" does.
            if (argc == 3 && (strcmp(argv[2], "--help") == 0 || strcmp(argv[2], "-h") == 0)) {
                fputs(g_pszUsage, stdout);
                return FWPKG_EXIT_OK;
            }
            // The handler gets only the words after the command name, so its argv[0] is already
            // the first argument, not a program name.
            return stCmd.pfnRun(argc - 2, argv + 2);
        }
    }
    return FWPKG_UsageError("unknown command '%s'", argv[1]);
}

// The device tool doubles: dispatch by name, the recorders, installation into an
// emulated device, and the `calls` listing.
#include "emu/model/records.h"
#include "emu/tools/tools.h"
#include "emu/tools/tool_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Name the update tool runs it by (basename of argv[0]) and the name it is
// recorded under.
struct EMU_TOOL_S {
    // Compared exactly and with case; EMU_FindTool strips no directory from the name it is given.
    const char *pszName;
    // EMU_ToolMain also dispatches on this name. It differs from pszName only for tmp-reboot,
    // which is recorded under the path of the script that starts it.
    const char *pszRecordName;
};

// A tool listed here without a branch of its own in EMU_ToolMain is recorded and reports success.
// To be reachable inside an emulated device it also needs an entry in g_astLinks.
constexpr EMU_TOOL_S g_astTools[] = {
    {"killall", "killall"},     {"reboot", "reboot"},         {"mount", "mount"},
    {"pidof", "pidof"},         {"loadtools", "loadtools"},   {"flash_tool", "flash_tool"},
    {"tftp", "tftp"},           {"ftpget", "ftpget"},         {"nandwrite", "nandwrite"},
    {"sleep", "sleep"},         {"tmp-reboot", "/tmp/reboot"},
};

// The links laid into ROOT, each pointing at the copy in ROOT/.emu/bin.
constexpr struct {
    // Relative to the root; its directory must be among those EMU_InstallTools makes.
    const char *pszLink;
    // Relative to the directory of the link, hence one ".." from bin, two from usr/sbin and none
    // from .emu/bin. The links therefore still work when the whole root is moved.
    const char *pszTarget;
} g_astLinks[] = {
    {"bin/killall", "../.emu/bin/nvrupd-emu"},    {"bin/reboot", "../.emu/bin/nvrupd-emu"},
    {"bin/mount", "../.emu/bin/nvrupd-emu"},      {"bin/pidof", "../.emu/bin/nvrupd-emu"},
    {"bin/loadtools", "../.emu/bin/nvrupd-emu"},  {"bin/flash_tool", "../.emu/bin/nvrupd-emu"},
    {"bin/tftp", "../.emu/bin/nvrupd-emu"},       {"bin/ftpget", "../.emu/bin/nvrupd-emu"},
    {"bin/sleep", "../.emu/bin/nvrupd-emu"},      {"usr/sbin/nandwrite", "../../.emu/bin/nvrupd-emu"},
    {".emu/bin/tmp-reboot", "nvrupd-emu"},
};

// The script finds the root from its own place in ROOT/tmp. It starts the double through the
// tmp-reboot link, so that the call is told apart from bin/reboot. With exec the exit status of
// the double becomes that of the script.
constexpr const char *g_pszRebootScript =
    "#!/bin/sh\n"
    "# The device script /tmp/reboot of an emulated device: only recorded.\n"
    "exec \"$(dirname \"$0\")/../.emu/bin/tmp-reboot\" \"$@\"\n";

const EMU_TOOL_S *EMU_FindTool(const char *pszTool)
{
    if (pszTool == nullptr) {
        return nullptr;
    }
    for (const auto &st : g_astTools) {
        if (strcmp(st.pszName, pszTool) == 0) {
            return &st;
        }
    }
    return nullptr;
}

// Makes each missing directory along the path. For "/a/b" it tries "/a" and then "/a/b": the
// search starts at index 1, so the leading slash gives no part of its own. An empty path makes
// nothing and fails at the final stat.
int EMU_MakeDirs(const std::string &strPath)
{
    std::string strPart;
    size_t uPos = 0;
    while (uPos != std::string::npos) {
        uPos = strPath.find('/', uPos + 1);
        strPart = strPath.substr(0, uPos);
        if (strPart.empty()) {
            continue;
        }
        if (mkdir(strPart.c_str(), 0755) != 0 && errno != EEXIST) {
            return -1;
        }
    }
    // mkdir reports EEXIST for a plain file as well, so this check confirms that the path really
    // is a directory.
    struct stat st;
    return (stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

// loadtools and flash_tool: keep a copy of every file they were handed, so a
// test can see what would have reached the device.
void EMU_KeepFiles(const std::string &strRoot, int argc, char *argv[])
{
    std::string strDir = strRoot + "/.emu/files";
    // Every argument is tried as a path; options and other words that name no regular file are
    // passed over. A failed copy is reported but doesn't change the exit status of the tool.
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const char *pszBase = strrchr(argv[i], '/');
        pszBase = (pszBase != nullptr) ? pszBase + 1 : argv[i];
        if (strcmp(pszBase, "") == 0 || strcmp(pszBase, ".") == 0 || strcmp(pszBase, "..") == 0) {
            continue;
        }
        // Copies are kept by base name in one directory, so a later "b/x.bin" replaces an earlier
        // "a/x.bin".
        if (EMU_MakeDirs(strDir) != 0 || EMU_CopyFile(argv[i], strDir + "/" + pszBase, 0644) != 0) {
            fprintf(stderr, "%s: cannot keep a copy of %s: %s\n", argv[0], argv[i], strerror(errno));
        }
    }
}

// loadtools and flash_tool exit with 0 unless ROOT/.emu/exit/TOOL says otherwise:
// lines "STATUS" or "STATUS WORD"; the first line without a WORD, or whose WORD
// is an argument of the call or the base name of one, gives the status.
int EMU_ToolStatus(const std::string &strRoot, const char *pszTool, int argc, char *argv[])
{
    FILE *pf = fopen((strRoot + "/.emu/exit/" + pszTool).c_str(), "re");
    if (pf == nullptr) {
        return 0;
    }
    int iStatus = 0;
    char szLine[512];
    while (fgets(szLine, sizeof(szLine), pf) != nullptr) {
        int iLine = 0;
        // As large as the line, and the scan below stops at 511 characters, which leaves room for
        // the terminator.
        char szWord[sizeof(szLine)] = "";
        int n = sscanf(szLine, "%d %511s", &iLine, szWord);
        // Blank lines and lines that don't begin with a number are skipped.
        if (n < 1) {
            continue;
        }
        bool bMatch = (n == 1);
        for (int i = 1; !bMatch && i < argc; ++i) {
            const char *pszBase = strrchr(argv[i], '/');
            pszBase = (pszBase != nullptr) ? pszBase + 1 : argv[i];
            bMatch = strcmp(argv[i], szWord) == 0 || strcmp(pszBase, szWord) == 0;
        }
        // The first match ends the search, so specific lines must precede a general one. With "3
        // kernel.bin" followed by "1", a call given /tmp/kernel.bin exits with 3 and any other
        // with 1. If no line matches, the status stays 0.
        if (bMatch) {
            iStatus = iLine;
            break;
        }
    }
    fclose(pf);
    return iStatus;
}

// Gives "/r/bin" for "/r/bin/pidof", "/" for "/pidof" and "." for a name without a slash.
std::string EMU_Dirname(const std::string &str)
{
    size_t u = str.rfind('/');
    if (u == std::string::npos) {
        return ".";
    }
    return (u == 0) ? "/" : str.substr(0, u);
}

} // namespace

// Copies a file through a temporary name, so a half copy never takes its place.
int EMU_CopyFile(const std::string &strFrom, const std::string &strTo, mode_t uMode)
{
    PLAT_OsFd fdIn(open(strFrom.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fdIn) {
        return -1;
    }
    // The temporary file lies beside the target, so the rename stays within one file system and
    // replaces the target in one step.
    std::string strTmp = strTo + ".part";
    PLAT_OsFd fdOut(open(strTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, uMode));
    if (!fdOut) {
        return -1;
    }
    std::vector<char> vBuf(65536);
    for (;;) {
        ssize_t n = PLAT_ReadAll(fdIn.Get(), vBuf.data(), vBuf.size(), ::read);
        if (n < 0 || (n > 0 && PLAT_WriteAll(fdOut.Get(), vBuf.data(), static_cast<size_t>(n), ::write) != n)) {
            unlink(strTmp.c_str());
            return -1;
        }
        if (n == 0) {
            break;
        }
    }
    // The mode given to open is cut by the umask and ignored for a leftover .part file, so it is
    // set again here. The close is checked before the rename because a write error may first show
    // up there.
    if (fchmod(fdOut.Get(), uMode) != 0 || fdOut.Close() != 0 || rename(strTmp.c_str(), strTo.c_str()) != 0) {
        unlink(strTmp.c_str());
        return -1;
    }
    return 0;
}


std::string EMU_ToolRoot(const char *pszArgv0)
{
    const char *pszEnv = getenv("NVRUPD_ROOT");
    // An empty variable counts as unset.
    if (pszEnv != nullptr && pszEnv[0] != '\0') {
        return EMU_CanonRoot(pszEnv);
    }
    // The executable itself lies at ROOT/.emu/bin/nvrupd-emu.
    char sz[PATH_MAX];
    // readlink adds no terminator, so one byte of the buffer is held back for it.
    ssize_t n = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    if (n > 0) {
        sz[n] = '\0';
        std::string_view sv(sz);
        constexpr std::string_view svTail = "/.emu/bin/nvrupd-emu";
        // The path must be longer than the tail, so an empty prefix is not taken for a root.
        if (sv.size() > svTail.size() && sv.substr(sv.size() - svTail.size()) == svTail) {
            return std::string(sv.substr(0, sv.size() - svTail.size()));
        }
    }
    // Or a link to it: ROOT/bin/NAME, ROOT/usr/sbin/NAME.
    if (pszArgv0 != nullptr && strchr(pszArgv0, '/') != nullptr) {
        std::string strDir = EMU_CanonRoot(EMU_Dirname(pszArgv0));
        std::string_view sv(strDir);
        // "/r/usr/sbin" and "/r/bin" both give "/r". The check for .emu below keeps an ordinary
        // directory of the host, such as "/usr" from "/usr/bin", from passing as an emulated root.
        for (std::string_view svTail : {std::string_view("/usr/sbin"), std::string_view("/bin")}) {
            if (sv.size() > svTail.size() && sv.substr(sv.size() - svTail.size()) == svTail) {
                std::string strRoot(sv.substr(0, sv.size() - svTail.size()));
                struct stat st;
                if (stat((strRoot + "/.emu").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    return strRoot;
                }
            }
        }
    }
    return "";
}

void EMU_ToolRecord(const std::string &strRoot, const std::vector<std::string> &vWords)
{
    if (EMU_RecordCall(strRoot.c_str(), vWords) != 0) {
        fprintf(stderr, "%s: cannot record the call under %s: %s\n", vWords.empty() ? "nvrupd-emu" : vWords[0].c_str(),
                strRoot.c_str(), strerror(errno));
    }
}

// Sets uAddrNet, in network byte order, only when it returns true.
bool EMU_ParseLoopback(const char *pszHost, unsigned int &uAddrNet)
{
    if (pszHost == nullptr || pszHost[0] == '\0') {
        return false;
    }
    if (strcmp(pszHost, "localhost") == 0) {
        uAddrNet = htonl(INADDR_LOOPBACK);
        return true;
    }
    // Every numeric form a device's tools accept ("127.0.1", "0x7f000001"),
    // but nothing after it: the address checked is the address used.
    if (strspn(pszHost, "0123456789abcdefABCDEFxX.") != strlen(pszHost)) {
        return false;
    }
    struct in_addr stAddr;
    // inet_aton also takes short and hexadecimal forms: "127.1" and "0x7f000001" both mean
    // 127.0.0.1. The value is turned to host order first, so that the shift leaves the leading
    // byte, here 127.
    if (inet_aton(pszHost, &stAddr) == 0 || (ntohl(stAddr.s_addr) >> 24) != 127) {
        return false;
    }
    uAddrNet = stAddr.s_addr;
    return true;
}

bool EMU_IsToolName(const char *pszTool) { return EMU_FindTool(pszTool) != nullptr; }

// Looks the tool up, finds the root, records the call and then acts. Nothing is recorded or done
// without a known tool and a root. The argc check guards argv[0], from which the root may be
// derived.
int EMU_ToolMain(const char *pszTool, int argc, char *argv[])
{
    const EMU_TOOL_S *pstTool = EMU_FindTool(pszTool);
    if (pstTool == nullptr || argc < 1) {
        fprintf(stderr, "nvrupd-emu: %s is not a tool of the emulated device\n", pszTool ? pszTool : "(null)");
        return 1;
    }
    std::string strRoot = EMU_ToolRoot(argv[0]);
    if (strRoot.empty()) {
        // Without an emulated device there is nothing this double may act on.
        fprintf(stderr, "%s: not part of an emulated device (set NVRUPD_ROOT)\n", pszTool);
        return 1;
    }
    std::string strName = pstTool->pszRecordName;
    if (strName == "tftp") {
        return EMU_TftpMain(strRoot, argc, argv);
    }
    // The fetching tools leave before the common recording below. For ftpget this matters because
    // it records its own call with the password masked, and the code below would store the words
    // as given.
    if (strName == "ftpget") {
        return EMU_FtpgetMain(strRoot, argc, argv);
    }
    std::vector<std::string> vWords{strName};
    for (int i = 1; i < argc; ++i) {
        vWords.emplace_back(argv[i]);
    }
    // Recorded before the tool acts, so the call is on record even if the action fails.
    EMU_ToolRecord(strRoot, vWords);
    if (strName == "loadtools" || strName == "flash_tool") {
        EMU_KeepFiles(strRoot, argc, argv);
        return EMU_ToolStatus(strRoot, strName.c_str(), argc, argv);
    }
    if (strName == "pidof") {
        return EMU_PidofMain(strRoot, argc, argv);
    }
    if (strName == "nandwrite") {
        return EMU_NandwriteMain(strRoot, argc, argv);
    }
    if (strName == "sleep") {
        return EMU_SleepMain(argc, argv);
    }
    // killall, reboot, mount and /tmp/reboot end here: they are recorded and report success
    // without doing anything.
    return 0;
}

// Lays out the directories, the executable, the links and the reboot script, in that order, since
// each step needs the directories. It can be repeated on an existing root, where links and script
// are replaced. It stops at the first error and leaves the earlier steps in place.
int EMU_InstallTools(const char *pszRoot, const char *pszEmuExe)
{
    if (pszRoot == nullptr || pszRoot[0] == '\0' || pszEmuExe == nullptr || pszEmuExe[0] == '\0') {
        fprintf(stderr, "nvrupd-emu: no root or executable to install the device tools from\n");
        return -1;
    }
    std::string strRoot(pszRoot);
    for (const char *pszDir : {"/.emu/bin", "/bin", "/usr/sbin", "/tmp"}) {
        if (EMU_MakeDirs(strRoot + pszDir) != 0) {
            fprintf(stderr, "nvrupd-emu: cannot make %s%s: %s\n", pszRoot, pszDir, strerror(errno));
            return -1;
        }
    }
    std::string strExe = strRoot + "/.emu/bin/nvrupd-emu";
    std::string strSrcReal = EMU_CanonRoot(pszEmuExe);
    // The copy is skipped when the given executable already is the one installed in this root, for
    // example when it is run from there.
    if (strSrcReal != EMU_CanonRoot(strExe) && EMU_CopyFile(pszEmuExe, strExe, 0755) != 0) {
        fprintf(stderr, "nvrupd-emu: cannot copy %s to %s: %s\n", pszEmuExe, strExe.c_str(), strerror(errno));
        return -1;
    }
    for (const auto &st : g_astLinks) {
        std::string strLink = strRoot + "/" + st.pszLink;
        // symlink doesn't replace an existing name, so the old one goes first. On a fresh root
        // there is none, and ENOENT is expected.
        if (unlink(strLink.c_str()) != 0 && errno != ENOENT) {
            fprintf(stderr, "nvrupd-emu: cannot replace %s: %s\n", strLink.c_str(), strerror(errno));
            return -1;
        }
        if (symlink(st.pszTarget, strLink.c_str()) != 0) {
            fprintf(stderr, "nvrupd-emu: cannot link %s: %s\n", strLink.c_str(), strerror(errno));
            return -1;
        }
    }
    std::string strScript = strRoot + "/tmp/reboot";
    std::string strTmp = strScript + ".part";
    FILE *pf = fopen(strTmp.c_str(), "we");
    bool bOk = pf != nullptr && fputs(g_pszRebootScript, pf) >= 0;
    // Closed even after a failed write. Buffered text may reach the disk only here, so a failing
    // close counts as a failed write.
    if (pf != nullptr && fclose(pf) != 0) {
        bOk = false;
    }
    // The script is made executable before it gets its final name, so /tmp/reboot doesn't appear
    // in a state in which it can't be run.
    if (!bOk || chmod(strTmp.c_str(), 0755) != 0 || rename(strTmp.c_str(), strScript.c_str()) != 0) {
        fprintf(stderr, "nvrupd-emu: cannot write %s: %s\n", strScript.c_str(), strerror(errno));
        unlink(strTmp.c_str());
        return -1;
    }
    return 0;
}

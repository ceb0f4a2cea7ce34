// The helpers of the request that the fetch front end and the relaunch step
// share with the main sequence: usage text, validation, the start lines, and
// the words of a relaunch command line.
#include "runtime/log.h"
#include "request/request.h"
#include "request/update_util.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Stands in for the password in both log lines; its fixed length also keeps the real length out of
// the log.
constexpr const char *UPDATE_MASKED_PASSWORD = "******";

// Several spellings may share a kind, but one row per kind has bRelaunchWord true, so 0x004 is
// read from "u-boot", "u-boot.bin" or "uboot" and written back as "uboot". The array size must
// equal the number of rows: a spare entry would hold a null pszWord, which UPDATE_FindTypeWord
// would hand to strcmp.
constexpr std::array<UPDATE_TYPE_WORD_S, 14> g_astTypeWords = {{
    {"uImage", UPDATE_TYPE_UIMAGE, true},
    {"program", UPDATE_TYPE_PROGRAM, true},
    {"program.img", UPDATE_TYPE_PROGRAM, false},
    {"u-boot", UPDATE_TYPE_UBOOT, false},
    {"u-boot.bin", UPDATE_TYPE_UBOOT, false},
    {"uboot", UPDATE_TYPE_UBOOT, true},
    {"config", UPDATE_TYPE_CONFIG, true},
    {"config.img", UPDATE_TYPE_CONFIG, false},
    {"activex", UPDATE_TYPE_ACTIVEX, true},
    {"activex.img", UPDATE_TYPE_ACTIVEX, false},
    {"slvaeuboot", UPDATE_TYPE_SLAVE_UBOOT, true},
    {"slavekernel", UPDATE_TYPE_SLAVE_KERNEL, true},
    {"slaveprogram", UPDATE_TYPE_SLAVE_PROGRAM, true},
    {"all", UPDATE_TYPE_ALL, true},
}};

constexpr const char UPDATE_USAGE_BODY[] =
    "update software of device.\n"
    "\n"
    "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n"
    "\n"
    "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n"
    "\n"
    "PROTOCOL:\n"
    "        -tftp           load remote file with tftp protocol\n"
    "        -ftp            load remote file with  ftp protocol\n"
    "        -local          load file from local path\n"
    "        -mycloud        load file from cloud\n"
    "FILE:\n"
    "        all             update uImage, program and webctrl of device\n"
    "        uImage          update uImage  of device\n"
    "        program         update program of device\n"
    "        config          update config of device\n"
    "        u-boot          update u-boot  of device\n"
    "        activex         update activex and logo of device\n"
    "        slvaeuboot      update slave uboot of device\n"
    "        slavekernel     update slave kernel of device\n"
    "        slaveprogram    update slave program of device\n"
    "OPTION:\n"
    "        -username ftp username to be used\n"
    "        -password ftp password to be used\n"
    "        -reboot   reboot  device after update\n"
    "        -wait     not reboot device after update\n"
    "        -force    force update and ignore version\n"
    "        -path     path of files in tftp or ftp server\n"
    "        -help     print help\n";

} // namespace

void UPDATE_Usage()
{
    fprintf(stdout, "Update %s\n%s", UPDATE_TOOL_VERSION, UPDATE_USAGE_BODY);
    fflush(stdout);
}

int UPDATE_CheckIpAddr(const char *pszAddr)
{
    if (pszAddr == nullptr) {
        return -1;
    }
    int iDots = 0;
    int iGroup = 0;
    for (const char *p = pszAddr; *p != '\0'; p++) {
        if (*p == '.') {
            if (iGroup < 1 || iGroup > 3) {
                UPDATE_LOG("ip address  error(j)");
                return -1;
            }
            iDots++;
            iGroup = 0;
        } else if (*p >= '0' && *p <= '9') {
            if (iGroup < 4) { // enough to know the group is too long
                iGroup++;
            }
        } else {
            return -1;
        }
    }
    // No dot follows the last group, so its length is tested here; this also rejects an empty
    // string and "1.2.3.", which ends with iGroup 0.
    if (iDots != 3 || iGroup < 1 || iGroup > 3) {
        UPDATE_LOG("ip address  error(i)");
        return -1;
    }
    return 0;
}

int UPDATE_CheckParam(const UPDATE_PARAM_S *pstParam)
{
    if (pstParam == nullptr) {
        return -1;
    }
    switch (pstParam->usTransType) {
    case UPDATE_TRANS_LOCAL:
    case UPDATE_TRANS_WEB:
    case UPDATE_TRANS_CLOUD:
        return 0;
    // TFTP, its alternative number, FTP and any unlisted value go on to need a numeric remote
    // address.
    default:
        break;
    }
    if (pstParam->szRemote[0] == '\0') {
        UPDATE_Usage();
        return -1;
    }
    if (UPDATE_CheckIpAddr(pstParam->szRemote) == 0) {
        return 0;
    }
    UPDATE_LOG("invalid remote address: %s", pstParam->szRemote);
    return -1;
}

// A null pstParam leaves out the second line, which goes through UPDATE_LOG_FILE.
void UPDATE_LogStart(int argc, char *argv[], const UPDATE_PARAM_S *pstParam)
{
    char szLine[UPDATE_CMD_LEN] = {};
    bool bMaskNext = false;
    for (int i = 0; i < argc && argv[i] != nullptr; i++) {
        UPDATE_AppendCut(szLine, sizeof(szLine), bMaskNext ? UPDATE_MASKED_PASSWORD : argv[i]);
        UPDATE_AppendCut(szLine, sizeof(szLine), " ");
        // Set after the word is appended, so the option itself stays readable and only the word
        // after it is masked: "-p abc -r" is logged as "-p ****** -r ".
        bMaskNext = (strcmp(argv[i], "-p") == 0 || strcmp(argv[i], "-password") == 0);
    }
    UPDATE_LOG("Start update process: %s", szLine);
    if (pstParam != nullptr) {
        UPDATE_LOG_FILE("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s",
                        static_cast<unsigned>(pstParam->usTransType), static_cast<unsigned>(pstParam->usUpdateType),
                        static_cast<unsigned>(pstParam->usForceFlag), pstParam->szRemote, pstParam->szUser,
                        UPDATE_MASKED_PASSWORD);
    }
}

// The match is exact and case-sensitive. The result points into the constant table, so it stays
// valid for the whole run and must not be freed.
const UPDATE_TYPE_WORD_S *UPDATE_FindTypeWord(const char *pszWord)
{
    if (pszWord == nullptr) {
        return nullptr;
    }
    for (const UPDATE_TYPE_WORD_S &st : g_astTypeWords) {
        if (strcmp(st.pszWord, pszWord) == 0) {
            return &st;
        }
    }
    return nullptr;
}

void UPDATE_AppendTypeWord(uint16_t usType, int iNoDefault, char *pszParam)
{
    if (pszParam == nullptr) {
        return;
    }
    const char *pszWord = (iNoDefault == 0) ? "all" : nullptr; // a kind without a word of its own
    for (const UPDATE_TYPE_WORD_S &st : g_astTypeWords) {
        // Compares the whole value, not single bits: 0x0A3 gives "all", while a mix such as 0x003
        // matches no row and falls back to the default chosen above.
        if (st.bRelaunchWord && st.ulType == usType) {
            pszWord = st.pszWord;
            break;
        }
    }
    if (pszWord != nullptr) {
        UPDATE_AppendCut(pszParam, UPDATE_CMD_LEN, pszWord);
        UPDATE_AppendCut(pszParam, UPDATE_CMD_LEN, " ");
    }
}

// Each word brings its own leading blank, and a reboot word is always added: iForce 1 with iReboot
// 0 appends " -f -w".
void UPDATE_AppendFlags(int iForce, int iReboot, char *pszParam)
{
    if (pszParam == nullptr) {
        return;
    }
    if (iForce == 1) {
        UPDATE_AppendCut(pszParam, UPDATE_CMD_LEN, " -f");
    }
    UPDATE_AppendCut(pszParam, UPDATE_CMD_LEN, (iReboot == 1) ? " -r" : " -w");
}

// Appends to what pszParam already holds, so the caller must pass a terminated string. Type 0x041
// with force 1 and reboot 0 adds "uImage -f -w " and then the file words.
void UPDATE_BuildRelaunchArgs(const UPDATE_PARAM_S *pstParam, const char *pszFileWords, char *pszParam)
{
    if (pstParam == nullptr || pszParam == nullptr) {
        return;
    }
    // The first-stage bit has to go before the exact comparison, or 0x042 would not be found as
    // "program". Passing 1 means a kind without a word, such as 0x080, adds nothing instead of
    // widening the request to "all".
    UPDATE_AppendTypeWord(static_cast<uint16_t>(pstParam->usUpdateType & ~UPDATE_TYPE_UPDATE), 1, pszParam);
    if (pstParam->usForceFlag == 1) {
        UPDATE_AppendCut(pszParam, UPDATE_CMD_LEN, "-f ");
    }
    if (pstParam->usRebootFlag == 0) {
        UPDATE_AppendCut(pszParam, UPDATE_CMD_LEN, "-w ");
    }
    // Added last, so when the buffer runs out the file words are cut before the type and flags.
    if (pszFileWords != nullptr) {
        UPDATE_AppendCut(pszParam, UPDATE_CMD_LEN, pszFileWords);
    }
}

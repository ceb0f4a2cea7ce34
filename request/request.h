// The update request: what a command line asks for, the checks of it, the
// start lines of the update log, and the words that turn a request back into a
// command line when the tool relaunches a package's own copy of itself.
#pragma once

#include <cstdint>

#define UPDATE_TOOL_VERSION "v2.01"

// Image kinds of a request (bits of usUpdateType).
enum UPDATE_TYPE_E : uint32_t {
    UPDATE_TYPE_UIMAGE = 0x001,
    UPDATE_TYPE_PROGRAM = 0x002,
    UPDATE_TYPE_UBOOT = 0x004,
    UPDATE_TYPE_CONFIG = 0x008,
    UPDATE_TYPE_BOOTLOGO = 0x010,
    UPDATE_TYPE_ACTIVEX = 0x020,
    UPDATE_TYPE_UPDATE = 0x040, // first-stage mark, set by the parser
    UPDATE_TYPE_OEM = 0x080,
    UPDATE_TYPE_SLAVE_UBOOT = 0x100,
    UPDATE_TYPE_SLAVE_KERNEL = 0x200,
    UPDATE_TYPE_SLAVE_PROGRAM = 0x400,
    UPDATE_TYPE_ALL = 0x0A3,
};

// Transfer types (usTransType).
enum UPDATE_TRANS_E : uint16_t {
    UPDATE_TRANS_TFTP = 0,
    UPDATE_TRANS_FTP = 1,
    UPDATE_TRANS_WEB = 2,
    UPDATE_TRANS_LOCAL = 3,
    UPDATE_TRANS_TFTP_ALT = 4, // treated like UPDATE_TRANS_TFTP
    UPDATE_TRANS_CLOUD = 5,
};

// Information requests (usInfoCmd).
#define UPDATE_INFO_INNER 0
#define UPDATE_INFO_VERSION 20
#define UPDATE_INFO_USAGE 30

#define UPDATE_REMOTE_LEN 32
#define UPDATE_USER_LEN 32
#define UPDATE_PASSWORD_LEN 32
#define UPDATE_PATH_LEN 512
#define UPDATE_URL_LEN 256
// The file-word buffer, the joined start line and the relaunch parameter string.
#define UPDATE_CMD_LEN 512

// The update request. Owned by the main thread; the worker reads it.
struct UPDATE_PARAM_S {
    uint16_t usUpdateType; // UPDATE_TYPE_E bits; 0 after parsing: information request
    uint16_t usInfoCmd;    // UPDATE_INFO_*
    uint16_t usTransType;  // UPDATE_TRANS_E
    uint16_t usForceFlag;
    uint16_t usRebootFlag;
    uint16_t usDebugFlag;
    uint16_t usPathFlag; // szPath holds a directory
    uint16_t usCheckFlag;
    uint16_t usReserved;
    uint16_t usFixFlag;
    uint16_t usFixValue;
    char szRemote[UPDATE_REMOTE_LEN];
    char szUser[UPDATE_USER_LEN];
    char szPassword[UPDATE_PASSWORD_LEN];
    char szPath[UPDATE_PATH_LEN];
    char szUrl[UPDATE_URL_LEN];
};

// ---- helpers of the request (update_param.cpp) ------------------------------
void UPDATE_Usage();
[[nodiscard]] int UPDATE_CheckParam(const UPDATE_PARAM_S *pstParam);
[[nodiscard]] int UPDATE_CheckIpAddr(const char *pszAddr);
void UPDATE_LogStart(int argc, char *argv[], const UPDATE_PARAM_S *pstParam);
// The image words of a command line, one table for the parser and for the
// relaunch words: each kind has one word that a relaunch command line uses.
struct UPDATE_TYPE_WORD_S {
    const char *pszWord;
    uint32_t ulType;     // UPDATE_TYPE_E
    bool bRelaunchWord;  // the word UPDATE_AppendTypeWord writes for ulType
};
// The entry of pszWord, or nullptr when it is no image word.
[[nodiscard]] const UPDATE_TYPE_WORD_S *UPDATE_FindTypeWord(const char *pszWord);

// The three appenders add to a NUL-terminated string of UPDATE_CMD_LEN bytes;
// what does not fit is cut, never written past the buffer.
void UPDATE_AppendTypeWord(uint16_t usType, int iNoDefault, char *pszParam);
void UPDATE_AppendFlags(int iForce, int iReboot, char *pszParam);
void UPDATE_BuildRelaunchArgs(const UPDATE_PARAM_S *pstParam, const char *pszFileWords, char *pszParam);


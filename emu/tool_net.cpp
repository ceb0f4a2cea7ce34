/*
 * Both entry points ignore their arguments, print an error on stderr and return 1.
 */
#include "emu/tool_common.h"

#include <cstdio>

int EMU_TftpMain(const std::string &, int, char *[])
{
    fprintf(stderr, "tftp: not available\n");
    return 1;
}
int EMU_FtpgetMain(const std::string &, int, char *[])
{
    fprintf(stderr, "ftpget: not available\n");
    return 1;
}

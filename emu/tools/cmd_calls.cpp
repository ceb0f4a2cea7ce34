// nvrupd-emu calls: the calls recorded by an emulated device.
#include "emu/model/records.h"
#include "emu/tools/commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Prints the calls recorded by a device in the order of the file, one per line, with --times
// putting the milliseconds and a tab in front. The words come from EMU_ReadCalls without their
// quoting, so each goes through EMU_QuoteWord again and an argument with a space still shows as
// one word.
int EMU_CallsMain(int argc, char *argv[])
{
    const char *pszRoot = nullptr;
    bool bTimes = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--times") == 0) {
            bTimes = true;
        } else if (pszRoot == nullptr && argv[i][0] != '-') {
            pszRoot = argv[i];
        } else {
            fprintf(stderr, "usage: nvrupd-emu calls ROOT [--times]\n");
            return EMU_EXIT_USAGE;
        }
    }
    if (pszRoot == nullptr) {
        fprintf(stderr, "usage: nvrupd-emu calls ROOT [--times]\n");
        return EMU_EXIT_USAGE;
    }
    struct stat st;
    // EMU_ReadCalls takes a missing file as no calls, so without this test a mistyped ROOT would
    // look like a device that was never called.
    if (stat((std::string(pszRoot) + "/.emu").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "nvrupd-emu calls: %s is not an emulated device\n", pszRoot);
        return 1;
    }
    std::vector<EMU_CALL_S> vCalls;
    if (EMU_ReadCalls(pszRoot, vCalls) != 0) {
        fprintf(stderr, "nvrupd-emu calls: cannot read the calls of %s: %s\n", pszRoot, strerror(errno));
        return 1;
    }
    for (const auto &stCall : vCalls) {
        std::string strLine;
        if (bTimes) {
            // Gives the line the same form as the record in the file.
            strLine = std::to_string(stCall.llTimeMs) + "\t";
        }
        for (size_t i = 0; i < stCall.vWords.size(); ++i) {
            if (i > 0) {
                strLine += ' ';
            }
            strLine += EMU_QuoteWord(stCall.vWords[i]);
        }
        strLine += '\n';
        fputs(strLine.c_str(), stdout);
    }
    // Output may fail only when the buffer is flushed, for example on a full disk.
    return (fflush(stdout) == 0) ? 0 : 1;
}

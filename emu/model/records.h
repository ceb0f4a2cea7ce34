// Records of the calls made to the emulated device (its tools, its init, its
// flash unlocks), one line each in ROOT/.emu/calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct EMU_CALL_S {
    int64_t llTimeMs = 0;             // wall clock, milliseconds since the epoch
    std::vector<std::string> vWords;  // the tool or event name, then its arguments
};

// Append one call (a single O_APPEND write, so concurrent callers never
// interleave). Returns 0, or -1 with errno set.
int EMU_RecordCall(const char *pszRoot, const std::vector<std::string> &vWords);

// Read every recorded call, oldest first. Returns 0 (a missing file is no calls),
// or -1 with errno set. Malformed lines are skipped.
int EMU_ReadCalls(const char *pszRoot, std::vector<EMU_CALL_S> &vCalls);

// One word as written in the records: as it stands when it holds only plain
// characters, else single-quoted with C-style escapes.
std::string EMU_QuoteWord(const std::string &strWord);
// The inverse over one line of words; false on a malformed line.
bool EMU_SplitWords(const std::string &strLine, std::vector<std::string> &vWords);

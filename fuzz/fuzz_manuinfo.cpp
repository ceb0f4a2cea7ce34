// The manufacturing information adaptation on arbitrary text: with no device
// lines the copy is the source byte for byte; with device lines every unit key
// line is replaced and nothing else changes in number.
#include "custom/manuinfo.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool FUZZ_NoLine(const char *, char *, size_t, void *) { return false; }

bool FUZZ_DeviceLine(const char *pszKey, char *pszLine, size_t uSize, void *)
{
    // A device line of the longest kind: one unit with its break.
    std::string str = std::string(pszKey) + ":" + std::string(UPDATE_MANU_UNIT_LEN, 'd');
    str.resize(UPDATE_MANU_UNIT_LEN - 1);
    str += '\n';
    if (str.size() >= uSize) {
        __builtin_trap();
    }
    memcpy(pszLine, str.c_str(), str.size() + 1);
    return true;
}

std::string FUZZ_Adapt(const uint8_t *pucData, size_t uSize, UPDATE_NVRAM_QUERY_FN pfn)
{
    std::string strIn(reinterpret_cast<const char *>(pucData), uSize);
    FILE *pIn = fmemopen(strIn.data(), strIn.size(), "r");
    if (pIn == nullptr) {
        abort();
    }
    char *pcOut = nullptr;
    size_t uOut = 0;
    FILE *pOut = open_memstream(&pcOut, &uOut);
    if (pOut == nullptr) {
        abort();
    }
    if (UPDATE_AdaptManuStream(pIn, pOut, pfn, nullptr) != 0) {
        __builtin_trap();
    }
    fclose(pIn);
    fclose(pOut);
    std::string str(pcOut, uOut);
    free(pcOut);
    return str;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uSize)
{
    if (uSize == 0) {
        return 0;
    }
    std::string strIn(reinterpret_cast<const char *>(pucData), uSize);
    if (FUZZ_Adapt(pucData, uSize, FUZZ_NoLine) != strIn) {
        __builtin_trap();
    }
    // Replacing whole lines never adds or loses a line.
    std::string strOut = FUZZ_Adapt(pucData, uSize, FUZZ_DeviceLine);
    size_t uLinesIn = 0;
    for (char c : strIn) {
        uLinesIn += (c == '\n');
    }
    bool bOpenEnd = strIn.back() != '\n';
    size_t uLinesOut = 0;
    for (char c : strOut) {
        uLinesOut += (c == '\n');
    }
    // An unterminated last line may gain the break of its replacement.
    if (uLinesOut != uLinesIn && !(bOpenEnd && uLinesOut == uLinesIn + 1)) {
        __builtin_trap();
    }
    return 0;
}

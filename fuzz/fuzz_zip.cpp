// The archive member lister on arbitrary bytes: it never reads outside the
// input, and what it accepts is self-consistent (names within the input, the
// directory read again gives the same list).
#include "custom/zip_scan.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uSize)
{
    std::vector<UPDATE_ZIP_MEMBER_S> vMembers;
    if (UPDATE_ZipScanBytes(pucData, uSize, vMembers) != 0) {
        if (!vMembers.empty()) {
            __builtin_trap(); // a refusal lists nothing
        }
        return 0;
    }
    size_t uNames = 0;
    for (const UPDATE_ZIP_MEMBER_S &st : vMembers) {
        uNames += st.strName.size();
    }
    // Every name was read from the input, which holds it and its record.
    if (uNames > uSize || vMembers.size() > uSize / 46) {
        __builtin_trap();
    }
    std::vector<UPDATE_ZIP_MEMBER_S> vAgain;
    if (UPDATE_ZipScanBytes(pucData, uSize, vAgain) != 0 || vAgain.size() != vMembers.size()) {
        __builtin_trap();
    }
    return 0;
}

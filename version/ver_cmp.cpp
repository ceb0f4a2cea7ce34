// Version ordering (module ver_cmp).
#include "version/ver_cmp.h"
#include "runtime/log.h"

#include <cstring>

namespace {

// Release letter to its level; B and R, E and F are the same level.
char VER_ReleaseDigit(char ch)
{
    // Levels are digit characters so that they can lead szValue and be ordered by strncmp. NUL
    // means no release letter, which is also the answer for an empty string.
    switch (ch) {
    case 'D': return '0';
    case 'A': return '1';
    case 'T': return '2';
    case 'C': return '3';
    case 'B':
    case 'R': return '4';
    case 'E':
    case 'F': return '5';
    default: return '\0';
    }
}

// Positions past the end read as NUL, as in a zero-filled buffer.
class VerReader {
public:
    // Keeps the pointer, not a copy, so the string must outlive the reader. At lets the parser
    // look ahead without length checks.
    explicit VerReader(const char *psz) : m_psz(psz), m_uLen(strlen(psz)) {}
    char At(size_t i) const { return i < m_uLen ? m_psz[i] : '\0'; }

private:
    const char *m_psz;
    size_t m_uLen;
};

// The C segment at position i: three type characters, two digits.
void VER_TakeC(const VerReader &rd, size_t i, char *szValue, char *szType)
{
    szType[2] = rd.At(i + 1);
    szType[3] = rd.At(i + 2);
    szType[4] = rd.At(i + 3);
    szValue[7] = rd.At(i + 4);
    szValue[8] = rd.At(i + 5);
}

} // namespace

int VER_ParseVersion(const char *pszVersion, char szValue[VER_VALUE_LEN], char szType[VER_TYPE_LEN], int *piC)
{
    // szValue holds the level at 0, the version at 1-2, P at 3-4, L at 5-6 and C at 7-8; szType
    // holds two product characters, then three from C. "BXY12P03" gives "412030000" and "XY000";
    // "BXY12P03L05CABC07" gives "412030507" and "XYABC". Absent segments keep their zeros.
    memcpy(szValue, "000000000", VER_VALUE_LEN);
    memcpy(szType, "00000", VER_TYPE_LEN);
    VerReader rd(pszVersion);
    char chLevel = VER_ReleaseDigit(rd.At(0));
    if (chLevel == '\0') {
        return 0;
    }
    szValue[0] = chLevel;
    szType[0] = rd.At(1);
    szType[1] = rd.At(2);
    szValue[1] = rd.At(3);
    szValue[2] = rd.At(4);

    size_t i = 5;
    if (rd.At(i) == 'P') {
        szValue[3] = rd.At(i + 1);
        szValue[4] = rd.At(i + 2);
        i += 3;
        if (rd.At(i) == 'C') {
            VER_TakeC(rd, i, szValue, szType);
            *piC = 1;
            return 1;
        }
    }
    if (rd.At(i) == 'L') {
        szValue[5] = rd.At(i + 1);
        szValue[6] = rd.At(i + 2);
        i += 3;
        if (rd.At(i) == 'C') {
            VER_TakeC(rd, i, szValue, szType); // after L: no C flag
            return 1;
        }
        return rd.At(i) == '\0' ? 1 : 0;
    }
    if (i == 5 && rd.At(i) == 'C') {
        VER_TakeC(rd, i, szValue, szType);
        *piC = 1;
        return 1;
    }
    // Anything left over makes the string invalid, as in "BXY12P03X". After a C segment the rest
    // is not examined.
    return rd.At(i) == '\0' ? 1 : 0;
}

int VER_CompareVersion(const char *pszImgVersion, const char *pszBoardVersion)
{
    if (pszImgVersion == nullptr || pszBoardVersion == nullptr) {
        return -1;
    }
    size_t uImgLen = strlen(pszImgVersion);
    size_t uBoardLen = strlen(pszBoardVersion);
    // Tested before parsing, so a final 'T' on either side gives 1 even for a string that would
    // not parse.
    if ((uImgLen > 0 && pszImgVersion[uImgLen - 1] == 'T') ||
        (uBoardLen > 0 && pszBoardVersion[uBoardLen - 1] == 'T')) {
        return 1;
    }

    char szImgValue[VER_VALUE_LEN];
    char szImgType[VER_TYPE_LEN];
    char szBoardValue[VER_VALUE_LEN];
    char szBoardType[VER_TYPE_LEN];
    int iImgC = 0;
    int iBoardC = 0;
    if (VER_ParseVersion(pszImgVersion, szImgValue, szImgType, &iImgC) == 0) {
        UPDATE_LOG("Invalid img version %s", pszImgVersion);
        return 0;
    }
    if (VER_ParseVersion(pszBoardVersion, szBoardValue, szBoardType, &iBoardC) == 0) {
        UPDATE_LOG("Invalid board version %s", pszBoardVersion);
        return 0;
    }
    UPDATE_LOG("Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, C %d)",
               pszImgVersion, szImgType, szImgValue, iImgC, pszBoardVersion, szBoardType, szBoardValue, iBoardC);

    // Old boards, and boards whose version carries a C segment the image lacks,
    // are compared without the C segment.
    size_t uTypeLen = 5;
    size_t uValueLen = 9;
    // The five characters are level, version and P, so a board at "BXY15P09" ("41509") takes the
    // short comparison. For image "BXY16P02" and board "BXY16P02CABC05" it compares "4160200" on
    // both sides and gives 0; at full length the types "XY000" and "XYABC" would give -1.
    if (strncmp(szBoardValue, "41600", 5) < 0 || (iImgC != iBoardC && iBoardC == 1)) {
        uTypeLen = 2;
        uValueLen = 7;
    }
    if (strncmp(szImgType, szBoardType, uTypeLen) != 0) {
        return -1;
    }
    // The characters have fixed places, most significant first, so for digits text order is
    // numeric order.
    int iCmp = strncmp(szImgValue, szBoardValue, uValueLen);
    return iCmp > 0 ? 1 : (iCmp < 0 ? -1 : 0);
}

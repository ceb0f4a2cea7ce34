// Splitting of the package head text and compatibility list, shared by the
// eligibility check and the workstation tool so that both read a package alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Splits a region in place at '$', stopping at its first NUL or at its end when
// it has none. Each '$' reached becomes a NUL; empty fields are fields. A field
// that runs to the end of a region without a NUL is returned by length and never
// read beyond.
class UPDATE_FieldSplitter {
public:
    UPDATE_FieldSplitter(char *pszRegion, size_t uRegionLen)
        : m_pCur(pszRegion), m_pEnd(pszRegion + strnlen(pszRegion, uRegionLen))
    {
    }
    bool Next(std::string_view *pField)
    {
        if (m_bDone) {
            return false;
        }
        char *pStart = m_pCur;
        auto *p = static_cast<char *>(memchr(pStart, '$', static_cast<size_t>(m_pEnd - pStart)));
        if (p == nullptr) {
            m_bDone = true;
            *pField = std::string_view(pStart, static_cast<size_t>(m_pEnd - pStart));
            return true;
        }
        *p = '\0';
        m_pCur = p + 1;
        *pField = std::string_view(pStart, static_cast<size_t>(p - pStart));
        return true;
    }

private:
    char *m_pCur;
    char *m_pEnd;
    bool m_bDone = false;
};

// The four head fields, each cut to its length.
struct UPDATE_HEAD_FIELDS_S {
    char szInnerVersion[129];
    char szField2[33];
    char szPubVersion[129];
    char szCrcSum[17];
    int iFieldCount;   // fields present, at most 4 counted
    uint32_t uCrcNum;  // the parsed crcSum; valid when iFieldCount is 4
};

// Splits pszHead (a 256-byte region, changed in place) into *pstFields.
void UPDATE_ParseHead(char *pszHead, UPDATE_HEAD_FIELDS_S *pstFields);

// crcSum text to the CRC: signed 64-bit decimal (leading blanks, a sign),
// saturating, low 32 bits kept.
[[nodiscard]] uint32_t UPDATE_ParseCrcSum(const char *pszCrcSum);

// The compatibility list holds this many names that are ever compared, each on
// this many characters.
#define UPDATE_COMPAT_MAX_NAMES 64
#define UPDATE_COMPAT_NAME_CHARS 19

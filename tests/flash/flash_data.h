// Test data helpers of the flash suites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ft {

// Deterministic pseudo-random bytes.
inline std::string Pattern(size_t uLen, uint32_t ulSeed)
{
    std::string str(uLen, '\0');
    uint32_t x = ulSeed * 2654435761u + 1u;
    for (size_t i = 0; i < uLen; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        str[i] = static_cast<char>(x);
    }
    return str;
}

// Occurrences of strWord in strText.
inline size_t Count(const std::string &strText, const std::string &strWord)
{
    size_t n = 0;
    for (size_t p = strText.find(strWord); p != std::string::npos; p = strText.find(strWord, p + 1)) {
        n++;
    }
    return n;
}

} // namespace ft

// The version order's answers, one table for the comparison itself and for the
// package tool's vercmp, which must answer as the device does.
#pragma once

#include <vector>

namespace vt {

struct VER_CMP_ROW_S {
    const char *pszImg;
    const char *pszBoard;
    int iResult;
};

inline const std::vector<VER_CMP_ROW_S> &VerCmpRows()
{
    static const std::vector<VER_CMP_ROW_S> s_v = {
        {"B3216P05C12301", "B3216P03C12301", 1},
        {"B3216P05", "B3215P10", 1},         // board below 41600: 2/7
        {"B3216P05", "B3216P05C12301", 0},   // board has C, image not: 2/7
        {"B3316P05", "B3216P05", -1},        // types differ
        {"D3216P05", "B3216P05", -1},
        {"E3216", "B3216", 1},
        {"B3216", "R3216", 0},
        {"B3216P05L02", "B3216P05L01", 1},
        {"B3216L02C12301", "B3216P05", -1},  // types differ
        {"B3216P06T", "B3216P05", 1},        // T suffix
        {"X3216", "B3216", 0},               // invalid image
        {"B3216", "X3216", 0},               // invalid board
        {"D1111", "B3216P05T", 1},           // T on the board side, before parsing
        {"XT", "", 1},
        {"E3216", "F3216", 0},
        {"B3215P05C99901", "B3215P05C12302", 0}, // only C differs, board below 41600
        {"B3216C99901", "B3216C12302", -1},      // board value exactly 41600: not below it
        {"B3216P05C12301", "B3216P05", -1},  // image C, board not: five type chars
        {"", "", 0},
        {"B3216P04", "B3216P05", -1},
    };
    return s_v;
}

} // namespace vt

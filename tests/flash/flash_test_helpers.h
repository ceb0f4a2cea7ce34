// Helpers of the flash suites: one emulated chip per test process, running an
// applet in a child process, reading and writing the emulated nodes directly.
#pragma once

#include "emu/model/flash.h"
#include "tests/flash/flash_data.h"
#include "tests/support/test_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ft {

// Lays out the chip under a fresh root and points the platform layer at it
// (NVRUPD_ROOT is read once per process, so call this once, before any other
// platform call). Returns the root.
const std::string &SetUpChip(uint64_t ullChipSize, const std::vector<EMU_MTD_NODE_S> &vNodes);
const std::string &Root();
void TearDownChip();

EMU_MTD_NODE_S Node(uint32_t uIndex, uint64_t ullOffset, uint64_t ullSize, uint32_t ulEraseSize, bool bNand);

// Runs pfnMain(argv) in a child process with stdout and stderr captured; the
// applet's exit status is the result's status.
ts::RunResult RunApplet(int (*pfnMain)(int, char *[]), const std::vector<std::string> &vArgs);

// Raw access to a node, past the platform layer (bad blocks and faults apply
// to writes; reads see the chip as it is).
std::string ReadNode(uint32_t uIndex, uint64_t ullOffset, size_t uLen);
// Erases the blocks covering the range and programs the data into it.
void ProgramNode(uint32_t uIndex, uint64_t ullOffset, const std::string &strData);

void SetFault(uint32_t uIndex, const EMU_FAULT_S &stFault);
void ClearFault(uint32_t uIndex);

// Offset of the first difference, or -1 when equal (lengths included);
// keeps failure output short for large blocks.
long long FirstDiff(const std::string &strA, const std::string &strB);

} // namespace ft

// What a new emulated device holds when it leaves the factory: both boot
// loader environment copies, an image in each of the partitions the board
// boots from (the emulator's own, or a package's), and the record of those
// images (ROOT/.emu/images) by which `boot` tells them apart.
#pragma once

#include "emu/model/flash.h"
#include "flash/layout.h"

#include <cstdint>
#include <string>
#include <vector>

struct EMU_FACTORY_S {
    int iProfile = 0;
    int iMap = 0;
    std::string strBoardType;
    std::string strUbootRev;
    std::string strNvram;    // the text of /proc/nvram (its MAC address goes into the environment)
    std::string strFirmware; // a package whose images are installed, "" for the factory images
    // Filled from the package's head when strFirmware is given.
    std::string strPkgPub;
    std::string strPkgInn;
};

// One whole image put on the device: the node, where it lies in it, its
// package CRC-32 and the label `boot` shows ("factory" or "old NAME").
struct EMU_IMAGE_REC_S {
    uint32_t uIndex = 0;
    uint64_t ullOffset = 0;
    uint64_t ullLength = 0;
    uint32_t ulCrc = 0;
    std::string strLabel;
};

// Lays the factory state onto the erased chip of strRoot whose nodes are
// vNodes; -1 with a message.
[[nodiscard]] int EMU_LayFactory(const std::string &strRoot, const FLASH_LAYOUT_S &stLayout,
                                 const std::vector<EMU_MTD_NODE_S> &vNodes, EMU_FACTORY_S &st);

// The images recorded at creation (none for a blank device).
[[nodiscard]] std::vector<EMU_IMAGE_REC_S> EMU_ReadImageRecords(const std::string &strRoot);

// The environment size the copies of a new device are checksummed over: what
// its boot loader revision expects, or less where a copy's partition is
// smaller (the boot loader of such a board cannot keep more).
[[nodiscard]] uint32_t EMU_FactoryEnvSize(const std::string &strUbootRev, const std::vector<EMU_MTD_NODE_S> &vNodes);

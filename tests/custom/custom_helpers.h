// Shared by the customisation tests: one emulated device per test executable,
// the log and console of the code under test, and ZIP archives made to measure.
#pragma once

#include "tests/support/emu_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace ct {

// The device of this executable, bound as the process's root on first use.
ts::EmuDevice &Device();

// One member of a made archive. mode: the Unix mode stored with it (0120777
// makes a symbolic link whose target is data).
struct ZipMember {
    ZipMember(std::string n, std::string d, uint32_t m = 0100644, std::string local = "", bool enc = false)
        : name(std::move(n)), data(std::move(d)), mode(m), localName(std::move(local)), encrypted(enc)
    {
    }
    std::string name;
    std::string data;
    uint32_t mode;
    std::string localName;  // "" : the same as name
    bool encrypted;
    uint64_t declaredSize = 0;  // the unpacked size the archive states; 0: the data's
};
// A stored (uncompressed) ZIP archive of these members; with zip64, in the
// 64-bit form (sizes, offsets and counts in the 64-bit records).
std::string MakeZip(const std::vector<ZipMember> &members, bool zip64 = false);

// Every test starts on a clean device: no /tmp/oem, no records, no kept files,
// no tool exit statuses, a fresh log; console lines are caught.
class CustomTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    ts::EmuDevice &dev() { return Device(); }
    std::string log() const;      // the update log so far
    std::string console() const;  // the console so far
    // The recorded calls of the doubles, one per line.
    std::string calls() const { return Device().calls(); }
    // The copy a double kept of a file it was given ("manuinfoTmp.txt").
    std::string kept(const std::string &name) const { return Device().readFile("/.emu/files/" + name); }
    bool keptExists(const std::string &name) const { return Device().exists("/.emu/files/" + name); }
    // Makes TOOL (loadtools, flash_tool) exit with these lines' statuses.
    void toolExit(const std::string &tool, const std::string &lines) const;
    // A program of ROOT/bin (first on PATH) that stands in for a workstation
    // tool: a shell script body; removed at the end of the test.
    void stub(const std::string &name, const std::string &body);

private:
    FILE *m_pConsole = nullptr;
    std::vector<std::string> m_vStubs;
};

} // namespace ct

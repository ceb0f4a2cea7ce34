// An emulated device for end-to-end tests: made by `nvrupd-emu create` in a short
// temporary folder (/tmp/nvr.XXXXXX), removed again by the destructor (unless
// NVRUPD_KEEP_TMP is set).
//
//   ts::EmuDevice dev;                       // the build's board profile
//   ASSERT_TRUE(dev.ok()) << dev.createResult().err;
//   auto r = dev.update({"-local", dev.path("/tmp/"), "all"});
//   std::string kernel = dev.dump("/dev/mtd4", 0, 4096);
#pragma once

#include "tests/support/test_support.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ts {

// Options of `nvrupd-emu create`; empty texts keep the emulator's defaults.
struct EmuOptions {
    int profile = -1;                 // board profile / partition map; -1: the build's
    std::string boardType;            // /proc/board_type
    std::string ubootRev;             // /proc/uboot_rev
    std::string pub;                  // PUB: of /.version
    std::string inn;                  // INN: of /.version
    std::string build;                // BUILD: of /.version, "DATE TIME"
    std::string update;               // update executable to install; "": the build's
    bool initIgnoresSignals = false;  // the emulated init ignores SIGTERM
    bool blank = false;               // an erased chip (--blank) instead of a factory-fresh board
    std::vector<std::string> extraArgs; // further words for create
};

class EmuDevice {
public:
    explicit EmuDevice(const EmuOptions &options = {});
    EmuDevice(const EmuDevice &) = delete;
    EmuDevice &operator=(const EmuDevice &) = delete;

    // True when `nvrupd-emu create` succeeded; createResult() tells why not.
    bool ok() const { return created_.status == 0; }
    const RunResult &createResult() const { return created_; }

    // The root (no trailing slash), for NVRUPD_ROOT.
    const std::string &root() const { return dir_.path(); }
    // A device path under the root: path("/tmp/Program.bin") = ROOT/tmp/Program.bin.
    std::string path(const std::string &devicePath) const;

    // NVRUPD_TIMESCALE for the runs below (default "0.01").
    void setTimeScale(const std::string &scale) { timeScale_ = scale; }
    // The environment every run gets on top of the test's own: NVRUPD_ROOT and
    // NVRUPD_TIMESCALE.
    std::map<std::string, std::string> env() const;

    // Runs argv[0] (a path) with the device's environment plus extraEnv (a value
    // of "\x01" removes a variable).
    RunResult run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &extraEnv = {},
                  const std::string &input = "") const;
    // The build's update executable with these arguments.
    RunResult update(const std::vector<std::string> &args, const std::map<std::string, std::string> &extraEnv = {},
                     const std::string &input = "") const;
    // nvrupd-emu with these arguments (the root is not added).
    RunResult emu(const std::vector<std::string> &args) const;

    // Bytes of a device ("/dev/mtd4") from offset; length -1: to the device's end.
    // Empty when the dump fails.
    std::string dump(const std::string &device, uint64_t offset = 0, int64_t length = -1) const;
    // `nvrupd-emu fault ROOT DEVICE args...` and `nvrupd-emu bad ROOT DEVICE BLOCK`;
    // true on success.
    bool fault(const std::string &device, const std::vector<std::string> &args) const;
    bool markBad(const std::string &device, uint64_t block, bool clear = false) const;
    // `nvrupd-emu calls ROOT`: one recorded call per line.
    std::string calls() const;

    // The record of the pauses the tool asked the platform for: recordSleeps()
    // starts it afresh (ROOT/.emu/sleeps), sleeps() reads it back, one
    // "sleep S" or "usleep US" per call, unscaled, in order.
    bool recordSleeps() const;
    std::vector<std::string> sleeps() const;

    // Files of the device, by device path ("/var/log/update.log").
    std::string readFile(const std::string &devicePath) const;
    bool writeFile(const std::string &devicePath, const std::string &data) const;
    bool exists(const std::string &devicePath) const;

private:
    TempDir dir_;
    RunResult created_;
    std::string timeScale_ = "0.01";
};

} // namespace ts

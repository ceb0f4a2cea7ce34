// Helpers of the install suites: packages made with fwpkg, the progress values
// an emulated device recorded, the update tool's console captured in-process.
#pragma once

#include "install/install.h"
#include "package/package.h"
#include "tests/support/emu_device.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace it {

// Images of a package by fwpkg option ("--kernel", "--update-tool", ...);
// "--image=N" puts one at descriptor N.
struct Package {
    std::string inner = "KRDXV300R003B09";
    std::string pub = "B3216P09";
    std::vector<std::string> compat = {"NVR-GA08"};
    std::map<std::string, std::string> images; // option -> content
    int profile = -1;
};

// Writes the images into dir and runs fwpkg create -o out; "" on success, else
// fwpkg's error output.
std::string MakePackage(const std::string &dir, const std::string &out, const Package &pkg);

// The progress values recorded by the device, per process id in order of
// first appearance.
std::vector<std::pair<int, std::vector<int>>> ProgressByPid(const std::string &calls);
// The values of one process id.
std::vector<int> ProgressOf(const std::string &calls, int pid);

// Captures what the update tool prints on its console while alive.
class Console {
public:
    Console();
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;
    std::string text() const;

private:
    FILE *file_ = nullptr;
};

// Lines of text that contain needle.
int CountLines(const std::string &text, const std::string &needle);

// How a suite's emulated recorder is laid out and bound.
struct DeviceSetup {
    ts::EmuOptions options;
    const char *timeScale = "0.001"; // NVRUPD_TIMESCALE
    int profile = 0;                 // bound with the map of the same id
    bool openLog = false;            // the update log open on the device's
    bool busybox = false;            // /tmp/busybox: the update executable, for the flash applets
};

// The fixture of the install suites: one emulated recorder per test executable
// (the platform reads the root once), laid out and bound by the suite's
// SetUpTestSuite through BringUp, and the package of a test.
class DeviceSuite : public ::testing::Test {
protected:
    static void BringUp(const DeviceSetup &setup);
    static void TearDownTestSuite();
    static ts::EmuDevice &dev() { return *s_pDev; }

    // Makes pkg at /tmp/Program.bin of the device; reads its table and its CRC.
    void Prepare(const Package &pkg);
    std::string Log() { return dev().readFile("/var/log/update.log"); }
    // The progress values this process recorded since callsBefore_.
    std::vector<int> Marks();

    static ts::EmuDevice *s_pDev;
    std::string strPkg_;
    std::unique_ptr<UPDATE_PKG_TABLE_S> pstTable_;
    uint32_t uCrc_ = 0;
    UPDATE_PARAM_S stParam_ = {};
    size_t callsBefore_ = 0;
};

} // namespace it

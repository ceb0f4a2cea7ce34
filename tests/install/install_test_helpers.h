// Helpers of the install suites: packages made with fwpkg, the progress values
// an emulated device recorded, the update tool's console captured in-process.
#pragma once

#include "tests/support/emu_device.h"
#include "tests/support/test_support.h"

#include <cstdio>
#include <map>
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

} // namespace it

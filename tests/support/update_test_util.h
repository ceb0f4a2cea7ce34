// Small helpers of the update applet's unit tests.
#pragma once

#include "platform/platform.h"
#include "tests/support/emu_device.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

namespace ut {

// An argument vector of exactly argc entries (no closing null), so that a read
// past the end is caught by the address sanitizer.
class Argv {
public:
    Argv(std::initializer_list<std::string> lstWords) : m_vWords(lstWords)
    {
        m_pArgv = std::make_unique<char *[]>(m_vWords.size());
        for (size_t i = 0; i < m_vWords.size(); i++) {
            m_pArgv[i] = m_vWords[i].data();
        }
    }
    explicit Argv(const std::vector<std::string> &vWords) : m_vWords(vWords)
    {
        m_pArgv = std::make_unique<char *[]>(m_vWords.size());
        for (size_t i = 0; i < m_vWords.size(); i++) {
            m_pArgv[i] = m_vWords[i].data();
        }
    }
    int argc() const { return static_cast<int>(m_vWords.size()); }
    char **argv() const { return m_pArgv.get(); }

private:
    std::vector<std::string> m_vWords;
    std::unique_ptr<char *[]> m_pArgv;
};

// One emulated device per test executable, bound as this process's root the
// first time it is asked for (the platform layer reads NVRUPD_ROOT once). Shell
// lines then reach the device's own tool doubles, never the workstation's.
inline ts::EmuOptions DeviceOptions()
{
    ts::EmuOptions stOpt;
    stOpt.initIgnoresSignals = true;
    return stOpt;
}

// (Forked children of a test must leave with _exit: exit() would remove it.)
inline ts::EmuDevice &Device()
{
    static ts::EmuDevice dev(DeviceOptions());
    static const bool bBound = [] {
        setenv("NVRUPD_ROOT", dev.root().c_str(), 1);
        setenv("NVRUPD_TIMESCALE", "0.01", 1);
        return dev.ok() && PLAT_Init() == 0 && std::string(PLAT_Root()) == dev.root();
    }();
    if (!bBound) {
        ADD_FAILURE() << "no emulated device: " << dev.createResult().err;
        abort();
    }
    return dev;
}

} // namespace ut

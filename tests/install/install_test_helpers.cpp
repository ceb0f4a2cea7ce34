/*
 * Builds firmware packages with the fwpkg tool, reads progress marks out of the emulator's call
 * records, captures console output, and runs the emulated recorder that a suite's tests share.
 * BringUp creates the device once per suite and TearDownTestSuite removes it. Prepare must come
 * before each install that needs a fresh package: it leaves the path, file table and CRC in the
 * fixture. Marks then reads the calls recorded after callsBefore_, which the installing test has
 * to set.
 */
#include "tests/install/install_test_helpers.h"

#include "flash/layout.h"
#include "platform/platform.h"
#include "runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace it {

// Returns an empty string on success and otherwise a message, so callers compare the result with
// "".
std::string MakePackage(const std::string &dir, const std::string &out, const Package &pkg)
{
    std::vector<std::string> argv = {ts::BinPath("fwpkg"), "create", "-o", out, "--inner", pkg.inner, "--pub", pkg.pub};
    for (const std::string &c : pkg.compat) {
        argv.insert(argv.end(), {"--compat", c});
    }
    if (pkg.profile >= 0) {
        argv.insert(argv.end(), {"--profile", std::to_string(pkg.profile)});
    }
    int i = 0;
    for (const auto &[opt, data] : pkg.images) {
        std::string file = dir + "/img" + std::to_string(i++) + opt;
        if (!ts::WriteFile(file, data)) {
            return "cannot write " + file;
        }
        // A key of the form --image=NAME is split after its 8-character prefix and passed on as
        // --image NAME=file.
        if (opt.rfind("--image=", 0) == 0) {
            argv.insert(argv.end(), {"--image", opt.substr(8) + "=" + file});
        } else {
            argv.insert(argv.end(), {opt, file});
        }
    }
    ts::RunResult r = ts::Run(argv);
    return r.status == 0 ? "" : r.err + r.out;
}

// Groups the marks by process, in order of first appearance. The records "progress 7 60",
// "progress 9 60", "progress 7 70" give 7 with 60, 70 and then 9 with 60.
std::vector<std::pair<int, std::vector<int>>> ProgressByPid(const std::string &calls)
{
    std::vector<std::pair<int, std::vector<int>>> v;
    std::istringstream in(calls);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string w;
        int pid = 0;
        int value = 0;
        if (!(words >> w) || w != "progress" || !(words >> pid >> value)) {
            continue;
        }
        auto it = v.begin();
        while (it != v.end() && it->first != pid) {
            ++it;
        }
        if (it == v.end()) {
            v.push_back({pid, {}});
            // push_back may move the elements, so the iterator is taken anew.
            it = v.end() - 1;
        }
        it->second.push_back(value);
    }
    return v;
}

std::vector<int> ProgressOf(const std::string &calls, int pid)
{
    for (auto &[p, values] : ProgressByPid(calls)) {
        if (p == pid) {
            return values;
        }
    }
    return {};
}

Console::Console()
{
    file_ = tmpfile();
    UPDATE_LogSetConsole(file_);
}

Console::~Console()
{
    // The log must let go of the stream before it is closed.
    UPDATE_LogSetConsole(nullptr);
    if (file_ != nullptr) {
        fclose(file_);
    }
}

std::string Console::text() const
{
    if (file_ == nullptr) {
        return "";
    }
    fflush(file_);
    long end = ftell(file_);
    std::string s(static_cast<size_t>(end > 0 ? end : 0), '\0');
    rewind(file_);
    size_t n = fread(s.data(), 1, s.size(), file_);
    s.resize(n);
    // Back to the end, so that later console output is appended and the next ftell gives the full
    // size.
    fseek(file_, 0, SEEK_END);
    return s;
}

int CountLines(const std::string &text, const std::string &needle)
{
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) {
            n++;
        }
    }
    return n;
}

ts::EmuDevice *DeviceSuite::s_pDev = nullptr;

void DeviceSuite::BringUp(const DeviceSetup &setup)
{
    s_pDev = new ts::EmuDevice(setup.options);
    ASSERT_TRUE(s_pDev->ok()) << s_pDev->createResult().err;
    // The last argument replaces a value left by an earlier suite in this process.
    setenv("NVRUPD_ROOT", s_pDev->root().c_str(), 1);
    setenv("NVRUPD_TIMESCALE", setup.timeScale, 1);
    ASSERT_EQ(PLAT_Init(), 0);
    ASSERT_EQ(FLASH_ActivateLayout(setup.profile, setup.profile), 0);
    if (setup.openLog) {
        ASSERT_EQ(UPDATE_LogOpen(s_pDev->path("/var/log/update.log").c_str()), 0);
    }
    if (setup.busybox) {
        // In this process the running executable is the test: the flash
        // applets need the tool there beforehand.
        ASSERT_TRUE(s_pDev->writeFile("/tmp/busybox", ts::ReadFile(ts::BinPath("update"))));
        ASSERT_EQ(chmod(s_pDev->path("/tmp/busybox").c_str(), 0755), 0);
    }
}

void DeviceSuite::TearDownTestSuite()
{
    // The log file lies under the device root, so it is closed before the device goes.
    UPDATE_LogClose();
    delete s_pDev;
    s_pDev = nullptr;
}

void DeviceSuite::Prepare(const Package &pkg)
{
    ts::TempDir work;
    strPkg_ = dev().path("/tmp/Program.bin");
    ASSERT_EQ(MakePackage(work.path(), strPkg_, pkg), "");
    pstTable_ = UPDATE_GetPkgFileTable(strPkg_.c_str());
    ASSERT_TRUE(pstTable_);
    int iFd = open(strPkg_.c_str(), O_RDONLY);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(UPDATE_CountPkgCrc(iFd, &uCrc_), 0);
    close(iFd);
}

// Installs run inside the test process, so its own pid selects their marks.
std::vector<int> DeviceSuite::Marks() { return ProgressOf(dev().calls().substr(callsBefore_), getpid()); }

} // namespace it

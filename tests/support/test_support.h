// Helpers shared by the test suites: temporary folders, running executables of
// the build with a chosen environment, reading files.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ts {

struct RunResult {
    int status = -1;    // exit status, or 128 + signal number when killed
    int signal = 0;     // the terminating signal, 0 after a normal exit
    std::string out;    // standard output
    std::string err;    // standard error
};

// Directory of the executables of this build (update, nvrupd-emu, fwpkg).
std::string BinDir();
std::string BinPath(const std::string &name);

// A fresh directory under /tmp (short, as emulated roots must be); removed by the
// destructor unless NVRUPD_KEEP_TMP is set.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "nvr");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Runs argv[0] (a path) with argv, the current environment plus `env` (a value of
// "\x01" removes the variable), standard input from `input`. Waits for it.
RunResult Run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {},
              const std::string &input = "");

std::string ReadFile(const std::string &path);
// Reproducible pseudo-random bytes.
std::string RandomBytes(size_t len, unsigned seed);
bool WriteFile(const std::string &path, const std::string &data);
bool Exists(const std::string &path);
long long FileSize(const std::string &path);
// The first executable `name` on PATH; "" when there is none (a test then skips,
// which fails the gate).
std::string FindTool(const std::string &name);

} // namespace ts

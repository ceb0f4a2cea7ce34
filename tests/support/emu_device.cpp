/*
 * Runs the emulator and the update executable as child processes against one temporary root
 * folder. The constructor creates the device and keeps the result, which a test should check
 * before using anything else. Later commands go through run(), which adds the device's
 * environment, whereas the file helpers map a device path into the root and touch the host file
 * directly. Device state lives in that folder and is not cached here, so each query sees what the
 * last command left.
 */
#include "tests/support/emu_device.h"

namespace ts {

// Options left at their defaults add no words to the command, which leaves the choice to the
// emulator. The command goes to Run() directly, without env(), because the root is already one of
// its arguments.
EmuDevice::EmuDevice(const EmuOptions &options) : dir_("nvr")
{
    std::vector<std::string> argv{BinPath("nvrupd-emu"), "create", dir_.path()};
    if (options.profile >= 0) {
        argv.insert(argv.end(), {"--profile", std::to_string(options.profile)});
    }
    // The table points into options instead of copying; that holds because it is used only within
    // this constructor.
    const std::pair<const char *, const std::string *> texts[] = {
        {"--board-type", &options.boardType}, {"--uboot-rev", &options.ubootRev}, {"--pub", &options.pub},
        {"--inn", &options.inn},              {"--build", &options.build},        {"--update", &options.update},
    };
    for (const auto &t : texts) {
        if (!t.second->empty()) {
            argv.insert(argv.end(), {t.first, *t.second});
        }
    }
    if (options.initIgnoresSignals) {
        argv.emplace_back("--init-ignores-signals");
    }
    if (options.blank) {
        argv.emplace_back("--blank");
    }
    argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
    created_ = Run(argv);
}

// Both "/tmp/a" and "tmp/a" give ROOT/tmp/a, and an empty path gives the root with a trailing
// slash. The text is joined as it stands, so ".." parts are not resolved.
std::string EmuDevice::path(const std::string &devicePath) const
{
    if (devicePath.empty() || devicePath[0] != '/') {
        return root() + "/" + devicePath;
    }
    return root() + devicePath;
}

// Built anew on each call, so a changed time scale applies from the next run on.
std::map<std::string, std::string> EmuDevice::env() const
{
    return {{"NVRUPD_ROOT", root()}, {"NVRUPD_TIMESCALE", timeScale_}};
}

RunResult EmuDevice::run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &extraEnv,
                         const std::string &input) const
{
    // Values in extraEnv are applied last and win, so a single run can replace even NVRUPD_ROOT or
    // the time scale.
    std::map<std::string, std::string> e = env();
    for (const auto &kv : extraEnv) {
        e[kv.first] = kv.second;
    }
    return Run(argv, e, input);
}

RunResult EmuDevice::update(const std::vector<std::string> &args, const std::map<std::string, std::string> &extraEnv,
                            const std::string &input) const
{
    std::vector<std::string> argv{BinPath("update")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, extraEnv, input);
}

RunResult EmuDevice::emu(const std::vector<std::string> &args) const
{
    std::vector<std::string> argv{BinPath("nvrupd-emu")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

std::string EmuDevice::dump(const std::string &device, uint64_t offset, int64_t length) const
{
    std::vector<std::string> args{"dump", root(), device, "--offset", std::to_string(offset)};
    // Only a negative length drops the option; 0 is passed on as a length of 0.
    if (length >= 0) {
        args.insert(args.end(), {"--length", std::to_string(length)});
    }
    RunResult r = emu(args);
    // A failed dump and one without bytes look the same here. A test that must tell them apart can
    // call emu() and read the status.
    return (r.status == 0) ? r.out : std::string();
}

bool EmuDevice::fault(const std::string &device, const std::vector<std::string> &args) const
{
    std::vector<std::string> all{"fault", root(), device};
    all.insert(all.end(), args.begin(), args.end());
    return emu(all).status == 0;
}

bool EmuDevice::markBad(const std::string &device, uint64_t block, bool clear) const
{
    std::vector<std::string> args{"bad", root(), device, std::to_string(block)};
    if (clear) {
        args.emplace_back("--clear");
    }
    return emu(args).status == 0;
}

std::string EmuDevice::calls() const { return emu({"calls", root()}).out; }

bool EmuDevice::recordSleeps() const { return WriteFile(root() + "/.emu/sleeps", ""); }

std::vector<std::string> EmuDevice::sleeps() const
{
    std::vector<std::string> v;
    std::string str = ReadFile(root() + "/.emu/sleeps");
    // Splits at newlines. "sleep 1\nusleep 500\n" gives two entries, as the start then equals the
    // size and no empty one follows. A last line without a newline is still kept.
    size_t uStart = 0;
    while (uStart < str.size()) {
        size_t uEnd = str.find('\n', uStart);
        if (uEnd == std::string::npos) {
            uEnd = str.size();
        }
        v.push_back(str.substr(uStart, uEnd - uStart));
        uStart = uEnd + 1;
    }
    return v;
}

std::string EmuDevice::readFile(const std::string &devicePath) const { return ReadFile(path(devicePath)); }

bool EmuDevice::writeFile(const std::string &devicePath, const std::string &data) const
{
    return WriteFile(path(devicePath), data);
}

bool EmuDevice::exists(const std::string &devicePath) const { return Exists(path(devicePath)); }

} // namespace ts

// fwpkg's progress line: on a terminal, for large passes, never with --quiet
// or when standard error is no terminal.
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct PtyRun {
    int status = -1;
    std::string out; // standard output (a pipe)
    std::string err; // what reached the terminal on standard error
};

// Runs argv with standard error on a pseudo-terminal and standard output on a pipe.
PtyRun RunOnTerminal(const std::vector<std::string> &argv)
{
    PtyRun r;
    int iMaster = posix_openpt(O_RDWR | O_NOCTTY);
    if (iMaster < 0 || grantpt(iMaster) != 0 || unlockpt(iMaster) != 0) {
        return r;
    }
    const std::string strSlave = ptsname(iMaster);
    int aiOut[2];
    if (pipe(aiOut) != 0) {
        close(iMaster);
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int iSlave = open(strSlave.c_str(), O_RDWR | O_NOCTTY);
        dup2(iSlave, STDERR_FILENO);
        dup2(aiOut[1], STDOUT_FILENO);
        std::vector<char *> v;
        for (const std::string &s : argv) {
            v.push_back(const_cast<char *>(s.c_str()));
        }
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    close(aiOut[1]);
    // The child's slave descriptors close at its exit; the master then reads EIO.
    char ac[4096];
    for (;;) {
        ssize_t n = read(iMaster, ac, sizeof(ac));
        if (n > 0) {
            r.err.append(ac, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    for (ssize_t n; (n = read(aiOut[0], ac, sizeof(ac))) > 0;) {
        r.out.append(ac, static_cast<size_t>(n));
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    r.status = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    close(iMaster);
    close(aiOut[0]);
    return r;
}

class FwpkgProgress : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A sparse 64 MiB image: as large as a pass with a progress line gets,
        // and cheap to make.
        ts::WriteFile(Big(), "");
        ASSERT_EQ(truncate(Big().c_str(), 64 << 20), 0);
        ts::WriteFile(dir_ / "small", std::string(1 << 20, 'x'));
        ts::WriteFile(dir_ / "kernel", std::string(5000, 'k'));
        ASSERT_EQ(Fwpkg({"create", "-o", dir_ / "big.bin", "--inner", "A", "--pub", "B3216P09", "--compat", "X",
                         "--kernel", dir_ / "kernel", "--program", Big(), "--quiet"})
                      .status,
                  0);
    }
    std::string Big() const { return dir_ / "big.img"; }
    std::vector<std::string> Cmd(std::vector<std::string> v) const
    {
        v.insert(v.begin(), ts::BinPath("fwpkg"));
        return v;
    }
    ts::RunResult Fwpkg(std::vector<std::string> v) const { return ts::Run(Cmd(std::move(v))); }

    ts::TempDir dir_{"nvrprog"};
};

TEST_F(FwpkgProgress, ALargePassShowsItsProgressOnATerminalOnly)
{
    const std::vector<std::string> vCreate = {"create",    "-o",       dir_ / "out.bin",   "--inner",
                                              "A",         "--pub",    "B3216P09",         "--compat",
                                              "X",         "--kernel", dir_ / "kernel",    "--program"};
    struct Row {
        const char *pszName;
        std::vector<std::string> vArgs;
        const char *pszLine; // the last progress text on a terminal; nullptr: none
    };
    std::vector<std::string> vCreateBig = vCreate;
    vCreateBig.push_back(Big());
    std::vector<std::string> vCreateSmall = vCreate;
    vCreateSmall.push_back(dir_ / "small");
    const std::vector<Row> vRows = {
        {"crc of a large file", {"crc", Big(), "--from", "0"}, "\rfwpkg: CRC 100% (64 of 64 MiB)\r\n"},
        {"verify of a large package", {"verify", dir_ / "big.bin"}, "\rfwpkg: CRC 100% (64 of 64 MiB)\r\n"},
        {"create of a large package", vCreateBig, "\rfwpkg: writing the package 100% (64 of 64 MiB)\r\n"},
        {"crc of a small file", {"crc", dir_ / "small"}, nullptr},
        {"create of a small package", vCreateSmall, nullptr},
    };
    for (const Row &row : vRows) {
        SCOPED_TRACE(row.pszName);
        PtyRun r = RunOnTerminal(Cmd(row.vArgs));
        ASSERT_EQ(r.status, 0) << r.err;
        if (row.pszLine == nullptr) {
            EXPECT_EQ(r.err.find("fwpkg:"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(row.pszLine), std::string::npos) << r.err;
            // The line only moves forward, whatever order the threads summing it report in.
            int iLast = -1;
            for (size_t u = r.err.find('%'); u != std::string::npos; u = r.err.find('%', u + 1)) {
                int iPercent = atoi(r.err.substr(u - 3, 3).c_str());
                EXPECT_GT(iPercent, iLast) << r.err;
                iLast = iPercent;
            }
            // Standard output carries only the result.
            EXPECT_EQ(r.out.find("fwpkg:"), std::string::npos) << r.out;
        }
        // The same with --quiet on the terminal, and without a terminal: not a byte of progress.
        std::vector<std::string> vQuiet = row.vArgs;
        vQuiet.push_back("--quiet");
        PtyRun q = RunOnTerminal(Cmd(vQuiet));
        EXPECT_EQ(q.status, 0) << q.err;
        EXPECT_EQ(q.err.find("fwpkg:"), std::string::npos) << q.err;
        EXPECT_EQ(q.out, r.out);
        ts::RunResult p = Fwpkg(row.vArgs);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err.find("fwpkg:"), std::string::npos) << p.err;
        EXPECT_EQ(p.out, r.out);
    }
}

TEST_F(FwpkgProgress, QuietIsNoWordOfTheCommand)
{
    // --quiet changes nothing but the progress: the same CRC, and a verify
    // still takes exactly one package.
    ts::RunResult a = Fwpkg({"crc", dir_ / "small"});
    ts::RunResult b = Fwpkg({"crc", "--quiet", dir_ / "small"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(Fwpkg({"verify", "--quiet", dir_ / "big.bin"}).status, 0);
    EXPECT_EQ(Fwpkg({"verify", "--quiet"}).status, 2);
    EXPECT_EQ(Fwpkg({"verify", dir_ / "big.bin", dir_ / "big.bin"}).status, 2);
}

} // namespace

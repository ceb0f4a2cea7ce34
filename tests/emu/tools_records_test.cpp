// The call records: quoting that survives any word, and whole lines under
// concurrent writers.
#include "emu/model/records.h"
#include "tests/support/gate.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The tests check word quoting against its splitter, the reading of call records from .emu/calls
// under a root, and appends made by several processes at once. The executable has two roles: with
// both writer variables in its environment, main appends a run of calls and exits, otherwise it
// runs the tests. The concurrency test spawns the executable in the first role, waits for all the
// writers and only then reads the records.
constexpr int kWriters = 4;
constexpr int kCallsEach = 200;

// Long lines tear first when a record is split over several writes.
std::string LongWord() { return std::string(3000, 'x'); }

// readlink adds no terminator, so the length comes from its result. A failure gives an empty
// string.
std::string SelfExe()
{
    char sz[4096];
    ssize_t n = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    return std::string(sz, n > 0 ? static_cast<size_t>(n) : 0);
}

// Started as a writer, the executable appends its calls instead of running the
// tests.
int WriterChild(const char *pszDir, const char *pszId)
{
    for (int i = 0; i < kCallsEach; ++i) {
        // A record looks like "proc2", "17" and the long word: who wrote it, its place in that
        // writer's sequence, and bulk. The first failed append ends the writer with status 1,
        // which the parent checks.
        if (EMU_RecordCall(pszDir, {std::string("proc") + pszId, std::to_string(i), LongWord()}) != 0) {
            return 1;
        }
    }
    return 0;
}

TEST(EmuRecords, QuotingIsReadableAndRoundTrips)
{
    // Words of plain characters stay bare, while blanks, quotes, backslashes, control bytes and
    // shell characters bring quotes. The empty word needs its '' or it would vanish from the line.
    struct {
        std::string strWord;
        std::string strQuoted;
    } astCases[] = {
        {"killall", "killall"},
        {"/dev/mtd5", "/dev/mtd5"},
        {"remount,ro", "remount,ro"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it\\'s'"},
        {"back\\slash", "'back\\\\slash'"},
        {"two\nlines", "'two\\nlines'"},
        {"tab\there", "'tab\\there'"},
        {std::string("nul\0x", 5), "'nul\\x00x'"},
        {"$(reboot);`x`", "'$(reboot);`x`'"},
        {"'", "'\\''"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
    };
    std::vector<std::string> vAll;
    std::string strLine;
    for (const auto &st : astCases) {
        EXPECT_EQ(EMU_QuoteWord(st.strWord), st.strQuoted) << st.strQuoted;
        vAll.push_back(st.strWord);
        // Joined by single blanks, as in a record, so the split must also find the borders between
        // words, including those of "a b" and the empty word.
        strLine += (strLine.empty() ? "" : " ") + EMU_QuoteWord(st.strWord);
    }
    std::vector<std::string> vBack;
    ASSERT_TRUE(EMU_SplitWords(strLine, vBack));
    EXPECT_EQ(vBack, vAll);

    // In turn: a quote left open, text straight after a closing quote, an unknown escape, and \x
    // with one hex digit where two are needed.
    for (const char *pszBad : {"'open", "'a'b", "'\\q'", "'\\x4'"}) {
        EXPECT_FALSE(EMU_SplitWords(pszBad, vBack)) << pszBad;
    }
}

TEST(EmuRecords, CallsAreReadBackOldestFirstAndBadLinesSkipped)
{
    ts::TempDir dir;
    std::vector<EMU_CALL_S> vCalls;
    ASSERT_EQ(EMU_ReadCalls(dir.path().c_str(), vCalls), 0);  // no file yet: no calls
    EXPECT_TRUE(vCalls.empty());

    ASSERT_EQ(EMU_RecordCall(dir.path().c_str(), {"killall", "daemon", "core"}), 0);
    ASSERT_EQ(EMU_RecordCall(dir.path().c_str(), {"flash_tool", "w", "/tmp/a b.gz"}), 0);
    // A torn or foreign line must not hide the ones after it.
    std::string strCalls = ts::ReadFile(dir / ".emu/calls") + "garbage without a tab\n12\t'unclosed\n";
    // The first added line has no tab, the second has one but its word never closes. Both end in a
    // newline, so the next record starts on a line of its own.
    ASSERT_TRUE(ts::WriteFile(dir / ".emu/calls", strCalls));
    ASSERT_EQ(EMU_RecordCall(dir.path().c_str(), {"init", "SIGTERM"}), 0);

    ASSERT_EQ(EMU_ReadCalls(dir.path().c_str(), vCalls), 0);
    ASSERT_EQ(vCalls.size(), 3u);
    EXPECT_EQ(vCalls[0].vWords, (std::vector<std::string>{"killall", "daemon", "core"}));
    EXPECT_EQ(vCalls[1].vWords, (std::vector<std::string>{"flash_tool", "w", "/tmp/a b.gz"}));
    EXPECT_EQ(vCalls[2].vWords, (std::vector<std::string>{"init", "SIGTERM"}));
    // Not strictly less, as both calls may fall within the same millisecond.
    EXPECT_LE(vCalls[0].llTimeMs, vCalls[2].llTimeMs);
    EXPECT_GT(vCalls[0].llTimeMs, 1600000000000LL);  // milliseconds of the wall clock
}

TEST(EmuRecords, ConcurrentWritersNeverInterleave)
{
    ts::TempDir dir;
    // Each writer is this executable again (WriterChild).
    std::vector<pid_t> vPids;
    for (int p = 0; p < kWriters; ++p) {
        std::string strEnvDir = "NVRUPD_TEST_WRITER_DIR=" + dir.path();
        std::string strEnvId = "NVRUPD_TEST_WRITER_ID=" + std::to_string(p);
        // This is the writer's whole environment; nothing is inherited. The strings behind the
        // pointers must live until posix_spawn returns.
        char *apszEnv[] = {strEnvDir.data(), strEnvId.data(), nullptr};
        std::string strSelf = SelfExe();
        char *apszArgv[] = {strSelf.data(), nullptr};
        pid_t iPid = -1;
        ASSERT_EQ(posix_spawn(&iPid, strSelf.c_str(), nullptr, nullptr, apszArgv, apszEnv), 0);
        vPids.push_back(iPid);
    }
    // Waiting starts only when all writers are launched, so that their appends can overlap.
    for (pid_t iPid : vPids) {
        int iStatus = 0;
        ASSERT_EQ(waitpid(iPid, &iStatus, 0), iPid);
        ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    }
    std::vector<EMU_CALL_S> vCalls;
    ASSERT_EQ(EMU_ReadCalls(dir.path().c_str(), vCalls), 0);
    // 4 * 200 = 800 records. A torn line would be skipped by the reader and show up here as a
    // lower count.
    ASSERT_EQ(vCalls.size(), static_cast<size_t>(kWriters * kCallsEach));
    std::vector<int> vNext(kWriters, 0);
    for (const auto &st : vCalls) {
        ASSERT_EQ(st.vWords.size(), 3u);
        // Drops "proc", so "proc2" gives index 2. If vNext[2] is 17, the next record of that
        // writer must carry "17"; how the writers mix is left open.
        int p = std::stoi(st.vWords[0].substr(4));
        ASSERT_EQ(st.vWords[1], std::to_string(vNext[p]));  // each writer's calls in its order
        ASSERT_EQ(st.vWords[2], LongWord());
        ++vNext[p];
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *pszDir = getenv("NVRUPD_TEST_WRITER_DIR");
    const char *pszId = getenv("NVRUPD_TEST_WRITER_ID");
    // Both variables are required, so a normal run, which has neither, goes on to the tests.
    if (pszDir != nullptr && pszId != nullptr) {
        return WriterChild(pszDir, pszId);
    }
    return ts::RunAllTests(argc, argv);
}

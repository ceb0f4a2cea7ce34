// The update log: line layout, console-only output while closed, and whole
// lines when two threads write at once.
#include "tests/support/test_support.h"
#include "runtime/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test gets its own object, hence its own folder and log path. m_dir must stay declared
// before m_strLog, whose initialiser reads it.
class LogTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves a test body early, and this close still runs then. After a test that
    // has closed the log itself it is a second close, which has to be harmless.
    void TearDown() override { UPDATE_LogClose(); }
    ts::TempDir m_dir;
    std::string m_strLog = m_dir / "update.log";
};

// Uses local time because the expected log prefix carries the local date. The result is ten
// characters, such as 2026-01-01, so 16 bytes leave room for the terminator.
std::string Today()
{
    time_t t = time(nullptr);
    struct tm st;
    localtime_r(&t, &st);
    char sz[16];
    strftime(sz, sizeof(sz), "%Y-%m-%d", &st);
    return sz;
}

TEST_F(LogTest, ClosedLogReachesTheConsoleOnly)
{
    UPDATE_LogClose();
    testing::internal::CaptureStdout();
    UPDATE_LOG("Begin to start %s!", "watch");
    // With no log open this line has nowhere to go: the capture below must hold the first message
    // alone.
    UPDATE_LOG_FILE("file only %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Begin to start watch!\n");
    EXPECT_FALSE(ts::Exists(m_strLog));
}

TEST_F(LogTest, LineLayout)
{
    ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    // The date is taken before and after logging because midnight may pass in between; the line's
    // date has to equal one of the two.
    std::string strDayBefore = Today();
    testing::internal::CaptureStdout();
    // Must stay directly above the UPDATE_LOG call, since the + 1 names the line that the log
    // entry is expected to report.
    const int iLine = __LINE__ + 1;
    UPDATE_LOG("Begin to start watch!");
    UPDATE_LOG_FILE("value %d of %s", 42, "x");
    std::string strOut = testing::internal::GetCapturedStdout();
    std::string strDayAfter = Today();
    UPDATE_LogClose();

    EXPECT_EQ(strOut, "Begin to start watch!\n");
    std::string strLog = ts::ReadFile(m_strLog);
    std::smatch m;
    // regex_match has to cover the whole file, so a third line or a missing final newline fails
    // too. Group 1 is the date and group 2 the line number of the first entry.
    std::regex re("^(\\d{4}-\\d{2}-\\d{2}) \\d{2}:\\d{2}:\\d{2}\\[log_test\\.cpp (\\d+)\\]Begin to start watch!\n"
                  "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\[log_test\\.cpp \\d+\\]value 42 of x\n$");
    ASSERT_TRUE(std::regex_match(strLog, m, re)) << strLog;
    EXPECT_TRUE(m[1] == strDayBefore || m[1] == strDayAfter) << m[1];
    EXPECT_EQ(std::stoi(m[2]), iLine);
}

TEST_F(LogTest, AppendsToAnExistingLog)
{
    ASSERT_TRUE(ts::WriteFile(m_strLog, "earlier run\n"));
    ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    UPDATE_LOG_FILE("next");
    UPDATE_LogClose();
    std::string strLog = ts::ReadFile(m_strLog);
    // rfind with position 0 can match only at the start, which makes this a prefix test: a
    // truncated log would give npos.
    EXPECT_EQ(strLog.rfind("earlier run\n", 0), 0u);
    EXPECT_NE(strLog.find("]next\n"), std::string::npos);
}

TEST_F(LogTest, TwoThreadsNeverMixWithinALine)
{
    ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    constexpr int kLines = 2000;
    const std::string strPad(300, '.');
    auto writer = [&](char c) {
        for (int i = 0; i < kLines; i++) {
            // The same letter opens and closes every message, as in A17, 300 dots, A. A line put
            // together from both threads would then show two different letters, a wrong number of
            // dots or a broken prefix.
            UPDATE_LOG_FILE("%c%d%s%c", c, i, strPad.c_str(), c);
        }
    };
    // The lambda holds references to this function's locals, so both joins have to come before
    // those go out of scope.
    std::thread t1(writer, 'A');
    std::thread t2(writer, 'B');
    t1.join();
    t2.join();
    UPDATE_LogClose();

    std::istringstream in(ts::ReadFile(m_strLog));
    std::regex re("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\[log_test\\.cpp \\d+\\]([AB])\\d+\\.{300}([AB])$");
    std::string strLine;
    int aiCount[2] = {0, 0};
    while (std::getline(in, strLine)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(strLine, m, re)) << strLine;
        ASSERT_EQ(m[1], m[2]);
        aiCount[m[1] == "A" ? 0 : 1]++;
    }
    // The loop shows that the lines are whole; the counts show that none were lost, 2000 for each
    // thread.
    EXPECT_EQ(aiCount[0], kLines);
    EXPECT_EQ(aiCount[1], kLines);
}

TEST_F(LogTest, ControlCharactersOfValuesAreEscaped)
{
    // Each pair is a raw value and the text expected for it. The last pair holds what must pass
    // unchanged: a backslash already followed by n, and bytes above 0x7f.
    const struct {
        const char *pszValue;
        const char *pszShown;
    } astCases[] = {
        {"x\n2026-01-01 00:00:00[update.cpp 1]Update success.", "x\\n2026-01-01 00:00:00[update.cpp 1]Update success."},
        {"a\rb", "a\\rb"},
        {"\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
        {"tab\there", "tab\\there"},
        {"del\x7f", "del\\x7f"},
        {"plain \\n stays, UTF-8 \xc3\xa9 too", "plain \\n stays, UTF-8 \xc3\xa9 too"},
    };
    for (const auto &c : astCases) {
        ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
        testing::internal::CaptureStdout();
        // The %c argument is a newline as well, so escaping has to cover single characters and not
        // just strings.
        UPDATE_LOG("user:%s, char:%c", c.pszValue, '\n');
        std::string strOut = testing::internal::GetCapturedStdout();
        UPDATE_LogClose();
        std::string strLog = ts::ReadFile(m_strLog);
        // Removing the file lets the next case start with an empty log; otherwise the count of one
        // newline below would fail from the second case on.
        ASSERT_EQ(unlink(m_strLog.c_str()), 0);
        const std::string strShown = std::string("user:") + c.pszShown + ", char:\\n\n";
        EXPECT_EQ(strOut, strShown) << c.pszShown;
        ASSERT_EQ(std::count(strLog.begin(), strLog.end(), '\n'), 1) << strLog;
        // The first ] ends the prefix. The first case has another ] inside its value, so searching
        // from the end would cut the message short.
        EXPECT_EQ(strLog.substr(strLog.find(']') + 1), strShown) << strLog;
    }

    // Line breaks that a message's own format carries are written as they are.
    testing::internal::CaptureStdout();
    // The log is closed here, so only the console text is compared. The leading newline belongs to
    // the format and stays, while the one inside the argument becomes a backslash and n.
    UPDATE_LOG("\nsuccess to update %s. ", "envcrc\nbakenvcrc");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nsuccess to update envcrc\\nbakenvcrc. \n");
}

TEST_F(LogTest, ConversionsReadAsPrintfWouldWriteThem)
{
    long long llBig = -1234567890123LL;
    size_t uSize = 4096;
    double d = 3.14159;
    char szWant[256];
    // snprintf supplies the expected text, so both calls must keep the same format and arguments.
    // The starred forms take an extra int each: 3 with "abcdef" gives abc, and 4 with 7 gives 7
    // padded to four columns. Losing step there would shift every later value.
    snprintf(szWant, sizeof(szWant), "%5d|%-6s|%lld|%zu|%x|%08.3f|%c|%%|%.*s|%*d|%lu|%hu|%p|%3.1e", 42, "ab", llBig,
             uSize, 0xbeefu, d, 'z', 3, "abcdef", 4, 7, 99ul, static_cast<unsigned short>(65535),
             static_cast<void *>(&d), 12345.0);
    testing::internal::CaptureStdout();
    UPDATE_LOG("%5d|%-6s|%lld|%zu|%x|%08.3f|%c|%%|%.*s|%*d|%lu|%hu|%p|%3.1e", 42, "ab", llBig, uSize, 0xbeefu, d, 'z',
               3, "abcdef", 4, 7, 99ul, static_cast<unsigned short>(65535), static_cast<void *>(&d), 12345.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(szWant) + "\n");

    // A value far longer than any buffer, and a text without conversions.
    const std::string strLong(10000, 'v');
    testing::internal::CaptureStdout();
    UPDATE_LOG("[%s]", strLong.c_str());
    UPDATE_LOG("Begin to start watch!");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[" + strLong + "]\nBegin to start watch!\n");
}

TEST_F(LogTest, NewLogHasMode0644WhateverTheUmask)
{
    // With a umask of 0 the file keeps exactly the mode it was created with, so a request for 0666
    // would show. The umask belongs to the whole process and is restored before the first ASSERT
    // can leave the test.
    mode_t uOld = umask(0);
    int iRet = UPDATE_LogOpen(m_strLog.c_str());
    umask(uOld);
    ASSERT_EQ(iRet, 0);
    UPDATE_LOG_FILE("x");
    UPDATE_LogClose();
    struct stat st;
    ASSERT_EQ(stat(m_strLog.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, which must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // An existing log is appended to as it is.
    ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    UPDATE_LOG_FILE("y");
    UPDATE_LogClose();
    std::string strLog = ts::ReadFile(m_strLog);
    EXPECT_NE(strLog.find("]x\n"), std::string::npos);
    EXPECT_NE(strLog.find("]y\n"), std::string::npos);
}

} // namespace

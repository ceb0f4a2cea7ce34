// Call records: one line per call, "<milliseconds>\t<word> <word> ...\n".
#include "emu/model/records.h"
#include "platform/sysio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Writes and reads back the log of calls in ROOT/.emu/calls. EMU_RecordCall stamps the time,
// quotes each word with EMU_QuoteWord and appends the line; EMU_ReadCalls cuts each line at its
// first tab and gives the rest to EMU_SplitWords, which undoes the quoting through EMU_QuotedWord
// and EMU_Unescape. The format holds because newlines and tabs inside words are escaped and a word
// with a space or a quote is put in quotes, so writer and reader must change together.
bool EMU_IsPlainChar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // strchr also finds the terminating NUL of its string, so without the second test a NUL byte
    // would count as plain.
    return strchr("_-./:=,+@%^", c) != nullptr && c != '\0';
}

int64_t EMU_NowMs()
{
    struct timespec st;
    clock_gettime(CLOCK_REALTIME, &st);
    return static_cast<int64_t>(st.tv_sec) * 1000 + st.tv_nsec / 1000000;
}

int EMU_HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    // EMU_QuoteWord writes lower-case digits; upper case is accepted on reading as well.
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Lets a unique_ptr own a FILE; unique_ptr does not call its deleter for a null pointer, so a
// failed fopen needs no extra test here.
struct EMU_FILE_CLOSE_S {
    void operator()(FILE *pf) const { fclose(pf); }
};

} // namespace

std::string EMU_QuoteWord(const std::string &strWord)
{
    // An empty word is not plain: it is written as '', since without quotes it would vanish
    // between two spaces.
    bool bPlain = !strWord.empty();
    for (char ch : strWord) {
        if (!EMU_IsPlainChar(static_cast<unsigned char>(ch))) {
            bPlain = false;
            break;
        }
    }
    if (bPlain) {
        return strWord;
    }
    std::string strOut = "'";
    for (char ch : strWord) {
        // Unsigned, so that bytes from 0x80 up do not turn negative and fall under the
        // control-character test; they are written as they are.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\'': strOut += "\\'"; break;
        case '\\': strOut += "\\\\"; break;
        case '\n': strOut += "\\n"; break;
        case '\t': strOut += "\\t"; break;
        case '\r': strOut += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                strOut += PLAT_Format("\\x%02x", c);
            } else {
                strOut += static_cast<char>(c);
            }
        }
    }
    strOut += "'";
    return strOut;
}

namespace {

// The escape after a backslash at strLine[i] (i moves past it) onto strWord;
// false when it is not one EMU_QuoteWord writes.
bool EMU_Unescape(const std::string &strLine, size_t &i, std::string &strWord)
{
    const size_t n = strLine.size();
    if (i >= n) {
        return false;
    }
    char e = strLine[i++];
    switch (e) {
    case 'n': strWord += '\n'; return true;
    case 't': strWord += '\t'; return true;
    case 'r': strWord += '\r'; return true;
    case '\\': strWord += '\\'; return true;
    case '\'': strWord += '\''; return true;
    case 'x': {
        // Both digits must lie in the line: with n = 10, i = 8 passes (digits at 8 and 9) and i =
        // 9 fails.
        if (i + 2 > n) {
            return false;
        }
        int h = EMU_HexValue(strLine[i]);
        int l = EMU_HexValue(strLine[i + 1]);
        if (h < 0 || l < 0) {
            return false;
        }
        // For "\x1b", h is 1 and l is 11, which gives byte 27.
        strWord += static_cast<char>(h * 16 + l);
        i += 2;
        return true;
    }
    default: return false;
    }
}

// The quoted word that starts at strLine[i] (i moves past it); false when it is
// malformed or not followed by a space or the end.
bool EMU_QuotedWord(const std::string &strLine, size_t &i, std::string &strWord)
{
    const size_t n = strLine.size();
    // Steps over the opening quote, which EMU_SplitWords has already seen.
    ++i;
    bool bClosed = false;
    while (i < n) {
        char c = strLine[i++];
        // Only a bare quote ends the word; an escaped one is consumed by EMU_Unescape and never
        // gets here.
        if (c == '\'') {
            bClosed = true;
            break;
        }
        if (c != '\\') {
            strWord += c;
        } else if (!EMU_Unescape(strLine, i, strWord)) {
            return false;
        }
    }
    // Refuses text stuck to the closing quote, such as 'a'b.
    return bClosed && (i >= n || strLine[i] == ' ');
}

} // namespace

// On false, vWords may still hold the words before the malformed one, so it is of use only on
// true.
bool EMU_SplitWords(const std::string &strLine, std::vector<std::string> &vWords)
{
    vWords.clear();
    size_t i = 0;
    const size_t n = strLine.size();
    while (i < n) {
        if (strLine[i] == ' ') {
            ++i;
            continue;
        }
        std::string strWord;
        // A quote matters only at the start of a word; inside an unquoted one it is an ordinary
        // character.
        if (strLine[i] != '\'') {
            while (i < n && strLine[i] != ' ') {
                strWord += strLine[i++];
            }
        } else if (!EMU_QuotedWord(strLine, i, strWord)) {
            return false;
        }
        vWords.push_back(strWord);
    }
    return true;
}

int EMU_RecordCall(const char *pszRoot, const std::vector<std::string> &vWords)
{
    if (pszRoot == nullptr || pszRoot[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    std::string strDir = std::string(pszRoot) + "/.emu";
    // Makes the last folder only, so the root itself must exist; from the second call on, EEXIST
    // is the normal case.
    if (mkdir(strDir.c_str(), 0755) != 0 && errno != EEXIST) {
        return -1;
    }
    std::string strLine = std::to_string(EMU_NowMs()) + "\t";
    for (size_t i = 0; i < vWords.size(); ++i) {
        if (i > 0) {
            strLine += ' ';
        }
        strLine += EMU_QuoteWord(vWords[i]);
    }
    strLine += '\n';
    PLAT_OsFd fd(open((strDir + "/calls").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        return -1;
    }
    // One write: O_APPEND keeps concurrent lines whole.
    ssize_t n = write(fd.Get(), strLine.data(), strLine.size());
    // A short write sets no errno, so EIO is given to keep the promise that -1 comes with one.
    if (n != static_cast<ssize_t>(strLine.size())) {
        if (n >= 0) {
            errno = EIO;
        }
        return -1;
    }
    return 0;
}

int EMU_ReadCalls(const char *pszRoot, std::vector<EMU_CALL_S> &vCalls)
{
    vCalls.clear();
    if (pszRoot == nullptr || pszRoot[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    std::string strPath = std::string(pszRoot) + "/.emu/calls";
    std::unique_ptr<FILE, EMU_FILE_CLOSE_S> pf(fopen(strPath.c_str(), "re"));
    if (!pf) {
        return (errno == ENOENT) ? 0 : -1;
    }
    // getline allocates and grows this buffer and reuses it for the next line, so it is freed
    // once, after the loop.
    char *pszLine = nullptr;
    size_t uCap = 0;
    ssize_t n;
    while ((n = getline(&pszLine, &uCap, pf.get())) >= 0) {
        std::string strLine(pszLine, static_cast<size_t>(n));
        if (!strLine.empty() && strLine.back() == '\n') {
            strLine.pop_back();
        }
        size_t uTab = strLine.find('\t');
        if (uTab == std::string::npos || uTab == 0) {
            continue;
        }
        char *pszEnd = nullptr;
        std::string strMs = strLine.substr(0, uTab);
        long long ll = strtoll(strMs.c_str(), &pszEnd, 10);
        // The whole text before the tab must be a number: "12a" makes the line malformed and it is
        // skipped.
        if (pszEnd == nullptr || *pszEnd != '\0') {
            continue;
        }
        EMU_CALL_S stCall;
        stCall.llTimeMs = ll;
        if (!EMU_SplitWords(strLine.substr(uTab + 1), stCall.vWords)) {
            continue;
        }
        vCalls.push_back(std::move(stCall));
    }
    free(pszLine);
    return 0;
}

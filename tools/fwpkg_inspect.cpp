// fwpkg info, verify, extract, crc and vercmp: all through the device's own
// reader, CRC and version code.
#include "package/package.h"
#include "tools/fwpkg.h"
#include "version/head_fields.h"
#include "version/ver_cmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// What the device reads of a package header: the head and the list as two
// zero-filled regions (a short file leaves zeros), the table through the reader.
struct FWPKG_VIEW_S {
    // Raw bytes as read, with no terminator promised: a head that fills the region has no zero
    // after it, so take its text through a bounded length, as Head() does.
    char szHead[UPDATE_PKG_HEAD_LEN];
    char szCompatList[UPDATE_PKG_COMPAT_LEN];
    UPDATE_HEAD_FIELDS_S stFields;
    std::vector<std::string> vecCompat;
    // Taken from fstat. FWPKG_Problem measures each image's end against it.
    uint64_t ullFileSize;
};

// Opens a file to be read whole: a FIFO or a device would never end (a FIFO
// without a writer would not even open), so only a regular file is taken. The
// open does not wait for a FIFO's writer; non-blocking means nothing for a
// regular file, but is cleared all the same.
int FWPKG_OpenRegular(const char *pszFile, PLAT_OsFd &fd, struct stat *pstStat = nullptr)
{
    // The descriptor goes straight into the caller's fd, so on success the caller reads the very
    // file that was judged here, even if the path is replaced meanwhile.
    fd.Reset(open(pszFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // The test of fd comes first, so fstat is not tried after a failed open and errno still tells
    // why the open failed.
    if (!fd || fstat(fd.Get(), &st) != 0) {
        return FWPKG_Fail("cannot open %s: %s", pszFile, strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        // The caller's fd is emptied before the refusal, so it does not go on holding a FIFO or a
        // directory.
        fd.Reset();
        return FWPKG_Fail("%s is not a regular file%s", pszFile, S_ISDIR(st.st_mode) ? " (a directory)" : "");
    }
    int iFlags = fcntl(fd.Get(), F_GETFL);
    if (iFlags >= 0) {
        (void)fcntl(fd.Get(), F_SETFL, iFlags & ~O_NONBLOCK);
    }
    if (pstStat != nullptr) {
        *pstStat = st;
    }
    return FWPKG_EXIT_OK;
}

// Fills the view in three steps: raw regions from the file, head fields parsed from one copy,
// compatibility names split from another. Names are appended to vecCompat, so pass a fresh view; a
// second call on the same one would list them twice.
int FWPKG_ReadRegions(const char *pszPkg, FWPKG_VIEW_S *pst)
{
    // Both regions must be cleared before the reads. verify passes a view whose arrays hold
    // indeterminate bytes, and a file shorter than the regions overwrites only part of them.
    memset(pst->szHead, 0, sizeof(pst->szHead));
    memset(pst->szCompatList, 0, sizeof(pst->szCompatList));
    PLAT_OsFd fd;
    struct stat stStat {};
    if (int iRet = FWPKG_OpenRegular(pszPkg, fd, &stStat); iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    pst->ullFileSize = static_cast<uint64_t>(stStat.st_size);
    ssize_t r1 = pread(fd.Get(), pst->szHead, sizeof(pst->szHead), 0);
    // pread takes its own offset, so the two reads do not depend on each other or on the file
    // position. A short count is accepted; only a negative one is an error. A file that ends
    // inside the head gives 0 bytes here and an empty list.
    ssize_t r2 = pread(fd.Get(), pst->szCompatList, sizeof(pst->szCompatList), UPDATE_PKG_HEAD_LEN);
    if (r1 < 0 || r2 < 0) {
        return FWPKG_Fail("cannot read %s: %s", pszPkg, strerror(errno));
    }
    // Split copies, so that the raw head can still be shown.
    char szHead[UPDATE_PKG_HEAD_LEN];
    memcpy(szHead, pst->szHead, sizeof(szHead));
    UPDATE_ParseHead(szHead, &pst->stFields);
    char szList[UPDATE_PKG_COMPAT_LEN];
    memcpy(szList, pst->szCompatList, sizeof(szList));
    UPDATE_FieldSplitter split(szList, sizeof(szList));
    std::string_view sv;
    while (split.Next(&sv)) {
        // Each name is copied into its own string, because sv points into szList, which is gone
        // when the function returns.
        pst->vecCompat.emplace_back(sv);
    }
    return FWPKG_EXIT_OK;
}

// The package CRC as the device computes it (offset 4096 to the end).
int FWPKG_ComputeCrc(const char *pszPkg, uint32_t *puCrc)
{
    PLAT_OsFd fd;
    if (int iRet = FWPKG_OpenRegular(pszPkg, fd); iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    // Stays 0 when the seek fails, since the CRC is then not attempted; the message below falls
    // back to errno in that case.
    int iErrno = 0;
    // Seeking past the end of a regular file succeeds, so a package shorter than the header region
    // is not refused by this test.
    if (lseek(fd.Get(), UPDATE_PKG_DATA_OFFSET, SEEK_SET) != UPDATE_PKG_DATA_OFFSET ||
        FWPKG_StreamCrc(fd.Get(), puCrc, &iErrno) != 0) {
        return FWPKG_Fail("cannot compute the CRC of %s: %s", pszPkg, strerror(iErrno != 0 ? iErrno : errno));
    }
    return FWPKG_EXIT_OK;
}

std::string FWPKG_Json(std::string_view sv)
{
    std::string str = "\"";
    for (char c : sv) {
        // Plain char may be signed. Without this cast a byte such as 0xE9 would be negative, pass
        // for a control character and print as ffffffe9.
        auto ch = static_cast<unsigned char>(c);
        if (ch == '"' || ch == '\\') {
            str += '\\';
            str += static_cast<char>(ch);
        } else if (ch < 0x20 || ch >= 0x7F) {
            char sz[8];
            snprintf(sz, sizeof(sz), "\\u%04x", ch);
            str += sz;
        } else {
            str += static_cast<char>(ch);
        }
    }
    return str + "\"";
}

// Printable text: control and non-ASCII bytes as \xNN.
std::string FWPKG_Text(std::string_view sv)
{
    std::string str;
    for (char c : sv) {
        auto ch = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so that an escape in the output can be told from the
        // same characters in the package: a newline byte prints as \x0a, a literal backslash as
        // \x5c.
        if (ch < 0x20 || ch >= 0x7F || ch == '\\') {
            char sz[8];
            snprintf(sz, sizeof(sz), "\\x%02x", ch);
            str += sz;
        } else {
            str += static_cast<char>(ch);
        }
    }
    return str;
}

// Why the device could not use a present descriptor, "" when it can.
std::string FWPKG_Problem(const UPDATE_PKG_FILE_S &st, uint64_t ullFileSize)
{
    // Length comes first: a descriptor of length 0 is an unused slot, and its offsets are not
    // judged at all.
    if (st.FileLength == 0) {
        return "absent";
    }
    if (UPDATE_PkgValueValid(st.FileOffset) == 0 || UPDATE_PkgValueValid(st.FileLength) == 0 ||
        UPDATE_PkgValueValid(st.FlashOffset) == 0) {
        return "value of 2^31 or more";
    }
    if (st.FileOffset < UPDATE_PKG_DATA_OFFSET) {
        return "image inside the header region";
    }
    // The sum is made in 64 bits, and an image may end exactly at the end of the file: offset 4096
    // with length 100 fits a package of 4196 bytes but not one of 4195.
    if (static_cast<uint64_t>(st.FileOffset) + st.FileLength > ullFileSize) {
        return "image runs past the end of the package";
    }
    return "";
}

// Writes the profile only on success. The value is then 0 or more, which leaves -1 free to mean
// that the option was not given.
int FWPKG_ParseProfileOpt(const char *pszVal, int *piProfile)
{
    uint64_t ul = 0;
    if (!FWPKG_ParseU64(pszVal, FLASH_TABLE_COUNT - 1, &ul)) {
        return FWPKG_UsageError("--profile wants 0 to %d, not '%s'", FLASH_TABLE_COUNT - 1, pszVal);
    }
    *piProfile = static_cast<int>(ul);
    return FWPKG_EXIT_OK;
}

// The header regions, the descriptor table as the device's reader gives it and
// the package CRC, in the order the device checks them.
int FWPKG_LoadPackage(const char *pszPkg, FWPKG_VIEW_S *pstView, std::unique_ptr<UPDATE_PKG_TABLE_S> *ppstTable,
                      uint32_t *puCrc)
{
    // This goes first because it opens the file through FWPKG_OpenRegular, so a missing path, a
    // directory or a FIFO is refused with its reason before the device's reader is handed the same
    // path by name.
    int iRet = FWPKG_ReadRegions(pszPkg, pstView);
    if (iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    {
        // Lives only for this block, so that what the device code prints stays out of standard
        // output while the results printed later still go there.
        FWPKG_ConsoleToStderr quiet;
        *ppstTable = UPDATE_GetPkgFileTable(pszPkg);
    }
    if (!*ppstTable) {
        return FWPKG_Fail("%s: the descriptor table cannot be read", pszPkg);
    }
    // Only computes the CRC. Comparing it with the stated one is left to the callers, because info
    // reports a mismatch while verify fails on it.
    return FWPKG_ComputeCrc(pszPkg, puCrc);
}

// Everything info shows, gathered once; the two renderers only print it.
struct FWPKG_INFO_S {
    // Points into argv and is not owned.
    const char *pszPkg = nullptr;
    bool bJson = false;
    int iProfile = -1;   // as asked, -1 for the build's own
    int iProfileId = -1; // as bound
    const FLASH_LAYOUT_S *pstLayout = nullptr;
    FWPKG_VIEW_S stView{};
    // Empty until FWPKG_LoadPackage succeeds; the renderers dereference it without a test, so they
    // may run only after that.
    std::unique_ptr<UPDATE_PKG_TABLE_S> pstTable;
    uint32_t uCrc = 0;
    bool bStated = false; // the head has its fourth (CRC) field
    bool bMatch = false;
    FWPKG_SIG_INFO_S stSig;

    [[nodiscard]] std::string_view Head() const
    {
        // strnlen stops at the end of the array when the head has no terminator. The view points
        // into this object and is valid only as long as it is.
        return {stView.szHead, strnlen(stView.szHead, sizeof(stView.szHead))};
    }
};

// Options and PKG may come in any order. Whatever no branch accepts ends in the usage error: a
// second PKG, an unknown option, or --profile as the last word with no value after it.
int FWPKG_ParseInfoArgs(int argc, char **argv, FWPKG_INFO_S *pst)
{
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--json") == 0) {
            pst->bJson = true;
        } else if (strcmp(argv[i], "--profile") == 0 && i + 1 < argc) {
            // The stored profile doubles as the mark that the option was seen, since a parsed
            // value is never negative.
            if (pst->iProfile >= 0) {
                return FWPKG_UsageError("info: --profile is given twice");
            }
            int iRet = FWPKG_ParseProfileOpt(argv[++i], &pst->iProfile);
            if (iRet != FWPKG_EXIT_OK) {
                return iRet;
            }
        } else if (pst->pszPkg == nullptr && argv[i][0] != '-') {
            pst->pszPkg = argv[i];
        } else {
            return FWPKG_UsageError("info: unexpected '%s'", argv[i]);
        }
    }
    if (pst->pszPkg == nullptr) {
        return FWPKG_UsageError("info: PKG is missing");
    }
    return FWPKG_EXIT_OK;
}

// Prints one JSON object spread over several lines. Text that comes from the package or the
// command line goes through FWPKG_Json, which adds the quotes itself, so the formats have a bare
// %s there.
void FWPKG_PrintInfoJson(const FWPKG_INFO_S &st)
{
    const UPDATE_HEAD_FIELDS_S &f = st.stView.stFields;
    const std::vector<std::string> &vecCompat = st.stView.vecCompat;
    printf("{\"file\":%s,\"size\":%" PRIu64 ",\"profile\":%d,\n", FWPKG_Json(st.pszPkg).c_str(),
           st.stView.ullFileSize, st.iProfileId);
    // The temporary strings behind the c_str() calls live until the end of the whole printf
    // statement, which is why they can be passed directly. Keeping such a pointer for a later
    // statement would leave it dangling.
    printf("\"head\":{\"text\":%s,\"fields\":%d,\"inner_version\":%s,\"field2\":%s,\"pub_version\":%s,"
           "\"crc_sum\":%s},\n",
           FWPKG_Json(st.Head()).c_str(), f.iFieldCount, FWPKG_Json(f.szInnerVersion).c_str(),
           FWPKG_Json(f.szField2).c_str(), FWPKG_Json(f.szPubVersion).c_str(), FWPKG_Json(f.szCrcSum).c_str());
    printf("\"compat\":[");
    for (size_t i = 0; i < vecCompat.size(); i++) {
        printf("%s%s", i ? "," : "", FWPKG_Json(vecCompat[i]).c_str());
    }
    printf("],\n\"sub_image_count\":%u,\"descriptors\":[", st.pstTable->ulSubImageCount);
    // The loop is bounded by ulFileCount, the entries the table really holds, and not by
    // ulSubImageCount, which can be larger.
    for (uint32_t i = 0; i < st.pstTable->ulFileCount; i++) {
        const UPDATE_PKG_FILE_S &d = st.pstTable->astFile[i];
        printf("%s\n{\"index\":%u,\"name\":%s,\"length\":%u,\"offset\":%u,\"flash_offset\":%u,\"kind\":%s,"
               "\"problem\":%s}",
               i ? "," : "", i, FWPKG_Json(d.FileName).c_str(), d.FileLength, d.FileOffset, d.FlashOffset,
               FWPKG_Json(FWPKG_KindsOfIndex(st.pstLayout, static_cast<int>(i))).c_str(),
               FWPKG_Json(FWPKG_Problem(d, st.stView.ullFileSize)).c_str());
    }
    printf("],\n\"crc\":{\"stated\":");
    // A head without the fourth field gives null rather than 0, so a reader can tell it from a
    // stated CRC of 0. The match below is still judged against 0.
    if (st.bStated) {
        printf("%u", f.uCrcNum);
    } else {
        printf("null");
    }
    printf(",\"computed\":%u,\"match\":%s},\n", st.uCrc, st.bMatch ? "true" : "false");
    // Who signed it, as the block says; "verify --key" checks it.
    const bool bSigned = st.stSig.enState == UPDATE_SIG_OK;
    // Fingerprint and covered length are given only for a signature in the OK state and are null
    // otherwise; the state text then tells why.
    printf("\"signature\":{\"signed\":%s,\"state\":%s,\"fingerprint\":%s,\"covered\":", bSigned ? "true" : "false",
           FWPKG_Json(FWPKG_SigStateText(st.stSig.enState)).c_str(),
           bSigned ? FWPKG_Json(st.stSig.strFingerprint).c_str() : "null");
    if (bSigned) {
        printf("%" PRIu64 "}}\n", st.stSig.ullCovered);
    } else {
        printf("null}}\n");
    }
}

// The same facts as the JSON form, for a terminal. Strings out of the package pass through
// FWPKG_Text, so control bytes in a header show as escapes instead of acting on the terminal.
void FWPKG_PrintInfoText(const FWPKG_INFO_S &st)
{
    const UPDATE_HEAD_FIELDS_S &f = st.stView.stFields;
    const std::vector<std::string> &vecCompat = st.stView.vecCompat;
    const UPDATE_PKG_TABLE_S &stTable = *st.pstTable;
    printf("package:         %s (%" PRIu64 " bytes)\n", st.pszPkg, st.stView.ullFileSize);
    printf("head:            %s\n", FWPKG_Text(st.Head()).c_str());
    printf("inner version:   %s\n", FWPKG_Text(f.szInnerVersion).c_str());
    printf("field 2:         %s\n", FWPKG_Text(f.szField2).c_str());
    printf("public version:  %s\n", FWPKG_Text(f.szPubVersion).c_str());
    printf("compatible:     ");
    for (size_t i = 0; i < vecCompat.size(); i++) {
        // i counts from 0, so the first UPDATE_COMPAT_MAX_NAMES names print plainly and the later
        // ones are marked.
        printf(" %s%s", FWPKG_Text(vecCompat[i]).c_str(), i >= UPDATE_COMPAT_MAX_NAMES ? " (ignored)" : "");
    }
    printf("\nsub-image count: %u", stTable.ulSubImageCount);
    if (stTable.ulSubImageCount > stTable.ulFileCount) {
        printf(" (only the first %u lie in the header region)", stTable.ulFileCount);
    }
    printf("\nprofile:         %d\n", st.iProfileId);
    // The widths must stay in step with the row format below: an offset printed as 0x and eight
    // digits fills the same 10 columns as its heading.
    printf("%5s  %-24s %10s %10s %10s  %s\n", "index", "name", "length", "offset", "flash", "kind");
    for (uint32_t i = 0; i < stTable.ulFileCount; i++) {
        const UPDATE_PKG_FILE_S &d = stTable.astFile[i];
        std::string strKind = FWPKG_KindsOfIndex(st.pstLayout, static_cast<int>(i));
        std::string strProblem = FWPKG_Problem(d, st.stView.ullFileSize);
        printf("%5u  %-24s %10u 0x%08X 0x%08X  %s%s%s\n", i, FWPKG_Text(d.FileName).c_str(), d.FileLength,
               d.FileOffset, d.FlashOffset, strKind.empty() ? "-" : strKind.c_str(), strProblem.empty() ? "" : "  ",
               strProblem.c_str());
    }
    if (st.bStated) {
        printf("stated CRC:      %u (0x%08X)\n", f.uCrcNum, f.uCrcNum);
    } else {
        printf("stated CRC:      none (the head has no fourth field; the device compares with 0)\n");
    }
    printf("computed CRC:    %u (0x%08X)%s\n", st.uCrc, st.uCrc, st.bMatch ? "  match" : "  MISMATCH");
    if (st.stSig.enState == UPDATE_SIG_OK) {
        printf("signature:       signed by %s over %" PRIu64 " bytes (not checked; verify --key PUB.pem)\n",
               st.stSig.strFingerprint.c_str(), st.stSig.ullCovered);
    } else {
        printf("signature:       %s\n", FWPKG_SigStateText(st.stSig.enState));
    }
}

} // namespace

// Gathers everything first and prints last, so a package that fails to load leaves no half-written
// report. A CRC mismatch or a missing signature is only reported and does not change the exit
// status; verify is the command that judges.
int FWPKG_Info(int argc, char **argv)
{
    FWPKG_INFO_S st;
    int iRet = FWPKG_ParseInfoArgs(argc, argv, &st);
    if (iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    st.iProfileId = st.iProfile;
    // The call receives -1 when no profile was asked for, and gives back the id in use through its
    // second argument, so the report can name it.
    st.pstLayout = FWPKG_BindProfile(st.iProfile, &st.iProfileId);
    if (st.pstLayout == nullptr) {
        return FWPKG_Fail("board profile %d is not known", st.iProfile);
    }
    if ((iRet = FWPKG_LoadPackage(st.pszPkg, &st.stView, &st.pstTable, &st.uCrc)) != FWPKG_EXIT_OK) {
        return iRet;
    }
    const UPDATE_HEAD_FIELDS_S &f = st.stView.stFields;
    // Exactly four fields count as a stated CRC; any other number is treated as none.
    st.bStated = f.iFieldCount == 4;
    // Without a fourth field the device compares against its preset 0, as verify does.
    st.bMatch = (st.bStated ? f.uCrcNum : 0u) == st.uCrc;
    st.stSig = FWPKG_ReadSigInfo(st.pszPkg);
    if (st.bJson) {
        FWPKG_PrintInfoJson(st);
    } else {
        FWPKG_PrintInfoText(st);
    }
    return FWPKG_EXIT_OK;
}

// Checks the CRC, then the signature if a key was given. Each failure ends the command, so the
// signature is looked at only for a package whose CRC already matches.
int FWPKG_Verify(int argc, char **argv)
{
    const char *pszPkg = nullptr;
    const char *pszKey = nullptr;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--quiet") == 0) {
            g_bFwpkgQuiet = true;
        } else if (strcmp(argv[i], "--key") == 0 && i + 1 < argc && pszKey == nullptr) {
            pszKey = argv[++i];
        } else if (pszPkg == nullptr && argv[i][0] != '-') {
            pszPkg = argv[i];
        } else {
            // Also reached by a second --key and by --key without a value: both start with a dash,
            // so they cannot be taken for PKG.
            return FWPKG_UsageError("verify wants exactly one PKG (and --key PUB.pem)");
        }
    }
    if (pszPkg == nullptr) {
        return FWPKG_UsageError("verify wants exactly one PKG");
    }
    // A package whose table the device refuses fails before any CRC check.
    FWPKG_VIEW_S stView;
    std::unique_ptr<UPDATE_PKG_TABLE_S> pstTable;
    uint32_t uCrc = 0;
    int iRet = FWPKG_LoadPackage(pszPkg, &stView, &pstTable, &uCrc);
    if (iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    // Without a fourth field the device compares against its preset 0.
    uint32_t uStated = stView.stFields.iFieldCount == 4 ? stView.stFields.uCrcNum : 0;
    if (uStated != uCrc) {
        return FWPKG_Fail("%s: CRC mismatch: stated %u (0x%08X), computed %u (0x%08X)", pszPkg, uStated, uStated,
                          uCrc, uCrc);
    }
    printf("%s: CRC ok: %u (0x%08X)\n", pszPkg, uCrc, uCrc);
    // The line above reports the CRC alone. With --key the exit status is that of the signature
    // check.
    return pszKey != nullptr ? FWPKG_VerifySig(pszPkg, pszKey) : FWPKG_EXIT_OK;
}

int FWPKG_Extract(int argc, char **argv)
{
    if (argc != 3) {
        return FWPKG_UsageError("extract wants PKG INDEX OUT");
    }
    uint64_t ulIndex = 0;
    // The limit is INT32_MAX because the index is narrowed to int32_t for the lookup below; a
    // larger one would change its value there.
    if (!FWPKG_ParseU64(argv[1], INT32_MAX, &ulIndex)) {
        return FWPKG_UsageError("extract: INDEX must be a non-negative number, not '%s'", argv[1]);
    }
    // Opened only to refuse a path that is not a regular file; the descriptor is dropped at the
    // end of this if, and the device code below opens the package by name. FWPKG_OpenRegular has
    // already printed the reason.
    if (PLAT_OsFd fd; FWPKG_OpenRegular(argv[0], fd) != FWPKG_EXIT_OK) {
        return FWPKG_EXIT_FAIL;
    }
    std::unique_ptr<UPDATE_PKG_TABLE_S> pstTable;
    {
        FWPKG_ConsoleToStderr quiet;
        pstTable = UPDATE_GetPkgFileTable(argv[0]);
    }
    if (!pstTable) {
        return FWPKG_Fail("%s: the descriptor table cannot be read", argv[0]);
    }
    // A reference, not a copy, so pstTable has to stay alive while d is used, which is down to the
    // last message.
    const UPDATE_PKG_FILE_S &d = UPDATE_GetPkgFile(pstTable.get(), static_cast<int32_t>(ulIndex));
    if (d.FileLength == 0) {
        return FWPKG_Fail("%s: descriptor %s is absent", argv[0], argv[1]);
    }
    // OUT appears whole or not at all: the image is copied beside it and
    // renamed into place, so a failed copy leaves OUT as it was.
    if (int iRet = FWPKG_CheckOutput(argv[2], {argv[0]}); iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    TempOut tmp;
    tmp.m_strPath = FWPKG_TempBeside(argv[2]);
    // mkstemp writes the final name into the string, hence the writable data(). The descriptor
    // lasts only for this if: the file has to exist under its name, and the unpacking below goes
    // by that name.
    if (PLAT_OsFd fdTmp(mkstemp(tmp.m_strPath.data())); !fdTmp) {
        tmp.m_strPath.clear();
        return FWPKG_Fail("cannot create %s: %s", argv[2], strerror(errno));
    }
    int iRet;
    {
        FWPKG_ConsoleToStderr quiet;
        iRet = UPDATE_UnpackFile(argv[0], d.FileOffset, d.FileLength, tmp.m_strPath.c_str());
    }
    if (iRet != 0) {
        return FWPKG_Fail("%s: descriptor %s cannot be extracted", argv[0], argv[1]);
    }
    // rename replaces OUT in one step but works only within one filesystem, which is why the
    // temporary file lies beside OUT.
    if (rename(tmp.m_strPath.c_str(), argv[2]) != 0) {
        return FWPKG_Fail("cannot create %s: %s", argv[2], strerror(errno));
    }
    // The temporary name no longer exists after the rename, so the path is emptied to leave tmp
    // nothing to act on.
    tmp.m_strPath.clear();
    struct stat stOut {};
    // The size is measured on the finished file, because a zero result from the unpacking does not
    // prove a full copy. With a length of 1000 and only 600 bytes left in the package, the command
    // warns, prints 600 and still succeeds.
    uint64_t ullGot = stat(argv[2], &stOut) == 0 ? static_cast<uint64_t>(stOut.st_size) : 0;
    if (ullGot < d.FileLength) {
        fprintf(stderr, "fwpkg: warning: the package ends early: %" PRIu64 " of %u bytes copied\n", ullGot,
                d.FileLength);
    }
    printf("%s: %" PRIu64 " bytes\n", argv[2], ullGot);
    return FWPKG_EXIT_OK;
}

// Prints the CRC from a byte offset to the end of a file, in decimal and hex. The default offset
// gives the number a package's head should state; --from 0 takes in the whole file.
int FWPKG_Crc(int argc, char **argv)
{
    const char *pszFile = nullptr;
    uint64_t ullFrom = UPDATE_PKG_DATA_OFFSET;
    // A flag of its own, because ullFrom starts with a usable default and so cannot show whether
    // the option was given.
    bool bFrom = false;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--from") == 0 && i + 1 < argc) {
            if (bFrom) {
                return FWPKG_UsageError("crc: --from is given twice");
            }
            bFrom = true;
            // INT64_MAX keeps the offset from turning negative in the cast to off_t below. The ++i
            // has already run when the message is made, so argv[i] there is the bad value.
            if (!FWPKG_ParseU64(argv[++i], INT64_MAX, &ullFrom)) {
                return FWPKG_UsageError("crc: --from wants a byte offset, not '%s'", argv[i]);
            }
        } else if (strcmp(argv[i], "--quiet") == 0) {
            g_bFwpkgQuiet = true;
        } else if (pszFile == nullptr && argv[i][0] != '-') {
            pszFile = argv[i];
        } else {
            return FWPKG_UsageError("crc: unexpected '%s'", argv[i]);
        }
    }
    if (pszFile == nullptr) {
        return FWPKG_UsageError("crc: FILE is missing");
    }
    PLAT_OsFd fd;
    if (int iRet = FWPKG_OpenRegular(pszFile, fd); iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    // Only a failed seek is an error. An offset past the end is accepted, and there is then
    // nothing left to read.
    if (lseek(fd.Get(), static_cast<off_t>(ullFrom), SEEK_SET) < 0) {
        return FWPKG_Fail("cannot seek %s to %" PRIu64 ": %s", pszFile, ullFrom, strerror(errno));
    }
    uint32_t uCrc = 0;
    int iErrno = 0;
    if (FWPKG_StreamCrc(fd.Get(), &uCrc, &iErrno) != 0) {
        return FWPKG_Fail("cannot read %s: %s", pszFile, strerror(iErrno));
    }
    printf("%u 0x%08X\n", uCrc, uCrc);
    return FWPKG_EXIT_OK;
}

// The image's version goes first and the board's second; a positive result means the image is
// newer. The result is printed and not returned, so the exit status is success for every outcome.
int FWPKG_Vercmp(int argc, char **argv)
{
    if (argc != 2) {
        return FWPKG_UsageError("vercmp wants IMAGE BOARD");
    }
    int iCmp;
    {
        FWPKG_ConsoleToStderr quiet;
        iCmp = VER_CompareVersion(argv[0], argv[1]);
    }
    printf("%d\n", iCmp);
    return FWPKG_EXIT_OK;
}

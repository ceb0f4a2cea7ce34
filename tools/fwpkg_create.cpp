// fwpkg create: writes a package that the device's reader accepts.
#include "package/package.h"
#include "tools/fwpkg.h"
#include "version/head_fields.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// One image on its way into the package. The index, file and option name are set when the inputs
// are collected, the flash offset by then or in FWPKG_SettleInputs, and ulLength and ulOffset only
// once FWPKG_CopyImage has copied the data.
struct FWPKG_INPUT_S {
    int iIndex;
    std::string strFile;
    std::string strWhat; // option that named it, for messages
    bool bFlashGiven;
    uint32_t ulFlashOffset;
    uint32_t ulLength;
    uint32_t ulOffset;
};

// The command line as given. Image kinds stay unresolved here because their descriptor index
// depends on the profile, and --profile may come after them. An iProfile of -1 selects the build's
// own profile.
struct FWPKG_CREATE_S {
    std::string strOut;
    std::string strInner;
    std::string strPub;
    std::string strField2 = "0";
    std::vector<std::string> vecCompat;
    int iProfile = -1;
    std::vector<std::pair<const FWPKG_KIND_S *, std::string>> vecKindFiles;
    std::vector<std::string> vecImageSpecs;
    std::string strSignKey;
};

// Stores the value byte by byte, lowest first, so the result does not depend on the host's byte
// order: 4096 (0x1000) becomes 00 10 00 00.
void FWPKG_PutLe32(uint8_t *p, uint32_t ul)
{
    p[0] = static_cast<uint8_t>(ul);
    p[1] = static_cast<uint8_t>(ul >> 8);
    p[2] = static_cast<uint8_t>(ul >> 16);
    p[3] = static_cast<uint8_t>(ul >> 24);
}

int FWPKG_ParseArgs(int argc, char **argv, FWPKG_CREATE_S *pst)
{
    std::set<std::string> setSeen;
    for (int i = 0; i < argc; i++) {
        std::string strOpt = argv[i];
        if (strOpt == "--quiet") {
            g_bFwpkgQuiet = true;
            continue;
        }
        if (strOpt.empty() || strOpt[0] != '-') {
            return FWPKG_UsageError("create: unexpected '%s'", strOpt.c_str());
        }
        // Apart from --quiet, an option takes the next word as its value, even one that starts
        // with '-'. This is checked before the name is looked up, so an unknown option at the very
        // end is reported as lacking a value.
        if (i + 1 >= argc) {
            return FWPKG_UsageError("create: %s needs a value", strOpt.c_str());
        }
        const char *pszVal = argv[++i];
        // A setting given twice is a slip (which one was meant?): refused.
        for (const char *pszOnce : {"-o", "--inner", "--pub", "--field2", "--profile", "--sign-key"}) {
            // insert reports false when the option is already in the set. --compat and --image may
            // repeat; a kind such as --kernel given twice is refused later by FWPKG_SettleInputs,
            // as both files claim one descriptor.
            if (strOpt == pszOnce && !setSeen.insert(strOpt).second) {
                return FWPKG_UsageError("create: %s is given twice", pszOnce);
            }
        }
        if (strOpt == "-o") {
            pst->strOut = pszVal;
        } else if (strOpt == "--inner") {
            pst->strInner = pszVal;
        } else if (strOpt == "--pub") {
            pst->strPub = pszVal;
        } else if (strOpt == "--field2") {
            pst->strField2 = pszVal;
        } else if (strOpt == "--compat") {
            pst->vecCompat.emplace_back(pszVal);
        } else if (strOpt == "--profile") {
            uint64_t ul = 0;
            if (!FWPKG_ParseU64(pszVal, FLASH_TABLE_COUNT - 1, &ul)) {
                return FWPKG_UsageError("create: --profile wants 0 to %d, not '%s'", FLASH_TABLE_COUNT - 1, pszVal);
            }
            pst->iProfile = static_cast<int>(ul);
        } else if (strOpt == "--sign-key") {
            pst->strSignKey = pszVal;
        } else if (strOpt == "--image") {
            pst->vecImageSpecs.emplace_back(pszVal);
        } else {
            // Names not handled above are looked up among the image kinds, so a kind added to that
            // table becomes an option without a change here.
            const FWPKG_KIND_S *pstKind = nullptr;
            for (size_t k = 0; k < g_uFwpkgKindCount; k++) {
                if (strOpt == std::string("--") + g_astFwpkgKinds[k].pszOption) {
                    pstKind = &g_astFwpkgKinds[k];
                }
            }
            if (pstKind == nullptr) {
                return FWPKG_UsageError("create: unknown option '%s'", strOpt.c_str());
            }
            pst->vecKindFiles.emplace_back(pstKind, pszVal);
        }
    }
    // An option given with an empty value counts as missing.
    if (pst->strOut.empty() || pst->strInner.empty() || pst->strPub.empty()) {
        return FWPKG_UsageError("create: -o OUT, --inner V and --pub V are required");
    }
    return FWPKG_EXIT_OK;
}

// Head fields and names end at '$' on the device, and the head is one
// NUL-terminated 256-byte text.
int FWPKG_CheckText(const FWPKG_CREATE_S &st)
{
    struct {
        const char *pszWhat;
        const std::string &str;
        size_t uMax;
    } astFields[] = {
        {"--inner", st.strInner, 128},
        {"--field2", st.strField2, 32},
        {"--pub", st.strPub, 128},
    };
    for (const auto &f : astFields) {
        if (f.str.size() > f.uMax) {
            return FWPKG_Fail("%s is %zu characters; the package holds at most %zu", f.pszWhat, f.str.size(), f.uMax);
        }
        if (f.str.find('$') != std::string::npos) {
            return FWPKG_Fail("%s must not contain '$' (it separates the head fields)", f.pszWhat);
        }
    }
    // Room for the longest CRC text (10 digits).
    size_t uHead = st.strInner.size() + st.strField2.size() + st.strPub.size() + 3 + 10;
    // Fields within their own limits can still be too long together: two versions of 128
    // characters, a one-character field2, 3 separators and 10 CRC digits make 270. The byte held
    // back keeps the text NUL-terminated.
    if (uHead > UPDATE_PKG_HEAD_LEN - 1) {
        return FWPKG_Fail("the head text would be %zu characters; it must fit in %d", uHead, UPDATE_PKG_HEAD_LEN - 1);
    }
    if (st.vecCompat.empty()) {
        return FWPKG_Fail("at least one --compat NAME is needed: a package without one suits no board");
    }
    if (st.vecCompat.size() > UPDATE_COMPAT_MAX_NAMES) {
        return FWPKG_Fail("%zu compatible names given; the device reads only the first %d", st.vecCompat.size(),
                          UPDATE_COMPAT_MAX_NAMES);
    }
    // Adds one separator per name, which is one too many for the list: AB and CDE count 3 + 4 = 7,
    // while "AB$CDE" has 6 characters. The later uList - 1 cannot wrap, because an empty list was
    // refused above.
    size_t uList = 0;
    for (const std::string &str : st.vecCompat) {
        if (str.empty() || str.find('$') != std::string::npos) {
            return FWPKG_Fail("compatible name '%s' must be non-empty and without '$'", str.c_str());
        }
        // Only a warning: the full name is still stored and counts towards the length of the list.
        if (str.size() > UPDATE_COMPAT_NAME_CHARS) {
            fprintf(stderr, "fwpkg: warning: only the first %d characters of '%s' are compared\n",
                    UPDATE_COMPAT_NAME_CHARS, str.c_str());
        }
        uList += str.size() + 1;
    }
    if (uList - 1 > UPDATE_PKG_COMPAT_LEN - 1) {
        return FWPKG_Fail("the compatibility list would be %zu characters; it must fit in %d", uList - 1,
                          UPDATE_PKG_COMPAT_LEN - 1);
    }
    return FWPKG_EXIT_OK;
}

// One --image INDEX=FILE[@FLASHOFFSET]; an '@' that is not followed by a number
// belongs to the file name.
int FWPKG_ParseImageSpec(const std::string &strSpec, FWPKG_INPUT_S *pstIn)
{
    // The first '=' ends the index, so a file name may contain further ones. The index is parsed
    // up to UINT32_MAX so that one beyond the table gets its own message below instead of the
    // syntax message.
    size_t uEq = strSpec.find('=');
    uint64_t ulIndex = 0;
    if (uEq == std::string::npos || uEq + 1 == strSpec.size() ||
        !FWPKG_ParseU64(strSpec.substr(0, uEq).c_str(), UINT32_MAX, &ulIndex)) {
        return FWPKG_Fail("--image wants INDEX=FILE[@FLASHOFFSET], not '%s'", strSpec.c_str());
    }
    if (ulIndex >= UPDATE_PKG_MAX_FILES) {
        return FWPKG_Fail("descriptor index %" PRIu64 " does not fit: a package holds descriptors 0 to %d", ulIndex,
                          UPDATE_PKG_MAX_FILES - 1);
    }
    *pstIn = {static_cast<int>(ulIndex), strSpec.substr(uEq + 1), "--image", false, 0, 0, 0};
    size_t uAt = pstIn->strFile.rfind('@');
    uint64_t ulFlash = 0;
    if (uAt != std::string::npos && uAt > 0) {
        std::string strOff = pstIn->strFile.substr(uAt + 1);
        // The parse accepts the full 64-bit range so that a number of 2^31 or more is refused as
        // an offset, not silently taken as part of the file name.
        if (FWPKG_ParseU64(strOff.c_str(), UINT64_MAX, &ulFlash)) {
            if (ulFlash >= UPDATE_PKG_VALUE_LIMIT) {
                return FWPKG_Fail("flash offset %s is too large: it must stay below 2^31", strOff.c_str());
            }
            pstIn->bFlashGiven = true;
            pstIn->ulFlashOffset = static_cast<uint32_t>(ulFlash);
            pstIn->strFile.resize(uAt);
        }
    }
    return FWPKG_EXIT_OK;
}

// Sorted by descriptor, each descriptor once, every flash offset known.
int FWPKG_SettleInputs(const FLASH_LAYOUT_S *pstLayout, int iProfileId, std::vector<FWPKG_INPUT_S> *pvec)
{
    // Sorting puts equal descriptors next to each other for the check below. Later steps rely on
    // the order too: images are written in it, and FWPKG_FillHeader takes the last entry as the
    // highest index.
    std::sort(pvec->begin(), pvec->end(),
              [](const FWPKG_INPUT_S &a, const FWPKG_INPUT_S &b) { return a.iIndex < b.iIndex; });
    for (size_t i = 1; i < pvec->size(); i++) {
        if ((*pvec)[i].iIndex == (*pvec)[i - 1].iIndex) {
            return FWPKG_Fail("descriptor %d is given twice (%s %s and %s %s)", (*pvec)[i].iIndex,
                              (*pvec)[i - 1].strWhat.c_str(), (*pvec)[i - 1].strFile.c_str(),
                              (*pvec)[i].strWhat.c_str(), (*pvec)[i].strFile.c_str());
        }
    }
    for (FWPKG_INPUT_S &stIn : *pvec) {
        // An offset given by the user is kept as it is, since its range was checked during
        // parsing. A default may be 0 when the profile names no partition for the descriptor.
        if (!stIn.bFlashGiven) {
            stIn.ulFlashOffset = FWPKG_DefaultFlashOffset(pstLayout, stIn.iIndex);
            // A partition that starts at 2^31 or beyond cannot be a descriptor's flash offset.
            if (UPDATE_PkgValueValid(stIn.ulFlashOffset) == 0) {
                return FWPKG_Fail("%s %s: its partition in profile %d starts at 0x%08X, not below 2^31; "
                                  "give the flash offset with --image %d=FILE@FLASHOFFSET",
                                  stIn.strWhat.c_str(), stIn.strFile.c_str(), iProfileId, stIn.ulFlashOffset,
                                  stIn.iIndex);
            }
        }
    }
    return FWPKG_EXIT_OK;
}

// Turns both kinds of option into one list and settles it. On success the list is non-empty,
// sorted and free of duplicate descriptors, which the writing steps depend on. Nothing has been
// written at this point, so a refusal leaves OUT untouched.
int FWPKG_CollectInputs(const FWPKG_CREATE_S &st, const FLASH_LAYOUT_S *pstLayout, int iProfileId,
                        std::vector<FWPKG_INPUT_S> *pvec)
{
    for (const auto &kf : st.vecKindFiles) {
        int iIndex = FWPKG_KindIndex(pstLayout, *kf.first);
        if (iIndex < 0) {
            return FWPKG_Fail("board profile %d has no %s image", iProfileId, kf.first->pszOption);
        }
        pvec->push_back({iIndex, kf.second, std::string("--") + kf.first->pszOption, false, 0, 0, 0});
    }
    for (const std::string &strSpec : st.vecImageSpecs) {
        FWPKG_INPUT_S stIn{};
        int iRet = FWPKG_ParseImageSpec(strSpec, &stIn);
        if (iRet != FWPKG_EXIT_OK) {
            return iRet;
        }
        pvec->push_back(stIn);
    }
    if (pvec->empty()) {
        return FWPKG_Fail("no image given");
    }
    // The package replaces OUT: OUT must not be an input (it would be lost) nor
    // anything but a file.
    std::vector<std::string> vecFiles;
    for (const FWPKG_INPUT_S &stIn : *pvec) {
        vecFiles.push_back(stIn.strFile);
    }
    if (int iRet = FWPKG_CheckOutput(st.strOut, vecFiles); iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    return FWPKG_SettleInputs(pstLayout, iProfileId, pvec);
}

// Appends one image at *pullPos, carrying the CRC; the whole image must lie
// below 2^31, where the device's signed offsets end.
int FWPKG_CopyImage(int iOut, FWPKG_INPUT_S *pstIn, uint64_t *pullPos, uint32_t *puCrc, uint8_t *pucBuf)
{
    PLAT_OsFd fdIn(open(pstIn->strFile.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat stStat {};
    if (fdIn.Get() < 0 || fstat(fdIn.Get(), &stStat) != 0) {
        return FWPKG_Fail("cannot open %s (%s): %s", pstIn->strFile.c_str(), pstIn->strWhat.c_str(), strerror(errno));
    }
    // A directory can be opened for reading, and the failure would otherwise surface only at the
    // first read, with a less helpful message.
    if (S_ISDIR(stStat.st_mode)) {
        return FWPKG_Fail("%s (%s) is a directory", pstIn->strFile.c_str(), pstIn->strWhat.c_str());
    }
    // An early refusal for files whose size is known, before any data is copied. The first image
    // starts at 4096, so it may have at most 2147479551 bytes and then ends at 2^31 - 1.
    if (S_ISREG(stStat.st_mode) &&
        *pullPos + static_cast<uint64_t>(stStat.st_size) > UPDATE_PKG_VALUE_LIMIT - 1) {
        return FWPKG_Fail("%s (%s) is too large: every image must end below offset 2^31 of the package",
                          pstIn->strFile.c_str(), pstIn->strWhat.c_str());
    }
    // The cast cannot lose bits: the position starts at 4096, and earlier images were held below
    // 2^31. Images follow one another without padding, so lengths of 1000 and 24 give offsets 4096
    // and 5096 and an end at 5120.
    pstIn->ulOffset = static_cast<uint32_t>(*pullPos);
    uint64_t ullLen = 0;
    for (;;) {
        ssize_t r = PLAT_ReadAll(fdIn.Get(), pucBuf, UPDATE_PKG_BUF_LEN, ::read);
        if (r < 0) {
            return FWPKG_Fail("cannot read %s: %s", pstIn->strFile.c_str(), strerror(errno));
        }
        if (r == 0) {
            break;
        }
        ullLen += static_cast<uint64_t>(r);
        // Checked again on the bytes actually read, because a pipe has no size to test beforehand
        // and a file may grow while it is copied. The test comes before the write, so no byte past
        // the limit reaches the output.
        if (*pullPos + ullLen > UPDATE_PKG_VALUE_LIMIT - 1) {
            return FWPKG_Fail("%s (%s) is too large: every image must end below offset 2^31 of the package",
                              pstIn->strFile.c_str(), pstIn->strWhat.c_str());
        }
        *puCrc = UPDATE_CalcCrc32(pucBuf, static_cast<size_t>(r), *puCrc);
        if (PLAT_WriteAll(iOut, pucBuf, static_cast<size_t>(r), ::write) < 0) {
            return FWPKG_Fail("cannot write the package: %s", strerror(errno));
        }
        FWPKG_Meter::Add(static_cast<uint64_t>(r));
    }
    // Tested after the loop, as the length of an input that is not a regular file is known only
    // once it has been read to its end.
    if (ullLen == 0) {
        return FWPKG_Fail("%s (%s) is empty; a length of 0 marks an absent image", pstIn->strFile.c_str(),
                          pstIn->strWhat.c_str());
    }
    pstIn->ulLength = static_cast<uint32_t>(ullLen);
    *pullPos += ullLen;
    return FWPKG_EXIT_OK;
}

// Directories are dropped, so build/kernel.bin becomes kernel.bin and the package does not record
// where the file lay.
std::string FWPKG_BaseName(const std::string &str)
{
    size_t u = str.rfind('/');
    return u == std::string::npos ? str : str.substr(u + 1);
}

// The header region (head, compatibility list, count, descriptors) into
// *pvecHead; the stated descriptor count.
uint32_t FWPKG_FillHeader(const FWPKG_CREATE_S &st, const std::vector<FWPKG_INPUT_S> &vecIn, uint32_t uCrc,
                          std::vector<uint8_t> *pvecHead)
{
    // The caller must pass a zeroed buffer of the full header region. The copies below write no
    // terminators, so the NUL after each text and the empty descriptors come from those zeros.
    // FWPKG_CheckText has already made sure that the head and the list fit.
    std::vector<uint8_t> &vecHead = *pvecHead;
    std::string strHead = st.strInner + "$" + st.strField2 + "$" + st.strPub + "$" + std::to_string(uCrc);
    memcpy(vecHead.data(), strHead.data(), strHead.size());
    std::string strList;
    for (const std::string &str : st.vecCompat) {
        strList += (strList.empty() ? "" : "$") + str;
    }
    memcpy(vecHead.data() + UPDATE_PKG_HEAD_LEN, strList.data(), strList.size());
    // The count is the highest index plus one, not the number of images. Inputs for descriptors 0
    // and 5 give a count of 6, and descriptors 1 to 4 keep length 0, which marks them absent.
    uint32_t ulCount = static_cast<uint32_t>(vecIn.back().iIndex + 1);
    FWPKG_PutLe32(vecHead.data() + UPDATE_PKG_COUNT_OFFSET, ulCount);
    for (const FWPKG_INPUT_S &stIn : vecIn) {
        uint8_t *p = vecHead.data() + UPDATE_PKG_TABLE_OFFSET + stIn.iIndex * UPDATE_PKG_FILE_LEN;
        // At most 127 characters, so that the 128-byte name field keeps a NUL before the length at
        // byte 128. The image's offset and its flash offset follow at 132 and 136.
        std::string strName = FWPKG_BaseName(stIn.strFile).substr(0, 127);
        memcpy(p, strName.data(), strName.size());
        FWPKG_PutLe32(p + 128, stIn.ulLength);
        FWPKG_PutLe32(p + 132, stIn.ulOffset);
        FWPKG_PutLe32(p + 136, stIn.ulFlashOffset);
    }
    return ulCount;
}

// Writes the package beside OUT and renames it into place once it is complete
// and on disk: the images from offset 4096, then the header region. The end
// offset, the CRC and the stated descriptor count.
int FWPKG_WritePackage(const FWPKG_CREATE_S &st, EVP_PKEY *pKey, std::vector<FWPKG_INPUT_S> *pvecIn,
                       uint64_t *pullPos, uint32_t *puCrc, uint32_t *pulCount)
{
    // Declared before the descriptor and thus destroyed after it. An early return below therefore
    // removes the unfinished file, and an existing OUT stays as it was.
    TempOut tmp;
    tmp.m_strPath = FWPKG_TempBeside(st.strOut);
    // mkstemp replaces the X characters inside m_strPath itself, so the same string later serves
    // for the rename or the removal.
    PLAT_OsFd fdOut(mkstemp(tmp.m_strPath.data()));
    if (fdOut.Get() < 0) {
        // No file was created, so the destructor must have nothing to unlink.
        tmp.m_strPath.clear();
        return FWPKG_Fail("cannot create %s: %s", st.strOut.c_str(), strerror(errno));
    }
    (void)fchmod(fdOut.Get(), 0644);

    std::unique_ptr<uint8_t[]> pucBuf(new uint8_t[UPDATE_PKG_BUF_LEN]);
    std::vector<uint8_t> vecHead(UPDATE_PKG_DATA_OFFSET, 0);
    // Zeros hold the place of the header so that the first image lands at its offset. The real
    // header cannot be written yet: it states the CRC and lengths that only the copying finds out.
    if (PLAT_WriteAll(fdOut.Get(), vecHead.data(), vecHead.size(), ::write) < 0) {
        return FWPKG_Fail("cannot write %s: %s", st.strOut.c_str(), strerror(errno));
    }
    *pullPos = UPDATE_PKG_DATA_OFFSET;
    *puCrc = UPDATE_CRC32_INIT;
    // This total serves only the progress line. Inputs that are missing or not regular files are
    // left out here, and opening them in FWPKG_CopyImage reports any error.
    uint64_t ullInputs = 0;
    for (const FWPKG_INPUT_S &stIn : *pvecIn) {
        struct stat stStat {};
        if (stat(stIn.strFile.c_str(), &stStat) == 0 && S_ISREG(stStat.st_mode)) {
            ullInputs += static_cast<uint64_t>(stStat.st_size);
        }
    }
    FWPKG_Meter meter("writing the package", ullInputs);
    for (FWPKG_INPUT_S &stIn : *pvecIn) {
        int iRet = FWPKG_CopyImage(fdOut.Get(), &stIn, pullPos, puCrc, pucBuf.get());
        if (iRet != FWPKG_EXIT_OK) {
            return iRet;
        }
    }

    // The header region, now that every length and the CRC are known.
    *pulCount = FWPKG_FillHeader(st, *pvecIn, *puCrc, &vecHead);
    // Overwrites the placeholder at offset 0. The CRC was summed over the image bytes alone, so
    // storing it in the header does not change what it covers.
    if (pwrite(fdOut.Get(), vecHead.data(), vecHead.size(), 0) != static_cast<ssize_t>(vecHead.size())) {
        return FWPKG_Fail("cannot write %s: %s", st.strOut.c_str(), strerror(errno));
    }
    // Signed before it takes its name: OUT never exists unsigned.
    uint32_t uSignedCrc = 0;
    if (pKey != nullptr) {
        // Must follow the header write, because the signature covers the file from byte 0 to the
        // end of the last image. A header changed afterwards would no longer match it.
        if (int iRet = FWPKG_SignRange(fdOut.Get(), *pullPos, pKey, st.strOut.c_str(), &uSignedCrc); iRet != FWPKG_EXIT_OK) {
            return iRet;
        }
    }
    // Flushed before the rename, so that a power loss cannot leave OUT naming a file whose data
    // never reached the disk.
    if (fsync(fdOut.Get()) != 0) {
        return FWPKG_Fail("cannot write %s: %s", st.strOut.c_str(), strerror(errno));
    }
    if (rename(tmp.m_strPath.c_str(), st.strOut.c_str()) != 0) {
        return FWPKG_Fail("cannot create %s: %s", st.strOut.c_str(), strerror(errno));
    }
    // The temporary name no longer belongs to this package, so the destructor must not unlink it.
    tmp.m_strPath.clear();
    return FWPKG_EXIT_OK;
}

} // namespace

int FWPKG_Create(int argc, char **argv)
{
    FWPKG_CREATE_S st;
    int iRet = FWPKG_ParseArgs(argc, argv, &st);
    if (iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    if ((iRet = FWPKG_CheckText(st)) != FWPKG_EXIT_OK) {
        return iRet;
    }
    // Holds the requested number, possibly -1, until FWPKG_BindProfile fills in the profile really
    // bound; messages after that show the real one.
    int iProfileId = st.iProfile;
    FLASH_LAYOUT_S *pstLayout = FWPKG_BindProfile(st.iProfile, &iProfileId);
    if (pstLayout == nullptr) {
        return FWPKG_Fail("board profile %d is not known", st.iProfile);
    }
    std::vector<FWPKG_INPUT_S> vecIn;
    if ((iRet = FWPKG_CollectInputs(st, pstLayout, iProfileId, &vecIn)) != FWPKG_EXIT_OK) {
        return iRet;
    }

    // The key is read before anything is written.
    FWPKG_PKey pKey;
    if (!st.strSignKey.empty() && (iRet = FWPKG_LoadSignKey(st.strSignKey.c_str(), &pKey)) != FWPKG_EXIT_OK) {
        return iRet;
    }
    uint64_t ullPos = 0;
    uint32_t uCrc = 0;
    uint32_t ulCount = 0;
    // Without --sign-key the pointer is null, and the package is written unsigned.
    if ((iRet = FWPKG_WritePackage(st, pKey.get(), &vecIn, &ullPos, &uCrc, &ulCount)) != FWPKG_EXIT_OK) {
        return iRet;
    }
    // The byte count is the end of the last image. A signed file is longer than that by the
    // signature block.
    printf("%s: profile %d, %u descriptors, %zu images, %" PRIu64 " bytes, CRC %u (0x%08X)\n", st.strOut.c_str(),
           iProfileId, ulCount, vecIn.size(), ullPos, uCrc, uCrc);
    if (pKey) {
        // The fingerprint is read back from the finished package rather than taken from the key in
        // memory.
        FWPKG_SIG_INFO_S stSig = FWPKG_ReadSigInfo(st.strOut.c_str());
        printf("%s: signed by %s (signature block of %u bytes after the last image)\n", st.strOut.c_str(),
               stSig.strFingerprint.c_str(), UPDATE_SIG_BLOCK_LEN);
    }
    return FWPKG_EXIT_OK;
}

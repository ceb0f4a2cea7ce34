// fwpkg sign, and the signature side of create, verify and info: the digest
// and Ed25519 on the workstation's libcrypto; the block layout and its reader
// are the device's own (package/pkg_sig.h).
#include "package/crc32.h"
#include "package/pkg_sig.h"
#include "tools/fwpkg.h"
#include "version/head_fields.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Signs packages with Ed25519 and checks such signatures. The signature is made over a short
// message built from the covered length and the SHA-256 of the bytes before the block, and the
// block sits directly after those bytes. Signing finds the range to cover, copies it to a
// temporary file, appends the block there and renames the result into place. Verification reads
// the block from the file's tail, compares its key with the expected one, recomputes the digest
// and then checks that the images lie inside the covered range. Both directions share
// FWPKG_DigestRange, which also yields the CRC that signing puts in the block.
struct FWPKG_MDCTX_FREE_S {
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
using FWPKG_MdCtx = std::unique_ptr<EVP_MD_CTX, FWPKG_MDCTX_FREE_S>;

struct FWPKG_BIO_FREE_S {
    void operator()(BIO *p) const { BIO_free(p); }
};
using FWPKG_Bio = std::unique_ptr<BIO, FWPKG_BIO_FREE_S>;

// One MiB per read, for the digest pass and for the copy made when signing.
constexpr size_t FWPKG_SIG_BUF = 1u << 20;

// SHA-256 of [0, ullCovered) of the file and the CRC state from 4096 to
// ullCovered, from one read of each byte. 0 or -1 (errno).
int FWPKG_DigestRange(int iFd, uint64_t ullCovered, uint8_t aucDigest[UPDATE_SIG_DIGEST_LEN], uint32_t *puCrc)
{
    FWPKG_MdCtx pCtx(EVP_MD_CTX_new());
    std::unique_ptr<uint8_t[]> pucBuf(new uint8_t[FWPKG_SIG_BUF]);
    if (!pCtx || EVP_DigestInit_ex(pCtx.get(), EVP_sha256(), nullptr) != 1) {
        errno = ENOMEM;
        return -1;
    }
    FWPKG_Meter meter("signature digest", ullCovered);
    uint32_t uCrc = UPDATE_CRC32_INIT;
    uint64_t ullPos = 0;
    while (ullPos < ullCovered) {
        const size_t uWant = static_cast<size_t>(std::min<uint64_t>(FWPKG_SIG_BUF, ullCovered - ullPos));
        ssize_t r = pread(iFd, pucBuf.get(), uWant, static_cast<off_t>(ullPos));
        // An interrupted read has consumed nothing, so the same offset is tried again.
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            if (r == 0) {
                errno = EIO; // the file is shorter than it was
            }
            return -1;
        }
        const auto uGot = static_cast<size_t>(r);
        (void)EVP_DigestUpdate(pCtx.get(), pucBuf.get(), uGot);
        // The digest takes every byte, the CRC only those from UPDATE_PKG_DATA_OFFSET on. A first
        // read of 1048576 bytes at 0 skips 4096 and sums 1044480. Had that read returned just 1000
        // bytes, nothing would be summed yet, and the next one, at 1000, would skip 3096.
        if (ullPos + uGot > UPDATE_PKG_DATA_OFFSET) {
            const size_t uSkip = ullPos < UPDATE_PKG_DATA_OFFSET ? static_cast<size_t>(UPDATE_PKG_DATA_OFFSET - ullPos) : 0;
            uCrc = UPDATE_CalcCrc32(pucBuf.get() + uSkip, uGot - uSkip, uCrc);
        }
        ullPos += uGot;
        FWPKG_Meter::Add(uGot);
    }
    unsigned uLen = 0;
    if (EVP_DigestFinal_ex(pCtx.get(), aucDigest, &uLen) != 1 || uLen != UPDATE_SIG_DIGEST_LEN) {
        errno = EINVAL;
        return -1;
    }
    *puCrc = uCrc;
    return 0;
}

// The block of a file of ullSize bytes (already open).
UPDATE_SIG_RESULT_E FWPKG_ReadBlock(int iFd, uint64_t ullSize, UPDATE_PKG_SIG_S *pst)
{
    // Just the end of the file is read. A file shorter than the buffer is read whole from offset
    // 0, which keeps the subtraction below from wrapping, and an empty one passes zero bytes on to
    // the parser.
    uint8_t aucTail[UPDATE_SIG_TAIL_LEN];
    const size_t uTail = static_cast<size_t>(std::min<uint64_t>(ullSize, sizeof(aucTail)));
    if (pread(iFd, aucTail, uTail, static_cast<off_t>(ullSize - uTail)) != static_cast<ssize_t>(uTail)) {
        return UPDATE_SIG_IO;
    }
    return UPDATE_ParseSigBlock(aucTail, uTail, ullSize, pst);
}

// The size comes from the open descriptor, not from the path, so it belongs to the file that is
// read later even if the name is replaced meanwhile. *pullSize is written on success only.
int FWPKG_OpenPackage(const char *pszPkg, PLAT_OsFd &fd, uint64_t *pullSize)
{
    fd.Reset(open(pszPkg, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.Get(), &st) != 0) {
        return FWPKG_Fail("cannot open %s: %s", pszPkg, strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return FWPKG_Fail("%s is not a regular file", pszPkg);
    }
    *pullSize = static_cast<uint64_t>(st.st_size);
    return FWPKG_EXIT_OK;
}

// The bytes that would be signed: the whole file, or everything before the
// block it has (signing again replaces it). Exit status.
int FWPKG_SignedRange(const char *pszPkg, int iFd, uint64_t ullSize, uint64_t *pullCovered)
{
    UPDATE_PKG_SIG_S stOld{};
    // A package with 5000000 covered bytes and a block after them yields 5000000 here, not the
    // file size, so the new block lands where the old one began.
    switch (FWPKG_ReadBlock(iFd, ullSize, &stOld)) {
    case UPDATE_SIG_OK:
        fprintf(stderr, "fwpkg: %s: replacing its signature made with %s\n", pszPkg, UPDATE_SigFingerprint(stOld.aucKey).c_str());
        *pullCovered = stOld.ullCovered;
        break;
    case UPDATE_SIG_NONE:
        *pullCovered = ullSize;
        break;
    case UPDATE_SIG_IO:
        return FWPKG_Fail("cannot read %s: %s", pszPkg, strerror(errno));
    // With a block that does not parse, there is no reliable end of the contents to sign up to.
    default:
        return FWPKG_Fail("%s ends in a damaged signature block; refusing to sign it", pszPkg);
    }
    // Applies to both accepted cases: the covered length stated by an old block has to reach past
    // the header region too.
    if (*pullCovered < UPDATE_PKG_DATA_OFFSET) {
        return FWPKG_Fail("%s is shorter than the header region (%d bytes)", pszPkg, UPDATE_PKG_DATA_OFFSET);
    }
    return FWPKG_EXIT_OK;
}

// Every present image of the device's table inside [0, ullCovered): the device
// refuses a signed package with an image outside the signed bytes.
int FWPKG_CheckImagesSigned(const char *pszPkg, uint64_t ullCovered)
{
    std::unique_ptr<UPDATE_PKG_TABLE_S> pstTable;
    {
        // The inner scope ends this object's life right after the table is read, before any
        // message below.
        FWPKG_ConsoleToStderr quiet;
        pstTable = UPDATE_GetPkgFileTable(pszPkg);
    }
    if (!pstTable) {
        return FWPKG_Fail("%s: the descriptor table cannot be read", pszPkg);
    }
    for (uint32_t i = 0; i < pstTable->ulFileCount; i++) {
        const UPDATE_PKG_FILE_S &d = pstTable->astFile[i];
        // Widening the offset first makes the sum 64 bits wide, so a large offset plus length
        // cannot wrap round to a small number and pass. An image that ends exactly at ullCovered
        // is accepted, and an entry of length 0 is skipped whatever its offset.
        if (d.FileLength != 0 && static_cast<uint64_t>(d.FileOffset) + d.FileLength > ullCovered) {
            return FWPKG_Fail("%s: descriptor %u runs past the end of the package", pszPkg, i);
        }
    }
    return FWPKG_EXIT_OK;
}

// The CRC that the head states (0 without a fourth field, as on the device).
uint32_t FWPKG_StatedCrc(int iFd)
{
    // Zeroed first, so that a file shorter than the head leaves zero bytes after its contents. A
    // failed read counts as a stated CRC of 0.
    char szHead[UPDATE_PKG_HEAD_LEN] = {};
    if (pread(iFd, szHead, sizeof(szHead), 0) < 0) {
        return 0;
    }
    UPDATE_HEAD_FIELDS_S stFields{};
    UPDATE_ParseHead(szHead, &stFields);
    return stFields.iFieldCount == 4 ? stFields.uCrcNum : 0;
}

// The caller sets the pointers to null beforehand, because null is what marks an option as not yet
// seen: a second --key or a second package name ends in the usage error. A null ppszOut makes -o
// unknown to the command. A missing --key is not reported here; that is left to the caller.
int FWPKG_ParseKeyArg(int argc, char **argv, const char *pszCmd, const char **ppszPkg, const char **ppszKey,
                      const char **ppszOut)
{
    for (int i = 0; i < argc; i++) {
        // An option that needs a value but comes last matches no branch that accepts it, and its
        // leading dash keeps it from being taken as the package name.
        const bool bValue = i + 1 < argc;
        if (strcmp(argv[i], "--key") == 0 && bValue && *ppszKey == nullptr) {
            *ppszKey = argv[++i];
        } else if (strcmp(argv[i], "-o") == 0 && bValue && ppszOut != nullptr && *ppszOut == nullptr) {
            *ppszOut = argv[++i];
        } else if (strcmp(argv[i], "--quiet") == 0) {
            g_bFwpkgQuiet = true;
        } else if (*ppszPkg == nullptr && argv[i][0] != '-') {
            *ppszPkg = argv[i];
        } else {
            return FWPKG_UsageError("%s: unexpected '%s'", pszCmd, argv[i]);
        }
    }
    if (*ppszPkg == nullptr) {
        return FWPKG_UsageError("%s: PKG is missing", pszCmd);
    }
    return FWPKG_EXIT_OK;
}

} // namespace

void FWPKG_PKEY_FREE_S::operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }

// On success *ppKey owns the key; on failure it is left empty, even when the file held a valid key
// of another type.
int FWPKG_LoadSignKey(const char *pszFile, FWPKG_PKey *ppKey)
{
    FWPKG_Bio pBio(BIO_new_file(pszFile, "r"));
    if (!pBio) {
        return FWPKG_Fail("cannot open the signing key %s: %s", pszFile, strerror(errno));
    }
    // With no callback given, libcrypto's default one asks on the terminal for the passphrase of
    // an encrypted key.
    ppKey->reset(PEM_read_bio_PrivateKey(pBio.get(), nullptr, nullptr, nullptr));
    if (!*ppKey || EVP_PKEY_id(ppKey->get()) != EVP_PKEY_ED25519) {
        ppKey->reset();
        return FWPKG_Fail("%s is not an Ed25519 private key in PEM (openssl genpkey -algorithm ed25519 makes one)",
                          pszFile);
    }
    return FWPKG_EXIT_OK;
}

// aucKey holds a usable key only when FWPKG_EXIT_OK is returned.
int FWPKG_LoadVerifyKey(const char *pszFile, uint8_t aucKey[UPDATE_SIG_KEY_LEN])
{
    FWPKG_Bio pBio(BIO_new_file(pszFile, "r"));
    if (!pBio) {
        return FWPKG_Fail("cannot open the key %s: %s", pszFile, strerror(errno));
    }
    FWPKG_PKey pKey(PEM_read_bio_PUBKEY(pBio.get(), nullptr, nullptr, nullptr));
    // Goes in as the room in aucKey and comes back as the length written, hence the comparison
    // after the call.
    size_t uLen = UPDATE_SIG_KEY_LEN;
    if (!pKey || EVP_PKEY_id(pKey.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(pKey.get(), aucKey, &uLen) != 1 || uLen != UPDATE_SIG_KEY_LEN) {
        return FWPKG_Fail("%s is not an Ed25519 public key in PEM (openssl pkey -in PRIV.pem -pubout makes one)",
                          pszFile);
    }
    return FWPKG_EXIT_OK;
}

// Needs a descriptor open for both reading and writing. All access is by explicit offset, so the
// file position neither matters nor moves. The CRC is handed back through puCrc for the caller to
// compare with the one in the head.
int FWPKG_SignRange(int iFd, uint64_t ullCovered, EVP_PKEY *pKey, const char *pszName, uint32_t *puCrc)
{
    uint8_t aucDigest[UPDATE_SIG_DIGEST_LEN];
    uint32_t &uCrc = *puCrc;
    if (FWPKG_DigestRange(iFd, ullCovered, aucDigest, &uCrc) != 0) {
        return FWPKG_Fail("cannot read %s: %s", pszName, strerror(errno));
    }
    uint8_t aucMsg[UPDATE_SIG_MSG_LEN];
    // The covered length goes into the message along with the digest, so the signature is bound to
    // both.
    UPDATE_SigMessage(ullCovered, aucDigest, aucMsg);
    UPDATE_PKG_SIG_S stSig{};
    stSig.ullCovered = ullCovered;
    size_t uSig = sizeof(stSig.aucSig);
    size_t uKey = sizeof(stSig.aucKey);
    FWPKG_MdCtx pCtx(EVP_MD_CTX_new());
    // Ed25519 hashes internally, so the digest argument has to be null and the message must be
    // passed in one EVP_DigestSign call rather than in updates. The public key stored in the block
    // is derived from the private one, which keeps the two matched.
    if (!pCtx || EVP_DigestSignInit(pCtx.get(), nullptr, nullptr, nullptr, pKey) != 1 ||
        EVP_DigestSign(pCtx.get(), stSig.aucSig, &uSig, aucMsg, sizeof(aucMsg)) != 1 || uSig != sizeof(stSig.aucSig) ||
        EVP_PKEY_get_raw_public_key(pKey, stSig.aucKey, &uKey) != 1 || uKey != sizeof(stSig.aucKey)) {
        return FWPKG_Fail("%s: signing failed", pszName);
    }
    uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN];
    UPDATE_BuildSigBlock(stSig, uCrc, aucBlock);
    // The block overwrites whatever followed the covered bytes, and the truncation drops anything
    // beyond it, so the block is the last thing in the file.
    if (pwrite(iFd, aucBlock, sizeof(aucBlock), static_cast<off_t>(ullCovered)) != static_cast<ssize_t>(sizeof(aucBlock)) ||
        ftruncate(iFd, static_cast<off_t>(ullCovered + sizeof(aucBlock))) != 0) {
        return FWPKG_Fail("cannot write %s: %s", pszName, strerror(errno));
    }
    return FWPKG_EXIT_OK;
}

// UPDATE_SIG_OK here means that the block parsed: neither a key nor the digest is checked, unlike
// in FWPKG_VerifySig. The fingerprint and covered length are filled in for that state alone.
FWPKG_SIG_INFO_S FWPKG_ReadSigInfo(const char *pszPkg)
{
    FWPKG_SIG_INFO_S st;
    PLAT_OsFd fd(open(pszPkg, O_RDONLY | O_CLOEXEC));
    struct stat stStat {};
    if (!fd || fstat(fd.Get(), &stStat) != 0) {
        st.enState = UPDATE_SIG_IO;
        return st;
    }
    UPDATE_PKG_SIG_S stSig{};
    st.enState = FWPKG_ReadBlock(fd.Get(), static_cast<uint64_t>(stStat.st_size), &stSig);
    if (st.enState == UPDATE_SIG_OK) {
        st.strFingerprint = UPDATE_SigFingerprint(stSig.aucKey);
        st.ullCovered = stSig.ullCovered;
    }
    return st;
}

const char *FWPKG_SigStateText(UPDATE_SIG_RESULT_E enState)
{
    switch (enState) {
    case UPDATE_SIG_OK:
        return "signed";
    case UPDATE_SIG_NONE:
        return "not signed";
    case UPDATE_SIG_TWO_BLOCKS:
        return "two signature blocks";
    case UPDATE_SIG_PAST_BLOCK:
        return "an image lies outside the signed bytes";
    case UPDATE_SIG_OTHER_KEY:
        return "signed with another key";
    case UPDATE_SIG_BAD:
        return "the signature does not match the contents";
    case UPDATE_SIG_IO:
        return "cannot be read";
    // These two share the text after the switch. Without a default label, a compiler can warn when
    // a new state is added to the enum but not here.
    case UPDATE_SIG_DAMAGED:
    case UPDATE_SIG_NO_KEY:
        break;
    }
    return "damaged signature block";
}

int FWPKG_VerifySig(const char *pszPkg, const char *pszKeyFile)
{
    uint8_t aucTrusted[UPDATE_SIG_KEY_LEN];
    if (int iRet = FWPKG_LoadVerifyKey(pszKeyFile, aucTrusted); iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    PLAT_OsFd fd;
    uint64_t ullSize = 0;
    if (int iRet = FWPKG_OpenPackage(pszPkg, fd, &ullSize); iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    UPDATE_PKG_SIG_S stSig{};
    UPDATE_SIG_RESULT_E enRes = FWPKG_ReadBlock(fd.Get(), ullSize, &stSig);
    // The key comparison comes before the digest, so a package signed with another key is refused
    // without reading all of it.
    if (enRes == UPDATE_SIG_OK && memcmp(stSig.aucKey, aucTrusted, sizeof(aucTrusted)) != 0) {
        return FWPKG_Fail("%s: signed with another key (%s, not %s)", pszPkg, UPDATE_SigFingerprint(stSig.aucKey).c_str(),
                          UPDATE_SigFingerprint(aucTrusted).c_str());
    }
    if (enRes == UPDATE_SIG_OK) {
        uint8_t aucDigest[UPDATE_SIG_DIGEST_LEN];
        // FWPKG_DigestRange always delivers a CRC; verification has no use for it.
        uint32_t uCrc = 0;
        if (FWPKG_DigestRange(fd.Get(), stSig.ullCovered, aucDigest, &uCrc) != 0) {
            return FWPKG_Fail("cannot read %s: %s", pszPkg, strerror(errno));
        }
        uint8_t aucMsg[UPDATE_SIG_MSG_LEN];
        UPDATE_SigMessage(stSig.ullCovered, aucDigest, aucMsg);
        // The key is built from the caller's file, not from the block. A failure to set up the
        // check ends as UPDATE_SIG_BAD too, never as a pass.
        FWPKG_PKey pKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, aucTrusted, sizeof(aucTrusted)));
        FWPKG_MdCtx pCtx(EVP_MD_CTX_new());
        if (!pKey || !pCtx || EVP_DigestVerifyInit(pCtx.get(), nullptr, nullptr, nullptr, pKey.get()) != 1 ||
            EVP_DigestVerify(pCtx.get(), stSig.aucSig, sizeof(stSig.aucSig), aucMsg, sizeof(aucMsg)) != 1) {
            enRes = UPDATE_SIG_BAD;
        }
    }
    // Runs last, once the signature is known to match: it asks whether the table points at bytes
    // beyond the covered range, which the signature itself cannot tell.
    if (enRes == UPDATE_SIG_OK && FWPKG_CheckImagesSigned(pszPkg, stSig.ullCovered) != FWPKG_EXIT_OK) {
        enRes = UPDATE_SIG_PAST_BLOCK;
    }
    if (enRes != UPDATE_SIG_OK) {
        return FWPKG_Fail("%s: %s", pszPkg, FWPKG_SigStateText(enRes));
    }
    printf("%s: signature ok: %s\n", pszPkg, UPDATE_SigFingerprint(aucTrusted).c_str());
    return FWPKG_EXIT_OK;
}

// The arguments, the key, the range and the image table are all checked before any file is
// created, so a refusal up to that point leaves nothing on disk.
int FWPKG_Sign(int argc, char **argv)
{
    const char *pszPkg = nullptr;
    const char *pszKey = nullptr;
    const char *pszOut = nullptr;
    if (int iRet = FWPKG_ParseKeyArg(argc, argv, "sign", &pszPkg, &pszKey, &pszOut); iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    if (pszKey == nullptr) {
        return FWPKG_UsageError("sign: --key PRIV.pem is missing");
    }
    FWPKG_PKey pKey;
    if (int iRet = FWPKG_LoadSignKey(pszKey, &pKey); iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    // Without -o the package is replaced by its signed copy.
    const std::string strOut = pszOut != nullptr ? pszOut : pszPkg;
    PLAT_OsFd fdIn;
    uint64_t ullSize = 0;
    uint64_t ullCovered = 0;
    if (int iRet = FWPKG_OpenPackage(pszPkg, fdIn, &ullSize); iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    if (int iRet = FWPKG_SignedRange(pszPkg, fdIn.Get(), ullSize, &ullCovered); iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    if (int iRet = FWPKG_CheckImagesSigned(pszPkg, ullCovered); iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    // The output may be the package itself: a copy is written beside it and
    // renamed into place whole, so a failure leaves the package as it was.
    if (pszOut != nullptr) {
        if (int iRet = FWPKG_CheckOutput(strOut, {pszPkg}); iRet != FWPKG_EXIT_OK) {
            return iRet;
        }
    }
    TempOut tmp;
    tmp.m_strPath = FWPKG_TempBeside(strOut);
    // mkstemp writes the chosen name into the string, hence data(), and creates the file with mode
    // 0600, which is then widened to 0644.
    PLAT_OsFd fdOut(mkstemp(tmp.m_strPath.data()));
    if (!fdOut) {
        tmp.m_strPath.clear();
        return FWPKG_Fail("cannot create %s: %s", strOut.c_str(), strerror(errno));
    }
    (void)fchmod(fdOut.Get(), 0644);
    std::unique_ptr<uint8_t[]> pucBuf(new uint8_t[FWPKG_SIG_BUF]);
    // Copying stops at ullCovered, so an old block is left behind. The input is still at position
    // 0, because the earlier reads of it went through pread.
    for (uint64_t ullPos = 0; ullPos < ullCovered;) {
        const size_t uWant = static_cast<size_t>(std::min<uint64_t>(FWPKG_SIG_BUF, ullCovered - ullPos));
        ssize_t r = PLAT_ReadAll(fdIn.Get(), pucBuf.get(), uWant, ::read);
        // A result of 0 before ullCovered means the input has become shorter, and errno says
        // nothing about that, so the message supplies its own text.
        if (r <= 0 || PLAT_WriteAll(fdOut.Get(), pucBuf.get(), static_cast<size_t>(r), ::write) < 0) {
            return FWPKG_Fail("cannot copy %s to %s: %s", pszPkg, strOut.c_str(), r == 0 ? "file shrank" : strerror(errno));
        }
        ullPos += static_cast<uint64_t>(r);
    }
    // The signature is made over the copy: what is signed is what is kept.
    uint32_t uCrc = 0;
    if (int iRet = FWPKG_SignRange(fdOut.Get(), ullCovered, pKey.get(), strOut.c_str(), &uCrc); iRet != FWPKG_EXIT_OK) {
        return iRet;
    }
    // The data is flushed before the rename, so that the final name does not come to stand for
    // contents that are not yet on disk.
    if (fsync(fdOut.Get()) != 0 || rename(tmp.m_strPath.c_str(), strOut.c_str()) != 0) {
        return FWPKG_Fail("cannot create %s: %s", strOut.c_str(), strerror(errno));
    }
    // After the rename the temporary name no longer exists, so tmp must let go of it.
    tmp.m_strPath.clear();
    // fdIn still refers to the original file even if the rename has just replaced its name, and
    // the head was copied unchanged.
    const uint32_t uStated = FWPKG_StatedCrc(fdIn.Get());
    // A mismatch is a warning only: the signed file stays in place and the exit status is still
    // success.
    if (uStated != uCrc) {
        fprintf(stderr, "fwpkg: warning: %s states the CRC %u but its data has %u: a device refuses it\n",
                strOut.c_str(), uStated, uCrc);
    }
    // The block is read back from the finished file, so the fingerprint printed is the one stored
    // there.
    UPDATE_PKG_SIG_S stSig{};
    (void)FWPKG_ReadBlock(fdOut.Get(), ullCovered + UPDATE_SIG_BLOCK_LEN, &stSig);
    printf("%s: signed by %s, %" PRIu64 " bytes covered, stated CRC %u (0x%08X)\n", strOut.c_str(),
           UPDATE_SigFingerprint(stSig.aucKey).c_str(), ullCovered, uStated, uStated);
    return FWPKG_EXIT_OK;
}

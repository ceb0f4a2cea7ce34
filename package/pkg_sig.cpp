// The package signature on the device side: the block reader, the trusted key
// and the check, on libsodium (SHA-256 and Ed25519 verification; static-link
// friendly and small). Signing lives in fwpkg, on the workstation's libcrypto.
#include "package/pkg_sig.h"
#include "package/crc32.h"
#include "platform/sysio.h"
#include "platform/platform.h"
#include "runtime/log.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// The DER of an Ed25519 SubjectPublicKeyInfo: this fixed prefix and the key.
constexpr uint8_t UPDATE_SIG_SPKI_PREFIX[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr size_t UPDATE_SIG_SPKI_LEN = sizeof(UPDATE_SIG_SPKI_PREFIX) + UPDATE_SIG_KEY_LEN;
// Base64 turns each started group of 3 bytes into 4 characters: the 44 bytes of prefix and key
// make 15 groups, so 60 characters, the last one a '='.
constexpr size_t UPDATE_SIG_SPKI_B64_LEN = 60;
constexpr uint32_t UPDATE_CRC_POLY = 0x04C11DB7u;

// Each byte is widened before its shift, so p[3] << 24 cannot overflow a signed int, and p may
// have any alignment.
uint32_t UPDATE_SigLe32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t UPDATE_SigLe64(const uint8_t *p)
{
    return static_cast<uint64_t>(UPDATE_SigLe32(p)) | (static_cast<uint64_t>(UPDATE_SigLe32(p + 4)) << 32);
}

// Writes the low uBytes bytes of ull, lowest first; uBytes may be at most 8, or the shift would
// reach the width of the type.
void UPDATE_SigPutLe(uint8_t *p, uint64_t ull, size_t uBytes)
{
    for (size_t i = 0; i < uBytes; i++) {
        p[i] = static_cast<uint8_t>(ull >> (8 * i));
    }
}

// pucEnd is one past the end of a possible block, and the caller must have UPDATE_SIG_TRAILER_LEN
// readable bytes before it. Just the magic is compared here; the length is left to
// UPDATE_ParseSigBlock.
bool UPDATE_SigHasTrailer(const uint8_t *pucEnd)
{
    return memcmp(pucEnd - UPDATE_SIG_TRAILER_LEN, UPDATE_SIG_MAGIC, UPDATE_SIG_MAGIC_LEN) == 0;
}

// The line, without its line end, that starts at *ppsz; *ppsz moves past it.
std::string_view UPDATE_SigLine(const char **ppsz, const char *pszEnd)
{
    // The view points into the caller's buffer. From "ab\r\ncd" it gives "ab" and leaves *ppsz at
    // 'c'; a last line without '\n' ends at pszEnd, and at pszEnd itself the line is empty.
    const char *p = *ppsz;
    const char *q = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(pszEnd - p)));
    const char *pszNext = q != nullptr ? q + 1 : pszEnd;
    if (q == nullptr) {
        q = pszEnd;
    }
    // q > p keeps q[-1] from reading before the line when the line is empty.
    if (q > p && q[-1] == '\r') {
        q--;
    }
    *ppsz = pszNext;
    return {p, static_cast<size_t>(q - p)};
}

// One pass over the package: the digest of [0, ullCovered), the CRC of [4096,
// end) and a copy of the header region, from the same bytes.
struct UPDATE_SIG_PASS_S {
    // File offset of the next chunk's first byte. The chunks must arrive from offset 0, in order
    // and without gaps, or all three results are wrong.
    uint64_t ullPos = 0;
    uint64_t ullCovered = 0;
    uint32_t uCrc = UPDATE_CRC32_INIT;
    crypto_hash_sha256_state stSha{};
    uint8_t aucHeader[UPDATE_PKG_DATA_OFFSET] = {};
};

// Takes chunks of whatever size. With a file of 10128 bytes and ullCovered 10000, a first chunk of
// 8192 copies 4096 header bytes, hashes 8192 and sums 4096 into the CRC; a second of 1936 copies
// none, hashes 1808 and sums all 1936.
void UPDATE_SigScan(void *pCtx, const uint8_t *puc, size_t uLen)
{
    auto *pst = static_cast<UPDATE_SIG_PASS_S *>(pCtx);
    const uint64_t ullEnd = pst->ullPos + uLen;
    if (pst->ullPos < UPDATE_PKG_DATA_OFFSET) {
        // Taking the smaller end keeps the copy inside aucHeader when a chunk straddles offset
        // 4096.
        const size_t uHead = static_cast<size_t>(std::min<uint64_t>(ullEnd, UPDATE_PKG_DATA_OFFSET) - pst->ullPos);
        memcpy(pst->aucHeader + pst->ullPos, puc, uHead);
    }
    if (pst->ullPos < pst->ullCovered) {
        const uint64_t ullHash = std::min(ullEnd, pst->ullCovered) - pst->ullPos;
        (void)crypto_hash_sha256_update(&pst->stSha, puc, ullHash);
    }
    // Unlike the digest, the CRC runs on over the signature block as well; the block's balance
    // word brings it back to the value it had before the block.
    if (ullEnd > UPDATE_PKG_DATA_OFFSET) {
        const size_t uSkip = pst->ullPos < UPDATE_PKG_DATA_OFFSET ? static_cast<size_t>(UPDATE_PKG_DATA_OFFSET - pst->ullPos) : 0;
        pst->uCrc = UPDATE_CalcCrc32(puc + uSkip, uLen - uSkip, pst->uCrc);
    }
    pst->ullPos = ullEnd;
}

// Every present image of the signed descriptor table inside the signed bytes
// (the bytes of one outside would not be covered), and what the caller read of
// the header equal to the signed one.
UPDATE_SIG_RESULT_E UPDATE_SigCheckHeader(const uint8_t *pucHeader, uint64_t ullCovered,
                                          const UPDATE_SIG_EXPECT_S &stExpect)
{
    // The full fixed lengths are compared, so bytes after a NUL inside the head or the list count
    // too.
    if ((stExpect.pszHead != nullptr && memcmp(pucHeader, stExpect.pszHead, UPDATE_PKG_HEAD_LEN) != 0) ||
        (stExpect.pszCompat != nullptr &&
         memcmp(pucHeader + UPDATE_PKG_HEAD_LEN, stExpect.pszCompat, UPDATE_PKG_COMPAT_LEN) != 0)) {
        return UPDATE_SIG_BAD;
    }
    const UPDATE_PKG_TABLE_S *pstTable = stExpect.pstTable;
    const uint32_t ulCount = UPDATE_SigLe32(pucHeader + UPDATE_PKG_COUNT_OFFSET);
    // Compares the count as stated, not the clamped one: 20 against 14 is a mismatch although both
    // would give 14 descriptors held.
    if (pstTable != nullptr && ulCount != pstTable->ulSubImageCount) {
        return UPDATE_SIG_BAD;
    }
    // Fourteen descriptors end at 2052 + 14 * 144 = 4068, inside the 4096 bytes of pucHeader,
    // however large the stated count is.
    for (uint32_t i = 0; i < ulCount && i < UPDATE_PKG_MAX_FILES; i++) {
        const uint8_t *p = pucHeader + UPDATE_PKG_TABLE_OFFSET + i * UPDATE_PKG_FILE_LEN;
        const uint32_t ulLength = UPDATE_SigLe32(p + 128);
        const uint32_t ulOffset = UPDATE_SigLe32(p + 132);
        if (pstTable != nullptr && i < pstTable->ulFileCount &&
            (ulLength != pstTable->astFile[i].FileLength || ulOffset != pstTable->astFile[i].FileOffset ||
             UPDATE_SigLe32(p + 136) != pstTable->astFile[i].FlashOffset)) {
            return UPDATE_SIG_BAD;
        }
        // The sum is made in 64 bits: offset 0xFFFFFF00 with length 0x200 would wrap to 0x100 in
        // 32 bits and seem to lie inside. An image may end exactly at ullCovered, and an absent
        // one (length 0) may carry any offset.
        if (ulLength != 0 && static_cast<uint64_t>(ulOffset) + ulLength > ullCovered) {
            return UPDATE_SIG_PAST_BLOCK;
        }
    }
    return UPDATE_SIG_OK;
}

} // namespace

UPDATE_SIG_RESULT_E UPDATE_ParseSigBlock(const uint8_t *pucTail, size_t uTailLen, uint64_t ullFileSize,
                                         UPDATE_PKG_SIG_S *pst)
{
    // The length tests come first because UPDATE_SigHasTrailer reads 16 bytes back from the end. A
    // file shorter than that counts as unsigned, not as damaged.
    if (pucTail == nullptr || pst == nullptr || uTailLen < UPDATE_SIG_TRAILER_LEN || uTailLen > ullFileSize ||
        !UPDATE_SigHasTrailer(pucTail + uTailLen)) {
        return UPDATE_SIG_NONE;
    }
    const uint8_t *pucEnd = pucTail + uTailLen;
    const uint32_t ulBlockLen = UPDATE_SigLe32(pucEnd - 8);
    // Only one block length exists; one that reaches into the header region or
    // past the start of the file is no block of ours.
    if (ulBlockLen != UPDATE_SIG_BLOCK_LEN || ullFileSize < UPDATE_SIG_MIN_FILE || uTailLen < UPDATE_SIG_BLOCK_LEN) {
        // Past this point the subtraction of the block length from the file size cannot wrap, and
        // pucBlock lies within the given tail.
        return UPDATE_SIG_DAMAGED;
    }
    const uint8_t *pucBlock = pucEnd - UPDATE_SIG_BLOCK_LEN;
    const uint64_t ullCovered = ullFileSize - UPDATE_SIG_BLOCK_LEN;
    // The offset stored in the block must be the one it is found at: in a file of 10128 bytes it
    // must say 10000. A block carried over to a package of another length fails here.
    if (UPDATE_SigLe32(pucBlock + UPDATE_SIG_OFF_VERSION) != UPDATE_SIG_VERSION ||
        UPDATE_SigLe64(pucBlock + UPDATE_SIG_OFF_COVERED) != ullCovered ||
        UPDATE_SigLe32(pucBlock + UPDATE_SIG_OFF_RESERVED) != 0) {
        return UPDATE_SIG_DAMAGED;
    }
    // A block signed over another block would leave the meaning of the inner
    // one open (which key, which contents): refused, never guessed.
    if (uTailLen >= UPDATE_SIG_BLOCK_LEN + UPDATE_SIG_TRAILER_LEN && ullCovered >= UPDATE_SIG_MIN_FILE &&
        UPDATE_SigHasTrailer(pucBlock)) {
        // Needs 144 tail bytes, the block and the 16 before it. With fewer than 4224 covered bytes
        // no inner block could follow the header region, so a magic there is not taken for one.
        return UPDATE_SIG_TWO_BLOCKS;
    }
    // *pst is written on success alone. The key copied here is merely what the block claims;
    // UPDATE_VerifyPkgSig compares it with the key it was given.
    memcpy(pst->aucKey, pucBlock + UPDATE_SIG_OFF_KEY, UPDATE_SIG_KEY_LEN);
    memcpy(pst->aucSig, pucBlock + UPDATE_SIG_OFF_SIG, UPDATE_SIG_SIG_LEN);
    pst->ullCovered = ullCovered;
    return UPDATE_SIG_OK;
}

void UPDATE_BuildSigBlock(const UPDATE_PKG_SIG_S &st, uint32_t uCrcAtBlock, uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN])
{
    // Clearing first also sets the reserved field to 0, which UPDATE_ParseSigBlock insists on.
    memset(aucBlock, 0, UPDATE_SIG_BLOCK_LEN);
    UPDATE_SigPutLe(aucBlock + UPDATE_SIG_OFF_VERSION, UPDATE_SIG_VERSION, 4);
    memcpy(aucBlock + UPDATE_SIG_OFF_KEY, st.aucKey, UPDATE_SIG_KEY_LEN);
    memcpy(aucBlock + UPDATE_SIG_OFF_SIG, st.aucSig, UPDATE_SIG_SIG_LEN);
    UPDATE_SigPutLe(aucBlock + UPDATE_SIG_OFF_COVERED, st.ullCovered, 8);
    memcpy(aucBlock + UPDATE_SIG_OFF_MAGIC, UPDATE_SIG_MAGIC, UPDATE_SIG_MAGIC_LEN);
    UPDATE_SigPutLe(aucBlock + UPDATE_SIG_OFF_LEN, UPDATE_SIG_BLOCK_LEN, 4);
    // The CRC steps four bytes W from state c to G(c ^ W), G being 32 shifts
    // of the register; so W = c ^ G^-1(target) brings it back to the target.
    const uint32_t c = UPDATE_CalcCrc32(aucBlock, UPDATE_SIG_OFF_BALANCE, uCrcAtBlock);
    // Runs the CRC register back 32 shifts from the target. The polynomial is odd, so a low bit of
    // 1 shows that the forward shift pushed out a 1 and XORed the polynomial in. Forward,
    // 0x80000000 becomes 0x04C11DB7; backward, that value is odd, the XOR gives 0, and the top bit
    // is put back: 0x80000000.
    uint32_t s = uCrcAtBlock;
    for (int i = 0; i < 32; i++) {
        s = (s & 1u) != 0 ? ((s ^ UPDATE_CRC_POLY) >> 1) | 0x80000000u : s >> 1;
    }
    const uint32_t w = c ^ s;
    // Stored highest byte first, unlike the other integers of the block, because the CRC takes the
    // first byte into the top of its register: 0x11223344 is written as 11 22 33 44.
    for (unsigned i = 0; i < 4; i++) {
        aucBlock[UPDATE_SIG_OFF_BALANCE + i] = static_cast<uint8_t>(w >> (24 - 8 * i));
    }
}

void UPDATE_SigMessage(uint64_t ullCovered, const uint8_t aucDigest[UPDATE_SIG_DIGEST_LEN],
                       uint8_t aucMsg[UPDATE_SIG_MSG_LEN])
{
    // The signer and UPDATE_VerifyPkgSig must build these 56 bytes identically: context at 0,
    // length at 16, digest at 24. A change to the layout or the context invalidates existing
    // signatures.
    memset(aucMsg, 0, UPDATE_SIG_MSG_LEN);
    memcpy(aucMsg, UPDATE_SIG_CONTEXT, sizeof(UPDATE_SIG_CONTEXT));
    UPDATE_SigPutLe(aucMsg + UPDATE_SIG_CONTEXT_LEN, ullCovered, 8);
    memcpy(aucMsg + UPDATE_SIG_CONTEXT_LEN + 8, aucDigest, UPDATE_SIG_DIGEST_LEN);
}
static_assert(sizeof(UPDATE_SIG_CONTEXT) == UPDATE_SIG_CONTEXT_LEN, "the context is 16 bytes with its NUL");

int UPDATE_ParseSigKeyPem(const char *pszPem, size_t uLen, uint8_t aucKey[UPDATE_SIG_KEY_LEN])
{
    // A key file as accepted below has 113 bytes with '\n' line ends and 116 with "\r\n", so 256
    // leaves ample room.
    if (pszPem == nullptr || uLen == 0 || uLen > 256) {
        return -1;
    }
    const char *p = pszPem;
    const char *pszEnd = pszPem + uLen;
    if (UPDATE_SigLine(&p, pszEnd) != "-----BEGIN PUBLIC KEY-----") {
        return -1;
    }
    const std::string_view svB64 = UPDATE_SigLine(&p, pszEnd);
    // p must have reached the end: even an empty line after the END line is refused, while a
    // missing line end on it is accepted.
    if (UPDATE_SigLine(&p, pszEnd) != "-----END PUBLIC KEY-----" || p != pszEnd ||
        svB64.size() != UPDATE_SIG_SPKI_B64_LEN) {
        return -1;
    }
    // Sixty characters without padding decode to 45 bytes; the spare room lets such input decode
    // and then fail on its length.
    uint8_t aucDer[UPDATE_SIG_SPKI_LEN + 2];
    size_t uDer = 0;
    const char *pszB64End = nullptr;
    // Given an end pointer, libsodium reports success even when it stops at a foreign character,
    // so the end is compared to make sure the whole line was decoded.
    if (sodium_base642bin(aucDer, sizeof(aucDer), svB64.data(), svB64.size(), nullptr, &uDer, &pszB64End,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        pszB64End != svB64.data() + svB64.size() || uDer != UPDATE_SIG_SPKI_LEN ||
        memcmp(aucDer, UPDATE_SIG_SPKI_PREFIX, sizeof(UPDATE_SIG_SPKI_PREFIX)) != 0) {
        return -1;
    }
    memcpy(aucKey, aucDer + sizeof(UPDATE_SIG_SPKI_PREFIX), UPDATE_SIG_KEY_LEN);
    return 0;
}

std::string UPDATE_SigFingerprint(const uint8_t aucKey[UPDATE_SIG_KEY_LEN])
{
    uint8_t aucHash[crypto_hash_sha256_BYTES];
    (void)crypto_hash_sha256(aucHash, aucKey, UPDATE_SIG_KEY_LEN);
    // Two digits for each of the 8 bytes and the NUL that sodium_bin2hex appends.
    char szHex[2 * 8 + 1];
    (void)sodium_bin2hex(szHex, sizeof(szHex), aucHash, 8);
    return std::string("ed25519:") + szHex;
}

int UPDATE_TrustedSigKey(uint8_t aucKey[UPDATE_SIG_KEY_LEN])
{
    std::string strPem;
    int iRet = PLAT_TrustedKeyPem(strPem);
    if (iRet == 0) {
        return 0;
    }
    // A key that is present but does not parse must give -1, not 0: 0 would make
    // UPDATE_CheckPkgSignature let packages through unchecked.
    if (iRet < 0 || UPDATE_ParseSigKeyPem(strPem.data(), strPem.size(), aucKey) != 0) {
        return -1;
    }
    return 1;
}

UPDATE_SIG_RESULT_E UPDATE_VerifyPkgSig(const char *pszBinFile, const uint8_t aucKey[UPDATE_SIG_KEY_LEN],
                                        const UPDATE_SIG_EXPECT_S &stExpect, uint32_t *puCrc)
{
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure.
    if (sodium_init() < 0) {
        return UPDATE_SIG_IO;
    }
    // All reads below use this one descriptor, so tail, digest, CRC and header copy come from the
    // same file even if the name is pointed elsewhere meanwhile.
    PLAT_OsFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return UPDATE_SIG_IO;
    }
    const auto ullSize = static_cast<uint64_t>(st.st_size);
    uint8_t aucTail[UPDATE_SIG_TAIL_LEN];
    // A file of 10128 bytes is read from 9872 on; one of 100 bytes is read whole, and an empty one
    // gives a tail of 0 bytes, which parses as unsigned.
    const size_t uTail = static_cast<size_t>(std::min<uint64_t>(ullSize, sizeof(aucTail)));
    if (pread(fd.Get(), aucTail, uTail, static_cast<off_t>(ullSize - uTail)) != static_cast<ssize_t>(uTail)) {
        return UPDATE_SIG_IO;
    }
    UPDATE_PKG_SIG_S stSig{};
    UPDATE_SIG_RESULT_E enRes = UPDATE_ParseSigBlock(aucTail, uTail, ullSize, &stSig);
    if (enRes != UPDATE_SIG_OK) {
        return enRes;
    }
    // Settled before the full pass, so a package signed with another key gets its own result
    // without the whole file being read.
    if (sodium_memcmp(stSig.aucKey, aucKey, UPDATE_SIG_KEY_LEN) != 0) {
        return UPDATE_SIG_OTHER_KEY;
    }
    auto pstPass = std::make_unique<UPDATE_SIG_PASS_S>();
    // The covered length and the hash state must be set before the scan, as UPDATE_SigScan uses
    // both from the first chunk on.
    pstPass->ullCovered = stSig.ullCovered;
    (void)crypto_hash_sha256_init(&pstPass->stSha);
    off_t llDone = 0;
    // A scan that stops short of the size taken at the start, for instance because the file
    // shrank, is a read error and not a bad signature.
    if (UPDATE_ScanFile(fd.Get(), 0, static_cast<off_t>(ullSize), UPDATE_SigScan, pstPass.get(), &llDone) != 0 ||
        static_cast<uint64_t>(llDone) != ullSize) {
        return UPDATE_SIG_IO;
    }
    uint8_t aucDigest[UPDATE_SIG_DIGEST_LEN];
    (void)crypto_hash_sha256_final(&pstPass->stSha, aucDigest);
    uint8_t aucMsg[UPDATE_SIG_MSG_LEN];
    UPDATE_SigMessage(stSig.ullCovered, aucDigest, aucMsg);
    if (crypto_sign_verify_detached(stSig.aucSig, aucMsg, sizeof(aucMsg), aucKey) != 0) {
        return UPDATE_SIG_BAD;
    }
    // Runs after the signature has verified, on the header bytes copied in the same pass that
    // hashed them. *puCrc is set only if this passes too.
    enRes = UPDATE_SigCheckHeader(pstPass->aucHeader, stSig.ullCovered, stExpect);
    if (enRes == UPDATE_SIG_OK && puCrc != nullptr) {
        *puCrc = pstPass->uCrc;
    }
    return enRes;
}

std::string UPDATE_SigRefusal(UPDATE_SIG_RESULT_E enRes, const char *pszBinFile)
{
    switch (enRes) {
    case UPDATE_SIG_OK:
        return "";
    case UPDATE_SIG_NONE:
        return PLAT_Format("package %s is not signed: refused (this device installs signed packages only).",
                           pszBinFile);
    case UPDATE_SIG_DAMAGED:
        return PLAT_Format("package %s: signature block is damaged: refused.", pszBinFile);
    case UPDATE_SIG_TWO_BLOCKS:
        return PLAT_Format("package %s: two signature blocks: refused.", pszBinFile);
    case UPDATE_SIG_PAST_BLOCK:
        return PLAT_Format("package %s: an image lies outside the signed bytes: refused.", pszBinFile);
    case UPDATE_SIG_OTHER_KEY:
        return PLAT_Format("package %s is signed with another key: refused.", pszBinFile);
    case UPDATE_SIG_BAD:
        return PLAT_Format("package %s: signature does not match its contents: refused.", pszBinFile);
    case UPDATE_SIG_IO:
        return PLAT_Format("package %s cannot be read for its signature check: refused.", pszBinFile);
    // Leaves the switch for the message at the end, which also serves a value outside the
    // enumeration.
    case UPDATE_SIG_NO_KEY:
        break;
    }
    return PLAT_Format("the trusted signing key of this device cannot be read: package %s refused.", pszBinFile);
}

int UPDATE_CheckPkgSignature(const char *pszBinFile, const UPDATE_SIG_EXPECT_S &stExpect, uint32_t *puCrc,
                             int *piChecked)
{
    // Cleared first so that every early return leaves it 0. A return of 0 alone does not tell that
    // a signature was verified; the caller needs *piChecked for that, and *puCrc is not set
    // without it.
    if (piChecked != nullptr) {
        *piChecked = 0;
    }
    uint8_t aucKey[UPDATE_SIG_KEY_LEN];
    const int iKey = UPDATE_TrustedSigKey(aucKey);
    if (iKey == 0) {
        return 0;
    }
    // With iKey negative aucKey may be unset, so the package is refused without being opened.
    const UPDATE_SIG_RESULT_E enRes =
        iKey < 0 ? UPDATE_SIG_NO_KEY : UPDATE_VerifyPkgSig(pszBinFile, aucKey, stExpect, puCrc);
    if (enRes != UPDATE_SIG_OK) {
        // The text goes in as an argument, not as the format, because it contains the file name,
        // which may hold a '%'.
        UPDATE_LOG("%s", UPDATE_SigRefusal(enRes, pszBinFile).c_str());
        return UPDATE_SIG_REFUSED;
    }
    UPDATE_LOG_FILE("package %s: signature ok (%s).", pszBinFile, UPDATE_SigFingerprint(aucKey).c_str());
    if (piChecked != nullptr) {
        *piChecked = 1;
    }
    return 0;
}

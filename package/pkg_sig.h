// The package signature: an Ed25519 signature over the SHA-256 digest of every
// byte before it, kept in one fixed block appended after the last image.
//
// The block is found from the end of the file by its trailer (magic, length,
// CRC balance word), so readers that know nothing of it never see it: the
// descriptor table does not name it, and its last four bytes are chosen so that
// the package CRC (offset 4096 to the end) is the same with the block as
// without it. Signing therefore changes no byte of the package; the head's
// crcSum stays valid for old and new tools alike.
//
// Block, UPDATE_SIG_BLOCK_LEN bytes, integers little-endian:
//    0   4  ulVersion     UPDATE_SIG_VERSION
//    4  32  aucKey        the signer's public key (shown, never trusted)
//   36  64  aucSig        Ed25519 signature of the signed message
//  100   8  ullCovered    bytes covered: the offset of the block itself
//  108   4  ulReserved    0
//  112   8  magic         UPDATE_SIG_MAGIC
//  120   4  ulBlockLen    UPDATE_SIG_BLOCK_LEN
//  124   4  ulBalance     makes the CRC over the block a no-op
// Signed message, UPDATE_SIG_MSG_LEN bytes: UPDATE_SIG_CONTEXT (16 bytes),
// ullCovered (8, little-endian), SHA-256 of bytes [0, ullCovered) (32).
#pragma once

#include "package/package.h"
#include "runtime/result.h"

#include <cstddef>
#include <cstdint>
#include <string>

#define UPDATE_SIG_BLOCK_LEN 128u
#define UPDATE_SIG_TRAILER_LEN 16u // magic, length, balance word
#define UPDATE_SIG_VERSION 1u
#define UPDATE_SIG_MAGIC "NVRPKSIG"
#define UPDATE_SIG_MAGIC_LEN 8u
#define UPDATE_SIG_CONTEXT "nvrupd-pkgsig-1" // 15 characters and its NUL: 16 bytes
#define UPDATE_SIG_CONTEXT_LEN 16u
#define UPDATE_SIG_KEY_LEN 32u
#define UPDATE_SIG_SIG_LEN 64u
#define UPDATE_SIG_DIGEST_LEN 32u
#define UPDATE_SIG_MSG_LEN (UPDATE_SIG_CONTEXT_LEN + 8u + UPDATE_SIG_DIGEST_LEN)
// The smallest file that can hold a block: the whole header region before it.
#define UPDATE_SIG_MIN_FILE (UPDATE_PKG_DATA_OFFSET + UPDATE_SIG_BLOCK_LEN)
// What the reader takes from the end of a file: the block and what precedes it
// (a second block right before it is refused).
#define UPDATE_SIG_TAIL_LEN (2u * UPDATE_SIG_BLOCK_LEN)

// Block field offsets.
#define UPDATE_SIG_OFF_VERSION 0u
#define UPDATE_SIG_OFF_KEY 4u
#define UPDATE_SIG_OFF_SIG 36u
#define UPDATE_SIG_OFF_COVERED 100u
#define UPDATE_SIG_OFF_RESERVED 108u
#define UPDATE_SIG_OFF_MAGIC 112u
#define UPDATE_SIG_OFF_LEN 120u
#define UPDATE_SIG_OFF_BALANCE 124u

enum UPDATE_SIG_RESULT_E {
    UPDATE_SIG_OK = 0,
    UPDATE_SIG_NONE,        // no block: the package is not signed
    UPDATE_SIG_DAMAGED,     // a trailer, but the block is not one we can read
    UPDATE_SIG_TWO_BLOCKS,  // a block right before the block
    UPDATE_SIG_PAST_BLOCK,  // a present image reaches into or past the block
    UPDATE_SIG_OTHER_KEY,   // signed, but not with the trusted key
    UPDATE_SIG_BAD,         // signature does not match the contents
    UPDATE_SIG_IO,          // the file cannot be read
    UPDATE_SIG_NO_KEY,      // the trusted key is configured but unusable
};

struct UPDATE_PKG_SIG_S {
    uint8_t aucKey[UPDATE_SIG_KEY_LEN];
    uint8_t aucSig[UPDATE_SIG_SIG_LEN];
    uint64_t ullCovered; // offset of the block; bytes [0, ullCovered) are signed
};

// Reads the block from the last uTailLen bytes of a file of ullFileSize bytes
// (pucTail holds them; uTailLen = min(ullFileSize, UPDATE_SIG_TAIL_LEN)).
// UPDATE_SIG_OK with *pst filled, UPDATE_SIG_NONE when the file ends without
// the magic, UPDATE_SIG_DAMAGED or UPDATE_SIG_TWO_BLOCKS otherwise. Touches
// nothing outside the given bytes.
[[nodiscard]] UPDATE_SIG_RESULT_E UPDATE_ParseSigBlock(const uint8_t *pucTail, size_t uTailLen, uint64_t ullFileSize,
                                                       UPDATE_PKG_SIG_S *pst);

// The block for a package whose bytes [0, ullCovered) have the running CRC
// state uCrcAtBlock at the block's offset (the CRC from 4096 to ullCovered),
// with the signature and key given: the balance word makes the CRC after the
// block equal uCrcAtBlock again.
void UPDATE_BuildSigBlock(const UPDATE_PKG_SIG_S &st, uint32_t uCrcAtBlock, uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN]);

// The signed message for a digest of the covered bytes.
void UPDATE_SigMessage(uint64_t ullCovered, const uint8_t aucDigest[UPDATE_SIG_DIGEST_LEN],
                       uint8_t aucMsg[UPDATE_SIG_MSG_LEN]);

// Strict reading of an Ed25519 public key in PEM (SubjectPublicKeyInfo, as
// openssl pkey -pubout writes it): the BEGIN line, one line of base64 of the
// fixed 44-byte DER, the END line, nothing else but line ends. 0 and the raw
// 32-byte key, or -1.
[[nodiscard]] int UPDATE_ParseSigKeyPem(const char *pszPem, size_t uLen, uint8_t aucKey[UPDATE_SIG_KEY_LEN]);

// The fingerprint of a raw public key as shown everywhere: "ed25519:" and the
// first 8 bytes of the SHA-256 of the 32 raw key bytes, in hexadecimal.
[[nodiscard]] std::string UPDATE_SigFingerprint(const uint8_t aucKey[UPDATE_SIG_KEY_LEN]);

// The key this device trusts: 1 and the key, 0 when it has none (every package
// is taken as before), -1 when one is configured but cannot be used (every
// package is then refused).
[[nodiscard]] int UPDATE_TrustedSigKey(uint8_t aucKey[UPDATE_SIG_KEY_LEN]);

// What the caller has already read of the package and goes on to use: each
// part given must equal the signed bytes (a package replaced after it was read
// must not pass). Any pointer may be null.
struct UPDATE_SIG_EXPECT_S {
    const char *pszHead = nullptr;   // the 256 bytes of the head as read
    const char *pszCompat = nullptr; // the 1792 bytes of the compatibility list as read
    const UPDATE_PKG_TABLE_S *pstTable = nullptr;
};

// Checks the package's signature against aucKey in one pass over the file,
// which also yields the package CRC (offset 4096 to the end) into *puCrc. Every
// present image of the signed descriptor table must lie before the block, and
// what stExpect gives must equal the signed bytes. No message.
[[nodiscard]] UPDATE_SIG_RESULT_E UPDATE_VerifyPkgSig(const char *pszBinFile, const uint8_t aucKey[UPDATE_SIG_KEY_LEN],
                                                      const UPDATE_SIG_EXPECT_S &stExpect, uint32_t *puCrc);

// The one line a refusal logs (the signer's fingerprint where it is known).
[[nodiscard]] std::string UPDATE_SigRefusal(UPDATE_SIG_RESULT_E enRes, const char *pszBinFile);

// A refused signature ends the run as a package that fails its check does.
inline constexpr int UPDATE_SIG_REFUSED = UPDATE_RESULT_CRC;

// The device's check before anything the package brings is trusted. Without a
// trusted key: 0, *piChecked 0. With one: 0 and *piChecked 1 with the package
// CRC from the same pass in *puCrc when the package is signed with it, intact
// and what the caller read of it is the signed bytes; otherwise one log line
// and UPDATE_SIG_REFUSED. puCrc and piChecked may be null.
[[nodiscard]] int UPDATE_CheckPkgSignature(const char *pszBinFile, const UPDATE_SIG_EXPECT_S &stExpect, uint32_t *puCrc,
                                           int *piChecked);

// The package signature as the device reads and checks it: hand-made packages,
// signed here with libsodium, against the block reader and the one-pass check.
#include "package/crc32.h"
#include "package/pkg_sig.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

namespace {

void PutLe(std::string *s, size_t off, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        (*s)[off + i] = static_cast<char>(v >> (8 * i));
    }
}

struct KeyPair {
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    explicit KeyPair(uint8_t ucSeed)
    {
        std::array<uint8_t, crypto_sign_SEEDBYTES> seed{};
        seed.fill(ucSeed);
        EXPECT_EQ(crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()), 0);
    }
};

// A package of profile-0 shape: head with its CRC, a compatibility list, two
// images (kernel at 4096, program after it) and 28 bytes of padding.
constexpr size_t kKernel = 5000;
constexpr size_t kProgram = 3001;
constexpr size_t kImagesEnd = 4096 + kKernel + kProgram;

uint32_t DataCrc(const std::string &s)
{
    return UPDATE_CalcCrc32(s.data() + 4096, s.size() - 4096, UPDATE_CRC32_INIT);
}

std::string Unsigned()
{
    std::string s = std::string(4096, '\0') + ts::RandomBytes(kKernel + kProgram, 7);
    PutLe(&s, 2048, 2, 4);
    PutLe(&s, 2052 + 128, kKernel, 4);
    PutLe(&s, 2052 + 132, 4096, 4);
    PutLe(&s, 2052 + 144 + 128, kProgram, 4);
    PutLe(&s, 2052 + 144 + 132, 4096 + kKernel, 4);
    std::string head = "KRDXV300R003B09$0$B3216P09$" + std::to_string(DataCrc(s));
    s.replace(0, head.size(), head);
    s.replace(256, 8, "NVR-GA08");
    return s;
}

// Appends a block signing everything before it with sk, naming pkNamed.
std::string Sign(std::string s, const KeyPair &signer, const uint8_t *pucNamed = nullptr)
{
    uint8_t aucDigest[UPDATE_SIG_DIGEST_LEN];
    crypto_hash_sha256(aucDigest, reinterpret_cast<const uint8_t *>(s.data()), s.size());
    uint8_t aucMsg[UPDATE_SIG_MSG_LEN];
    UPDATE_SigMessage(s.size(), aucDigest, aucMsg);
    UPDATE_PKG_SIG_S st{};
    st.ullCovered = s.size();
    memcpy(st.aucKey, pucNamed != nullptr ? pucNamed : signer.pk.data(), UPDATE_SIG_KEY_LEN);
    EXPECT_EQ(crypto_sign_detached(st.aucSig, nullptr, aucMsg, sizeof(aucMsg), signer.sk.data()), 0);
    uint8_t aucBlock[UPDATE_SIG_BLOCK_LEN];
    UPDATE_BuildSigBlock(st, DataCrc(s), aucBlock);
    return s + std::string(reinterpret_cast<const char *>(aucBlock), sizeof(aucBlock));
}

UPDATE_SIG_RESULT_E Verify(const std::string &pkg, const KeyPair &trusted, uint32_t *puCrc = nullptr,
                           const UPDATE_SIG_EXPECT_S &stExpect = {})
{
    ts::TempDir dir;
    EXPECT_TRUE(ts::WriteFile(dir / "Program.bin", pkg));
    uint32_t uCrc = 0;
    UPDATE_SIG_RESULT_E en = UPDATE_VerifyPkgSig((dir / "Program.bin").c_str(), trusted.pk.data(), stExpect, &uCrc);
    if (puCrc != nullptr) {
        *puCrc = uCrc;
    }
    return en;
}

std::string Flip(std::string s, size_t off)
{
    s[off] = static_cast<char>(s[off] ^ 0x01);
    return s;
}

class PkgSig : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }
    KeyPair maker_{1};
    KeyPair other_{2};
};

TEST_F(PkgSig, TheBlockKeepsThePackageCrcSoOldReadersStillAcceptIt)
{
    const std::string plain = Unsigned();
    for (uint8_t seed : {1, 2, 3, 200}) {
        const std::string signedPkg = Sign(plain, KeyPair(seed));
        ASSERT_EQ(signedPkg.size(), plain.size() + UPDATE_SIG_BLOCK_LEN);
        EXPECT_EQ(signedPkg.compare(0, plain.size(), plain), 0);
        // The CRC to the end of the file, block included, is the stated one.
        EXPECT_EQ(DataCrc(signedPkg), DataCrc(plain)) << int(seed);
    }
    uint32_t uCrc = 0;
    EXPECT_EQ(Verify(Sign(plain, maker_), maker_, &uCrc), UPDATE_SIG_OK);
    EXPECT_EQ(uCrc, DataCrc(plain));
}

TEST_F(PkgSig, RefusalsOfTheCheck)
{
    const std::string plain = Unsigned();
    const std::string good = Sign(plain, maker_);
    const size_t b = plain.size(); // the block's offset
    std::string lenPast = good;
    PutLe(&lenPast, good.size() - 8, 0xFFFFFF00u, 4);
    std::string lenOther = good;
    PutLe(&lenOther, good.size() - 8, UPDATE_SIG_BLOCK_LEN + 16, 4);
    std::string imagePast = plain;
    PutLe(&imagePast, 2052 + 144 + 128, kProgram + 10, 4); // the program reaches into the block
    const struct {
        const char *pszWhat;
        std::string strPkg;
        UPDATE_SIG_RESULT_E enWant;
    } aCases[] = {
        {"unsigned", plain, UPDATE_SIG_NONE},
        {"head text", Flip(good, 20), UPDATE_SIG_BAD},
        {"crcSum of the head", Flip(good, plain.find('$', 20) + 2), UPDATE_SIG_BAD},
        {"compatibility list", Flip(good, 256 + 3), UPDATE_SIG_BAD},
        {"end of the list", Flip(good, 2047), UPDATE_SIG_BAD},
        {"descriptor count", Flip(good, 2048), UPDATE_SIG_BAD},
        {"descriptor name", Flip(good, 2052 + 5), UPDATE_SIG_BAD},
        {"descriptor length", Flip(good, 2052 + 128), UPDATE_SIG_BAD},
        {"second descriptor offset", Flip(good, 2052 + 144 + 132), UPDATE_SIG_BAD},
        {"padding before the images", Flip(good, 4095), UPDATE_SIG_BAD},
        {"first image byte", Flip(good, 4096), UPDATE_SIG_BAD},
        {"inside the first image", Flip(good, 4096 + 1234), UPDATE_SIG_BAD},
        {"last image byte", Flip(good, kImagesEnd - 1), UPDATE_SIG_BAD},
        {"signature", Flip(good, b + UPDATE_SIG_OFF_SIG + 10), UPDATE_SIG_BAD},
        {"named key", Flip(good, b + UPDATE_SIG_OFF_KEY), UPDATE_SIG_OTHER_KEY},
        {"block version", Flip(good, b + UPDATE_SIG_OFF_VERSION), UPDATE_SIG_DAMAGED},
        {"covered length", Flip(good, b + UPDATE_SIG_OFF_COVERED), UPDATE_SIG_DAMAGED},
        {"reserved word", Flip(good, b + UPDATE_SIG_OFF_RESERVED), UPDATE_SIG_DAMAGED},
        {"magic", Flip(good, b + UPDATE_SIG_OFF_MAGIC), UPDATE_SIG_NONE},
        {"one byte cut off", good.substr(0, good.size() - 1), UPDATE_SIG_NONE},
        {"block cut short, trailer kept", good.substr(0, b) + good.substr(b + 40), UPDATE_SIG_DAMAGED},
        {"trailer alone", plain + good.substr(good.size() - UPDATE_SIG_TRAILER_LEN), UPDATE_SIG_DAMAGED},
        {"block length past the file", lenPast, UPDATE_SIG_DAMAGED},
        {"another block length", lenOther, UPDATE_SIG_DAMAGED},
        {"header region and block only", Sign(plain.substr(0, 4096), maker_).substr(4096 - 100), UPDATE_SIG_DAMAGED},
        {"another key", Sign(plain, other_), UPDATE_SIG_OTHER_KEY},
        {"another key naming ours", Sign(plain, other_, maker_.pk.data()), UPDATE_SIG_BAD},
        {"two blocks", Sign(good, maker_), UPDATE_SIG_TWO_BLOCKS},
        {"image reaching into the block", Sign(imagePast, maker_), UPDATE_SIG_PAST_BLOCK},
    };
    for (const auto &c : aCases) {
        EXPECT_EQ(Verify(c.strPkg, maker_), c.enWant) << c.pszWhat;
        // Whatever the reason, one line that names the package.
        if (c.enWant != UPDATE_SIG_OK) {
            std::string strLine = UPDATE_SigRefusal(c.enWant, "/tmp/Program.bin");
            EXPECT_NE(strLine.find("/tmp/Program.bin"), std::string::npos) << c.pszWhat;
            EXPECT_EQ(strLine.find('\n'), std::string::npos) << c.pszWhat;
        }
    }
}

TEST_F(PkgSig, TheBalanceWordIsNotSignedButTheCrcCatchesIt)
{
    const std::string good = Sign(Unsigned(), maker_);
    uint32_t uCrc = 0;
    EXPECT_EQ(Verify(Flip(good, good.size() - 1), maker_, &uCrc), UPDATE_SIG_OK);
    EXPECT_NE(uCrc, DataCrc(Unsigned()));
}

TEST_F(PkgSig, WhatTheCallerReadMustBeTheSignedBytes)
{
    const std::string good = Sign(Unsigned(), maker_);
    ts::TempDir dir;
    ASSERT_TRUE(ts::WriteFile(dir / "Program.bin", good));
    testing::internal::CaptureStdout();
    std::unique_ptr<UPDATE_PKG_TABLE_S> pstTable = UPDATE_GetPkgFileTable((dir / "Program.bin").c_str());
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(pstTable);
    const std::string strHead = good.substr(0, 256);
    const std::string strCompat = good.substr(256, 1792);
    EXPECT_EQ(Verify(good, maker_, nullptr, {strHead.data(), strCompat.data(), pstTable.get()}), UPDATE_SIG_OK);
    // What was read from another file (the package replaced meanwhile).
    const std::function<void(UPDATE_PKG_TABLE_S &)> aChanges[] = {
        [](UPDATE_PKG_TABLE_S &t) { t.astFile[1].FileLength++; },
        [](UPDATE_PKG_TABLE_S &t) { t.astFile[0].FileOffset = 4097; },
        [](UPDATE_PKG_TABLE_S &t) { t.astFile[0].FlashOffset = 0x40000; },
        [](UPDATE_PKG_TABLE_S &t) { t.ulSubImageCount = 3; },
    };
    for (const auto &fn : aChanges) {
        UPDATE_PKG_TABLE_S st = *pstTable;
        fn(st);
        EXPECT_EQ(Verify(good, maker_, nullptr, {nullptr, nullptr, &st}), UPDATE_SIG_BAD);
    }
    const std::string strOtherHead = Flip(strHead, 3);
    const std::string strOtherCompat = Flip(strCompat, 1791);
    EXPECT_EQ(Verify(good, maker_, nullptr, {strOtherHead.data(), nullptr, nullptr}), UPDATE_SIG_BAD);
    EXPECT_EQ(Verify(good, maker_, nullptr, {nullptr, strOtherCompat.data(), nullptr}), UPDATE_SIG_BAD);
}

TEST(PkgSigBlock, TheReaderStaysInsideWhatItIsGiven)
{
    // A trailer at the very start of a short tail, lengths that do not add up.
    std::string tail(UPDATE_SIG_TRAILER_LEN, '\0');
    tail.replace(0, UPDATE_SIG_MAGIC_LEN, UPDATE_SIG_MAGIC);
    PutLe(&tail, 8, UPDATE_SIG_BLOCK_LEN, 4);
    UPDATE_PKG_SIG_S st{};
    const auto *puc = reinterpret_cast<const uint8_t *>(tail.data());
    EXPECT_EQ(UPDATE_ParseSigBlock(puc, tail.size(), 1u << 20, &st), UPDATE_SIG_DAMAGED);
    EXPECT_EQ(UPDATE_ParseSigBlock(puc, tail.size(), tail.size() - 1, &st), UPDATE_SIG_NONE);
    EXPECT_EQ(UPDATE_ParseSigBlock(puc, 8, 1u << 20, &st), UPDATE_SIG_NONE);
    EXPECT_EQ(UPDATE_ParseSigBlock(nullptr, 0, 0, &st), UPDATE_SIG_NONE);
}

TEST(PkgSigKey, OnlyTheFixedEd25519FormIsTaken)
{
    const std::string b64 = "MCowBQYDK2VwAyEAvtC+KJ5yzIzXnF05FwIYgwjSAE+fHAhA24Yq8A/cGq0=";
    const std::string begin = "-----BEGIN PUBLIC KEY-----";
    const std::string end = "-----END PUBLIC KEY-----";
    const struct {
        const char *pszWhat;
        std::string strPem;
        int iWant;
    } aCases[] = {
        {"as openssl writes it", begin + "\n" + b64 + "\n" + end + "\n", 0},
        {"without the last line end", begin + "\n" + b64 + "\n" + end, 0},
        {"with CR LF", begin + "\r\n" + b64 + "\r\n" + end + "\r\n", 0},
        {"an X25519 key", begin + "\nMCowBQYDK2VuAyEAvtC+KJ5yzIzXnF05FwIYgwjSAE+fHAhA24Yq8A/cGq0=\n" + end + "\n", -1},
        {"a private key", "-----BEGIN PRIVATE KEY-----\n" + b64 + "\n-----END PRIVATE KEY-----\n", -1},
        {"a character too few", begin + "\n" + b64.substr(1) + "\n" + end + "\n", -1},
        {"not base64", begin + "\n" + b64.substr(0, 30) + "*" + b64.substr(31) + "\n" + end + "\n", -1},
        {"the body split", begin + "\n" + b64.substr(0, 30) + "\n" + b64.substr(30) + "\n" + end + "\n", -1},
        {"something after it", begin + "\n" + b64 + "\n" + end + "\nmore\n", -1},
        {"a blank line before it", "\n" + begin + "\n" + b64 + "\n" + end + "\n", -1},
        {"empty", "", -1},
    };
    for (const auto &c : aCases) {
        uint8_t aucKey[UPDATE_SIG_KEY_LEN] = {};
        EXPECT_EQ(UPDATE_ParseSigKeyPem(c.strPem.data(), c.strPem.size(), aucKey), c.iWant) << c.pszWhat;
        if (c.iWant == 0) {
            EXPECT_EQ(aucKey[0], 0xBE) << c.pszWhat; // the first key byte after the fixed prefix
            EXPECT_EQ(aucKey[31], 0xAD) << c.pszWhat;
        }
    }
}

} // namespace

// fwpkg sign, verify --key, create --sign-key and info on signed packages, with
// the signature checked once more by the openssl command against the layout the
// documentation gives (context, covered length, SHA-256 of the covered bytes).
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Reads n bytes at off as a little-endian number: 80 00 00 00 gives 128. The range must lie within
// s, and n may be at most 8. The cast through uint8_t keeps a byte of 0x80 or more from being
// sign-extended over the higher bits.
uint64_t Le(const std::string &s, size_t off, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        v |= static_cast<uint64_t>(static_cast<uint8_t>(s[off + i])) << (8 * i);
    }
    return v;
}

// Each test gets a new folder with two Ed25519 key pairs, a and b, and two input images. The
// helpers put the program's path before the given words and return the finished run, so a test
// checks status and output itself.
class FwpkgSign : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_FALSE(openssl_.empty()) << "needs openssl";
        for (const char *pszName : {"a", "b"}) {
            ASSERT_EQ(Openssl({"genpkey", "-algorithm", "ed25519", "-out", Key(pszName, "pem")}).status, 0);
            // The public half is derived from the private key just written, so the order matters.
            ASSERT_EQ(Openssl({"pkey", "-in", Key(pszName, "pem"), "-pubout", "-out", Key(pszName, "pub")}).status, 0);
        }
        // Fixed seeds make the images the same in every run.
        ASSERT_TRUE(ts::WriteFile(dir_ / "kernel", ts::RandomBytes(70001, 1)));
        ASSERT_TRUE(ts::WriteFile(dir_ / "program", ts::RandomBytes(30000, 2)));
    }
    std::string Key(const std::string &strName, const std::string &strExt) const
    {
        return dir_ / (strName + "." + strExt);
    }
    ts::RunResult Openssl(std::vector<std::string> v) const
    {
        v.insert(v.begin(), openssl_);
        return ts::Run(v);
    }
    ts::RunResult Fwpkg(std::vector<std::string> v) const
    {
        v.insert(v.begin(), ts::BinPath("fwpkg"));
        return ts::Run(v);
    }
    // Builds the words only and runs nothing, so a caller can append options before passing them
    // to Fwpkg.
    std::vector<std::string> Create(const std::string &strOut) const
    {
        return {"create", "-o", strOut, "--inner", "KRDXV300R003B09", "--pub", "B3216P09", "--compat", "NVR-GA08",
                "--kernel", dir_ / "kernel", "--program", dir_ / "program", "--quiet"};
    }
    // The fingerprint as the documentation says to compute it by hand.
    std::string Fingerprint(const std::string &strName) const
    {
        ts::RunResult r = Openssl({"pkey", "-pubin", "-in", Key(strName, "pub"), "-outform", "DER", "-out",
                                   dir_ / "der"});
        EXPECT_EQ(r.status, 0);
        // An Ed25519 public key in DER is 44 bytes: 12 of header, then the 32 bytes of the key
        // itself, which alone are hashed.
        const std::string strRaw = ts::ReadFile(dir_ / "der").substr(12);
        EXPECT_TRUE(ts::WriteFile(dir_ / "raw", strRaw));
        r = Openssl({"dgst", "-sha256", "-hex", "-r", dir_ / "raw"});
        // With -r the line starts with the hash, so 16 hex digits are its first 8 bytes.
        return "ed25519:" + r.out.substr(0, 16);
    }

    std::string openssl_ = ts::FindTool("openssl");
    ts::TempDir dir_{"fwsig"};
};

// Takes the block apart by its offsets and rebuilds the signed message from the unsigned package,
// so that openssl judges the signature without fwpkg's help.
TEST_F(FwpkgSign, SigningAppendsOneBlockThatOpensslVerifiesAgainstTheDocumentedMessage)
{
    const std::string pkg = dir_ / "Program.bin";
    ASSERT_EQ(Fwpkg(Create(pkg)).status, 0);
    const std::string strPlain = ts::ReadFile(pkg);
    ts::RunResult r = Fwpkg({"sign", pkg, "--key", Key("a", "pem")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string strSigned = ts::ReadFile(pkg);
    ASSERT_EQ(strSigned.size(), strPlain.size() + 128);
    EXPECT_EQ(strSigned.compare(0, strPlain.size(), strPlain), 0);
    // Offsets count from the start of the block: the signature fills 36 to 99, the covered length
    // 100 to 107, the closing text 112 to 119, and the block's own length starts at 120.
    const std::string strBlock = strSigned.substr(strPlain.size());
    EXPECT_EQ(Le(strBlock, 0, 4), 1u);
    EXPECT_EQ(strBlock.substr(112, 8), "NVRPKSIG");
    EXPECT_EQ(Le(strBlock, 120, 4), 128u);
    EXPECT_EQ(Le(strBlock, 100, 8), strPlain.size());

    // The message: the 16-byte context, the covered length, the digest.
    ASSERT_TRUE(ts::WriteFile(dir_ / "covered", strPlain));
    r = Openssl({"dgst", "-sha256", "-binary", "-out", dir_ / "digest", dir_ / "covered"});
    ASSERT_EQ(r.status, 0);
    // The literal has 15 characters and the explicit null makes 16. The length is taken as its 8
    // raw bytes from the block, so the message is 16 + 8 + 32 = 56 bytes.
    std::string strMsg = std::string("nvrupd-pkgsig-1") + '\0' + strBlock.substr(100, 8) + ts::ReadFile(dir_ / "digest");
    ASSERT_TRUE(ts::WriteFile(dir_ / "msg", strMsg));
    ASSERT_TRUE(ts::WriteFile(dir_ / "sig", strBlock.substr(36, 64)));
    // -rawin hands over the message itself, since Ed25519 does its own hashing.
    r = Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Key("a", "pub"), "-rawin", "-in", dir_ / "msg", "-sigfile",
                 dir_ / "sig"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // Still a package the CRC check of any tool accepts; signed by key a.
    r = Fwpkg({"verify", pkg});
    EXPECT_EQ(r.status, 0) << r.err;
    r = Fwpkg({"verify", pkg, "--key", Key("a", "pub")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("signature ok: " + Fingerprint("a")), std::string::npos) << r.out;
    r = Fwpkg({"info", pkg, "--json"});
    EXPECT_NE(r.out.find("\"signature\":{\"signed\":true,\"state\":\"signed\",\"fingerprint\":\"" + Fingerprint("a") +
                         "\",\"covered\":" + std::to_string(strPlain.size()) + "}"),
              std::string::npos)
        << r.out;
}

TEST_F(FwpkgSign, CreateSignsAsSignDoesAndSigningAgainReplacesTheBlock)
{
    ASSERT_EQ(Fwpkg(Create(dir_ / "plain.bin")).status, 0);
    std::vector<std::string> v = Create(dir_ / "created.bin");
    v.insert(v.end(), {"--sign-key", Key("a", "pem")});
    ASSERT_EQ(Fwpkg(v).status, 0);
    // With -o the source stays unsigned, and plain.bin serves as the size to compare with below.
    ASSERT_EQ(Fwpkg({"sign", dir_ / "plain.bin", "--key", Key("a", "pem"), "-o", dir_ / "signed.bin"}).status, 0);
    // Ed25519 is deterministic: the same bytes either way.
    EXPECT_TRUE(ts::ReadFile(dir_ / "created.bin") == ts::ReadFile(dir_ / "signed.bin"));
    EXPECT_EQ(ts::FileSize(dir_ / "plain.bin") + 128, ts::FileSize(dir_ / "signed.bin"));

    // A new key: the block is replaced, never stacked.
    ts::RunResult r = Fwpkg({"sign", dir_ / "signed.bin", "--key", Key("b", "pem")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("replacing its signature made with " + Fingerprint("a")), std::string::npos) << r.err;
    // A stacked block would make the difference 256.
    EXPECT_EQ(ts::FileSize(dir_ / "plain.bin") + 128, ts::FileSize(dir_ / "signed.bin"));
    EXPECT_EQ(Fwpkg({"verify", dir_ / "signed.bin", "--key", Key("b", "pub")}).status, 0);
    // The package's own key is named first, then the one asked for.
    r = Fwpkg({"verify", dir_ / "signed.bin", "--key", Key("a", "pub")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("signed with another key (" + Fingerprint("b") + ", not " + Fingerprint("a") + ")"),
              std::string::npos)
        << r.err;
}

// Each row is a command that must fail with a given status and message. In these rows 2 goes with
// missing arguments and 1 with a file or key that is refused.
TEST_F(FwpkgSign, VerifyAndSignRefusals)
{
    ASSERT_EQ(Fwpkg(Create(dir_ / "plain.bin")).status, 0);
    ASSERT_EQ(Fwpkg({"sign", dir_ / "plain.bin", "--key", Key("a", "pem"), "-o", dir_ / "signed.bin"}).status, 0);
    std::string strTampered = ts::ReadFile(dir_ / "signed.bin");
    // One flipped bit keeps the size and the block intact, so verify gets as far as the signature
    // itself.
    strTampered[40] ^= 1; // the head text: no CRC sees it
    ASSERT_TRUE(ts::WriteFile(dir_ / "tampered.bin", strTampered));
    std::string strDamaged = ts::ReadFile(dir_ / "signed.bin");
    // Eight bytes from the end is offset 120 of the block, the low byte of its length: 128 (0x80)
    // becomes 127.
    strDamaged[strDamaged.size() - 8] = 0x7F; // the block length
    ASSERT_TRUE(ts::WriteFile(dir_ / "damaged.bin", strDamaged));
    // A well-formed private key of the wrong kind: X25519 is for key exchange and cannot sign.
    ASSERT_EQ(Openssl({"genpkey", "-algorithm", "x25519", "-out", Key("x", "pem")}).status, 0);
    ASSERT_TRUE(ts::WriteFile(dir_ / "tiny", std::string(100, 'x')));
    const struct {
        // The second word must be the package, because the loop reads that file before and after
        // the run.
        std::vector<std::string> vArgs;
        int iStatus;
        const char *pszErr;
    } aCases[] = {
        {{"verify", dir_ / "plain.bin", "--key", Key("a", "pub")}, 1, "plain.bin: not signed"},
        {{"verify", dir_ / "tampered.bin", "--key", Key("a", "pub")}, 1, "the signature does not match the contents"},
        // The block is inside the CRC: a damaged one fails that check first.
        {{"verify", dir_ / "damaged.bin", "--key", Key("a", "pub")}, 1, "CRC mismatch"},
        {{"verify", dir_ / "signed.bin", "--key", Key("a", "pem")}, 1, "is not an Ed25519 public key"},
        {{"verify", dir_ / "signed.bin", "--key"}, 2, "verify wants"},
        {{"sign", dir_ / "plain.bin"}, 2, "--key PRIV.pem is missing"},
        {{"sign", dir_ / "plain.bin", "--key", Key("x", "pem")}, 1, "is not an Ed25519 private key"},
        {{"sign", dir_ / "plain.bin", "--key", Key("a", "pub")}, 1, "is not an Ed25519 private key"},
        {{"sign", dir_ / "damaged.bin", "--key", Key("a", "pem")}, 1, "damaged signature block; refusing"},
        {{"sign", dir_ / "tiny", "--key", Key("a", "pem")}, 1, "is shorter than the header region"},
    };
    for (const auto &c : aCases) {
        const std::string strBefore = ts::ReadFile(c.vArgs[1]);
        ts::RunResult r = Fwpkg(c.vArgs);
        EXPECT_EQ(r.status, c.iStatus) << c.vArgs[0] << " " << c.vArgs[1];
        EXPECT_NE(r.err.find(c.pszErr), std::string::npos) << r.err;
        // A refused command must leave its package byte for byte as it was, which matters most for
        // sign without -o.
        EXPECT_TRUE(ts::ReadFile(c.vArgs[1]) == strBefore) << c.vArgs[1];
    }
}

} // namespace

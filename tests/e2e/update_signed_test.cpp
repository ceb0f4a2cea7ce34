// Signed packages on emulated recorders: a device made with a signing key
// installs only what its key's private half signed (fwpkg signs with libcrypto,
// the device checks with libsodium), refusing everything else before any change;
// a device without a key installs signed and unsigned packages alike.
#include "tests/support/emu_device.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// Contents of the three package parts. The fixture writes these same bytes to the input files of
// fwpkg and later compares them with the partitions, so both sides of the comparison come from one
// place. The sizes differ, and 300001 is odd, so the kernel does not end on an even boundary.
struct Images {
    std::string kernel = ts::RandomBytes(300001, 11);
    std::string program = ts::RandomBytes(200000, 12);
    std::string web = ts::RandomBytes(90000, 13);
};

// Each test gets its own work directory with two key pairs and three image files. MakePackage
// turns them into a package, Keyed sets up a device that trusts one of the keys, and Flash and
// Holds judge the result: Flash shows whether anything was written, Holds whether the right bytes
// were.
class SignedUpdate : public ::testing::Test {
protected:
    // A failed ASSERT here ends the setup and googletest then skips the test body, so no test runs
    // with missing keys or images.
    void SetUp() override
    {
        const std::string strOpenssl = ts::FindTool("openssl");
        ASSERT_FALSE(strOpenssl.empty()) << "needs openssl";
        // "maker" is the key the keyed devices trust. "other" is just as valid but unknown to
        // them, which separates a wrong signer from a broken signature.
        for (const char *pszName : {"maker", "other"}) {
            const std::string strPriv = work_ / (std::string(pszName) + ".pem");
            ASSERT_EQ(ts::Run({strOpenssl, "genpkey", "-algorithm", "ed25519", "-out", strPriv}).status, 0);
            // The device is given this public half only; the private .pem stays with the packaging
            // side.
            ASSERT_EQ(ts::Run({strOpenssl, "pkey", "-in", strPriv, "-pubout", "-out", work_ / (std::string(pszName) + ".pub")})
                          .status,
                      0);
        }
        ASSERT_TRUE(ts::WriteFile(work_ / "k", img_.kernel));
        ASSERT_TRUE(ts::WriteFile(work_ / "p", img_.program));
        ASSERT_TRUE(ts::WriteFile(work_ / "w", img_.web));
    }
    // A package carrying this build's update as its own tool (so a second stage
    // runs), signed with the key named ("" unsigned); "" on success.
    std::string MakePackage(const std::string &strOut, const std::string &strKey)
    {
        std::vector<std::string> v = {ts::BinPath("fwpkg"), "create",      "-o",        strOut,     "--inner",
                                      "KRDXV300R003B09",    "--pub",       "B3216P09",  "--compat", "NVR-GA08",
                                      "--kernel",           work_ / "k",   "--program", work_ / "p", "--activex",
                                      work_ / "w",          "--update-tool", ts::BinPath("update"), "--quiet"};
        // Without --sign-key the package is built unsigned from otherwise identical arguments, so
        // the signature is the only thing the tests vary.
        if (!strKey.empty()) {
            v.insert(v.end(), {"--sign-key", work_ / (strKey + ".pem")});
        }
        ts::RunResult r = ts::Run(v);
        return r.status == 0 ? "" : r.err;
    }
    // The whole chip as it stands: every erase or write of any partition reaches
    // its backing file (time of the last change, blocks in use), and both
    // environment copies byte for byte.
    static std::string Flash(const ts::EmuDevice &dev)
    {
        struct stat st {};
        if (stat(dev.path("/.emu/chip").c_str(), &st) != 0) {
            return "no chip";
        }
        // The modification time makes even a rewrite with identical bytes count as a change, which
        // comparing contents alone would miss.
        return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
               std::to_string(st.st_blocks) + " " + dev.dump("/dev/mtd2") + dev.dump("/dev/mtd7");
    }
    // Compares only as many bytes as each image has, from offset 0 of its partition; whatever
    // follows the image there is ignored. For the kernel that is the first 300001 bytes of mtd4.
    static bool Holds(const ts::EmuDevice &dev, const Images &img)
    {
        return dev.dump("/dev/mtd4", 0, static_cast<int64_t>(img.kernel.size())) == img.kernel &&
               dev.dump("/dev/mtd5", 0, static_cast<int64_t>(img.program.size())) == img.program &&
               dev.dump("/dev/mtd6", 0, static_cast<int64_t>(img.web.size())) == img.web;
    }
    // The name must be one that SetUp made a key for: "maker" becomes the path of maker.pub in the
    // work directory.
    ts::EmuOptions Keyed(const std::string &strKey) const
    {
        ts::EmuOptions o;
        o.extraArgs = {"--signing-key", work_ / (strKey + ".pub")};
        return o;
    }

    ts::TempDir work_{"nvrsig"};
    Images img_;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int Count(const std::string &strText, const std::string &strNeedle)
{
    int n = 0;
    for (size_t u = strText.find(strNeedle); u != std::string::npos; u = strText.find(strNeedle, u + 1)) {
        n++;
    }
    return n;
}

// Toggles a single bit, so the byte is sure to differ and the length stays the same: 0x41 becomes
// 0x61. The string is taken by value, which leaves the caller's package intact. The offset must
// lie inside the string.
std::string Flip(std::string s, size_t uOff)
{
    s[uOff] = static_cast<char>(s[uOff] ^ 0x20);
    return s;
}

TEST_F(SignedUpdate, ADeviceWithAKeyRefusesAllButItsMakersPackagesBeforeAnyChange)
{
    ASSERT_EQ(MakePackage(work_ / "signed.bin", "maker"), "");
    ASSERT_EQ(MakePackage(work_ / "unsigned.bin", ""), "");
    ASSERT_EQ(MakePackage(work_ / "foreign.bin", "other"), "");
    const std::string strSigned = ts::ReadFile(work_ / "signed.bin");
    // The head text is covered by no CRC: only the signature sees a change there.
    std::string strNewHead = strSigned;
    // Swaps 15 characters for 15, so nothing behind the head text moves and the rest of the
    // package stays as signed.
    strNewHead.replace(0, 15, "KRDXV300R009B99");
    // One row per refusal: the package, extra words for the command line and the message expected.
    // The unsigned package comes back with -f, -check and an unknown word to show that none of
    // them gets around the signature check.
    const struct {
        const char *pszWhat;
        std::string strPkg;
        std::vector<std::string> vExtra;
        const char *pszLine;
    } aCases[] = {
        {"unsigned", ts::ReadFile(work_ / "unsigned.bin"), {}, "is not signed: refused"},
        {"unsigned, forced", ts::ReadFile(work_ / "unsigned.bin"), {"-f"}, "is not signed: refused"},
        {"unsigned, check run", ts::ReadFile(work_ / "unsigned.bin"), {"-check"}, "is not signed: refused"},
        {"foreign-signed", ts::ReadFile(work_ / "foreign.bin"), {}, "is signed with another key: refused"},
        {"a kernel byte changed", Flip(strSigned, 4096 + 1000), {}, "signature does not match its contents"},
        {"the head text changed", strNewHead, {}, "signature does not match its contents"},
        {"the relaunch with words it does not know", ts::ReadFile(work_ / "unsigned.bin"), {"NEWWORD"},
         "is not signed: refused"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        // A new device for every row keeps logs, recorded calls and flash state of one case out of
        // the next.
        ts::EmuDevice dev(Keyed("maker"));
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        ASSERT_TRUE(dev.writeFile("/tmp/Program.bin", c.strPkg));
        // Taken after the device is created and the package stored, so that any difference later
        // comes from the update run alone.
        const std::string strBefore = Flash(dev);
        std::vector<std::string> vArgs = {"-local", dev.path("/tmp/"), "all"};
        vArgs.insert(vArgs.end(), c.vExtra.begin(), c.vExtra.end());
        ts::RunResult r = dev.update(vArgs);
        EXPECT_NE(r.out.find(c.pszLine), std::string::npos) << r.out;
        // Comparing inside EXPECT_TRUE keeps the raw partition dumps out of the failure output,
        // where EXPECT_EQ would print both strings.
        EXPECT_TRUE(Flash(dev) == strBefore);
        const std::string strCalls = dev.calls();
        EXPECT_EQ(strCalls.find("killall daemon core"), std::string::npos) << strCalls;
        EXPECT_EQ(strCalls.find("nandwrite"), std::string::npos) << strCalls;
        // The package's tool was neither unpacked nor run.
        EXPECT_FALSE(dev.exists("/tmp/busybox"));
        // "-loop" is part of the start line that a second stage logs, as the successful install
        // below shows, so its absence means no second stage began.
        EXPECT_EQ(dev.readFile("/var/log/update.log").find("-loop"), std::string::npos);
        // The check run is left out of the progress file test. The empty() test has to come first,
        // since rows without extra words have no element 0.
        if (c.vExtra.empty() || c.vExtra[0] != "-check") {
            EXPECT_EQ(dev.readFile("/tmp/update_rate.log"), "101");
        }
    }
}

TEST_F(SignedUpdate, ItsMakersPackageInstallsWithTheSecondStage)
{
    ts::EmuDevice dev(Keyed("maker"));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ASSERT_EQ(MakePackage(dev.path("/tmp/Program.bin"), "maker"), "");
    // The baseline for the counter-check below: the same Flash comparison that proves the refusals
    // must report a difference once an install really writes.
    const std::string strBefore = Flash(dev);
    ts::RunResult r = dev.update({"-local", dev.path("/tmp/"), "all", "-wait"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Holds(dev, img_));
    EXPECT_FALSE(Flash(dev) == strBefore); // what the refusals are measured with sees a write
    const std::string strLog = dev.readFile("/var/log/update.log");
    // The second stage (the package's tool, run from the package relocated to /tmp).
    EXPECT_NE(strLog.find("Start update process: update -local " + dev.path("/tmp") + " all -w -loop"),
              std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("update all success!"), std::string::npos) << strLog;
    // Both stages checked it: before the stop, and in each one's install step.
    EXPECT_GE(Count(strLog, "signature ok (ed25519:"), 3) << strLog;
    EXPECT_NE(dev.calls().find("killall daemon core"), std::string::npos);
}

TEST_F(SignedUpdate, ADeviceWithoutAKeyInstallsSignedAndUnsignedPackagesAsBefore)
{
    // Even the package signed with "other" installs, since this device has no key to compare it
    // with. The log must not mention a signature at all.
    for (const char *pszKey : {"", "maker", "other"}) {
        SCOPED_TRACE(pszKey);
        ts::EmuDevice dev;
        ASSERT_TRUE(dev.ok()) << dev.createResult().err;
        ASSERT_EQ(MakePackage(dev.path("/tmp/Program.bin"), pszKey), "");
        ts::RunResult r = dev.update({"-local", dev.path("/tmp/"), "all", "-wait"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Holds(dev, img_));
        EXPECT_NE(dev.readFile("/var/log/update.log").find("update all success!"), std::string::npos);
        EXPECT_EQ(dev.readFile("/var/log/update.log").find("signature"), std::string::npos);
    }
}

TEST_F(SignedUpdate, AKeyThatCannotBeReadRefusesEverything)
{
    ts::EmuDevice dev(Keyed("maker"));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    // The key is spoiled only after creation, because create itself turns down a malformed key, as
    // the last test shows. The package is still properly signed by "maker", so the unreadable key
    // is the only reason left to refuse.
    ASSERT_TRUE(dev.writeFile("/.emu/signing-key.pem", "-----BEGIN PUBLIC KEY-----\nnot a key\n"));
    ASSERT_EQ(MakePackage(dev.path("/tmp/Program.bin"), "maker"), "");
    const std::string strBefore = Flash(dev);
    ts::RunResult r = dev.update({"-local", dev.path("/tmp/"), "all", "-wait"});
    EXPECT_NE(r.out.find("the trusted signing key of this device cannot be read"), std::string::npos) << r.out;
    EXPECT_TRUE(Flash(dev) == strBefore);
    EXPECT_EQ(dev.calls().find("killall daemon core"), std::string::npos);
}

TEST_F(SignedUpdate, ASingleImageIsRefusedOnADeviceWithAKey)
{
    ts::EmuDevice dev(Keyed("maker"));
    ASSERT_TRUE(dev.ok()) << dev.createResult().err;
    ts::TempDir dir;
    // A bare kernel image without a package around it, kept in a directory outside the device.
    ASSERT_TRUE(ts::WriteFile(dir / "uImage", img_.kernel));
    const std::string strBefore = Flash(dev);
    ts::RunResult r = dev.update({"-local", dir.path(), "uImage", "-d", "-w"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("direct image install refused: this device installs signed packages only."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(Flash(dev) == strBefore);
    EXPECT_EQ(dev.calls().find("killall daemon core"), std::string::npos);
}

TEST_F(SignedUpdate, CreateRefusesAKeyThatIsNotAnEd25519PublicKey)
{
    // Three ways to be wrong with one message for all: a private key in PEM, random bytes that are
    // no PEM, and a path where no file exists.
    for (const std::string &strKey : {work_ / "maker.pem", work_ / "k", work_ / "missing.pub"}) {
        ts::TempDir root;
        const std::string strRoot = root / "dev";
        ts::RunResult r = ts::Run({ts::BinPath("nvrupd-emu"), "create", strRoot, "--signing-key", strKey});
        EXPECT_NE(r.status, 0) << strKey;
        EXPECT_NE(r.err.find("is not an Ed25519 public key in PEM"), std::string::npos) << r.err;
        // The refusal has to come before the device is laid out, so no half-made device is left at
        // the target path.
        EXPECT_FALSE(ts::Exists(strRoot + "/.emu"));
    }
}

} // namespace

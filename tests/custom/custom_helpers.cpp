/*
 * Gives the tests one emulated device per process, a ZIP writer that can also produce inconsistent
 * archives, and a fixture that captures the log and the console. Device binds the platform layer
 * to the emulated root on first use, and the fixture's paths all go through it. SetUp clears what
 * an earlier test left on that shared device, and TearDown detaches the streams and removes the
 * stub programs.
 */
#include "tests/custom/custom_helpers.h"

#include "platform/platform.h"
#include "runtime/log.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace ct {

namespace {

// The reflected CRC-32 that ZIP uses, one table lookup per byte. An empty string gives 0, and
// "123456789" gives 0xCBF43926.
uint32_t Crc32(const std::string &str)
{
    static const std::array<uint32_t, 256> s_aTable = [] {
        std::array<uint32_t, 256> a{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) {
                // Entry 128 shifts seven times down to 1, and the eighth step then yields
                // 0xEDB88320.
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            a[i] = c;
        }
        return a;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char uc : str) {
        c = s_aTable[(c ^ uc) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

void Put16(std::string &s, uint32_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, as ZIP is little-endian: 0x04034b50 is stored as the bytes 50 4b 03 04.
void Put32(std::string &s, uint32_t v)
{
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
void Put64(std::string &s, uint64_t v)
{
    Put32(s, static_cast<uint32_t>(v));
    Put32(s, static_cast<uint32_t>(v >> 32));
}

void RemoveTree(const std::string &path)
{
    ts::Run({"/bin/rm", "-rf", path});
}

} // namespace

ts::EmuDevice &Device()
{
    static ts::EmuDevice dev;
    static const bool bBound = [] {
        // Must precede PLAT_Init; the PLAT_Root comparison then confirms that the process works on
        // the emulated root before any test deletes files.
        setenv("NVRUPD_ROOT", dev.root().c_str(), 1);
        return dev.ok() && PLAT_Init() == 0 && std::string(PLAT_Root()) == dev.root();
    }();
    if (!bBound) {
        ADD_FAILURE() << "no emulated device: " << dev.createResult().err;
        // ADD_FAILURE alone would let the test go on without a device.
        abort();
    }
    return dev;
}

std::string MakeZip(const std::vector<ZipMember> &members, bool zip64)
{
    // The 64-bit form: every size and offset of the classic fields reads as
    // "see the 64-bit extra field", and the end record points to a 64-bit one.
    const uint32_t ulMax = 0xFFFFFFFFu;
    std::string strOut;
    std::string strDir;
    for (const ZipMember &m : members) {
        // A separate local name makes the local header disagree with the central directory, which
        // uses m.name.
        const std::string &local = m.localName.empty() ? m.name : m.localName;
        const uint64_t ullOff = strOut.size();
        // Only the uncompressed size can be misstated; the CRC and the compressed size follow the
        // real data. A declared size of 0 means the real one.
        const uint64_t ullSize = m.declaredSize != 0 ? m.declaredSize : m.data.size();
        uint32_t ulCrc = Crc32(m.data);
        // Only the flag bit is set; the data itself stays plain.
        uint32_t ulFlags = m.encrypted ? 1 : 0;
        Put32(strOut, 0x04034b50);
        Put16(strOut, zip64 ? 45 : 20);
        Put16(strOut, ulFlags);
        Put16(strOut, 0);  // stored
        Put16(strOut, 0);
        // DOS date 1980-01-01: year offset 0, month 1 in bits 5 to 8, day 1.
        Put16(strOut, 0x21);
        Put32(strOut, ulCrc);
        Put32(strOut, zip64 ? ulMax : static_cast<uint32_t>(m.data.size()));
        Put32(strOut, zip64 ? ulMax : static_cast<uint32_t>(ullSize));
        Put16(strOut, static_cast<uint32_t>(local.size()));
        Put16(strOut, zip64 ? 20 : 0);
        strOut += local;
        if (zip64) {
            Put16(strOut, 1);
            Put16(strOut, 16);
            // The extra field holds the uncompressed size first, the reverse of the fixed header.
            // Its 20 bytes are a 4-byte head and two 8-byte values; the directory's 28 add the
            // offset.
            Put64(strOut, ullSize);
            Put64(strOut, m.data.size());
        }
        strOut += m.data;

        Put32(strDir, 0x02014b50);
        Put16(strDir, (3u << 8) | (zip64 ? 45 : 20));  // made on Unix
        Put16(strDir, zip64 ? 45 : 20);
        Put16(strDir, ulFlags);
        Put16(strDir, 0);
        Put16(strDir, 0);
        Put16(strDir, 0x21);
        Put32(strDir, ulCrc);
        Put32(strDir, zip64 ? ulMax : static_cast<uint32_t>(m.data.size()));
        Put32(strDir, zip64 ? ulMax : static_cast<uint32_t>(ullSize));
        Put16(strDir, static_cast<uint32_t>(m.name.size()));
        Put16(strDir, zip64 ? 28 : 0);
        Put16(strDir, 0);
        Put16(strDir, 0);
        Put16(strDir, 0);
        // For entries made on Unix the upper half holds the file mode: 0100644 becomes 0x81A40000.
        Put32(strDir, m.mode << 16);
        Put32(strDir, zip64 ? ulMax : static_cast<uint32_t>(ullOff));
        strDir += m.name;
        if (zip64) {
            Put16(strDir, 1);
            Put16(strDir, 24);
            Put64(strDir, ullSize);
            Put64(strDir, m.data.size());
            Put64(strDir, ullOff);
        }
    }
    const uint64_t ullDirOff = strOut.size();
    strOut += strDir;
    if (zip64) {
        const uint64_t ullEnd64 = strOut.size();
        Put32(strOut, 0x06064b50);
        // The record's length without its signature and this field: 2+2+4+4 and four times 8
        // bytes.
        Put64(strOut, 44);
        Put16(strOut, 45);
        Put16(strOut, 45);
        Put32(strOut, 0);
        Put32(strOut, 0);
        Put64(strOut, members.size());
        Put64(strOut, members.size());
        Put64(strOut, strDir.size());
        Put64(strOut, ullDirOff);
        Put32(strOut, 0x07064b50);
        Put32(strOut, 0);
        // The locator leads a reader from the classic end record back to the 64-bit one.
        Put64(strOut, ullEnd64);
        Put32(strOut, 1);
    }
    Put32(strOut, 0x06054b50);
    Put16(strOut, 0);
    Put16(strOut, 0);
    Put16(strOut, zip64 ? 0xFFFF : static_cast<uint32_t>(members.size()));
    Put16(strOut, zip64 ? 0xFFFF : static_cast<uint32_t>(members.size()));
    Put32(strOut, zip64 ? ulMax : static_cast<uint32_t>(strDir.size()));
    Put32(strOut, zip64 ? ulMax : static_cast<uint32_t>(ullDirOff));
    Put16(strOut, 0);
    return strOut;
}

void CustomTest::SetUp()
{
    ts::EmuDevice &d = Device();
    for (const char *psz : {"/tmp/oem", "/.emu/calls", "/.emu/files", "/.emu/exit", "/tmp/cfginfo.txt",
                            "/tmp/bootlogo_non.gz", "/tmp/res_compress.tar.gz", "/var/log/update.log"}) {
        // Removed before the log is opened, or the stream would write to an unlinked file.
        RemoveTree(d.path(psz));
    }
    ASSERT_EQ(UPDATE_LogOpen(d.path("/var/log/update.log").c_str()), 0);
    m_pConsole = tmpfile();
    ASSERT_NE(m_pConsole, nullptr);
    UPDATE_LogSetConsole(m_pConsole);
}

void CustomTest::TearDown()
{
    UPDATE_LogClose();
    // Console lines go back to standard output before the stream is closed, so the logger never
    // keeps a closed one.
    UPDATE_LogSetConsole(nullptr);
    // Still null when SetUp stopped at its first assertion.
    if (m_pConsole != nullptr) {
        fclose(m_pConsole);
        m_pConsole = nullptr;
    }
    for (const std::string &s : m_vStubs) {
        unlink(s.c_str());
    }
}

std::string CustomTest::log() const { return Device().readFile("/var/log/update.log"); }

std::string CustomTest::console() const
{
    fflush(m_pConsole);
    std::string str;
    rewind(m_pConsole);
    char ac[4096];
    size_t n;
    while ((n = fread(ac, 1, sizeof(ac), m_pConsole)) > 0) {
        str.append(ac, n);
    }
    // Back to the end, so that later console lines append; C also requires a repositioning between
    // reading and writing one stream.
    fseek(m_pConsole, 0, SEEK_END);
    return str;
}

void CustomTest::toolExit(const std::string &tool, const std::string &lines) const
{
    ts::EmuDevice &d = Device();
    // The result is ignored because a second call in one test finds the directory already there.
    mkdir(d.path("/.emu/exit").c_str(), 0755);
    ASSERT_TRUE(d.writeFile("/.emu/exit/" + tool, lines));
}

void CustomTest::stub(const std::string &name, const std::string &body)
{
    std::string path = Device().path("/bin/" + name);
    // The interpreter line lets execve start the stub directly, without a shell.
    ASSERT_TRUE(ts::WriteFile(path, "#!/bin/sh\n" + body + "\n"));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    m_vStubs.push_back(path);
}

} // namespace ct

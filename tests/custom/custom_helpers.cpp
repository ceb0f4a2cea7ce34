#include "tests/custom/custom_helpers.h"

#include "platform/platform.h"
#include "runtime/log.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace ct {

namespace {

uint32_t Crc32(const std::string &str)
{
    static const std::array<uint32_t, 256> s_aTable = [] {
        std::array<uint32_t, 256> a{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) {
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
void Put32(std::string &s, uint32_t v)
{
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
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
        setenv("NVRUPD_ROOT", dev.root().c_str(), 1);
        return dev.ok() && PLAT_Init() == 0 && std::string(PLAT_Root()) == dev.root();
    }();
    if (!bBound) {
        ADD_FAILURE() << "no emulated device: " << dev.createResult().err;
        abort();
    }
    return dev;
}

std::string MakeZip(const std::vector<ZipMember> &members)
{
    std::string strOut;
    std::string strDir;
    for (const ZipMember &m : members) {
        const std::string &local = m.localName.empty() ? m.name : m.localName;
        uint32_t ulOff = static_cast<uint32_t>(strOut.size());
        uint32_t ulCrc = Crc32(m.data);
        uint32_t ulFlags = m.encrypted ? 1 : 0;
        Put32(strOut, 0x04034b50);
        Put16(strOut, 20);
        Put16(strOut, ulFlags);
        Put16(strOut, 0);  // stored
        Put16(strOut, 0);
        Put16(strOut, 0x21);
        Put32(strOut, ulCrc);
        Put32(strOut, static_cast<uint32_t>(m.data.size()));
        Put32(strOut, static_cast<uint32_t>(m.data.size()));
        Put16(strOut, static_cast<uint32_t>(local.size()));
        Put16(strOut, 0);
        strOut += local;
        strOut += m.data;

        Put32(strDir, 0x02014b50);
        Put16(strDir, (3u << 8) | 20);  // made on Unix
        Put16(strDir, 20);
        Put16(strDir, ulFlags);
        Put16(strDir, 0);
        Put16(strDir, 0);
        Put16(strDir, 0x21);
        Put32(strDir, ulCrc);
        Put32(strDir, static_cast<uint32_t>(m.data.size()));
        Put32(strDir, static_cast<uint32_t>(m.data.size()));
        Put16(strDir, static_cast<uint32_t>(m.name.size()));
        Put16(strDir, 0);
        Put16(strDir, 0);
        Put16(strDir, 0);
        Put16(strDir, 0);
        Put32(strDir, m.mode << 16);
        Put32(strDir, ulOff);
        strDir += m.name;
    }
    uint32_t ulDirOff = static_cast<uint32_t>(strOut.size());
    strOut += strDir;
    Put32(strOut, 0x06054b50);
    Put16(strOut, 0);
    Put16(strOut, 0);
    Put16(strOut, static_cast<uint32_t>(members.size()));
    Put16(strOut, static_cast<uint32_t>(members.size()));
    Put32(strOut, static_cast<uint32_t>(strDir.size()));
    Put32(strOut, ulDirOff);
    Put16(strOut, 0);
    return strOut;
}

void CustomTest::SetUp()
{
    ts::EmuDevice &d = Device();
    for (const char *psz : {"/tmp/oem", "/.emu/calls", "/.emu/files", "/.emu/exit", "/tmp/cfginfo.txt",
                            "/tmp/bootlogo_non.gz", "/tmp/res_compress.tar.gz", "/var/log/update.log"}) {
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
    UPDATE_LogSetConsole(nullptr);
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
    fseek(m_pConsole, 0, SEEK_END);
    return str;
}

void CustomTest::toolExit(const std::string &tool, const std::string &lines) const
{
    ts::EmuDevice &d = Device();
    mkdir(d.path("/.emu/exit").c_str(), 0755);
    ASSERT_TRUE(d.writeFile("/.emu/exit/" + tool, lines));
}

void CustomTest::stub(const std::string &name, const std::string &body)
{
    std::string path = Device().path("/bin/" + name);
    ASSERT_TRUE(ts::WriteFile(path, "#!/bin/sh\n" + body + "\n"));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    m_vStubs.push_back(path);
}

} // namespace ct

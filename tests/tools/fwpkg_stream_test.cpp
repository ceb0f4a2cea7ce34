// fwpkg's CRC: as many parts as the process has CPUs to run on (at most four),
// the one-thread path on one CPU, and the same result either way, in the
// library and in the executable.
#include "package/crc32.h"
#include "package/package.h"
#include "tests/support/test_support.h"
#include "tools/fwpkg.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs fn with this thread (and the children it starts) allowed only the first
// n CPUs of its mask; false when the mask has fewer.
template <typename F> bool WithCpus(int n, F fn)
{
    cpu_set_t saved;
    if (sched_getaffinity(0, sizeof(saved), &saved) != 0 || CPU_COUNT(&saved) < n) {
        return false;
    }
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int i = 0, taken = 0; i < CPU_SETSIZE && taken < n; i++) {
        if (CPU_ISSET(i, &saved)) {
            CPU_SET(i, &some);
            taken++;
        }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof(some), &some), 0);
    fn();
    EXPECT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    return true;
}

TEST(FwpkgCrc, PartsFollowTheAllowedCpus)
{
    struct Case {
        uint64_t bytes;
        unsigned cpus;
        unsigned parts;
    };
    const Case cases[] = {
        {0, 8, 1},          {(4u << 20) - 1, 8, 1}, {4u << 20, 1, 1}, {4u << 20, 2, 2},
        {1ull << 30, 3, 3}, {1ull << 30, 4, 4},     {1ull << 33, 64, 4},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(FWPKG_CrcParts(c.bytes, c.cpus), c.parts) << c.bytes << " bytes, " << c.cpus << " CPUs";
    }
    EXPECT_TRUE(WithCpus(1, [] { EXPECT_EQ(FWPKG_AllowedCpus(), 1u); }));
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(FWPKG_AllowedCpus(), static_cast<unsigned>(CPU_COUNT(&all)));
    if (CPU_COUNT(&all) >= 2) {
        EXPECT_TRUE(WithCpus(2, [] { EXPECT_EQ(FWPKG_AllowedCpus(), 2u); }));
    }
}

// One CPU and all of them give the byte table's value from any start, in the
// tool's code and through the executable.
TEST(FwpkgCrc, OneCpuAndAllGiveTheSameValue)
{
    ts::TempDir dir;
    const std::string data = ts::RandomBytes((20u << 20) + 4099, 11);
    ASSERT_TRUE(ts::WriteFile(dir / "big", data));
    auto check = [&](const char *what) {
        for (size_t from : {size_t(0), size_t(4096), size_t(UPDATE_CRC_WINDOW) + 1, data.size() - 3}) {
            uint32_t want = UPDATE_Crc32Bytewise(reinterpret_cast<const uint8_t *>(data.data()) + from,
                                                 data.size() - from, UPDATE_CRC32_INIT);
            int fd = open((dir / "big").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(lseek(fd, static_cast<off_t>(from), SEEK_SET), static_cast<off_t>(from));
            uint32_t got = 0;
            int err = 0;
            EXPECT_EQ(FWPKG_StreamCrc(fd, &got, &err), 0) << what;
            close(fd);
            EXPECT_EQ(got, want) << what << " from " << from;
            char line[32];
            snprintf(line, sizeof(line), "%u 0x%08X\n", want, want);
            auto r = ts::Run({ts::BinPath("fwpkg"), "crc", dir / "big", "--from", std::to_string(from)});
            EXPECT_EQ(r.out, line) << what << " from " << from << ": " << r.err;
        }
    };
    EXPECT_TRUE(WithCpus(1, [&] { check("one CPU"); }));
    check("every CPU");
}

} // namespace

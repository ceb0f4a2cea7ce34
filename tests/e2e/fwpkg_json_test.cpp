// fwpkg info --json is valid JSON for good and hostile packages alike, as read
// by an independent parser.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FwpkgJson, ParsesForGoodAndHostilePackages)
{
    ts::TempDir dir("fwjson");
    ASSERT_TRUE(ts::WriteFile(dir / "k", std::string(3000, 'k')));
    auto r = ts::Run({ts::BinPath("fwpkg"), "create", "-o", dir / "good", "--inner", "I\"n\\ner", "--pub",
                      "B3216P05", "--compat", "NVR\tGA04", "--compat", "caf\xc3\xa9", "--kernel", dir / "k"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string good = ts::ReadFile(dir / "good");
    std::string hostile = good;
    for (size_t i = 0; i < 4096; i++) {
        if (i < 2048 || (i >= 2052 && i < 2052 + 128)) {
            hostile[i] = static_cast<char>(i * 37 + 1); // control, quote, backslash and high bytes, no NUL
        }
    }
    hostile[2048] = 14;
    ASSERT_TRUE(ts::WriteFile(dir / "hostile", hostile));

    const std::string check =
        "import json,sys\n"
        "d=json.load(sys.stdin)\n"
        "assert isinstance(d['descriptors'],list)\n"
        "print(d['head']['pub_version'], len(d['descriptors']), d['crc']['match'])\n";
    ASSERT_TRUE(ts::WriteFile(dir / "check.py", check));
    struct Case {
        const char *pkg;
        const char *want;
    };
    for (const Case &c : {Case{"good", "B3216P05 4 True\n"}, Case{"hostile", nullptr}}) {
        auto info = ts::Run({ts::BinPath("fwpkg"), "info", dir / c.pkg, "--json"});
        ASSERT_EQ(info.status, 0) << info.err;
        // The device reader's console lines go to standard error, never into the JSON.
        EXPECT_EQ(info.out.find("sub image count"), std::string::npos) << info.out;
        auto py = ts::Run({"/usr/bin/python3", dir / "check.py"}, {}, info.out);
        EXPECT_EQ(py.status, 0) << c.pkg << ": " << py.err << "\n" << info.out;
        if (c.want != nullptr) {
            EXPECT_EQ(py.out, c.want);
        }
    }
}

} // namespace

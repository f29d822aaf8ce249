/*
 * Checks reading a program's version from a marker embedded in its file. All programs report the
 * same four-part build version. The reader finds the marker anywhere in the bytes, skips a marker
 * not followed by a version, widens short versions to four parts, and gives an empty text for
 * malformed, missing or unreadable ones.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "platform/uFileVersion.h"
#include "support/TestSupport.h"

using namespace vaultrix;

TEST(FileVersion, EachProgramCarriesTheBuildVersion) {
    const std::string version = GetBuildVersion();
    ASSERT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
    EXPECT_EQ(GetOwnVersion(), version);
    EXPECT_EQ(GetFileVersionText(test::ProgramPath("VaultrixService")), version);
    EXPECT_EQ(GetFileVersionText(test::ProgramPath("vaultrixctl")), version);
}

TEST(FileVersion, MarkerIsFoundAnywhereAndLookalikesAreSkipped) {
    test::TTempDir dir;
    struct Case {
        std::string Bytes, Version;
    };
    // Built at run time: a whole marker literal here would be this test program's own version.
    const std::string m = std::string("VAULTRIX-FILE") + "-VERSION:";
    const Case cases[] = {
        {std::string("\x7f"
                     "ELF") +
             std::string(2, '\0') + m + std::string(2, '\0') + "xx " + m + "2.5;tail",
         "2.5.0.0"},
        {m + "1.2.3.4;", "1.2.3.4"},
        {m + "1.2.x;", ""},
        {m + "1.2.3.4.5;", ""},
        {"no marker at all", ""},
    };
    for (const auto& c : cases) {
        test::WriteAll(dir.File("prog"), c.Bytes);
        EXPECT_EQ(GetFileVersionText(dir.File("prog")), c.Version) << c.Bytes;
    }
    EXPECT_EQ(GetFileVersionText(dir.File("missing")), "");
}

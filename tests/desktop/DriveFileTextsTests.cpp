// The rules of the cloud files and revisions windows that need no window: texts, revision order,
// the proposed revision name and where a download is saved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/uDriveFileTexts.h"
#include "platform/uPlatform.h"
#include "support/TestSupport.h"

namespace vaultrix::test {
namespace {

// The table fixes the unit steps of DriveSizeText. Below 1024 bytes it shows whole bytes; from
// 1024 it shows one decimal with the given separator. 1048575 bytes is 1023.999 KB, which rounds
// to "1024.0 KB" and does not step up to MB. GB is the largest unit, so 5 TB reads "5120,0 GB".
TEST(DriveFileTexts, SizeText) {
    const struct {
        int64_t Bytes;
        const char* Separator;
        const char* Expected;
    } cases[] = {
        {0, ".", "0 B"},
        {1023, ".", "1023 B"},
        {1024, ".", "1.0 KB"},
        {1536, ",", "1,5 KB"},
        {1048575, ".", "1024.0 KB"},
        {1048576, ".", "1.0 MB"},
        {5 * 1048576 + 104858, ".", "5.1 MB"},
        {1073741824LL, ".", "1.0 GB"},
        {5LL * 1099511627776LL, ",", "5120,0 GB"}, // no TB step
    };
    // The streamed byte count names the failing case, because the loop runs every row under one
    // test.
    for (const auto& c : cases)
        EXPECT_EQ(DriveSizeText(c.Bytes, c.Separator), c.Expected) << c.Bytes;
}

// The type is the text after the last dot, in upper case, so "Stok_.part2.rar" gives "RAR" and a
// name with no dot gives an empty text.
TEST(DriveFileTexts, TypeTimeAndShownName) {
    EXPECT_EQ(DriveFileTypeText("x.rar"), "RAR");
    EXPECT_EQ(DriveFileTypeText("DEMO_.fbk"), "FBK");
    EXPECT_EQ(DriveFileTypeText("Stok_.part2.rar"), "RAR");
    EXPECT_EQ(DriveFileTypeText("BENIOKU"), "");

    // The second argument adds the seconds. A time of zero or below has no date to show and gives
    // "-".
    EXPECT_EQ(DriveListTime(EncodeDateTime(2026, 3, 5, 14, 7, 9), false), "05.03.2026 14:07");
    EXPECT_EQ(DriveListTime(EncodeDateTime(2026, 3, 5, 14, 7, 9), true), "05.03.2026 14:07:09");
    EXPECT_EQ(DriveListTime(0, true), "-");
    EXPECT_EQ(DriveListTime(-3, false), "-");

    // The shown name prefers RelativePath, with backslashes turned into slashes. A RelativePath of
    // only spaces counts as blank and falls back to Name.
    TDriveFileInfo f;
    f.Name = "b.bak";
    EXPECT_EQ(DriveFileShownName(f), "b.bak");
    f.RelativePath = "a\\b.bak";
    EXPECT_EQ(DriveFileShownName(f), "a/b.bak");
    f.RelativePath = "  ";
    EXPECT_EQ(DriveFileShownName(f), "b.bak");
}

// Two revisions share t2, two share t1, and r4 has no time (0). The expected order r2, r5, r1, r3,
// r4 shows three things: the sort is descending by time, equal times keep their input order, and a
// zero time sorts last.
TEST(DriveFileTexts, RevisionsNewestFirstEqualTimesKeepTheServiceOrder) {
    const TDateTime t1 = EncodeDateTime(2026, 1, 1, 10), t2 = EncodeDateTime(2026, 1, 2, 10);
    std::vector<TDriveRevisionInfo> revisions;
    for (const auto& [id, time] : std::vector<std::pair<std::string, TDateTime>>{
             {"r1", t1}, {"r2", t2}, {"r3", t1}, {"r4", 0}, {"r5", t2}}) {
        TDriveRevisionInfo r;
        r.RevisionID = id;
        r.ModifiedTime = time;
        revisions.push_back(r);
    }
    SortRevisionsNewestFirst(revisions);
    std::vector<std::string> ids;
    for (const auto& r : revisions)
        ids.push_back(r.RevisionID);
    EXPECT_EQ(ids, (std::vector<std::string>{"r2", "r5", "r1", "r3", "r4"}));
}

// "_rev_" and a suffix go before the last extension only; "Stok_.part1.rar" keeps ".part1" in its
// stem. The suffix is the modified time as yyyymmdd_hhmmss when one is set, otherwise the revision
// number. Slashes in the name become "_", so the proposal is always a plain file name.
TEST(DriveFileTexts, ProposedRevisionFileName) {
    TDriveFileInfo file;
    TDriveRevisionInfo revision;
    const struct {
        const char* Name;
        TDateTime Time;
        int Number;
        const char* Expected;
    } cases[] = {
        {"db.bak", EncodeDateTime(2026, 3, 5, 14, 7, 9), 2, "db_rev_20260305_140709.bak"},
        {"db.bak", 0, 2, "db_rev_2.bak"},
        {"Stok_.part1.rar", EncodeDateTime(2025, 12, 31, 23, 59, 58), 1,
         "Stok_.part1_rev_20251231_235958.rar"},
        {"BENIOKU", 0, 7, "BENIOKU_rev_7"},
        // A name from Drive never proposes a path.
        {"../../etc/x.bak", 0, 1, ".._.._etc_x_rev_1.bak"},
    };
    // The same file and revision objects are reused across cases. Only Name and ModifiedTime
    // change, so each expectation rests on those two fields and the number.
    for (const auto& c : cases) {
        file.Name = c.Name;
        revision.ModifiedTime = c.Time;
        EXPECT_EQ(ProposedRevisionFileName(file, revision, c.Number), c.Expected) << c.Name;
    }
}

// Each pass writes the returned target, so the next call finds it taken. The counter goes before
// the extension: b.bak, then b_1.bak, then b_2.bak. The subfolder from the relative path is
// created below the chosen folder.
TEST(DriveFileTargets, RelativePathsGoBelowTheFolderAndExistingFilesAreNeverOverwritten) {
    TTempDir d;
    TDriveFileInfo file;
    file.Name = "b.bak";
    file.RelativePath = "a\\b.bak";
    std::string error;
    for (const char* expected : {"a/b.bak", "a/b_1.bak", "a/b_2.bak"}) {
        const std::string target = MakeTargetPath(d.Path(), file, error);
        EXPECT_EQ(target, d.File(expected)) << error;
        WriteAll(target, "x"); // the download that follows
    }
    EXPECT_TRUE(DirectoryExists(d.File("a")));

    // With no RelativePath the file lands directly in the folder under its Name, and the error
    // text stays empty.
    TDriveFileInfo plain;
    plain.Name = "c.rar";
    EXPECT_EQ(MakeTargetPath(d.Path(), plain, error), d.File("c.rar"));
    EXPECT_TRUE(error.empty());
}

// Names and folders from Drive are not ours: whatever they say, the file lands below the folder.
TEST(DriveFileTargets, HostileNamesStayInsideTheChosenFolder) {
    // The expected results show the rules. Leading slashes or backslashes and "." segments are
    // dropped, and each ".." segment gets a "_" prefix. Each control character (\x01, \n, \x1b,
    // \x7f) becomes "_". An empty name under a path of only slashes becomes "_".
    const struct {
        const char* Name;
        const char* RelativePath;
        const char* Expected; // below the folder
    } cases[] = {
        {"x.bak", "../../x.bak", "_../_../x.bak"},
        {"x.bak", "..\\..\\x.bak", "_../_../x.bak"},
        {"passwd", "/etc/passwd", "etc/passwd"},
        {"x.bak", "\\\\server\\share\\x.bak", "server/share/x.bak"},
        {"x.bak", "./a/./x.bak", "a/x.bak"},
        {"kot\x01u\n.bak", "", "kot_u_.bak"},
        {"..", "", "_.."},
        {"", "///", "_"},
        {"a\x7f.bak", "dir\x1b[31m\\a\x7f.bak", "dir_[31m/a_.bak"},
    };
    // Each case gets a fresh folder, so a file from an earlier case cannot push a later one onto a
    // "_1" name.
    for (const auto& c : cases) {
        TTempDir d;
        TDriveFileInfo file;
        file.Name = c.Name;
        file.RelativePath = c.RelativePath;
        std::string error;
        EXPECT_EQ(MakeTargetPath(d.Path(), file, error), d.File(c.Expected))
            << c.RelativePath << " " << error;
    }
}

// A user who may write into the chosen folder puts a link there that points elsewhere.
TEST(DriveFileTargets, ALinkInsideTheFolderDoesNotCarryTheFileOutside) {
    // "a" inside the chosen folder is a symbolic link to another folder. MakeTargetPath returns an
    // empty path and an error text containing "disina" instead of writing through the link.
    TTempDir d, elsewhere;
    ASSERT_EQ(::symlink(elsewhere.Path().c_str(), d.File("a").c_str()), 0);
    TDriveFileInfo file;
    file.Name = "b.bak";
    file.RelativePath = "a\\b.bak";
    std::string error;
    EXPECT_EQ(MakeTargetPath(d.Path(), file, error), "");
    EXPECT_NE(error.find("disina"), std::string::npos) << error;

    // The chosen folder itself may be reached through a link.
    TTempDir parent;
    // Here the chosen folder itself is reached through a link. That is accepted, and the returned
    // path keeps the link's spelling rather than the resolved folder.
    ASSERT_EQ(::symlink(d.Path().c_str(), parent.File("kisayol").c_str()), 0);
    file.RelativePath = "c\\b.bak";
    EXPECT_EQ(MakeTargetPath(parent.File("kisayol"), file, error), parent.File("kisayol/c/b.bak")) << error;
}

} // namespace
} // namespace vaultrix::test

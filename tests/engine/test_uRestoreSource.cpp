// Choices of a restore made from Drive listings: which files form one backup, which revisions
// form one restore point, and what a plan list from Drive may not carry in.
#include <gtest/gtest.h>

#include "engine/uRestoreSource.h"
#include "platform/uDateTime.h"

using namespace vaultrix;

namespace {

TDriveFileInfo DriveFile(const std::string& name) {
    TDriveFileInfo f;
    f.FileID = "id-" + name;
    f.Name = name;
    return f;
}

TDriveRevisionInfo Revision(const std::string& id, int minute, int hour = 8) {
    TDriveRevisionInfo r;
    r.RevisionID = id;
    r.ModifiedTime = EncodeDateTime(2026, 12, 13, hour, minute, 0);
    r.MD5 = "0123456789abcdef0123456789abcdef";
    return r;
}

std::vector<std::string> RevisionIDs(const std::vector<TRestorePiece>& pieces) {
    std::vector<std::string> ids;
    for (const auto& p : pieces)
        ids.push_back(p.Revision.RevisionID);
    return ids;
}

} // namespace

TEST(RestoreSource, BackupNamesSplitIntoStemPartAndArchive) {
    const struct {
        const char* Name;
        const char* Stem;
        int Part;
        bool IsRar;
    } cases[] = {
        {"SHOP_.fbk", "SHOP_", 0, false},
        {"Stok__FULL.bak", "Stok__FULL", 0, false},
        {"Stok__DIFF.part2.rar", "Stok__DIFF", 2, true},
        {"Stok_.PART10.RAR", "Stok_", 10, true},
        {"Stok_.rar", "Stok_", 0, true},
        {"a.partx.rar", "a.partx", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TBackupNameParts parts = SplitBackupName(c.Name);
        EXPECT_EQ(parts.Stem, c.Stem);
        EXPECT_EQ(parts.Part, c.Part);
        EXPECT_EQ(parts.IsRar, c.IsRar);
    }
}

TEST(RestoreSource, AListingGroupsVolumesAndPairsAFullBackupWithItsDifferential) {
    TRestorePlan plan;
    plan.Plan.BackupType = "sql";
    TRestoreMetadata meta;
    meta.BackupFileName = "Stok__FULL.part1.rar";
    meta.RarEncrypted = true;
    meta.DatabaseName = "Stok";
    plan.Backups.push_back(meta);
    const auto backups = GroupPlanBackups(
        plan, {DriveFile("Stok__DIFF.part1.rar"), DriveFile("Stok__FULL.part2.rar"),
               DriveFile("Stok__FULL.part1.rar"), DriveFile("Cari_.bak"), DriveFile("Yetim__DIFF.bak")});
    ASSERT_EQ(backups.size(), 2u); // a differential without its full backup cannot be restored
    EXPECT_EQ(backups[0].Label, "Stok_");
    EXPECT_TRUE(backups[0].IsRar);
    EXPECT_TRUE(backups[0].RarEncrypted);
    EXPECT_EQ(backups[0].DatabaseName, "Stok");
    ASSERT_EQ(backups[0].Files.size(), 2u);
    EXPECT_EQ(backups[0].Files[0].Name, "Stok__FULL.part1.rar");
    EXPECT_EQ(backups[0].Files[1].Name, "Stok__FULL.part2.rar");
    ASSERT_EQ(backups[0].DiffFiles.size(), 1u);
    EXPECT_EQ(backups[1].Label, "Cari_");
    EXPECT_EQ(backups[1].Kind, "sql");
    EXPECT_FALSE(backups[1].IsRar);
}

TEST(RestoreSource, RestorePointsTakeTheVolumesOfOneRunAndADifferentialOnItsFullBackup) {
    TRestoreBackup backup;
    backup.Files = {DriveFile("S__FULL.part1.rar"), DriveFile("S__FULL.part2.rar"),
                    DriveFile("S__FULL.part3.rar")};
    backup.DiffFiles = {DriveFile("S__DIFF.bak")};
    // Run A at 8:00 (three volumes), run B at 8:20 (two volumes); differentials at 8:10 and 8:30,
    // and one at 7:50 that builds on a full backup no longer on Drive.
    const std::vector<std::vector<TDriveRevisionInfo>> revisions = {
        {Revision("b1", 20), Revision("a1", 0)},
        {Revision("a2", 1), Revision("b2", 21)},
        {Revision("a3", 2)},
        {Revision("d0", 50, 7), Revision("d1", 10), Revision("d2", 30)},
    };
    const auto points = BuildRestorePoints(backup, revisions);
    ASSERT_EQ(points.size(), 4u); // d0 has no full backup under it
    EXPECT_EQ(RevisionIDs(points[0].Pieces), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(RevisionIDs(points[0].DiffPieces), std::vector<std::string>{"d2"});
    EXPECT_EQ(RevisionIDs(points[1].Pieces), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_TRUE(points[1].DiffPieces.empty());
    EXPECT_EQ(RevisionIDs(points[2].Pieces), (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_EQ(RevisionIDs(points[2].DiffPieces), std::vector<std::string>{"d1"});
    EXPECT_EQ(RevisionIDs(points[3].Pieces), (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_TRUE(points[3].DiffPieces.empty());
    EXPECT_EQ(points[0].Label, "2026-12-13 08:30:00 (tam + fark)");

    EXPECT_EQ(ChooseRestorePoint(points, 0), 0);
    EXPECT_EQ(ChooseRestorePoint(points, EncodeDateTime(2026, 12, 13, 8, 25, 0)), 1);
    EXPECT_EQ(ChooseRestorePoint(points, EncodeDateTime(2026, 12, 13, 7, 0, 0)), -1);
    EXPECT_EQ(ChooseRevision(revisions[0], EncodeDateTime(2026, 12, 13, 8, 19, 59)), 1);
    EXPECT_EQ(ChooseRevision(revisions[0], 0), 0);
}

// A point is offered only when Drive hands out every revision it needs: each volume of the
// archive, the differential and the very full backup under it.
TEST(RestoreSource, PointsWithARevisionDriveWillNotHandOutAreLeftOutAndCounted) {
    TRestoreBackup backup;
    backup.Files = {DriveFile("S__FULL.part1.rar"), DriveFile("S__FULL.part2.rar")};
    backup.DiffFiles = {DriveFile("S__DIFF.bak")};
    // Run A at 8:00, run B at 8:20 (two volumes each); differentials at 8:10 (on A) and 8:30 (on B).
    const struct {
        const char* Unavailable; // revisions Drive will not hand out
        std::vector<std::string> Points;
        int Hidden;
    } cases[] = {
        {"", {"b1 b2 + d2", "b1 b2", "a1 a2 + d1", "a1 a2"}, 0},
        {"a2", {"b1 b2 + d2", "b1 b2"}, 2},          // one volume of run A
        {"a1 a2", {"b1 b2 + d2", "b1 b2"}, 2},       // the Firebird / single-file case: a whole run
        {"b1", {"a1 a2 + d1", "a1 a2"}, 2},          // the full under d2 as well
        {"d1", {"b1 b2 + d2", "b1 b2", "a1 a2"}, 1}, // only that differential
        {"a1 a2 b1 b2 d1 d2", {}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Unavailable);
        std::vector<std::vector<TDriveRevisionInfo>> revisions = {
            {Revision("a1", 0), Revision("b1", 20)},
            {Revision("a2", 1), Revision("b2", 21)},
            {Revision("d1", 10), Revision("d2", 30)},
        };
        const std::string unavailable = std::string(" ") + c.Unavailable + " ";
        for (auto& list : revisions)
            for (auto& r : list)
                r.Downloadable = unavailable.find(" " + r.RevisionID + " ") == std::string::npos;
        int hidden = -1;
        const auto points = BuildRestorePoints(backup, revisions, &hidden);
        std::vector<std::string> shown;
        for (const auto& p : points) {
            std::string text;
            for (const auto& id : RevisionIDs(p.Pieces))
                text += (text.empty() ? "" : " ") + id;
            for (const auto& id : RevisionIDs(p.DiffPieces))
                text += " + " + id;
            shown.push_back(text);
        }
        EXPECT_EQ(shown, c.Points);
        EXPECT_EQ(hidden, c.Hidden);
    }
    EXPECT_EQ(NotDownloadablePointsText(0), "");
    EXPECT_EQ(NotDownloadablePointsText(2),
              "2 geri yukleme noktasi gosterilmedi: Drive'da kalici saklanmadiklari icin indirilemiyorlar.");
}

TEST(RestoreSource, APlanListFromDriveCarriesNoPasswordAndNeedsAnID) {
    std::vector<TBackupPlan> plans;
    ASSERT_TRUE(ParseRestorePlanList(
        R"([{"ID":"{P1}","Name":"Gece\u001b[2J","BackupType":"firebird","RarPassword":"enjekte","DriveSubFolder":"..\\..\\x"},
            {"Name":"kimliksiz"}, 7, null])",
        plans));
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].ID, "{P1}");
    EXPECT_TRUE(plans[0].RarPassword.empty());
    EXPECT_FALSE(ParseRestorePlanList("{\"ID\":\"x\"}", plans));
    EXPECT_FALSE(ParseRestorePlanList("bozuk", plans));
}

// Restore information: the record from a plan, its JSON form and back, the plan list.
#include <gtest/gtest.h>

#include "engine/uRestoreMetadata.h"
#include "foundation/uTextFile.h"
#include "support/TestSupport.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// Builds a SQL plan with compression, RAR encryption and a password all set, so the checks below
// can tell which of these fields reach each output and which stay out.
TBackupPlan SqlPlan() {
    TBackupPlan plan;
    plan.ID = "{P1}";
    plan.Name = "Gece";
    plan.BackupType = "sql";
    plan.DatabaseName = "Stok";
    plan.DriveSubFolder = "Magaza/Gece";
    plan.UseCompression = true;
    plan.UseRarEncryption = true;
    plan.RarPassword = "sifre";
    return plan;
}

} // namespace

TEST(RestoreMetadata, SingleBackupWritesTheFixedKeyOrderAndReadsBack) {
    // The bakFileList mixes two file objects with a bare number 7; the expected text shows that
    // the number still yields a DbFiles entry, with all three of its fields empty.
    const TJson script =
        TJson::parse(R"({"bakFileList":[{"logicalName":"Stok","physicalName":"C:\\d\\Stok.mdf",
        "type":"D"},{"logicalName":"Stok_log","physicalName":"C:\\d\\Stok.ldf","type":"L"}, 7]})");
    const TDateTime at = EncodeDateTime(2026, 3, 4, 5, 6, 7);
    TRestoreMetadata meta = BuildSingleRestoreMetadata(SqlPlan(), "SQL01", "/b/Stok_.rar",
                                                       ReadScriptDbFiles(script), at, "host-ç");
    const std::string text = RestoreMetadataToText(meta);
    // The keys come out in a fixed order, so the whole text can be compared as one string. For a
    // SQL plan SourceFolder stays empty, and RarEncrypted follows the plan's UseRarEncryption.
    EXPECT_EQ(
        text,
        "{\"PlanID\":\"{P1}\",\"PlanName\":\"Gece\",\"BackupType\":\"sql\",\"DatabaseName\":\"Stok\","
        "\"SourceFolder\":\"\",\"DriveSubFolder\":\"Magaza/Gece\",\"Server\":\"SQL01\","
        "\"BackupFileName\":\"Stok_.rar\",\"RarEncrypted\":true,\"UseCompression\":true,"
        "\"IsCombinedArchive\":false,\"CreatedAt\":\"2026-03-04 05:06:07\",\"ComputerName\":"
        "\"host-\\u00e7\",\"DbFiles\":[{\"LogicalName\":\"Stok\",\"PhysicalName\":\"C:\\\\d\\\\Stok.mdf\","
        "\"FileType\":\"D\"},{\"LogicalName\":\"Stok_log\",\"PhysicalName\":\"C:\\\\d\\\\Stok.ldf\","
        "\"FileType\":\"L\"},{\"LogicalName\":\"\",\"PhysicalName\":\"\",\"FileType\":\"\"}]}");
    TRestoreMetadata back;
    // Parsing the text and writing it again must give the identical string, so every field that is
    // written is also read back.
    ASSERT_TRUE(ParseRestoreMetadata(text, back));
    EXPECT_EQ(RestoreMetadataToText(back), text);
    // The info file name is the database name followed by "_restoreinfo.json".
    EXPECT_EQ(RestoreInfoFileName(SqlPlan()), "Stok_restoreinfo.json");

    // A Firebird backup has no database files; a single object in bakFileList gives one entry.
    TBackupPlan fb = SqlPlan();
    fb.BackupType = "firebird";
    fb.DatabaseName = "/data/SHOP.FDB";
    // For a Firebird plan, DbFiles stays empty even though the script lists files. The info file
    // name takes the database path's file name without its folder or extension, so
    // "/data/SHOP.FDB" gives "SHOP_restoreinfo.json".
    meta = BuildSingleRestoreMetadata(fb, "fbhost", "/b/SHOP_.fbk", ReadScriptDbFiles(script), at, "h");
    EXPECT_EQ(meta.BackupType, "firebird");
    EXPECT_TRUE(meta.DbFiles.empty());
    EXPECT_EQ(RestoreInfoFileName(fb), "SHOP_restoreinfo.json");
    EXPECT_EQ(ReadScriptDbFiles(TJson::parse(R"({"bakFileList":{"logicalName":"A"}})")).size(), 1u);
    // A single object in bakFileList counts as one file, while a plain string gives no files at
    // all.
    EXPECT_TRUE(ReadScriptDbFiles(TJson::parse(R"({"bakFileList":"x"})")).empty());
}

TEST(RestoreMetadata, CombinedAndFolderRecordsAndLenientReading) {
    TBackupPlan plan = SqlPlan();
    TRestoreMetadata meta = BuildCombinedRestoreMetadata(plan, {"Stok", "Cari"}, "SQL01",
                                                         "/b/Gece_Birlesik_.part1.rar", Now(), "h");
    // The database names are joined with "; " in the order given.
    EXPECT_EQ(meta.DatabaseName, "Stok; Cari");
    EXPECT_TRUE(meta.IsCombinedArchive);
    EXPECT_TRUE(meta.RarEncrypted); // the combined archive's flag is the password
    // The folder part is dropped, but the volume suffix ".part1.rar" stays in the file name.
    EXPECT_EQ(meta.BackupFileName, "Gece_Birlesik_.part1.rar");
    // The combined info file name is built from the plan name, not from a database name.
    EXPECT_EQ(CombinedRestoreInfoFileName(plan), "Gece_Birlesik_restoreinfo.json");

    plan.BackupType = "folder";
    plan.SourceFolder = "/srv/belgeler";
    // A folder record has no server, and RarEncrypted comes out false even though this plan still
    // has RAR encryption and a password set.
    meta = BuildFolderRestoreMetadata(plan, Now(), "h");
    EXPECT_EQ(meta.BackupType, "folder");
    EXPECT_EQ(meta.Server, "");
    EXPECT_FALSE(meta.RarEncrypted);

    TRestoreMetadata back;
    // A top-level array and text that is not JSON are both rejected.
    EXPECT_FALSE(ParseRestoreMetadata("[1]", back));
    EXPECT_FALSE(ParseRestoreMetadata("not json", back));
    // Reading is lenient: a null PlanID becomes empty, the string "true" is not taken as a
    // boolean, a CreatedAt in another format gives 0, and a non-object DbFiles item still gives
    // one entry.
    ASSERT_TRUE(
        ParseRestoreMetadata(R"({"PlanID":null,"RarEncrypted":"true","CreatedAt":"04.03.2026 05:06:07",
        "DbFiles":[1]})",
                             back));
    EXPECT_EQ(back.PlanID, "");
    EXPECT_FALSE(back.RarEncrypted);
    EXPECT_EQ(back.CreatedAt, 0);
    ASSERT_EQ(back.DbFiles.size(), 1u);
}

TEST(RestoreMetadata, PlanListHasNoPasswordAndTheLocalCopyIsUtf8WithMark) {
    TBackupPlan plan = SqlPlan();
    plan.ScheduleType = "daily";
    plan.BackupType = "MSSQL";
    // The list turns BackupType "MSSQL" into "sql". It leaves out ScheduleType and RarPassword.
    const std::string list = BuildPlanListJson({plan});
    EXPECT_EQ(list, "[{\"ID\":\"{P1}\",\"Name\":\"Gece\",\"Description\":\"\",\"BackupType\":\"sql"
                    "\",\"DatabaseName\":\"Stok\",\"SourceFolder\":\"\",\"TempDirectory\":\"\","
                    "\"DriveSubFolder\":\"Magaza/Gece\",\"UseCompression\":true,\"UseRarEncryption\":true}]");
    EXPECT_EQ(list.find("sifre"), std::string::npos);

    TTempDir dir;
    WriteLocalRestoreFile(dir.Path(), "../plans.json", list); // a name never leaves the folder
    // Although the given name is "../plans.json", the file lands at restoremeta/plans.json inside
    // the temporary folder.
    const std::string bytes = ReadAll(dir.File("restoremeta/plans.json"));
    // The file holds the UTF-8 byte order mark followed by the list bytes, unchanged.
    EXPECT_EQ(bytes, "\xEF\xBB\xBF" + list);
}

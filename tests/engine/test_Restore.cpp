// Restores against the cloud emulator with real Firebird tools: revisions into new database
// files, the test restore of good and damaged backups, folder plans as of a time, and what a
// failure, a cancel or a hostile name on Drive must never do.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "engine/DriveRunSupport.h"
#include "engine/uRestoreCore.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

// kFirstRows are the rows after the first run. kSecondRows are the rows after the INSERT in
// TRestoreRun, with Turkish letters to show that non-ASCII text survives a backup and a restore.
const TFirebirdRows kFirstRows = {{1, "bir"}};
const TFirebirdRows kSecondRows = {{1, "bir"}, {2, "Çağlar Şişmanoğlu İpek Güneş ÖÜ"}};

// A plan run twice (the second time with a Turkish row more) and a restore core on its Drive.
class TRestoreRun : public TDriveRun {
public:
    // Runs the plan, waits 1.1 s, takes Between, waits 1.1 s again, inserts the second row with
    // isql and runs the plan a second time. Only then does it build the engine, the restore drive
    // and the core, so every test starts with two backups on Drive and a time that falls strictly
    // between them.
    TRestoreRun() {
        std::string file, message;
        EXPECT_TRUE(Run(file, message)) << message;
        // Drive keeps times to the millisecond; a clear gap lets a test name a time between runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        Between = Now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        IsqlScript(Fx.File("change.sql"), "CONNECT " + SqlText(Db) + ";\nINSERT INTO musteri VALUES (2, " +
                                              SqlText(kSecondRows[1].second) + ");\nCOMMIT;\n");
        EXPECT_TRUE(Run(file, message)) << message;
        Engine = Fx.MakeEngine(true);
        Drive = MakeEngineRestoreDrive(*Engine);
        TRestoreDeps deps;
        deps.Drive = Drive.get();
        deps.ConfigDir = TAppConfig::Instance().GetConfigDir();
        deps.Firebird = TAppConfig::Instance().GetFirebirdBackupConfig();
        Core = std::make_unique<TRestoreCore>(deps);
    }

    // The plan as a new machine sees it: from the restore information on Drive only.
    TRestorePlan PlanFromDrive() {
        // Deletes the local restore metadata folder and the plan store file, so FindPlan can
        // succeed only from what is stored on Drive.
        std::filesystem::remove_all(JoinPath(TAppConfig::Instance().GetConfigDir(), kRestoreMetaFolderName));
        std::filesystem::remove(TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).FilePath());
        TRestorePlan plan;
        std::string message;
        EXPECT_TRUE(Core->FindPlan(Plan.ID, plan, message)) << message;
        return plan;
    }

    // Expects exactly one backup. When there is none it returns a default TRestoreBackup, so a
    // failing test goes on reporting instead of reading past an empty vector.
    TRestoreBackup OnlyBackup(const TRestorePlan& plan) {
        std::vector<TRestoreBackup> backups;
        std::string message;
        EXPECT_TRUE(Core->ListBackups(plan, backups, message)) << message;
        EXPECT_EQ(backups.size(), 1u);
        return backups.empty() ? TRestoreBackup{} : backups.front();
    }

    std::vector<TRestorePoint> Points(const TRestoreBackup& backup) {
        std::vector<TRestorePoint> points;
        std::string message;
        EXPECT_TRUE(Core->ListRestorePoints(backup, points, message)) << message;
        return points;
    }

    // Builds a whole request from Drive. Point 0 is the newest, since points are listed newest
    // first. A point index beyond the list leaves r.Point at its default.
    TDatabaseRestoreRequest Request(const std::string& target, int point = 0) {
        TDatabaseRestoreRequest r;
        r.Plan = PlanFromDrive();
        r.Backup = OnlyBackup(r.Plan);
        const auto points = Points(r.Backup);
        if (point < static_cast<int>(points.size()))
            r.Point = points[point];
        r.TargetPath = target;
        return r;
    }

    // The private work folders of restores hold nothing once a call has returned.
    std::vector<std::string> WorkLeftovers() const {
        std::vector<std::string> left;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(Fx.File("tmp/VaultrixRestore"), ec))
            left.push_back(e.path().string());
        return left;
    }

    TDateTime Between = 0;
    // The members are declared in this order so they are destroyed as Core, then Drive, then
    // Engine: Core holds Drive's raw pointer through TRestoreDeps, and Drive is made from *Engine.
    std::unique_ptr<TCloudBackupService> Engine;
    std::unique_ptr<IRestoreDrive> Drive;
    std::unique_ptr<TRestoreCore> Core;
};

// Flips one byte of what the emulator serves for a revision; its listed MD5 stays the old one.
void FlipStoredByte(TEmulatorFixture& emu, const std::string& revisionID) {
    const std::string blob = emu.StateFolder() + "/state/blobs/" + revisionID;
    std::fstream f(blob, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << blob;
    f.seekg(100);
    char c = 0;
    f.get(c);
    f.seekp(100);
    f.put(static_cast<char>(c ^ 0x5A));
}

} // namespace

TEST(Restore, EachFirebirdRevisionComesBackIntoANewFileWithItsRows) {
    TRestoreRun run;
    const TRestorePlan plan = run.PlanFromDrive();
    EXPECT_EQ(plan.Plan.Name, "Magaza");
    ASSERT_EQ(plan.Backups.size(), 1u); // its restore information
    const TRestoreBackup backup = run.OnlyBackup(plan);
    EXPECT_EQ(backup.Kind, "firebird");
    EXPECT_EQ(backup.Label, "SHOP_");
    const auto points = run.Points(backup);
    ASSERT_EQ(points.size(), 2u);
    // Points come newest first: index 0 is the second run and index 1 is the first.
    EXPECT_GT(points[0].Time, points[1].Time);
    // An AsOf of 0 picks the newest point (0), and Between picks the first run (1). One second
    // before the first run, taking TDateTime in days, gives -1 because nothing existed yet.
    EXPECT_EQ(ChooseRestorePoint(points, 0), 0);
    EXPECT_EQ(ChooseRestorePoint(points, run.Between), 1);
    EXPECT_EQ(ChooseRestorePoint(points, points[1].Time - 1.0 / 86400), -1);

    const struct {
        int Point;
        const char* Target;
        TFirebirdRows Rows;
    } cases[] = {{1, "geri/rev1.fdb", kFirstRows}, {0, "geri/rev2.fdb", kSecondRows}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Target);
        TDatabaseRestoreRequest request;
        request.Plan = plan;
        request.Backup = backup;
        request.Point = points[c.Point];
        request.TargetPath = run.Fx.File(c.Target);
        std::vector<std::string> phases;
        const TRestoreResult result =
            run.Core->RestoreDatabase(request, [&](const std::string& phase, int64_t, int64_t) {
                if (phases.empty() || phases.back() != phase)
                    phases.push_back(phase);
                return true;
            });
        ASSERT_TRUE(result.Success) << result.Message;
        EXPECT_EQ(result.TargetPath, run.Fx.File(c.Target));
        EXPECT_EQ(ReadFirebirdRows(run.Fx.File(c.Target)), c.Rows);
        EXPECT_EQ(phases.front(), "Drive'dan indiriliyor");
    }
    // Only the two targets exist under geri, so no temporary file is left beside them.
    EXPECT_EQ(FolderEntries(run.Fx.File("geri")), (std::vector<std::string>{"rev1.fdb", "rev2.fdb"}));
    EXPECT_TRUE(run.WorkLeftovers().empty());
}

// The older backup loses its pin after the restore points were listed (a user in Drive, another
// machine): its restore fails with the clear text and leaves nothing behind, and the next listing
// no longer offers it but says that one was left out.
TEST(Restore, ABackupWhosePinGoesIsRefusedClearlyAndThenNoLongerOffered) {
    TRestoreRun run;
    std::filesystem::create_directories(run.Fx.File("geri"));
    // Index 1 is the older point, whose one piece is the first revision of SHOP_.fbk.
    const TDatabaseRestoreRequest request = run.Request(run.Fx.File("geri/eski.fdb"), 1);
    ASSERT_EQ(request.Point.Pieces.size(), 1u);
    const std::vector<std::string> revisions = RevisionIDs(run.Emu, "SHOP_.fbk");
    ASSERT_EQ(revisions.size(), 2u);
    ASSERT_EQ(request.Point.Pieces[0].Revision.RevisionID, revisions.front());
    // The request already holds the older revision. Unpinning it now makes Drive refuse that
    // revision when the restore tries to download it.
    SetRevisionPin(run.Emu, run.DriveFile("SHOP_.fbk").value("id", ""), revisions.front(), false);

    const TRestoreResult result = run.Core->RestoreDatabase(request, {});
    EXPECT_FALSE(result.Success);
    EXPECT_NE(result.Message.find(kRevisionNotDownloadableText), std::string::npos) << result.Message;
    // geri was created empty and must still be empty: no partial or renamed file is left.
    EXPECT_EQ(FolderEntries(run.Fx.File("geri")), std::vector<std::string>{});
    EXPECT_TRUE(run.WorkLeftovers().empty());

    std::vector<TRestorePoint> points;
    std::string message;
    ASSERT_TRUE(run.Core->ListRestorePoints(request.Backup, points, message)) << message;
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].Pieces[0].Revision.RevisionID, revisions.back());
    // Listing again succeeds with only the newer revision, and its message reports the one point
    // that was left out.
    EXPECT_EQ(message, NotDownloadablePointsText(1));
}

TEST(Restore, AnExistingDatabaseIsReplacedOnlyWhenAskedAndThenKeptAside) {
    TRestoreRun run;
    std::filesystem::create_directories(run.Fx.File("geri"));
    const std::string target = run.Fx.File("geri/SHOP.FDB");
    CreateFirebirdDatabase(target, {{7, "yerel veri"}});
    const std::string before = ReadAll(target);

    TDatabaseRestoreRequest request = run.Request(target);
    TRestoreResult result = run.Core->RestoreDatabase(request, {});
    EXPECT_FALSE(result.Success);
    // Without ReplaceExisting the call is refused, and the existing database's bytes stay exactly
    // as they were.
    EXPECT_EQ(result.Message, "Hedef veritabani dosyasi zaten var, ustune yazilmadi: " + target);
    EXPECT_EQ(ReadAll(target), before);

    request.ReplaceExisting = true;
    result = run.Core->RestoreDatabase(request, {});
    ASSERT_TRUE(result.Success) << result.Message;
    EXPECT_EQ(ReadFirebirdRows(target), kSecondRows);
    const auto entries = FolderEntries(run.Fx.File("geri"));
    ASSERT_EQ(entries.size(), 2u);
    // After the replace, geri holds the restored SHOP.FDB and the old file renamed with the prefix
    // "SHOP.FDB.eski-". The test expects that copy at index 1, after SHOP.FDB.
    EXPECT_EQ(entries[1].rfind("SHOP.FDB.eski-", 0), 0u) << entries[1];
    EXPECT_EQ(ReadAll(run.Fx.File("geri/" + entries[1])), before);
    // The result message names the kept-aside file, so the user can find the old data.
    EXPECT_NE(result.Message.find(entries[1]), std::string::npos) << result.Message;
}

TEST(Restore, AFailedCancelledOrKilledRestoreLeavesNothingUnderTheFinalName) {
    // A gbak that writes half a database and is then killed.
    struct TCase {
        const char* Name;
        bool Cancel;
        bool KilledTool;
    };
    // Two cases: cancel through the callback while a gbak phase is reported, and a gbak that dies
    // after writing part of its output.
    for (const TCase& c :
         {TCase{"cancel while gbak runs", true, false}, TCase{"gbak killed halfway", false, true}}) {
        SCOPED_TRACE(c.Name);
        TRestoreRun run;
        if (c.KilledTool) {
            const std::string fake = run.Fx.File("bin/gbak");
            std::filesystem::create_directories(run.Fx.File("bin"));
            // The script writes 5000 random bytes to its third argument, which is where the
            // restore output goes, then sends SIGKILL to its own process, so the tool ends
            // abnormally halfway.
            WriteAll(fake, "#!/bin/sh\nhead -c 5000 /dev/urandom > \"$3\"\nkill -KILL $$\n");
            std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
            TFirebirdBackupConfig fb = TAppConfig::Instance().GetFirebirdBackupConfig();
            fb.GBackPath = fake;
            TRestoreDeps deps;
            deps.Drive = run.Drive.get();
            deps.ConfigDir = TAppConfig::Instance().GetConfigDir();
            deps.Firebird = fb;
            // The core takes its Firebird settings through TRestoreDeps, so pointing GBackPath at
            // the script needs a new core.
            run.Core = std::make_unique<TRestoreCore>(deps);
        }
        std::filesystem::create_directories(run.Fx.File("geri"));
        const std::string target = run.Fx.File("geri/SHOP.FDB");
        const TRestoreResult result =
            run.Core->RestoreDatabase(run.Request(target), [&](const std::string& phase, int64_t, int64_t) {
                // In the cancel case only, returning false at the first phase whose name contains
                // "gbak" asks the restore to stop.
                return !(c.Cancel && phase.find("gbak") != std::string::npos);
            });
        EXPECT_FALSE(result.Success);
        // Cancelled must be true only for the cancel case. The killed tool is a plain failure, and
        // its message says the gbak restore failed.
        EXPECT_EQ(result.Cancelled, c.Cancel) << result.Message;
        if (c.KilledTool) {
            EXPECT_NE(result.Message.find("gbak geri yukleme basarisiz"), std::string::npos)
                << result.Message;
        }
        // Neither the final SHOP.FDB nor any partial file may remain in geri.
        EXPECT_TRUE(FolderEntries(run.Fx.File("geri")).empty());
        EXPECT_TRUE(run.WorkLeftovers().empty());
    }
}

TEST(Restore, TestRestoreProvesAGoodBackupAndCatchesADamagedOne) {
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged on Drive" : "good");
        TRestoreRun run;
        const TRestorePlan plan = run.PlanFromDrive();
        if (damaged) {
            const auto points = run.Points(run.OnlyBackup(plan));
            ASSERT_FALSE(points.empty());
            // Alters the newest revision's bytes on the emulator while its listed MD5 stays the
            // same, so only a check of the downloaded content can notice.
            FlipStoredByte(run.Emu, points[0].Pieces[0].Revision.RevisionID);
        }
        const TRestoreResult result = run.Core->VerifyPlan(plan, "", {});
        EXPECT_EQ(result.Success, !damaged) << result.Message;
        // A damaged backup must fail, with a message that starts by naming label SHOP_ and the MD5
        // mismatch.
        if (damaged)
            EXPECT_EQ(result.Message.rfind("Test restore basarisiz: SHOP_: MD5 uyusmuyor", 0), 0u)
                << result.Message;
        else
            EXPECT_NE(result.Message.find("gbak -c ve sorgu basarili, 1 tablo"), std::string::npos)
                << result.Message;
        TPlanActivitySnapshot snapshot;
        ASSERT_TRUE(TPlanActivityStore(TAppConfig::Instance().GetConfigDir())
                        .TryGetActivitySnapshot(run.Plan.ID, snapshot));
        ASSERT_FALSE(snapshot.RecentEvents.empty());
        const TPlanActivityEvent& last = snapshot.RecentEvents.back();
        EXPECT_EQ(last.Title, "Test restore");
        // The activity event's Details must start with "test-restore" and today's date, taken as
        // the first 10 characters of the ISO form.
        EXPECT_EQ(last.Details.rfind("test-restore " + FormatDateTimeISO(Now()).substr(0, 10), 0), 0u)
            << last.Details;
        EXPECT_NE(last.Details.find(damaged ? "basarisiz" : "basarili"), std::string::npos);
        EXPECT_FALSE(snapshot.IsRunning); // a test restore is no run of the plan
        EXPECT_TRUE(run.WorkLeftovers().empty());
    }
}

TEST(Restore, AFolderPlanComesBackAsOfATimeBetweenTwoRunsWithoutOverwriting) {
    TSignedInAccount account;
    // The plan backs up a.txt and alt/b.txt from the account's Belgeler folder.
    TBackupPlan plan = account.FolderPlan("{E2E-FOLDER}", {{"a.txt", "v1"}, {"alt/b.txt", "b1"}});
    std::string file, message;
    ASSERT_TRUE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    // Drive lets only kept-forever old revisions be downloaded; folder runs do not pin, so the
    // first run's content is kept forever here as another program (or the user) would.
    PinEveryRevision(account.Emu);
    // The 1.1 s gaps on both sides of between make sure Drive's times put between after the first
    // run and before the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const TDateTime between = Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The second run sees a.txt changed and c.txt new, so the two runs differ in both content and
    // file set.
    WriteAll(account.Fx.File("Belgeler/a.txt"), "v2");
    WriteAll(account.Fx.File("Belgeler/c.txt"), "yeni");
    ASSERT_TRUE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    PinEveryRevision(account.Emu);

    auto engine = account.Fx.MakeEngine(true);
    // The plan's Drive folder is the account folder, beside restoremeta: that is no part of the tree.
    std::vector<TDriveFileInfo> listed;
    ASSERT_TRUE(engine->ListPlanDriveBackups(plan, listed, message)) << message;
    std::vector<std::string> names;
    for (const auto& f : listed)
        names.push_back(f.RelativePath);
    std::sort(names.begin(), names.end());
    // The engine lists relative paths with backslash separators, and nothing from restoremeta
    // appears among them.
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "alt\\b.txt", "c.txt"}));
    auto drive = MakeEngineRestoreDrive(*engine);
    TRestoreDeps deps;
    deps.Drive = drive.get();
    deps.ConfigDir = TAppConfig::Instance().GetConfigDir();
    TRestoreCore core(deps);
    TFolderRestoreRequest request;
    request.Plan.Plan = plan;

    // At between, only v1 and b1 come back, since c.txt did not exist yet. Restoring the newest
    // into a folder that already has a.txt keeps that file and writes the restored one as a_1.txt.
    // SubFolder "alt" restores only b.txt, at the target's root.
    const struct {
        const char* Name;
        TDateTime AsOf;
        const char* SubFolder;
        std::map<std::string, std::string> Existing;
        std::map<std::string, std::string> Expected;
    } cases[] = {
        {"as of the time between", between, "", {}, {{"a.txt", "v1"}, {"alt/b.txt", "b1"}}},
        {"newest into a folder with files",
         0,
         "",
         {{"a.txt", "benim"}},
         {{"a.txt", "benim"}, {"a_1.txt", "v2"}, {"alt/b.txt", "b1"}, {"c.txt", "yeni"}}},
        {"one sub-folder", 0, "alt", {}, {{"b.txt", "b1"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The pre-increment gives each case its own target: geri1, geri2 and geri3.
        const std::string target = account.Fx.File("geri" + std::to_string(++n));
        // The target is created only for cases with existing files. In the other cases
        // RestoreFolder itself must make the folder.
        for (const auto& [rel, content] : c.Existing) {
            std::filesystem::create_directories(target);
            WriteAll(JoinPath(target, rel), content);
        }
        request.AsOf = c.AsOf;
        request.SubFolder = c.SubFolder;
        request.TargetFolder = target;
        const TRestoreResult result = core.RestoreFolder(request, {});
        ASSERT_TRUE(result.Success) << result.Message;
        std::map<std::string, std::string> got;
        // FolderEntries also lists folders such as "alt", and the FileExists check keeps only
        // files in the map.
        for (const auto& rel : FolderEntries(target))
            if (FileExists(JoinPath(target, rel)))
                got[rel] = ReadAll(JoinPath(target, rel));
        EXPECT_EQ(got, c.Expected);
    }
    // Before the first run there was nothing to restore: an error, and no folder made.
    request.AsOf = between - 1;
    request.SubFolder = "";
    request.TargetFolder = account.Fx.File("bos");
    const TRestoreResult early = core.RestoreFolder(request, {});
    EXPECT_FALSE(early.Success);
    EXPECT_EQ(early.Message, "Secilen zamanda geri yuklenecek dosya bulunamadi.");
    // A failed folder restore must not create the target folder.
    EXPECT_FALSE(DirectoryExists(account.Fx.File("bos")));

    // The older a.txt loses its pin: as of the time between, it is left out (a newer content
    // would be the wrong one) and the result says so.
    SetRevisionPin(account.Emu, account.DriveFile("a.txt").value("id", ""),
                   RevisionIDs(account.Emu, "a.txt").front(), false);
    request.AsOf = between;
    request.TargetFolder = account.Fx.File("eksik");
    const TRestoreResult partial = core.RestoreFolder(request, {});
    ASSERT_TRUE(partial.Success) << partial.Message;
    // With a.txt's old revision unpinned, a.txt is left out instead of being replaced by v2. c.txt
    // is also absent, since it came only with the second run.
    EXPECT_EQ(FolderEntries(account.Fx.File("eksik")), (std::vector<std::string>{"alt", "alt/b.txt"}));
    // The run still succeeds, and its message counts the one file that could not be downloaded.
    EXPECT_NE(
        partial.Message.find("1 dosyanin o zamanki surumu Drive'da kalici saklanmadigi icin indirilemedi"),
        std::string::npos)
        << partial.Message;
}

TEST(Restore, HostileNamesOnDriveStayInsideTheTargetFolder) {
    TSignedInAccount account;
    TBackupPlan plan = account.FolderPlan("{E2E-FOLDER}", {{"alt/a.txt", "icerik"}, {"b.txt", "b"}});
    std::string file, message;
    ASSERT_TRUE(account.Fx.MakeEngine(true)->BackupPlan(plan, file, message)) << message;
    // Someone with access to the Drive renames the folder and a file to climb out of the target.
    const std::string token = account.Emu.IssueAccessToken();
    for (const auto& [name, hostile] :
         std::map<std::string, std::string>{{"alt", ".."}, {"b.txt", "..\\..\\..\\kacak.txt"}}) {
        const TJson entry = account.DriveFile(name);
        ASSERT_FALSE(entry.is_null()) << name;
        // The renames go straight through the emulator's Drive v3 files endpoint, with a bearer
        // token issued by the emulator.
        const TEmuHttpReply reply =
            EmuHttp("PATCH", account.Emu.BaseUrl() + "/drive/v3/files/" + entry["id"].get<std::string>(),
                    TJson{{"name", hostile}}.dump(),
                    {"Authorization: Bearer " + token, "Content-Type: application/json"});
        ASSERT_EQ(reply.Status, 200) << reply.Body;
    }
    auto engine = account.Fx.MakeEngine(true);
    auto drive = MakeEngineRestoreDrive(*engine);
    TRestoreDeps deps;
    deps.Drive = drive.get();
    deps.ConfigDir = TAppConfig::Instance().GetConfigDir();
    TRestoreCore core(deps);
    TFolderRestoreRequest request;
    request.Plan.Plan = plan;
    request.TargetFolder = account.Fx.File("kutu/geri");
    const TRestoreResult result = core.RestoreFolder(request, {});
    ASSERT_TRUE(result.Success) << result.Message;
    // The file under ".." lands as geri/a.txt, and the climbing name is cut to its last part,
    // kacak.txt. Both stay inside geri, and nothing new appears elsewhere under kutu.
    EXPECT_EQ(FolderEntries(account.Fx.File("kutu")),
              (std::vector<std::string>{"geri", "geri/a.txt", "geri/kacak.txt"}));
    EXPECT_EQ(ReadAll(account.Fx.File("kutu/geri/kacak.txt")), "b");
    // Nothing may be written at the fixture root, where the climbing path would have led.
    EXPECT_FALSE(FileExists(account.Fx.File("kacak.txt")));
}

TEST(Restore, ANewMachineSignsInAndBringsTheDatabaseBackWithVaultrixctl) {
    TRestoreRun run;
    // The plan list on Drive is only as honest as whoever can write there: a name that would drive
    // the terminal.
    TBackupPlan renamed = run.Plan;
    // The name carries an escape sequence that sets the terminal title and one that clears the
    // screen, each built from ESC and BEL bytes.
    renamed.Name = "Magaza\x1b]0;ele gecirildi\x07\x1b[2J";
    TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).SavePlans({renamed});
    std::string file, message;
    // A backup run also uploads the renamed plan list to Drive.
    ASSERT_TRUE(run.Run(file, message)) << message; // the list goes up with a backup
    // Nothing of the old machine: an empty configuration folder with only the OAuth client.
    TNewMachine machine(run.Fx.File("tmp"));
    auto ctl = [&](std::vector<std::string> args, const std::string& input = {}) {
        return machine.Ctl(args, input);
    };
    // The password comes on standard input, not on the command line.
    TProcessResult r = ctl({"account", "login", "demo", "--password-stdin"}, "demo1234\n");
    ASSERT_TRUE(r.Succeeded()) << r.StdErr;
    r = ctl({"restore", "plans"});
    ASSERT_TRUE(r.Succeeded()) << r.StdErr;
    EXPECT_NE(r.StdOut.find("{E2E-PLAN}"), std::string::npos) << r.StdOut;
    // The name is printed with each ESC and BEL byte replaced by '?', and the next check shows
    // that no ESC reaches the output at all.
    EXPECT_NE(r.StdOut.find("Magaza?]0;ele gecirildi??[2J"), std::string::npos) << r.StdOut;
    EXPECT_EQ(r.StdOut.find('\x1b'), std::string::npos);
    r = ctl({"restore", "list", "{E2E-PLAN}"});
    ASSERT_TRUE(r.Succeeded()) << r.StdErr;
    EXPECT_NE(r.StdOut.find("SHOP_  firebird"), std::string::npos) << r.StdOut;

    const std::string older = run.Fx.File("yeni/eski.fdb");
    const std::string newest = run.Fx.File("yeni/son.fdb");
    // A restore as of between brings back the first run's rows.
    r = ctl({"restore", "{E2E-PLAN}", "--target", older, "--as-of", FormatDateTimeISO(run.Between)});
    ASSERT_TRUE(r.Succeeded()) << r.StdErr;
    EXPECT_EQ(ReadFirebirdRows(older), kFirstRows);
    r = ctl({"restore", "{E2E-PLAN}", "--target", newest});
    ASSERT_TRUE(r.Succeeded()) << r.StdErr;
    // The result line starts stdout, while progress phases such as the download go to stderr.
    EXPECT_EQ(r.StdOut.rfind("Veritabani geri yuklendi: " + newest, 0), 0u) << r.StdOut;
    EXPECT_NE(r.StdErr.find("Drive'dan indiriliyor"), std::string::npos) << r.StdErr;
    EXPECT_EQ(ReadFirebirdRows(newest), kSecondRows);

    // The same target again is refused and stays as it was; a wrong command line is a usage error.
    const std::string before = ReadAll(newest);
    r = ctl({"restore", "{E2E-PLAN}", "--target", newest});
    // A target that already exists gives exit code 1 and stays unchanged. Usage errors give 2:
    // --target with no value, and an --as-of value that cannot be read as a time.
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.StdErr.find("ustune yazilmadi"), std::string::npos) << r.StdErr;
    EXPECT_EQ(ReadAll(newest), before);
    EXPECT_EQ(ctl({"restore", "{E2E-PLAN}", "--target"}).ExitCode, 2);
    EXPECT_EQ(ctl({"restore", "{E2E-PLAN}", "--as-of", "dun", "--target", older}).ExitCode, 2);

    // The first backup loses its pin: the listing says one point was left out, and a restore as of
    // its time fails with that reason before any transfer, writing nothing.
    SetRevisionPin(run.Emu, run.DriveFile("SHOP_.fbk").value("id", ""),
                   RevisionIDs(run.Emu, "SHOP_.fbk").front(), false);
    r = ctl({"restore", "list", "{E2E-PLAN}"});
    ASSERT_TRUE(r.Succeeded()) << r.StdErr;
    EXPECT_NE(r.StdErr.find("SHOP_: " + NotDownloadablePointsText(1)), std::string::npos) << r.StdErr;
    // Clearing the log lets the loop below see only the requests of the refused restore.
    run.Emu.ClearRequestLog();
    const std::string gone = run.Fx.File("yeni/yok.fdb");
    r = ctl({"restore", "{E2E-PLAN}", "--target", gone, "--as-of", FormatDateTimeISO(run.Between)});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.StdErr.find(NotDownloadablePointsText(1)), std::string::npos) << r.StdErr;
    EXPECT_FALSE(FileExists(gone));
    // No request under /revisions/ carried alt=media, so no content was downloaded before the
    // refusal.
    for (const auto& request : run.Emu.RequestLog())
        if (JsonTextMember(request, "path").find("/revisions/") != std::string::npos)
            EXPECT_EQ(JsonTextMember(request, "query").find("alt=media"), std::string::npos)
                << request.dump();

    // verify on the new machine runs the test restore and reports success for SHOP_.
    r = ctl({"verify", "{E2E-PLAN}"});
    EXPECT_TRUE(r.Succeeded()) << r.StdErr;
    EXPECT_EQ(r.StdOut.rfind("Test restore basarili: SHOP_", 0), 0u) << r.StdOut;
    r = ctl({"verify", "--help"});
    EXPECT_TRUE(r.Succeeded());
    EXPECT_NE(r.StdOut.find("Kullanim: vaultrixctl verify PLAN_ID"), std::string::npos);
}

namespace {

// A SQL Server plan of the stand-in server, backed up full and then differential.
class TSqlRestoreRun : public TSignedInAccount {
public:
    // Backs up the SQL Server plan full and then differential, then builds a core whose SqlServer
    // settings come from the fixture's Config.
    TSqlRestoreRun() {
        Plan = StandInSqlPlan(Fx);
        BackUpFullThenDiff(Fx, Plan);
        Engine = Fx.MakeEngine(true);
        Drive = MakeEngineRestoreDrive(*Engine);
        TRestoreDeps deps;
        deps.Drive = Drive.get();
        deps.ConfigDir = TAppConfig::Instance().GetConfigDir();
        deps.SqlServer = Fx.Config;
        Core = std::make_unique<TRestoreCore>(deps);
    }

    // Collects the "restores" entries of every recorded sqlcmd call, in order. A call without that
    // member adds nothing, thanks to the empty-array default.
    std::vector<TJson> Restores() const {
        std::vector<TJson> all;
        for (const auto& call : Fx.SqlCalls())
            for (const auto& r : call.value("restores", TJson::array()))
                all.push_back(r);
        return all;
    }

    TBackupPlan Plan;
    std::unique_ptr<TCloudBackupService> Engine;
    std::unique_ptr<IRestoreDrive> Drive;
    std::unique_ptr<TRestoreCore> Core;
};

} // namespace

// A differential is offered only with the very full backup under it: when Drive no longer hands
// out that older full, neither it nor the differential on it is offered; the newer full still is.
TEST(Restore, ADifferentialWhoseFullBackupDriveNoLongerHandsOutIsNotOffered) {
    TSqlRestoreRun run;
    std::string file, message;
    // Clearing LastFullBackupAt makes this run a full backup, so Stok__FULL.bak gets a second
    // revision.
    run.Plan.LastFullBackupAt = 0; // the next run is a full backup again
    ASSERT_TRUE(run.Fx.MakeEngine(true)->BackupPlan(run.Plan, file, message)) << message;
    const std::vector<std::string> fulls = RevisionIDs(run.Emu, "Stok__FULL.bak");
    ASSERT_EQ(fulls.size(), 2u);
    // Unpinning the older full makes Drive refuse it, and with it the differential built on it.
    SetRevisionPin(run.Emu, run.DriveFile("Stok__FULL.bak").value("id", ""), fulls.front(), false);

    // The plan is given with an empty second member, so ListBackups works from the plan itself.
    const TRestorePlan plan{run.Plan, {}};
    std::vector<TRestoreBackup> backups;
    ASSERT_TRUE(run.Core->ListBackups(plan, backups, message)) << message;
    ASSERT_EQ(backups.size(), 1u);
    std::vector<TRestorePoint> points;
    ASSERT_TRUE(run.Core->ListRestorePoints(backups[0], points, message)) << message;
    ASSERT_EQ(points.size(), 1u);
    // The one point left is the newer full alone, with no differential pieces.
    EXPECT_TRUE(points[0].DiffPieces.empty());
    EXPECT_EQ(points[0].Pieces[0].Revision.RevisionID, fulls.back());
    // Two points were left out: the older full, and the older full with its differential.
    EXPECT_EQ(message, NotDownloadablePointsText(2));
}

TEST(Restore, SqlServerFullAndDifferentialGoUnderTheChosenNameWithMove) {
    TSqlRestoreRun run;
    TRestorePlan plan{run.Plan, {}};
    std::vector<TRestoreBackup> backups;
    std::string message;
    ASSERT_TRUE(run.Core->ListBackups(plan, backups, message)) << message;
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].Kind, "sql");
    EXPECT_EQ(backups[0].Label, "Stok_");
    ASSERT_EQ(backups[0].Files.size(), 1u);
    ASSERT_EQ(backups[0].DiffFiles.size(), 1u);
    std::vector<TRestorePoint> points;
    ASSERT_TRUE(run.Core->ListRestorePoints(backups[0], points, message)) << message;
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].DiffPieces.size(), 1u); // the newest point: full + differential
    EXPECT_NE(points[0].Label.find("(tam + fark)"), std::string::npos);
    EXPECT_TRUE(points[1].DiffPieces.empty());

    const struct {
        const char* Name;
        int Point;
        std::string Database;
        bool Replace;
        bool Success;
        std::vector<std::string> Options;
    } cases[] = {
        {"full and differential", 0, "Stok ]Kopya'", false, true, {"NORECOVERY", "RECOVERY"}},
        {"the full backup alone", 1, "Stok Tam", false, true, {"RECOVERY"}},
        {"an existing database, not asked", 0, "Mevcut", false, false, {}},
        {"an existing database, asked", 0, "Mevcut", true, true, {"NORECOVERY", "RECOVERY"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removing the log before each case makes the restores counted below belong to that case
        // only.
        std::filesystem::remove(run.Fx.File("sqlcmd.log"));
        TDatabaseRestoreRequest request;
        request.Plan = plan;
        request.Backup = backups[0];
        request.Point = points[c.Point];
        request.TargetDatabase = c.Database;
        request.ReplaceExisting = c.Replace;
        const TRestoreResult result = run.Core->RestoreDatabase(request, {});
        ASSERT_EQ(result.Success, c.Success) << result.Message;
        const auto restores = run.Restores();
        ASSERT_EQ(restores.size(), c.Options.size());
        for (size_t i = 0; i < restores.size(); ++i) {
            // Each restore step uses exactly the option expected for its position.
            EXPECT_EQ(restores[i]["options"], TJson({c.Options[i]}));
            // Under a working name first; the server read the copy in its own backup folder.
            EXPECT_EQ(restores[i]["database"].get<std::string>().rfind("VaultrixRestore_", 0), 0u);
            EXPECT_EQ(restores[i]["path"].get<std::string>().rfind("D:\\Yedek\\.VaultrixRestore_", 0), 0u);
        }
        if (!restores.empty()) {
            // The first restore moves the logical files Stok and Stok_log, with the data file
            // going under D:\SQLData and the working-name prefix.
            const TJson moves = restores[0]["moves"];
            ASSERT_EQ(moves.size(), 2u);
            EXPECT_EQ(moves[0][0], "Stok");
            EXPECT_EQ(moves[0][1].get<std::string>().rfind("D:\\SQLData\\VaultrixRestore_", 0), 0u);
            EXPECT_EQ(moves[1][0], "Stok_log");
        }
        const TJson state = TJson::parse(ReadAll(run.Fx.File("sqlcmd.json")));
        if (c.Success) {
            // On success the final database exists under the chosen name and is no longer
            // restoring.
            EXPECT_TRUE(state["restored"].contains(c.Database)) << state.dump();
            EXPECT_FALSE(state["restored"][c.Database]["restoring"].get<bool>());
        }
        if (c.Replace) {
            // A replace keeps the old database under a name starting with "Mevcut_eski_" and
            // reports it.
            EXPECT_NE(result.Message.find("Eski veritabani: Mevcut_eski_"), std::string::npos)
                << result.Message;
        }
        if (!c.Success) {
            EXPECT_EQ(result.Message, "Veritabani zaten var, ustune yazilmadi: Mevcut");
        }
        // Nothing is left in the server's backup folder, and no working database on the server.
        EXPECT_EQ(FolderEntries(run.Fx.File("server/D/Yedek")),
                  (std::vector<std::string>{"Stok__DIFF.bak", "Stok__FULL.bak"}));
        const TJson restored = state.value("restored", TJson::object());
        // No database with the working prefix is left on the server.
        for (const auto& [name, entry] : restored.items())
            EXPECT_EQ(name.rfind("VaultrixRestore_", 0), std::string::npos) << name;
    }
    // The database password reached sqlcmd through its environment only.
    for (const auto& call : run.Fx.SqlCalls()) {
        EXPECT_EQ(call["passwordFromEnv"], run.Fx.Config.Password);
        // The password never appears in the query text sent to sqlcmd.
        EXPECT_EQ(call["query"].get<std::string>().find(run.Fx.Config.Password), std::string::npos);
    }
}

TEST(Restore, SqlServerTestRestoreChecksATemporaryDatabaseAndDropsIt) {
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "CHECKDB finds damage" : "clean");
        TSqlRestoreRun run;
        TJson state = TJson::parse(ReadAll(run.Fx.File("sqlcmd.json")));
        if (damaged)
            state["checkdbFail"] = "Msg 8939, Level 16, State 98: Table error";
        run.Fx.SetSqlState(state);
        std::filesystem::remove(run.Fx.File("sqlcmd.log"));
        const TRestoreResult result = run.Core->VerifyPlan(TRestorePlan{run.Plan, {}}, "", {});
        EXPECT_EQ(result.Success, !damaged) << result.Message;
        EXPECT_NE(result.Message.find(damaged ? "Msg 8939" : "DBCC CHECKDB temiz"), std::string::npos)
            << result.Message;
        std::vector<std::string> checked, dropped;
        for (const auto& call : run.Fx.SqlCalls()) {
            for (const auto& n : call.value("checkdb", TJson::array()))
                checked.push_back(n);
            for (const auto& n : call.value("drops", TJson::array()))
                dropped.push_back(n);
        }
        // Exactly one database is checked, named with the VaultrixTest_ prefix. It is dropped in
        // both outcomes, and afterwards no restored database remains.
        ASSERT_EQ(checked.size(), 1u);
        EXPECT_EQ(checked[0].rfind("VaultrixTest_", 0), 0u);
        EXPECT_EQ(dropped, checked);
        EXPECT_EQ(TJson::parse(ReadAll(run.Fx.File("sqlcmd.json"))).value("restored", TJson::object()),
                  TJson::object());
    }
}

TEST(Restore, ASplitEncryptedRarSetComesBackFromTheVolumesOfOneRun) {
    TDriveRun run;
    run.Plan.UseRarEncryption = true;
    // 1 MB volumes split the encrypted archive into several parts.
    run.Plan.RarSplitVolumeMB = 1;
    TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).SavePlans({run.Plan});
    // About 2.5 MB of rows that do not compress: the archive of the first run needs three volumes.
    IsqlScript(run.Fx.File("fill.sql"),
               "CONNECT " + SqlText(run.Db) +
                   ";\nCREATE TABLE yuk (id INTEGER NOT NULL PRIMARY KEY, v VARCHAR(1000));\nCOMMIT;\n"
                   "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE i INT = 0; BEGIN WHILE (i < 2800) DO BEGIN "
                   "INSERT INTO yuk VALUES (:i, (SELECT LIST(UUID_TO_CHAR(GEN_UUID()), '') FROM "
                   "(SELECT FIRST 25 1 AS x FROM RDB$TYPES))); i = i + 1; END END^\nSET TERM ; ^\nCOMMIT;\n");
    std::string file, message;
    ASSERT_TRUE(run.Run(file, message)) << message;
    // The first run's message is kept for the output of the check on part3 below.
    const std::string firstArchive = message;
    // The second run is smaller: two volumes, and the third of the first run stays on Drive.
    IsqlScript(run.Fx.File("shrink.sql"), "CONNECT " + SqlText(run.Db) +
                                              ";\nDELETE FROM yuk WHERE id >= 1500;\nINSERT INTO musteri "
                                              "VALUES (2, 'ikinci calisma');\nCOMMIT;\n");
    ASSERT_TRUE(run.Run(file, message)) << message;
    // part3 exists from the first run only, with a single revision, since the second run needed
    // just two volumes.
    ASSERT_FALSE(run.DriveFile("SHOP_.part3.rar").is_null()) << firstArchive;
    ASSERT_EQ(run.DriveFile("SHOP_.part3.rar")["revisions"].size(), 1u);

    auto engine = run.Fx.MakeEngine(true);
    auto drive = MakeEngineRestoreDrive(*engine);
    TRestoreDeps deps;
    deps.Drive = drive.get();
    deps.ConfigDir = TAppConfig::Instance().GetConfigDir();
    deps.Firebird = TAppConfig::Instance().GetFirebirdBackupConfig();
    TRestoreCore core(deps);
    TRestorePlan plan;
    ASSERT_TRUE(core.FindPlan(run.Plan.ID, plan, message)) << message;
    std::vector<TRestoreBackup> backups;
    ASSERT_TRUE(core.ListBackups(plan, backups, message)) << message;
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(backups[0].IsRar);
    EXPECT_TRUE(backups[0].RarEncrypted);
    // The backup lists all three volume files, the stale third one included.
    ASSERT_EQ(backups[0].Files.size(), 3u);
    EXPECT_EQ(backups[0].Files[2].Name, "SHOP_.part3.rar");
    std::vector<TRestorePoint> points;
    ASSERT_TRUE(core.ListRestorePoints(backups[0], points, message)) << message;
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].Pieces.size(), 2u); // the newer run: the stale third volume is not part of it
    EXPECT_EQ(points[1].Pieces.size(), 3u);

    // The newer set restores 2 rows and the older set 1. A wrong password fails because the
    // archive cannot be opened. An empty password fails earlier, asking for the RAR password.
    const struct {
        const char* Name;
        int Point;
        std::string Password;
        bool Success;
        size_t Rows;
    } cases[] = {
        {"newest set", 0, "gizli-arsiv-sifresi", true, 2},
        {"older set", 1, "gizli-arsiv-sifresi", true, 1},
        {"wrong password", 0, "yanlis", false, 0},
        {"no password", 0, "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TDatabaseRestoreRequest request;
        request.Plan = plan;
        request.Backup = backups[0];
        request.Point = points[c.Point];
        // Each case writes to its own target named after the case, so the files do not clash.
        request.TargetPath = run.Fx.File(std::string("rar/") + c.Name + ".fdb");
        request.RarPassword = c.Password;
        const TRestoreResult result = core.RestoreDatabase(request, {});
        ASSERT_EQ(result.Success, c.Success) << result.Message;
        // The target exists only when the restore succeeded, so a failed restore leaves nothing
        // behind.
        EXPECT_EQ(FileExists(request.TargetPath), c.Success);
        if (c.Success)
            EXPECT_EQ(ReadFirebirdRows(request.TargetPath).size(), c.Rows);
        else
            EXPECT_NE(
                result.Message.find(c.Password.empty() ? "RAR sifresi girilmelidir" : "RAR arsivi acilamadi"),
                std::string::npos)
                << result.Message;
    }
    // The password went to the tool's standard input only, never onto its command line.
    for (const auto& call : run.Fx.RarCalls())
        for (const auto& arg : call["argv"])
            EXPECT_EQ(arg.get<std::string>().find("sifresi"), std::string::npos) << call.dump();
    // The restore work folder is empty after the four restores, the failed ones included.
    EXPECT_TRUE(std::filesystem::is_empty(run.Fx.File("tmp/VaultrixRestore")));

    // One volume of the older set loses its pin: Drive no longer hands it out, so that set is
    // not offered, and the listing says that one was left out.
    SetRevisionPin(run.Emu, run.DriveFile("SHOP_.part2.rar").value("id", ""),
                   RevisionIDs(run.Emu, "SHOP_.part2.rar").front(), false);
    ASSERT_TRUE(core.ListRestorePoints(backups[0], points, message)) << message;
    ASSERT_EQ(points.size(), 1u);
    // Only the newer two-volume set is offered, and the message counts the one set left out.
    EXPECT_EQ(points[0].Pieces.size(), 2u);
    EXPECT_EQ(message, NotDownloadablePointsText(1));
}

TEST(Restore, AKilledRestoreLeavesNothingUnderTheFinalNameAndItsWorkFolderGoesNextTime) {
    TRestoreRun run;
    // A gbak that has written part of the database when the restore is killed.
    const std::string fake = run.Fx.File("bin/gbak");
    std::filesystem::create_directories(run.Fx.File("bin"));
    // The script writes its pid to gbak.pid and 5000 random bytes to its third argument. It then
    // runs sleep under the same pid, so it stays alive with a partial file in place.
    WriteAll(fake, "#!/bin/sh\necho $$ > \"" + run.Fx.File("gbak.pid") +
                       "\"\nhead -c 5000 /dev/urandom > \"$3\"\nexec sleep 60\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    TFirebirdBackupConfig fb = TAppConfig::Instance().GetFirebirdBackupConfig();
    fb.GBackPath = fake;
    // The setting goes into TAppConfig because this restore runs in a vaultrixctl process, which
    // is given this configuration folder.
    TAppConfig::Instance().SetFirebirdBackupConfig(fb);
    std::filesystem::create_directories(run.Fx.File("geri"));
    const std::string target = run.Fx.File("geri/SHOP.FDB");

    TProcessOptions o;
    o.Args = {ProgramPath("vaultrixctl"), "restore", run.Plan.ID, "--target", target};
    o.ExtraEnv = InheritedVaultrixEnv();
    o.ExtraEnv.emplace_back("VAULTRIX_CONFIG_DIR", TAppConfig::Instance().GetConfigDir());
    o.ExtraEnv.emplace_back("TMPDIR", run.Fx.File("tmp"));
    o.HonourStopRequest = false;
    o.TimeLimitMs = 120000;
    o.KillGraceMs = 0; // no SIGTERM it could clean up after: the kill comes at once
    bool sawPartial = false;
    // Polls geri for a ".restoring-" file of exactly 5000 bytes. Once one is seen it returns true,
    // and RunProcess kills vaultrixctl at once.
    o.ShouldStop = [&] {
        for (const auto& name : FolderEntries(run.Fx.File("geri")))
            if (name.find(".restoring-") != std::string::npos &&
                std::filesystem::file_size(run.Fx.File("geri/" + name)) == 5000)
                sawPartial = true;
        return sawPartial;
    };
    o.CaptureStdErr = o.CaptureStdOut = true;
    const TProcessResult r = RunProcess(o);
    EXPECT_TRUE(sawPartial) << r.StdErr << r.StdOut;
    // vaultrixctl was killed and did not exit on its own.
    EXPECT_FALSE(r.Exited());
    // The script can outlive vaultrixctl, so it is killed through the pid it wrote.
    if (FileExists(run.Fx.File("gbak.pid")))
        ::kill(std::stoi(ReadAll(run.Fx.File("gbak.pid"))), SIGKILL);
    // The partial data never appears under the final name.
    EXPECT_FALSE(FileExists(target));
    // The killed run's work folder still holds the download; the next restore clears it first.
    EXPECT_FALSE(run.WorkLeftovers().empty());
    TRestoreDeps deps;
    deps.Drive = run.Drive.get();
    deps.ConfigDir = TAppConfig::Instance().GetConfigDir();
    // Just constructing a TRestoreCore clears the work folders left by the killed run, before any
    // restore is asked for.
    TRestoreCore next(deps);
    EXPECT_TRUE(run.WorkLeftovers().empty());
}

TEST(Restore, ACancelStopsADownloadThatHangsWithoutWaitingForIt) {
    TRestoreRun run;
    TDatabaseRestoreRequest request = run.Request(run.Fx.File("geri/SHOP.FDB"));
    ASSERT_FALSE(request.Point.Pieces.empty());
    // Drive holds the answer back for a minute; the user gives up after half a second.
    const std::string revision = "/drive/v3/files/" + request.Point.Pieces[0].File.FileID + "/revisions/";
    // Each of up to 5 matching GET requests is held back for 60 s.
    run.Emu.InjectFault(
        {{"kind", "delay"}, {"delayMs", 60000}, {"count", 5}, {"method", "GET"}, {"path", revision}});
    const auto start = std::chrono::steady_clock::now();
    const TRestoreResult result =
        run.Core->RestoreDatabase(request, [&](const std::string&, int64_t, int64_t) {
            // The callback returns false once 500 ms have passed, which cancels the restore.
            return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500);
        });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(result.Cancelled) << result.Message;
    // Finishing in under 20 s, far below the 60 s delay, shows the cancel did not wait for the
    // held-back answer.
    EXPECT_LT(took, std::chrono::seconds(20));
    // geri may be missing or empty, but it must not hold any file.
    EXPECT_FALSE(DirectoryExists(run.Fx.File("geri")) && !FolderEntries(run.Fx.File("geri")).empty());
    EXPECT_TRUE(run.WorkLeftovers().empty());
    // Removes the injected faults from the emulator.
    run.Emu.Admin("DELETE", "faults");
}

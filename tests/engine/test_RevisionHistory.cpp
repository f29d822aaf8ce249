// A plan's history on Drive over months of runs, against the emulator with its clock moved a day
// at a time: the Drive client and the engine's history step on small files, so 400 days take
// seconds. What survives must be exactly what the policy keeps, pinned, and byte-identical.
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "drive/DriveTestEnv.h"
#include "engine/uBackupUpload.h"
#include "engine/uRevisionHistory.h"
#include "platform/uCrypto.h"

using namespace vaultrix;
using namespace vaultrix::test;

namespace {

class THistorySim {
public:
    THistorySim() : Env(TJson{{"policies", {{"maxPageSize", 1000}, {"shortPages", false}}}}) {
        // Hundreds of runs on a busy machine: a slow answer is waited for, not taken for a failure.
        Env.Drive.SetTimeouts(30000, 120000);
    }

    // One backup: new content for the plan's file, then the history step of the run.
    TRevisionHistoryResult Run(bool allowDeletes = true) {
        const std::string bytes = "Stok yedegi, gun " + std::to_string(Day) + std::string(Day % 13, '#');
        const std::string path = Env.Dir.File("Stok_.bak");
        WriteAll(path, bytes);
        const TDriveFileInfo up = FileID.empty() ? Env.Drive.UploadFile(path, Env.RootId())
                                                 : Env.Drive.UpdateFileContent(FileID, path);
        EXPECT_FALSE(up.FileID.empty()) << "day " << Day;
        EXPECT_FALSE(up.HeadRevisionID.empty());
        FileID = up.FileID;
        Content[up.HeadRevisionID] = bytes;
        const TRevisionHistoryResult r =
            KeepRevisionHistory(Env.Drive, FileID, up.HeadRevisionID, up.MD5, OwnPins, Policy, allowDeletes);
        OwnPins = r.OwnPins;
        for (const auto& rev : Revisions())
            if (rev.RevisionID == up.HeadRevisionID)
                Made.push_back({rev.RevisionID, rev.ModifiedTime});
        return r;
    }

    // Another program puts its own content on the file and keeps it forever.
    std::string ForeignPinnedRevision() {
        const std::string bytes = "baska program, gun " + std::to_string(Day);
        auto r = EmuHttp("PATCH",
                         Env.Emu.BaseUrl() + "/upload/drive/v3/files/" + FileID +
                             "?uploadType=media&keepRevisionForever=true&fields=headRevisionId",
                         bytes,
                         {"Authorization: Bearer " + Env.Emu.IssueAccessToken(), "Content-Type: text/plain"});
        EXPECT_EQ(r.Status, 200) << r.Body;
        const std::string id = r.Json().value("headRevisionId", "");
        Content[id] = bytes;
        Foreign.insert(id);
        return id;
    }

    void NextDay(int days = 1) {
        Env.Emu.AdvanceClock(static_cast<long long>(days) * 86400);
        Day += days;
    }

    std::vector<TDriveRevisionInfo> Revisions() {
        std::vector<TDriveRevisionInfo> revs;
        EXPECT_TRUE(Env.Drive.TryListFileRevisions(FileID, revs));
        return revs;
    }

    // What must be on Drive: the policy over every backup ever made, the newest one, and what
    // others pinned.
    std::set<std::string> Expected() {
        std::vector<TDateTime> times;
        for (const auto& m : Made)
            times.push_back(m.second);
        const std::vector<bool> keep = RevisionsToKeep(times, Policy);
        std::set<std::string> ids(Foreign.begin(), Foreign.end());
        for (size_t i = 0; i < Made.size(); ++i)
            if (keep[i])
                ids.insert(Made[i].first);
        if (!Made.empty())
            ids.insert(Made.back().first);
        return ids;
    }

    void ExpectExactlyThePolicy(bool download) {
        std::set<std::string> present;
        for (const auto& r : Revisions()) {
            present.insert(r.RevisionID);
            EXPECT_TRUE(r.KeepForever) << "day " << Day << ": " << r.RevisionID << " is not kept forever";
        }
        EXPECT_EQ(present, Expected()) << "day " << Day;
        if (!download)
            return;
        for (const auto& id : present) {
            const std::string dest = Env.Dir.File("indir/" + id);
            ASSERT_TRUE(Env.Drive.DownloadFileRevision(FileID, id, dest)) << id;
            EXPECT_EQ(ReadAll(dest), Content[id]) << id;
        }
    }

    TDriveTestEnv Env;
    TRevisionRetention Policy;
    std::string FileID;
    std::vector<std::string> OwnPins;
    std::map<std::string, std::string> Content; // revision -> bytes
    std::vector<std::pair<std::string, TDateTime>> Made;
    std::set<std::string> Foreign;
    int Day = 0;
};

struct TSimCase {
    const char* Name;
    TRevisionRetention Policy;
    std::function<bool(int day)> RunsOn;
    std::set<int> ForeignPinDays; // another program pins its own revision after that day's run
    size_t MaxRevisions;          // what the history may cost at most, in revisions
};

void PrintTo(const TSimCase& c, std::ostream* os) {
    *os << c.Name;
}

class RevisionHistorySimulation : public ::testing::TestWithParam<TSimCase> {};

TEST_P(RevisionHistorySimulation, FourHundredDaysKeepExactlyThePolicy) {
    const TSimCase& c = GetParam();
    THistorySim sim;
    sim.Policy = c.Policy;
    for (int day = 0; day < 400; ++day) {
        if (day > 0)
            sim.NextDay();
        if (!c.RunsOn(day))
            continue;
        const TRevisionHistoryResult r = sim.Run();
        EXPECT_TRUE(r.HeadPinned) << "day " << day;
        EXPECT_TRUE(r.Warnings.empty()) << "day " << day << ": " << r.Warnings.front();
        EXPECT_EQ(r.Postponed, 0) << "day " << day;
        if (c.ForeignPinDays.count(day))
            sim.ForeignPinnedRevision();
        if (day % 40 == 0)
            sim.ExpectExactlyThePolicy(false);
    }
    sim.ExpectExactlyThePolicy(true);
    EXPECT_LE(sim.Revisions().size(), c.MaxRevisions);
    // Months later, with no run in between, Drive has purged nothing that was kept.
    const auto before = sim.Revisions().size();
    sim.NextDay(90);
    EXPECT_EQ(sim.Revisions().size(), before);
}

const TSimCase kSimCases[] = {
    {"DailyDefaults", {}, [](int) { return true; }, {}, 7 + 7 + 4 + 12 + 2 + 1},
    {"GapsAndAMonthWithoutRuns",
     {},
     [](int d) { return d % 6 != 5 && d % 11 != 4 && !(d >= 150 && d < 185); },
     {17, 230},
     7 + 7 + 4 + 12 + 2 + 1 + 2},
    {"LargestPolicyNearTheDrivePinCap",
     {100, 60, 10, 10, 10},
     [](int) { return true; },
     {3, 9, 44, 120, 121, 250, 301, 399},
     200},
    {"WeeklyRunsOnly", {2, 7, 4, 12, 2}, [](int d) { return d % 7 == 0; }, {}, 30},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, RevisionHistorySimulation, ::testing::ValuesIn(kSimCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Drive fails at the worst moments: the new head cannot be pinned, then the deletes fail midway.
// Every kept revision stays intact and downloadable, and the next run finishes the job.
TEST(RevisionHistory, TransientErrorsAtThePinAndWhileDeletingLoseNothing) {
    THistorySim sim;
    sim.Policy = {3, 0, 0, 0, 0};
    for (int day = 0; day < 30; ++day, sim.NextDay())
        sim.Run(false); // a backlog: with the next run 28 to delete, more than one run may
    // Both tries of the pin meet a Drive that keeps failing (six attempts each).
    sim.Env.Emu.InjectFault({{"kind", "status"},
                             {"status", 503},
                             {"count", 12},
                             {"method", "PATCH"},
                             {"path", "/drive/v3/files/" + sim.FileID + "/revisions/"}});
    TRevisionHistoryResult r = sim.Run();
    EXPECT_FALSE(r.HeadPinned);
    EXPECT_FALSE(r.Warnings.empty());
    EXPECT_EQ(r.Deleted, kMaxRevisionChangesPerRun);
    EXPECT_EQ(r.Postponed, 28 - kMaxRevisionChangesPerRun);
    // The unpinned head is still the head: Drive never purges it, and it downloads.
    sim.NextDay();
    // The first delete is done but its answer is lost, and every repeat meets a failing Drive.
    sim.Env.Emu.InjectFault({{"kind", "dropAnswer"},
                             {"count", 1},
                             {"method", "DELETE"},
                             {"path", "/drive/v3/files/" + sim.FileID + "/revisions/"}});
    sim.Env.Emu.InjectFault({{"kind", "status"},
                             {"status", 503},
                             {"count", 5},
                             {"method", "DELETE"},
                             {"path", "/drive/v3/files/" + sim.FileID + "/revisions/"}});
    r = sim.Run();
    EXPECT_TRUE(r.HeadPinned);
    EXPECT_GE(r.Postponed, 1);
    for (const auto& rev : sim.Revisions())
        if (sim.Expected().count(rev.RevisionID)) {
            const std::string dest = sim.Env.Dir.File("kontrol/" + rev.RevisionID);
            ASSERT_TRUE(sim.Env.Drive.DownloadFileRevision(sim.FileID, rev.RevisionID, dest))
                << rev.RevisionID;
            EXPECT_EQ(ReadAll(dest), sim.Content[rev.RevisionID]);
        }
    sim.NextDay();
    r = sim.Run();
    EXPECT_TRUE(r.Warnings.empty()) << r.Warnings.front();
    EXPECT_EQ(r.Postponed, 0);
    sim.ExpectExactlyThePolicy(true);
}

// Restore information is only data: a record that names another file's revisions makes nothing
// disappear outside the file being pruned, and a pin of another program on it stays.
TEST(RevisionHistory, ARecordNamingOtherRevisionsDeletesNothingOfThem) {
    THistorySim other;
    other.Policy = {50, 0, 0, 0, 0};
    for (int day = 0; day < 3; ++day, other.NextDay())
        other.Run();
    const auto otherBefore = other.Revisions();

    // A second file on the same Drive, with one revision pinned by another program.
    TDriveTestEnv& env = other.Env;
    const std::string path = env.Dir.File("Cari_.bak");
    WriteAll(path, "cari 1");
    TDriveFileInfo up = env.Drive.UploadFile(path, env.RootId());
    ASSERT_TRUE(env.Drive.SetRevisionKeepForever(up.FileID, up.HeadRevisionID, true));
    const std::string theirs = up.HeadRevisionID;
    WriteAll(path, "cari 2");
    up = env.Drive.UpdateFileContent(up.FileID, path);
    const std::vector<std::string> hostile = other.OwnPins; // the first file's revisions
    const TRevisionHistoryResult r =
        KeepRevisionHistory(env.Drive, up.FileID, up.HeadRevisionID, up.MD5, hostile, {0, 0, 0, 0, 0});
    EXPECT_TRUE(r.HeadPinned);
    EXPECT_EQ(r.Deleted, 0);
    EXPECT_EQ(r.OwnPins, std::vector<std::string>{up.HeadRevisionID});
    std::vector<TDriveRevisionInfo> mine;
    ASSERT_TRUE(env.Drive.TryListFileRevisions(up.FileID, mine));
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].RevisionID, theirs);
    EXPECT_TRUE(mine[0].KeepForever);
    const auto otherAfter = other.Revisions();
    ASSERT_EQ(otherAfter.size(), otherBefore.size());
    for (size_t i = 0; i < otherAfter.size(); ++i) {
        EXPECT_EQ(otherAfter[i].RevisionID, otherBefore[i].RevisionID);
        EXPECT_TRUE(otherAfter[i].KeepForever);
    }
}

// Whole uploads through the engine's uploader, the second half on a machine without the local
// restore information: the pins the first machine made are known from Drive and pruned, and each
// new revision asks the quota for its whole size (the old content stays, kept forever).
TEST(RevisionHistory, ANewMachineKnowsThePinsFromTheRestoreInformationOnDrive) {
    TDriveTestEnv env(TJson{{"policies", {{"maxPageSize", 1000}, {"shortPages", false}}}});
    TBackupPlan plan;
    plan.ID = "{H}";
    plan.Name = "Stok";
    plan.BackupType = "firebird";
    plan.DatabaseName = "/srv/STOK.FDB";
    plan.KeepLast = 2;
    plan.KeepDaily = plan.KeepWeekly = plan.KeepMonthly = plan.KeepYearly = 0;
    std::vector<int64_t> asked;
    const std::string file = env.Dir.File("STOK_.fbk");
    for (int day = 0; day < 5; ++day) {
        if (day > 0)
            env.Emu.AdvanceClock(86400);
        if (day == 3)
            std::filesystem::remove_all(LocalRestoreMetaDir(env.Config.Path()));
        WriteAll(file,
                 "gbak ciktisi " + std::to_string(day) + std::string(static_cast<size_t>(day) * 100, 'x'));
        TDriveBackupContext c;
        c.Auth = &env.Auth;
        c.Drive = &env.Drive;
        c.ConfigDir = env.Config.Path();
        c.EnsureAccountFolder = [&](std::string& id, std::string&) {
            id = env.RootId();
            return true;
        };
        c.CheckQuota = [&](int64_t bytes, std::string&) {
            asked.push_back(bytes);
            return true;
        };
        c.Sleep = [](int) {};
        TBackupUploader uploader(c);
        std::string first, message;
        ASSERT_TRUE(uploader.UploadBackupFiles(plan, {file}, file, "", first, message)) << message;
        EXPECT_EQ(message.find("kalici isaretlenemedi"), std::string::npos) << message;
        EXPECT_EQ(asked.back(), FileSize(file)) << "day " << day;
    }
    TDriveFileInfo drive;
    ASSERT_EQ(env.Drive.LookupFileInFolder(env.RootId(), "STOK_.fbk", drive), TDriveLookup::Found);
    std::vector<TDriveRevisionInfo> revs;
    ASSERT_TRUE(env.Drive.TryListFileRevisions(drive.FileID, revs));
    ASSERT_EQ(revs.size(), 2u);
    for (const auto& r : revs)
        EXPECT_TRUE(r.KeepForever);
    EXPECT_EQ(revs.back().Size, FileSize(file));
}

} // namespace

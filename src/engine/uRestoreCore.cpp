/*
 * Carries out database restores, folder restores and test restores of plans whose backups are kept
 * on Drive, using the connections and settings held in TRestoreDeps. TRestoreCore lists plans,
 * backups and restore points. Each of its three public operations runs its body inside Guard, so
 * cancels and exceptions come back as a TRestoreResult instead of escaping. Database restores and
 * test restores fetch one restore point into a private run folder and pass it to the Firebird or
 * SQL Server code. Folder restores download the chosen file revisions into a hidden staging folder
 * and move them to the target only at the end. TRestoreSession builds the cloud service, the Drive
 * adapter and the core from the application configuration.
 */
#include "engine/uRestoreCore.h"

#include <algorithm>

#include "engine/uBackupRetrieval.h"
#include "engine/uCloudBackup.h"
#include "engine/uFirebirdRestore.h"
#include "engine/uRestoreFetch.h"
#include "engine/uSqlServerRestore.h"
#include "foundation/uLogger.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"
#include "platform/uWorkFolder.h"

namespace vaultrix {

namespace {

// This is the event title under which each test restore result is stored in the plan's activity.
inline constexpr const char* kTestRestoreEventTitle = "Test restore";

// The one answer of a public operation: cancels, errors and successes alike.
TRestoreResult Guard(const char* what, const std::function<void(TRestoreResult&)>& body) {
    TRestoreResult result;
    try {
        body(result);
    } catch (const ERestoreCancelled& e) {
        // The result is reset, so a Success flag set before a later throw is never reported. The
        // cancel clause comes first, so a cancel gets Cancelled set and a warning instead of going
        // through the general error handler.
        result = {};
        result.Cancelled = true;
        result.Message = e.what();
        LogWarnFmt("%s: %s", what, e.what());
    } catch (const std::exception& e) {
        // An error keeps only its text. Success stays false and TargetPath stays empty.
        result = {};
        result.Message = e.what();
        LogException(what, e);
    }
    return result;
}

// Splits "a\\b/c" into safe local names; ".." and empty parts are dropped.
std::vector<std::string> SafeRelativeParts(const std::string& relative) {
    std::vector<std::string> parts;
    for (const auto& raw : SplitString(ReplaceAll(relative, "/", "\\"), '\\')) {
        const std::string t = Trim(raw);
        if (t.empty() || t == "." || t == "..")
            continue;
        parts.push_back(SafeLocalFileName(t));
    }
    return parts;
}

// The file's path relative to the chosen sub-folder, or false when it lies outside it.
bool RelativeToSubFolder(const std::string& relative, const std::vector<std::string>& sub,
                         std::vector<std::string>& inside) {
    const std::vector<std::string> parts = SafeRelativeParts(relative);
    // The file needs strictly more parts than the sub-folder has, so the sub-folder itself is
    // never a match. With an empty sub, every path with at least one part is inside.
    if (parts.size() <= sub.size())
        return false;
    for (size_t i = 0; i < sub.size(); ++i)
        if (!SameText(parts[i], sub[i]))
            return false;
    // With sub {"docs"}, the path "Docs/x/a.txt" matches through SameText and gives {"x",
    // "a.txt"}.
    inside.assign(parts.begin() + static_cast<long>(sub.size()), parts.end());
    return true;
}

} // namespace

TRestoreCore::TRestoreCore(TRestoreDeps deps) : FDeps(std::move(deps)) {
    // A missing runner is replaced with the default runner, so later code can call RunProcess
    // without a check.
    if (!FDeps.RunProcess)
        FDeps.RunProcess = DefaultProcessRunner();
    // A restore that was killed left its downloads (and a RAR password's traces) behind.
    if (const int removed = SweepStaleRunFolders(kRestoreWorkFolder); removed > 0)
        LogWarnFmt("Yarida kalan geri yuklemelerin gecici klasorleri silindi: %d", removed);
}

TDateTime TRestoreCore::Now() const {
    // An injected clock, when set, controls every time stamp this class writes.
    return FDeps.Clock ? FDeps.Clock() : vaultrix::Now();
}

bool TRestoreCore::LoadPlans(std::vector<TRestorePlan>& plans, std::string& message) {
    plans.clear();
    message.clear();
    try {
        std::string fetchMessage;
        // The Drive fetch is tried first. The local plans are read either way, so a failed fetch
        // still leaves the older local copy usable.
        const bool fetched = FDeps.Drive && FDeps.Drive->FetchRestoreData(fetchMessage);
        plans = ReadLocalRestorePlans(FDeps.ConfigDir);
        if (plans.empty()) {
            // With no plans, the fetch message is shown only when the fetch failed and gave a
            // reason. Otherwise a generic text is used.
            message = fetched || fetchMessage.empty() ? "Geri yuklenecek plan bulunamadi." : fetchMessage;
            return false;
        }
        // Drive could not be read: the local copy is older, say so but go on.
        message = fetched ? fetchMessage
                          : "Drive restore bilgisi alinamadi, yerel kopya kullaniliyor: " + fetchMessage;
        return true;
    } catch (const std::exception& e) {
        message = e.what();
        LogException("Geri yukleme plan listesi hatasi", e);
        return false;
    }
}

// Plans are reloaded on each call, including a Drive fetch. IDs are compared trimmed through
// SameText, and the first match wins.
bool TRestoreCore::FindPlan(const std::string& planID, TRestorePlan& plan, std::string& message) {
    std::vector<TRestorePlan> plans;
    if (!LoadPlans(plans, message))
        return false;
    for (const auto& p : plans)
        if (SameText(Trim(p.Plan.ID), Trim(planID))) {
            plan = p;
            return true;
        }
    message = "Plan bulunamadi: " + planID;
    return false;
}

bool TRestoreCore::ListBackups(const TRestorePlan& plan, std::vector<TRestoreBackup>& backups,
                               std::string& message) {
    backups.clear();
    message.clear();
    if (!FDeps.Drive) {
        message = "Drive baglantisi yok.";
        return false;
    }
    std::vector<TDriveFileInfo> files;
    if (!FDeps.Drive->ListPlanBackups(plan.Plan, files, message))
        return false;
    backups = GroupPlanBackups(plan, files);
    // This returns true even when the list is empty, with a message explaining why. Callers must
    // test for an empty list themselves, as VerifyPlan does.
    if (backups.empty() && message.empty())
        message = "Bu plan icin Drive tarafinda yedek dosyasi bulunamadi (.bak/.rar/.fbk).";
    return true;
}

bool TRestoreCore::ListRestorePoints(const TRestoreBackup& backup, std::vector<TRestorePoint>& points,
                                     std::string& message) {
    points.clear();
    message.clear();
    if (!FDeps.Drive) {
        message = "Drive baglantisi yok.";
        return false;
    }
    std::vector<std::vector<TDriveRevisionInfo>> revisions;
    // One revision list is collected per file, the full files first and then the diff files. This
    // lets BuildRestorePoints pair the lists with the files by position. The first failed listing
    // stops the call with Drive's message.
    for (const auto* set : {&backup.Files, &backup.DiffFiles})
        for (const auto& f : *set) {
            std::vector<TDriveRevisionInfo> list;
            if (!FDeps.Drive->ListRevisions(f.FileID, list, message))
                return false;
            revisions.push_back(std::move(list));
        }
    int notDownloadable = 0;
    points = BuildRestorePoints(backup, revisions, &notDownloadable);
    // The count of points that cannot be downloaded takes priority over the message about no
    // points.
    if (notDownloadable > 0)
        message = NotDownloadablePointsText(notDownloadable);
    else if (points.empty())
        message = "Bu yedek icin Drive tarafinda surum kaydi bulunamadi.";
    return true;
}

void TRestoreCore::RestoreSqlServer(const TDatabaseRestoreRequest& request, TRestoreStep& step,
                                    TRestoreResult& result) {
    // *FDeps.Drive is used without a check. RestoreDatabase has already rejected a missing Drive.
    const std::string database = Trim(request.TargetDatabase);
    if (database.empty())
        throw EVaultrixError("Hedef veritabani adi secilmedi.");
    const TPrivateRunFolder work(kRestoreWorkFolder);
    const TFetchedBackup fetched =
        FetchRestorePoint(*FDeps.Drive, request.Point, request.Backup.IsRar, request.RarPassword, work.Path(),
                          FDeps.RunProcess, step);
    const std::string message = RestoreSqlServerDatabase(FDeps.RunProcess, FDeps.SqlServer, fetched, database,
                                                         request.ReplaceExisting, Now(), step);
    result.Success = true;
    result.TargetPath = database;
    result.Message = message + " (" + request.Point.Label + ")";
}

void TRestoreCore::RestoreFirebird(const TDatabaseRestoreRequest& request, TRestoreStep& step,
                                   TRestoreResult& result) {
    const std::string target = Trim(request.TargetPath);
    if (target.empty())
        throw EVaultrixError("Hedef veritabani dosyasi secilmedi.");
    // Checks that need no download come first, so a target that already exists without
    // ReplaceExisting fails before anything is fetched.
    if ((FileExists(target) || DirectoryExists(target)) && !request.ReplaceExisting)
        throw EVaultrixError("Hedef veritabani dosyasi zaten var, ustune yazilmadi: " + target);
    const TFirebirdTools tools = FindFirebirdTools(FDeps.Firebird);
    const TPrivateRunFolder work(kRestoreWorkFolder);
    const TFetchedBackup fetched =
        FetchRestorePoint(*FDeps.Drive, request.Point, request.Backup.IsRar, request.RarPassword, work.Path(),
                          FDeps.RunProcess, step);
    // Only the .fbk among the fetched full files is restored.
    const std::string fbk = PickFetchedFile(fetched.FullFiles, ".fbk", request.Backup.Label);
    std::string aside;
    RestoreFirebirdFile(FDeps.RunProcess, tools, fbk, target, request.ReplaceExisting, Now(), step, aside);
    result.Success = true;
    result.TargetPath = target;
    result.Message = "Veritabani geri yuklendi: " + target + " (" + request.Point.Label + ")";
    // The message names the old file only when RestoreFirebirdFile returned a path in aside.
    if (!aside.empty())
        result.Message += ". Eski dosya: " + aside;
}

TRestoreResult TRestoreCore::RestoreDatabase(const TDatabaseRestoreRequest& request,
                                             const TRestoreProgress& progress) {
    TRestoreStep step(progress);
    TRestoreResult result = Guard("Veritabani geri yukleme hatasi", [&](TRestoreResult& r) {
        if (!FDeps.Drive)
            throw EVaultrixError("Drive baglantisi yok.");
        // An encrypted RAR without a password is rejected before any download.
        if (request.Backup.IsRar && request.Backup.RarEncrypted && request.RarPassword.empty())
            throw EVaultrixError("Arsiv sifreli: RAR sifresi girilmelidir.");
        // Kind must be exactly "firebird" or "sql". Any other value is refused as a backup that is
        // not a database.
        if (request.Backup.Kind == "firebird")
            RestoreFirebird(request, step, r);
        else if (request.Backup.Kind == "sql")
            RestoreSqlServer(request, step, r);
        else
            throw EVaultrixError("Bu yedek bir veritabani yedegi degil: " + request.Backup.Label);
    });
    if (result.Success)
        LogInfo(result.Message);
    return result;
}

TRestoreResult TRestoreCore::RestoreFolder(const TFolderRestoreRequest& request,
                                           const TRestoreProgress& progress) {
    TRestoreStep step(progress);
    TRestoreResult result = Guard("Klasor geri yukleme hatasi", [&](TRestoreResult& r) {
        if (!FDeps.Drive)
            throw EVaultrixError("Drive baglantisi yok.");
        if (!IsFolderPlan(request.Plan.Plan))
            throw EVaultrixError("Bu plan bir klasor plani degil: " + request.Plan.Plan.Name);
        const std::string target = Trim(request.TargetFolder);
        if (target.empty())
            throw EVaultrixError("Hedef klasor secilmedi.");
        // An existing folder is allowed and gets merged into. Only an existing file is refused.
        if (FileExists(target))
            throw EVaultrixError("Hedef bir dosya, klasor degil: " + target);
        step.Phase("Drive dosyalari listeleniyor");
        std::vector<TDriveFileInfo> files;
        std::string message;
        if (!FDeps.Drive->ListPlanBackups(request.Plan.Plan, files, message))
            throw EVaultrixError(message);
        const std::vector<std::string> sub = SafeRelativeParts(request.SubFolder);
        struct TItem {
            std::vector<std::string> Parts;
            TRestorePiece Piece;
        };
        std::vector<TItem> items;
        int64_t total = 0;
        int notDownloadable = 0;
        for (const auto& f : files) {
            std::vector<std::string> inside;
            // A Drive file without RelativePath falls back to its name, which lands it at the top
            // level.
            if (!RelativeToSubFolder(f.RelativePath.empty() ? f.Name : f.RelativePath, sub, inside))
                continue;
            // A cancel is checked before each revision listing, since every listing is a call to
            // Drive.
            step.CheckCancel();
            std::vector<TDriveRevisionInfo> revisions;
            if (!FDeps.Drive->ListRevisions(f.FileID, revisions, message))
                throw EVaultrixError(message);
            const int chosen = ChooseRevision(revisions, request.AsOf);
            if (chosen < 0)
                continue; // the file did not exist yet at that time
            if (!revisions[chosen].Downloadable) {
                // An older revision would be another content than the file had then: leave it out
                // and say so.
                ++notDownloadable;
                LogWarnFmt("Dosyanin o zamanki surumu Drive'da indirilemez, atlandi: %s",
                           (f.RelativePath.empty() ? f.Name : f.RelativePath).c_str());
                continue;
            }
            items.push_back({inside, {f, revisions[chosen]}});
            // Negative sizes count as zero, so they cannot shrink the progress total.
            total += std::max<int64_t>(0, revisions[chosen].Size);
        }
        if (items.empty())
            throw EVaultrixError(
                notDownloadable > 0
                    ? Format("Secilen zamanda geri yuklenecek dosya bulunamadi: %d dosyanin o "
                             "zamanki surumu Drive'da kalici saklanmadigi icin indirilemiyor.",
                             notDownloadable)
                    : std::string("Secilen zamanda geri yuklenecek dosya bulunamadi."));
        // Everything lands in a hidden folder first: a failure leaves nothing under a real name.
        const bool newTarget = !DirectoryExists(target);
        // A new target is staged beside itself. An existing target is staged beside a child path,
        // which puts the staging folder inside the target.
        const std::string staging =
            newTarget ? RestoreTempPathBeside(target) : RestoreTempPathBeside(JoinPath(target, "klasor"));
        struct TStagingCleanup {
            std::string Path;
            // The cleanup runs on every exit. After a merge, it removes the folder tree the moved
            // files leave behind. After a new target is renamed into place, the staging path no
            // longer exists.
            ~TStagingCleanup() { RemovePathQuietly(Path); }
        } cleanup{staging};
        // This makes the parent of a new target, when it has one, or the existing target itself.
        if (!newTarget || !ExtractFileDir(target).empty())
            ForceDirectories(newTarget ? ExtractFileDir(target) : target);
        if (!ForceDirectories(staging, 0700))
            throw EVaultrixError("Klasor olusturulamadi: " + staging);
        step.Phase("Drive'dan indiriliyor", total);
        int64_t done = 0;
        std::vector<std::pair<std::string, std::vector<std::string>>> staged;
        for (const auto& item : items) {
            std::string dir = staging;
            for (size_t i = 0; i + 1 < item.Parts.size(); ++i)
                dir = JoinPath(dir, item.Parts[i]);
            if (!ForceDirectories(dir))
                throw EVaultrixError("Klasor olusturulamadi: " + dir);
            // A unique name keeps two Drive files whose safe names collide from overwriting each
            // other in staging.
            const std::string path = GetUniqueLocalPath(dir, item.Parts.back());
            DownloadCheckedPiece(*FDeps.Drive, item.Piece, path, step, done);
            // done is passed to the download as the progress base and grows only after each file
            // finishes.
            done += std::max<int64_t>(0, item.Piece.Revision.Size);
            step.Advance(done);
            staged.emplace_back(path, item.Parts);
        }
        step.Phase("Dosyalar yerine konuyor", static_cast<int64_t>(staged.size()));
        int renamed = 0;
        if (newTarget) {
            // A new target appears in one rename, so a failure before this point leaves no target
            // folder at all.
            RenameNoReplace(staging, target);
        } else {
            // Existing files stay; a restored file of the same name gets the next free number.
            // Every folder is made before the first file moves, so a folder that cannot be made
            // (a file in its place) stops the restore with nothing moved yet.
            std::vector<std::string> dirs;
            for (const auto& [from, parts] : staged) {
                std::string dir = target;
                for (size_t i = 0; i + 1 < parts.size(); ++i)
                    dir = JoinPath(dir, parts[i]);
                if (!ForceDirectories(dir))
                    throw EVaultrixError("Klasor olusturulamadi: " + dir);
                dirs.push_back(dir);
            }
            for (size_t k = 0; k < staged.size(); ++k) {
                const auto& [from, parts] = staged[k];
                const std::string& dir = dirs[k];
                std::string to = GetUniqueLocalPath(dir, parts.back());
                // A path that differs from the plain name means a file of that name already
                // existed, so the counter tracks files that were kept aside.
                if (to != JoinPath(dir, parts.back()))
                    ++renamed;
                RenameNoReplace(from, to);
            }
        }
        r.Success = true;
        r.TargetPath = target;
        r.Message = Format("%zu dosya geri yuklendi: %s", staged.size(), target.c_str());
        if (request.AsOf > 0)
            r.Message += " (" + FormatDateTimeISO(request.AsOf) + " itibariyle)";
        if (renamed > 0)
            r.Message += Format(". %d dosya var olanin ustune yazilmadi, numarali adla kondu.", renamed);
        if (notDownloadable > 0)
            r.Message +=
                Format(". %d dosyanin o zamanki surumu Drive'da kalici saklanmadigi icin indirilemedi, "
                       "atlandi.",
                       notDownloadable);
    });
    if (result.Success)
        LogInfo(result.Message);
    return result;
}

std::string TRestoreCore::VerifyBackup(const TRestoreBackup& backup, const std::string& rarPassword,
                                       TRestoreStep& step) {
    std::vector<TRestorePoint> points;
    std::string message;
    if (!ListRestorePoints(backup, points, message))
        throw EVaultrixError(message);
    // The time passed is 0, the same value RestoreFolder treats as no date.
    const int chosen = ChooseRestorePoint(points, 0);
    // The message from ListRestorePoints, such as a count of points that cannot be downloaded, is
    // kept as the reason when no point is chosen.
    if (chosen < 0)
        throw EVaultrixError(message.empty() ? "Surum bulunamadi." : message);
    const TRestorePoint& point = points[chosen];
    if (backup.IsRar && backup.RarEncrypted && rarPassword.empty())
        throw EVaultrixError("Arsiv sifreli: RAR sifresi girilmelidir.");
    const TPrivateRunFolder work(kRestoreWorkFolder);
    const TFetchedBackup fetched = FetchRestorePoint(*FDeps.Drive, point, backup.IsRar, rarPassword,
                                                     work.Path(), FDeps.RunProcess, step);
    if (backup.Kind == "firebird") {
        const TFirebirdTools tools = FindFirebirdTools(FDeps.Firebird);
        const std::string fbk = PickFetchedFile(fetched.FullFiles, ".fbk", backup.Label);
        // The test database goes into the work folder and is never put in place of an existing
        // file (ReplaceExisting is false). Counting its tables shows that the restored file can be
        // queried.
        const std::string db = JoinPath(work.Path(), "test-restore.fdb");
        std::string aside;
        RestoreFirebirdFile(FDeps.RunProcess, tools, fbk, db, false, Now(), step, aside);
        const int tables = CountFirebirdTables(FDeps.RunProcess, tools, db, step);
        return Format("%s (%s): gbak -c ve sorgu basarili, %d tablo", backup.Label.c_str(),
                      point.Label.c_str(), tables);
    }
    return VerifySqlServerBackup(FDeps.RunProcess, FDeps.SqlServer, backup, point, fetched, step);
}

void TRestoreCore::RecordVerifyResult(const TRestorePlan& plan, bool success, const std::string& message) {
    const std::string details = "test-restore " + FormatDateTimeISO(Now()) + ": " +
                                (success ? "basarili. " : "basarisiz. ") + message;
    if (success)
        LogInfoFmt("Test restore basarili (%s): %s", plan.Plan.Name.c_str(), message.c_str());
    else
        LogErrorFmt("Test restore basarisiz (%s): %s", plan.Plan.Name.c_str(), message.c_str());
    // Storing the event is best effort. A failure is only logged and does not change the test
    // result.
    try {
        TPlanActivityStore(FDeps.ConfigDir).AddPlanEvent(plan.Plan, kTestRestoreEventTitle, details);
    } catch (const std::exception& e) {
        LogException("Test restore sonucu plan olaylarina yazilamadi", e);
    }
}

TRestoreResult TRestoreCore::VerifyPlan(const TRestorePlan& plan, const std::string& rarPassword,
                                        const TRestoreProgress& progress) {
    TRestoreStep step(progress);
    TRestoreResult result = Guard("Test restore hatasi", [&](TRestoreResult& r) {
        if (!FDeps.Drive)
            throw EVaultrixError("Drive baglantisi yok.");
        if (IsFolderPlan(plan.Plan))
            throw EVaultrixError("Test restore yalnizca veritabani planlari icindir.");
        step.Phase("Drive yedekleri listeleniyor");
        std::vector<TRestoreBackup> backups;
        std::string message;
        if (!ListBackups(plan, backups, message))
            throw EVaultrixError(message);
        // When the listing succeeds but is empty, ListBackups has put its reason in the message.
        if (backups.empty())
            throw EVaultrixError(message);
        std::vector<std::string> proven;
        // Backups are checked in order, and the first failure ends the run, prefixed with that
        // backup's label.
        for (const auto& backup : backups) {
            try {
                proven.push_back(VerifyBackup(backup, rarPassword, step));
            } catch (const ERestoreCancelled&) {
                // A cancel is rethrown unchanged, so Guard marks the result Cancelled instead of
                // failed.
                throw;
            } catch (const std::exception& e) {
                throw EVaultrixError(backup.Label + ": " + e.what());
            }
        }
        r.Success = true;
        r.Message = "Test restore basarili: " + JoinTexts(proven, "; ");
    });
    // Cancelled runs are neither prefixed nor recorded. The rfind test is a starts-with check, so
    // messages that already begin with "Test restore" are not prefixed twice.
    if (!result.Cancelled) {
        if (!result.Success && result.Message.rfind("Test restore", 0) != 0)
            result.Message = "Test restore basarisiz: " + result.Message;
        RecordVerifyResult(plan, result.Success, result.Message);
    }
    return result;
}

TRestoreSession::TRestoreSession()
    : FEngine(std::make_unique<TCloudBackupService>(TAppConfig::Instance().GetMSSQLBackupConfig())),
      FDrive(MakeEngineRestoreDrive(*FEngine)) {
    TRestoreDeps deps;
    // The core gets a plain pointer to the Drive adapter the session owns. It can use that pointer
    // only while the session holds FDrive.
    deps.Drive = FDrive.get();
    deps.ConfigDir = TAppConfig::Instance().GetConfigDir();
    deps.Firebird = TAppConfig::Instance().GetFirebirdBackupConfig();
    deps.SqlServer = TAppConfig::Instance().GetMSSQLBackupConfig();
    FCore = std::make_unique<TRestoreCore>(deps);
}

TRestoreSession::~TRestoreSession() = default;

} // namespace vaultrix

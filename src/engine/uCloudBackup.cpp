/*
 * Runs one backup plan from start to finish and answers the window's Drive queries. BackupPlan
 * wraps RunBackupPlan in Guarded, which clears the outputs and turns any thrown std::exception
 * into a false result plus an "Hata" report. RunBackupPlan checks the preconditions first. It then
 * sends folder plans to the cloud steps and Firebird plans to BackupFirebirdPlan, and it sends SQL
 * Server plans to a single run, a per-database loop or a combined archive, depending on how many
 * names the plan yields. The constructor fills unset dependencies with production ones and builds
 * FCloud from a context whose callbacks capture this and read the latest script data kept by
 * RunScript.
 */
#include "engine/uCloudBackup.h"

#include "engine/uServerPathMap.h"
#include "foundation/uLogger.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// The default progress reporter. It hands every stage change to the activity store through
// UpdatePlanProgress, and WithDefaults installs it when the caller gives none.
void ActivityStoreReporter(const TBackupPlan& plan, const std::string& stage, const std::string& message,
                           bool uploadCompleted, const std::string& activeFile) {
    UpdatePlanProgress(plan, stage, message, uploadCompleted, activeFile);
}

// Only a leading slash counts as absolute, so a drive-letter server path is not absolute here.
// IsLocalFolder relies on this to tell an unmapped server folder from a local one.
bool IsAbsolutePath(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

// A SQL Server folder that is no path of this machine (D:\Yedek of a remote server without a
// mapping) is the server's to have; creating it here would only leave a stray folder.
bool IsLocalFolder(const TBackupPlan& plan, const std::string& dir) {
    // Folder and Firebird plans always count as local. A SQL Server plan counts only when the
    // mapping turned its folder into an absolute path of this machine.
    return IsFolderPlan(plan) || IsFirebirdPlan(plan) || IsAbsolutePath(dir);
}

// Takes the dependencies by value and fills each empty member with its production part, so tests
// can replace only what they need. Cancelled is kept as given and may stay empty.
TCloudBackupDeps WithDefaults(TCloudBackupDeps deps) {
    if (!deps.RunProcess)
        deps.RunProcess = DefaultProcessRunner();
    if (!deps.Clock)
        deps.Clock = SystemClock();
    if (!deps.ReportProgress)
        deps.ReportProgress = ActivityStoreReporter;
    if (!deps.CreateCloudSteps)
        deps.CreateCloudSteps = CreateProductionCloudSteps;
    return deps;
}

} // namespace

// Puts the separator only between items. For example, {"a","b"} with "; " gives "a; b", a single
// item comes back unchanged, and an empty list gives an empty string.
std::string JoinTexts(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? separator : std::string()) + items[i];
    return out;
}

// Gives Full whenever differential backups are off or no full backup has been recorded, meaning
// LastFullBackupAt is zero or less.
std::string SqlBackupKind(const TBackupPlan& plan, TDateTime now) {
    if (!plan.EnableDifferential || plan.LastFullBackupAt <= 0)
        return "Full";
    // Example: with a 1440-minute interval, a full backup 600 minutes ago gives Diff. At 1440
    // minutes or more the result is Full, which starts a new chain.
    long long minutes = MinutesBetween(plan.LastFullBackupAt, now);
    // A last full backup "in the future" (clock set back) gives a full backup, never a chain on it.
    return minutes >= 0 && minutes < plan.FullBackupIntervalMinutes ? "Diff" : "Full";
}

std::string BuildBackupFileName(const TBackupPlan& plan, TDateTime now) {
    // Firebird plans always get the full-kind name. SQL Server plans get the kind that
    // SqlBackupKind chooses at the given time.
    return BackupFileNameOfKind(plan, IsFirebirdPlan(plan) ? "Full" : SqlBackupKind(plan, now));
}

// Firebird ignores the kind and always gets the prefix plus .fbk, with no suffix.
std::string BackupFileNameOfKind(const TBackupPlan& plan, const std::string& kind) {
    if (IsFirebirdPlan(plan))
        return PlanFilePrefix(plan) + ".fbk";
    std::string suffix;
    // The suffix appears only with differential backups on. Without them every run reuses one name
    // such as prefix.bak, while a differential plan keeps its full and diff files apart.
    if (plan.EnableDifferential)
        suffix = kind == "Diff" ? "_DIFF" : "_FULL";
    return PlanFilePrefix(plan) + suffix + ".bak";
}

bool IsDiskSpaceError(const std::string& message) {
    // The message is lowered and trimmed before the search, so matching ignores ASCII case only.
    // Any listed phrase found anywhere in the text counts as a disk or quota error.
    const std::string text = Trim(AsciiLower(message));
    for (const char* phrase : {"disk alani yetersiz", "kota yetersiz", "hesap kotasi asiliyor",
                               "google drive kapasitesi yetersiz"})
        if (text.find(phrase) != std::string::npos)
            return true;
    return false;
}

TCloudBackupService::TCloudBackupService(const TMSSQLBackupConfig& config, TCloudBackupDeps deps)
    : FConfig(config), FDeps(WithDefaults(std::move(deps))) {
    // Copies the Firebird settings once from the application config, so later changes there are
    // not seen by this object.
    FAppConfig = &TAppConfig::Instance();
    FFirebirdConfig = FAppConfig->GetFirebirdBackupConfig();
    TEngineCloudContext context;
    // Cloud-step progress goes through Report, so a failing activity store never aborts a cloud
    // step either.
    context.Report = [this](const TBackupPlan& plan, const std::string& stage, const std::string& message,
                            bool uploadCompleted, const std::string& activeFile) {
        Report(plan, stage, message, uploadCompleted, activeFile);
    };
    // The handlers are passed by address, so handlers set later with SetOnUploadProgress or
    // SetOnDownloadProgress still reach the cloud steps.
    context.OnUploadProgress = &FOnUploadProgress;
    context.OnDownloadProgress = &FOnDownloadProgress;
    context.BackupDirectory = [this](const TBackupPlan& plan) { return GetLocalBackupDirectory(plan); };
    context.ListServerDatabases = [this](std::vector<std::string>& databases, std::string& errorText) {
        return ListDatabases(databases, errorText, true);
    };
    // Returns a copy of the latest RunScript data at the moment the cloud steps ask for it, not
    // the data present at construction.
    context.LastScriptData = [this] { return FLastScriptData; };
    context.RunProcess = FDeps.RunProcess;
    context.Clock = FDeps.Clock;
    context.SqlServer = FConfig.Server;
    context.FirebirdServer = FFirebirdConfig.Server;
    context.Cancelled = FDeps.Cancelled;
    // Built last, after every context member is set. FCloud is owned by this service, so the
    // captured this stays valid for FCloud's whole lifetime.
    FCloud = FDeps.CreateCloudSteps(context);
}

TCloudBackupService::~TCloudBackupService() = default;

// Static, so callers can check the settings before building a service. A server or user name made
// only of whitespace counts as missing.
bool TCloudBackupService::IsConfigured(const TMSSQLBackupConfig& config) {
    return config.Enabled && !Trim(config.Server).empty() && !Trim(config.UserName).empty();
}

// A plan's own temp folder wins over the global output folder. Both are trimmed, and an empty
// result means neither was set.
std::string TCloudBackupService::GetBackupDirectory(const TBackupPlan& plan) const {
    std::string dir = Trim(plan.TempDirectory);
    return dir.empty() ? Trim(FConfig.BackupOutputDir) : dir;
}

std::string TCloudBackupService::GetLocalBackupDirectory(const TBackupPlan& plan) const {
    const std::string dir = GetBackupDirectory(plan);
    // Only SQL Server folders go through the server-to-local mapping, because Firebird and folder
    // plans already name paths of this machine.
    return IsFolderPlan(plan) || IsFirebirdPlan(plan) ? dir : LocalSqlPath(dir);
}

// Translates a path using the PathMapServer and PathMapLocal pair from the SQL Server settings.
std::string TCloudBackupService::LocalSqlPath(const std::string& serverPath) const {
    return MapServerPath(serverPath, FConfig.PathMapServer, FConfig.PathMapLocal);
}

void TCloudBackupService::Report(const TBackupPlan& plan, const std::string& stage,
                                 const std::string& message, bool uploadCompleted,
                                 const std::string& activeFile) {
    // A failing activity file must never stop a backup.
    try {
        // Only std::exception is caught here. Either way, the run goes on after the report.
        FDeps.ReportProgress(plan, stage, message, uploadCompleted, activeFile);
    } catch (const std::exception& e) {
        LogException("Plan aktivite kaydi (ilerleme) yazilamadi: " + plan.Name, e);
    }
}

TScriptRunResult TCloudBackupService::RunScript(const std::string& scriptName, const TJson& config,
                                                const std::string& mode, const TJson& payload) {
    TScriptRunResult result = RunBackupScript(FDeps.RunProcess, scriptName, config, mode, payload);
    // The script data is stored even when the run fails, so LastScriptData and the context
    // callback always reflect the most recent run.
    FLastScriptData = result.Data;
    return result;
}

// Folder plans need neither the SQL Server settings nor a database name. Firebird plans need
// Firebird enabled, and SQL Server plans need complete settings. Every non-folder plan needs
// AllDatabases or a non-blank database name.
void TCloudBackupService::CheckPreconditions(const TBackupPlan& plan) const {
    if (!IsFolderPlan(plan) && !IsFirebirdPlan(plan) && !IsConfigured(FConfig))
        throw EVaultrixError("MSSQL backup ayarlari eksik.");
    if (IsFirebirdPlan(plan) && !FFirebirdConfig.Enabled)
        throw EVaultrixError("Firebird backup ayarlari etkin degil.");
    if (!IsFolderPlan(plan) && !plan.AllDatabases && Trim(plan.DatabaseName).empty())
        throw EVaultrixError("Plan icin veritabani adi/yolu girilmemis.");
}

// Public entry for a plan run. Results and std::exception errors both come back through the
// out-parameters and the return value.
bool TCloudBackupService::BackupPlan(const TBackupPlan& plan, std::string& backupFilePath,
                                     std::string& resultMessage) {
    return Guarded(plan, backupFilePath, resultMessage,
                   [&] { return RunBackupPlan(plan, backupFilePath, resultMessage); });
}

bool TCloudBackupService::Guarded(const TBackupPlan& plan, std::string& backupFilePath,
                                  std::string& resultMessage, const std::function<bool()>& step) {
    // Both outputs are cleared so a failure never leaves values from an earlier call. A path the
    // step had already set before it threw is still reported with the error.
    backupFilePath.clear();
    resultMessage.clear();
    try {
        return step();
    } catch (const std::exception& e) {
        resultMessage = e.what();
        Report(plan, "Hata", resultMessage, false, backupFilePath);
        LogException("DB backup istisnasi", e);
        return false;
    }
}

bool TCloudBackupService::RunBackupPlan(const TBackupPlan& plan, std::string& backupFilePath,
                                        std::string& resultMessage) {
    // Runs first, so a badly configured plan fails before any folder is created or any script
    // runs.
    CheckPreconditions(plan);
    if (IsFolderPlan(plan))
        return RunFolderPlan(plan, backupFilePath, resultMessage);

    const std::string backupDir = GetLocalBackupDirectory(plan);
    // A folder is created only when it is local to this machine. An empty folder name skips
    // creation entirely.
    if (!backupDir.empty() && IsLocalFolder(plan, backupDir) && !ForceDirectories(backupDir))
        throw EVaultrixError("Yedek klasoru olusturulamadi: " + backupDir);
    if (IsFirebirdPlan(plan)) {
        bool ok = BackupFirebirdPlan(plan, backupFilePath, resultMessage);
        // History is written only after a successful Firebird run. SQL Server runs write their
        // history after their own upload.
        if (ok)
            WriteHistoryRecord(plan);
        return ok;
    }
    // AllDatabases asks the server for every database, system ones included. Otherwise the plan's
    // text is split into names.
    std::vector<std::string> databases =
        plan.AllDatabases ? AllServerDatabases(plan) : SplitDatabaseNames(plan);
    // ";" alone is not blank but names no database.
    if (databases.empty())
        throw EVaultrixError("Plan icin veritabani adi/yolu girilmemis.");
    // AllDatabases takes the multi-database path even when the server returns a single database,
    // so the result is always the per-database summary.
    if (databases.size() > 1 || plan.AllDatabases) {
        if (plan.CombineMultiDbArchive)
            return BackupSqlDatabasesCombined(plan, databases, backupFilePath, resultMessage);
        return RunMultiDatabaseLoop(plan, databases, backupFilePath, resultMessage);
    }
    // "Stok;" or "Stok" plus a line break names one database; the server knows it as "Stok".
    if (databases.front() != Trim(plan.DatabaseName)) {
        // Runs on a copy that carries the cleaned name, so the script and the file name get it
        // while the caller's plan stays untouched.
        TBackupPlan single = plan;
        single.DatabaseName = databases.front();
        std::string note;
        // The note is not used here because RunSingleSqlDatabase already appends it to
        // resultMessage.
        return RunSingleSqlDatabase(single, backupFilePath, resultMessage, note);
    }
    std::string note;
    return RunSingleSqlDatabase(plan, backupFilePath, resultMessage, note);
}

std::vector<std::string> TCloudBackupService::AllServerDatabases(const TBackupPlan& plan) {
    Report(plan, "SQL Backup", "Tum veritabanlari (sistem DB dahil) SQL sunucusundan sorgulaniyor.");
    std::vector<std::string> databases;
    std::string error;
    // Throws rather than returning an empty list, so Guarded reports both a listing failure and a
    // server with no databases as errors.
    if (!ListDatabases(databases, error, true))
        throw EVaultrixError("Tum veritabanlari listelenemedi: " + error);
    if (databases.empty())
        throw EVaultrixError("SQL Server uzerinde yedeklenecek veritabani bulunamadi.");
    return databases;
}

// Backs up the database, then uploads. History is written only after a successful upload, and
// ApplyTdeOutcome decides the final result from the upload result and the TDE findings.
bool TCloudBackupService::RunSingleSqlDatabase(const TBackupPlan& plan, std::string& backupFilePath,
                                               std::string& resultMessage, std::string& note) {
    TTdeCheckResult tde;
    note.clear();
    if (!BackupSqlDatabase(plan, backupFilePath, note, tde)) {
        // On a failed backup the script's message becomes the result, and the note is cleared so
        // callers never read a leftover note.
        resultMessage = note;
        note.clear();
        return false;
    }
    bool uploaded = false;
    {
        // The suspension object lives only in this block, so history deletes are held, if the TDE
        // check found an anomaly, only during the upload.
        const THistoryDeletesSuspension suspension(*FCloud, tde.Anomaly);
        uploaded = ArchiveAndUpload(plan, backupFilePath, resultMessage);
    }
    if (uploaded)
        WriteHistoryRecord(plan);
    const bool ok = ApplyTdeOutcome(plan, tde, uploaded, backupFilePath, resultMessage);
    // Example: the upload message becomes "upload message | note" when a full backup replaced the
    // requested differential one.
    if (!note.empty())
        resultMessage += " | " + note;
    return ok;
}

// Each name runs on its own plan copy inside Guarded, so one database's error is recorded and the
// loop goes on. Only a disk or quota error stops the remaining databases.
bool TCloudBackupService::RunMultiDatabaseLoop(const TBackupPlan& plan,
                                               const std::vector<std::string>& databases,
                                               std::string& backupFilePath, std::string& resultMessage) {
    std::vector<std::string> files, lines;
    int succeeded = 0, errors = 0;
    for (const std::string& name : databases) {
        TBackupPlan single = plan;
        single.DatabaseName = name;
        // AllDatabases is cleared so CheckPreconditions and the single run treat the copy as one
        // named database.
        single.AllDatabases = false;
        Report(plan, "SQL Backup", "Coklu DB yedekleniyor: " + name);
        std::string file, message, note;
        // The name came from the list: run it as one database, never split it again at ";".
        auto runOne = [&] {
            CheckPreconditions(single);
            return RunSingleSqlDatabase(single, file, message, note);
        };
        // Guarded clears file and message first and turns a thrown error into false, with an error
        // report for this database.
        if (Guarded(single, file, message, runOne)) {
            ++succeeded;
            // Only non-empty paths join the list, so backupFilePath gets no blank entries between
            // separators.
            if (!file.empty())
                files.push_back(file);
            lines.push_back(name + ": basarili" + (note.empty() ? "" : " - " + note));
            continue;
        }
        ++errors;
        lines.push_back(name + ": hatali - " + message);
        if (IsDiskSpaceError(message)) {
            lines.push_back(kDiskSpaceStopLine);
            break;
        }
    }
    // Example: with three databases where the second fails, the message is the count sentence for
    // 2 successes and 1 error, followed by the three status lines joined by " | ".
    backupFilePath = JoinTexts(files, "; ");
    resultMessage = Format("%d veritabani yedeklendi, %d hata.", succeeded, errors);
    if (!lines.empty())
        resultMessage += " " + JoinTexts(lines, " | ");
    // Any single failure fails the whole run, even though the successful databases were uploaded
    // and are listed.
    const bool ok = errors == 0;
    Report(plan, ok ? "Upload Tamamlandi" : "Hata", resultMessage, ok, backupFilePath);
    return ok;
}

// Folder plans skip every database step. The cloud steps sync the folder, and restore metadata and
// history are written only after a successful sync.
bool TCloudBackupService::RunFolderPlan(const TBackupPlan& plan, std::string& backupFilePath,
                                        std::string& resultMessage) {
    Report(plan, "Klasor Hazirlik", "Klasor dosyalari Drive hedefiyle esleniyor.");
    if (!FCloud->SyncFolderToDrive(plan, backupFilePath, resultMessage)) {
        Report(plan, "Hata", resultMessage, false, backupFilePath);
        return false;
    }
    FCloud->WriteRestoreMetadata(plan);
    Report(plan, "Upload Tamamlandi", resultMessage, true, backupFilePath);
    WriteHistoryRecord(plan);
    return true;
}

// A history failure never fails the backup. A false result or a thrown std::exception only becomes
// a warning in the log.
void TCloudBackupService::WriteHistoryRecord(const TBackupPlan& plan) {
    if (!plan.RecordBackupHistoryFirebase)
        return;
    const std::string label = PlanSourceLabel(plan);
    std::string error;
    try {
        // Uses the injected clock, so tests control the recorded time.
        if (FCloud->WriteBackupHistory(label, FDeps.Clock(), error))
            return;
    } catch (const std::exception& e) {
        error = e.what();
    }
    LogWarnFmt("Yedekleme gecmisi Firebase'e yazilamadi (%s): %s", label.c_str(), error.c_str());
}

// Tests the SQL Server settings through the script's test mode. The output folder is mapped first
// and created only when it maps to an absolute local path.
bool TCloudBackupService::TestConnection(std::string& errorMessage) {
    errorMessage.clear();
    try {
        if (!IsConfigured(FConfig))
            throw EVaultrixError("MSSQL backup ayarlari eksik.");
        const std::string outputDir = LocalSqlPath(Trim(FConfig.BackupOutputDir));
        if (!outputDir.empty() && IsAbsolutePath(outputDir))
            ForceDirectories(outputDir);
        TScriptRunResult result =
            RunScript(kSqlBackupScript, MSSQLScriptConfig(FConfig), "test", TJson::object());
        // The script's message is returned on success too, so callers can show it either way.
        errorMessage = result.Message;
        if (result.Success)
            LogInfo("SQL backup baglanti testi basarili");
        else
            LogWarnFmt("SQL backup baglanti testi basarisiz: %s", errorMessage.c_str());
        return result.Success;
    } catch (const std::exception& e) {
        errorMessage = e.what();
        LogException("SQL backup baglanti testi hatasi", e);
        return false;
    }
}

// Same shape as TestConnection but for the Firebird settings, with no folder step.
bool TCloudBackupService::TestFirebirdConnection(std::string& errorMessage) {
    errorMessage.clear();
    try {
        if (!FFirebirdConfig.Enabled)
            throw EVaultrixError("Firebird backup ayarlari etkin degil.");
        TScriptRunResult result =
            RunScript(kFirebirdBackupScript, FirebirdScriptConfig(FFirebirdConfig), "test", TJson::object());
        errorMessage = result.Message;
        if (result.Success)
            LogInfo("Firebird backup baglanti testi basarili");
        else
            LogWarnFmt("Firebird backup baglanti testi basarisiz: %s", errorMessage.c_str());
        return result.Success;
    } catch (const std::exception& e) {
        errorMessage = e.what();
        LogException("Firebird backup baglanti testi hatasi", e);
        return false;
    }
}

// Runs the script in listDatabases mode through its own work-folder files instead of RunScript, so
// FLastScriptData is left untouched.
bool TCloudBackupService::ListDatabases(std::vector<std::string>& databases, std::string& errorMessage,
                                        bool includeSystem) {
    databases.clear();
    errorMessage.clear();
    if (!IsConfigured(FConfig)) {
        errorMessage = "MSSQL backup ayarlari eksik.";
        return false;
    }
    const std::string scriptPath = GetScriptPath(kSqlBackupScript);
    TScriptRunFiles files(kListWorkFolder);
    files.WriteConfig(MSSQLScriptConfig(FConfig));
    // The payload asks for system databases only when includeSystem is true. Otherwise an empty
    // object is sent.
    files.WritePayloadText(includeSystem ? "{\"includeSystem\":true}" : "{}");
    try {
        if (!FileExists(scriptPath))
            throw EVaultrixError(MissingScriptMessage(kSqlBackupScript, scriptPath));
        TProcessResult process = RunScriptAndWait(FDeps.RunProcess, scriptPath, "listDatabases", files);
        std::optional<TJson> result;
        // A false return is reported together with the process exit code. A true return with no
        // value is reported as an unreadable result.
        if (!ReadScriptResult(files.ResultPath(), result))
            throw EVaultrixError("SQL veritabani listeleme sonucu uretmedi. Cikis kodu: " +
                                 std::to_string(process.ExitCode));
        if (!result)
            throw EVaultrixError("SQL veritabani listeleme sonucu okunamadi.");
        errorMessage = JsonTextMember(*result, "message");
        const bool ok = ResultBool(*result, "success");
        // Names are taken only on success and only from an array member. Anything else leaves the
        // list empty, while the return value still follows the script's success flag.
        if (ok && result->contains("databases") && (*result)["databases"].is_array())
            for (const TJson& name : (*result)["databases"])
                databases.push_back(JsonValueText(name));
        return ok;
    } catch (const std::exception& e) {
        errorMessage = e.what();
        LogException("SQL veritabani listeleme hatasi", e);
        return false;
    }
}

// This method and the ones below clear their outputs here, then forward to the cloud steps
// unchanged. Callers therefore start from empty results whatever the cloud step does.
bool TCloudBackupService::ListPlanDriveBackups(const TBackupPlan& plan, std::vector<TDriveFileInfo>& files,
                                               std::string& resultMessage) {
    files.clear();
    resultMessage.clear();
    return FCloud->ListPlanDriveBackups(plan, files, resultMessage);
}

bool TCloudBackupService::DownloadDriveBackupFile(const TDriveFileInfo& fileInfo, const std::string& destPath,
                                                  std::string& resultMessage) {
    resultMessage.clear();
    return FCloud->DownloadDriveBackupFile(fileInfo, destPath, resultMessage);
}

bool TCloudBackupService::DownloadPlanBackups(const TBackupPlan& plan, const std::string& destDir,
                                              std::string& resultMessage) {
    resultMessage.clear();
    return FCloud->DownloadPlanBackups(plan, destDir, resultMessage);
}

bool TCloudBackupService::DownloadAccountRestoreData(std::string& resultMessage) {
    resultMessage.clear();
    return FCloud->DownloadAccountRestoreData(resultMessage);
}

bool TCloudBackupService::ListDriveFileRevisions(const std::string& fileID,
                                                 std::vector<TDriveRevisionInfo>& revisions,
                                                 std::string& resultMessage) {
    revisions.clear();
    resultMessage.clear();
    return FCloud->ListDriveFileRevisions(fileID, revisions, resultMessage);
}

bool TCloudBackupService::DownloadDriveFileRevision(const std::string& fileID, const std::string& revisionID,
                                                    const std::string& destPath, std::string& resultMessage) {
    resultMessage.clear();
    return FCloud->DownloadDriveFileRevision(fileID, revisionID, destPath, resultMessage);
}

} // namespace vaultrix

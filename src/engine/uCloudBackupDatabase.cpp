// Database backups of the engine: SQL Server one by one or combined, Firebird files, and the
// archive step before the upload.
#include "engine/uCloudBackup.h"
#include "engine/uRarArchive.h"
#include "foundation/uLogger.h"
#include "platform/uAtomicFile.h"
#include "platform/uErrors.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Used when the reported path, after mapping, does not exist on this machine. The text tells the
// user how to set up the folder mapping.
std::string UnreachableBackupMessage(const std::string& path) {
    return "SQL backup olustu ancak uygulama backup dosyasina erisemedi: " + path +
           ". Uzak SQL Server kullaniyorsaniz sunucunun yedek klasorunu bu makineye baglayin (or. "
           "/mnt/sqlyedek) ve SQL Server ayarlarinda klasor eslemesini girin: sunucunun gordugu yol "
           "(config.ini [MSSQLBackup] PathMapServer, or. D:\\Yedek) ve bu makinedeki yolu (PathMapLocal).";
}

// The script's word on a full backup it took because the server refused the differential one.
std::string FullInPlaceOfDiffNote(const std::string& requested, const TJson& data) {
    // Returns empty unless a Diff was requested and the script reports that it took a Full backup
    // instead. A missing backupNote falls back to a fixed note.
    if (requested != "Diff" || JsonTextMember(data, "backupType") != "Full")
        return {};
    const std::string note = JsonTextMember(data, "backupNote");
    return note.empty() ? "Fark yedegi yerine tam yedek alindi." : note;
}

// The tools write under their own umask (gbak 0644 under 022); a backup holds the whole
// database, so no other local user may read it.
void RestrictBackupFile(const std::string& path) {
    // A failure only logs a warning, and the backup goes on.
    std::string error;
    if (!RestrictWrittenFile(path, error))
        LogWarnFmt("Yedek dosyasi diger kullanicilara kapatilamadi: %s (%s)", path.c_str(), error.c_str());
}

// The copy names one database and clears AllDatabases, so the single-database steps never expand
// the plan again.
TBackupPlan PlanForDatabase(const TBackupPlan& plan, const std::string& database) {
    TBackupPlan copy = plan;
    copy.DatabaseName = database;
    copy.AllDatabases = false;
    return copy;
}

} // namespace

// Runs the steps in order: TDE precheck, cleanup only when there is no anomaly, the script backup,
// then the header check. Any thrown std::exception becomes false with its message and an error
// report.
bool TCloudBackupService::BackupSqlDatabase(const TBackupPlan& plan, std::string& backupFilePath,
                                            std::string& message, TTdeCheckResult& tde) {
    backupFilePath.clear();
    message.clear();
    // Resetting tde keeps a reused result from carrying an anomaly over from an earlier database.
    tde = {};
    try {
        Report(plan, "TDE Kontrol", "Veritabani sifreleme (TDE) durumu dogrulaniyor.");
        PrecheckTde(plan, tde);
        // An anomaly skips the cleanup of old local and Drive backups, so earlier backups stay as
        // they are.
        if (tde.Anomaly) {
            Report(plan, "TDE Uyari",
                   "TDE anomalisi tespit edildi; eski yedeklerin temizligi (retention) donduruldu.");
        } else {
            Report(plan, "Temizlik", "Eski yerel ve Drive yedekleri kontrol ediliyor.");
            FCloud->CleanupBeforeBackup(plan);
        }
        Report(plan, "SQL Backup", "Veritabani yedegi aliniyor.");
        // The clock is read once, so the kind and both file names are derived from the same
        // moment.
        const TDateTime now = FDeps.Clock();
        const std::string kind = SqlBackupKind(plan, now);
        TJson payload = TJson::object();
        payload["databaseName"] = plan.DatabaseName;
        payload["backupDirectory"] = GetBackupDirectory(plan);
        payload["backupFileName"] = BackupFileNameOfKind(plan, kind);
        payload["useCompression"] = plan.UseCompression;
        payload["backupType"] = kind;
        // Where a full backup goes when the server cannot take the differential one.
        if (kind == "Diff")
            payload["fullBackupFileName"] = BackupFileNameOfKind(plan, "Full");
        TScriptRunResult result = RunScript(kSqlBackupScript, MSSQLScriptConfig(FConfig), "backup", payload);
        if (!result.Success) {
            message = result.Message;
            // The anomaly text is prefixed so that a failed backup still shows the TDE warning.
            if (tde.Anomaly)
                message = "[TDE UYARISI] " + tde.AnomalyText + " | " + message;
            Report(plan, "Hata", message, false, backupFilePath);
            return false;
        }
        // The script reports the path as the server sees it, so it is mapped before the existence
        // check. An unmapped remote path fails that check.
        backupFilePath = LocalSqlPath(result.BackupFilePath);
        if (backupFilePath.empty() || !FileExists(backupFilePath))
            throw EVaultrixError(UnreachableBackupMessage(backupFilePath));
        RestrictBackupFile(backupFilePath);
        message = FullInPlaceOfDiffNote(kind, result.Data);
        if (!message.empty())
            LogWarnFmt("%s: %s", plan.DatabaseName.c_str(), message.c_str());
        // Runs only after a successful backup and adds its findings to tde for the caller.
        EvaluateBackupHeader(plan, tde);
        return true;
    } catch (const std::exception& e) {
        message = e.what();
        Report(plan, "Hata", message, false, backupFilePath);
        LogException("DB backup istisnasi", e);
        return false;
    }
}

// Backs up each database to its own file, then packs all successful files into one archive and
// uploads it once. A failed database is listed and skipped, and a disk or quota error stops the
// rest.
bool TCloudBackupService::BackupSqlDatabasesCombined(const TBackupPlan& plan,
                                                     const std::vector<std::string>& databases,
                                                     std::string& backupFilePath,
                                                     std::string& resultMessage) {
    std::vector<std::string> names, files, lines, tdeWarnings;
    int errors = 0;
    for (const std::string& name : databases) {
        TBackupPlan single = PlanForDatabase(plan, name);
        Report(single, "SQL Backup", "Birlesik arsiv icin yedekleniyor: " + name);
        std::string file, message;
        TTdeCheckResult tde;
        if (!BackupSqlDatabase(single, file, message, tde)) {
            ++errors;
            lines.push_back(name + ": hatali - " + message);
            if (IsDiskSpaceError(message)) {
                lines.push_back(kDiskSpaceStopLine);
                break;
            }
            continue;
        }
        names.push_back(name);
        files.push_back(file);
        lines.push_back(name + ": basarili" + (message.empty() ? "" : " - " + message));
        if (tde.Anomaly)
            tdeWarnings.push_back(Format("[TDE UYARISI] %s: %s", name.c_str(), tde.AnomalyText.c_str()));
    }
    // With nothing to archive the run fails without uploading. For example, two failed databases
    // give the count "0 ... 2 hata." followed by both status lines.
    if (names.empty()) {
        resultMessage = Format("0 veritabani yedeklendi, %d hata. ", errors) + JoinTexts(lines, " | ");
        Report(plan, "Hata", resultMessage);
        return false;
    }
    std::string uploadMessage;
    bool uploaded = false;
    {
        // History deletes are held during the upload when any included database showed a TDE
        // anomaly.
        const THistoryDeletesSuspension suspension(*FCloud, !tdeWarnings.empty());
        uploaded = ArchiveAndUploadCombined(plan, names, files, uploadMessage);
    }
    backupFilePath = JoinTexts(files, "; ");
    resultMessage = Format("%d veritabani birlesik arsivde yedeklendi, %d hata. ",
                           static_cast<int>(names.size()), errors) +
                    uploadMessage;
    if (!lines.empty())
        resultMessage += " | " + JoinTexts(lines, " | ");
    if (!tdeWarnings.empty())
        resultMessage += " | " + JoinTexts(tdeWarnings, " | ");
    // History is written whenever the archive was uploaded, even if some databases failed.
    if (uploaded)
        WriteHistoryRecord(plan);
    // On partial success the archive of the good databases is still uploaded, but the run reports
    // failure.
    const bool ok = uploaded && errors == 0;
    Report(plan, ok ? "Upload Tamamlandi" : "Hata", resultMessage, ok, backupFilePath);
    return ok;
}

// Expands the plan into database files. A single file is backed up directly, and several files are
// looped with the same disk-error stop rule as the SQL Server loop.
bool TCloudBackupService::BackupFirebirdPlan(const TBackupPlan& plan, std::string& backupFilePath,
                                             std::string& resultMessage) {
    const std::vector<std::string> files = ListFirebirdDatabaseFiles(plan);
    if (files.empty()) {
        resultMessage =
            IsFirebirdFolderSource(plan)
                ? "Belirtilen klasorde Firebird veritabani (.fdb/.gdb/.ib) bulunamadi: " + plan.DatabaseName
                : "Firebird veritabani yolu bos veya bulunamadi.";
        Report(plan, "Hata", resultMessage);
        return false;
    }
    // A single file keeps BackupFirebirdDatabase's own message instead of a per-database summary.
    if (files.size() == 1)
        return BackupFirebirdDatabase(PlanForDatabase(plan, files.front()), backupFilePath, resultMessage);

    Report(plan, "Firebird Backup",
           Format("%d veritabani yedeklenecek (kaynak: %s).", static_cast<int>(files.size()),
                  Trim(plan.DatabaseName).c_str()));
    std::vector<std::string> kept, lines;
    int succeeded = 0, errors = 0;
    for (const std::string& file : files) {
        TBackupPlan single = PlanForDatabase(plan, file);
        Report(single, "Firebird Backup", Format("Coklu DB yedekleniyor: %s", file.c_str()));
        std::string path, message;
        if (BackupFirebirdDatabase(single, path, message)) {
            ++succeeded;
            if (!path.empty())
                kept.push_back(path);
            lines.push_back(ExtractFileName(file) + ": basarili");
            continue;
        }
        ++errors;
        lines.push_back(ExtractFileName(file) + ": hatali - " + message);
        if (IsDiskSpaceError(message)) {
            lines.push_back(kDiskSpaceStopLine);
            break;
        }
    }
    backupFilePath = JoinTexts(kept, "; ");
    resultMessage = Format("%d veritabani yedeklendi, %d hata.", succeeded, errors);
    if (!lines.empty())
        resultMessage += " " + JoinTexts(lines, " | ");
    const bool ok = errors == 0 && succeeded > 0;
    Report(plan, ok ? "Upload Tamamlandi" : "Hata", resultMessage, ok, backupFilePath);
    return ok;
}

// Each Firebird file gets its own cleanup, backup, archive and upload. There is no TDE step, and
// the reported path is used as given, with no mapping.
bool TCloudBackupService::BackupFirebirdDatabase(const TBackupPlan& plan, std::string& backupFilePath,
                                                 std::string& message) {
    backupFilePath.clear();
    message.clear();
    Report(plan, "Temizlik", "Eski yerel ve Drive yedekleri kontrol ediliyor: " + plan.DatabaseName);
    FCloud->CleanupBeforeBackup(plan);
    Report(plan, "Firebird Backup", "Veritabani yedegi aliniyor: " + plan.DatabaseName);
    TJson payload = TJson::object();
    payload["databasePath"] = plan.DatabaseName;
    payload["backupDirectory"] = GetBackupDirectory(plan);
    payload["backupFileName"] = BuildBackupFileName(plan, FDeps.Clock());
    TScriptRunResult result =
        RunScript(kFirebirdBackupScript, FirebirdScriptConfig(FFirebirdConfig), "backup", payload);
    if (!result.Success) {
        message = result.Message;
        Report(plan, "Hata", message);
        return false;
    }
    backupFilePath = result.BackupFilePath;
    if (backupFilePath.empty() || !FileExists(backupFilePath))
        throw EVaultrixError("Firebird backup tamamlandi ancak .fbk dosyasina erisemedi: " + backupFilePath);
    RestrictBackupFile(backupFilePath);
    return ArchiveAndUpload(plan, backupFilePath, message);
}

// Archives only when encryption is on or the file needs splitting. An encryption failure fails the
// upload, while a failed automatic split falls back to uploading the raw file.
bool TCloudBackupService::ArchiveAndUpload(const TBackupPlan& plan, std::string& backupFilePath,
                                           std::string& message) {
    message.clear();
    const std::string source = backupFilePath;
    std::vector<std::string> files = {source};
    bool archived = false;
    // A RarSplitVolumeMB of 0 turns automatic splitting off whatever the file size. Otherwise
    // RarSplitNeeded decides from the plan and the source file's size.
    const bool autoSplit =
        plan.RarSplitVolumeMB > 0 && FileExists(source) && RarSplitNeeded(plan, FileSize(source));
    if (plan.UseRarEncryption || autoSplit) {
        Report(plan, "RAR Arsivleme", "Backup dosyasi RAR arsivine cevriliyor.", false, source);
        TRarArchiveResult rar = CreateRarArchive(FDeps.RunProcess, plan, source);
        if (rar.Success) {
            LogInfoFmt("RAR arsivi olusturuldu (%d parca): %s", static_cast<int>(rar.Files.size()),
                       source.c_str());
            files = rar.Files;
            archived = true;
        } else if (plan.UseRarEncryption) {
            message = rar.ErrorText;
            Report(plan, "Hata", message, false, source);
            return false;
        } else {
            LogWarnFmt("Otomatik RAR bolme basarisiz, ham dosya bolunmemis yuklenecek: %s",
                       rar.ErrorText.c_str());
        }
    }
    // When archived, the cloud steps get the .rar name with the source's base name instead of the
    // raw backup's name.
    const std::string restoreSource = archived ? ChangeFileExt(source, ".rar") : source;
    return FCloud->UploadBackupFiles(plan, files, restoreSource, backupFilePath, message);
}

// A combined archive is always built, even without encryption, in the local backup folder with the
// combined prefix. A RAR failure fails the whole combined upload.
bool TCloudBackupService::ArchiveAndUploadCombined(const TBackupPlan& plan,
                                                   const std::vector<std::string>& databases,
                                                   const std::vector<std::string>& files,
                                                   std::string& message) {
    message.clear();
    if (files.empty()) {
        message = "Birlestirilecek yedek dosyasi bulunamadi.";
        Report(plan, "Hata", message);
        return false;
    }
    Report(plan, "RAR Arsivleme",
           Format("%d veritabani tek RAR arsivinde birlestiriliyor.", static_cast<int>(files.size())));
    TRarArchiveResult rar = CreateCombinedRarArchive(
        FDeps.RunProcess, plan, files, CombinedArchivePrefix(plan), GetLocalBackupDirectory(plan));
    if (!rar.Success) {
        message = rar.ErrorText;
        Report(plan, "Hata", message);
        return false;
    }
    // Passes both the archive parts and the original backup files to the cloud step.
    return FCloud->UploadCombinedArchive(plan, databases, rar.Files, files, message);
}

} // namespace vaultrix

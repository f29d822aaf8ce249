/*
 * Builds the production cloud steps the engine calls. These consist of a Google OAuth client
 * picked from config.ini and the active account record, a Drive client on it, an uploader, and a
 * retrieval helper that uses the uploader. Each upload step settles account encryption once before
 * forwarding to the uploader or folder sync. If this fails, the step throws, so nothing leaves
 * unencrypted. Download steps settle only the local key and just log a failure. The engine's
 * callbacks are wrapped into the uploader's context as lambdas that hold raw pointers to the Drive
 * client this object owns.
 */
#include "engine/uEngineCloudSteps.h"

#include <algorithm>

#include "clouddb/uFirebaseActiveAccount.h"
#include "clouddb/uFirebaseServiceStatus.h"
#include "drive/uAccountDriveContext.h"
#include "drive/uDriveQuotaManager.h"
#include "engine/uAccountEncryption.h"
#include "engine/uBackupRetention.h"
#include "engine/uBackupRetrieval.h"
#include "engine/uBackupScripts.h"
#include "engine/uBackupUpload.h"
#include "engine/uFolderSync.h"
#include "foundation/uAppConfig.h"
#include "foundation/uLogger.h"
#include "foundation/uRequestPacer.h"
#include "platform/uJson.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

// The OAuth client of config.ini, replaced member by member by the account record's override.
std::unique_ptr<TGoogleAuth> CreateAccountGoogleAuth(TAppConfig& config) {
    std::string clientID = config.GetClientID();
    std::string clientSecret = config.GetClientSecret();
    TFirebaseManagedAccount account;
    std::string error;
    // Any result other than Found or Failed keeps the config.ini client without a message.
    const TLookupResult record = LookupActiveAccountRecord(account, error);
    if (record == TLookupResult::Found) {
        // Each field is replaced only if the record's value is non-blank. A record with only a
        // secret keeps config.ini's client ID and uses the record's secret.
        if (!Trim(account.OAuthClientID).empty())
            clientID = account.OAuthClientID;
        if (!Trim(account.OAuthClientSecret).empty())
            clientSecret = account.OAuthClientSecret;
    } else if (record == TLookupResult::Failed) {
        // The account's own client is unknown; the Drive requests say soon whether the default
        // one is refused.
        LogWarnFmt("Hesap kaydi okunamadi, varsayilan Google istemcisi kullaniliyor: %s", error.c_str());
    }
    auto auth = std::make_unique<TGoogleAuth>(clientID, clientSecret, config.GetAuthPort(), false);
    // Tokens come from the cache file before the first request, so a run can reuse an earlier
    // sign-in.
    auth->LoadTokens(config.GetGoogleTokenCachePath());
    return auth;
}

namespace {

// Script data that is not a JSON object, for example when no script ran, yields empty text.
std::string TextOf(const TJson& data, const char* key) {
    return data.is_object() ? JsonTextMember(data, key) : std::string();
}

class TDriveCloudSteps : public IEngineCloudSteps {
public:
    // Construction order matters: the Drive client is built on *FAuth, and retrieval is built on
    // *FUploader. The members are declared in the same order, so the dependents are destroyed
    // before what they use.
    explicit TDriveCloudSteps(const TEngineCloudContext& context) {
        TAppConfig& config = TAppConfig::Instance();
        FAuth = CreateAccountGoogleAuth(config);
        FDrive = std::make_unique<TGoogleDrive>(*FAuth);
        const double rate = config.GetDriveRequestsPerSecond();
        DriveRequestPacer().SetRate(rate, rate);
        // Cancellation is wired only when the engine supplies a check.
        if (context.Cancelled)
            FDrive->SetCancelCheck(context.Cancelled);
        FUploader = std::make_unique<TBackupUploader>(MakeContext(context, config));
        FRetrieval = std::make_unique<TBackupRetrieval>(*FUploader);
    }

    // Folder plans skip all of this. Local copies are pruned first, then Drive copies (only when
    // retention days are positive), then failed backups. Without a BackupDirectory callback, dir
    // is empty.
    void CleanupBeforeBackup(const TBackupPlan& plan) override {
        if (IsFolderPlan(plan))
            return;
        const auto& c = FUploader->Context();
        const std::string dir = c.BackupDirectory ? c.BackupDirectory(plan) : std::string();
        const TDateTime now = FUploader->Now();
        CleanupLocalBackups(plan, dir, now);
        if (plan.LocalBackupRetentionDays > 0) {
            // Errors finding the folder end the database backup before it starts.
            FUploader->EnsureGoogleToken();
            const std::string folder = FUploader->GetPlanDriveFolderID(plan);
            CleanupDriveBackups(*FDrive, folder, plan, FUploader->GetPlanDatabases(plan), now);
        }
        CleanupFailedBackups(plan, dir, "", now);
    }

    bool UploadBackupFiles(const TBackupPlan& plan, const std::vector<std::string>& files,
                           const std::string& restoreSource, std::string& backupFilePath,
                           std::string& message) override {
        // May throw before anything is uploaded when the account's encryption cannot be settled.
        ResolveEncryptionForUploads();
        return FUploader->UploadBackupFiles(
            plan, files, restoreSource, ArchivedSource(plan, files, restoreSource), backupFilePath, message);
    }

    void SetHistoryDeletesSuspended(bool suspended) override {
        FUploader->SetHistoryDeletesSuspended(suspended);
    }
    bool UploadCombinedArchive(const TBackupPlan& plan, const std::vector<std::string>& databases,
                               const std::vector<std::string>& archiveFiles,
                               const std::vector<std::string>& databaseFiles, std::string& message) override {
        ResolveEncryptionForUploads();
        return FUploader->UploadCombinedArchive(plan, databases, archiveFiles, databaseFiles, message);
    }

    bool SyncFolderToDrive(const TBackupPlan& plan, std::string& backupFilePath,
                           std::string& message) override {
        ResolveEncryptionForUploads();
        // A fresh folder sync is built on each call from the uploader's context.
        TFolderSync sync(FolderSyncContextFor(*FUploader));
        return sync.SyncFolderToDrive(plan, backupFilePath, message);
    }
    void WriteRestoreMetadata(const TBackupPlan& plan) override {
        // A resolution failure skips only the metadata, and the backup result is left as it is.
        try {
            ResolveEncryptionForUploads();
        } catch (const std::exception& e) {
            LogException("Geri yukleme metadata kaydi basarisiz (yedek etkilenmedi)", e);
            return;
        }
        FUploader->WriteRestoreMetadata(plan, "");
    }
    bool WriteBackupHistory(const std::string& sourceLabel, TDateTime when, std::string& errorText) override {
        // The namespace qualifier calls the free function; the unqualified name would resolve to
        // this member itself.
        return vaultrix::WriteBackupHistory(sourceLabel, when, errorText);
    }

    bool ListPlanDriveBackups(const TBackupPlan& plan, std::vector<TDriveFileInfo>& files,
                              std::string& message) override {
        return FRetrieval->ListPlanDriveBackups(plan, files, message);
    }
    bool DownloadDriveBackupFile(const TDriveFileInfo& fileInfo, const std::string& destPath,
                                 std::string& message) override {
        ResolveEncryptionForDownloads();
        return ExplainDownload(FRetrieval->DownloadDriveBackupFile(fileInfo, destPath, message), message);
    }
    bool DownloadPlanBackups(const TBackupPlan& plan, const std::string& destDir,
                             std::string& message) override {
        ResolveEncryptionForDownloads();
        return ExplainDownload(FRetrieval->DownloadPlanBackups(plan, destDir, message), message);
    }
    bool DownloadAccountRestoreData(std::string& message) override {
        ResolveEncryptionForDownloads();
        return ExplainDownload(FRetrieval->DownloadAccountRestoreData(message), message);
    }
    bool ListDriveFileRevisions(const std::string& fileID, std::vector<TDriveRevisionInfo>& revisions,
                                std::string& message) override {
        return FRetrieval->ListDriveFileRevisions(fileID, revisions, message);
    }
    bool DownloadDriveFileRevision(const std::string& fileID, const std::string& revisionID,
                                   const std::string& destPath, std::string& message) override {
        ResolveEncryptionForDownloads();
        return ExplainDownload(FRetrieval->DownloadDriveFileRevision(fileID, revisionID, destPath, message),
                               message);
    }

private:
    TAccountEncryption& Encryption() {
        if (!FEncryption) {
            // The lambda holds a raw pointer to the uploader. This works because FEncryption is
            // declared after FUploader and is destroyed before it.
            TBackupUploader* uploader = FUploader.get();
            FEncryption = std::make_unique<TAccountEncryption>(
                *FDrive, [uploader] { return uploader->GetAccountRootFolderID(); },
                TAppConfig::Instance().GetConfigDir(), ActiveAccountNames());
        }
        return *FEncryption;
    }

    // Once per run, before its first upload: an account that encrypts never sends a clear byte.
    void ResolveEncryptionForUploads() {
        if (FUploadsResolved)
            return;
        FUploader->EnsureGoogleToken();
        const TEncryptionDecision d = Encryption().ResolveForUploads();
        for (const auto& w : d.Warnings)
            LogWarn(w);
        // Throwing before SetContentKey leaves both flags false, so the next upload step tries the
        // resolution again.
        if (d.Fail) {
            LogError(d.Message);
            throw EVaultrixError(d.Message);
        }
        FDrive->SetContentKey(d.Key, d.Encrypt);
        if (d.Encrypt)
            LogInfoFmt("Yuklemeler sifreli gidiyor (anahtar %s).", d.Key->KeyIDHex().c_str());
        // Marking downloads resolved too stops a later download step from calling SetContentKey
        // with encryption off, which would switch off encryption for any upload after it.
        FUploadsResolved = FDownloadsResolved = true;
    }

    // Downloads need only the key this machine holds; nothing is uploaded after them.
    void ResolveEncryptionForDownloads() {
        if (FDownloadsResolved)
            return;
        // Set before the attempt, so a failed key read is logged once and not retried on every
        // download.
        FDownloadsResolved = true;
        try {
            const TEncryptionDecision d = Encryption().ResolveForDownloads();
            for (const auto& w : d.Warnings)
                LogWarn(w);
            FDrive->SetContentKey(d.Key, false);
        } catch (const std::exception& e) {
            LogException("Sifreleme anahtari okunamadi", e);
        }
    }

    // A download that failed on a machine without the key of an account that has one says so.
    bool ExplainDownload(bool ok, std::string& message) {
        // The result itself never changes; only the message does. The message is rewritten only
        // when no content key is loaded, the message does not already name the unlock command, and
        // the account has an encryption record. For example, "404" becomes the no-key text
        // followed by " (404)".
        if (ok || FDrive->ContentKey())
            return ok;
        try {
            if (message.find("vaultrixctl encryption unlock") == std::string::npos &&
                Encryption().AccountHasRecord())
                message = std::string(kNoKeyOnMachineMessage) + (message.empty() ? "" : " (" + message + ")");
        } catch (const std::exception& e) {
            LogException("Sifreleme kaydi okunamadi", e);
        }
        return ok;
    }

    TDriveBackupContext MakeContext(const TEngineCloudContext& context, TAppConfig& config) {
        TDriveBackupContext c;
        c.Auth = FAuth.get();
        c.Drive = FDrive.get();
        // RootFolderID is trimmed, and the lambdas below capture that trimmed value and the raw
        // Drive pointer. Because of this, the context stays usable only while this object's FDrive
        // lives.
        c.RootFolderID = Trim(config.GetRootFolderID());
        c.ConfigDir = config.GetConfigDir();
        TGoogleDrive* drive = FDrive.get();
        const std::string root = c.RootFolderID;
        c.EnsureAccountFolder = [drive, root](std::string& folderID, std::string& errorText) {
            return EnsureActiveAccountFolder(*drive, root, folderID, errorText);
        };
        c.CheckQuota = [drive, root](int64_t bytes, std::string& errorText) {
            return EnsureQuotaAvailable(*drive, root, bytes, errorText);
        };
        // Without an engine runner, the default process runner copies locked files.
        auto runner = context.RunProcess ? context.RunProcess : DefaultProcessRunner();
        c.CopyLockedFile = [runner](const std::string& source, const std::string& destination,
                                    std::string& copyPath, std::string& errorText) {
            return CopyLockedFileWithScript(runner, source, destination, copyPath, errorText);
        };
        c.Report = context.Report;
        c.OnUploadProgress = context.OnUploadProgress;
        c.OnDownloadProgress = context.OnDownloadProgress;
        c.Clock = context.Clock;
        c.SqlServer = context.SqlServer;
        c.FirebirdServer = context.FirebirdServer;
        auto scriptData = context.LastScriptData;
        // The script-data callback is called only when the uploader asks, so it sees the latest
        // script run. Without a callback, the result is empty.
        c.ScriptDbFiles = [scriptData] {
            return scriptData ? ReadScriptDbFiles(scriptData()) : std::vector<TRestoreDbFile>();
        };
        c.ScriptDbFilesError = [scriptData] {
            return scriptData ? TextOf(scriptData(), "bakFileListError") : std::string();
        };
        auto list = context.ListServerDatabases;
        c.ListServerDatabases = [list](std::vector<std::string>& databases) {
            // Returns false when the engine gave no lister, and the lister's error text is
            // dropped.
            std::string error;
            return list && list(databases, error);
        };
        c.BackupDirectory = context.BackupDirectory;
        return c;
    }

    // The backup file an archive was made from (deleted with it after upload), or empty.
    static std::string ArchivedSource(const TBackupPlan& plan, const std::vector<std::string>& files,
                                      const std::string& restoreSource) {
        // Only a .rar restore source has an archived source. On an SQL plan, "db.rar" maps to
        // "db.bak", which is returned if it exists and is not itself among the files being
        // uploaded.
        if (!EndsText(".rar", restoreSource))
            return {};
        const std::string source = ChangeFileExt(restoreSource, IsFirebirdPlan(plan) ? ".fbk" : ".bak");
        if (std::find(files.begin(), files.end(), source) != files.end() || !FileExists(source))
            return {};
        return source;
    }

    std::unique_ptr<TGoogleAuth> FAuth;
    // Declaration order fixes both construction and reverse destruction, so each member outlives
    // every member that refers to it.
    std::unique_ptr<TGoogleDrive> FDrive;
    std::unique_ptr<TBackupUploader> FUploader;
    std::unique_ptr<TBackupRetrieval> FRetrieval;
    std::unique_ptr<TAccountEncryption> FEncryption;
    bool FUploadsResolved = false;
    bool FDownloadsResolved = false;
};

} // namespace

// The engine gets the Drive-backed implementation behind the IEngineCloudSteps interface.
std::unique_ptr<IEngineCloudSteps> CreateProductionCloudSteps(const TEngineCloudContext& context) {
    return std::make_unique<TDriveCloudSteps>(context);
}

} // namespace vaultrix

#include "engine/uEngineCloudSteps.h"

#include "foundation/uLogger.h"

namespace vaultrix {

namespace {

// Nothing reaches Drive or the account database: every upload says so and fails, nothing is
// cleaned up (no retention without the Drive side), local files stay where they are.
class TPendingCloudSteps : public IEngineCloudSteps {
public:
    explicit TPendingCloudSteps(TEngineCloudContext context) : FContext(std::move(context)) {}

    void CleanupBeforeBackup(const TBackupPlan& plan) override {
        LogInfoFmt("Eski yedek temizligi atlandi (bu surumde bulunmuyor): %s", plan.Name.c_str());
    }

    bool UploadBackupFiles(const TBackupPlan& plan, const std::vector<std::string>& files, const std::string&,
                           std::string& backupFilePath, std::string& message) override {
        if (!files.empty())
            backupFilePath = files.front();
        message = std::string(kUploadMissingMessage) + " Yerel dosya: " + backupFilePath;
        Report(plan, "Hata", message, backupFilePath);
        return false;
    }

    bool UploadCombinedArchive(const TBackupPlan& plan, const std::vector<std::string>&,
                               const std::vector<std::string>& archiveFiles, const std::vector<std::string>&,
                               std::string& message) override {
        message = std::string(kUploadMissingMessage) +
                  " Yerel arsiv: " + (archiveFiles.empty() ? std::string() : archiveFiles.front());
        Report(plan, "Hata", message, archiveFiles.empty() ? std::string() : archiveFiles.front());
        return false;
    }

    bool SyncFolderToDrive(const TBackupPlan& plan, std::string& backupFilePath,
                           std::string& message) override {
        backupFilePath = plan.SourceFolder;
        message = "Klasor yedekleme (Drive esitleme) bu surumde bulunmuyor; hicbir dosya yuklenmedi.";
        return false;
    }

    void WriteRestoreMetadata(const TBackupPlan&) override {}

    bool WriteBackupHistory(const std::string&, TDateTime, std::string& errorText) override {
        errorText = kHistoryMissingMessage;
        return false;
    }

    bool ListPlanDriveBackups(const TBackupPlan&, std::vector<TDriveFileInfo>&,
                              std::string& message) override {
        return Missing(message);
    }
    bool DownloadDriveBackupFile(const TDriveFileInfo&, const std::string&, std::string& message) override {
        return Missing(message);
    }
    bool DownloadPlanBackups(const TBackupPlan&, const std::string&, std::string& message) override {
        return Missing(message);
    }
    bool DownloadAccountRestoreData(std::string& message) override { return Missing(message); }
    bool ListDriveFileRevisions(const std::string&, std::vector<TDriveRevisionInfo>&,
                                std::string& message) override {
        return Missing(message);
    }
    bool DownloadDriveFileRevision(const std::string&, const std::string&, const std::string&,
                                   std::string& message) override {
        return Missing(message);
    }

private:
    static bool Missing(std::string& message) {
        message = kDriveMissingMessage;
        return false;
    }

    void Report(const TBackupPlan& plan, const std::string& stage, const std::string& message,
                const std::string& activeFile) {
        if (FContext.Report)
            FContext.Report(plan, stage, message, false, activeFile);
    }

    TEngineCloudContext FContext;
};

} // namespace

std::unique_ptr<IEngineCloudSteps> CreateProductionCloudSteps(const TEngineCloudContext& context) {
    return std::make_unique<TPendingCloudSteps>(context);
}

} // namespace vaultrix

// The retrieval commands a headless server needs: a plan's Drive backups, a file's revisions
// and their downloads, with progress on standard error.
#include <cstdio>
#include <memory>

#include "engine/uCloudBackup.h"
#include "foundation/uAppConfig.h"
#include "platform/uTextUtils.h"
#include "uCtlCommands.h"

namespace vaultrix::ctl {

namespace {

// Builds a fresh backup service from the SQL Server backup settings and hooks its download
// progress to standard error. Each command calls this once, so every run starts with its own
// progress state.
std::unique_ptr<TCloudBackupService> MakeEngine() {
    auto engine = std::make_unique<TCloudBackupService>(TAppConfig::Instance().GetMSSQLBackupConfig());
    // The last printed percent lives in a shared_ptr because the callback is stored by value and
    // must keep this value between calls. It starts at -1, so the first report always prints.
    auto last = std::make_shared<int>(-1);
    engine->SetOnDownloadProgress([last](int64_t done, int64_t total) {
        // A zero or negative total counts as 100 percent, which avoids a division by zero. For
        // example, done 512 of total 2048 gives 25; a later call that still works out to 25 prints
        // nothing.
        const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
        if (percent == *last)
            return;
        *last = percent;
        std::fprintf(stderr, "Indiriliyor: %%%d (%lld / %lld bayt)\n", percent, static_cast<long long>(done),
                     static_cast<long long>(total));
    });
    return engine;
}

// Loads every stored plan from the config directory on each call and looks up the trimmed id. On a
// miss it prints the id as given and leaves `plan` untouched.
bool FindPlan(const std::string& id, TBackupPlan& plan) {
    const TBackupPlans plans = TBackupPlanStore(TAppConfig::Instance().GetConfigDir()).LoadPlans();
    const int index = FindPlanIndex(plans, Trim(id));
    if (index < 0) {
        std::fprintf(stderr, "Hata: plan bulunamadi: %s\n", id.c_str());
        return false;
    }
    plan = plans[index];
    return true;
}

// Zero or negative times (unset) show as "-" in the table.
std::string TimeText(TDateTime value) {
    return value > 0 ? FormatDateTimeISO(value) : "-";
}

// An empty message prints nothing. A non-empty one goes to standard output on success and standard
// error on failure. The exit code follows `ok` only.
int Finish(bool ok, const std::string& message) {
    if (!message.empty())
        std::fprintf(ok ? stdout : stderr, "%s\n", CtlTerminalText(message).c_str());
    return ok ? kExitOk : kExitFailed;
}

} // namespace

// Takes exactly one argument, the plan id. When CheckCtlArgs returns false it has already set `rc`
// (help or usage), and that value is returned.
int CmdBackups(const TArgs& args) {
    int rc = kExitOk;
    if (!CheckCtlArgs("backups", args, 1, rc))
        return rc;
    TBackupPlan plan;
    if (!FindPlan(args[0], plan))
        return kExitFailed;
    std::vector<TDriveFileInfo> files;
    std::string message;
    if (!MakeEngine()->ListPlanDriveBackups(plan, files, message))
        return Finish(false, message);
    // A message that comes with a successful listing is only a note. It goes to standard error so
    // the table on standard output stays parseable.
    if (!message.empty())
        std::fprintf(stderr, "%s\n", CtlTerminalText(message).c_str());
    // An empty listing exits 0 and prints no header row.
    if (files.empty())
        return kExitOk;
    std::vector<std::vector<std::string>> rows = {{"AD", "BOYUT", "DEGISTIRILME", "MD5", "DOSYA ID"}};
    for (const auto& f : files)
        rows.push_back({f.RelativePath.empty() ? f.Name : f.RelativePath, std::to_string(f.Size),
                        TimeText(f.ModifiedTime), f.MD5.empty() ? "-" : f.MD5, f.FileID});
    PrintCtlTable(rows);
    return kExitOk;
}

int CmdRevisions(const TArgs& args) {
    int rc = kExitOk;
    if (!CheckCtlArgs("revisions", args, 1, rc))
        return rc;
    std::vector<TDriveRevisionInfo> revisions;
    std::string message;
    // The argument is a Drive file id used directly; no plan lookup happens here.
    if (!MakeEngine()->ListDriveFileRevisions(args[0], revisions, message))
        return Finish(false, message);
    if (!message.empty())
        std::fprintf(stderr, "%s\n", CtlTerminalText(message).c_str());
    if (revisions.empty())
        return kExitOk;
    std::vector<std::vector<std::string>> rows = {
        {"SURUM ID", "BOYUT", "DEGISTIRILME", "MD5", "KALICI", "INDIRILEBILIR"}};
    int notDownloadable = 0;
    for (const auto& r : revisions) {
        rows.push_back({r.RevisionID, std::to_string(r.Size), TimeText(r.ModifiedTime),
                        r.MD5.empty() ? "-" : r.MD5, r.KeepForever ? "Evet" : "Hayir",
                        r.Downloadable ? "Evet" : "Hayir"});
        notDownloadable += r.Downloadable ? 0 : 1;
    }
    PrintCtlTable(rows);
    // The count of revisions that cannot be downloaded goes to standard error after the table.
    if (notDownloadable > 0)
        std::fprintf(stderr, "%d surum indirilemez. %s\n", notDownloadable, kRevisionNotDownloadableText);
    return kExitOk;
}

int CmdDownload(const TArgs& args) {
    int rc = kExitOk;
    if (!CheckCtlArgs("download", args, 2, rc))
        return rc;
    TBackupPlan plan;
    if (!FindPlan(args[0], plan))
        return kExitFailed;
    std::string message;
    // args[1] is passed through as the download destination; the engine decides what it must be.
    const bool ok = MakeEngine()->DownloadPlanBackups(plan, args[1], message);
    return Finish(ok, message);
}

int CmdDownloadRevision(const TArgs& args) {
    int rc = kExitOk;
    if (!CheckCtlArgs("download-revision", args, 3, rc))
        return rc;
    std::string message;
    // The three arguments are passed through in order: file id, revision id, destination.
    const bool ok = MakeEngine()->DownloadDriveFileRevision(args[0], args[1], args[2], message);
    return Finish(ok, message);
}

} // namespace vaultrix::ctl

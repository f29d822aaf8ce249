/*
 * Restores or verifies a SQL Server backup by copying the fetched files into the server's backup
 * folder and passing their server-side paths in a JSON payload to the backup script. The script's
 * outcome becomes an exception or a message. Both public entry points go through RunRestoreScript,
 * which owns a TServerStagedFiles; its destructor removes the copies whether the script returns or
 * throws. The step object supplies the phase texts and the cancel check, which StoppableRunner
 * wires into the child process.
 */
#include "engine/uSqlServerRestore.h"

#include "engine/uServerPathMap.h"
#include "foundation/uLogger.h"
#include "platform/uAtomicFile.h"
#include "platform/uCrypto.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

std::string JoinServerPath(const std::string& dir, const std::string& name) {
    // A folder with backslashes and no forward slash is joined with '\', so "D:\Backups" and
    // "x.bak" give "D:\Backups\x.bak"; any other folder goes through JoinPath. dir must not be
    // empty here, since back() is read; Stage checks this first.
    if (dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos)
        return (dir.back() == '\\' ? dir : dir + "\\") + name;
    return JoinPath(dir, name);
}

bool LooksLikeWindowsPath(const std::string& path) {
    // True for a drive letter ("C:...") or a share ("\\..."). Such a path left after mapping
    // cannot be opened on this machine.
    return (path.size() > 1 && path[1] == ':') || path.rfind("\\\\", 0) == 0;
}

// The fetched backups copied into the server's backup folder (the server reads only there),
// removed again when the object ends.
class TServerStagedFiles {
public:
    explicit TServerStagedFiles(const TMSSQLBackupConfig& config) : FConfig(config) {}
    ~TServerStagedFiles() {
        for (const auto& path : FLocal)
            RemovePathQuietly(path);
    }
    TServerStagedFiles(const TServerStagedFiles&) = delete;
    TServerStagedFiles& operator=(const TServerStagedFiles&) = delete;

    // The path the server reads the copy under.
    std::string Stage(const std::string& file) {
        const std::string dir = Trim(FConfig.BackupOutputDir);
        if (dir.empty())
            throw EVaultrixError("SQL Server yedek klasoru ayarli degil; yedek sunucuya konamadi.");
        // The random token gives each staged copy its own name, so two restores of the same file
        // do not meet in the server folder.
        const std::string name = ".VaultrixRestore_" + RandomToken11() + "_" + ExtractFileName(file);
        const std::string serverPath = JoinServerPath(dir, name);
        const std::string local = MapServerPath(serverPath, FConfig.PathMapServer, FConfig.PathMapLocal);
        if (LooksLikeWindowsPath(local))
            throw EVaultrixError("SQL Server yedek klasoru bu makineden gorulmuyor (yol eslemesi gerekli): " +
                                 dir);
        // The server's own account reads it; it goes as soon as the restore ends.
        CopyFileNoOverwrite(file, local, TFileSecrecy::Public);
        // A path is recorded only after its copy succeeded, so the destructor removes only files
        // this object wrote.
        FLocal.push_back(local);
        return serverPath;
    }

private:
    // Held by reference: the config must outlive the object, which holds inside RunRestoreScript.
    const TMSSQLBackupConfig& FConfig;
    std::vector<std::string> FLocal;
};

// The runner with the step's cancel answer as the child's stop condition.
TProcessRunner StoppableRunner(const TProcessRunner& runner, TRestoreStep& step) {
    // Captures runner and step by reference, so the returned runner may only be called while both
    // live; RunRestoreScript uses it only within its own call.
    return [&runner, &step](const TProcessOptions& options) {
        TProcessOptions o = options;
        o.ShouldStop = [&step] { return step.ShouldStop(); };
        return runner(o);
    };
}

TScriptRunResult RunRestoreScript(const TProcessRunner& runner, const TMSSQLBackupConfig& config,
                                  const TFetchedBackup& fetched, const std::string& mode, TJson payload,
                                  TRestoreStep& step) {
    TServerStagedFiles staged(config);
    step.Phase("Yedek SQL Server yedek klasorune kopyalaniyor");
    payload["fullBackupPath"] = staged.Stage(PickFetchedFile(fetched.FullFiles, ".bak", "tam yedek"));
    // Sent as an empty string when no differential was fetched; otherwise the differential is
    // staged after the full backup.
    payload["diffBackupPath"] = fetched.DiffFiles.empty()
                                    ? std::string()
                                    : staged.Stage(PickFetchedFile(fetched.DiffFiles, ".bak", "fark yedegi"));
    step.Phase(mode == "restore" ? "SQL Server geri yukleme (RESTORE DATABASE)"
                                 : "Gecici veritabanina geri yukleme ve DBCC CHECKDB");
    TScriptRunResult result = RunBackupScript(StoppableRunner(runner, step), kSqlBackupScript,
                                              MSSQLScriptConfig(config), mode, payload);
    // Cancellation is tested before success, so a child stopped on request is reported as
    // ERestoreCancelled and not as a script failure.
    if (step.Cancelled())
        throw ERestoreCancelled();
    if (!result.Success)
        throw EVaultrixError(result.Message.empty() ? "SQL Server geri yukleme basarisiz." : result.Message);
    return result;
}

std::string Stamp(TDateTime now) {
    // Drops '-' and ':' from the ISO text and turns spaces into '_', giving a compact stamp that
    // can go into a database name.
    return ReplaceAll(ReplaceAll(ReplaceAll(FormatDateTimeISO(now), "-", ""), ":", ""), " ", "_");
}

} // namespace

TJson BuildSqlRestorePayload(const std::string& database, const std::string& workName,
                             const std::string& asideName, bool replace) {
    TJson payload = TJson::object();
    payload["databaseName"] = database;
    payload["workName"] = workName;
    payload["asideName"] = asideName;
    payload["replace"] = replace;
    return payload;
}

std::string RestoreSqlServerDatabase(const TProcessRunner& runner, const TMSSQLBackupConfig& config,
                                     const TFetchedBackup& fetched, const std::string& database, bool replace,
                                     TDateTime now, TRestoreStep& step) {
    // The restore works under a random "VaultrixRestore_" name; an existing database would be set
    // aside as "<database>_eski_<stamp>".
    const TJson payload = BuildSqlRestorePayload(database, "VaultrixRestore_" + RandomToken11(),
                                                 database + "_eski_" + Stamp(now), replace);
    const TScriptRunResult result = RunRestoreScript(runner, config, fetched, "restore", payload, step);
    LogInfoFmt("SQL Server veritabani geri yuklendi: %s", database.c_str());
    return result.Message;
}

std::string VerifySqlServerBackup(const TProcessRunner& runner, const TMSSQLBackupConfig& config,
                                  const TRestoreBackup& backup, const TRestorePoint& point,
                                  const TFetchedBackup& fetched, TRestoreStep& step) {
    // Verification passes no target database and no aside name and never replaces; only the random
    // "VaultrixTest_" work name is used.
    const TJson payload = BuildSqlRestorePayload("", "VaultrixTest_" + RandomToken11(), "", false);
    RunRestoreScript(runner, config, fetched, "verifyRestore", payload, step);
    return backup.Label + " (" + point.Label + "): gecici veritabanina geri yuklendi, DBCC CHECKDB temiz";
}

} // namespace vaultrix

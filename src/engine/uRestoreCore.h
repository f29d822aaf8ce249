#pragma once
// The restore core: what `vaultrixctl restore` / `verify` and the restore window drive.
//
// How a window drives it (every call blocks, so run each on a worker thread and hand the
// answer back to the window thread; one call at a time per object). TRestoreSession gives the
// production parts on this machine's settings and active account:
//   1. LoadPlans             -> the account's plans (from restoremeta on Drive; local as fallback)
//   2. ListBackups(plan)     -> databases / the folder tree of the plan (TRestoreBackup)
//   3. ListRestorePoints     -> the runs of that backup, newest first; ChooseRestorePoint picks
//                               the newest or the newest not newer than a time
//   4. RestoreDatabase / RestoreFolder with a request record, or VerifyPlan
// The progress callback is called on the worker thread with a phase text and bytes (or steps)
// done/total, often (several times a second during a download: throttle what it shows);
// returning false cancels: the operation stops at once (a running tool or download is stopped),
// removes what it made and answers Cancelled.
// Results are a success flag with a message; nothing raises out of these calls. Every file is
// built in a private work folder (0700) or under a hidden name beside the target and gets its
// final name only when whole; the work folder and the passwords in it are gone when a call ends.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/uBackupScripts.h"
#include "engine/uRestoreSource.h"
#include "engine/uRestoreTypes.h"
#include "foundation/uAppConfig.h"

namespace vaultrix {

class TRestoreStep;
class TCloudBackupService;

struct TRestoreDeps {
    IRestoreDrive* Drive = nullptr; // not owned, must outlive the core
    std::string ConfigDir;
    TFirebirdBackupConfig Firebird; // gbak path and credentials for the tools
    TMSSQLBackupConfig SqlServer;   // connection for the SQL Server script
    TProcessRunner RunProcess;      // default: the platform runner
    std::function<TDateTime()> Clock;
};

class TRestoreCore {
public:
    explicit TRestoreCore(TRestoreDeps deps);

    bool LoadPlans(std::vector<TRestorePlan>& plans, std::string& message);
    bool FindPlan(const std::string& planID, TRestorePlan& plan, std::string& message);
    bool ListBackups(const TRestorePlan& plan, std::vector<TRestoreBackup>& backups, std::string& message);
    bool ListRestorePoints(const TRestoreBackup& backup, std::vector<TRestorePoint>& points,
                           std::string& message);

    TRestoreResult RestoreDatabase(const TDatabaseRestoreRequest& request, const TRestoreProgress& progress);
    TRestoreResult RestoreFolder(const TFolderRestoreRequest& request, const TRestoreProgress& progress);
    // "Test restore" of every database of the plan from its newest backup; the outcome also goes
    // to the plan's activity events and the log. `rarPassword` for encrypted archives.
    TRestoreResult VerifyPlan(const TRestorePlan& plan, const std::string& rarPassword,
                              const TRestoreProgress& progress);

private:
    TDateTime Now() const;
    void RestoreFirebird(const TDatabaseRestoreRequest& request, TRestoreStep& step, TRestoreResult& result);
    void RestoreSqlServer(const TDatabaseRestoreRequest& request, TRestoreStep& step, TRestoreResult& result);
    std::string VerifyBackup(const TRestoreBackup& backup, const std::string& rarPassword,
                             TRestoreStep& step);
    void RecordVerifyResult(const TRestorePlan& plan, bool success, const std::string& message);

    TRestoreDeps FDeps;
};

// The core on the active account's Drive (through a backup engine on the SQL Server settings of
// config.ini) with the Firebird and SQL Server settings of this machine. When no account is
// signed in, LoadPlans answers with the reason; sign in (account login) and make a new session.
class TRestoreSession {
public:
    TRestoreSession();
    ~TRestoreSession();
    TRestoreSession(const TRestoreSession&) = delete;
    TRestoreSession& operator=(const TRestoreSession&) = delete;

    TRestoreCore& Core() { return *FCore; }

private:
    std::unique_ptr<TCloudBackupService> FEngine;
    std::unique_ptr<IRestoreDrive> FDrive;
    std::unique_ptr<TRestoreCore> FCore;
};

} // namespace vaultrix

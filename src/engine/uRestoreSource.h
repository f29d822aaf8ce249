#pragma once
// Where restores come from: the account's Drive (restore information, plan list, each plan's
// backup files and their revisions), and the choices made from it. Nothing here writes outside
// the configuration folder's restoremeta copy.
#include <memory>
#include <string>
#include <vector>

#include "engine/uRestoreTypes.h"

namespace vaultrix {

class TCloudBackupService;

// The Drive operations a restore needs; the production one goes through the backup engine.
class IRestoreDrive {
public:
    virtual ~IRestoreDrive() = default;
    // Pulls restoremeta (plan list and restore information) into the local folder.
    virtual bool FetchRestoreData(std::string& message) = 0;
    virtual bool ListPlanBackups(const TBackupPlan& plan, std::vector<TDriveFileInfo>& files,
                                 std::string& message) = 0;
    virtual bool ListRevisions(const std::string& fileID, std::vector<TDriveRevisionInfo>& revisions,
                               std::string& message) = 0;
    virtual bool DownloadRevision(const std::string& fileID, const std::string& revisionID,
                                  const std::string& destPath, std::string& message) = 0;
};

// Over an engine the caller owns (it must outlive the object).
std::unique_ptr<IRestoreDrive> MakeEngineRestoreDrive(TCloudBackupService& engine);

// plans.json as plan records; entries without an ID are skipped. False when it is no JSON array.
bool ParseRestorePlanList(const std::string& text, std::vector<TBackupPlan>& plans);
// The plans of <configDir>/restoremeta/plans.json with their restore information files; when
// there is no plan list, the plans of the local plan store.
std::vector<TRestorePlan> ReadLocalRestorePlans(const std::string& configDir);

// "Stok__FULL.part2.rar" -> stem "Stok__FULL", part 2, rar; "SHOP_.fbk" -> "SHOP_", 0, not rar.
struct TBackupNameParts {
    std::string Stem;
    int Part = 0;
    bool IsRar = false;
};
TBackupNameParts SplitBackupName(const std::string& name);

// The listing of a plan's Drive folder grouped into restorable backups (volumes of one archive
// together, a full backup with its differential). Folder plans give one backup of every file.
std::vector<TRestoreBackup> GroupPlanBackups(const TRestorePlan& plan,
                                             const std::vector<TDriveFileInfo>& files);

// The restore points of a backup, newest first, from the revisions of each of its files (in
// the order of Files, then DiffFiles). A point with a revision Drive will not hand out (a
// volume, the differential or the full backup under it) is left out and counted in
// `notDownloadable`.
std::vector<TRestorePoint> BuildRestorePoints(const TRestoreBackup& backup,
                                              const std::vector<std::vector<TDriveRevisionInfo>>& revisions,
                                              int* notDownloadable = nullptr);
// What a list of restore points says about the ones left out; empty when none was.
std::string NotDownloadablePointsText(int count);
// The newest point, or the newest not newer than asOf (asOf 0: the newest); -1 when none.
int ChooseRestorePoint(const std::vector<TRestorePoint>& points, TDateTime asOf);
// The newest revision not newer than asOf (0: the newest); -1 when none.
int ChooseRevision(const std::vector<TDriveRevisionInfo>& revisions, TDateTime asOf);

} // namespace vaultrix

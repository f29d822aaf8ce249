#pragma once
// A plan's history on Drive: each run's new head revision is kept forever (Drive purges other old
// revisions and refuses to download them), and the revisions the retention policy no longer
// keeps are deleted, a bounded number per run. Vaultrix only ever unpins or deletes revisions it
// pinned itself (the record travels with the restore information); pins placed by anyone else
// stay.
#include <string>
#include <vector>

#include "drive/uGoogleDrive.h"
#include "engine/uRestoreMetadata.h"
#include "engine/uRevisionRetention.h"

namespace vaultrix {

// A run changes at most this many revisions of one file (deletes and pins each); the rest waits
// for the next run, so a long-neglected history never holds up a backup.
inline constexpr int kMaxRevisionChangesPerRun = 20;

struct TRevisionHistoryResult {
    bool HeadPinned = false;
    int Deleted = 0;
    int Pinned = 0;                   // pins besides the new head
    int Postponed = 0;                // revisions the policy drops that are left for a later run
    bool Listed = false;              // the revision list could be read (nothing is deleted without it)
    std::vector<std::string> OwnPins; // the file's own pins after this run
    std::vector<std::string> Warnings;
};

// After a content upload whose MD5 was checked: pins `headRevisionID` (found by `headMd5` in the
// list when empty), deletes the revisions `policy` does not keep (never the head, never a
// revision pinned by someone else), and pins kept revisions that are not pinned yet. `ownPins`
// is the record of an earlier run; IDs in it that are not revisions of this file are ignored.
// `allowDeletes` false only pins (a run that found something suspicious).
TRevisionHistoryResult KeepRevisionHistory(TGoogleDrive& drive, const std::string& fileID,
                                           const std::string& headRevisionID, const std::string& headMd5,
                                           const std::vector<std::string>& ownPins,
                                           const TRevisionRetention& policy, bool allowDeletes = true,
                                           int maxChanges = kMaxRevisionChangesPerRun);

} // namespace vaultrix

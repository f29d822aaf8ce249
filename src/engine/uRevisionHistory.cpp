#include "engine/uRevisionHistory.h"

#include <algorithm>
#include <set>

#include "platform/uTextUtils.h"

namespace vaultrix {

TRevisionHistoryResult KeepRevisionHistory(TGoogleDrive& drive, const std::string& fileID,
                                           const std::string& headRevisionID, const std::string& headMd5,
                                           const std::vector<std::string>& ownPins,
                                           const TRevisionRetention& policy, bool allowDeletes,
                                           int maxChanges) {
    TRevisionHistoryResult result;
    std::set<std::string> own(ownPins.begin(), ownPins.end());
    std::string head = Trim(headRevisionID);
    auto warn = [&](const std::string& text) { result.Warnings.push_back(text); };

    // The new head first: it is the backup this run made, and the rest may wait.
    if (!head.empty()) {
        own.insert(head);
        result.HeadPinned = drive.SetRevisionKeepForever(fileID, head, true);
        if (!result.HeadPinned)
            warn("Yeni surum kalici isaretlenemedi: " + head + " (" + drive.LastError().Message + ")");
    }

    std::vector<TDriveRevisionInfo> revisions;
    if (!drive.TryListFileRevisions(fileID, revisions) || revisions.empty()) {
        warn("Drive surum listesi okunamadi, eski surumler bu calismada temizlenmedi: " + fileID);
        result.OwnPins.assign(own.begin(), own.end());
        if (head.empty())
            warn("Yeni surum bulunamadi, kalici isaretlenemedi: " + fileID);
        return result;
    }
    result.Listed = true;
    if (head.empty()) {
        // The upload's answer did not name its revision (a repeat after a lost answer): the newest
        // one with the uploaded bytes.
        for (auto it = revisions.rbegin(); it != revisions.rend() && head.empty(); ++it)
            if (!headMd5.empty() && SameText(it->MD5, headMd5))
                head = it->RevisionID;
        if (head.empty())
            head = revisions.back().RevisionID;
        own.insert(head);
    }
    const std::string listedHead = revisions.back().RevisionID;

    // Only what this file holds counts as ours: a record naming other revisions changes nothing.
    std::set<std::string> present;
    for (const auto& r : revisions)
        present.insert(r.RevisionID);
    for (auto it = own.begin(); it != own.end();)
        it = present.count(*it) ? std::next(it) : own.erase(it);

    // The policy looks at this plan's backups only: a revision someone else pinned is neither
    // counted nor touched.
    std::vector<size_t> ours;
    std::vector<TDateTime> times;
    for (size_t i = 0; i < revisions.size(); ++i)
        if (!revisions[i].KeepForever || own.count(revisions[i].RevisionID)) {
            ours.push_back(i);
            times.push_back(revisions[i].ModifiedTime);
        }
    const std::vector<bool> ourKeep = RevisionsToKeep(times, policy);
    std::vector<bool> keep(revisions.size(), true);
    for (size_t k = 0; k < ours.size(); ++k)
        keep[ours[k]] = ourKeep[k];

    std::vector<bool> gone(revisions.size(), false);
    bool deleteFailed = false;
    for (size_t i = 0; i < revisions.size(); ++i) {
        const TDriveRevisionInfo& r = revisions[i];
        if (keep[i] || r.RevisionID == head || r.RevisionID == listedHead)
            continue;
        if (r.KeepForever && !own.count(r.RevisionID))
            continue; // pinned by someone else
        if (!allowDeletes || deleteFailed || result.Deleted >= maxChanges) {
            ++result.Postponed;
            continue;
        }
        if (drive.DeleteFileRevision(fileID, r.RevisionID)) {
            gone[i] = true;
            own.erase(r.RevisionID);
            ++result.Deleted;
        } else {
            // Drive is struggling: the rest waits for the next run.
            deleteFailed = true;
            ++result.Postponed;
            warn("Eski Drive surumu silinemedi: " + r.RevisionID + " (" + drive.LastError().Message + ")");
        }
    }

    // Kept revisions that are not pinned yet: a head whose pin failed in an earlier run, or
    // history from before pinning.
    int pins = 0;
    for (size_t i = 0; i < revisions.size(); ++i) {
        const TDriveRevisionInfo& r = revisions[i];
        const bool isHead = r.RevisionID == head;
        if (gone[i] || r.KeepForever || !(keep[i] || isHead) || (isHead && result.HeadPinned))
            continue;
        if (pins >= maxChanges)
            break;
        ++pins;
        if (!drive.SetRevisionKeepForever(fileID, r.RevisionID, true)) {
            warn("Drive surumu kalici isaretlenemedi: " + r.RevisionID + " (" + drive.LastError().Message +
                 ")");
            break;
        }
        own.insert(r.RevisionID);
        if (isHead)
            result.HeadPinned = true;
        else
            ++result.Pinned;
    }
    if (result.HeadPinned && !result.Warnings.empty() && result.Warnings.front().rfind("Yeni surum", 0) == 0)
        result.Warnings.erase(result.Warnings.begin()); // the second try made it

    for (size_t i = 0; i < revisions.size(); ++i)
        if (!gone[i] && own.count(revisions[i].RevisionID))
            result.OwnPins.push_back(revisions[i].RevisionID);
    return result;
}

} // namespace vaultrix

/*
 * Turns the account's Drive listing into restore choices, through an adapter over the backup
 * engine. ReadLocalRestorePlans pairs plans with their restore information. GroupPlanBackups then
 * groups a plan's files into backups, and BuildRestorePoints pairs each file's revisions into
 * points that ChooseRestorePoint picks from. The revision lists a caller passes must follow the
 * order of a backup's Files and then its DiffFiles, because runs are found by offset into that
 * list.
 */
#include "engine/uRestoreSource.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "engine/uCloudBackup.h"
#include "engine/uRarArchive.h"
#include "foundation/uTextFile.h"
#include "platform/uJson.h"
#include "platform/uPlatform.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

// Forwards each call unchanged to the engine it holds by reference, so the engine must outlive
// this object.
class TEngineRestoreDrive : public IRestoreDrive {
public:
    explicit TEngineRestoreDrive(TCloudBackupService& engine) : FEngine(engine) {}
    bool FetchRestoreData(std::string& message) override {
        return FEngine.DownloadAccountRestoreData(message);
    }
    bool ListPlanBackups(const TBackupPlan& plan, std::vector<TDriveFileInfo>& files,
                         std::string& message) override {
        return FEngine.ListPlanDriveBackups(plan, files, message);
    }
    bool ListRevisions(const std::string& fileID, std::vector<TDriveRevisionInfo>& revisions,
                       std::string& message) override {
        return FEngine.ListDriveFileRevisions(fileID, revisions, message);
    }
    bool DownloadRevision(const std::string& fileID, const std::string& revisionID,
                          const std::string& destPath, std::string& message) override {
        return FEngine.DownloadDriveFileRevision(fileID, revisionID, destPath, message);
    }

private:
    TCloudBackupService& FEngine;
};

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && SameText(text.substr(text.size() - tail.size()), tail);
}

// "_FULL" / "_DIFF" at the end of a stem; the stem without it.
std::string SqlRole(std::string& stem) {
    for (const char* role : {"_FULL", "_DIFF"})
        if (EndsWithNoCase(stem, role)) {
            stem.resize(stem.size() - 5);
            return role + 1;
        }
    return {};
}

std::string PointLabel(const TRestorePoint& p) {
    // A time of 0 or less shows "-"; a point with a differential gets the "(tam + fark)" note.
    std::string label = p.Time > 0 ? FormatDateTimeISO(p.Time) : "-";
    if (!p.DiffPieces.empty())
        label += " (tam + fark)";
    return label;
}

// The revisions of every volume that belong to the run of volume 1's revision `first`: for each
// further volume, the newest revision from the start of that run until the next run starts.
bool CollectVolumeSet(const std::vector<TDriveFileInfo>& files,
                      const std::vector<std::vector<TDriveRevisionInfo>>& revisions, size_t offset,
                      const TDriveRevisionInfo& first, TDateTime nextStart,
                      std::vector<TRestorePiece>& pieces) {
    // Volume 1's revision defines the run, so it is always the first piece. Example: volume 1 at
    // 10:00 and 12:00, volume 2 at 10:01 and 12:02; the 10:00 run takes 10:01, and the 12:00 run
    // (nextStart 0, open-ended) takes 12:02.
    pieces.push_back({files[0], first});
    for (size_t v = 1; v < files.size(); ++v) {
        const TDriveRevisionInfo* match = nullptr;
        for (const auto& r : revisions[offset + v])
            if (r.ModifiedTime >= first.ModifiedTime && (nextStart == 0 || r.ModifiedTime < nextStart) &&
                (!match || r.ModifiedTime > match->ModifiedTime))
                match = &r;
        if (!match) {
            // A shorter later archive leaves older volumes behind: the set ends at the first gap.
            break;
        }
        pieces.push_back({files[v], *match});
    }
    return !pieces.empty();
}

// Takes the list by value and sorts the copy; equal times keep their listed order.
std::vector<TDriveRevisionInfo> Ascending(std::vector<TDriveRevisionInfo> revisions) {
    std::stable_sort(revisions.begin(), revisions.end(),
                     [](const auto& a, const auto& b) { return a.ModifiedTime < b.ModifiedTime; });
    return revisions;
}

// Each run of a set of files (volumes): the pieces and the run's start time.
std::vector<std::pair<TDateTime, std::vector<TRestorePiece>>>
RunsOf(const std::vector<TDriveFileInfo>& files,
       const std::vector<std::vector<TDriveRevisionInfo>>& revisions, size_t offset) {
    std::vector<std::pair<TDateTime, std::vector<TRestorePiece>>> runs;
    if (files.empty())
        return runs;
    // revisions[offset] belongs to the set's first file, and each of its revisions starts one run;
    // a run ends where the next one in ascending time begins.
    const auto firsts = Ascending(revisions[offset]);
    for (size_t i = 0; i < firsts.size(); ++i) {
        std::vector<TRestorePiece> pieces;
        // The last run gets 0, which CollectVolumeSet reads as no upper bound.
        const TDateTime next = i + 1 < firsts.size() ? firsts[i + 1].ModifiedTime : 0;
        // The volumes of a split archive never mix runs.
        CollectVolumeSet(files, revisions, offset, firsts[i], next, pieces);
        // Runs come out in ascending start order; BuildRestorePoints relies on this to find a
        // differential's base.
        runs.emplace_back(firsts[i].ModifiedTime, std::move(pieces));
    }
    return runs;
}

bool AllDownloadable(const std::vector<TRestorePiece>& pieces) {
    return std::all_of(pieces.begin(), pieces.end(), [](const auto& p) { return p.Revision.Downloadable; });
}

TDateTime NewestTime(const std::vector<TRestorePiece>& pieces) {
    TDateTime t = 0;
    for (const auto& p : pieces)
        t = std::max(t, p.Revision.ModifiedTime);
    return t;
}

} // namespace

std::unique_ptr<IRestoreDrive> MakeEngineRestoreDrive(TCloudBackupService& engine) {
    return std::make_unique<TEngineRestoreDrive>(engine);
}

bool ParseRestorePlanList(const std::string& text, std::vector<TBackupPlan>& plans) {
    plans.clear();
    // Returns false only for text that is not a JSON array; non-object items are skipped, not
    // treated as errors.
    const auto doc = TryParseJson(text);
    if (!doc || !doc->is_array())
        return false;
    for (const auto& item : *doc) {
        if (!item.is_object())
            continue;
        TBackupPlan plan = PlanFromJSON(item, "");
        // The list on Drive carries no secret; whatever one says is not taken.
        plan.RarPassword.clear();
        if (!Trim(plan.ID).empty())
            plans.push_back(plan);
    }
    return true;
}

std::vector<TRestorePlan> ReadLocalRestorePlans(const std::string& configDir) {
    // The directory is scanned with an error_code, so a missing restoremeta folder yields no
    // restore information rather than an exception.
    const std::string dir = JoinPath(configDir, kRestoreMetaFolderName);
    std::vector<TBackupPlan> plans;
    std::string text;
    // The local plan store is the fallback when plans.json is missing, unreadable, not an array or
    // holds no plan with an ID; its passwords are cleared too.
    if (!ReadTextFile(JoinPath(dir, kPlanListFileName), text) || !ParseRestorePlanList(text, plans) ||
        plans.empty()) {
        plans = TBackupPlanStore(configDir).LoadPlans();
        for (auto& p : plans)
            p.RarPassword.clear();
    }
    std::vector<TRestoreMetadata> infos;
    std::error_code ec;
    // Restore information files whose PlanID matches none of the plans are read but attached to
    // nothing.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        TRestoreMetadata meta;
        if (entry.is_regular_file(ec) && EndsWithNoCase(name, kRestoreInfoSuffix) &&
            ReadTextFile(entry.path().string(), text) && ParseRestoreMetadata(text, meta))
            infos.push_back(meta);
    }
    std::vector<TRestorePlan> result;
    for (const auto& plan : plans) {
        TRestorePlan rp{plan, {}};
        for (const auto& meta : infos)
            if (SameText(Trim(meta.PlanID), Trim(plan.ID)))
                rp.Backups.push_back(meta);
        result.push_back(std::move(rp));
    }
    return result;
}

TBackupNameParts SplitBackupName(const std::string& name) {
    TBackupNameParts parts;
    std::string stem = name;
    if (EndsWithNoCase(stem, ".rar")) {
        parts.IsRar = true;
        stem.resize(stem.size() - 4);
        // The ".partN" tail is stripped only when GetRarPartNumber reports a positive part and at
        // least one character, all digits, follows ".part". Otherwise the ".part" text stays in
        // the stem with Part 0.
        const int part = GetRarPartNumber(name);
        const std::string lower = AsciiLower(stem);
        const size_t at = lower.rfind(".part");
        if (part > 0 && at != std::string::npos && at + 5 < stem.size() &&
            stem.find_first_not_of("0123456789", at + 5) == std::string::npos) {
            parts.Part = part;
            stem.resize(at);
        }
    } else {
        // For a non-RAR name only the last extension goes, e.g. "SHOP_.fbk" -> "SHOP_".
        const std::string ext = ExtractFileExt(stem);
        stem.resize(stem.size() - ext.size());
    }
    parts.Stem = stem;
    return parts;
}

std::vector<TRestoreBackup> GroupPlanBackups(const TRestorePlan& plan,
                                             const std::vector<TDriveFileInfo>& files) {
    std::vector<TRestoreBackup> result;
    if (IsFolderPlan(plan.Plan)) {
        TRestoreBackup all;
        // A folder plan with no files gives no backup at all.
        all.Label = Trim(plan.Plan.Name).empty() ? "Klasor" : Trim(plan.Plan.Name);
        all.Kind = "folder";
        all.Files = files;
        if (!files.empty())
            result.push_back(all);
        return result;
    }
    struct TGroup {
        std::vector<std::pair<int, TDriveFileInfo>> Full, Diff;
        bool IsRar = false;
        bool Firebird = false;
    };
    std::map<std::string, TGroup> groups;
    std::vector<std::string> order;
    for (const auto& f : files) {
        // Entries without an ID and Drive folders cannot be restored as files.
        if (f.FileID.empty() || f.MimeType == kDriveFolderMimeType)
            continue;
        TBackupNameParts parts = SplitBackupName(f.Name);
        std::string stem = parts.Stem;
        const std::string role = SqlRole(stem);
        // The key joins the lowercased stem without its role and the RAR flag.
        // "Stok__FULL.part1.rar", "Stok__FULL.part2.rar" and "Stok__DIFF.rar" all land in
        // "stok_|rar", while a plain "Stok__FULL.bak" forms its own group.
        const std::string key = AsciiLower(stem) + (parts.IsRar ? "|rar" : "|plain");
        // order keeps groups in the order their first file appears in the listing, which the
        // std::map alone would not.
        if (!groups.count(key))
            order.push_back(key);
        TGroup& g = groups[key];
        g.IsRar = parts.IsRar;
        // One .fbk file marks the whole group as Firebird.
        g.Firebird = g.Firebird || EndsWithNoCase(f.Name, ".fbk");
        (role == "DIFF" ? g.Diff : g.Full).emplace_back(parts.Part, f);
    }
    for (const auto& key : order) {
        TGroup& g = groups[key];
        if (g.Full.empty())
            continue; // a differential without its full backup cannot be restored
        TRestoreBackup b;
        // The label comes from the first full file as listed, before sorting; all files of the
        // group share the stem up to letter case.
        std::string stem = SplitBackupName(g.Full[0].second.Name).Stem;
        SqlRole(stem);
        b.Label = stem;
        b.IsRar = g.IsRar;
        b.Kind = g.Firebird || IsFirebirdPlan(plan.Plan) ? "firebird" : "sql";
        // Orders volumes by part number; a single unsplit file has part 0, and stable sorting
        // keeps equal parts in listing order.
        auto byPart = [](auto& list) {
            std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.first < b.first; });
        };
        byPart(g.Full);
        byPart(g.Diff);
        for (auto& [part, f] : g.Full)
            b.Files.push_back(f);
        for (auto& [part, f] : g.Diff)
            b.DiffFiles.push_back(f);
        for (const auto& meta : plan.Backups) {
            const TBackupNameParts metaName = SplitBackupName(meta.BackupFileName);
            std::string metaStem = metaName.Stem;
            SqlRole(metaStem);
            // Matched by stem with the role removed; when several restore information files match,
            // the last one in plan.Backups wins.
            if (SameText(metaStem, stem)) {
                b.RarEncrypted = meta.RarEncrypted;
                b.DatabaseName = meta.DatabaseName;
                b.DbFiles = meta.DbFiles;
            }
        }
        result.push_back(std::move(b));
    }
    return result;
}

std::vector<TRestorePoint> BuildRestorePoints(const TRestoreBackup& backup,
                                              const std::vector<std::vector<TDriveRevisionInfo>>& revisions,
                                              int* notDownloadable) {
    std::vector<TRestorePoint> points;
    int hidden = 0;
    if (notDownloadable)
        *notDownloadable = 0;
    // One revision list per file is required, or no points come back; a backup with no full file
    // gives none either.
    if (revisions.size() != backup.Files.size() + backup.DiffFiles.size() || backup.Files.empty())
        return points;
    const auto fulls = RunsOf(backup.Files, revisions, 0);
    for (const auto& [start, pieces] : fulls) {
        // Every volume must come down, or the archive cannot be opened.
        if (!AllDownloadable(pieces)) {
            ++hidden;
            continue;
        }
        TRestorePoint p;
        p.Pieces = pieces;
        p.Time = NewestTime(pieces);
        points.push_back(p);
    }
    // A differential builds on the newest full backup made before it.
    for (const auto& [start, diffPieces] : RunsOf(backup.DiffFiles, revisions, backup.Files.size())) {
        // fulls is in ascending start order, so the last full run starting at or before the
        // differential is the newest full before it. A differential older than every full is
        // dropped without being counted as hidden.
        const std::vector<TRestorePiece>* base = nullptr;
        for (const auto& [fullStart, pieces] : fulls)
            if (fullStart <= start)
                base = &pieces;
        if (!base)
            continue;
        // The differential is of no use without the very full backup it builds on.
        if (!AllDownloadable(diffPieces) || !AllDownloadable(*base)) {
            ++hidden;
            continue;
        }
        TRestorePoint p;
        p.Pieces = *base;
        p.DiffPieces = diffPieces;
        // A combined point is dated by its differential, which is never older than the full it
        // builds on.
        p.Time = NewestTime(diffPieces);
        points.push_back(p);
    }
    // Newest first; points with equal times keep fulls ahead of differentials.
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& a, const auto& b) { return a.Time > b.Time; });
    for (auto& p : points)
        p.Label = PointLabel(p);
    if (notDownloadable)
        *notDownloadable = hidden;
    return points;
}

std::string NotDownloadablePointsText(int count) {
    // Zero or negative counts give an empty string, so callers can show the text unconditionally.
    if (count <= 0)
        return {};
    return Format(
        "%d geri yukleme noktasi gosterilmedi: Drive'da kalici saklanmadiklari icin indirilemiyorlar.",
        count);
}

int ChooseRestorePoint(const std::vector<TRestorePoint>& points, TDateTime asOf) {
    int best = -1;
    // An asOf of 0 or less ignores the limit. On equal times the earlier index is kept, because
    // the comparison is strict.
    for (size_t i = 0; i < points.size(); ++i)
        if ((asOf <= 0 || points[i].Time <= asOf) && (best < 0 || points[i].Time > points[best].Time))
            best = static_cast<int>(i);
    return best;
}

int ChooseRevision(const std::vector<TDriveRevisionInfo>& revisions, TDateTime asOf) {
    int best = -1;
    for (size_t i = 0; i < revisions.size(); ++i)
        if ((asOf <= 0 || revisions[i].ModifiedTime <= asOf) &&
            (best < 0 || revisions[i].ModifiedTime >= revisions[best].ModifiedTime))
            best = static_cast<int>(i);
    return best;
}

} // namespace vaultrix

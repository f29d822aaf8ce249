/*
 * Builds, writes and reads the restore-metadata record kept for each backup, and writes the plan
 * list as JSON. The single, combined and folder builders all start from CommonFields and then fill
 * only the members their kind of backup uses. RestoreMetadataToJson and ParseRestoreMetadata are
 * the two directions of one JSON form: every scalar member is always written, and a missing or
 * wrongly typed member reads as empty, false or zero instead of failing. The local copy goes to a
 * shared folder under the config directory as a secret file.
 */
#include "engine/uRestoreMetadata.h"

#include "foundation/uTextFile.h"
#include "platform/uAtomicFile.h"
#include "platform/uPlatform.h"
#include "platform/uSharedGroup.h"
#include "platform/uTextUtils.h"

namespace vaultrix {

namespace {

std::string BackupTypeText(const TBackupPlan& plan) {
    // The folder check comes first, so a plan it accepts is "folder" whatever the Firebird check
    // would answer.
    if (IsFolderPlan(plan))
        return "folder";
    return IsFirebirdPlan(plan) ? "firebird" : "sql";
}

TRestoreMetadata CommonFields(const TBackupPlan& plan, TDateTime now, const std::string& computerName) {
    TRestoreMetadata meta;
    meta.PlanID = plan.ID;
    meta.PlanName = plan.Name;
    meta.BackupType = BackupTypeText(plan);
    meta.DriveSubFolder = plan.DriveSubFolder;
    meta.UseCompression = plan.UseCompression;
    meta.CreatedAt = now;
    meta.ComputerName = computerName;
    return meta;
}

// Strings missing or null read as empty; other scalars as their text.
std::string TextMember(const TJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    return JsonValueText(*it);
}

bool BoolMember(const TJson& object, const char* key) {
    auto it = object.find(key);
    // Only a JSON true reads as true; a string "true" or the number 1 reads as false.
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

TRestoreDbFile DbFileFromJson(const TJson& item, const char* logical, const char* physical,
                              const char* type) {
    TRestoreDbFile file;
    // A non-object item still yields an empty record, so the list keeps one entry for each item.
    if (!item.is_object())
        return file;
    file.LogicalName = TextMember(item, logical);
    file.PhysicalName = TextMember(item, physical);
    file.FileType = TextMember(item, type);
    return file;
}

} // namespace

TRestoreMetadata BuildSingleRestoreMetadata(const TBackupPlan& plan, const std::string& server,
                                            const std::string& backupFilePath,
                                            const std::vector<TRestoreDbFile>& dbFiles, TDateTime now,
                                            const std::string& computerName) {
    TRestoreMetadata meta = CommonFields(plan, now, computerName);
    meta.DatabaseName = plan.DatabaseName;
    meta.SourceFolder = plan.SourceFolder;
    meta.Server = server;
    meta.BackupFileName = ExtractFileName(backupFilePath);
    meta.RarEncrypted = plan.UseRarEncryption;
    // File lists are kept only for SQL Server backups; Firebird and folder records get none.
    if (meta.BackupType == "sql")
        meta.DbFiles = dbFiles;
    return meta;
}

TRestoreMetadata BuildCombinedRestoreMetadata(const TBackupPlan& plan,
                                              const std::vector<std::string>& databases,
                                              const std::string& server, const std::string& firstArchiveFile,
                                              TDateTime now, const std::string& computerName) {
    TRestoreMetadata meta = CommonFields(plan, now, computerName);
    meta.BackupType = "sql";
    for (size_t i = 0; i < databases.size(); ++i)
        meta.DatabaseName += (i ? "; " : "") + databases[i];
    meta.Server = server;
    meta.BackupFileName = ExtractFileName(firstArchiveFile);
    // Encryption is taken from the presence of a password, not from the plan's flag; a password of
    // only whitespace counts as none.
    meta.RarEncrypted = !Trim(plan.RarPassword).empty();
    meta.IsCombinedArchive = true;
    return meta;
}

TRestoreMetadata BuildFolderRestoreMetadata(const TBackupPlan& plan, TDateTime now,
                                            const std::string& computerName) {
    TRestoreMetadata meta = CommonFields(plan, now, computerName);
    meta.BackupType = "folder";
    // A folder record leaves Server and BackupFileName empty.
    meta.DatabaseName = plan.DatabaseName;
    meta.SourceFolder = plan.SourceFolder;
    return meta;
}

TJson RestoreMetadataToJson(const TRestoreMetadata& meta) {
    TJson o = TJson::object();
    o["PlanID"] = meta.PlanID;
    o["PlanName"] = meta.PlanName;
    o["BackupType"] = meta.BackupType;
    o["DatabaseName"] = meta.DatabaseName;
    o["SourceFolder"] = meta.SourceFolder;
    o["DriveSubFolder"] = meta.DriveSubFolder;
    o["Server"] = meta.Server;
    o["BackupFileName"] = meta.BackupFileName;
    o["RarEncrypted"] = meta.RarEncrypted;
    o["UseCompression"] = meta.UseCompression;
    o["IsCombinedArchive"] = meta.IsCombinedArchive;
    // The time is stored as ISO text and read back with TryParseDateTimeISO.
    o["CreatedAt"] = FormatDateTimeISO(meta.CreatedAt);
    o["ComputerName"] = meta.ComputerName;
    TJson files = TJson::array();
    for (const auto& f : meta.DbFiles)
        files.push_back(
            {{"LogicalName", f.LogicalName}, {"PhysicalName", f.PhysicalName}, {"FileType", f.FileType}});
    // DbFiles is always written, as an empty array when there are none.
    o["DbFiles"] = std::move(files);
    // A member of its own at the end: readers that do not know it pass over it.
    if (!meta.PinnedRevisions.empty()) {
        TJson pins = TJson::array();
        for (const auto& p : meta.PinnedRevisions)
            pins.push_back({{"FileID", p.FileID}, {"FileName", p.FileName}, {"RevisionIDs", p.RevisionIDs}});
        o["PinnedRevisions"] = std::move(pins);
    }
    return o;
}

std::string RestoreMetadataToText(const TRestoreMetadata& meta) {
    return ToCompactAsciiJson(RestoreMetadataToJson(meta));
}

bool ParseRestoreMetadata(const std::string& text, TRestoreMetadata& meta) {
    // The record is reset first, so a failed parse leaves a default record behind. Any JSON object
    // is accepted, even one that lacks every member.
    meta = TRestoreMetadata();
    auto parsed = TryParseJson(text);
    if (!parsed || !parsed->is_object())
        return false;
    const TJson& o = *parsed;
    meta.PlanID = TextMember(o, "PlanID");
    meta.PlanName = TextMember(o, "PlanName");
    meta.BackupType = TextMember(o, "BackupType");
    meta.DatabaseName = TextMember(o, "DatabaseName");
    meta.SourceFolder = TextMember(o, "SourceFolder");
    meta.DriveSubFolder = TextMember(o, "DriveSubFolder");
    meta.Server = TextMember(o, "Server");
    meta.BackupFileName = TextMember(o, "BackupFileName");
    meta.RarEncrypted = BoolMember(o, "RarEncrypted");
    meta.UseCompression = BoolMember(o, "UseCompression");
    meta.IsCombinedArchive = BoolMember(o, "IsCombinedArchive");
    TDateTime created = 0;
    // A missing or unreadable time becomes 0.
    meta.CreatedAt = TryParseDateTimeISO(TextMember(o, "CreatedAt"), created) ? created : 0;
    meta.ComputerName = TextMember(o, "ComputerName");
    auto files = o.find("DbFiles");
    if (files != o.end() && files->is_array())
        for (const auto& item : *files)
            meta.DbFiles.push_back(DbFileFromJson(item, "LogicalName", "PhysicalName", "FileType"));
    auto pins = o.find("PinnedRevisions");
    if (pins != o.end() && pins->is_array())
        for (const auto& item : *pins) {
            // Pin entries that are not objects are skipped. Revision IDs that are empty or not
            // strings are dropped, and a pin with no FileID is left out entirely.
            if (!item.is_object())
                continue;
            TPinnedRevisions p;
            p.FileID = TextMember(item, "FileID");
            p.FileName = TextMember(item, "FileName");
            auto ids = item.find("RevisionIDs");
            if (ids != item.end() && ids->is_array())
                for (const auto& id : *ids)
                    if (id.is_string() && !id.get<std::string>().empty())
                        p.RevisionIDs.push_back(id.get<std::string>());
            if (!p.FileID.empty())
                meta.PinnedRevisions.push_back(std::move(p));
        }
    return true;
}

std::vector<TRestoreDbFile> ReadScriptDbFiles(const TJson& scriptData) {
    std::vector<TRestoreDbFile> files;
    if (!scriptData.is_object())
        return files;
    auto list = scriptData.find("bakFileList");
    // The script's list uses lower-camel keys, unlike the record's own. Either an array or a
    // single object is accepted; anything else gives an empty list.
    if (list == scriptData.end())
        return files;
    if (list->is_array()) {
        for (const auto& item : *list)
            files.push_back(DbFileFromJson(item, "logicalName", "physicalName", "type"));
    } else if (list->is_object()) {
        files.push_back(DbFileFromJson(*list, "logicalName", "physicalName", "type"));
    }
    return files;
}

std::string BuildPlanListJson(const TBackupPlans& plans) {
    TJson list = TJson::array();
    for (const auto& p : plans) {
        TJson o = TJson::object();
        o["ID"] = p.ID;
        o["Name"] = p.Name;
        o["Description"] = p.Description;
        // The type is normalised before writing, so readers see one spelling for each kind.
        o["BackupType"] = NormalizeBackupType(p.BackupType);
        o["DatabaseName"] = p.DatabaseName;
        o["SourceFolder"] = p.SourceFolder;
        o["TempDirectory"] = p.TempDirectory;
        o["DriveSubFolder"] = p.DriveSubFolder;
        o["UseCompression"] = p.UseCompression;
        o["UseRarEncryption"] = p.UseRarEncryption;
        list.push_back(std::move(o));
    }
    return ToCompactAsciiJson(list);
}

std::string RestoreInfoFileName(const TBackupPlan& plan) {
    return PlanFilePrefix(plan) + kRestoreInfoSuffix;
}

std::string CombinedRestoreInfoFileName(const TBackupPlan& plan) {
    return CombinedArchivePrefix(plan) + kRestoreInfoSuffix;
}

std::string LocalRestoreMetaDir(const std::string& configDir) {
    const std::string dir = JoinPath(configDir, kRestoreMetaFolderName);
    // The folder is made, if missing, on every call, so a write never finds it absent.
    ForceSharedDirectories(dir);
    return dir;
}

void WriteLocalRestoreFile(const std::string& configDir, const std::string& fileName,
                           const std::string& text) {
    // Only the file-name part of `fileName` is used, so the file always lands directly in the
    // metadata folder. It is written with a byte-order mark and marked secret.
    WriteTextFileUtf8Bom(JoinPath(LocalRestoreMetaDir(configDir), ExtractFileName(fileName)), text,
                         TFileSecrecy::Secret);
}

} // namespace vaultrix

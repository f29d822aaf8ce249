#pragma once
// Getting a chosen restore point onto this machine: every piece downloaded into a private work
// folder, checked against Drive's MD5, RAR sets unpacked there (the password goes to the tool's
// standard input). Also the progress/cancel bookkeeping and the placing of finished files,
// which never overwrite anything unasked.
#include <string>
#include <vector>

#include "engine/uBackupScripts.h"
#include "engine/uRestoreSource.h"
#include "engine/uRestoreTypes.h"
#include "platform/uErrors.h"

namespace vaultrix {

inline constexpr const char* kRestoreWorkFolder = "VaultrixRestore";

// Raised inside a restore when the user asked it to stop.
class ERestoreCancelled : public EVaultrixError {
public:
    ERestoreCancelled() : EVaultrixError("Geri yukleme iptal edildi.") {}
    const char* ClassName() const override { return "ERestoreCancelled"; }
};

// The progress of one operation: the current phase and its numbers, and the cancel answer.
class TRestoreStep {
public:
    explicit TRestoreStep(TRestoreProgress progress) : FProgress(std::move(progress)) {}
    // A new phase; raises ERestoreCancelled when the caller (or a stop request) says stop.
    void Phase(const std::string& text, int64_t total = 0);
    void Advance(int64_t done);
    void CheckCancel();
    // For a child process or a transfer: polled while it runs, true once the caller wants to
    // stop. Update also moves the numbers on. Neither raises (they run inside other code).
    bool ShouldStop();
    bool Update(int64_t done);
    bool Cancelled() const { return FCancelled; }
    const std::string& CurrentPhase() const { return FPhase; }

private:
    bool Ask();
    TRestoreProgress FProgress;
    std::string FPhase;
    int64_t FDone = 0;
    int64_t FTotal = 0;
    bool FCancelled = false;
};

// The local backup files of a fetched restore point (after unpacking).
struct TFetchedBackup {
    std::vector<std::string> FullFiles;
    std::vector<std::string> DiffFiles;
};

// Downloads the pieces of `point` below `workDir` (full/ and diff/), checks each against its
// revision's MD5 and unpacks RAR sets. Raises with the reason (EVaultrixError or ERestoreCancelled).
TFetchedBackup FetchRestorePoint(IRestoreDrive& drive, const TRestorePoint& point, bool isRar,
                                 const std::string& rarPassword, const std::string& workDir,
                                 const TProcessRunner& runner, TRestoreStep& step);
// The one file with extension `ext` (".fbk", ".bak") among fetched files; raises when there is
// none or more than one (a combined archive must be opened by hand).
std::string PickFetchedFile(const std::vector<std::string>& files, const std::string& ext,
                            const std::string& what);
// One revision into `destPath`, MD5 checked; raises on failure or mismatch (the file is removed).
// The step sees the bytes as they come (after `doneBefore`) and can stop the transfer.
void DownloadCheckedPiece(IRestoreDrive& drive, const TRestorePiece& piece, const std::string& destPath,
                          TRestoreStep& step, int64_t doneBefore);

// rar e -idq -o- [-p] <first volume> <folder>/: the archive's files, flat, into the folder.
std::vector<std::string> BuildRarExtractArguments(const std::string& rarPath, bool withPassword,
                                                  const std::string& firstVolume, const std::string& destDir);
// Unpacks into destDir (created) and returns the regular files found there, sorted; raises.
std::vector<std::string> ExtractRarArchive(const TProcessRunner& runner, const std::string& firstVolume,
                                           const std::string& rarPassword, const std::string& destDir,
                                           TRestoreStep& step);

// <folder>/.<name>.restoring-<token>: where a file or folder is built before it gets its name.
std::string RestoreTempPathBeside(const std::string& finalPath);
// Renames `from` to `to` only when `to` does not exist (file or folder); raises otherwise.
void RenameNoReplace(const std::string& from, const std::string& to);
// Moves an existing file or folder to <path>.eski-<yyyymmdd-hhnnss>[_n]; returns the new name.
std::string MoveAside(const std::string& path, TDateTime now);
// Removes a file or a folder tree; never raises.
void RemovePathQuietly(const std::string& path);

} // namespace vaultrix

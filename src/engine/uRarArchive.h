#pragma once
// Packing backup files with the RAR tool: optional password, optional volumes of a fixed size.
// The engine never reads the backup files here; it only asks for sizes and lets the tool work.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/uBackupScripts.h"
#include "plans/uBackupPlans.h"

namespace vaultrix {

struct TRarArchiveResult {
    bool Success = false;
    std::vector<std::string> Files; // the archive, or its volumes by ascending part number
    std::string ErrorText;
};

// RarSplitVolumeMB x 1 MiB (0 when splitting is off).
int64_t RarVolumeBytes(const TBackupPlan& plan);
// Splitting is on when a volume size is set and the input is strictly larger.
bool RarSplitNeeded(const TBackupPlan& plan, int64_t inputBytes);

// The digits right after the first ".part" of the lower-case name; 0 when there are none.
int GetRarPartNumber(const std::string& fileName);
// Volumes <base>.part<digits>.rar of an archive path, sorted by part number. Files that only
// look alike (x.part2.failed.rar from an earlier failed upload) are not volumes.
std::vector<std::string> ListRarVolumes(const std::string& archivePath);

// a -ep -m5 -idq [-hp] [-v<N>m] <archive> <files...>, one argument each. The password never goes
// on the command line, where every local user could read it (/proc/<pid>/cmdline) for the whole
// run: a bare -hp makes the tool ask for it, and RarPasswordInput is what answers it on the
// tool's standard input.
std::vector<std::string> BuildRarArguments(const std::string& rarPath, const TBackupPlan& plan, bool split,
                                           const std::string& archivePath,
                                           const std::vector<std::string>& files);
// What the tool reads on its standard input: the password and a line break; nullopt when the plan
// has no password (blank after trimming), so the tool's input stays empty.
std::optional<std::string> RarPasswordInput(const TBackupPlan& plan);
// The command line as one quoted text for the log, with the password masked.
std::string DescribeRarCommandLine(const std::vector<std::string>& args);

// One backup file into <file without extension>.rar beside it.
TRarArchiveResult CreateRarArchive(const TProcessRunner& runner, const TBackupPlan& plan,
                                   const std::string& sourceFile);
// Several backups into <folder>/<archiveBaseName>.rar; folder is backupDirectory, or the first
// file's folder when that is empty.
TRarArchiveResult CreateCombinedRarArchive(const TProcessRunner& runner, const TBackupPlan& plan,
                                           const std::vector<std::string>& sourceFiles,
                                           const std::string& archiveBaseName,
                                           const std::string& backupDirectory);

} // namespace vaultrix

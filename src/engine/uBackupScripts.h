#pragma once
// The outside programs of the engine: the backup scripts in the program folder's sql sub-folder,
// run by the python3 script host with three run files, and the RAR tool. Children are started
// through one process runner that the caller passes in, so tests can watch or replace it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/uAppConfig.h"
#include "platform/uJson.h"
#include "platform/uProcess.h"
#include "platform/uWorkFolder.h"

namespace vaultrix {

using TProcessRunner = std::function<TProcessResult(const TProcessOptions&)>;
// RunProcess of the platform layer.
TProcessRunner DefaultProcessRunner();

inline constexpr const char* kScriptWorkFolder = "VaultrixBackup";
inline constexpr const char* kListWorkFolder = "VaultrixSqlBackup";
inline constexpr const char* kSqlBackupScript = "BackupDatabase.py";
inline constexpr const char* kFirebirdBackupScript = "BackupFirebird.py";
inline constexpr const char* kCopyLockedFileScript = "CopyLockedFile.py";

// The script host: python3 on the search path.
std::string GetScriptHostPath();
// <program folder>/sql/<name>.
std::string GetScriptPath(const std::string& scriptName);
// The error text for a script missing from the program folder.
std::string MissingScriptMessage(const std::string& scriptName, const std::string& path);

// rar in the program folder, else the first rar on the search path, else the bare "rar".
std::string FindRarExecutable();
// Every double quote preceded by a backslash, the whole text in double quotes.
std::string QuoteArgument(const std::string& text);

// The connection settings objects the scripts read, keys in the scripts' order.
TJson MSSQLScriptConfig(const TMSSQLBackupConfig& config);
TJson FirebirdScriptConfig(const TFirebirdBackupConfig& config);

// The three run files of one script run in a run folder of its own inside a private work
// folder under the temporary folder. The config file holds database passwords in clear: the
// folders are private to this user (0700) and the files are created 0600 without following
// links; all are deleted when the object ends, whatever happened in between, and a run folder
// a kill left behind goes at the next start of a program (SweepStaleRunFolders).
class TScriptRunFiles {
public:
    explicit TScriptRunFiles(const std::string& workFolderName);
    ~TScriptRunFiles();
    TScriptRunFiles(const TScriptRunFiles&) = delete;
    TScriptRunFiles& operator=(const TScriptRunFiles&) = delete;

    void WriteConfig(const TJson& config);
    void WritePayloadText(const std::string& jsonText);
    const std::string& ConfigPath() const { return FConfigPath; }
    const std::string& PayloadPath() const { return FPayloadPath; }
    const std::string& ResultPath() const { return FResultPath; }
    const std::string& WorkFolder() const { return FWorkFolder; }

private:
    TPrivateRunFolder FRunFolder;
    std::string FWorkFolder;
    std::string FConfigPath;
    std::string FPayloadPath;
    std::string FResultPath;
};

// host script -Mode m -ConfigPath c -PayloadPath p -ResultPath r, one argument each.
std::vector<std::string> BuildScriptArguments(const std::string& scriptPath, const std::string& mode,
                                              const TScriptRunFiles& files);

// A child that did not exit by itself (stop request, signal) is a failure of the step; the text
// names the tool and how it ended. Empty when the child exited on its own.
std::string DescribeAbnormalEnd(const std::string& tool, const TProcessResult& result);

// Starts the host with the script and waits. Raises when the host cannot start or the child is
// ended abnormally; the exit code is otherwise left to the caller.
TProcessResult RunScriptAndWait(const TProcessRunner& runner, const std::string& scriptPath,
                                const std::string& mode, const TScriptRunFiles& files);
// False when there is no readable result file; `result` stays empty when it is not a JSON object.
bool ReadScriptResult(const std::string& path, std::optional<TJson>& result);

struct TScriptRunResult {
    bool Success = false;
    std::string BackupFilePath;
    std::string Message;
    TJson Data = TJson::object(); // the whole result object
};

// One script run (config and payload written, host started, result read, run files deleted).
// Raises EVaultrixError when the script is missing, the host cannot start, the child is ended
// abnormally, no result file appears or it is not a JSON object.
TScriptRunResult RunBackupScript(const TProcessRunner& runner, const std::string& scriptName,
                                 const TJson& config, const std::string& mode, const TJson& payload,
                                 const std::string& workFolderName = kScriptWorkFolder);

// Booleans of the result objects: JSON true, or the text "true" in any letter case.
bool ResultBool(const TJson& data, const char* key);

} // namespace vaultrix
